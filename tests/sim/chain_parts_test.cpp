// The parts of a chain that hold no socket: the output queue with its
// backpressure bound, the stream writer that cuts queued items into stripes,
// the records copied out as one snapshot and the change signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "chain_records.h"
#include "change_signal.h"
#include "output_queue.h"
#include "stream_writer.h"
#include "vxnsim/stripe_stream.h"
#include "vxnsim/wire.h"

namespace vxnsim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Room = OutputQueue::Room;

OutItem item_of(OutItem::Kind kind, Bytes bytes, unsigned board = 0) {
    // Only data items count a frame in their delta; this is the count the stream writer reports
    // back per board.
    OutItem item;
    item.kind = kind;
    item.bytes = std::move(bytes);
    item.board = board;
    item.delta.frames = kind == OutItem::Kind::data ? 1 : 0;
    return item;
}

OutItem frame_of(std::size_t size, uint8_t fill) {
    // The other size - 1 bytes are all `fill`, so tests can find a frame by its first fill byte;
    // size has to be at least 1.
    Bytes b(size, fill);
    b[0] = wire::PKT_START_HIGH_BYTE;  // never taken for padding
    return item_of(OutItem::Kind::frame, std::move(b));
}

// Waits, bounded, for a condition another thread brings about.
template <class F>
bool eventually(F condition) {
    // The wait spins with yield, up to 10 s, so a broken wake-up fails the test instead of hanging
    // it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// What the connections of a session would have sent: the outboxes drained
// after each pass, then read one stripe at a time in turn, as a host does.
struct Connections {
    // The bytes each port's outbox handed over, kept in the order they were taken.
    std::array<Bytes, wire::port_count> sent;

    void drain(StripeStream& stripes) {
        for (unsigned p = 0; p < wire::port_count; ++p) {
            Bytes b;
            stripes.outbox(p).take(b);
            sent[p].insert(sent[p].end(), b.begin(), b.end());
        }
    }
    // Reads rebuild the stream by taking up to one stripe from each port in turn, starting at port
    // 0, and stop at the first port with nothing left; for example, two stripes on port 0 and one
    // on port 1 read as p0, p1, p0.
    Bytes stream() const {
        Bytes out;
        std::array<std::size_t, wire::port_count> at{};
        for (unsigned p = 0;; p = (p + 1) % wire::port_count) {
            const std::size_t n = std::min(wire::stripe_size, sent[p].size() - at[p]);
            if (n == 0) {
                return out;
            }
            out.insert(out.end(), sent[p].begin() + at[p], sent[p].begin() + at[p] + n);
            at[p] += n;
        }
    }
};

// Match positions move forward by one byte at a time, so overlapping matches are all reported.
std::vector<std::size_t> positions_of(const Bytes& hay, const Bytes& needle) {
    std::vector<std::size_t> at;
    for (auto it = hay.begin();
         (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) {
        at.push_back(static_cast<std::size_t>(it - hay.begin()));
    }
    return at;
}

// ---------------------------------------------------------------------------
// output queue

TEST(output_queue, wakes_the_writer_only_for_an_item_in_an_empty_queue) {
    int wakes = 0;
    // The wake callback runs only when a push finds the queue empty: the first push wakes the
    // writer, the second doesn't, and after take() empties the queue the next push wakes it again.
    OutputQueue q([&] { ++wakes; });
    q.push(frame_of(10, 1));
    q.push(frame_of(20, 2));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(q.queued_bytes(), 30u);
    std::deque<OutItem> batch;
    std::vector<Bytes> none;
    q.take(batch, none);
    EXPECT_EQ(q.queued_bytes(), 0u);
    // The queue is empty and below its bound, so the item goes in without asking for a verdict.
    EXPECT_TRUE(q.push_bounded(frame_of(5, 3), [] { return Room::wait; }));
    EXPECT_EQ(wakes, 2);
}

TEST(output_queue, takes_a_batch_in_order_and_puts_back_what_was_not_used) {
    OutputQueue q([] {});
    // Five more items than one batch holds show that take() stops at batch_size.
    const std::size_t n = OutputQueue::batch_size + 5;
    for (std::size_t i = 0; i < n; ++i) {
        q.push(frame_of(10 + i, static_cast<uint8_t>(i)));
    }
    std::deque<OutItem> batch;
    std::vector<Bytes> none;
    q.take(batch, none);
    ASSERT_EQ(batch.size(), OutputQueue::batch_size);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].bytes.size(), 10 + i);
    }
    // Two used, the rest goes back in front of what was never taken.
    batch.pop_front();
    batch.pop_front();
    q.put_back(batch);
    EXPECT_TRUE(batch.empty());
    std::size_t expected_bytes = 0;
    for (std::size_t i = 2; i < n; ++i) {
        expected_bytes += 10 + i;
    }
    EXPECT_EQ(q.queued_bytes(), expected_bytes);
    // drop_all() gives back every item in order, starting with the put-back ones, and leaves the
    // byte count at zero.
    std::deque<OutItem> all = q.drop_all();
    ASSERT_EQ(all.size(), n - 2);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].bytes.size(), 12 + i);
    }
    EXPECT_EQ(q.queued_bytes(), 0u);
}

