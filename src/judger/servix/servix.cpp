// The one translation unit that includes Beast and Asio's SSL layer: they cost most of the
// compile time of the judge side.
#include "judger/servix/servix.hpp"

#include <netdb.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <tuple>

#include "common/c_handles.hpp"
#include "common/control_escape.hpp"
#include "common/runtime.hpp"
#include "common/stop.hpp"
#include "common/system_error.hpp"
#include "judger/servix/body_admission.hpp"
#include "judger/servix/body_pace.hpp"
#include "judger/servix/connection_table.hpp"
#include "judger/servix/http_message.hpp"
#include "judger/servix/routes.hpp"

namespace qz::servix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// After refusing a body we still read (and drop) what the client keeps sending for a moment:
// closing a socket with unread input resets the connection, and the client may lose the reply.
constexpr auto linger_time = std::chrono::seconds(2);

// What a request line shows in the request log for a method or target that could not be read.
constexpr std::string_view unread = "-";

std::string_view or_unread(std::string_view text) { return text.empty() ? unread : text; }

// Whether an accept failed for want of descriptors or kernel memory: the connection stays queued,
// so an accept retried at once fails again.
bool is_out_of_resources(const boost::system::error_code& ec) {
    using boost::system::errc::errc_t;
    return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
           ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
}

// A host name is looked up once with the blocking resolver: the asynchronous one would start a
// thread of its own, and this runs only while the server starts.
asio::ip::address bind_address(const std::string& host) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    const AddrInfo found(list);
    if (rc != 0 || !found) {
        throw std::invalid_argument("Invalid bind address " + host + ": " + ::gai_strerror(rc));
    }
    if (found->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
        return asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    return asio::ip::address_v4(ntohl(in4->sin_addr.s_addr));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

std::unique_ptr<ssl::context> make_tls_context(const Options& options) {
    if (options.ssl_key_file.empty()) {
        throw std::invalid_argument("HTTPS needs a private key file (--ssl-key-file)");
    }
    if (options.ssl_cert_file.empty()) {
        throw std::invalid_argument("HTTPS needs a certificate file (--ssl-cert-file)");
    }
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds);
    boost::system::error_code ec;
    context->use_certificate_chain_file(options.ssl_cert_file, ec);
    if (ec) {
        throw std::runtime_error("Cannot use the certificate file " + options.ssl_cert_file + ": " + ec.message());
    }
    context->use_private_key_file(options.ssl_key_file, ssl::context::pem, ec);
    if (ec) {
        throw std::runtime_error("Cannot use the private key file " + options.ssl_key_file + ": " + ec.message());
    }
    return context;
}

tcp::acceptor listening_acceptor(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor{executor};
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw std::runtime_error("Cannot listen on " + endpoint_text(endpoint) + ": " + ec.message());
    }
    return acceptor;
}

}  // namespace

struct Server::Impl {
    explicit Impl(Config c) : config(std::move(c)) { connections.cap = config.max_connections; }

    template <class Stream>
    class Connection;
    class Listener;

    Config config;
    RouteTable routes;
    std::optional<RequestLog> log;
    std::unique_ptr<ssl::context> tls;
    // Set only while a listener runs; they are its members.
    tcp::acceptor* acceptor = nullptr;
    asio::signal_set* signals = nullptr;
    unsigned short port = 0;
    bool stopping = false;
    ConnectionTable connections;
    // Where the bodies being received are kept.
    BodyAdmission admission{config.body_budget, config.body_disk_budget, config.body_file_folder, connections};

    void log_line(std::string_view line) {
        if (log) {
            log->write_line(line);
        }
    }

    void stop() {
        stopping = true;
        boost::system::error_code ec;
        if (acceptor != nullptr) {
            acceptor->close(ec);
        }
        if (signals != nullptr) {
            signals->cancel(ec);
        }
        connections.close_all();
        connections.wake();
    }

    void on_interrupt() {
        log_line(std::string(app_name) + " is going to take a rest!");
        stop();
        if (config.on_interrupt) {
            config.on_interrupt();
        } else {
            throw Stop{};
        }
    }

    bool is_owners(const std::exception_ptr& failure) const {
        return config.owner_exception && config.owner_exception(failure);
    }

    Reply dispatch(Request& request) {
        return routes.dispatch(
            request, [this](const std::exception_ptr& failure) { return is_owners(failure); },
            [this](std::string_view line) { log_line(line); });
    }

