#pragma once
// Between Beast's HTTP messages and the server's own requests and replies: the body type that the
// request parser reads into, the conversions both ways, and which parse errors mean no valid
// HTTP. Beast's HTTP headers come with it, so only servix.cpp includes this file.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "judger/servix/body_admission.hpp"
#include "judger/servix/routes.hpp"
#include "judger/servix/servix.hpp"

namespace qz::servix {

// What the request parser reads a body into: the body, and the hold that decides where its bytes
// go. A failure to keep them is noted here, for the connection to answer.
struct IncomingBody {
    Body body;
    BodyAdmission::Hold* hold = nullptr;
    std::optional<std::string> failure;
};

// Runs `keep`, a write of the body's bytes; false, with the failure noted, when they could not be
// kept.
template <class F>
bool kept(IncomingBody& incoming, F&& keep) {
    try {
        std::forward<F>(keep)();
        return true;
    } catch (const SpillFailure& e) {
        incoming.failure = e.what();
        return false;
    }
}

// A Beast body type that keeps what the parser hands over (a chunked body's data) in a Body, in
// memory or in its file as its hold decides.
struct PiecesBody {
    using value_type = IncomingBody;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, IncomingBody& incoming) : incoming_(incoming) {}

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            ec = {};
            std::size_t taken = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                const boost::asio::const_buffer buffer = *it;
                if (!kept(incoming_, [&] {
                        incoming_.hold->put(incoming_.body, static_cast<const char*>(buffer.data()), buffer.size());
                    })) {
                    ec = boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);
                    return taken;
                }
                taken += buffer.size();
            }
            return taken;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        IncomingBody& incoming_;
    };
};

using RequestParser = boost::beast::http::request_parser<PiecesBody>;

// How the framing of a chunked body went past its limits.
enum class ChunkError { line_limit = 1, trailer_limit };

inline const boost::system::error_category& chunk_category() {
    class Category : public boost::system::error_category {
    public:
        const char* name() const noexcept override { return "servix.chunk"; }
        std::string message(int value) const override {
            return static_cast<ChunkError>(value) == ChunkError::line_limit ? "chunk line limit exceeded"
                                                                            : "trailer limit exceeded";
        }
    };
    static const Category category;
    return category;
}

inline boost::system::error_code make_error_code(ChunkError error) {
    return {static_cast<int>(error), chunk_category()};
}

// Gives `parser`, which has read the header of a chunked body, what `data` holds, and returns
// how much of it the parser took. Beast's parser waits for the end of a chunk line, and for the
// end of the trailer block, however far off it is; here it sees no more than the longest line
// allowed (with the line end of the chunk before) or, once the line before the trailer is whole,
// that line and the largest trailer block. When it needs more than that, the line or the block
// is over its limit: `ec` says which. Otherwise `ec` is what the parser said last (need_more
// when `data` ends inside a line or the trailer).
inline std::size_t put_chunked(RequestParser& parser, boost::asio::const_buffer data, std::size_t line_limit,
                               std::size_t trailer_limit, boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    const std::string_view crlf = "\r\n";
    const std::string_view all(static_cast<const char*>(data.data()), data.size());
    std::size_t taken = 0;
    ec = {};
    while (taken < all.size() && !parser.is_done()) {
        const std::string_view rest = all.substr(taken);
        // A chunk's data is followed by a line end, which the parser takes with the next line.
        const std::size_t lead = rest.starts_with(crlf) ? crlf.size() : 0;
        const std::size_t line_window = lead + line_limit + crlf.size();
        const std::size_t line_end = rest.substr(0, line_window).find(crlf, lead);
        const std::size_t window =
            line_end == std::string_view::npos ? line_window : line_end + crlf.size() + trailer_limit;
        const std::size_t given = std::min(rest.size(), window);
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), given), ec);
        taken += used;
        if (ec == http::error::need_more && used == 0) {
            if (given == window) {
                ec = make_error_code(line_end == std::string_view::npos ? ChunkError::line_limit
                                                                        : ChunkError::trailer_limit);
            }
            break;
        }
        if (ec && ec != http::error::need_more) {
            break;
        }
    }
    return taken;
}

// Whether a parse error says that the client sent no valid HTTP request (answered 400), rather
// than that it stopped short, went away or went over a limit.
inline bool is_malformed(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) {
        return false;
    }
    switch (static_cast<http::error>(ec.value())) {
        case http::error::bad_line_ending:
        case http::error::bad_method:
        case http::error::bad_target:
        case http::error::bad_version:
        case http::error::bad_field:
        case http::error::bad_value:
        case http::error::bad_content_length:
        case http::error::bad_transfer_encoding:
        case http::error::bad_chunk:
        case http::error::bad_chunk_extension:
        case http::error::bad_obs_fold:
        case http::error::multiple_content_length:
            return true;
        default:
            return false;
    }
}

inline boost::beast::http::response<boost::beast::http::string_body> to_beast_response(Reply reply, unsigned version,
                                                                                       bool keep_alive, bool head) {
    namespace http = boost::beast::http;
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    response.set("X-Powered-By", app_name);
    bool has_content_type = false;
    for (auto& [name, value] : reply.headers) {
        has_content_type = has_content_type || boost::beast::iequals(name, "Content-Type");
        response.set(name, value);
    }
    if (!has_content_type) {
        response.set(http::field::content_type, "text/html");
    }
    response.keep_alive(keep_alive);
    // A HEAD reply has no body and names no length: the handler did not produce the GET body,
    // so any length given would be wrong.
    if (!head) {
        response.body() = std::move(reply.body);
        response.prepare_payload();
    }
    return response;
}

inline Request to_request(boost::beast::http::request<PiecesBody> message, bool has_body) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.has_body = has_body;
    request.body = std::move(message.body().body);
    return request;
}

}  // namespace qz::servix