TEST(output_queue, a_full_queue_holds_the_producer_until_the_writer_takes) {
    OutputQueue q([] {}, 100);
    // Below the bound an item goes in whatever its size.
    ASSERT_TRUE(q.push_bounded(frame_of(150, 1), [] { return Room::wait; }));
    std::atomic<int> asked{0};
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        q.push_bounded(frame_of(40, 2), [&] {
            ++asked;
            return Room::wait;
        });
        // `pushed` is set only after push_bounded() returns, so while it is still false the
        // producer is known to be blocked.
        pushed = true;
    });
    // The verdict is asked under the queue's lock before the producer
    // waits; once queued_bytes() gets the lock the producer is waiting.
    ASSERT_TRUE(eventually([&] { return asked > 0; }));
    EXPECT_EQ(q.queued_bytes(), 150u);
    EXPECT_FALSE(pushed);
    // Answers and injections are never held back by data.
    q.push(frame_of(30, 3));
    EXPECT_EQ(q.queued_bytes(), 180u);
    EXPECT_FALSE(pushed);

    std::deque<OutItem> batch;
    std::vector<Bytes> none;
    // take() empties the queue, which frees room and wakes the producer, so its 40-byte item is
    // all that remains queued.
    q.take(batch, none);
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(q.queued_bytes(), 40u);
}

TEST(output_queue, a_waiting_producer_follows_its_verdict_once_released) {
    struct Case {
        Room verdict;
        bool queued;
    };
    for (const Case& c : {Case{Room::ignore_bound, true}, Case{Room::give_up, false}}) {
        SCOPED_TRACE(static_cast<int>(c.verdict));
        OutputQueue q([] {}, 100);
        q.push(frame_of(100, 1));
        std::atomic<Room> verdict{Room::wait};
        std::atomic<int> asked{0};
        std::atomic<int> result{-1};
        std::thread producer([&] {
            // push_bounded's bool result is stored as 1 or 0; -1 means it hasn't returned.
            result = q.push_bounded(frame_of(40, 2), [&] {
                ++asked;
                return verdict.load();
            });
        });
        ASSERT_TRUE(eventually([&] { return asked > 0; }));
        verdict = c.verdict;
        // Once woken, the producer asks for a verdict again: ignore_bound queues its item (100 +
        // 40 = 140 bytes) and give_up returns false and leaves 100.
        q.release_waiters();
        producer.join();
        EXPECT_EQ(result, c.queued ? 1 : 0);
        EXPECT_EQ(q.queued_bytes(), c.queued ? 140u : 100u);
    }
}

TEST(output_queue, buffers_of_sent_frames_come_back_up_to_a_limit) {
    OutputQueue q([] {});
    // An empty pool hands out an empty vector with no capacity, and that is what ends the loop
    // below.
    EXPECT_TRUE(q.take_buffer().empty());
    std::vector<Bytes> recycled;
    for (std::size_t i = 0; i < OutputQueue::spare_buffers + 10; ++i) {
        recycled.emplace_back(1000, 7);
    }
    // recycle() keeps at most spare_buffers of the buffers and takes them all out of the caller's
    // vector; a kept buffer is cleared but keeps its capacity.
    q.recycle(recycled);
    EXPECT_TRUE(recycled.empty());
    std::size_t back = 0;
    for (;;) {
        Bytes b = q.take_buffer();
        if (b.capacity() == 0) {
            break;
        }
        EXPECT_TRUE(b.empty());
        EXPECT_GE(b.capacity(), 1000u);
        ++back;
    }
    EXPECT_EQ(back, OutputQueue::spare_buffers);
}