    void log_request(unsigned status, std::string_view method, std::string_view target,
                     std::chrono::steady_clock::time_point started) {
        log_line(request_line(status, method, target, std::chrono::steady_clock::now() - started));
    }

    // The top of a connection's task. An error of one connection ends that connection only; an
    // exception of the owner's goes to the owner here, once the connection's frames have unwound.
    asio::awaitable<void> connection_task(tcp::socket socket) {
        try {
            co_await connection(std::move(socket));
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            if (is_owners(failure) && config.on_owner_exception) {
                config.on_owner_exception(failure);
            }
        }
    }

    asio::awaitable<void> connection(tcp::socket socket);
};

// One connection over a plain or a TLS stream: its requests read one after the other, each
// refused or answered, until the connection ends. The stream, its read buffer, the request being
// read and the connection's place in the table are members; the connection's task holds the
// object in its frame (connection()) and awaits each step to its end.
template <class Stream>
class Server::Impl::Connection {
public:
    // `tls`: the context of a TLS stream.
    template <class... Tls>
    Connection(Impl& server, tcp::socket socket, Tls&... tls)
        : server_(server),
          config_(server.config),
          stream_(std::move(socket), tls...),
          entry_(server.connections, [this] { lowest().close(); }) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads the first bytes of a TLS connection and shakes hands with them; false when the
    // connection ends here. Until its handshake begins the connection has sent nothing, and may be
    // closed for room; the bytes read meanwhile go to the handshake.
    asio::awaitable<bool> handshake() {
        lowest().expires_after(config_.read_timeout);
        beast::flat_buffer hello;
        entry_.wait_for_request();
        auto [read_ec, read] = co_await lowest().async_read_some(hello.prepare(4096), use_tuple);
        entry_.stop_waiting();
        hello.commit(read);
        if (read_ec) {
            co_return false;
        }
        auto [ec, taken] = co_await stream_.async_handshake(ssl::stream_base::server, hello.data(), use_tuple);
        co_return !ec;
    }

    asio::awaitable<void> serve_requests() {
        for (;;) {
            parser_.emplace();
            parser_->body_limit(config_.body_limit);
            lowest().expires_after(config_.read_timeout);
            const auto ec = co_await read_header();
            const auto started = std::chrono::steady_clock::now();
            if (auto page = refusal(ec)) {
                co_await refuse(std::move(*page), started);
                co_return;
            }
            if (ec) {
                co_return;  // the client went away or stalled
            }
            const bool has_body = parser_->get().has_content_length() || parser_->get().chunked();
            hold_.emplace(server_.admission);
            parser_->get().body().hold = &*hold_;
            if (!co_await receive_body(started)) {
                co_return;
            }

            const bool keep_alive = parser_->get().keep_alive();
            const unsigned version = parser_->get().version();
            Request request = to_request(parser_->release(), has_body);

            Reply reply = server_.dispatch(request);
            const unsigned status = reply.status;
            const bool head = request.method == "HEAD";
            server_.log_request(status, request.method, request.target, started);
            request = Request{};  // the body is not kept while the reply goes out
            hold_->release();
            if (!co_await write(to_beast_response(std::move(reply), version, keep_alive, head)) || !keep_alive) {
                break;
            }
        }
        co_await finish();
    }

private:
    static constexpr bool plain = std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    template <class Message>
    asio::awaitable<bool> write(Message message) {
        lowest().expires_after(config_.write_timeout);
        auto [ec, size] = co_await http::async_write(stream_, message, use_tuple);
        co_return !ec;
    }

    // The reply to a request that fails a read with `ec` before any handler sees it: 413 for a
    // body over the limit, 431 for a header over the limit, 400 for what is no valid HTTP;
    // nothing for a client that went away, stopped short or stalled.
    std::optional<Reply> refusal(const boost::system::error_code& ec) const {
        if (ec == http::error::body_limit) {
            return page_reply(413, "413 Content Too Large",
                              "The request body is larger than " + std::to_string(config_.body_limit) + " bytes.");
        }
        if (ec == http::error::header_limit) {
            return page_reply(431, "431 Request Header Fields Too Large",
                              "The request header is larger than " + std::to_string(config_.header_limit) + " bytes.");
        }
        if (ec == make_error_code(ChunkError::trailer_limit)) {
            return page_reply(
                431, "431 Request Header Fields Too Large",
                "The request trailer is larger than " + std::to_string(config_.trailer_limit) + " bytes.");
        }
        if (ec == make_error_code(ChunkError::line_limit)) {
            return page_reply(
                400, "400 Bad Request",
                "A chunk line of the request is longer than " + std::to_string(config_.chunk_line_limit) + " bytes.");
        }
        if (is_malformed(ec)) {
            return page_reply(400, "400 Bad Request", "The request is not valid HTTP.");
        }
        return std::nullopt;
    }

