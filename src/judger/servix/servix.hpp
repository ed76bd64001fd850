#pragma once
// Servix: the HTTP/1.1 server under the judge endpoint. A route table of GET and POST handlers
// (every GET route also answers HEAD), one cooperative task per connection with keep-alive, an
// optional TLS layer, a request log and its own command-line options.
//
// Only light types live here; the Beast and OpenSSL machinery stays in servix.cpp, so the
// modules that register routes do not pay for it at compile time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/piece_pool.hpp"
#include "judger/servix/options.hpp"
#include "judger/servix/request_log.hpp"

namespace qz::servix {

/// The application name shown in the ready and rest lines and in the "X-Powered-By" header.
inline constexpr std::string_view app_name = "Servix";

class SpillFile;

/// A request body as it arrived: its bytes in order, in memory in pieces of at most `piece_size`
/// (the last one exactly as long as its bytes), so that the memory a body holds grows with what
/// arrives and nothing received is ever copied to make room; or, when the memory of the bodies
/// being received was spent, in an encrypted temporary file that goes with the body.
class Body {
public:
    static constexpr std::size_t piece_size = piece_pool::piece_size;

    Body();
    /// A body of one piece (for handlers called without the server).
    explicit Body(std::string text);
    Body(Body&&) noexcept;
    Body& operator=(Body&&) noexcept;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    /// Gives whole pieces back to the pool; closes the file.
    ~Body();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /// The whole body as one text (a copy).
    std::string text() const;
    /// Takes the next piece of the body, in order, into `piece`: a piece of memory, or up to
    /// `piece_size` bytes read back from the file and decrypted on their own. False after the
    /// last one. A handler may give each piece back to the pool (or free it) once it has used it;
    /// whole pieces come from the pool. Raises where the file cannot be read.
    bool next_piece(std::string& piece);

    /// For the server: room for up to `wanted` more bytes (at least one) at the end of the last
    /// piece, where `rest` bytes at most are still to come (a new piece is sized for them);
    /// commit() then keeps what was written there.
    std::span<char> room(std::size_t wanted, std::size_t rest);
    void commit(std::size_t bytes);
    /// Appends `size` bytes, to memory or to the file.
    void append(const char* data, std::size_t size);
    /// Moves the bytes held in memory to `file`, and every later byte goes there.
    void move_to(std::unique_ptr<SpillFile> file);
    bool in_file() const { return file_ != nullptr; }
    /// The transit room of the file, and its write (see SpillFile).
    std::span<char> file_room();
    void write_room(std::size_t bytes);

private:
    std::vector<std::string> pieces_;
    std::size_t size_ = 0;
    std::size_t last_target_ = 0;  // the length the last piece was made for
    std::size_t room_start_ = 0;   // where the room of the last piece begins
    std::size_t next_ = 0;         // the piece next_piece() gives next
    std::unique_ptr<SpillFile> file_;
    struct FileReader;
    std::unique_ptr<FileReader> reader_;  // while next_piece() reads the file
};

/// One request as a handler sees it. The body has been read whole before the handler runs.
struct Request {
    std::string method;  ///< "GET", "POST", "HEAD", ...
    std::string target;  ///< path and query, as sent
    std::string path;    ///< the target up to "?"
    std::vector<std::pair<std::string, std::string>> headers;
    bool has_body = false;  ///< the request announced a body (Content-Length or chunked)
    Body body;

    /// The value of the first header of that name (compared without case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

/// What a handler may change about its reply besides the body: the status and extra headers.
/// "X-Powered-By: Servix" is always sent; "Content-Type: text/html" unless a header here
/// names another content type.
struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;