// ---------------------------------------------------------------------------
// stream writer

struct WriterFixture {
    // Each test gets a fresh queue with a wake callback that does nothing, empty stripes, default
    // faults and a pass with nothing recorded.
    OutputQueue queue{[] {}};
    StripeStream stripes;
    ChainFaults faults;
    WriterPass pass;
    Connections host;
};

TEST(stream_writer, places_items_in_order_counts_data_and_pads_the_last_stripe) {
    WriterFixture f;
    StreamWriter writer(f.queue);
    // The items total 100 + 3000 + 2 + 50 = 3152 bytes, more than one 2920-byte stripe, so they
    // take two stripes and the second is padded with zeros to 5840.
    f.queue.push(frame_of(100, 0x11));
    f.queue.push(item_of(OutItem::Kind::data, Bytes(3000, 0x22), 1));
    f.queue.push(item_of(OutItem::Kind::raw, Bytes{0x33, 0x33}));
    f.queue.push(item_of(OutItem::Kind::acquisition_end, {}));
    f.queue.push(item_of(OutItem::Kind::data, Bytes(50, 0x44), 0));
    writer.fill(f.stripes, 0, f.faults, f.pass);

    // One counted entry per data item, in queue order: board 1 first, then board 0; the frame, raw
    // bytes and acquisition end count nothing.
    ASSERT_EQ(f.pass.counted.size(), 2u);
    EXPECT_EQ(f.pass.counted[0].first, 1u);
    EXPECT_EQ(f.pass.counted[1].first, 0u);
    EXPECT_EQ(f.pass.counted[0].second.frames, 1u);
    EXPECT_TRUE(f.pass.acquisition_ended);
    EXPECT_EQ(f.queue.queued_bytes(), 0u);
    EXPECT_EQ(f.stripes.fill(), 0u) << "the last stripe is completed";
    EXPECT_EQ(f.stripes.stripes_completed(), 2u);

    f.host.drain(f.stripes);
    const Bytes s = f.host.stream();
    ASSERT_EQ(s.size(), 2 * wire::stripe_size);
    // 99 rather than 100, because the frame's first byte is the header byte.
    EXPECT_EQ(std::count(s.begin(), s.end(), 0x11), 99);
    EXPECT_EQ(s[0], wire::PKT_START_HIGH_BYTE);
    EXPECT_EQ(s[100], 0x22);
    EXPECT_EQ(s[3099], 0x22);
    EXPECT_EQ(s[3100], 0x33);
    EXPECT_EQ(s[3101], 0x33);
    EXPECT_EQ(s[3102], 0x44);
    EXPECT_EQ(s[3151], 0x44);
    EXPECT_TRUE(std::all_of(s.begin() + 3152, s.end(), [](uint8_t b) { return b == 0; }));

    // The data buffers went back for the generator's next frames.
    EXPECT_GE(f.queue.take_buffer().capacity(), 50u);
    EXPECT_GE(f.queue.take_buffer().capacity(), 50u);
}

