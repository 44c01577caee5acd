/*
 * Keeps one chain's activity counters and fault settings for use across threads: every setter,
 * counter and query takes the mutex, and snapshot and faults hand out copies. memory_full_ is held
 * apart from state_ and is merged into each copy when one is taken.
 */
#include "chain_records.h"

namespace vxnsim {

ChainRecords::ChainRecords(unsigned boards) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    // One sent-counter slot per board, indexed by board number in count_sent.
    state_.sent.resize(boards);
}

ChainSnapshot ChainRecords::snapshot() const {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    ChainSnapshot s = state_;
    s.faults.memory_full = memory_full_.load();
    return s;
}

ChainFaults ChainRecords::faults() const {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    ChainFaults f = state_.faults;
    f.memory_full = memory_full_.load();
    return f;
}

void ChainRecords::set_silence(Silence silence) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.faults.silence = silence;
}

void ChainRecords::set_write_answer(std::optional<uint32_t> word) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.faults.write_answer = word;
}

void ChainRecords::set_read_acknowledged(bool on) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.faults.read_acknowledged = on;
}

void ChainRecords::set_answer_delay(std::chrono::milliseconds delay) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.faults.answer_delay = delay;
}

void ChainRecords::set_port_refused(unsigned port_index, bool refused) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    // at throws std::out_of_range for an index past the end.
    state_.faults.refused_ports.at(port_index) = refused;
}

void ChainRecords::set_memory_full(bool on) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    memory_full_ = on;
}

void ChainRecords::set_garbage_between_frames(bool on) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.faults.garbage_between_frames = on;
}

void ChainRecords::set_split_frames(bool on, unsigned bytes_before) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.faults.split_frames = on;
    state_.faults.split_bytes_before = bytes_before;
}

void ChainRecords::count_request() {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    ++state_.requests;
}

void ChainRecords::count_malformed(uint64_t n) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.malformed_requests += n;
}

void ChainRecords::session_connected() {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.connected = true;
    // sessions counts every connection, while connected holds only the latest state.
    ++state_.sessions;
}

void ChainRecords::session_closed() {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    state_.connected = false;
}

// Returns whether the set of listening ports differs from what was stored before.
bool ChainRecords::set_listening(const std::array<bool, wire::port_count>& listening) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    const bool changed = state_.listening != listening;
    state_.listening = listening;
    return changed;
}

// Adds each board's counters and records the completed stripe total; the result tells whether
// anything changed, and any non-empty list counts as a change even if it adds only zeros.
bool ChainRecords::count_sent(const std::vector<std::pair<unsigned, DataCounters>>& counted,
                              uint64_t stripes_completed) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    bool changed = !counted.empty();
    for (const auto& c : counted) {
        state_.sent[c.first] += c.second;
    }
    if (state_.stripes_sent != stripes_completed) {
        state_.stripes_sent = stripes_completed;
        changed = true;
    }
    return changed;
}

bool ChainRecords::acquiring() const {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    return state_.acquiring;
}

// Returns false without counting when already acquiring, so a repeated start is counted once;
// end_acquisition does the same for stops.
bool ChainRecords::begin_acquisition() {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    if (state_.acquiring) {
        return false;
    }
    state_.acquiring = true;
    ++state_.acquisitions_started;
    return true;
}

bool ChainRecords::end_acquisition() {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    if (!state_.acquiring) {
        return false;
    }
    state_.acquiring = false;
    ++state_.acquisitions_ended;
    return true;
}

}  // namespace vxnsim
