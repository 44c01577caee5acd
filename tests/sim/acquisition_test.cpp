// What each board sends during an acquisition, driven with a simulated
// clock: record timing and layout, cumulative statistics, map points from
// the auxiliary input, list streams and waveforms.
#include "vxnsim/acquisition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vxnsim/chain_options.h"
#include "vxnsim/records.h"
#include "vxnsim/wire.h"

namespace vxnsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads the big-endian 32-bit word at p; every frame field in these tests is decoded through it,
// so byte offsets below count from the most significant byte.
uint32_t be32(const uint8_t* p) {
    return wire::get_be32(p);
}

// Test sink that keeps every pushed frame together with its board and counter delta, so tests can
// decode the bytes and compare them with the counters the source reported. Its `full` and `skip`
// flags let a test inject back-pressure conditions between calls to advance.
struct CapturingSink : FrameSink {
    struct Sent {
        Bytes frame;
        unsigned board;
        DataCounters delta;
    };
    std::vector<Sent> frames;
    bool full = false;
    bool skip = false;

    // Always accepts the frame, so a source driven through this sink never sees a refused push.
    bool push(std::vector<uint8_t>&& frame, unsigned board, const DataCounters& delta) override {
        frames.push_back({std::move(frame), board, delta});
        return true;
    }
    std::vector<uint8_t> take_buffer() override { return {}; }
    bool memory_full() override { return full; }
    // std::exchange hands back the current flag and clears it, so one `skip = true` is reported to
    // exactly one call, whatever board index is asked for.
    bool take_skip(unsigned) override { return std::exchange(skip, false); }

    // Sums the deltas of all captured frames, giving the totals the source claims to have sent;
    // tests check them against what they decode from the frames.
    DataCounters total() const {
        DataCounters t;
        for (const auto& f : frames) {
            t += f.delta;
        }
        return t;
    }
};

// One spectrum or map record: header fields from decode_header, plus the bins and their sum that
// `records` fills in.
struct Record {
    uint16_t packet_count, spectrum_id;
    uint64_t time_us;
    uint32_t detected, measured, filt1_dt, edge_dt, pileup;
    bool next_aux, curr_aux;
    uint8_t status;
    uint64_t bin_sum;
    std::vector<uint32_t> bins;
};

// Decodes a record header at h using fixed byte offsets. The packet count and spectrum id share
// the first word (high and low halves), and the aux flags are bits 5 and 6 of byte 32.
Record decode_header(const uint8_t* h) {
    Record r{};
    r.packet_count = static_cast<uint16_t>(be32(h) >> 16);
    r.spectrum_id = static_cast<uint16_t>(be32(h));
    // The time is split: the low 32 bits are at offset 4 and the high 32 bits at offset 92. For
    // example, 0x00000010 at offset 4 and 1 at offset 92 give 0x1'00000010 microseconds.
    r.time_us = be32(h + 4) | (uint64_t{be32(h + 92)} << 32);
    r.detected = be32(h + 8);
    r.measured = be32(h + 12);
    r.edge_dt = be32(h + 16);
    r.filt1_dt = be32(h + 20);
    r.pileup = be32(h + 64);
    r.next_aux = h[32] & 0x20;
    r.curr_aux = h[32] & 0x40;
    r.status = h[59];
    return r;
}

// Records of all spectrum frames, checking the frame around them.
std::vector<Record> records(const CapturingSink& sink, uint8_t code, unsigned depth) {
    // Besides decoding, it checks each frame: the type byte matches `code`, the length matches the
    // header, and the payload is a whole number of records of this depth.
    std::vector<Record> out;
    for (const auto& f : sink.frames) {
        EXPECT_EQ(f.frame[2], code);
        // The payload length in 32-bit words is a 24-bit big-endian field in bytes 5 to 7. Bytes
        // 00 01 00 mean 256 words, so the frame must be 8 + 1024 = 1032 bytes.
        const std::size_t words = (std::size_t{f.frame[5]} << 16) | (f.frame[6] << 8) | f.frame[7];
        EXPECT_EQ(f.frame.size(), 8 + 4 * words);
        EXPECT_EQ((f.frame.size() - 8) % spectrum_record_size(depth), 0u);
        // Records follow each other at spectrum_record_size(depth). Bins start 128 bytes into a
        // record, two 16-bit bins per word with the low half first. Depth 1024 therefore reads 512
        // words and yields 1024 bins.
        for (std::size_t at = 8; at < f.frame.size(); at += spectrum_record_size(depth)) {
            Record r = decode_header(f.frame.data() + at);
            for (unsigned j = 0; j < depth / 2; ++j) {
                const uint32_t w = be32(f.frame.data() + at + 128 + 4 * j);
                r.bins.push_back(w & 0xFFFF);
                r.bins.push_back(w >> 16);
            }
            for (uint32_t c : r.bins) {
                r.bin_sum += c;
            }
            out.push_back(std::move(r));
        }
    }
    return out;
}