    // Answers with `page` and lets the connection go: the rest of the request is never parsed.
    // The parser holds what could be read of the request; a request line that could not be read
    // shows as "-" for its method and target.
    asio::awaitable<void> refuse(Reply page, std::chrono::steady_clock::time_point started) {
        const http::request_header<>& header = parser_->get();
        const unsigned status = page.status;
        auto response =
            to_beast_response(std::move(page), header.version(), false, header.method() == http::verb::head);
        server_.log_request(status, or_unread(header.method_string()), or_unread(header.target()), started);
        if (!co_await write(std::move(response))) {
            co_return;
        }
        if constexpr (plain) {
            boost::system::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        }
        lowest().expires_after(linger_time);
        char scratch[16384];
        for (;;) {
            auto [read_ec, size] = co_await lowest().async_read_some(asio::buffer(scratch), use_tuple);
            if (read_ec) {
                break;
            }
        }
    }

    // Sets the expiry of the next read of a body: the read timeout, or sooner the moment the
    // body falls behind its pace. False when it has already.
    bool arm_body_read(const BodyPace& pace) {
        const auto now = std::chrono::steady_clock::now();
        const auto behind = pace.deadline();
        if (now >= behind) {
            return false;
        }
        lowest().expires_at(now + config_.read_timeout < behind ? now + config_.read_timeout : behind);
        return true;
    }

    // Reads a body of `length` bytes into the request, in memory or in its file as placed: first
    // what the header read left in the buffer, then from the stream, each read taking what the
    // socket holds (in memory) or what the file's room takes. A body in memory grows only as the
    // bytes arrive (one read's room ahead of them), so an announced length alone costs no memory.
    // The read timeout bounds every pause, the pace the whole body. False when the body ends
    // short, falls behind or cannot be kept (noted in the parser's body).
    asio::awaitable<bool> read_body(std::size_t length, BodyPace pace) {
        constexpr std::size_t least_read = std::size_t{64} * 1024;
        IncomingBody& incoming = parser_->get().body();
        Body& body = incoming.body;
        const std::size_t buffered = std::min(buffer_.size(), length);
        const char* from = static_cast<const char*>(buffer_.data().data());
        // A body in memory has its length taken already.
        if (!kept(incoming, [&] { body.in_file() ? hold_->put(body, from, buffered) : body.append(from, buffered); })) {
            co_return false;
        }
        buffer_.consume(buffered);  // the rest, if any, is the next request
        pace.add(buffered);
        while (body.size() < length) {
            if (!arm_body_read(pace)) {
                co_return false;
            }
            std::span<char> room;
            if (body.in_file()) {
                room = body.file_room();
                room = room.first(std::min(room.size(), length - body.size()));
            } else {
                boost::system::error_code ignored;
                const std::size_t waiting = lowest().socket().available(ignored);
                room = body.room(std::max(waiting, least_read), length - body.size());
            }
            auto [ec, read] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
            if (body.in_file()) {
                if (!kept(incoming, [&] { hold_->write_room(body, read); })) {
                    co_return false;
                }
            } else {
                body.commit(read);
            }
            pace.add(read);
            if (ec) {
                co_return false;
            }
        }
        co_return true;
    }

    // Lets the body go with its hold: its memory, its file and the file's disk bytes are free
    // for other bodies while the connection answers and lingers.
    void drop_body() {
        parser_->get().body().body = Body{};
        hold_->release();
    }

