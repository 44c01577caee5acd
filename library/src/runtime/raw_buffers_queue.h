// The bytes received from one chain, waiting for the dispatcher. One writer
// (the chain's I/O thread) appends blocks; one reader (the dispatcher) takes
// everything at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Boost_Log.h"
#include "vxn/thread_safety.h"

// The registry's push-signal lock (defined with the registry): every push
// and every clear of a raw queue, the emptiness check of the dispatcher's
// wait and every wake-up happen under it, so that no wake-up is lost. It also
// guards each queue's stripe count.
extern vxn::Mutex global_data_mutex;

template <class T>
class raw_buffers_queue {
  public:
    static constexpr unsigned int default_pop_wait_ms = 1000;
    static constexpr unsigned int default_push_wait_ms = 2000;

    raw_buffers_queue() {
        VXN_LOG("Raw buffers queue.", DBG)
            << "Raw buffers queue. Setting timeout for pushing to: " << push_wait_ms_ << ".";
    }
    // Copies get their own lock and a fresh stripe count.
    raw_buffers_queue(const raw_buffers_queue& other)
        : data_(other.data_),
          pop_wait_ms_(other.pop_wait_ms_),
          push_wait_ms_(other.push_wait_ms_) {}
    raw_buffers_queue& operator=(const raw_buffers_queue&) = delete;

    // Appends `bytes`; false when the lock was not obtained within the push
    // wait (the bytes are then lost).
    bool push(const std::vector<T>& bytes) { return push(std::vector<T>(bytes)); }

    // The same, taking the bytes' storage: into an empty queue they move
    // without a copy, and `bytes` is left empty with the queue's previous
    // storage, for the caller's next block (so that the same few buffers go
    // round instead of fresh memory for every block).
    bool push(std::vector<T>&& bytes) EXCLUDES(lock_) {
        VXN_LOG("Raw buffers queue.", VRB)
            << "Raw buffers queue. Timeout for pushing is: " << push_wait_ms_ << ".";
        const auto start = std::chrono::steady_clock::now();
        auto wait = std::chrono::milliseconds(push_wait_ms_);
        while (!lock_.try_lock_for(wait)) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            if (elapsed.count() > 0.8 * push_wait_ms_) {
                VXN_LOG("Raw buffers queue.", ERR)
                    << "Raw buffers queue. Reached lock timeout for pushing.";
                return false;
            }
            wait = std::chrono::milliseconds(push_wait_ms_) - elapsed;
        }
        if (data_.empty()) {
            data_.swap(bytes);
            bytes.clear();
        } else {
            data_.insert(data_.end(), bytes.begin(), bytes.end());
        }
        lock_.unlock();
        return true;
    }

    // Has `fill` append bytes to the queued ones, in place: a connection's
    // bytes join those waiting without passing through a buffer of their
    // own. Returns the number of bytes appended, or -1 when the lock was not
    // obtained within the push wait (`fill` is not called then).
    template <class Fill>
    long append(const Fill& fill) EXCLUDES(lock_) {
        if (!lock_.try_lock_for(std::chrono::milliseconds(push_wait_ms_))) {
            VXN_LOG("Raw buffers queue.", ERR)
                << "Raw buffers queue. Reached lock timeout for pushing.";
            return -1;
        }
        const std::size_t before = data_.size();
        try {
            fill(data_);
        } catch (...) {
            lock_.unlock();
            throw;
        }
        const std::size_t added = data_.size() - before;
        lock_.unlock();
        return static_cast<long>(added);
    }

    // Moves every queued byte into `out` (emptied first); false when the lock
    // was not obtained within the pop wait (nothing is taken then).
    bool pop(std::vector<T>& out) EXCLUDES(lock_) {
        if (!lock_.try_lock_for(std::chrono::milliseconds(pop_wait_ms_))) {
            VXN_LOG("Raw buffers queue.", ERR)
                << "Raw buffers queue. Reached lock timeout for popping.";
            return false;
        }
        // The bytes move out without a copy, and the queue keeps `out`'s
        // previous storage for what comes next: the same few buffers go
        // round between the connection, the queue and the dispatcher instead
        // of fresh memory being touched for every block. What they hold is
        // bounded by the connection (it stops reading a chain whose queue is
        // full), so a burst does not keep much.
        out.swap(data_);
        data_.clear();
        lock_.unlock();
        return true;
    }

    // Number of queued bytes, or -1 when the lock was not obtained in time.
    int size() EXCLUDES(lock_) {
        if (!lock_.try_lock_for(std::chrono::milliseconds(pop_wait_ms_)))
            return -1;
        const int n = static_cast<int>(data_.size());
        lock_.unlock();
        return n;
    }

    bool clear() EXCLUDES(lock_) {
        if (!lock_.try_lock_for(std::chrono::milliseconds(pop_wait_ms_)))
            return false;
        data_.clear();
        lock_.unlock();
        return true;
    }

    // Counts `n` more pushed bytes; true when they complete a stripe (or run
    // past its end), which is when the dispatcher should look. Called by the
    // registry's push under its global_data_mutex.
    bool count_stripe(uint32_t n, uint32_t stripe) REQUIRES(global_data_mutex) {
        const uint32_t before = stripe_count_;
        stripe_count_ = static_cast<uint32_t>((uint64_t(before) + n) % stripe);
        return stripe_count_ == 0 || uint64_t(before) + n > stripe;
    }
    uint32_t stripe_count() const REQUIRES(global_data_mutex) { return stripe_count_; }

  private:
    vxn::TimedMutex lock_ ACQUIRED_AFTER(global_data_mutex);
    std::vector<T> data_ GUARDED_BY(lock_);
    // Bytes pushed modulo one stripe.
    uint32_t stripe_count_ GUARDED_BY(global_data_mutex) = 0;
    unsigned int pop_wait_ms_ = default_pop_wait_ms;
    unsigned int push_wait_ms_ = default_push_wait_ms;
};
