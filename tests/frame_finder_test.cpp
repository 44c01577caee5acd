// The frame finder on byte streams built here from the frame layout, fed in
// the chunks a chain's stream arrives in.
#include "frame_finder.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using bytes = std::vector<unsigned char>;

// Builds the 8-byte frame header: the marker bytes 0xAA 0xEE, then code, board and packet id, then
// the payload length in 4-byte words as 24 bits, most significant byte first. The casts keep only
// the low 24 bits of words; for example 0x000102 gives the bytes 00 01 02.
bytes header(uint8_t code, uint8_t board, uint8_t packet_id, uint32_t words) {
    return {0xAA,          0xEE, code, board, packet_id, uint8_t(words >> 16), uint8_t(words >> 8),
            uint8_t(words)};
}

// The length field is payload.size() / 4 rounded down, so every payload built here is a multiple
// of 4 bytes to keep the announced length equal to the bytes that follow.
bytes frame(uint8_t code, uint8_t board, uint8_t packet_id, const bytes& payload) {
    bytes f = header(code, board, packet_id, uint32_t(payload.size() / 4));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Consecutive byte values from `first`, wrapping after 255, so a dropped, repeated or misplaced
// byte changes the comparison; counting(40) ends with 0x25 0x26 0x27 0x28.
bytes counting(size_t n, unsigned char first = 1) {
    bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Spectrum record size at depth 1024: 512 bin words and 32 header words.
constexpr size_t record_1024 = 4 * (1024 / 2 + 32);

// One finder and everything it has reported so far; out accumulates across feeds, so a test can
// see which chunk completed a frame.
struct fed {
    frame_finder finder;
    std::vector<found_frame> out;
    void feed(const bytes& b, unsigned short depth = 1024) {
        finder.feed(b.data(), b.size(), depth, out);
    }
    // Cuts b into consecutive chunks of `piece` bytes, the last one shorter; 3000 bytes with piece
    // 1460 go in as 1460, 1460 and 80.
    void feed_in_pieces(const bytes& b, size_t piece, unsigned short depth = 1024) {
        for (size_t k = 0; k < b.size(); k += piece)
            finder.feed(b.data() + k, std::min(piece, b.size() - k), depth, out);
    }
};

// Three frames in one chunk: a read answer with two words, a write answer (code D1, no payload)
// and an empty read answer; payload words are read big-endian, so DE AD BE EF becomes 0xDEADBEEF.
TEST(frame_finder, answers) {
    fed f;
    f.feed(cat({frame(0xD0, 2, 17, {0, 0, 0, 5, 0xDE, 0xAD, 0xBE, 0xEF}), header(0xD1, 0, 18, 0),
                frame(0xD0, 0, 19, {})}));
    ASSERT_EQ(f.out.size(), 3u);
    EXPECT_EQ(f.out[0].type, found_frame::read_answer);
    EXPECT_EQ(f.out[0].packet_id, 17);
    EXPECT_EQ(f.out[0].board, 2);
    EXPECT_EQ(f.out[0].words, (std::vector<unsigned int>{5, 0xDEADBEEF}));
    EXPECT_EQ(f.out[1].type, found_frame::write_answer);
    EXPECT_EQ(f.out[1].packet_id, 18);
    EXPECT_EQ(f.out[2].type, found_frame::read_answer);
    EXPECT_TRUE(f.out[2].words.empty());
    // The chunk ends exactly where the last frame ends, so nothing is held back.
    EXPECT_EQ(f.finder.kept_bytes(), 0u);
}

TEST(frame_finder, read_answer_split_over_chunks_is_found_only_when_whole) {
    const bytes answer = frame(0xD0, 0, 3, counting(40));
    fed f;
    // 20 bytes are the 8 header bytes and 12 of the 40 payload bytes: an incomplete answer reports
    // nothing yet.
    f.feed(bytes(answer.begin(), answer.begin() + 20));
    EXPECT_TRUE(f.out.empty());
    f.feed(bytes(answer.begin() + 20, answer.end()));
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].words.size(), 10u);
    EXPECT_EQ(f.out[0].words[9], 0x25262728u);
}

