// The clients of the report load: keep-alive connections posting reports on the event loop.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <list>

#include "common/runtime.hpp"
#include "support/intake_load.hpp"

namespace qz::test {

namespace {

using tcp = asio::ip::tcp;

// as_tuple turns failures into returned error codes instead of exceptions, so each step can report
// which part failed.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// All clients share this state on one event loop thread. `next` hands out each index at most once
// without locking, and `open` lists the live sockets so the watchdog can close them.
struct Load {
    tcp::endpoint endpoint;
    std::size_t count = 0;
    std::size_t next = 0;
    // Points at the caller's function, which outlives every client because post_reports waits for
    // all of them.
    const std::function<std::string(std::size_t)>* body_of = nullptr;
    LoadResult* result = nullptr;
    std::list<tcp::socket*> open;

    void fail(std::size_t index, const std::string& what) const {
        result->errors.push_back("report " + std::to_string(index) + ": " + what);
    }
};

// Content-Length must match the body exactly, because the reply is read only after the whole body
// is written.
std::string request_head(std::size_t body_size) {
    return "POST /collect_info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body_size) + "\r\n\r\n";
}

// What the head of a reply says; its text is not kept, as reading the body moves the buffer.
struct Reply {
    // The check of size 12 or more guarantees three characters at positions 9 to 11 for the
    // status.
    bool http = false;  // a status line of HTTP/1.1
    int status = 0;
    std::size_t length = 0;  // of the body
    // Matched only at the start of a header line in the lowercase copy.
    bool closes = false;     // "Connection: close"
};

// Example: "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\n" gives http true, status 201, length
// 7, closes false.
Reply read_head(std::string_view head) {
    // Header names are compared without case.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Reply reply;
    reply.http = head.starts_with("HTTP/1.1 ") && head.size() >= 12;
    if (reply.http) {
        reply.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    }
    const auto at = lower.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:". Because the search needs a leading line break,
    // the status line cannot match. A missing header gives length 0.
    reply.length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    reply.closes = lower.find("\r\nconnection: close") != std::string::npos;
    return reply;
}

// Each client posts reports on one connection until no index is left. It reconnects when the
// server asks to close, and on any failure it records the error and ends, leaving the rest to the
// other clients.
asio::awaitable<void> client(Load& load) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // The guard below removes the entry on every exit, including co_return and exceptions, so the
    // watchdog never closes a socket that is already gone.
    const auto registered = load.open.insert(load.open.end(), &socket);
    struct Unregister {
        Load& load;
        std::list<tcp::socket*>::iterator entry;
        ~Unregister() { load.open.erase(entry); }
    } unregister{load, registered};

    bool connected = false;
    std::string in;
    while (load.next < load.count) {
        if (!connected) {
            auto [ec] = co_await socket.async_connect(load.endpoint, use_tuple);
            if (ec) {
                load.result->errors.push_back("connect: " + ec.message());
                co_return;
            }
            socket.set_option(tcp::no_delay(true));
            connected = true;
            // Leftover bytes from a closed connection must not be read as part of the next reply.
            in.clear();
        }
        // Taken just before the request is sent. A client that fails after this leaves the report
        // with status 0.
        const std::size_t index = load.next++;
        const std::string body = (*load.body_of)(index);
        const std::string head = request_head(body.size());
        const auto started = std::chrono::steady_clock::now();
        const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
        auto [write_ec, written] = co_await asio::async_write(socket, request, use_tuple);
        if (write_ec) {
            load.fail(index, "send: " + write_ec.message());
            co_return;
        }
        load.result->bytes_sent += written;
        // read_until may read past the blank line into `in`. `head_size` counts up to and
        // including that line.
        auto [read_ec, head_size] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", use_tuple);
        if (read_ec) {
            load.fail(index, "reply: " + read_ec.message());
            co_return;
        }
        const Reply reply = read_head(std::string_view(in.data(), head_size));
        // Only the missing part of the body is read. Example: head 40 bytes, length 10 and 45
        // bytes already in `in` means 5 more are read.
        if (in.size() < head_size + reply.length) {
            auto [body_ec, got] =
                co_await asio::async_read(socket, asio::dynamic_buffer(in),
                                          asio::transfer_exactly(head_size + reply.length - in.size()), use_tuple);
            if (body_ec) {
                load.fail(index, "reply body: " + body_ec.message());
                co_return;
            }
        }
        // The check comes after the body has been read so the whole reply has been taken off the
        // socket, but the client still stops here.
        if (!reply.http) {
            load.fail(index, "not an HTTP reply");
            co_return;
        }
        load.result->status[index] = reply.status;
        load.result->reply_body[index] = reply.length;
        load.result->latency_ms[index] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // Only this reply is removed. Bytes read beyond it stay for the next one.
        in.erase(0, head_size + reply.length);
        if (reply.closes) {
            boost::system::error_code ignored;
            socket.close(ignored);
            // The same socket object is replaced, so its entry in `open` stays valid.
            socket = tcp::socket(co_await asio::this_coro::executor);
            connected = false;
        }
    }
}

}  // namespace

LoadResult post_reports(unsigned short port, std::size_t count, std::size_t clients,
                        const std::function<std::string(std::size_t)>& body_of, std::chrono::seconds limit) {
    LoadResult result;
    // The vectors are sized up front so clients can write by index. A report that never gets an
    // answer keeps status 0.
    result.status.assign(count, 0);
    result.reply_body.assign(count, 0);
    result.latency_ms.assign(count, 0);
    Load load;
    load.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    load.count = count;
    load.body_of = &body_of;
    load.result = &result;

    const auto started = std::chrono::steady_clock::now();
    run_task([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer watchdog(executor);
        watchdog.expires_after(limit);
        // Closing the sockets makes pending operations fail with errors, which ends each client
        // through its usual error path. A cancelled wait returns without doing anything.
        watchdog.async_wait([&load, &result](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            result.errors.push_back("time limit reached; open connections closed");
            for (tcp::socket* socket : load.open) {
                boost::system::error_code ignored;
                socket->close(ignored);
            }
        });
        // The completion handler of each client decrements this count. The last one cancels the
        // watchdog.
        std::size_t running = clients;
        for (std::size_t i = 0; i < clients; ++i) {
            asio::co_spawn(executor, client(load), [&](std::exception_ptr failure) {
                if (failure) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                        result.errors.push_back(std::string("client: ") + e.what());
                    }
                }
                if (--running == 0) {
                    watchdog.cancel();
                }
            });
        }
        // The clients and the watchdog keep the loop running until the last reply.
        while (running > 0) {
            // `running`, `watchdog` and the handlers' captures live in this coroutine's frame.
            // Ticking every 50 ms keeps the frame alive until the last client's handler has run.
            asio::steady_timer tick(executor);
            tick.expires_after(std::chrono::milliseconds(50));
            co_await tick.async_wait(use_tuple);
        }
    }());
    // Covers connecting, sending and the last reply, plus up to one 50 ms tick.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace qz::test
