#include "judger/servix/body_admission.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qz::servix {

namespace asio = boost::asio;

asio::awaitable<bool> BodyAdmission::Hold::admit(std::optional<std::size_t> length,
                                                 std::chrono::steady_clock::duration limit) {
    if (admitted_ || admission_.stopped_) {
        co_return admitted_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    length_ = length;
    admission_.enqueue(*this, Queue::admission);
    admission_.pump();
    co_return co_await wait(deadline);
}

asio::awaitable<bool> BodyAdmission::Hold::grow(std::size_t bytes) {
    BodyAdmission& admission = admission_;
    bytes_ += bytes;
    admission.held_ += bytes;
    if (admission.held_ <= admission.budget_ || admission.reading_ <= 1) {
        co_return true;  // room left, or no other body is being read: waiting would gain nothing
    }
    if (admission.stopped_) {
        co_return false;
    }
    reading_ = false;
    --admission.reading_;
    admission.enqueue(*this, Queue::growth);
    admission.pump();
    co_return co_await wait(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<bool> BodyAdmission::Hold::wait(std::chrono::steady_clock::time_point deadline) {
    if (!granted_) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);
        timer_ = &timer;
        // Cancelled by grant() or stop(); expiring means the deadline passed.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        timer_ = nullptr;
    }
    if (queue_ != Queue::none) {
        // The deadline passed: leaving the queue may let the next body in.
        admission_.dequeue(*this);
        admission_.pump();
    }
    const bool granted = granted_;
    granted_ = false;
    co_return granted;
}

void BodyAdmission::Hold::release() {
    BodyAdmission& admission = admission_;
    const bool queued = queue_ != Queue::none;
    if (queued) {
        admission.dequeue(*this);
    }
    if (admitted_) {
        --admission.holders_;
        admission.held_ -= bytes_;
        if (reading_) {
            --admission.reading_;
        }
        admitted_ = false;
        reading_ = false;
        bytes_ = 0;
    } else if (!queued) {
        return;
    }
    admission.pump();
}

void BodyAdmission::stop() {
    stopped_ = true;
    for (std::list<Hold*>* queue : {&admission_queue_, &growth_queue_}) {
        for (Hold* hold : *queue) {
            hold->queue_ = Hold::Queue::none;
            if (hold->timer_ != nullptr) {
                hold->timer_->cancel();
            }
        }
        queue->clear();
    }
}

bool BodyAdmission::fits(const Hold& hold) const {
    if (holders_ == 0) {
        return true;
    }
    if (held_ > budget_) {
        return false;
    }
    return hold.length_ ? *hold.length_ <= budget_ - held_ : held_ < budget_;
}

void BodyAdmission::pump() {
    if (stopped_) {
        return;
    }
    while (!growth_queue_.empty() && (held_ <= budget_ || reading_ == 0)) {
        Hold& hold = *growth_queue_.front();
        dequeue(hold);
        hold.reading_ = true;
        ++reading_;
        grant(hold);
    }
    while (!admission_queue_.empty() && fits(*admission_queue_.front())) {
        Hold& hold = *admission_queue_.front();
        dequeue(hold);
        hold.admitted_ = true;
        hold.reading_ = true;
        hold.bytes_ = hold.length_.value_or(0);
        held_ += hold.bytes_;
        ++holders_;
        ++reading_;
        grant(hold);
    }
}

void BodyAdmission::enqueue(Hold& hold, Hold::Queue queue) {
    std::list<Hold*>& list = queue == Hold::Queue::admission ? admission_queue_ : growth_queue_;
    hold.entry_ = list.insert(list.end(), &hold);
    hold.queue_ = queue;
}

void BodyAdmission::dequeue(Hold& hold) {
    (hold.queue_ == Hold::Queue::admission ? admission_queue_ : growth_queue_).erase(hold.entry_);
    hold.queue_ = Hold::Queue::none;
}

void BodyAdmission::grant(Hold& hold) {
    hold.granted_ = true;
    if (hold.timer_ != nullptr) {
        hold.timer_->cancel();
    }
}

}  // namespace qz::servix
