/*
 * Runs acquisitions on a generator thread. main() waits for a job handed over by begin(), builds
 * one source per enabled board and drives them in run() until they finish or a flag ends them. It
 * then reports through `finished`. The stop, abort and shutdown flags are set under the mutex with
 * a notify, so the waits in main() and wait_until_due() cannot miss them. The queue's waiters are
 * then released so that a push blocked on a full queue re-checks its room. Board states are made
 * once in the constructor and reused by every acquisition.
 */
#include "data_generator.h"

#include <algorithm>
#include <utility>

namespace vxnsim {

namespace {

using Clock = std::chrono::steady_clock;

// Paced sources are served in steps of at least this much time.
constexpr uint64_t min_step_us = 2000;

// Only the count rate and the auxiliary period reach the sources.
SourceSettings settings_of(const ChainOptions& o) {
    SourceSettings s;
    s.count_rate = o.count_rate;
    s.aux_period_ms = o.aux_period_ms;
    return s;
}

}  // namespace

// Each board's state is seeded from the chain seed and the board index, so two boards never share
// a sequence.
DataGenerator::DataGenerator(const ChainOptions& options, OutputQueue& queue,
                             const ChainRecords& records, std::function<void(bool)> finished)
    : settings_(settings_of(options)),
      boards_(options.boards),
      queue_(queue),
      records_(records),
      finished_(std::move(finished)),
      skip_(new std::atomic<bool>[options.boards]) {
    for (unsigned b = 0; b < boards_; ++b) {
        skip_[b] = false;
        board_states_.emplace_back(options.seed, b);
    }
}

DataGenerator::~DataGenerator() {
    if (thread_.joinable()) {
        shut_down();
        join();
    }
}

// Clears the flags before the thread exists, so that an earlier shut_down() does not end the new
// thread at once.
void DataGenerator::start_thread() {
    {
        vxn::LockGuard<vxn::Mutex> lk(mutex_);
        shutdown_ = false;
        abort_ = false;
        stop_ = false;
    }
    thread_ = std::thread([this] { main(); });
}

// The queue's waiters are woken after this lock is released.
void DataGenerator::raise(std::atomic<bool>& flag) {
    {
        vxn::LockGuard<vxn::Mutex> lk(mutex_);
        flag = true;
        cv_.notify_all();
    }
    queue_.release_waiters();
}

void DataGenerator::shut_down() {
    {
        vxn::LockGuard<vxn::Mutex> lk(mutex_);
        shutdown_ = true;
        abort_ = true;
        cv_.notify_all();
    }
    queue_.release_waiters();
}

void DataGenerator::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Clears stop and abort so that a request meant for the previous acquisition does not end this
// one. It replaces any job not yet taken.
void DataGenerator::begin(std::vector<BoardPlan> plans) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    stop_ = false;
    abort_ = false;
    job_ = std::move(plans);
    cv_.notify_all();
}

void DataGenerator::stop_acquisition() {
    raise(stop_);
}

void DataGenerator::abandon() {
    raise(abort_);
}

bool DataGenerator::has_job() const {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    return job_.has_value();
}

void DataGenerator::forget_job() {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    job_.reset();
}

// No board named marks every board. An index of `boards_` or more marks none.
void DataGenerator::skip_packet_count(std::optional<unsigned> board) {
    for (unsigned b = 0; b < boards_; ++b) {
        if (!board || *board == b) {
            skip_[b] = true;
        }
    }
}

// Abort or shutdown makes the push give up, and run() treats a false result from a source as
// abandonment. While stopping, the bound is ignored so that the final data is queued even into a
// full queue.
bool DataGenerator::push(std::vector<uint8_t>&& frame, unsigned board, const DataCounters& delta) {
    OutItem item;
    item.kind = OutItem::Kind::data;
    item.board = board;
    item.delta = delta;
    item.bytes = std::move(frame);
    return queue_.push_bounded(std::move(item), [this] {
        if (abort_ || shutdown_) {
            return OutputQueue::Room::give_up;
        }
        // Last data goes out whatever the queue holds.
        return stop_ ? OutputQueue::Room::ignore_bound : OutputQueue::Room::wait;
    });
}

std::vector<uint8_t> DataGenerator::take_buffer() {
    return queue_.take_buffer();
}

bool DataGenerator::memory_full() {
    return records_.memory_full();
}

// The exchange clears the mark, so each request affects one packet.
bool DataGenerator::take_skip(unsigned board) {
    return skip_[board].exchange(false);
}

void DataGenerator::main() {
    for (;;) {
        std::vector<BoardPlan> plans;
        {
            vxn::CvLock lk(mutex_);
            // The job is taken and reset under the lock, so has_job() turns false as soon as the
            // thread picks it up.
            cv_.wait(lk.native(), [&]() REQUIRES(mutex_) { return shutdown_ || job_.has_value(); });
            if (shutdown_) {
                return;
            }
            plans = std::move(*job_);
            job_.reset();
        }
        // run() returns false when abandoned, which is reported as aborted = true.
        finished_(!run(plans));
    }
}

void DataGenerator::wait_until_due(Clock::time_point at) {
    vxn::CvLock lk(mutex_);
    cv_.wait_until(lk.native(), at, [&] { return abort_ || stop_ || shutdown_; });
}

// Each pass either finishes every source at the current time, when stop is set, or advances every
// unfinished one. It then sleeps until the earliest next due time. With no enabled boards, the
// first pass finds everything done and returns true.
bool DataGenerator::run(const std::vector<BoardPlan>& plans) {
    std::vector<std::unique_ptr<BoardSource>> sources;
    for (const BoardPlan& p : plans) {
        if (!p.disabled) {
            sources.push_back(make_source(p, board_states_[p.board], settings_));
        }
    }
    const Clock::time_point t0 = Clock::now();
    const auto elapsed_us = [&] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    };
    for (;;) {
        if (abort_ || shutdown_) {
            return false;
        }
        uint64_t now = elapsed_us();
        if (stop_) {
            for (auto& s : sources) {
                if (!s->finish(now, *this)) {
                    return false;
                }
            }
            return true;
        }
        bool all_done = true;
        // Stays at `never` only when no source is left running, and the all_done return comes
        // first then.
        uint64_t due = BoardSource::never;
        for (auto& s : sources) {
            if (s->done()) {
                continue;
            }
            if (!s->advance(now, *this)) {
                return false;
            }
            if (!s->done()) {
                all_done = false;
                due = std::min(due, s->next_due_us());
            }
        }
        if (all_done) {
            return true;
        }
        now = elapsed_us();
        if (due > now) {
            // Never wait more than a second at a time, so far-off times
            // cannot overflow the clock arithmetic.
            const uint64_t wake_at = std::min(std::max(due, now + min_step_us), now + 1000000);
            wait_until_due(t0 + std::chrono::microseconds(wake_at));
        }
    }
}

}  // namespace vxnsim
