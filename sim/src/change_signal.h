// Tells waiting inspectors that the chain's state changed, so that a bounded
// wait re-evaluates its condition after every change rather than polling.
// A leaf lock, notified after the state changed (never while waiting for it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "vxn/thread_safety.h"

namespace vxnsim {

class ChangeSignal {
  public:
    using Clock = std::chrono::steady_clock;

    void notify() EXCLUDES(mutex_);
    // True as soon as `condition` holds; it is evaluated without the lock,
    // once at first and after every notify(), until the deadline.
    bool wait_until(const std::function<bool()>& condition, Clock::time_point deadline) const
        EXCLUDES(mutex_);

  private:
    uint64_t sequence() const EXCLUDES(mutex_);
    // False when the deadline passed with no change since `seen`.
    bool wait_change(uint64_t seen, Clock::time_point deadline) const EXCLUDES(mutex_);

    mutable vxn::Mutex mutex_;
    mutable std::condition_variable cv_;
    uint64_t sequence_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vxnsim
