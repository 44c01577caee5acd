// The stripe rotation of a chain's stream, undone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

// Puts the board's stream back together from what the four connections
// delivered, in the stripe rotation: 2920 bytes of connection 0, then of 1,
// 2, 3, 0, ... Each connection's bytes wait in a buffer of their own until it
// is that connection's turn, so that every connection can be read in large
// blocks, independently of the others.
//
// The reset rule: after reset(), the rest of the stripe being taken is
// dropped, or the whole next stripe when the rotation stands at a stripe's
// start. Pure: no sockets, no locks (the connection's I/O thread owns it).
class stripe_assembler {
  public:
    static constexpr size_t socket_count = 4;
    static constexpr size_t stripe_size = 2920;

    explicit stripe_assembler(size_t buffer_size) {
        for (auto& b : buffers_) b.bytes.resize(buffer_size);
    }

    // Free room at the end of connection k's buffer (moving its unread bytes
    // to the front first). Must not be called while a read into that room is
    // pending.
    std::pair<unsigned char*, size_t> room(size_t k) {
        buffer& b = buffers_[k];
        if (b.begin == b.end) {
            b.begin = b.end = 0;
        } else if (b.begin > 0 && b.bytes.size() - b.end < b.bytes.size() / 2) {
            std::copy(b.bytes.begin() + b.begin, b.bytes.begin() + b.end, b.bytes.begin());
            b.end -= b.begin;
            b.begin = 0;
        }
        return {b.bytes.data() + b.end, b.bytes.size() - b.end};
    }
    // `n` bytes were read into the room of connection k.
    void received(size_t k, size_t n) { buffers_[k].end += n; }

    // Drops the rest of the stripe being taken (all of the next one at a
    // stripe's start).
    void reset() { discard_ = stripe_size - position_; }

    // Appends to `out`, in stream order, every byte whose turn has come, and
    // returns the number of bytes dropped by the reset rule.
    size_t take(std::vector<unsigned char>& out) {
        size_t dropped = 0;
        for (;;) {
            buffer& b = buffers_[current_];
            size_t n = std::min(b.end - b.begin, stripe_size - position_);
            if (n == 0)
                return dropped;
            if (discard_ > 0) {
                n = std::min(n, discard_);
                discard_ -= n;
                dropped += n;
            } else {
                out.insert(out.end(), b.bytes.begin() + b.begin, b.bytes.begin() + b.begin + n);
            }
            b.begin += n;
            position_ += n;
            if (position_ == stripe_size) {
                position_ = 0;
                current_ = (current_ + 1) % socket_count;
            }
        }
    }

    size_t buffered(size_t k) const { return buffers_[k].end - buffers_[k].begin; }
    // Whether take() has anything to take (or to drop).
    bool has_turn() const { return buffered(current_) > 0; }
    size_t buffered() const {
        size_t n = 0;
        for (size_t k = 0; k < socket_count; ++k) n += buffered(k);
        return n;
    }
    size_t current_socket() const { return current_; }
    size_t stripe_position() const { return position_; }  // bytes taken of the current stripe

  private:
    struct buffer {
        std::vector<unsigned char> bytes;
        size_t begin = 0;  // first unread byte
        size_t end = 0;    // one past the last received byte
    };
    buffer buffers_[socket_count];
    size_t current_ = 0;
    size_t position_ = 0;
    size_t discard_ = 0;
};