    // Takes the body of the request whose header the parser has read: places it in memory or in
    // a file, sends "100 Continue" if the client waits for it, then reads the body into the
    // parser's message. False when the request ends here, unanswered or refused; the body is
    // then let go before any refusal's reply. A body that cannot be kept is answered 500.
    asio::awaitable<bool> receive_body(std::chrono::steady_clock::time_point started) {
        RequestParser& parser = *parser_;
        if (parser.is_done()) {
            co_return true;
        }
        IncomingBody& incoming = parser.get().body();
        const bool chunked = parser.get().chunked();
        std::optional<std::size_t> length;
        if (!chunked && parser.content_length()) {
            length = static_cast<std::size_t>(*parser.content_length());  // within the limit, checked with the header
        }
        bool done = !length || kept(incoming, [&] { hold_->place(incoming.body, *length); });
        if (done && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            if (!co_await write(std::move(go_on))) {
                co_return false;
            }
        }
        BodyPace pace(config_, std::chrono::steady_clock::now());
        if (done && length) {
            // Read straight into the body, in as few reads as the socket allows: the parser would
            // take it through the read buffer in small pieces and copy it once more.
            done = co_await read_body(*length, pace);
        }
        while (done && !length && !parser.is_done()) {
            if (!arm_body_read(pace)) {
                co_return false;
            }
            auto [read_ec, read] = co_await read_chunked_some();
            if (incoming.failure) {
                break;
            }
            if (auto page = refusal(read_ec)) {
                drop_body();
                co_await refuse(std::move(*page), started);
                co_return false;
            }
            if (read_ec) {
                co_return false;
            }
            pace.add(read);
        }
        if (incoming.failure) {
            server_.log_line(escape_controls("Exception: " + *incoming.failure));
            drop_body();
            co_await refuse(error_reply(), started);
            co_return false;
        }
        co_return done;
    }

    // Reads what comes next of a chunked body into the parser, as Beast's read_some does: the
    // bytes the parser took, after at least one step of the parse. The read buffer never holds
    // more than the longest chunk line or trailer block allowed and one read.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_chunked_some() {
        std::size_t taken = 0;
        for (;;) {
            if (buffer_.size() > 0) {
                boost::system::error_code ec;
                const std::size_t used =
                    put_chunked(*parser_, buffer_.data(), config_.chunk_line_limit, config_.trailer_limit, ec);
                buffer_.consume(used);
                taken += used;
                if (ec != http::error::need_more) {
                    co_return std::tuple{ec, taken};
                }
            }
            auto [ec, read] =
                co_await stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)), use_tuple);
            buffer_.commit(read);
            if (ec == asio::error::eof) {
                parser_->put_eof(ec);  // the body stopped short
            }
            if (ec) {
                co_return std::tuple{ec, taken};
            }
        }
    }

    // Reads a request's header into the parser, under the one deadline already set on the stream
    // for the whole header. The limit holds for the whole block however it arrives: the parser
    // checks its own limit against what one put is given only, so before each put it is lowered
    // by what the block has already used. While no byte of the request has arrived, the
    // connection waits in the table, where the cap may close it.
    asio::awaitable<boost::system::error_code> read_header() {
        RequestParser& parser = *parser_;
        std::size_t used = 0;
        for (;;) {
            if (buffer_.size() > 0) {
                if (used >= config_.header_limit) {
                    co_return http::make_error_code(http::error::header_limit);
                }
                parser.header_limit(static_cast<std::uint32_t>(config_.header_limit - used));
                boost::system::error_code ec;
                const std::size_t taken = parser.put(buffer_.data(), ec);
                buffer_.consume(taken);
                used += taken;
                if (parser.is_header_done() || (ec && ec != http::error::need_more)) {
                    co_return ec;
                }
            }
            if (used == 0 && buffer_.size() == 0) {
                entry_.wait_for_request();
            }
            auto [ec, read] =
                co_await stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)), use_tuple);
            entry_.stop_waiting();
            buffer_.commit(read);
            if (ec) {
                co_return ec;
            }
        }
    }

    asio::awaitable<void> finish() {
        if constexpr (plain) {
            boost::system::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        } else {
            lowest().expires_after(config_.write_timeout);
            auto [ec] = co_await stream_.async_shutdown(use_tuple);
            (void)ec;
        }
    }

    Impl& server_;
    const Config& config_;
    Stream stream_;
    ConnectionTable::Entry entry_;
    beast::flat_buffer buffer_;                // kept across requests: it may hold the next one's start
    std::optional<RequestParser> parser_;      // made anew for each request
    std::optional<BodyAdmission::Hold> hold_;  // the claim of the request's body on the budgets
};

