/*
 * Keeps the handlers keyed by method and exact path and turns each request into a Reply.
 * page_reply builds the small HTML pages used for 404 and 500. dispatch looks up the route, runs
 * its handler and folds the Response and the optional body into a Reply, catching exceptions that
 * are not the owner's.
 */
#include "judger/servix/routes.hpp"

#include "common/logger.hpp"

namespace qz::servix {

namespace {

std::string html_page(const std::string& title, const std::string& text) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" + title +
           "</h1><p>" + text + "</p></body></html>";
}

}  // namespace

Reply page_reply(unsigned status, const std::string& title, const std::string& text) {
    return Reply{status, {}, html_page(title, text)};
}

Reply error_reply() {
    return page_reply(500, "500 Internal Server Error", "The server could not handle this request.");
}

void RouteTable::add(std::string method, std::string path, Handler handler) {
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

Reply RouteTable::dispatch(Request& request, const std::function<bool(const std::exception_ptr&)>& is_owners,
                           const std::function<void(std::string_view)>& log_line) const {
    const bool head = request.method == "HEAD";
    // HEAD is looked up under GET, so a route added under "HEAD" itself is never reached.
    const auto found = routes_.find({head ? "GET" : request.method, request.path});
    if (found == routes_.end()) {
        return page_reply(404, "404 Not Found", "There is nothing here for " + request.method + " requests.");
    }
    if (head) {
        // The handler is not run: HEAD gets a default Reply of 200 with no headers and an empty
        // body.
        return Reply{};
    }
    Response response;
    try {
        std::optional<std::string> body = found->second(request, response);
        // A handler that returns no body gives an empty one, while status and headers still come
        // from its Response.
        return Reply{response.status, std::move(response.headers), body ? std::move(*body) : std::string()};
    } catch (const std::exception& e) {
        if (is_owners(std::current_exception())) {
            // The owner's exception is rethrown unchanged, so it reaches the connection task
            // instead of becoming a 500 page.
            throw;
        }
        // The error may quote the request: one event stays one line.
        log_line(escape_controls(std::string("Exception: ") + e.what()));
    } catch (...) {
        if (is_owners(std::current_exception())) {
            throw;
        }
        log_line("Exception: unknown error");
    }
    // Reached only after a handler threw an exception that was not claimed by the owner.
    return error_reply();
}

}  // namespace qz::servix
