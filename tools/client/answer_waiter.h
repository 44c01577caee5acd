// The answers of the library's asynchronous commands as a program that uses
// the library receives them: the callback records every answer (its type,
// call id and words) and the program waits, for a bounded time, for the
// answer of a call id. vxn-dpp, the benchmarks and the interface tests use
// it; the C demo keeps a waiter of its own, in C, to show the interface from C.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <vector>

#include "vxn/thread_safety.h"

namespace vxnclient {

struct answer {
    unsigned short type = 0;  // VXN_ANSWER_ERR, VXN_ANSWER_READ or VXN_ANSWER_WRITE
    unsigned int call_id = 0;
    std::vector<unsigned int> words;
};

// Answers recorded from any thread and kept, every one, until they are taken:
// answers to several commands may arrive in any order while their callers
// wait.
class answer_waiter {
  public:
    // What the callback does with an answer. `data` may be null when `length`
    // is 0. Wakes the threads that wait.
    void record(unsigned short type, unsigned int call_id, unsigned int length,
                const unsigned int* data) EXCLUDES(mutex_);

    // The answer of `call_id` (the first recorded, should there be two),
    // waited for at most `timeout`; nothing when it has not come by then.
    // `wait` leaves it recorded, `take` removes it.
    std::optional<answer> wait(unsigned int call_id, std::chrono::milliseconds timeout) const
        EXCLUDES(mutex_);
    std::optional<answer> take(unsigned int call_id, std::chrono::milliseconds timeout)
        EXCLUDES(mutex_);

    // The answers recorded and not taken, in the order they came.
    std::vector<answer> all() const EXCLUDES(mutex_);

    void clear() EXCLUDES(mutex_);

  private:
    // Waits until an answer of `call_id` is recorded or `timeout` has passed;
    // its position in answers_, or answers_.size().
    std::size_t find(vxn::CvLock& lock, unsigned int call_id,
                     std::chrono::milliseconds timeout) const REQUIRES(mutex_);

    mutable vxn::Mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<answer> answers_ GUARDED_BY(mutex_);
};

// The waiter the library's callback records into. The library has one
// callback per process and calls it without a context, so this waiter is one
// per process as well. It is never destroyed: an answer delivered while the
// process exits still finds it.
answer_waiter& library_answers();

// Forgets the answers recorded so far and registers the callback that records
// into library_answers(); false when the library refuses it.
bool listen_for_answers();

// Unregisters the callback; the answers recorded stay.
void stop_listening();

}  // namespace vxnclient
