// The chain's data generator: a thread of its own that runs one acquisition
// at a time, making every board's frames from its plan and its state (which
// survives from one acquisition to the next) and handing them to the output
// queue, where it waits when the queue is full.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "chain_records.h"
#include "output_queue.h"
#include "vxn/thread_safety.h"
#include "vxnsim/acquisition.h"
#include "vxnsim/chain_options.h"

namespace vxnsim {

class DataGenerator final : private FrameSink {
  public:
    // `finished(aborted)` is called on the generator thread after each
    // acquisition: aborted when it was abandoned (no last data), otherwise
    // after its last data was queued.
    DataGenerator(const ChainOptions& options, OutputQueue& queue, const ChainRecords& records,
                  std::function<void(bool aborted)> finished);
    ~DataGenerator() override;
    DataGenerator(const DataGenerator&) = delete;
    DataGenerator& operator=(const DataGenerator&) = delete;

    void start_thread() EXCLUDES(mutex_);
    // Abandons what runs and has the thread end; join() waits for it.
    void shut_down() EXCLUDES(mutex_);
    void join();

    // Runs an acquisition of these plans (one per board).
    void begin(std::vector<BoardPlan> plans) EXCLUDES(mutex_);
    // The boards send their last data now.
    void stop_acquisition() EXCLUDES(mutex_);
    // The boards stop at once, without last data.
    void abandon() EXCLUDES(mutex_);
    // Told to stop, and not begun anew since.
    bool stopping() const { return stop_; }
    // An acquisition was handed over by begin() and not yet taken up.
    bool has_job() const EXCLUDES(mutex_);
    // Forgets an acquisition not yet taken up (only while the thread is
    // not running).
    void forget_job() EXCLUDES(mutex_);

    // The next record or statistics packet of the board (of every board
    // when none is named) skips one packet count.
    void skip_packet_count(std::optional<unsigned> board);

  private:
    // FrameSink, on the generator thread.
    bool push(std::vector<uint8_t>&& frame, unsigned board, const DataCounters& delta) override;
    std::vector<uint8_t> take_buffer() override;
    bool memory_full() override;
    bool take_skip(unsigned board) override;

    void main() EXCLUDES(mutex_);
    // False when the acquisition was abandoned.
    bool run(const std::vector<BoardPlan>& plans) EXCLUDES(mutex_);
    void wait_until_due(std::chrono::steady_clock::time_point at) EXCLUDES(mutex_);
    // Sets a flag under the lock and wakes the thread and its queue waits.
    void raise(std::atomic<bool>& flag) EXCLUDES(mutex_);

    const SourceSettings settings_;
    const unsigned boards_;
    OutputQueue& queue_;
    const ChainRecords& records_;
    const std::function<void(bool)> finished_;

    mutable vxn::Mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::vector<BoardPlan>> job_ GUARDED_BY(mutex_);
    // Read without the lock in the generator's loops; set under it so that
    // a wait cannot miss them.
    std::atomic<bool> shutdown_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> abort_{false};
    std::unique_ptr<std::atomic<bool>[]> skip_;

    std::vector<BoardState> board_states_;  // generator thread only
    std::thread thread_;
};

}  // namespace vxnsim