// Builds a plan with only the mode and the two times set; every other field keeps BoardPlan's
// default until a test overrides it.
BoardPlan plan(unsigned mode, uint32_t acq_ms, uint32_t tps_ms) {
    BoardPlan p;
    p.mode = mode;
    p.acq_time_ms = acq_ms;
    p.time_per_spectrum_ms = tps_ms;
    return p;
}

// Source at `cps` counts per second with the auxiliary input period fixed at 100 ms. The map tests
// rely on this period to get aux edges.
SourceSettings rate(double cps) {
    SourceSettings s;
    s.count_rate = cps;
    s.aux_period_ms = 100;
    return s;
}

TEST(plan_from_registers, decodes_mode_depth_decimation_and_gating) {
    struct Case {
        uint32_t mode_config, wave_length, map_gating;
        unsigned mode, depth, decimation, wave, points, gating;
        bool disabled;
    };
    // Each row gives the two MODE_CONFIG words and the MAP_GATING word, then the plan fields
    // expected from them. The acquisition and spectrum times are the same in every row and must
    // come through unchanged.
    const Case cases[] = {
        {0x0000, 0, 0, 0, 4096, 1, 1, 0, 0, false},
        {0x1001, 0, 25, 1, 1024, 1, 1, 25, 0, false},
        {0x0802, 0, 0x07000005, 2, 2048, 1, 1, 5, 3, false},
        {0x00FB, 0x7FF, 0x80000000, 3, 4096, 32, 2048, 0, 0, true},
        {0x1804, 3, 0x0E000000, 4, 1024, 1, 4, 0, 0, false},  // gating code 7 is not a mode
    };
    for (const Case& c : cases) {
        // The constructor's first argument is what FW_RELEASE reads back and the second what
        // LINK_STATUS reads back, as board_test checks.
        Board b(0x00040201, 1);
        b.write(reg::MODE_CONFIG, {c.mode_config, c.wave_length});
        b.write(reg::MAP_GATING, {c.map_gating});
        b.write(reg::ACQ_TIME, {1234});
        b.write(reg::TIME_PER_SPECTRUM, {56});
        // The first argument becomes the plan's board number, independent of the registers.
        const BoardPlan p = plan_from_registers(4, b);
        SCOPED_TRACE(c.mode_config);
        EXPECT_EQ(p.board, 4u);
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.depth, c.depth);
        EXPECT_EQ(p.decimation, c.decimation);
        EXPECT_EQ(p.wave_length, c.wave);
        EXPECT_EQ(p.points, c.points);
        EXPECT_EQ(p.gating, c.gating);
        EXPECT_EQ(p.disabled, c.disabled);
        EXPECT_EQ(p.acq_time_ms, 1234u);
        EXPECT_EQ(p.time_per_spectrum_ms, 56u);
    }
}

