// What a board's store found wrong with one payload: the last error codes it
// stands for, in the order they were found.
//
// The stores sit below the runtime part that keeps the last error, so they
// hand the codes up instead of setting them; whoever delivered the payload
// sets each in turn, which leaves the last one found as the last error, as if
// the store had set them itself. A payload can repeat one fault many times (a
// full list-wave store drops waveform after waveform), so a repeat counts up
// instead of taking room of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "VXN_DPP.h"

class update_outcome {
  public:
    // `times` consecutive findings of `code`.
    struct run {
        error_code code;
        std::size_t times;
        bool operator==(const run& other) const {
            return code == other.code && times == other.times;
        }
    };

    void add(error_code code) {
        if (!runs_.empty() && runs_.back().code == code) {
            ++runs_.back().times;
        } else {
            runs_.push_back({code, 1});
        }
    }

    // Nothing was wrong.
    bool empty() const { return runs_.empty(); }
    const std::vector<run>& runs() const { return runs_; }

  private:
    std::vector<run> runs_;
};
