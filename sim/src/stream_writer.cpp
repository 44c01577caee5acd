#include "stream_writer.h"

namespace vxnsim {

const std::vector<uint8_t>& garbage_between_frames() {
    // AA EE followed by a byte whose high nibble is not 0xD, and stray AA
    // and EE bytes.
    static const std::vector<uint8_t> bytes = {0xAA, 0xEE, 0x5A, 0x00, 0xAA, 0x01,
                                               0xEE, 0xEE, 0xAA, 0xEE, 0xC0, 0x13};
    return bytes;
}

StreamWriter::StreamWriter(OutputQueue& queue, std::size_t pending_cap)
    : queue_(queue), pending_cap_(pending_cap) {}

void StreamWriter::fill(StripeStream& stripes, std::size_t in_flight, const ChainFaults& faults,
                        WriterPass& pass) {
    pass.counted.clear();
    pass.acquisition_ended = false;
    for (;;) {
        if (held_) {
            break;  // not even padding: the stream ends with the held frame
        }
        if (stripes.pending_bytes() + in_flight >= pending_cap_) {
            break;  // each completed write fills again
        }
        if (batch_.empty() && !refill()) {
            // Nothing more right now: complete the stripe so nothing waits.
            stripes.pad();
            break;
        }
        OutItem item = std::move(batch_.front());
        batch_.pop_front();
        place(item, stripes, faults, pass);
    }
    queue_.put_back(batch_);
    if (!recycled_.empty()) {
        queue_.recycle(recycled_);
    }
}

bool StreamWriter::refill() {
    queue_.take(batch_, recycled_);
    return !batch_.empty();
}

void StreamWriter::place(OutItem& item, StripeStream& stripes, const ChainFaults& faults,
                         WriterPass& pass) {
    switch (item.kind) {
        case OutItem::Kind::acquisition_end:
            pass.acquisition_ended = true;
            return;
        case OutItem::Kind::raw:
            stripes.append(item.bytes.data(), item.bytes.size());
            return;
        case OutItem::Kind::frame:
            place_frame(item.bytes, stripes, faults);
            if (hold_armed_.exchange(false)) {
                held_ = true;
            }
            return;
        case OutItem::Kind::data:
            place_frame(item.bytes, stripes, faults);
            pass.counted.emplace_back(item.board, item.delta);
            // Its bytes are in the stripes now; the buffer serves another frame.
            recycled_.push_back(std::move(item.bytes));
            return;
    }
}

void StreamWriter::place_frame(const std::vector<uint8_t>& frame, StripeStream& stripes,
                               const ChainFaults& faults) {
    if (faults.garbage_between_frames) {
        const auto& g = garbage_between_frames();
        stripes.append(g.data(), g.size());
    }
    const std::size_t before = faults.split_bytes_before;
    if (faults.split_frames && frame.size() > before) {
        const std::size_t at = wire::stripe_size - before;
        if (stripes.fill() > at) {
            stripes.pad();
        }
        stripes.pad_to(at);
    }
    stripes.append(frame.data(), frame.size());
}

}  // namespace vxnsim
