#pragma once
// The route table of a server and what goes back for one request before it takes HTTP's form.

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "judger/servix/servix.hpp"

namespace qz::servix {

/// What goes back for one request before it is put into HTTP's form.
struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

/// A reply whose body is a small HTML page showing `title` as its heading and `text` below.
Reply page_reply(unsigned status, const std::string& title, const std::string& text);

/// The 500 page: the reply to a request that failed on the server's side.
Reply error_reply();

/// The handlers by method and exact path.
class RouteTable {
public:
    /// Registers `handler`; a later one for the same method and path replaces an earlier one.
    void add(std::string method, std::string path, Handler handler);

    /// The reply of the handler for `request`: HEAD looks up GET and answers an empty 200, a
    /// missing route gets the 404 page. A handler's exception gets the 500 page and an
    /// "Exception: " line through `log_line`, unless `is_owners` claims it: that one is thrown on.
    Reply dispatch(Request& request, const std::function<bool(const std::exception_ptr&)>& is_owners,
                   const std::function<void(std::string_view)>& log_line) const;

private:
    std::map<std::pair<std::string, std::string>, Handler> routes_;
};

}  // namespace qz::servix