// For every cut from 1 to 7 bytes into a header, the five leading zero bytes are dropped and
// exactly the cut bytes are kept, so the rest of the header in the next chunk completes the
// answer.
TEST(frame_finder, short_tail_starting_a_header_is_kept_for_the_next_chunk) {
    const bytes h = header(0xD1, 0, 9, 0);
    for (size_t cut = 1; cut < 8; ++cut) {
        fed f;
        f.feed(cat({bytes(5, 0x00), bytes(h.begin(), h.begin() + cut)}));
        EXPECT_TRUE(f.out.empty());
        EXPECT_EQ(f.finder.kept_bytes(), cut) << cut;
        f.feed(bytes(h.begin() + cut, h.end()));
        ASSERT_EQ(f.out.size(), 1u) << cut;
        EXPECT_EQ(f.out[0].packet_id, 9);
    }
}

TEST(frame_finder, bytes_that_are_not_headers_are_skipped) {
    fed f;
    // Garbage, a false start AA EE followed by a byte outside D0-DF, an unused
    // code whose 8 header bytes are skipped (its announced payload is not).
    f.feed(cat({{0x13, 0xAA, 0x00, 0xAA, 0xEE, 0xC1, 0xFF},
                header(0xD8, 1, 2, 1000),
                header(0xD1, 0, 44, 0)}));
    // Only the write answer comes out, although the D8 header before it announced 1000 words.
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].packet_id, 44);
}

// 0x000102 words is 1 * 256 + 2 = 258 words, or 1032 payload bytes; a little-endian reading would
// announce a different length.
TEST(frame_finder, length_is_24_bit_big_endian) {
    fed f;
    const bytes payload = counting(4 * 0x000102);
    f.feed(cat({header(0xD0, 0, 1, 0x000102), payload}));
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].words.size(), 258u);
}

// Three spectrum records of 4 * (512 + 32) = 2176 bytes each; the first chunk ends halfway through
// the second record.
TEST(frame_finder, split_spectrum_payload_is_handed_out_in_whole_records) {
    const bytes payload = counting(3 * record_1024);
    const bytes stream = frame(0xD2, 1, 0, payload);
    const size_t cut = 8 + record_1024 + record_1024 / 2;  // after 1.5 records
    fed f;
    f.feed(bytes(stream.begin(), stream.begin() + cut));
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].kind, data_kind::spectrum);
    EXPECT_EQ(f.out[0].board, 1);
    EXPECT_EQ(f.out[0].bytes, bytes(payload.begin(), payload.begin() + record_1024));
    // Only the first whole record has been handed out; the half record already received still
    // counts, so 2 * 2176 = 4352 bytes remain to read.
    EXPECT_EQ(f.finder.bytes_to_read(), 2 * record_1024);

    // The rest of the stream completes both remaining records, which come out as one piece.
    f.feed(bytes(stream.begin() + cut, stream.end()));
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_EQ(f.out[1].bytes, bytes(payload.begin() + record_1024, payload.end()));
    EXPECT_EQ(f.finder.bytes_to_read(), 0u);
    EXPECT_EQ(f.finder.kept_bytes(), 0u);
}

// Code D6 carries map data whose record length depends on the depth: 2176 bytes at 1024, 4224 at
// 2048 and 8320 at 4096. With 1460-byte chunks the pieces may differ in size, but each must be a
// whole number of records and together they must make exactly two.
TEST(frame_finder, record_size_follows_the_depth) {
    for (unsigned short depth : {1024, 2048, 4096}) {
        const size_t record = 4 * (depth / 2 + 32);
        const bytes stream = frame(0xD6, 0, 0, counting(2 * record));
        fed f;
        f.feed_in_pieces(stream, 1460, depth);
        size_t total = 0;
        for (const auto& piece : f.out) {
            EXPECT_EQ(piece.kind, data_kind::map);
            EXPECT_EQ(piece.bytes.size() % record, 0u) << depth;
            total += piece.bytes.size();
        }
        EXPECT_EQ(total, 2 * record) << depth;
    }
}