TEST(stream_writer, stops_at_the_pending_cap_and_leaves_the_rest_queued_in_order) {
    WriterFixture f;
    const std::size_t cap = 3 * wire::stripe_size;
    StreamWriter writer(f.queue, cap);
    for (uint8_t i = 1; i <= 10; ++i) {
        f.queue.push(frame_of(1000, i));
    }
    // Bytes already handed to a connection count against the cap: frames
    // are placed while 1500 + what the stripes hold is below 8760.
    writer.fill(f.stripes, 1500, f.faults, f.pass);
    // The cap is 3 * 2920 = 8760: after seven frames 1500 + 7000 = 8500 is still below it, so an
    // eighth goes in (9500) and the loop stops, leaving two 1000-byte frames queued.
    EXPECT_EQ(f.stripes.pending_bytes(), 8000u);
    EXPECT_NE(f.stripes.fill(), 0u) << "no padding while more is queued";
    EXPECT_EQ(f.queue.queued_bytes(), 2000u);
    f.host.drain(f.stripes);
    // With nothing pending the last two frames go in; the total of 10000 bytes fills four stripes
    // (11680), and the last one is padded because the queue is now empty.
    writer.fill(f.stripes, 0, f.faults, f.pass);
    EXPECT_EQ(f.queue.queued_bytes(), 0u);
    EXPECT_EQ(f.stripes.fill(), 0u);
    f.host.drain(f.stripes);
    const Bytes s = f.host.stream();
    EXPECT_EQ(s.size(), 4 * wire::stripe_size);
    for (uint8_t i = 1; i <= 10; ++i) {
        // Frame i's first fill byte sits right after its header, at (i - 1) * 1000 + 1, which
        // shows the order survived the pause.
        EXPECT_EQ(s[(i - 1) * 1000u + 1], i) << "frame " << int(i);
    }
}

TEST(stream_writer, framing_faults_put_garbage_between_frames_and_split_them_across_stripes) {
    const Bytes& garbage = garbage_between_frames();
    // Split points of 1, 3, 7 and 2000 bytes are tried, short and long, against 2500-byte frames.
    for (unsigned before : {1u, 3u, 7u, 2000u}) {
        SCOPED_TRACE(before);
        WriterFixture f;
        f.faults.split_frames = true;
        f.faults.split_bytes_before = before;
        f.faults.garbage_between_frames = true;
        StreamWriter writer(f.queue);
        f.queue.push(frame_of(2500, 0x55));
        f.queue.push(frame_of(2500, 0x66));
        writer.fill(f.stripes, 0, f.faults, f.pass);
        f.host.drain(f.stripes);
        const Bytes s = f.host.stream();
        const std::vector<std::size_t> junk = positions_of(s, garbage);
        // One copy of the garbage goes before each of the two frames.
        ASSERT_EQ(junk.size(), 2u);
        std::size_t previous_end = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            const uint8_t fill = i == 0 ? 0x55 : 0x66;
            // The frame's header byte is right before its first fill byte.
            const std::size_t at =
                static_cast<std::size_t>(std::find(s.begin(), s.end(), fill) - s.begin()) - 1;
            EXPECT_EQ((at + before) % wire::stripe_size, 0u) << "a stripe ends `before` bytes in";
            EXPECT_GE(junk[i], previous_end) << "garbage after the previous frame";
            EXPECT_LE(junk[i] + garbage.size(), at) << "and before this one";
            previous_end = at + 2500;
        }
    }
}

// ---------------------------------------------------------------------------
// records

TEST(chain_records, snapshot_holds_statistics_and_faults) {
    // The records cover three boards, so sent holds three counters, and board 0, never counted,
    // stays at its default.
    ChainRecords r(3);
    r.set_silence(Silence::slaves_only);
    r.set_write_answer(0xDEADu);
    r.set_answer_delay(250ms);
    r.set_port_refused(2, true);
    r.set_memory_full(true);
    r.set_garbage_between_frames(true);
    r.set_split_frames(true, 9);
    r.count_request();
    r.count_request();
    r.count_malformed(3);
    r.session_connected();
    // set_listening() returns true only when the flags change, so repeating the same flags returns
    // false.
    EXPECT_TRUE(r.set_listening({true, true, false, true}));
    EXPECT_FALSE(r.set_listening({true, true, false, true}));
    DataCounters d;
    d.frames = 2;
    d.list_events = 100;
    // count_sent() returns whether anything changed, and its second argument is a running total of
    // stripes, not an increment: 4 and then 5 leaves 5. Board 1 appears twice, so it collects 2 *
    // 100 list events.
    EXPECT_TRUE(r.count_sent({{1, d}, {2, d}, {1, d}}, 4));
    EXPECT_FALSE(r.count_sent({}, 4));
    EXPECT_TRUE(r.count_sent({}, 5));
    EXPECT_TRUE(r.begin_acquisition());

    const ChainSnapshot s = r.snapshot();
    EXPECT_EQ(s.requests, 2u);
    EXPECT_EQ(s.malformed_requests, 3u);
    EXPECT_EQ(s.stripes_sent, 5u);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.sessions, 1u);
    EXPECT_EQ(s.listening, (std::array<bool, 4>{true, true, false, true}));
    EXPECT_TRUE(s.acquiring);
    EXPECT_EQ(s.acquisitions_started, 1u);
    EXPECT_EQ(s.acquisitions_ended, 0u);
    ASSERT_EQ(s.sent.size(), 3u);
    EXPECT_EQ(s.sent[0], DataCounters{});
    EXPECT_EQ(s.sent[1].list_events, 200u);
    EXPECT_EQ(s.sent[2].frames, 2u);
    EXPECT_EQ(s.sent_total().list_events, 300u);
    EXPECT_EQ(s.faults.silence, Silence::slaves_only);
    EXPECT_EQ(s.faults.write_answer, 0xDEADu);
    EXPECT_EQ(s.faults.answer_delay, 250ms);
    EXPECT_EQ(s.faults.refused_ports, (std::array<bool, 4>{false, false, true, false}));
    EXPECT_TRUE(s.faults.memory_full);
    EXPECT_TRUE(r.memory_full());
    EXPECT_TRUE(s.faults.garbage_between_frames);
    EXPECT_TRUE(s.faults.split_frames);
    EXPECT_EQ(s.faults.split_bytes_before, 9u);

    // Closing the session clears `connected` but leaves the count of sessions ever seen at 1.
    r.session_closed();
    EXPECT_FALSE(r.snapshot().connected);
    EXPECT_EQ(r.snapshot().sessions, 1u);
}

