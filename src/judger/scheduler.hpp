#pragma once
// The one object of a judge run.

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qz {

class Scheduler {
public:
    static Scheduler& instance();

    /// The action "judge"; its result is not used.
    boost::asio::awaitable<bool> do_judge(std::string host_list_path, std::string passwd);
};

}  // namespace qz