// 1459 is not a multiple of 4, so chunk boundaries fall inside words; every piece must still be
// whole words, the pieces must join into the payload, and the write answer after the waveform must
// be found.
TEST(frame_finder, waveform_payload_is_handed_out_in_whole_words) {
    const bytes payload = counting(4 * 1000);
    const bytes stream = cat({frame(0xD3, 0, 0, payload), header(0xD1, 0, 5, 0)});
    fed f;
    f.feed_in_pieces(stream, 1459);
    bytes joined;
    size_t answers = 0;
    for (const auto& piece : f.out) {
        if (piece.type == found_frame::write_answer) {
            ++answers;
            continue;
        }
        EXPECT_EQ(piece.kind, data_kind::waveform);
        EXPECT_EQ(piece.bytes.size() % 4, 0u);
        joined.insert(joined.end(), piece.bytes.begin(), piece.bytes.end());
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(answers, 1u);
}

// Codes D4 and D5 are held until their whole payload is in: 2400 list bytes span three 1000-byte
// chunks but come out as one piece.
TEST(frame_finder, list_payloads_are_handed_out_only_whole) {
    const bytes list = counting(8 * 300);
    const bytes list_wave = counting(8 * 20, 7);
    const bytes stream = cat({frame(0xD4, 3, 0, list), frame(0xD5, 3, 0, list_wave)});
    fed f;
    f.feed_in_pieces(stream, 1000);
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_EQ(f.out[0].kind, data_kind::list);
    EXPECT_EQ(f.out[0].bytes, list);
    EXPECT_EQ(f.out[1].kind, data_kind::list_wave);
    EXPECT_EQ(f.out[1].bytes, list_wave);
}

// Padding between frames and the 2920 trailing zero bytes must be skipped the same way whether the
// stream comes whole or one byte at a time.
TEST(frame_finder, stream_fed_byte_by_byte_gives_the_same_frames) {
    const bytes stream = cat(
        {bytes(3, 0), frame(0xD0, 1, 1, counting(8)), frame(0xD2, 0, 0, counting(2 * record_1024)),
         bytes(5, 0), frame(0xD4, 2, 0, counting(16)), header(0xD1, 0, 2, 0), bytes(2920, 0)});
    fed whole, bytewise;
    whole.feed(stream);
    bytewise.feed_in_pieces(stream, 1);
    // Spectrum data may be split into different pieces depending on the chunking, so it is joined
    // into one entry keyed -1; every other frame is keyed by type * 100 + packet_id together with
    // its bytes.
    auto flatten = [](const std::vector<found_frame>& frames) {
        std::vector<std::pair<int, bytes>> v;
        bytes spectra;
        for (const auto& f : frames) {
            if (f.type == found_frame::data && f.kind == data_kind::spectrum)
                spectra.insert(spectra.end(), f.bytes.begin(), f.bytes.end());
            else
                v.emplace_back(f.type * 100 + f.packet_id, f.bytes);
        }
        v.emplace_back(-1, spectra);
        return v;
    };
    EXPECT_EQ(flatten(whole.out), flatten(bytewise.out));
    EXPECT_EQ(bytewise.finder.kept_bytes(), 0u);
}

TEST(frame_finder, a_payload_with_a_partial_record_gives_the_same_bytes_however_it_is_cut) {
    // One record and one word, then a write answer. Whole, the payload goes
    // out in one piece; cut, the word follows the record at the end instead
    // of being searched for headers. A header-like tail shows the difference.
    const bytes tail = {0xAA, 0xEE, 0xD1, 0x00};
    // 2176 + 4 bytes: one record followed by one word whose bytes look like the start of a write
    // answer.
    const bytes payload = cat({counting(record_1024), tail});
    const bytes stream = cat({frame(0xD2, 0, 0, payload), header(0xD1, 0, 9, 0)});
    // From single bytes up to the whole stream in one chunk, every cut must give the payload bytes
    // in order and exactly one answer, packet 9; the header-like word in the payload must never be
    // reported.
    for (size_t piece : {size_t(1), size_t(8), size_t(100), size_t(1460), stream.size()}) {
        fed f;
        f.feed_in_pieces(stream, piece);
        bytes data;
        std::vector<int> answers;
        for (const auto& frame : f.out) {
            if (frame.type == found_frame::data)
                data.insert(data.end(), frame.bytes.begin(), frame.bytes.end());
            else
                answers.push_back(frame.packet_id);
        }
        EXPECT_EQ(data, payload) << piece;
        EXPECT_EQ(answers, std::vector<int>{9}) << piece;
        EXPECT_EQ(f.finder.kept_bytes(), 0u) << piece;
    }
}

// After 100 bytes of a two-record spectrum packet, reset drops the kept bytes and the remaining
// payload count, so the next header is read as a new frame instead of as spectrum payload.
TEST(frame_finder, reset_forgets_the_packet_in_progress) {
    const bytes stream = frame(0xD2, 0, 0, counting(2 * record_1024));
    fed f;
    f.feed(bytes(stream.begin(), stream.begin() + 100));
    f.finder.reset();
    EXPECT_EQ(f.finder.kept_bytes(), 0u);
    EXPECT_EQ(f.finder.bytes_to_read(), 0u);
    f.feed(header(0xD1, 0, 8, 0));
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].type, found_frame::write_answer);
}