TEST(single_spectrum, records_every_period_until_the_acquisition_time) {
    BoardState state(11, 0);
    BoardPlan p = plan(mode::NORMAL_MODE, 300, 100);
    p.depth = 1024;
    auto src = make_source(p, state, rate(100000));
    CapturingSink sink;
    // With 100 ms per spectrum, nothing is due before 100 000 us, so advancing to 99 999 must emit
    // nothing and leave the next due time at 100 000.
    ASSERT_TRUE(src->advance(99999, sink));
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(src->next_due_us(), 100000u);
    ASSERT_TRUE(src->advance(100000, sink));
    EXPECT_EQ(sink.frames.size(), 1u);
    // One large step covers the remaining two periods. After the third record the 300 ms
    // acquisition is over, so the source reports done and has no further due time.
    ASSERT_TRUE(src->advance(5000000, sink));
    EXPECT_TRUE(src->done());
    EXPECT_EQ(src->next_due_us(), BoardSource::never);

    const auto recs = records(sink, wire::DATA_SPECTRUM, 1024);
    ASSERT_EQ(recs.size(), 3u);
    uint64_t measured = 0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const Record& r = recs[i];
        SCOPED_TRACE(i);
        // A fresh BoardState starts the packet count at 1, and it rises by one per record.
        EXPECT_EQ(r.packet_count, 1 + i);
        EXPECT_EQ(r.spectrum_id, 0);
        EXPECT_EQ(r.time_us, 100000 * (i + 1));
        // Every record but the last carries MORE_DATA; the last one clears it to close the
        // acquisition.
        EXPECT_EQ(r.status, i + 1 < recs.size() ? status::MORE_DATA : 0);
        // Bins are per record, counters cumulative.
        measured += r.bin_sum;
        EXPECT_EQ(r.measured, measured);
        EXPECT_GE(r.detected, r.measured);
        EXPECT_EQ(r.detected - r.measured, r.pileup);
        // Dead time: filt1_dt in 4 us units, a few percent of the time.
        const double dead = 4.0 * r.filt1_dt / static_cast<double>(r.time_us);
        EXPECT_GT(dead, 0.01);
        EXPECT_LT(dead, 0.10);
        EXPECT_LT(r.edge_dt, r.filt1_dt);
    }
    // 100 kcps in, minus about 5 % pile-up.
    EXPECT_NEAR(recs.back().measured / 0.3, 95000.0, 3000.0);
    EXPECT_EQ(sink.total().spectrum_records, 3u);
    EXPECT_EQ(sink.total().frames, 3u);
}

TEST(single_spectrum, looks_like_lines_on_a_continuum) {
    BoardState state(5, 0);
    // A 1000 ms acquisition with 1000 ms per spectrum gives a single record. It is decoded at
    // depth 4096, so the default plan must produce that depth for the size checks in `records` to
    // pass.
    auto src = make_source(plan(mode::NORMAL_MODE, 1000, 1000), state, rate(1e6));
    CapturingSink sink;
    src->advance(1000000, sink);
    const auto recs = records(sink, wire::DATA_SPECTRUM, 4096);
    ASSERT_EQ(recs.size(), 1u);
    const auto& bins = recs[0].bins;
    // Sums the 21 bins centred on a fraction of the 4096-bin range. For example, 0.110 × 4096 =
    // 450.56 truncates to 450, so bins 440 to 460 are summed; 0.22 gives 901 and 0.320 gives 1310.
    const auto window = [&](double at) {
        uint64_t sum = 0;
        const auto c = static_cast<unsigned>(at * 4096);
        for (unsigned i = c - 10; i <= c + 10; ++i) {
            sum += bins[i];
        }
        return sum;
    };
    // The strongest line stands far above the continuum between lines.
    EXPECT_GT(window(0.110), 20 * window(0.22));
    EXPECT_GT(window(0.320), 5 * window(0.22));
    EXPECT_GT(window(0.22), 0u);
}

TEST(single_spectrum, same_seed_same_data_other_seed_other_data) {
    // Each run builds its own BoardState from the seed, so the concatenated frame bytes depend
    // only on the seed and plan. Equal seeds must match byte for byte, and different seeds must
    // differ.
    const auto run = [](uint64_t seed) {
        BoardState state(seed, 1);
        BoardPlan p = plan(mode::NORMAL_MODE, 200, 100);
        p.board = 1;
        auto src = make_source(p, state, rate(50000));
        CapturingSink sink;
        src->advance(1000000, sink);
        Bytes all;
        for (const auto& f : sink.frames) {
            all.insert(all.end(), f.frame.begin(), f.frame.end());
        }
        return all;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
}

TEST(single_spectrum, stop_sends_the_last_record_at_once) {
    BoardState state(1, 0);
    auto src = make_source(plan(mode::NORMAL_MODE, 0, 100), state, rate(100000));
    CapturingSink sink;
    src->advance(250000, sink);
    EXPECT_FALSE(src->done());  // no acquisition time: runs until stopped
    // finish emits the pending record at the stop time rather than waiting for the 300 000 us
    // period. The three records are therefore at 100 000, 200 000 and 251 000 us.
    ASSERT_TRUE(src->finish(251000, sink));
    EXPECT_TRUE(src->done());
    const auto recs = records(sink, wire::DATA_SPECTRUM, 4096);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].time_us, 251000u);
    EXPECT_EQ(recs[2].status & 0x30, 0);  // last data, end of transmission
}

