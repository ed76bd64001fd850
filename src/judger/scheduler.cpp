#include "judger/scheduler.hpp"

#include <iostream>

namespace qz {

Scheduler& Scheduler::instance() {
    static Scheduler scheduler;
    return scheduler;
}

boost::asio::awaitable<bool> Scheduler::do_judge(std::string, std::string) {
    std::cout << "The action judge is not available in this build." << std::endl;
    co_return false;
}

}  // namespace qz
