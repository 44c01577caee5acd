// The payload decoders on their own: bytes in, records and faults out. No
// store, lock, log or registry is involved; the payloads are built from the
// wire layouts by payload_builder.h, independently of the decoders.
#include "payload_decoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "map_gating_tables.h"
#include "payload_builder.h"
#include "spectrum.h"

namespace {

using payload::bytes;
using payload::header;

// Builds a default header with only the packet count and spectrum id set; the id defaults to 1,
// which is also the newest id the gating test passes to decode_map_record.
header numbered(uint16_t packet_count, uint16_t spectrum_id = 1) {
    header h;
    h.packet_count = packet_count;
    h.spectrum_id = spectrum_id;
    return h;
}

// --- Statistics block -------------------------------------------------------------------

stats_block counting_block(uint32_t first) {
    // Gives each counter the next value in for_each_counter's visiting order and sets the time to
    // 1000 + first, so counting_block(1) holds time 1001 and counters 1 to 10, and every field
    // differs from every other.
    stats_block b;
    b.time = 1000 + first;
    uint32_t v = first;
    stats_block::for_each_counter([&v](uint32_t& c) { c = v++; }, b);
    return b;
}

TEST(stats_block, counters_are_visited_in_wire_order) {
    // Because counting_block numbers the counters in visit order, reading the named fields back as
    // 1 to 10 proves the visiting order runs from detected to reset_counter_value.
    const stats_block b = counting_block(1);
    EXPECT_EQ(std::vector<uint32_t>({b.detected, b.measured, b.edge_dt, b.filt1_dt, b.zerocounts,
                                     b.baselines_value, b.pup_value, b.pup_f1_value,
                                     b.pup_notf1_value, b.reset_counter_value}),
              std::vector<uint32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(stats_block, sums_and_differences_wrap_counter_by_counter) {
    const stats_block a = counting_block(1);
    stats_block big = counting_block(0xFFFFFFF0u);
    big.time = ~uint64_t{0};
    // Each counter adds modulo 2^32 and the time modulo 2^64, with no carry from one counter into
    // the next: detected is 1 + 0xFFFFFFF0 = 0xFFFFFFF1.
    const stats_block sum = a + big;
    EXPECT_EQ(sum.time, 1000u);  // 1001 + (2^64 - 1)
    EXPECT_EQ(sum.detected, 0xFFFFFFF1u);
    EXPECT_EQ(sum.reset_counter_value, 3u);  // 10 + 0xFFFFFFF9 wraps
    // Subtracting either operand gives back the other exactly, so the wrap loses nothing.
    EXPECT_EQ(sum - big, a);
    EXPECT_EQ(sum - a, big);
    // Counter k minus k + 1 is -1 in every field, which gives 0xFFFFFFFF for each counter and 2^64
    // - 1 for the time 1001 - 1002.
    const stats_block under = a - counting_block(2);
    stats_block::for_each_counter([](uint32_t c) { EXPECT_EQ(c, 0xFFFFFFFFu); }, under);
    EXPECT_EQ(under.time, ~uint64_t{0});
}

TEST(stats_block, equality_sees_every_counter) {
    const stats_block a = counting_block(1);
    // Eleven changes, one per field: k from 0 to 9 bumps the k-th counter in visit order, and k of
    // 10 bumps the time, so an equality that skipped any field would let one case compare equal.
    for (int k = 0; k < 11; ++k) {
        stats_block b = a;
        if (k == 10) {
            b.time += 1;
        } else {
            int at = 0;
            stats_block::for_each_counter(
                [&](uint32_t& c) {
                    if (at++ == k)
                        c += 1;
                },
                b);
        }
        // Both operators are checked separately, so each must see the changed field.
        EXPECT_NE(a, b) << "field " << k;
        EXPECT_FALSE(a == b) << "field " << k;
    }
    EXPECT_EQ(a, counting_block(1));
}

TEST(stats_block, copies_into_other_records_leave_their_other_fields) {
    const stats_block b = counting_block(21);
    adv_stats out;
    // Filling with 0xA5 marks every byte, so any field that put does not write still reads
    // 0xA5A5A5A5 afterwards.
    std::memset(&out, 0xA5, sizeof out);
    b.put(out);
    EXPECT_EQ(out.time, 1021u);
    EXPECT_EQ(
        std::vector<uint32_t>({out.detected, out.measured, out.edge_dt, out.filt1_dt,
                               out.zerocounts, out.baselines_value, out.pup_value, out.pup_f1_value,
                               out.pup_notf1_value, out.reset_counter_value}),
        std::vector<uint32_t>({21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
    // reserved, period and header_word12 exist only in adv_stats and must come through put
    // untouched.
    EXPECT_EQ(out.reserved, 0xA5A5A5A5u);
    EXPECT_EQ(out.period, 0xA5A5A5A5u);
    EXPECT_EQ(out.header_word12, 0xA5A5A5A5u);

    stats_block back;
    // copy_counters takes the ten counters but not the time, so back keeps its default time, which
    // the next check expects to be zero; once the time is set by hand, the round trip must give b
    // again.
    stats_block::copy_counters(back, out);
    EXPECT_EQ(back.time, 0u) << "copy_counters leaves the time counter";
    back.time = b.time;
    EXPECT_EQ(back, b);
}

// --- Payload length and record header ------------------------------------------------------

TEST(payload_decoders, payload_is_cut_into_whole_pieces) {
    struct cut_case {
        std::size_t size, piece, count;
        bool error;
    };
    // count is size / piece, bytes is count * piece, and length_error is set whenever bytes falls
    // short of size. So 20/8 gives 2 pieces, 16 bytes and 4 left over; 7/8 gives no pieces but
    // still an error; and 0/8 is an empty payload with no fault.
    const cut_case cases[] = {
        {0, 8, 0, false},      {20, 8, 2, true},       {24, 8, 3, false},
        {7, 8, 0, true},       {2176, 2176, 1, false}, {5440, 2176, 2, true},
        {4353, 4, 1088, true}, {4352, 4, 1088, false},
    };
    for (const auto& c : cases) {
        const decoders::whole_pieces p = decoders::cut_payload(c.size, c.piece);
        EXPECT_EQ(p.count, c.count) << c.size << "/" << c.piece;
        EXPECT_EQ(p.bytes, c.count * c.piece) << c.size << "/" << c.piece;
        EXPECT_EQ(p.length_error, c.error) << c.size << "/" << c.piece;
    }
}

TEST(payload_decoders, header_fields_come_from_their_offsets) {
    header h = numbered(0xA1B2, 0xC3D4);
    // Distinct values in every field, and a time whose high and low 32-bit words are both nonzero,
    // catch any field read from the wrong offset.
    h.time = 0x0000000500000010ULL;
    h.detected = 21;
    h.measured = 22;
    h.edge_dt = 23;
    h.filt1_dt = 24;
    h.zerocounts = 25;
    h.baselines_value = 26;
    h.pup_value = 27;
    h.pup_f1_value = 28;
    h.pup_notf1_value = 29;
    h.reset_counter_value = 30;
    h.word8 = 0x12345678;
    h.word9 = 9;
    h.word10 = 10;
    h.word11 = 11;
    h.word12 = 12;
    h.word13 = 13;
    h.status = 0x1C;
    h.next_aux = true;
    h.curr_aux = false;
    const bytes b = payload::encode_header(h);
    const decoders::record_header r = decoders::parse_header(b.data());
    EXPECT_EQ(r.packet_count, 0xA1B2u);
    EXPECT_EQ(r.spectrum_id, 0xC3D4u);
    EXPECT_EQ(r.stats.time, 0x0000000500000010ULL);  // high word in header word 23
    EXPECT_EQ(r.stats,
              (stats_block{0x0000000500000010ULL, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
    // The expected word8 is the encoded word with bits 29 and 30 replaced by the aux bits, here
    // with bit 29 alone set while next_aux is set and curr_aux is clear: 0x12345678 becomes
    // 0x32345678.
    EXPECT_EQ(r.word8, (0x12345678u & ~0x60000000u) | 0x20000000u);  // aux bits in byte 32
    EXPECT_EQ(r.next_aux, 1u);
    EXPECT_EQ(r.curr_aux, 0u);
    EXPECT_EQ(std::vector<uint32_t>({r.word9, r.word10, r.word11, r.word12, r.word13}),
              std::vector<uint32_t>({9, 10, 11, 12, 13}));
    EXPECT_EQ(r.status, 0x1Cu);

    // Swapping the two flags shows that each is read from its own bit rather than both from one.
    h.next_aux = false;
    h.curr_aux = true;
    const decoders::record_header other = decoders::parse_header(payload::encode_header(h).data());
    EXPECT_EQ(other.next_aux, 0u);
    EXPECT_EQ(other.curr_aux, 1u);
}

TEST(payload_decoders, status_byte_bits) {
    struct status_case {
        uint8_t status;
        bool last, ended, record_full, packet_full;
    };
    // Per these cases, last_data holds whenever bit 0x20 is clear, and transmission_ended only
    // when 0x20 and 0x10 are both clear. record_memory_full holds when 0x04 or 0x08 is set, and
    // packet_memory_full when 0x10 is set or the record memory is full. The low bits 0x03 change
    // nothing.
    const status_case cases[] = {
        {0x20, false, false, false, false}, {0x30, false, false, false, true},
        {0x10, true, false, false, true},   {0x00, true, true, false, false},
        {0x24, false, false, true, true},   {0x28, false, false, true, true},
        {0x08, true, true, true, true},     {0x04, true, true, true, true},
        {0x03, true, true, false, false},
    };
    for (const auto& c : cases) {
        header h;
        h.status = c.status;
        const decoders::record_header r = decoders::parse_header(payload::encode_header(h).data());
        EXPECT_EQ(r.last_data(), c.last) << int(c.status);
        EXPECT_EQ(r.transmission_ended(), c.ended) << int(c.status);
        EXPECT_EQ(r.record_memory_full(), c.record_full) << int(c.status);
        EXPECT_EQ(r.packet_memory_full(), c.packet_full) << int(c.status);
    }
}

// --- Spectrum records --------------------------------------------------------------------

TEST(payload_decoders, spectrum_payload_is_read_in_whole_records) {
    bytes third = payload::spectrum_record(numbered(3), 1024, {7});
    // Halving the third record leaves 1088 bytes after two whole 2176-byte records; the decoder
    // must ignore these and report a length error.
    third.resize(third.size() / 2);
    const bytes p = payload::join({payload::spectrum_record(numbered(1, 11), 1024, {5}),
                                   payload::spectrum_record(numbered(2, 12), 1024, {6}), third});
    const decoders::spectrum_records records(p.data(), p.size(), 1024);
    EXPECT_TRUE(records.length_error());
    ASSERT_EQ(records.count(), 2u);
    EXPECT_EQ(records[1].header.packet_count, 2u);
    EXPECT_EQ(records[1].header.spectrum_id, 12u);
    // A record of 1024 bins is a 128-byte header plus 2 bytes per bin, 2176 bytes, so the second
    // record's bins begin at 2176 + 128; for 4096 bins the same rule gives 8320.
    EXPECT_EQ(records[1].bin_words, p.data() + 2176 + 128);

    const bytes whole = payload::spectrum_record(numbered(1), 4096);
    const decoders::spectrum_records one(whole.data(), whole.size(), 4096);
    EXPECT_FALSE(one.length_error());
    EXPECT_EQ(one.count(), 1u);
    EXPECT_EQ(decoders::spectrum_record_bytes(4096), 8320u);
}

TEST(payload_decoders, bin_word_carries_the_odd_bin_in_its_high_half) {
    // Eight bins take four 32-bit words; the builder puts 0x1234 and 0xABCD in bins 2 and 3, which
    // share the second word.
    bytes record = payload::spectrum_record(numbered(1), 8, {0, 0, 0x1234, 0xABCD});
    const unsigned char word[] = {0x00, 0x03, 0x00, 0x01};
    // The first word is overwritten with the bytes 00 03 00 01: its first two bytes give odd bin 1
    // the value 3, and its last two give even bin 0 the value 1.
    std::copy(word, word + 4, record.begin() + 128);
    std::vector<std::pair<unsigned int, uint32_t>> added;
    decoders::for_each_bin(record.data() + 128, 8, [&](unsigned int bin, uint32_t value) {
        added.emplace_back(bin, value);
    });
    // For each word, the callback sees the odd bin before the even one, so the order runs 1, 0, 3,
    // 2 and so on; bins the builder left unset arrive as zero.
    const std::vector<std::pair<unsigned int, uint32_t>> expected = {
        {1, 3}, {0, 1}, {3, 0xABCD}, {2, 0x1234}, {5, 0}, {4, 0}, {7, 0}, {6, 0}};
    EXPECT_EQ(added, expected);
}

TEST(payload_decoders, record_count_must_follow_by_one) {
    struct count_case {
        uint32_t previous;
        uint16_t actual;
        bool missed;
        uint32_t expected;
    };
    // expected is previous + 1 in 32 bits, and missed is set whenever the 16-bit count differs
    // from it. After 65535 the expected count is 65536, so a count that wraps to 0 is reported
    // missed; a count that goes backwards, 5 after 7, is missed too.
    const count_case cases[] = {
        {5, 6, false, 6}, {5, 7, true, 6},  {65535, 0, true, 65536},
        {7, 5, true, 8},  {0, 1, false, 1},
    };
    for (const auto& c : cases) {
        const decoders::count_check k = decoders::check_count(c.previous, c.actual);
        EXPECT_EQ(k.missed, c.missed) << c.previous << " " << c.actual;
        EXPECT_EQ(k.expected, c.expected) << c.previous << " " << c.actual;
    }
}

// --- Map gating step ------------------------------------------------------------------------

TEST(payload_decoders, map_gating_decisions) {
    for (const gating::table& t : gating::tables) {
        // Walks the sixteen rows of each table; each row sets its own next and current aux flags,
        // emptiness and last-data status, plus the action string expected for that gating.
        for (int r = 0; r < 16; ++r) {
            const gating::row& row = t.rows[r];
            header h = numbered(2);
            h.status = row.last ? payload::last_data : payload::more_data;
            // In an inverted table the flags written are the negation of the row's n and c, yet
            // the row's actions are still expected, so under that gating the decoder must read
            // those bits inverted.
            h.next_aux = (row.n != 0) != t.inverted;
            h.curr_aux = (row.c != 0) != t.inverted;
            const bytes record = payload::spectrum_record(h, 1024);
            // The newest id passed is 1, the same as the record's own id from numbered, so only
            // emptiness, the aux bits and last data can steer the choice.
            const decoders::map_step step = decoders::decode_map_record(
                record.data(), t.gating, decoders::map_state{}, {row.empty, 1});
            EXPECT_STREQ(step.actions, row.actions)
                << "gating " << t.gating << " N" << row.n << " C" << row.c
                << (row.empty ? " empty" : " not empty") << (row.last ? " last" : " more");
        }
    }
}

TEST(payload_decoders, free_running_map_opens_at_a_new_spectrum_id) {
    struct free_case {
        bool empty;
        uint16_t newest_id;
        uint16_t id;
        bool last;
        const char* actions;
    };
    // Per these cases, P appears when the map is empty or the record's id differs from the newest
    // id, S always appears, and C appears with last data; an empty map gets P even when the ids
    // agree.
    const free_case cases[] = {
        {true, 0, 4, false, "PS"}, {true, 4, 4, true, "PSC"},  {false, 4, 4, false, "S"},
        {false, 4, 4, true, "SC"}, {false, 4, 5, false, "PS"}, {false, 4, 6, true, "PSC"},
    };
    for (const auto& c : cases) {
        for (bool aux : {false, true}) {  // the auxiliary bits play no part
            header h = numbered(1, c.id);
            h.status = c.last ? payload::last_data : payload::more_data;
            h.next_aux = aux;
            // The two flags are always set opposite ways and tried both ways round, so any
            // dependence on them would make the pair of runs disagree.
            h.curr_aux = !aux;
            const bytes record = payload::spectrum_record(h, 1024);
            const decoders::map_step step = decoders::decode_map_record(
                record.data(), FreeRunning, decoders::map_state{}, {c.empty, c.newest_id});
            EXPECT_STREQ(step.actions, c.actions)
                << (c.empty ? "empty" : "newest " + std::to_string(c.newest_id)) << " id " << c.id
                << (c.last ? " last" : " more");
        }
    }
}

TEST(payload_decoders, map_step_carries_the_start_and_the_count_to_the_next_record) {
    header h = numbered(9, 3);
    h.time = 0x0000000200000777ULL;
    h.detected = 1;
    h.measured = 2;
    h.edge_dt = 3;
    h.filt1_dt = 4;
    h.zerocounts = 5;
    h.baselines_value = 6;  // the last word a start keeps
    h.pup_value = 7;        // words 7-10 of a start stay zero
    h.pup_f1_value = 8;
    h.pup_notf1_value = 9;
    h.reset_counter_value = 10;
    const bytes record = payload::spectrum_record(h, 1024);

    struct state_case {
        uint32_t last_packet_count;
        bool missed;
    };
    // Record 9 follows a last count of 8 but not a last count of 4; a last count of 0 is not
    // flagged, even though 9 does not follow it.
    for (const auto& c : {state_case{0, false}, state_case{8, false}, state_case{4, true}}) {
        decoders::map_state before;
        before.last_packet_count = c.last_packet_count;
        // A nonzero time in the previous start shows that next.previous_start is replaced by the
        // new start, not merged with the old one.
        before.previous_start.time = 55;
        const decoders::map_step step =
            decoders::decode_map_record(record.data(), GatedHigh, before, {true, 0});
        // The start takes the time and the first six counters, up to baselines_value, and zeroes
        // the other four; the record's header keeps all ten.
        EXPECT_EQ(step.start, (stats_block{0x0000000200000777ULL, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
        EXPECT_EQ(step.header.stats.reset_counter_value, 10u) << "the record itself keeps all";
        EXPECT_EQ(step.count.missed, c.missed) << c.last_packet_count;
        if (c.missed) {
            EXPECT_EQ(step.count.expected, 5u);
        }
        EXPECT_EQ(step.next.last_packet_count, 9u);
        EXPECT_EQ(step.next.previous_start, step.start);
    }
}

// --- Waveform -----------------------------------------------------------------------------

TEST(payload_decoders, waveform_words_fill_all_but_the_last_slot) {
    struct wave_case {
        const char* name;
        bytes payload;
        std::size_t samples, fill_before, fill_after;
        std::vector<uint16_t> wave_after;  // 0xEEEE: not written
    };
    // Three 32-bit words holding the samples 1 to 6, two per word.
    const bytes three = payload::wave_words({1, 2, 3, 4, 5, 6});
    // Writes stop one slot short of the buffer, so fill never passes samples - 1. From fill 2 of
    // 6, three samples land in slots 2 to 4 and fill ends at 5; from fill 0 the sixth sample is
    // dropped; a buffer of one slot or none takes nothing. The first case's single word 00 01 00
    // 02 is written low half first, 2 then 1, and its fifth byte, not a whole word, is skipped.
    const wave_case cases[] = {
        {"low half first, odd byte ignored",
         {0x00, 0x01, 0x00, 0x02, 0xFF},
         4,
         0,
         2,
         {2, 1, 0xEEEE, 0xEEEE}},
        {"continues where the fill is", three, 6, 2, 5, {0xEEEE, 0xEEEE, 1, 2, 3, 0xEEEE}},
        {"second sample of the last word dropped", three, 6, 0, 5, {1, 2, 3, 4, 5, 0xEEEE}},
        {"full: nothing written", three, 4, 3, 3, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}},
        {"one slot: never written", three, 1, 0, 0, {0xEEEE}},
        {"no slots", three, 0, 0, 0, {}},
        {"empty payload", {}, 4, 1, 1, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> wave(c.samples + 1, 0xEEEE);  // one guard slot after the buffer
        const std::size_t fill = decoders::decode_waveform(c.payload.data(), c.payload.size(),
                                                           wave.data(), c.samples, c.fill_before);
        // Each case checks the returned fill against the expected one; an empty payload hands fill
        // back unchanged, 1 in and 1 out.
        EXPECT_EQ(fill, c.fill_after) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(wave.begin(), wave.end() - 1), c.wave_after) << c.name;
        EXPECT_EQ(wave.back(), 0xEEEE) << c.name << ": written past the buffer";
    }
}

// --- List and list-wave -----------------------------------------------------------------------

TEST(payload_decoders, units_values_and_markers) {
    // A unit is eight bytes, and 4294967301 is 2^32 + 5. The hand-built bytes show the first four
    // bytes, read big-endian, as the low word 5 and the last four as the high word 1.
    EXPECT_EQ(decoders::unit_value(payload::unit(4294967301ULL).data()), 4294967301ULL);
    const unsigned char low_first[] = {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(decoders::unit_value(low_first), 4294967301ULL);

    struct marker_case {
        bytes unit;
        bool list, list_wave;
    };
    // In these cases byte 0 at 0x80 or byte 4 at 0x40 makes no marker. Both bytes at 0xC0 make a
    // list-wave marker, which is also a list marker; a set bit in byte 1 or byte 3 leaves only the
    // list marker.
    const marker_case cases[] = {
        {{0xC5, 0, 0, 0, 0x40, 0, 0, 0}, false, false},
        {{0xC5, 0, 0, 0, 0xC1, 0, 0, 0}, true, false},
        {{0x80, 0, 0, 0, 0xC0, 0, 0, 0}, false, false},
        {{0xC0, 0, 0, 0, 0xC0, 0, 0, 0}, true, true},
        {{0xC0, 0, 0, 1, 0xC0, 0, 0, 0}, true, false},
        {{0xC0, 0x08, 0, 0, 0xC0, 0, 0, 0}, true, false},
    };
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.unit[0]) + "/" + std::to_string(c.unit[1]) +
                                  "/" + std::to_string(c.unit[3]) + "/" + std::to_string(c.unit[4]);
        EXPECT_EQ(decoders::is_list_marker(c.unit.data()), c.list) << where;
        EXPECT_EQ(decoders::is_list_wave_marker(c.unit.data()), c.list_wave) << where;
    }
}

// Scans a payload to its end with a buffer of `room` values, the way a store
// does, and describes each item.
template <typename Scanner>
std::vector<std::string> scan_all(Scanner& scan, std::size_t room,
                                  std::vector<unsigned long>* values = nullptr) {
    std::vector<std::string> items;
    // The buffer has one extra slot holding 0xABCD after the room given, so a scanner that writes
    // more values than room allows is caught after every call.
    std::vector<unsigned long> buffer(room + 1, 0xABCD);
    // At most 1000 items are taken, so a scanner that never returns end fails the test instead of
    // looping forever.
    for (int guard = 0; guard < 1000; ++guard) {
        const decoders::list_item item = scan.next(buffer.data(), room);
        EXPECT_EQ(buffer[room], 0xABCDu) << "written past the room given";
        switch (item.kind) {
            case decoders::list_item::end:
                return items;
            case decoders::list_item::values:
                items.push_back("values " + std::to_string(item.count));
                // Only the first item.count buffer slots are valid for a values item.
                if (values)
                    values->insert(values->end(), buffer.begin(), buffer.begin() + item.count);
                break;
            case decoders::list_item::statistics:
                // A statistics item is described by its spectrum id, plus " last" when the item
                // says last data and " full" when the header's packet memory is full.
                items.push_back("statistics " + std::to_string(item.header.spectrum_id) +
                                (item.last_data ? " last" : "") +
                                (item.header.packet_memory_full() ? " full" : ""));
                break;
            case decoders::list_item::truncated:
                items.push_back("truncated");
                break;
            case decoders::list_item::dropped:
                items.push_back("dropped");
                break;
        }
    }
    ADD_FAILURE() << "the scan does not end";
    return items;
}

TEST(payload_decoders, list_scan_hands_out_runs_of_events_and_statistics_packets) {
    header h;
    h.spectrum_id = 33;
    h.status = 0x10;
    const bytes p = payload::join({payload::unit(1), payload::unit(2), payload::unit(3),
                                   payload::stats_packet(payload::list_marker(false), h),
                                   payload::unit(4), payload::unit(5)});
    // Five 8-byte units and a statistics packet of an 8-byte marker and a 128-byte header make 40
    // + 136 = 176 bytes, which units() counts as 22.
    decoders::list_scanner scan(p.data(), p.size());
    EXPECT_FALSE(scan.length_error());
    EXPECT_EQ(scan.units(), 22u);
    std::vector<unsigned long> values;
    // With room 2, units 1 and 2 fill the buffer, unit 3 is handed out alone because the packet
    // follows it, and units 4 and 5 form the last run; status 0x10 gives both last data and a full
    // packet memory.
    EXPECT_EQ(
        scan_all(scan, 2, &values),
        (std::vector<std::string>{"values 2", "values 1", "statistics 33 last full", "values 2"}));
    EXPECT_EQ(values, (std::vector<unsigned long>{1, 2, 3, 4, 5}));

    h.status = 0;
    const bytes more = payload::stats_packet(payload::list_marker(true), h);
    decoders::list_scanner more_scan(more.data(), more.size());
    // With status 0 and list_marker(true), the same packet shows neither last nor full, even
    // though status 0 alone makes the header's last_data() true per the status table.
    EXPECT_EQ(scan_all(more_scan, 512), std::vector<std::string>{"statistics 33"});
}

TEST(payload_decoders, list_scan_faults) {
    // A part unit at the end is ignored and reported.
    const bytes twenty = payload::join({payload::unit(1), payload::unit(2), {0xC0, 0, 0, 0}});
    // Twenty bytes are two whole units and four bytes left over. units() counts only whole units,
    // and the scan hands out the two values and ends, with no item for the remainder.
    decoders::list_scanner part(twenty.data(), twenty.size());
    EXPECT_TRUE(part.length_error());
    EXPECT_EQ(part.units(), 2u);
    std::vector<unsigned long> values;
    EXPECT_EQ(scan_all(part, 512, &values), std::vector<std::string>{"values 2"});
    EXPECT_EQ(values, (std::vector<unsigned long>{1, 2}));

    // A packet cut short ends the scan; the units before it count.
    for (bool list_wave : {false, true}) {
        for (std::size_t header_bytes : {std::size_t{0}, std::size_t{104}, std::size_t{120}}) {
            bytes cut = payload::stats_packet(
                list_wave ? payload::list_wave_marker() : payload::list_marker(), header{});
            // Cutting after the 8-byte marker and 0, 104 or 120 header bytes leaves the packet
            // short of its 128-byte header. Both scanners then hand out the two earlier values,
            // then truncated, then end.
            cut.resize(8 + header_bytes);
            const bytes p = payload::join({payload::unit(1), payload::unit(2), cut});
            const std::vector<std::string> expected = {"values 2", "truncated"};
            const std::string where =
                std::to_string(header_bytes) + (list_wave ? " list-wave" : " list");
            if (list_wave) {
                decoders::list_wave_scanner scan(p.data(), p.size(), 8);
                EXPECT_EQ(scan_all(scan, 512), expected) << where;
            } else {
                decoders::list_scanner scan(p.data(), p.size());
                EXPECT_EQ(scan_all(scan, 512), expected) << where;
            }
        }
    }
}

TEST(payload_decoders, list_wave_scan_without_room_drops_whole_waveforms) {
    header lost;
    lost.spectrum_id = 1;
    header kept;
    kept.spectrum_id = 2;
    // Length 8: a skip is 9 units. With no room, unit 0 skips units 0-8,
    // inside which a statistics packet begins at unit 3; its header runs on to
    // unit 19, so units 9-19 are read as data: unit 9 skips 9-17 and unit 18
    // skips 18-26. The packet at unit 27 lies on a unit boundary and is read;
    // the unit after it is dropped with the payload's end inside its skip.
    bytes p = payload::join({payload::unit(100), payload::unit(101), payload::unit(102),
                             payload::stats_packet(payload::list_wave_marker(), lost)});
    while (p.size() < 27 * 8) p = payload::join({p, payload::unit(200)});
    p = payload::join(
        {p, payload::stats_packet(payload::list_wave_marker(), kept), payload::unit(300)});
    // With room 0 no value can be written, so each skip is reported as one dropped item instead of
    // being read.
    decoders::list_wave_scanner scan(p.data(), p.size(), 8);
    EXPECT_EQ(scan_all(scan, 0), (std::vector<std::string>{"dropped", "dropped", "dropped",
                                                           "statistics 2", "dropped"}));

    // With room, the same payload is read unit by unit; a list-wave packet
    // never says last data.
    decoders::list_wave_scanner roomy(p.data(), p.size(), 8);
    // With room, units 100 to 102 come before the first packet, and the seven 200 units fill units
    // 20 to 26 after its 17 units. The 300 unit follows the second packet: 3 + 7 + 1 = 11 values,
    // none dropped.
    std::vector<unsigned long> values;
    EXPECT_EQ(scan_all(roomy, 512, &values),
              (std::vector<std::string>{"values 3", "statistics 1", "values 7", "statistics 2",
                                        "values 1"}));
    EXPECT_EQ(values.size(), 11u);
    EXPECT_EQ(values.back(), 300u);
}

}  // namespace
