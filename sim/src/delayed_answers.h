// Answers held back by the answer-delay fault until their due time, then
// released in due order (answers due at the same time keep their order).
// Runs on the chain's I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "vxn/asio.h"

namespace vxnsim {

class DelayedAnswers {
  public:
    using Clock = std::chrono::steady_clock;

    // `release` is called on the I/O thread with each answer when it is due.
    DelayedAnswers(asio::io_context& io, std::function<void(std::vector<uint8_t>&&)> release);

    void hold(Clock::time_point due, std::vector<uint8_t>&& answer);
    // Forgets every answer held.
    void clear();
    bool empty() const { return held_.empty(); }

  private:
    void arm();
    void release_due();

    std::function<void(std::vector<uint8_t>&&)> release_;
    std::multimap<Clock::time_point, std::vector<uint8_t>> held_;
    asio::steady_timer timer_;
};

}  // namespace vxnsim