TEST(chain_records, one_acquisition_at_a_time) {
    ChainRecords r(1);
    // begin and end succeed only when they change the state, and a refused call adds to neither
    // count.
    EXPECT_FALSE(r.end_acquisition()) << "none going on";
    EXPECT_TRUE(r.begin_acquisition());
    EXPECT_FALSE(r.begin_acquisition()) << "already going on";
    EXPECT_TRUE(r.acquiring());
    EXPECT_TRUE(r.end_acquisition());
    EXPECT_FALSE(r.end_acquisition());
    const ChainSnapshot s = r.snapshot();
    EXPECT_FALSE(s.acquiring);
    EXPECT_EQ(s.acquisitions_started, 1u);
    EXPECT_EQ(s.acquisitions_ended, 1u);
}

TEST(chain_records, a_snapshot_is_of_one_moment) {
    // Acquisitions begin and end on one thread while another copies
    // snapshots: every copy has started == ended (+1 while acquiring), which
    // reading the three fields one lock at a time would not guarantee.
    ChainRecords r(1);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        for (int i = 0; i < 20000; ++i) {
            r.begin_acquisition();
            r.end_acquisition();
        }
        done = true;
    });
    unsigned bad = 0;
    unsigned seen = 0;
    while (!done) {
        const ChainSnapshot s = r.snapshot();
        // A copy is counted as bad when its started count is not ended, or ended + 1 while
        // acquiring.
        bad += s.acquisitions_started != s.acquisitions_ended + (s.acquiring ? 1 : 0);
        ++seen;
    }
    flipper.join();
    EXPECT_EQ(bad, 0u) << "of " << seen;
    // The acquisitions ended all 20000 times, so no begin/end pair failed on either thread.
    EXPECT_EQ(r.snapshot().acquisitions_ended, 20000u);
}

// ---------------------------------------------------------------------------
// change signal

TEST(change_signal, a_wait_ends_with_the_change_that_makes_its_condition_true) {
    ChangeSignal signal;
    std::atomic<int> value{0};
    // The changer notifies after each store, so the waiter rechecks its condition after every
    // change.
    std::thread changer([&] {
        for (int i = 1; i <= 5; ++i) {
            value = i;
            signal.notify();
        }
    });
    // The wait ends true once the value reaches 5, well before the 10 s deadline.
    EXPECT_TRUE(signal.wait_until([&] { return value == 5; }, ChangeSignal::Clock::now() + 10s));
    changer.join();
    // Nothing changes any more: the wait ends at its deadline, false.
    EXPECT_FALSE(signal.wait_until([&] { return value == 6; }, ChangeSignal::Clock::now() + 20ms));
}

}  // namespace
}  // namespace vxnsim
