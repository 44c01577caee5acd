// Moves what the output queue holds into the stripes of a session, in order,
// placing frames as the framing faults ask (garbage between frames, a stripe
// boundary at a chosen place inside each frame). No threads and no sockets:
// the chain runs it on its I/O thread and hands the stripes to the
// connections afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "output_queue.h"
#include "vxnsim/chain_snapshot.h"
#include "vxnsim/data_counters.h"
#include "vxnsim/stripe_stream.h"

namespace vxnsim {

// Header look-alikes that hold no frame header, put between frames by the
// garbage fault.
const std::vector<uint8_t>& garbage_between_frames();

// What one pass placed, for the chain's records.
struct WriterPass {
    // Data frames placed, by board, in order.
    std::vector<std::pair<unsigned, DataCounters>> counted;
    // The end of an acquisition's data was passed.
    bool acquisition_ended = false;
};

class StreamWriter {
  public:
    // Bytes cut into stripes but not yet taken by the kernel. Kept small so
    // an answer never waits long behind data.
    static constexpr std::size_t default_pending_cap = 512u << 10;

    explicit StreamWriter(OutputQueue& queue, std::size_t pending_cap = default_pending_cap);

    // Places queued items until the stripes and the `in_flight` bytes
    // (handed to connections, not yet sent) reach the cap, or the queue is
    // empty: then the current stripe is completed with padding, so that
    // nothing waits in a half stripe. Items taken but not placed go back to
    // the queue. `pass` is cleared first.
    void fill(StripeStream& stripes, std::size_t in_flight, const ChainFaults& faults,
              WriterPass& pass);

    // The hold, switched from any thread. After the next frame item (an
    // answer or an injected frame) fill() places nothing more, not even the
    // padding of that frame's stripe, so that the host's last bytes are the
    // frame's last; what follows stays queued, in order, until release_hold(),
    // which also cancels a hold that has not begun.
    void hold_after_next_frame() { hold_armed_ = true; }
    void release_hold() {
        hold_armed_ = false;
        held_ = false;
    }
    bool held() const { return held_; }

  private:
    // One step of fill(): false when there is nothing more to place now.
    bool refill();
    void place(OutItem& item, StripeStream& stripes, const ChainFaults& faults, WriterPass& pass);
    static void place_frame(const std::vector<uint8_t>& frame, StripeStream& stripes,
                            const ChainFaults& faults);

    OutputQueue& queue_;
    const std::size_t pending_cap_;
    // Reused from pass to pass.
    std::deque<OutItem> batch_;
    std::vector<std::vector<uint8_t>> recycled_;
    std::atomic<bool> hold_armed_{false};
    std::atomic<bool> held_{false};
};

}  // namespace vxnsim
