/*
 * A background thread drains a bounded, byte-counted queue of (board, block) pairs into a File,
 * appending list or list-wave units and flushing on a timer and once more at the end. push, on the
 * caller's thread, waits on `room` while adding the block would exceed the bound, then signals
 * `queued`; run waits on `queued` until data, a stop or the next flush time. Both sides share
 * State under one mutex, and the File's calls run with that mutex released. The first failure is
 * kept, the queue is dropped and waiting pushers are woken to throw it; close stops the thread and
 * hands the File back only if nothing failed.
 */
#include "stream_writer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "h5.h"

namespace vxnnexus {

struct StreamWriter::State {
    std::unique_ptr<File> file;
    std::string path;  // the file's, for messages after close() gave it back
    bool listwave = false;
    unsigned int samples_per_event = 0;
    std::size_t max_queued_bytes = 0;
    std::chrono::milliseconds flush_every{0};

    mutable std::mutex mutex;
    std::condition_variable queued, room;  // a block arrived / room in the queue
    std::deque<std::pair<BoardKey, std::vector<uint64_t>>> queue;
    std::size_t queued_bytes = 0;
    bool stopping = false;
    bool closed = false;
    std::string failure;
    // Atomic so written_units reads it without the mutex; it grows only after an append returned
    // without throwing.
    std::atomic<uint64_t> written{0};
    std::thread thread;

    void fail(const std::string& what) {
        // Under the mutex.
        if (failure.empty())
            failure = what;
        // Nothing queued will be written: the readers waiting for room go on
        // to their error at once.
        queue.clear();
        queued_bytes = 0;
        room.notify_all();
    }

    // Runs the File's call without the mutex, recording its failure.
    template <class F>
    void guarded(std::unique_lock<std::mutex>& lock, F&& f) {
        // Releasing the mutex lets push keep queuing during the disk write; only this thread
        // touches the File while it runs.
        lock.unlock();
        std::string error;
        try {
            f();
        } catch (const std::exception& e) {
            error = e.what();
            // An exception with an empty message would otherwise go unrecorded, since the failure
            // is kept only when the text is not empty.
            if (error.empty())
                error = path + ": write failed";
        }
        lock.lock();
        if (!error.empty())
            fail(error);
    }

    void run() {
        h5::quiet();  // HDF5's error printing is switched off per thread
        using clock = std::chrono::steady_clock;
        auto next_flush = clock::now() + flush_every;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // With a predicate, wait_until also returns at the deadline with nothing queued, so
            // the loop still reaches the timed flush.
            queued.wait_until(lock, next_flush, [&] { return !queue.empty() || stopping; });
            if (!queue.empty()) {
                auto block = std::move(queue.front());
                queue.pop_front();
                // The bytes leave the count before the write, so a pusher may refill the queue
                // while this block is on its way to disk.
                queued_bytes -= block.second.size() * sizeof(uint64_t);
                room.notify_all();
                if (failure.empty())
                    guarded(lock, [&] {
                        if (listwave)
                            file->append_listwave(block.first, block.second.data(),
                                                  block.second.size(), samples_per_event);
                        else
                            file->append_list(block.first, block.second.data(),
                                              block.second.size());
                        written += block.second.size();
                    });
            }
            // Requiring an empty queue writes everything queued before stop; after a failure the
            // queue is already cleared, so the loop ends at once.
            const bool done = stopping && queue.empty();
            if (done || clock::now() >= next_flush) {
                if (failure.empty())
                    guarded(lock, [&] { file->flush(); });
                // With flush_every zero, every pass through the loop flushes.
                next_flush = clock::now() + flush_every;
            }
            if (done)
                return;
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        queued.notify_all();
        if (thread.joinable())
            thread.join();
    }
};

StreamWriter::StreamWriter(std::unique_ptr<File> file, bool listwave,
                           unsigned int samples_per_event, std::size_t max_queued_bytes,
                           std::chrono::milliseconds flush_every)
    : state_(new State) {
    State& s = *state_;
    if (!file)
        throw Error("a stream writer needs a file");
    s.path = file->path();
    s.file = std::move(file);
    s.listwave = listwave;
    s.samples_per_event = samples_per_event;
    s.max_queued_bytes = max_queued_bytes;
    s.flush_every = flush_every;
    // The thread refers to State, which the unique_ptr keeps at one address; the destructor joins
    // the thread before State is freed.
    s.thread = std::thread([&s] { s.run(); });
}

StreamWriter::~StreamWriter() {
    state_->stop();
}

void StreamWriter::push(BoardKey board, std::vector<uint64_t> block) {
    State& s = *state_;
    const std::size_t bytes = block.size() * sizeof(uint64_t);
    std::unique_lock<std::mutex> lock(s.mutex);
    // A block larger than the whole bound still goes in, alone.
    s.room.wait(lock, [&] {
        return !s.failure.empty() || s.stopping || s.queue.empty() ||
               s.queued_bytes + bytes <= s.max_queued_bytes;
    });
    if (!s.failure.empty())
        throw Error(s.failure);
    if (s.stopping)
        throw Error(s.path + ": the writer is closed");
    s.queued_bytes += bytes;
    s.queue.emplace_back(board, std::move(block));
    lock.unlock();
    s.queued.notify_one();
}

std::string StreamWriter::failure() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->failure;
}

std::unique_ptr<File> StreamWriter::close() {
    State& s = *state_;
    // stop joins the thread, so by the lock below everything is written and flushed; a second
    // close finds `closed` set and throws.
    s.stop();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed)
        throw Error("the stream writer was already closed");
    s.closed = true;
    if (!s.failure.empty())
        throw Error(s.failure);
    return std::move(s.file);
}

uint64_t StreamWriter::written_units() const {
    return state_->written.load();
}

}  // namespace vxnnexus
