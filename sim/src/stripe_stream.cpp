/*
 * StripeStream cuts outgoing bytes into stripes of wire::stripe_size bytes and hands each whole
 * stripe to one port's outbox in turn, round robin. fill_ counts the bytes in the current stripe
 * and port_ names its outbox.
 */
#include "vxnsim/stripe_stream.h"

#include <algorithm>

namespace vxnsim {

void Outbox::take(std::vector<uint8_t>& into) {
    into.clear();
    // The caller's cleared vector becomes the new buffer, so capacity is reused from pass to pass.
    buf_.swap(into);
}

void StripeStream::reset() {
    for (auto& o : outboxes_) {
        o.clear();
    }
    port_ = 0;
    fill_ = 0;
}

void StripeStream::append(const uint8_t* p, std::size_t n) {
    while (n > 0) {
        // Only the room left in the stripe is taken: with 3 bytes free and n = 10, 3 close this
        // stripe and 7 start the next port's.
        const std::size_t take = std::min(n, wire::stripe_size - fill_);
        outboxes_[port_].append(p, take);
        fill_ += take;
        p += take;
        n -= take;
        if (fill_ == wire::stripe_size) {
            fill_ = 0;
            port_ = (port_ + 1) % wire::port_count;
            ++stripes_;
        }
    }
}

void StripeStream::pad_to(std::size_t fill) {
    // A target at or below the current fill, or past a stripe, pads nothing.
    if (fill_ < fill && fill <= wire::stripe_size) {
        const std::size_t n = fill - fill_;
        outboxes_[port_].append_fill(n, padding_byte);
        fill_ += n;
        if (fill_ == wire::stripe_size) {
            fill_ = 0;
            port_ = (port_ + 1) % wire::port_count;
            ++stripes_;
        }
    }
}

void StripeStream::pad() {
    if (fill_ != 0) {
        pad_to(wire::stripe_size);
    }
}

void StripeStream::pad_full_stripe() {
    // pad() leaves fill_ at 0, so this pad_to adds one whole stripe of padding.
    pad();
    pad_to(wire::stripe_size);
}

std::size_t StripeStream::pending_bytes() const {
    std::size_t n = 0;
    for (const auto& o : outboxes_) {
        n += o.size();
    }
    return n;
}

}  // namespace vxnsim
