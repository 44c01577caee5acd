// First-in first-out stores of list-mode and list-wave values.
//
// The decoders append events one by one at a high rate and the data functions
// take them out from the front in blocks. The values live in fixed-size
// blocks: growing the store adds a block and never moves what it holds (a
// vector would copy the whole store, under the data lock that every read
// waits for, each time it doubles), and taking from the front frees whole
// blocks without moving the rest.
//
// A reader that keeps up empties the store again and again. Giving the blocks
// back every time would make the next payloads fault fresh pages in, which
// costs as much as decoding them at full rate; while a stream runs, blocks
// that were read out are therefore kept for reuse up to a reserve. Once the
// stream has ended (or the store is cleared), emptied blocks are given back.
//
// Not thread-safe: the board guards each store with its data lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace detail {

// 64 KiB blocks: small enough that a board with a few events holds little,
// large enough that a full-rate stream changes blocks a few thousand times a
// second at most.
template <typename T>
constexpr std::size_t default_block_values = 64 * 1024 / sizeof(T);

template <typename T, std::size_t BlockValues>
class fifo_values {
    static_assert(BlockValues > 0, "a block holds at least one value");

  public:
    static constexpr std::size_t block_values = BlockValues;
    // Bytes of emptied blocks a running stream keeps for reuse.
    static constexpr std::size_t streaming_reserve_bytes = 1024 * 1024;
    static constexpr std::size_t reserve_blocks =
        std::max<std::size_t>(1, streaming_reserve_bytes / (BlockValues * sizeof(T)));

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Values the blocks held (in use and kept for reuse) have room for.
    std::size_t capacity() const { return (blocks_.size() + spare_.size()) * BlockValues; }

    void push_back(const T& value) { append(&value, 1); }

    // Appends `n` values.
    void append(const T* first, std::size_t n) {
        while (n != 0) {
            if (blocks_.empty() || tail_ == BlockValues) {
                blocks_.push_back(next_block());
                tail_ = 0;
            }
            const std::size_t k = std::min(n, BlockValues - tail_);
            std::copy_n(first, k, blocks_.back().get() + tail_);
            tail_ += k;
            size_ += k;
            first += k;
            n -= k;
        }
    }

    // Room at the end of the store for values written in place, which
    // commit() then counts: a decoder writes straight into the store instead
    // of into a buffer of its own that append() would copy again. Adds a
    // block when the last one is full, so the room is never empty. Values not
    // committed are not part of the store.
    std::pair<T*, std::size_t> tail_room() {
        if (blocks_.empty() || tail_ == BlockValues) {
            blocks_.push_back(next_block());
            tail_ = 0;
        }
        return {blocks_.back().get() + tail_, BlockValues - tail_};
    }
    // Counts `n` values written into the last tail_room() (at most its size).
    void commit(std::size_t n) {
        tail_ += n;
        size_ += n;
    }
    // Gives back a block that tail_room() added and nothing was committed to,
    // so that a payload without values leaves no empty block behind.
    void release_unused_tail() {
        if (blocks_.empty() || tail_ != 0) {
            return;
        }
        spare_.push_back(std::move(blocks_.back()));
        blocks_.pop_back();
        // Only a full block is ever followed by another.
        tail_ = blocks_.empty() ? 0 : BlockValues;
        trim_spare();
    }

    // Empties the store and ends the stream: every block is given back.
    void clear() {
        blocks_.clear();
        spare_.clear();
        head_ = tail_ = size_ = 0;
        streaming_ = false;
    }

    // Whether a stream is running, which lets the store keep emptied blocks
    // for reuse. Ending it gives back those kept; blocks still holding
    // values go when they are read out.
    void streaming(bool running) {
        streaming_ = running;
        trim_spare();
    }

    // The value at position `index` from the front (no check).
    const T& operator[](std::size_t index) const {
        const std::size_t at = head_ + index;
        return blocks_[at / BlockValues][at % BlockValues];
    }

  protected:
    // Moves the first `n` values to `dest` and removes them. `refusal` is the
    // text of the std::out_of_range thrown, with nothing changed, when fewer
    // than `n` values are held.
    void take(std::size_t n, T* dest, const char* refusal) {
        if (n > size_) {
            throw std::out_of_range(refusal);
        }
        while (n != 0) {
            const std::size_t in_block = (blocks_.size() == 1 ? tail_ : BlockValues) - head_;
            const std::size_t k = std::min(n, in_block);
            dest = std::copy_n(blocks_.front().get() + head_, k, dest);
            head_ += k;
            size_ -= k;
            n -= k;
            if (k == in_block) {
                retire_front();
            }
        }
    }

    void take(std::size_t n, std::vector<T>& out, const char* refusal) {
        if (n > size_) {
            throw std::out_of_range(refusal);
        }
        out.resize(n);
        take(n, out.data(), refusal);
    }

  private:
    using block = std::unique_ptr<T[]>;

    // Uninitialised: every value is written before it is read.
    static block new_block() { return block(new T[BlockValues]); }

    block next_block() {
        if (spare_.empty()) {
            return new_block();
        }
        block b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }

    // The front block has been read out.
    void retire_front() {
        spare_.push_back(std::move(blocks_.front()));
        blocks_.pop_front();
        head_ = 0;
        if (blocks_.empty()) {
            tail_ = 0;
        }
        trim_spare();
    }

    void trim_spare() {
        const std::size_t kept = streaming_ ? reserve_blocks : 0;
        if (spare_.size() > kept) {
            spare_.resize(kept);
        }
    }

    std::deque<block> blocks_;  // values, oldest first
    std::vector<block> spare_;  // read out, kept for reuse
    std::size_t head_ = 0;      // first live value in blocks_.front()
    std::size_t tail_ = 0;      // values written into blocks_.back()
    std::size_t size_ = 0;
    bool streaming_ = false;
};

}  // namespace detail

// Events of a list acquisition, oldest first. No upper bound: it stays small
// only as long as the application reads it.
template <typename T, std::size_t BlockValues = detail::default_block_values<T>>
class list : public detail::fifo_values<T, BlockValues> {
  public:
    // Moves the first `n` values into `out` (replacing its content) and removes
    // them; throws std::out_of_range when fewer are held, changing nothing.
    void get_data_vector(unsigned int n, std::vector<T>& out) { this->take(n, out, refusal); }
    // The same, writing straight into a caller's array of at least `n` values.
    void get_data(unsigned int n, T* dest) { this->take(n, dest, refusal); }

  private:
    static constexpr const char* refusal = "List mode: Requested more data than those available";
};

// Events and waveform units of a list-wave acquisition, oldest first. The
// board bounds it; the store itself does not.
template <typename T, std::size_t BlockValues = detail::default_block_values<T>>
class list_wave : public detail::fifo_values<T, BlockValues> {
  public:
    void get_data_vector(unsigned int n, std::vector<T>& out) { this->take(n, out, refusal); }
    void get_data(unsigned int n, T* dest) { this->take(n, dest, refusal); }

  private:
    static constexpr const char* refusal =
        "list_wave mode: Requested more data than those available";
};
