#include "change_signal.h"

namespace vxnsim {

void ChangeSignal::notify() {
    {
        vxn::LockGuard<vxn::Mutex> lk(mutex_);
        ++sequence_;
    }
    cv_.notify_all();
}

uint64_t ChangeSignal::sequence() const {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    return sequence_;
}

bool ChangeSignal::wait_change(uint64_t seen, Clock::time_point deadline) const {
    vxn::CvLock lk(mutex_);
    return cv_.wait_until(lk.native(), deadline,
                          [&]() REQUIRES(mutex_) { return sequence_ != seen; });
}

bool ChangeSignal::wait_until(const std::function<bool()>& condition,
                              Clock::time_point deadline) const {
    for (;;) {
        // Read before the condition: a change while it is evaluated is then
        // not missed by the wait that follows.
        const uint64_t seen = sequence();
        if (condition()) {
            return true;
        }
        if (!wait_change(seen, deadline)) {
            return condition();
        }
    }
}

}  // namespace vxnsim
