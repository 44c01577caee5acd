/*
 * Keeps the answers that the library's callback delivers in a vector guarded by one mutex, and
 * lets callers block on a condition variable until an answer with a given call id is there. record
 * appends an answer and wakes the waiters. wait and take share find, which waits under that lock
 * and scans for the first matching id each time it is woken; wait returns a copy and take moves
 * the answer out and erases it. on_answer feeds the per-process waiter, which listen_for_answers
 * clears before registering the callback and which stop_listening detaches by registering null.
 */
#include "answer_waiter.h"

#include <algorithm>
#include <utility>

#include "VXN_DPP.h"

namespace vxnclient {

void answer_waiter::record(unsigned short type, unsigned int call_id, unsigned int length,
                           const unsigned int* data) {
    // The answer, words included, is built before the lock is taken, so the mutex is held only for
    // the push.
    answer a;
    a.type = type;
    a.call_id = call_id;
    // A null `data` leaves `words` empty whatever `length` says.
    if (data != nullptr)
        a.words.assign(data, data + length);
    vxn::LockGuard<vxn::Mutex> lock(mutex_);
    answers_.push_back(std::move(a));
    // Under the lock: a waiter that owns this object may destroy it as soon
    // as it has seen the answer.
    recorded_.notify_all();
}

std::size_t answer_waiter::find(vxn::CvLock& lock, unsigned int call_id,
                                std::chrono::milliseconds timeout) const {
    // Starts at size() so that a timeout with no match reports "not found"; the predicate rewrites
    // it on each wake-up, spurious ones included.
    std::size_t at = answers_.size();
    recorded_.wait_for(lock.native(), timeout, [&]() REQUIRES(mutex_) {
        const auto it = std::find_if(answers_.begin(), answers_.end(),
                                     [&](const answer& a) { return a.call_id == call_id; });
        at = static_cast<std::size_t>(it - answers_.begin());
        return it != answers_.end();
    });
    return at;
}

std::optional<answer> answer_waiter::wait(unsigned int call_id,
                                          std::chrono::milliseconds timeout) const {
    vxn::CvLock lock(mutex_);
    const std::size_t at = find(lock, call_id, timeout);
    // Compared under the same lock that find used, so answers_ cannot have changed in between.
    if (at == answers_.size())
        return std::nullopt;
    return answers_[at];
}

std::optional<answer> answer_waiter::take(unsigned int call_id, std::chrono::milliseconds timeout) {
    vxn::CvLock lock(mutex_);
    const std::size_t at = find(lock, call_id, timeout);
    if (at == answers_.size())
        return std::nullopt;
    answer a = std::move(answers_[at]);
    // Erasing keeps the remaining answers in arrival order for all().
    answers_.erase(answers_.begin() + static_cast<std::ptrdiff_t>(at));
    return a;
}

std::vector<answer> answer_waiter::all() const {
    vxn::LockGuard<vxn::Mutex> lock(mutex_);
    return answers_;
}

void answer_waiter::clear() {
    vxn::LockGuard<vxn::Mutex> lock(mutex_);
    answers_.clear();
}

answer_waiter& library_answers() {
    static answer_waiter* const waiter = new answer_waiter;
    return *waiter;
}

namespace {

// Runs on the library's task threads: it records and returns.
void on_answer(unsigned short type, unsigned int call_id, unsigned int length, unsigned int* data) {
    library_answers().record(type, call_id, length, data);
}

}  // namespace

bool listen_for_answers() {
    // Cleared before registering, so only answers that arrive from now on can be found by wait and
    // take.
    library_answers().clear();
    return register_callback(on_answer);
}

void stop_listening() {
    register_callback(nullptr);
}

}  // namespace vxnclient
