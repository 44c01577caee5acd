// Everything a chain sends, in the order it is to be sent, between those who
// produce it (the request handler, the data generator, injections, delayed
// answers) and the stream writer on the I/O thread.
//
// Backpressure: the data generator waits while the queue holds its bound of
// bytes, as a board's memory fills while nobody reads it; everything else is
// queued at once, so that an answer never waits for data. Buffers of data
// frames that were sent come back to the generator for its next frames.
//
// A leaf lock: nothing else is taken while it is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "vxn/thread_safety.h"
#include "vxnsim/data_counters.h"

namespace vxnsim {

struct OutItem {
    enum class Kind : uint8_t {
        frame,            // an answer or an injected frame
        data,             // a data frame of `board` carrying `delta`
        raw,              // injected bytes, placed as they are
        acquisition_end,  // the generator's last data of an acquisition is before it
    };
    Kind kind = Kind::frame;
    std::vector<uint8_t> bytes;
    unsigned board = 0;
    DataCounters delta;
};

class OutputQueue {
  public:
    static constexpr std::size_t default_bound = 2u << 20;
    static constexpr std::size_t spare_buffers = 64;
    // Items taken by the writer per lock, to keep the lock short.
    static constexpr std::size_t batch_size = 16;

    // What a producer waiting for room is to do now.
    enum class Room { wait, ignore_bound, give_up };

    // `wake` is called, outside the lock, whenever an item lands in an empty
    // queue: the writer is to come and take it.
    explicit OutputQueue(std::function<void()> wake, std::size_t bound = default_bound);

    // Never waits.
    void push(OutItem&& item) EXCLUDES(mutex_);
    // Queues the item once fewer than the bound's bytes are queued. `verdict`
    // is asked, under the lock, whenever the queue shrinks or
    // release_waiters() is called: `ignore_bound` queues at once,
    // `give_up` drops the item and returns false.
    template <class Verdict>
    bool push_bounded(OutItem&& item, Verdict verdict) EXCLUDES(mutex_);
    // Has waiting producers ask their verdict again.
    void release_waiters() EXCLUDES(mutex_);

    // Moves up to batch_size items to the end of `batch` and takes back the
    // buffers in `recycled` (emptying it) for take_buffer().
    void take(std::deque<OutItem>& batch, std::vector<std::vector<uint8_t>>& recycled)
        EXCLUDES(mutex_);
    // Takes back buffers of sent frames (emptying `recycled`).
    void recycle(std::vector<std::vector<uint8_t>>& recycled) EXCLUDES(mutex_);
    // Returns items taken but not used to the front of the queue, in order.
    void put_back(std::deque<OutItem>& batch) EXCLUDES(mutex_);
    // Empties the queue and returns what it held.
    std::deque<OutItem> drop_all() EXCLUDES(mutex_);

    // An empty buffer, recycled from a frame already sent when there is one.
    std::vector<uint8_t> take_buffer() EXCLUDES(mutex_);

    std::size_t queued_bytes() const EXCLUDES(mutex_);
    std::size_t bound() const { return bound_; }

  private:
    void push_locked(OutItem&& item) REQUIRES(mutex_);
    void recycle_locked(std::vector<std::vector<uint8_t>>& recycled) REQUIRES(mutex_);

    const std::function<void()> wake_;
    const std::size_t bound_;
    mutable vxn::Mutex mutex_;
    std::condition_variable space_cv_;
    std::deque<OutItem> queue_ GUARDED_BY(mutex_);
    std::size_t queued_bytes_ GUARDED_BY(mutex_) = 0;
    std::vector<std::vector<uint8_t>> spare_ GUARDED_BY(mutex_);
};

template <class Verdict>
bool OutputQueue::push_bounded(OutItem&& item, Verdict verdict) {
    bool was_empty;
    {
        vxn::CvLock lk(mutex_);
        Room room = Room::wait;
        space_cv_.wait(lk.native(), [&]() REQUIRES(mutex_) {
            room = verdict();
            return queued_bytes_ < bound_ || room != Room::wait;
        });
        if (room == Room::give_up) {
            return false;
        }
        was_empty = queue_.empty();
        push_locked(std::move(item));
    }
    if (was_empty) {
        wake_();
    }
    return true;
}

}  // namespace vxnsim