// The connection hands bytes that hold register answers only to their
// requests itself; everything else goes through the dispatcher's queue. The
// check must say "answers only" exactly when feeding the bytes would find
// nothing but answers and keep nothing back.
TEST(frame_finder, answers_only_is_true_only_for_whole_answers_with_nothing_kept) {
    // A 12-byte read answer padded to 2920 bytes.
    const bytes read_answer = frame(0xD0, 0, 7, {0, 0, 0, 5});
    const bytes padding(2920 - read_answer.size(), 0);
    struct only_case {
        const char* name;
        bytes before;  // fed first
        bytes chunk;
        bool answers_only;
    };
    const only_case cases[] = {
        {"a read answer in a padded stripe", {}, cat({read_answer, padding}), true},
        {"write acknowledgements", {}, cat({header(0xD1, 0, 8, 0), header(0xD1, 1, 9, 0)}), true},
        {"padding alone", {}, padding, true},
        {"list data after an answer",
         {},
         cat({read_answer, frame(0xD4, 0, 0, counting(16))}),
         false},
        {"a spectrum record", {}, frame(0xD2, 0, 0, counting(record_1024)), false},
        {"a read answer cut short", {}, bytes(read_answer.begin(), read_answer.end() - 1), false},
        {"a header's start at the end", {}, cat({read_answer, bytes{0, 0, 0xAA, 0xEE}}), false},
        {"bytes kept from before", bytes{0xAA, 0xEE, 0xD0}, cat({read_answer, padding}), false},
        {"a spectrum packet in progress",
         cat({header(0xD2, 0, 0, 2 * record_1024 / 4), counting(record_1024)}),
         cat({read_answer, padding}), false},
    };
    // Each case uses a fresh finder, feeds `before`, then asks about `chunk`. The check must leave
    // the kept bytes as they were. Cases answered true are then fed to confirm that they report no
    // data frame and keep nothing.
    for (const auto& c : cases) {
        fed f;
        f.feed(c.before);
        const std::size_t found_before = f.out.size();
        const std::size_t kept_before = f.finder.kept_bytes();
        EXPECT_EQ(f.finder.answers_only(c.chunk.data(), c.chunk.size()), c.answers_only) << c.name;
        EXPECT_EQ(f.finder.kept_bytes(), kept_before) << c.name << ": the check changed the finder";
        if (!c.answers_only)
            continue;
        f.feed(c.chunk);
        EXPECT_EQ(f.finder.kept_bytes(), 0u) << c.name;
        for (std::size_t k = found_before; k < f.out.size(); ++k)
            EXPECT_NE(f.out[k].type, found_frame::data) << c.name;
    }
}

}  // namespace
