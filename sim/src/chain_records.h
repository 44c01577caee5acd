// The chain's statistics and fault switches, kept together under one lock so
// that an inspection copies them out as one consistent snapshot. A leaf lock:
// nothing else is taken while it is held, so any thread, holding any other
// simulator lock, may call in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vxn/thread_safety.h"
#include "vxnsim/chain_snapshot.h"

namespace vxnsim {

class ChainRecords {
  public:
    explicit ChainRecords(unsigned boards);

    ChainSnapshot snapshot() const EXCLUDES(mutex_);
    ChainFaults faults() const EXCLUDES(mutex_);
    // Read once per frame by the generator, hence without the lock.
    bool memory_full() const { return memory_full_.load(); }

    // ---- faults ----
    void set_silence(Silence silence) EXCLUDES(mutex_);
    void set_write_answer(std::optional<uint32_t> word) EXCLUDES(mutex_);
    void set_read_acknowledged(bool on) EXCLUDES(mutex_);
    void set_answer_delay(std::chrono::milliseconds delay) EXCLUDES(mutex_);
    void set_port_refused(unsigned port_index, bool refused) EXCLUDES(mutex_);
    void set_memory_full(bool on) EXCLUDES(mutex_);
    void set_garbage_between_frames(bool on) EXCLUDES(mutex_);
    void set_split_frames(bool on, unsigned bytes_before) EXCLUDES(mutex_);

    // ---- statistics ----
    void count_request() EXCLUDES(mutex_);
    void count_malformed(uint64_t n) EXCLUDES(mutex_);
    void session_connected() EXCLUDES(mutex_);
    void session_closed() EXCLUDES(mutex_);
    // True when it differs from what was recorded.
    bool set_listening(const std::array<bool, wire::port_count>& listening) EXCLUDES(mutex_);
    // Adds what the stream writer handed to the connections; true when
    // anything changed.
    bool count_sent(const std::vector<std::pair<unsigned, DataCounters>>& counted,
                    uint64_t stripes_completed) EXCLUDES(mutex_);

    // ---- acquisition ----
    bool acquiring() const EXCLUDES(mutex_);
    // False when one is going on already (nothing changes then).
    bool begin_acquisition() EXCLUDES(mutex_);
    // True when one was going on and has now ended.
    bool end_acquisition() EXCLUDES(mutex_);

  private:
    mutable vxn::Mutex mutex_;
    ChainSnapshot state_ GUARDED_BY(mutex_);
    // The one field read without the lock; state_.faults.memory_full is
    // filled from it by snapshot().
    std::atomic<bool> memory_full_{false};
};

}  // namespace vxnsim
