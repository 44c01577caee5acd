// What the board-data store and read tests share: the fixture (which captures
// the library's log), a thread that holds a board's data lock, and small
// builders of records and reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board_data.h"
#include "log_capture.h"
#include "payload_builder.h"

using payload::bytes;
using payload::header;
using namespace std::chrono_literals;

template <typename Exception>
inline std::string thrown_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "nothing thrown";
}

// What an update found, one code per finding, in the order found.
using found_codes = std::vector<error_code>;
inline found_codes codes(const update_outcome& found) {
    found_codes out;
    for (const update_outcome::run& r : found.runs()) out.insert(out.end(), r.times, r.code);
    return out;
}

// Holds a board's data lock on a thread of its own until release().
class lock_holder {
  public:
    explicit lock_holder(board_data& board) {
        auto released = released_.get_future();
        thread_ = std::thread([this, &board, released = std::move(released)] {
            auto held = board.hold_data_lock();
            taken_.set_value();
            released.wait();
        });
        taken_.get_future().wait();
    }
    ~lock_holder() { release(); }
    void release() {
        if (thread_.joinable()) {
            released_.set_value();
            thread_.join();
        }
    }

  private:
    std::promise<void> taken_;
    std::promise<void> released_;
    std::thread thread_;
};

class board_data_test : public ::testing::Test {
  protected:
    static board_data_options quick_lock() {
        board_data_options o;
        o.lock_wait = 50ms;
        return o;
    }

    std::vector<unsigned long> live_spectrum(board_data& board, unsigned int depth,
                                             adv_stats* stats_out = nullptr,
                                             unsigned int* id_out = nullptr) {
        std::vector<unsigned long> data(depth, 0xABCD);
        unsigned int id = 0;
        adv_stats stats = stats_out ? *stats_out : adv_stats{};
        unsigned int size = depth;
        board.getLiveData(data.data(), id, stats, size);
        if (stats_out)
            *stats_out = stats;
        if (id_out)
            *id_out = id;
        return data;
    }

    logtest::captured_log log;
};

inline std::vector<uint16_t> ramp(unsigned int n, uint16_t step) {
    std::vector<uint16_t> v(n);
    for (unsigned int k = 0; k < n; ++k) v[k] = static_cast<uint16_t>(k * step);
    return v;
}

inline header numbered(uint16_t packet_count, uint16_t spectrum_id = 1) {
    header h;
    h.packet_count = packet_count;
    h.spectrum_id = spectrum_id;
    return h;
}

// A statistics record whose every byte is 0xA5, so that a field that a read
// should set (to 0 as much as to anything else) cannot pass for set when the
// read left it alone.
inline adv_stats patterned_stats() {
    adv_stats s;
    std::memset(&s, 0xA5, sizeof s);
    return s;
}

// Takes n list values with getLiveData (the board is in list mode).
inline std::vector<unsigned long> take_list(board_data& board, unsigned int n,
                                            unsigned int* id = nullptr,
                                            adv_stats* stats = nullptr) {
    std::vector<unsigned long> out(n + 1, 0xABCD);
    // Patterns, so that an id or statistics field the read should have set
    // to 0 cannot pass for written when it was not.
    unsigned int spectrum_id = 0xA5A5A5A5;
    adv_stats s = patterned_stats();
    unsigned int size = n;
    board.getLiveData(out.data(), spectrum_id, s, size);
    EXPECT_EQ(out[n], 0xABCDu) << "written past the values asked for";
    out.resize(n);
    if (id)
        *id = spectrum_id;
    if (stats)
        *stats = s;
    return out;
}
