/*
 * Keeps held answers in a multimap ordered by due time, with one timer armed for the earliest.
 * When the timer fires, every answer already due is released and the timer is re-armed for the
 * next.
 */
#include "delayed_answers.h"

#include <utility>

namespace vxnsim {

DelayedAnswers::DelayedAnswers(asio::io_context& io,
                               std::function<void(std::vector<uint8_t>&&)> release)
    : release_(std::move(release)), timer_(io) {}

// A multimap places a new key after existing equal keys, which keeps arrival order among equal
// times. The timer is only re-armed when the new answer is the earliest, since otherwise it is
// already set for an earlier one.
void DelayedAnswers::hold(Clock::time_point due, std::vector<uint8_t>&& answer) {
    const auto at = held_.emplace(due, std::move(answer));
    if (at == held_.begin()) {
        arm();
    }
}

void DelayedAnswers::clear() {
    held_.clear();
    timer_.cancel();
}

// Setting a new expiry cancels any pending wait, and that wait's handler then gets an error and
// does nothing.
void DelayedAnswers::arm() {
    timer_.expires_at(held_.begin()->first);
    timer_.async_wait([this](const std::error_code& ec) {
        // Aborted: re-armed for an earlier answer, or cleared.
        if (!ec) {
            release_due();
        }
    });
}

void DelayedAnswers::release_due() {
    const auto now = Clock::now();
    auto it = held_.begin();
    // Releases every answer already due; erase returns the next element.
    while (it != held_.end() && it->first <= now) {
        release_(std::move(it->second));
        it = held_.erase(it);
    }
    if (!held_.empty()) {
        arm();
    }
}

}  // namespace vxnsim