asio::awaitable<void> Server::Impl::connection(tcp::socket socket) {
    if (tls) {
        Connection<beast::ssl_stream<beast::tcp_stream>> secure(*this, std::move(socket), *tls);
        if (co_await secure.handshake()) {
            co_await secure.serve_requests();
        }
    } else {
        Connection<beast::tcp_stream> plain(*this, std::move(socket));
        co_await plain.serve_requests();
    }
}

// The accept loop of a serving server, with the acceptor and the SIGINT handler that stop()
// reaches and the timer on which an accept waits for room at the cap: the server knows them for
// as long as the listener lives, whichever way serve() leaves.
class Server::Impl::Listener {
public:
    Listener(Impl& server, tcp::acceptor acceptor)
        : server_(server),
          acceptor_(std::move(acceptor)),
          signals_(acceptor_.get_executor(), SIGINT),
          room_(acceptor_.get_executor()) {
        server_.acceptor = &acceptor_;
        server_.signals = &signals_;
        server_.connections.room = &room_;
    }
    ~Listener() {
        server_.acceptor = nullptr;
        server_.signals = nullptr;
        server_.connections.room = nullptr;
        server_.port = 0;
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Logs the ready line, then accepts connections, each into a task of its own, until the
    // server stops.
    asio::awaitable<void> run() {
        Impl& server = server_;
        const tcp::endpoint bound = acceptor_.local_endpoint();
        server.port = bound.port();
        server.stopping = false;
        server.log_line("[" + server.config.run_mode + "] " + std::string(app_name) + " is ready to lead at " +
                        (server.tls ? "https://" : "http://") + endpoint_text(bound));

        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a plain callback, not a coroutine
        signals_.async_wait([&server](const boost::system::error_code& wait_ec, int) {
            if (!wait_ec) {
                server.on_interrupt();
            }
        });

        // How long to wait before the next accept after one failed for want of resources.
        std::chrono::milliseconds backoff{0};
        while (!server.stopping) {
            if (server.connections.size() >= server.connections.cap) {
                // At the cap an open connection is closed only for one that is there to be accepted.
                auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, use_tuple);
                if (server.stopping || wait_ec == asio::error::operation_aborted) {
                    break;
                }
                if (server.connections.size() >= server.connections.cap &&
                    !server.connections.close_longest_waiting()) {
                    // Every connection is busy: the new one stays queued until one ends or falls idle.
                    room_.expires_at(std::chrono::steady_clock::time_point::max());
                    auto [room_ec] = co_await room_.async_wait(use_tuple);
                    (void)room_ec;
                    continue;
                }
            }
            auto [accept_ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (server.stopping || accept_ec == asio::error::operation_aborted) {
                break;
            }
            if (accept_ec) {
                // Out of descriptors the connection stays queued, and every retry would fail at once
                // until one is freed: wait longer each time, up to a second. Any other failure (a
                // connection reset while queued) is retried shortly.
                backoff = is_out_of_resources(accept_ec)
                              ? std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000))
                              : std::chrono::milliseconds(10);
                co_await sleep_for(backoff);
                continue;
            }
            backoff = std::chrono::milliseconds(0);
            server.connections.count_accepted();
            // Nothing escapes the task's top.
            asio::co_spawn(acceptor_.get_executor(), server.connection_task(std::move(socket)), asio::detached);
        }
    }

private:
    Impl& server_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer room_;
};

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() = default;

void Server::add_route(std::string method, std::string path, Handler handler) {
    impl_->routes.add(std::move(method), std::move(path), std::move(handler));
}

void Server::set_request_log(RequestLog log) { impl_->log = std::move(log); }

asio::awaitable<void> Server::run(int port, std::vector<std::string> args) {
    Options options = parse_options(args);
    if (options.help) {
        throw Stop{.text = option_summary()};
    }
    options.port = port;
    co_await serve(std::move(options));
}

asio::awaitable<void> Server::serve(Options options) {
    auto executor = co_await asio::this_coro::executor;
    if (options.port < 0 || options.port > 65535) {
        throw std::invalid_argument("Invalid port: " + std::to_string(options.port));
    }
    const tcp::endpoint endpoint{bind_address(options.bind), static_cast<unsigned short>(options.port)};
    impl_->tls = options.ssl ? make_tls_context(options) : nullptr;
    Impl::Listener listener(*impl_, listening_acceptor(executor, endpoint));
    co_await listener.run();
}

void Server::stop() { impl_->stop(); }

unsigned short Server::port() const { return impl_->port; }

}  // namespace qz::servix
