// One awaited register answer: set once, with the words read or with a
// failure, by the thread that receives it, and waited for by the request's
// own thread.
//
// A std::promise costs two system calls per answer even when nobody sleeps
// on it (its once-flag and its state each wake their futex); a register round
// trip on a local link is a few tens of microseconds, of which those calls
// were a tenth. Here setting the slot makes one futex call, and only when its
// waiter already sleeps; a waiter that finds the answer there makes none.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

class answer_slot {
  public:
    using words = std::vector<unsigned int>;
    using clock = std::chrono::steady_clock;

    answer_slot() = default;
    answer_slot(const answer_slot&) = delete;
    answer_slot& operator=(const answer_slot&) = delete;

    // Stores the answer; false when the slot was set before (the first one
    // stands).
    bool set_value(words answer) {
        if (claimed_.exchange(true, std::memory_order_acquire))
            return false;
        value_ = std::move(answer);
        publish();
        return true;
    }

    // Stores a failure that get() throws; false when the slot was set before.
    bool set_error(std::exception_ptr failure) {
        if (claimed_.exchange(true, std::memory_order_acquire))
            return false;
        error_ = std::move(failure);
        publish();
        return true;
    }

    bool ready() const { return state_.load(std::memory_order_acquire) == set; }

    // Waits until the slot is set or `deadline` passes; true when set.
    bool wait_until(clock::time_point deadline) {
        for (;;) {
            uint32_t state = state_.load(std::memory_order_acquire);
            if (state == set)
                return true;
            // Tell the setter that a thread sleeps here, then sleep unless it
            // was set meanwhile (the futex call compares atomically).
            if (state == empty &&
                !state_.compare_exchange_strong(state, sleeping, std::memory_order_acquire)) {
                if (state == set)
                    return true;
            }
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero())
                return ready();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec relative{};
            relative.tv_sec = static_cast<time_t>(ns / 1000000000);
            relative.tv_nsec = static_cast<long>(ns % 1000000000);
            // EINTR, EAGAIN (set before the call) and spurious wake-ups all
            // go round the loop again.
            futex(FUTEX_WAIT_PRIVATE, sleeping, &relative);
        }
    }

    // The answer, once ready(); throws the failure stored instead.
    words get() {
        if (error_)
            std::rethrow_exception(error_);
        return std::move(value_);
    }

  private:
    static constexpr uint32_t empty = 0, sleeping = 1, set = 2;

    void publish() {
        if (state_.exchange(set, std::memory_order_acq_rel) == sleeping)
            futex(FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    }

    long futex(int op, uint32_t value, const timespec* timeout) {
        static_assert(sizeof(state_) == sizeof(uint32_t) && decltype(state_)::is_always_lock_free,
                      "the futex word is the atomic itself");
        return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), op, value, timeout, nullptr,
                       0);
    }

    std::atomic<bool> claimed_{false};  // one setter only
    std::atomic<uint32_t> state_{empty};
    // Written by the one setter before state_ becomes `set`, read by the
    // waiter after it saw `set`.
    words value_;
    std::exception_ptr error_;
};