    /// Sets a header, replacing one of the same name (compared without case).
    void set_header(std::string name, std::string value);
};

/// A route handler: the text it returns becomes the reply body, no text an empty body. An
/// exception ends the request with the 500 error page and an "Exception: " request-log line. The
/// request is the handler's own: it may take the body's pieces.
using Handler = std::function<std::optional<std::string>(Request&, Response&)>;

/// Wraps any callable taking (Request&) or (Request&, Response&), const or not, as a Handler: a
/// result convertible to text is the body, any other result (void, a task handle) none.
template <class F>
Handler make_handler(F function) {
    return
        [function = std::move(function)](Request& request, Response& response) mutable -> std::optional<std::string> {
            auto call = [&]() -> decltype(auto) {
                if constexpr (std::is_invocable_v<F&, Request&, Response&>) {
                    return function(request, response);
                } else {
                    return function(request);
                }
            };
            using Result = decltype(call());
            if constexpr (std::is_void_v<Result>) {
                call();
                return std::nullopt;
            } else if constexpr (std::is_convertible_v<Result, std::string>) {
                return std::string(call());
            } else {
                (void)call();
                return std::nullopt;
            }
        };
}

/// Settings of a server that are not command-line options.
struct Config {
    /// Largest request body accepted. 512 MiB leaves room for reports of many thousands of
    /// packages with their file lists; a larger body is answered 413 before it is read
    /// (announced lengths at the header, chunked bodies as they arrive).
    std::size_t body_limit = std::size_t{512} << 20;
    /// Memory that request bodies being received may hold together. No body waits for room: one
    /// that would pass the budget is received into an encrypted temporary file instead (one of
    /// announced length at its header, a chunked one at the piece that would pass it, its bytes
    /// so far moved there), read at its sender's pace and parsed from the file when whole.
    /// "100 Continue" is sent as soon as the header is read.
    std::size_t body_budget = std::size_t{1024} << 20;
    /// Disk that the temporary files of the bodies may hold together. A body they cannot take, or
    /// whose file cannot be written, is answered 500 with an "Exception: " request-log line, as
    /// a handler's error is; its connection is closed.
    std::size_t body_disk_budget = std::size_t{8192} << 20;
    /// Where the temporary files are made (unlinked at once, so nothing shows there).
    std::string body_file_folder = ".";
    /// Largest header block accepted (request line and fields); a larger one is answered 431.
    std::size_t header_limit = 8192;
    /// Largest line of a chunked body that precedes a chunk (its size and extensions, without
    /// the line end); a longer one is answered 400. Largest trailer block after the last chunk
    /// (its fields and the empty line that ends it); a larger one is answered 431. Neither is
    /// buffered beyond its limit while its end is awaited.
    std::size_t chunk_line_limit = 4096;
    std::size_t trailer_limit = 8192;
    /// How long a request's header may take to arrive whole (an idle keep-alive connection
    /// included), and the longest pause allowed while its body arrives; a client that stalls
    /// longer loses its connection, other connections never wait for it.
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
    /// A body must keep arriving: once `body_grace` has passed since its header was read, a body
    /// (chunked or not, in memory or in a file) that has averaged less than `body_min_rate` bytes
    /// per second since then is dropped with its connection, unanswered. The read timeout bounds each pause only, so a
    /// client dripping a byte now and then would otherwise hold its connection, and its descriptor, for as long as it
    /// likes. A rate of 0 turns the rule off.
    std::chrono::steady_clock::duration body_grace = std::chrono::seconds(60);
    std::size_t body_min_rate = std::size_t{16} * 1024;
    /// How long writing one reply may take.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    /// Most connections open at once, each holding a descriptor; the temporary file of a body
    /// counts as one more, and is made only where an idle connection can be closed for it or
    /// there is room (otherwise its request is answered 500). A connection waiting to be
    /// accepted past it closes the open one that has waited longest for the first byte of a
    /// request (idle between keep-alive requests, or silent since it connected); one whose
    /// request is being read, handled or answered is never closed for it. While every open
    /// connection is busy, new ones wait in the listen queue until one ends or falls idle.
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
    /// Shown in brackets at the start of the ready line.
    std::string run_mode = "development";
    /// Called on SIGINT after the rest line is logged and the server has stopped. Empty: a
    /// qz::Stop with exit status 0 leaves the event loop from the signal's handler at once, so
    /// nothing else runs before whoever runs the loop ends the process with it.
    std::function<void()> on_interrupt;
    /// Exceptions that belong to the server's owner rather than to one request. A route
    /// handler's exception for which `owner_exception` returns true is not answered 500: it
    /// leaves the request, unwinding its connection task, and `on_owner_exception` receives it
    /// at the top of that task, before any other task runs (to end the process with, say).
    /// Empty: every exception of a route handler is answered 500.
    std::function<bool(const std::exception_ptr&)> owner_exception;
    std::function<void(std::exception_ptr)> on_owner_exception;
};

/// An HTTP server with its route table.
///
///     qz::servix::Server server;
///     server.get("/", [](const qz::servix::Request&) { return "alive"; });
///     server.set_request_log(qz::servix::RequestLog::open_new());
///     co_await server.run(port, qz::process_args());  // serves until SIGINT ends the process
class Server {
public:
    explicit Server(Config config = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Registers a handler for GET `path` (HEAD `path` is answered too, with an empty 200).
    template <class F>
    void get(std::string path, F handler) {
        add_route("GET", std::move(path), make_handler(std::move(handler)));
    }
    /// Registers a handler for POST `path`.
    template <class F>
    void post(std::string path, F handler) {
        add_route("POST", std::move(path), make_handler(std::move(handler)));
    }
    /// Registers a handler for a method and an exact path; a later one replaces an earlier one.
    void add_route(std::string method, std::string path, Handler handler);

    /// The request log the server writes; without one, nothing is logged.
    void set_request_log(RequestLog log);

    /// Parses the server options from `args`; "-h" raises a qz::Stop that prints the summary
    /// and ends the process with exit status 0. Then serves with `port` in place of any "-p"
    /// value.
    boost::asio::awaitable<void> run(int port, std::vector<std::string> args);

    /// Binds, logs the ready line and serves until stop() (or SIGINT). Raises for an unusable
    /// bind address, port, TLS key or certificate.
    boost::asio::awaitable<void> serve(Options options);

    /// Stops accepting and closes every open connection: serve() returns, and the connection
    /// tasks end at their next step. The server must outlive the tasks it started.
    void stop();

    /// The port listened on (the system's choice for port 0); 0 while not listening.
    unsigned short port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qz::servix
