// What a simulated chain has done so far and the faults it is set to, copied
// out at one moment: every field of one snapshot belongs to the same instant,
// which separate inspection calls cannot promise.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vxnsim/chain_model.h"
#include "vxnsim/data_counters.h"
#include "vxnsim/wire.h"

namespace vxnsim {

// The fault switches of SimChain, as last set.
struct ChainFaults {
    Silence silence = Silence::none;
    std::optional<uint32_t> write_answer;  // refuse writes with this word
    bool read_acknowledged = false;        // answer reads with a 0xD1 acknowledgement
    std::chrono::milliseconds answer_delay{0};
    std::array<bool, wire::port_count> refused_ports{};  // index 0 is port 8000
    bool memory_full = false;
    bool garbage_between_frames = false;
    bool split_frames = false;
    unsigned split_bytes_before = 3;
};

struct ChainSnapshot {
    std::size_t requests = 0;  // decoded requests so far
    uint64_t malformed_requests = 0;
    uint64_t stripes_sent = 0;
    bool connected = false;                          // all four connections of a session are up
    std::array<bool, wire::port_count> listening{};  // index 0 is port 8000
    uint64_t sessions = 0;                           // sessions that got all four connections
    unsigned acquisitions_started = 0;
    unsigned acquisitions_ended = 0;
    bool acquiring = false;
    std::vector<DataCounters> sent;  // per board: data handed to the connections
    ChainFaults faults;

    DataCounters sent_total() const {
        DataCounters total;
        for (const DataCounters& c : sent) {
            total += c;
        }
        return total;
    }
};

}  // namespace vxnsim