TEST(spectrum_faults, memory_full_and_skipped_packet_count) {
    BoardState state(1, 0);
    auto src = make_source(plan(mode::NORMAL_MODE, 400, 100), state, rate(1000));
    CapturingSink sink;
    // Record 1 is sent normally. The flags are then raised only for the step to 200 000, and
    // `full` is cleared before records 3 and 4.
    src->advance(100000, sink);
    sink.full = true;
    sink.skip = true;
    src->advance(200000, sink);
    sink.full = false;
    src->advance(400000, sink);
    const auto recs = records(sink, wire::DATA_SPECTRUM, 4096);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].status & status::MEMORY_FULL, 0);
    // Only the record emitted while memory_full returned true carries the MEMORY_FULL status bit.
    EXPECT_EQ(recs[1].status & status::MEMORY_FULL, status::MEMORY_FULL);
    EXPECT_EQ(recs[2].status & status::MEMORY_FULL, 0);
    EXPECT_EQ(recs[0].packet_count, 1);
    // The one skip consumed during the second step uses up a packet number. The count therefore
    // jumps from 1 to 3 and continues at 4.
    EXPECT_EQ(recs[1].packet_count, 3);
    EXPECT_EQ(recs[2].packet_count, 4);
}

TEST(spectrum_state, packet_count_runs_on_across_acquisitions) {
    BoardState state(1, 0);
    CapturingSink sink;
    // Both sources share one BoardState, so the second acquisition continues the packet count
    // instead of restarting at 1. Each source stops after two records (200 ms / 100 ms) even
    // though it is advanced to 300 ms.
    make_source(plan(mode::NORMAL_MODE, 200, 100), state, rate(1000))->advance(300000, sink);
    make_source(plan(mode::MAP_NORMAL_MODE, 200, 100), state, rate(1000))->advance(300000, sink);
    std::vector<uint16_t> counts;
    for (const auto& f : sink.frames) {
        // Reads the packet count from the first record of each frame, the high half of the word at
        // byte 8.
        counts.push_back(static_cast<uint16_t>(be32(f.frame.data() + 8) >> 16));
    }
    EXPECT_EQ(counts, (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST(timed_map, points_split_into_records_with_the_point_as_id) {
    BoardState state(3, 2);
    BoardPlan p = plan(mode::MAP_NORMAL_MODE, 750, 250);
    p.points = 3;
    p.board = 2;
    p.depth = 2048;
    // 750 ms over 3 points gives 250 ms per point. Inside a point, records follow the 100 ms
    // period and a shorter record closes it: 100, 200, 250, then 350, 450, 500, and so on.
    auto src = make_source(p, state, rate(20000));
    CapturingSink sink;
    src->advance(10000000, sink);
    EXPECT_TRUE(src->done());
    const auto recs = records(sink, wire::DATA_MAP, 2048);
    std::vector<uint64_t> times;
    std::vector<uint16_t> ids;
    for (const auto& r : recs) {
        times.push_back(r.time_us / 1000);
        ids.push_back(r.spectrum_id);
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{100, 200, 250, 350, 450, 500, 600, 700, 750}));
    // The spectrum id of a map record is its point index, 0 to 2.
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, 0, 0, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(recs.back().status, 0);
    EXPECT_EQ(sink.total().map_records, 9u);
    for (const auto& f : sink.frames) {
        EXPECT_EQ(f.board, 2u);
        // Both the sink's board argument and byte 3 of each frame carry the plan's board number.
        EXPECT_EQ(f.frame[3], 2);
    }
}

// The map decision tables a host applies to each record, reduced to what
// decides the number of map points: how many spectra get completed.
class MapPointCounter {
  public:
    explicit MapPointCounter(unsigned gating) : gating_(gating) {}

    // n is the aux level for the next record and c the current one. Opening a point while one is
    // open first completes the old one, so each completed_ increment marks a finished map point.
    // For example, under TriggerRising the input (0,0), (1,0), (1,1), ... opens point 0 on the
    // first record; the rising edge on the second completes it and opens point 1.
    void record(bool n, bool c, bool last, uint16_t id) {
        if (gating_ == gating::TriggerFalling || gating_ == gating::GatedLow) {
            // Falling and low polarities are inverted here, so the rising and high rules below
            // serve both.
            n = !n;
            c = !c;
        }
        switch (gating_) {
            case gating::FreeRunning:
                // Free running starts a point whenever none is open or the spectrum id changes,
                // and the last record closes it.
                if (!open_ || id != id_) {
                    open();
                }
                id_ = id;
                if (last) {
                    complete();
                }
                break;
            case gating::TriggerRising:
            case gating::TriggerFalling:
                // Only the very first record opens a point implicitly; once any point has
                // completed, new points open only on an edge.
                if (!open_ && !completed_any_) {
                    open();
                }
                if (n && !c) {
                    complete();
                    if (!last) {
                        open();
                    }
                } else if (last) {
                    complete();
                }
                break;
            case gating::TriggerBoth:
                if (!open_ && !completed_any_) {
                    open();
                }
                // Any change between the two levels ends the point. On the last record, a point is
                // reopened only after a falling edge, and that point is never completed.
                if (n != c) {
                    complete();
                    if (!last || (!n && c)) {
                        open();
                    }
                } else if (last) {
                    complete();
                }
                break;
            default:  // gated
                // Gated: the level rising at the next record starts a point; while the gate is
                // high a point is kept open; with the gate low, only the last record closes
                // anything.
                if (n && !c) {
                    if (!last) {
                        open();
                    } else {
                        complete();
                    }
                } else if (c) {
                    if (!open_) {
                        open();
                    }
                    if (last) {
                        complete();
                    }
                } else if (last) {
                    complete();
                }
                break;
        }
    }
    unsigned completed() const { return completed_; }

  private:
    // Completing before reopening keeps at most one point open and counts the one it replaces.
    void open() {
        complete();
        open_ = true;
    }
    void complete() {
        if (open_) {
            ++completed_;
            completed_any_ = true;
            open_ = false;
        }
    }

    unsigned gating_;
    bool open_ = false;
    bool completed_any_ = false;
    unsigned completed_ = 0;
    uint16_t id_ = 0;
};

TEST(triggered_map, auxiliary_input_ends_each_point_and_the_acquisition) {
    // Runs every gating code from FreeRunning through GatedLow, so it depends on these codes being
    // consecutive.
    for (unsigned g = gating::FreeRunning; g <= gating::GatedLow; ++g) {
        SCOPED_TRACE("gating " + std::to_string(g));
        BoardState state(8, 0);
        // A trigger-mode map with acquisition time 0 is ended only by the aux input after 4
        // points. The 100 ms aux period from rate() supplies the edges, and 2 s leaves room for
        // all of them.
        BoardPlan p = plan(mode::MAP_TRIGGER_MODE, 0, 0);
        p.points = 4;
        p.gating = g;
        p.depth = 1024;
        auto src = make_source(p, state, rate(10000));
        CapturingSink sink;
        ASSERT_TRUE(src->advance(2000000, sink));
        ASSERT_TRUE(src->done());
        const auto recs = records(sink, wire::DATA_MAP, 1024);
        MapPointCounter counter(g);
        unsigned edges = 0;
        for (std::size_t i = 0; i < recs.size(); ++i) {
            const Record& r = recs[i];
            const bool last = (r.status & status::MORE_DATA) == 0;
            // MORE_DATA must be clear exactly on the final record and nowhere else.
            ASSERT_EQ(last, i + 1 == recs.size());
            EXPECT_EQ(r.time_us, 10000 * (i + 1));  // 10 ms records
            counter.record(r.next_aux, r.curr_aux, last, r.spectrum_id);
            // Counts records where the aux level changes, so at least one edge must be seen per
            // point.
            edges += r.next_aux != r.curr_aux;
        }
        EXPECT_EQ(counter.completed(), 4u);
        EXPECT_GE(edges, 4u);
    }
}

TEST(triggered_map, without_points_runs_until_stopped) {
    BoardState state(8, 0);
    BoardPlan p = plan(mode::MAP_TRIGGER_MODE, 0, 0);
    p.gating = gating::TriggerRising;
    auto src = make_source(p, state, rate(1000));
    CapturingSink sink;
    src->advance(3000000, sink);
    EXPECT_FALSE(src->done());
    // Without points or an acquisition time, records keep coming every 10 ms: 3 s gives 300
    // frames. Only finish ends the acquisition.
    EXPECT_EQ(sink.frames.size(), 300u);
    src->finish(3000000, sink);
    EXPECT_TRUE(src->done());
}

// One unit of a list stream. `value` holds the first word as the low 32 bits and the second as the
// high, and `at` points into the sink's frame, so it is valid only while the sink lives.
struct Unit {
    bool marker;
    uint64_t value;
    const uint8_t* at;
};

std::vector<Unit> list_units(const CapturingSink& sink, uint8_t code, bool listwave) {
    std::vector<Unit> out;
    for (const auto& f : sink.frames) {
        EXPECT_EQ(f.frame[2], code);
        // Units are walked from byte 8. A statistics marker takes stats_packet_size bytes and a
        // data unit unit_size, and the check after each step catches a unit running past the frame
        // end.
        for (std::size_t at = 8; at < f.frame.size();) {
            const uint8_t* u = f.frame.data() + at;
            const bool marker = listwave ? is_listwave_marker(u) : is_list_marker(u);
            out.push_back({marker, be32(u) | (uint64_t{be32(u + 4)} << 32), u});
            at += marker ? stats_packet_size : unit_size;
            EXPECT_LE(at, f.frame.size());
        }
    }
    return out;
}

TEST(list_mode, paced_events_with_statistics_every_period) {
    BoardState state(21, 0);
    auto src = make_source(plan(mode::LIST_MODE, 300, 100), state, rate(100000));
    CapturingSink sink;
    // Advancing in uneven 7 ms steps past the 300 ms end must still yield statistics exactly at
    // each 100 ms period.
    for (uint64_t t = 0; t <= 400000; t += 7000) {
        ASSERT_TRUE(src->advance(t, sink));
    }
    ASSERT_TRUE(src->done());
    const auto units = list_units(sink, wire::DATA_LIST, false);
    uint64_t events = 0, last_ticks = 0;
    std::vector<uint64_t> stat_times;
    uint16_t expected_id = 0;
    for (const Unit& u : units) {
        if (u.marker) {
            // A marker carries a record header 8 bytes in, and its measured count equals the
            // number of events in the stream before it.
            const Record r = decode_header(u.at + 8);
            stat_times.push_back(r.time_us);
            EXPECT_EQ(r.measured, events);  // cumulative, matches the events before it
            EXPECT_EQ(r.spectrum_id, expected_id++);
            // Bit 3 of the marker's second byte means more data follows; only the third marker may
            // have it clear.
            const bool last = (u.at[1] & 0x08) == 0;
            EXPECT_EQ(last, stat_times.size() == 3);
            EXPECT_EQ(u.at[67] & 0x1C, 0);
            continue;
        }
        // The event timestamp sits above bit 16 of the unit. Timestamps must not decrease and must
        // stay below 300 000 × 100.
        const uint64_t ticks = (u.value >> 16) & timestamp_mask;
        EXPECT_GE(ticks, last_ticks);
        EXPECT_LT(ticks, 300000u * 100);
        last_ticks = ticks;
        ++events;
    }
    EXPECT_EQ(stat_times, (std::vector<uint64_t>{100000, 200000, 300000}));
    // 0.3 s at about 95 000 measured counts per second gives roughly 28 500 events.
    EXPECT_NEAR(static_cast<double>(events), 0.3 * 95000, 1500);
    EXPECT_EQ(sink.total().list_events, events);
    EXPECT_EQ(sink.total().list_stats, 3u);
}

TEST(list_mode, as_fast_as_possible_spreads_blocks_over_real_time) {
    BoardState state(2, 0);
    auto src = make_source(plan(mode::LIST_MODE, 250, 100), state, rate(as_fast_as_possible));
    // An as-fast-as-possible source is due at once, not after its first period.
    EXPECT_EQ(src->next_due_us(), 0u);
    CapturingSink sink;
    uint64_t t = 0;
    while (!src->done()) {
        t += 20000;
        ASSERT_TRUE(src->advance(t, sink));
    }
    const auto units = list_units(sink, wire::DATA_LIST, false);
    uint64_t events = 0;
    std::vector<uint64_t> stat_times;
    for (const Unit& u : units) {
        if (u.marker) {
            stat_times.push_back(decode_header(u.at + 8).time_us);
            EXPECT_EQ(decode_header(u.at + 8).measured, events);
        } else {
            ++events;
        }
    }
    // Statistics still follow the 100 ms periods, and the last one falls at the 250 ms acquisition
    // end.
    EXPECT_EQ(stat_times, (std::vector<uint64_t>{100000, 200000, 250000}));
    EXPECT_EQ(events, sink.total().list_events);
    // Steps of 20 ms reach 250 ms in about 13 calls; 96 000 events asks for more than 8000 per
    // call over 12 of them.
    EXPECT_GT(events, 8000u * 12);  // a whole block per call
}

TEST(list_wave_mode, each_event_carries_its_waveform_units) {
    BoardState state(4, 1);
    BoardPlan p = plan(mode::LIST_WAVE_MODE, 200, 100);
    // Each event must be followed by 16 waveform units, so a data event plus its waveform is 17
    // units.
    p.wave_length = 16;
    p.board = 1;
    auto src = make_source(p, state, rate(20000));
    CapturingSink sink;
    src->advance(1000000, sink);
    ASSERT_TRUE(src->done());
    const auto units = list_units(sink, wire::DATA_LIST_WAVE, true);
    unsigned markers = 0, run = 0, events = 0;
    uint64_t data_units = 0;
    for (const Unit& u : units) {
        if (u.marker) {
            ++markers;
            // A statistics marker never interrupts an event's waveform run.
            EXPECT_EQ(run, 0u);
            continue;
        }
        ++data_units;
        const bool wave = (u.value & wave_unit_flag) != 0;
        if (!wave) {
            EXPECT_EQ(run, 0u);  // an event only after a whole waveform
            run = 16;
            ++events;
        } else {
            // Waveform units carry their index in bits 16 to 26. When run is 16 the first one must
            // be 0, and the index rises to 15 as run counts down.
            EXPECT_EQ((u.value >> 16) & 0x7FF, 16 - run);
            --run;
        }
    }
    // A 200 ms acquisition at 100 ms per period gives two statistics markers.
    EXPECT_EQ(markers, 2u);
    EXPECT_EQ(data_units, 17u * events);
    EXPECT_EQ(sink.total().listwave_units, data_units);
    EXPECT_EQ(sink.total().listwave_stats, 2u);
}

TEST(waveform, sends_the_whole_buffer_as_pulses_on_a_baseline) {
    BoardState state(6, 0);
    BoardPlan p = plan(mode::ANALOG_MODE, 1000, 1);
    p.wave_length = 2;
    p.decimation = 4;
    auto src = make_source(p, state, rate(200000));
    CapturingSink sink;
    // The waveform does not follow the clock: advancing repeatedly at time 0 must still deliver
    // the whole buffer until done.
    while (!src->done()) {
        ASSERT_TRUE(src->advance(0, sink));
    }
    std::vector<uint16_t> samples;
    for (const auto& f : sink.frames) {
        EXPECT_EQ(f.frame[2], wire::DATA_WAVEFORM);
        for (std::size_t at = 8; at < f.frame.size(); at += 4) {
            const uint32_t w = be32(f.frame.data() + at);
            // Each word holds two 16-bit samples, low half first.
            samples.push_back(static_cast<uint16_t>(w));
            samples.push_back(static_cast<uint16_t>(w >> 16));
        }
    }
    // With wave_length 2 the whole buffer is 2 × 16384 samples.
    ASSERT_EQ(samples.size(), 2u * 16384);
    EXPECT_EQ(sink.total().waveform_samples, 2u * 16384);
    std::vector<uint16_t> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const uint16_t median = sorted[sorted.size() / 2];
    EXPECT_NEAR(median, 2000, 600);          // the baseline dominates
    EXPECT_GT(sorted.back(), median + 200);  // with pulses on it
    EXPECT_GT(sorted.front(), 1900);         // and only noise below it
}

TEST(silent_modes, digital_mode_only_lasts_its_time) {
    BoardState state(6, 0);
    auto src = make_source(plan(mode::DIGITAL_MODE, 100, 100), state, rate(1000));
    CapturingSink sink;
    src->advance(50000, sink);
    EXPECT_FALSE(src->done());
    // Digital mode sends no frames but stays running until its 100 ms acquisition time, which is
    // its only due time.
    EXPECT_EQ(src->next_due_us(), 100000u);
    src->advance(100000, sink);
    EXPECT_TRUE(src->done());
    EXPECT_TRUE(sink.frames.empty());
}

}  // namespace
}  // namespace vxnsim
