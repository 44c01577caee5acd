/*
 * Implements the queue declared in output_queue.h around a single mutex guarding the item deque, a
 * running byte count and a pool of spare buffers. Producers push at the back. The writer takes
 * batches, puts unused items back at the front and returns the buffers of sent items, which
 * producers get again through take_buffer. Bounded producers wait on space_cv_, which is notified
 * whenever bytes leave the queue and by release_waiters.
 */
#include "output_queue.h"

namespace vxnsim {

OutputQueue::OutputQueue(std::function<void()> wake, std::size_t bound)
    : wake_(std::move(wake)), bound_(bound) {}

// Only payload bytes count toward queued_bytes_ and so toward the bound.
void OutputQueue::push_locked(OutItem&& item) {
    queued_bytes_ += item.bytes.size();
    queue_.push_back(std::move(item));
}

void OutputQueue::push(OutItem&& item) {
    // wake_ runs after the lock is released and only when the item landed in an empty queue.
    bool was_empty;
    {
        vxn::LockGuard<vxn::Mutex> lk(mutex_);
        was_empty = queue_.empty();
        push_locked(std::move(item));
    }
    if (was_empty) {
        wake_();
    }
}

void OutputQueue::release_waiters() {
    // Under the lock, so that a producer between its verdict and its wait
    // cannot miss the change.
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    space_cv_.notify_all();
}

void OutputQueue::take(std::deque<OutItem>& batch, std::vector<std::vector<uint8_t>>& recycled) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    // Recycles before taking so the returned buffers are available while the lock is held once.
    recycle_locked(recycled);
    for (std::size_t i = 0; i < batch_size && !queue_.empty(); ++i) {
        queued_bytes_ -= queue_.front().bytes.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    // Notifies even when nothing was taken; waiters re-evaluate their condition and verdict
    // anyway.
    space_cv_.notify_all();
}

void OutputQueue::recycle_locked(std::vector<std::vector<uint8_t>>& recycled) {
    for (auto& b : recycled) {
        // The pool is capped at spare_buffers; buffers beyond it are freed by the clear below.
        if (spare_.size() >= spare_buffers) {
            break;
        }
        spare_.push_back(std::move(b));
    }
    recycled.clear();
}

void OutputQueue::recycle(std::vector<std::vector<uint8_t>>& recycled) {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    recycle_locked(recycled);
}

// Pushing from the back to the front keeps the order: batch [a, b] puts b first, then a before it.
// No notify is needed since bytes only grow.
void OutputQueue::put_back(std::deque<OutItem>& batch) {
    if (batch.empty()) {
        return;
    }
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    while (!batch.empty()) {
        queued_bytes_ += batch.back().bytes.size();
        queue_.push_front(std::move(batch.back()));
        batch.pop_back();
    }
}

std::deque<OutItem> OutputQueue::drop_all() {
    std::deque<OutItem> dropped;
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    dropped.swap(queue_);
    // Everything is gone, so the count restarts at zero and bounded producers may proceed.
    queued_bytes_ = 0;
    space_cv_.notify_all();
    return dropped;
}

std::vector<uint8_t> OutputQueue::take_buffer() {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    if (spare_.empty()) {
        return {};
    }
    std::vector<uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    // Clearing keeps the capacity, which is what makes reuse worthwhile.
    b.clear();
    return b;
}

std::size_t OutputQueue::queued_bytes() const {
    vxn::LockGuard<vxn::Mutex> lk(mutex_);
    return queued_bytes_;
}

}  // namespace vxnsim
