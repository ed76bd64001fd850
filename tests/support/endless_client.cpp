// A client that sends a request with a part of no end in sight and reads the server's reply
// meanwhile.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "support/intake_load.hpp"

namespace qz::test {

using tcp = boost::asio::ip::tcp;

// The request goes out in order: head, then `length` bytes of 'a', then tail. Everything uses a
// non-blocking socket driven by poll, and any reply is read in the meantime. The call returns when
// the server closes the connection or a receive error occurs, or after five minutes otherwise.
Answer send_until_answered(unsigned short port, const std::string& head, std::size_t length, const std::string& tail) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    const auto started = std::chrono::steady_clock::now();
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    socket.non_blocking(true);
    const std::string fill(std::size_t{1} << 20, 'a');
    Answer answer;
    std::size_t filled = 0;  // bytes of the fill handed to `pending`
    std::string_view pending = head;
    bool tail_given = false;
    bool sending = true;
    const auto deadline = started + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (sending && pending.empty()) {
            if (filled < length) {
                // Example: a length of 2.5 MiB is sent as views of 1 MiB, 1 MiB and 0.5 MiB into
                // the same `fill`, so nothing is copied.
                pending = std::string_view(fill).substr(0, std::min(fill.size(), length - filled));
                filled += pending.size();
            } else if (!tail_given) {
                pending = tail;
                tail_given = true;
            } else {
                answer.sent_all = true;
                sending = false;
            }
        }
        // Writability is watched only while sending, so an idle socket does not wake poll at once.
        pollfd watch{socket.native_handle(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&watch, 1, 1000) <= 0) {
            continue;
        }
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char piece[4096];
            const ssize_t n = ::recv(socket.native_handle(), piece, sizeof piece, 0);
            // EAGAIN only means nothing is to be read yet. A return of 0 (end of stream) or any
            // other error ends the exchange.
            if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
                break;
            }
            if (n > 0) {
                if (answer.reply.empty()) {
                    answer.seconds_to_reply =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                }
                answer.reply.append(piece, static_cast<std::size_t>(n));
                // Any reply stops the sending. `sent` then tells how much of the request the
                // server took before it answered.
                sending = false;
            }
            // After a read the write waits for the next poll round, so the reply always takes
            // priority.
            continue;
        }
        if ((watch.revents & POLLOUT) != 0) {
            const ssize_t n = ::send(socket.native_handle(), pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) {
                sending = false;  // the server closed the connection: what it sent before is still to read
            } else if (n > 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
                answer.sent += static_cast<std::size_t>(n);
            }
        }
    }
    return answer;
}

int status_of(const std::string& reply) {
    // Example: "HTTP/1.1 413 Payload Too Large" gives 413. A reply without the HTTP/1.1 status
    // line, or one shorter than 12 bytes, gives 0.
    return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

}  // namespace qz::test
