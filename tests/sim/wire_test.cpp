// Request parsing (with byte stuffing), board frame headers and the stripe
// rotation of the output stream.
#include "vxnsim/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "requests.h"
#include "vxnsim/request_parser.h"
#include "vxnsim/stripe_stream.h"

namespace vxnsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds every byte in one call and returns the requests completed.
std::vector<Request> parse(const Bytes& bytes, RequestParser& parser) {
    std::vector<Request> out;
    parser.feed(bytes.data(), bytes.size(), out);
    return out;
}

// A reset request carries nothing but its kind.
Request reset_req() {
    Request r;
    r.kind = Request::Kind::reset;
    return r;
}

struct WellFormedCase {
    std::string name;
    Bytes bytes;
    std::vector<Request> expected;
};

TEST(request_parser, decodes_well_formed_streams) {
    // In these bytes, DD DD is one data byte 0xDD, DD 55 ends a frame and DD 55 DD EE is a reset.
    // A body is board, packet id, address, count and a zero byte, then four bytes per word for a
    // write.
    const std::vector<WellFormedCase> cases = {
        {"read of 2 registers at 16 of board 1, packet id 0xDD",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x01, 0xDD, 0xDD, 0x10, 0x02, 0x00, 0xDD, 0x55},
         {read_req(1, 0xDD, 0x10, 2)}},
        {"write of 12 DD 34 56 to address 4 of board 0, packet id 7",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0x00, 0x07, 0x04, 0x01, 0x00, 0x12, 0xDD, 0xDD, 0x34, 0x56,
          0xDD, 0x55},
         {write_req(0, 7, 4, {0x12DD3456})}},
        {"write without words",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0x02, 0x09, 0x05, 0x00, 0x00, 0xDD, 0x55},
         {write_req(2, 9, 5, {})}},
        {"board, packet id, address and count all 0xDD",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0x00, 0xDD,
          0x55},
         {read_req(0xDD, 0xDD, 0xDD, 0xDD)}},
        {"AA and 55 inside the body are plain data",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0xAA, 0x55, 0x0B, 0x01, 0x00, 0xAA, 0x55, 0xAA, 0x55, 0xDD,
          0x55},
         {write_req(0xAA, 0x55, 0x0B, {0xAA55AA55})}},
        {"reset sequence", {0xDD, 0x55, 0xDD, 0xEE}, {reset_req()}},
        {"bytes between frames are ignored",
         {0x00, 0xAA, 0xEE, 0xD0, 0x12, 0xDD, 0x00, 0xDD, 0xDD, 0xDD, 0xAA,
          0xAA, 0xEE, 0xD0, 0x00, 0x01, 0x0E, 0x01, 0x00, 0xDD, 0x55, 0x77},
         {read_req(0, 1, 14, 1)}},
        {"reset right after a frame",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x00, 0x02, 0x00, 0x01, 0x00, 0xDD, 0x55, 0xDD, 0xEE},
         {read_req(0, 2, 0, 1), reset_req()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser whole;
        // In the stray-bytes case, AA EE D0 without a leading DD is not a frame start, so only the
        // later DD AA AA EE frame yields a request.
        EXPECT_EQ(parse(c.bytes, whole), c.expected);
        EXPECT_EQ(whole.malformed(), 0u);
        // The same bytes one at a time: frames split across reads.
        RequestParser split;
        std::vector<Request> got;
        // Feeding one byte per call splits every escape and marker across calls, so the parser
        // must carry its state between feeds.
        for (uint8_t b : c.bytes) {
            split.feed(&b, 1, got);
        }
        EXPECT_EQ(got, c.expected);
    }
}

struct MalformedCase {
    std::string name;
    Bytes bytes;
    std::vector<Request> expected;  // what still gets through
};

TEST(request_parser, counts_and_skips_malformed_frames_and_recovers) {
    const Bytes good = {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x00, 0x05, 0x00, 0x01, 0x00, 0xDD, 0x55};
    // Each bad input is followed by a good read with packet id 5, which must still come through.
    // Every case must count exactly one malformed frame and leave a non-empty problem text.
    const std::vector<MalformedCase> cases = {
        {"unknown command",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD5, 0x00, 0x01, 0x00, 0x01, 0x00, 0xDD, 0x55},
         {}},
        {"no AA EE packet start",
         {0xDD, 0xAA, 0xAB, 0xEE, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00, 0xDD, 0x55},
         {}},
        {"reserved byte not 0",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x07, 0xDD, 0x55},
         {}},
        {"read with trailing bytes",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xDD, 0x55},
         {}},
        {"write shorter than its count",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0x00, 0x01, 0x04, 0x02, 0x00, 1, 2, 3, 4, 0xDD, 0x55},
         {}},
        {"header cut short", {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x00, 0xDD, 0x55}, {}},
        {"escape followed by an unknown byte",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x00, 0xDD, 0x12, 0x01, 0x00, 0xDD, 0x55},
         {}},
        {"frame cut by the next start marker",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0x00, 0x01, 0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x00, 0x09, 0x00,
          0x01, 0x00, 0xDD, 0x55},
         {read_req(0, 9, 0, 1)}},
        {"frame closed by a reset",
         {0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0x00, 0x01, 0x04, 0xDD, 0x55, 0xDD, 0xEE},
         {reset_req()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser parser;
        Bytes bytes = c.bytes;
        bytes.insert(bytes.end(), good.begin(), good.end());
        std::vector<Request> expected = c.expected;
        // The good read appended after each case.
        expected.push_back(read_req(0, 5, 0, 1));
        EXPECT_EQ(parse(bytes, parser), expected);
        EXPECT_EQ(parser.malformed(), 1u);
        EXPECT_FALSE(parser.last_problem().empty());
    }
}

TEST(request_parser, endless_frame_is_refused_and_parsing_goes_on) {
    RequestParser parser;
    // A write that claims 255 words but is followed by 5000 bytes (more than 255 * 4 = 1020) and
    // no end marker. It must be counted once as malformed, and the read after it still parsed.
    Bytes bytes = {0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0x00, 0x01, 0x04, 0xFF, 0x00};
    bytes.insert(bytes.end(), 5000, 0x11);
    const Bytes good = {0xDD, 0xAA, 0xAA, 0xEE, 0xD0, 0x00, 0x05, 0x00, 0x01, 0x00, 0xDD, 0x55};
    bytes.insert(bytes.end(), good.begin(), good.end());
    EXPECT_EQ(parse(bytes, parser), std::vector<Request>{read_req(0, 5, 0, 1)});
    EXPECT_EQ(parser.malformed(), 1u);
}

TEST(request_parser, largest_write_is_accepted) {
    RequestParser parser;
    // 255 words of 0xDDDDDDDD, each stuffed to eight DD bytes, form the longest possible body. It
    // must parse and not be counted as malformed.
    std::vector<uint32_t> words(255);
    Bytes bytes = {0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0x00, 0x01, 0x00, 0xFF, 0x00};
    for (unsigned i = 0; i < 255; ++i) {
        words[i] = 0xDDDDDDDD;
        bytes.insert(bytes.end(), 8, 0xDD);
    }
    bytes.push_back(0xDD);
    bytes.push_back(0x55);
    EXPECT_EQ(parse(bytes, parser), std::vector<Request>{write_req(0, 1, 0, words)});
    EXPECT_EQ(parser.malformed(), 0u);
}

TEST(board_frame, header_carries_a_24_bit_word_count) {
    uint8_t h[8];
    // 258 is 0x000102, so the count bytes are 00 01 02, big-endian in bytes 5-7.
    wire::encode_header(h, 0xD6, 3, 0x21, 258);
    EXPECT_EQ(Bytes(h, h + 8), (Bytes{0xAA, 0xEE, 0xD6, 0x03, 0x21, 0x00, 0x01, 0x02}));
    wire::encode_header(h, 0xD4, 0, 0, 0xFFFFFF);
    EXPECT_EQ(Bytes(h + 5, h + 8), (Bytes{0xFF, 0xFF, 0xFF}));
    // 0xFFFFFF is the largest count. 0x1000000 needs 25 bits and throws std::length_error.
    EXPECT_THROW(wire::encode_header(h, 0xD4, 0, 0, 0x1000000), std::length_error);
}

TEST(board_frame, answers_are_header_plus_big_endian_words) {
    // A write answer without words is just the 8-byte header with count 0.
    EXPECT_EQ(wire::make_frame(0xD1, 2, 0x33, {}),
              (Bytes{0xAA, 0xEE, 0xD1, 0x02, 0x33, 0x00, 0x00, 0x00}));
    EXPECT_EQ(wire::make_frame(0xD0, 0, 5, {0x00040201, 0x0000001F}),
              (Bytes{0xAA, 0xEE, 0xD0, 0x00, 0x05, 0x00, 0x00, 0x02, 0x00, 0x04, 0x02, 0x01, 0x00,
                     0x00, 0x00, 0x1F}));
    // Six payload bytes are not a whole number of 4-byte words, and are refused.
    EXPECT_THROW(wire::make_frame_bytes(0xD4, 0, 0, Bytes(6)), std::invalid_argument);
}

TEST(board_frame, header_needs_high_nibble_d) {
    // The third byte is checked only in its high nibble, so DF passes and C0 fails. The second
    // byte must be exactly EE.
    const Bytes yes = {0xAA, 0xEE, 0xDF};
    const Bytes no1 = {0xAA, 0xEE, 0xC0};
    const Bytes no2 = {0xAA, 0xEF, 0xD0};
    EXPECT_TRUE(wire::is_header_at(yes.data()));
    EXPECT_FALSE(wire::is_header_at(no1.data()));
    EXPECT_FALSE(wire::is_header_at(no2.data()));
}

// Copies the bytes held in the port's outbox without taking them.
Bytes outbox_bytes(StripeStream& s, unsigned port) {
    Outbox& o = s.outbox(port);
    return Bytes(o.data(), o.data() + o.size());
}

TEST(stripe_stream, rotates_stripes_over_the_four_ports) {
    StripeStream s;
    // Five full stripes plus 100 bytes, filled with a byte pattern so each stripe's origin can be
    // checked.
    Bytes data(5 * wire::stripe_size + 100);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    s.append(data.data(), data.size());
    // Five full stripes went to ports 0, 1, 2, 3 and 0, so the sixth, holding 100 bytes, is being
    // filled for port 1.
    EXPECT_EQ(s.stripes_completed(), 5u);
    EXPECT_EQ(s.port(), 1u);
    EXPECT_EQ(s.fill(), 100u);
    // pad completes the partial stripe with padding_byte and hands it to port 1, so port 2 is
    // next.
    s.pad();
    EXPECT_EQ(s.fill(), 0u);
    EXPECT_EQ(s.port(), 2u);
    // Port 0 got stripes 0 and 4, port 1 stripe 1 and the padded sixth.
    Bytes p0 = outbox_bytes(s, 0);
    ASSERT_EQ(p0.size(), 2 * wire::stripe_size);
    EXPECT_TRUE(std::equal(p0.begin(), p0.begin() + wire::stripe_size, data.begin()));
    EXPECT_TRUE(
        std::equal(p0.begin() + wire::stripe_size, p0.end(), data.begin() + 4 * wire::stripe_size));
    Bytes p1 = outbox_bytes(s, 1);
    ASSERT_EQ(p1.size(), 2 * wire::stripe_size);
    EXPECT_TRUE(std::equal(p1.begin() + wire::stripe_size, p1.begin() + wire::stripe_size + 100,
                           data.begin() + 5 * wire::stripe_size));
    EXPECT_TRUE(std::all_of(p1.begin() + wire::stripe_size + 100, p1.end(),
                            [](uint8_t b) { return b == StripeStream::padding_byte; }));
    // Nothing has been taken from the outboxes yet, so all six stripes are still pending.
    EXPECT_EQ(s.pending_bytes(), 6 * wire::stripe_size);
}

TEST(stripe_stream, padding_helpers) {
    StripeStream s;
    s.pad();  // nothing started: nothing to complete
    EXPECT_EQ(s.stripes_completed(), 0u);
    s.pad_full_stripe();  // a whole stripe of padding
    EXPECT_EQ(s.stripes_completed(), 1u);
    const uint8_t b = 0x42;
    s.append(&b, 1);
    s.pad_full_stripe();  // completes the current one, then one more
    EXPECT_EQ(s.stripes_completed(), 3u);
    // The three completed stripes went to ports 0, 1 and 2, so port 3 comes next.
    EXPECT_EQ(s.port(), 3u);
    s.pad_to(wire::stripe_size - 3);
    EXPECT_EQ(s.fill(), wire::stripe_size - 3);
    s.pad_to(10);  // never backwards
    EXPECT_EQ(s.fill(), wire::stripe_size - 3);
    // reset returns to port 0 and drops both the partial stripe and the queued bytes.
    s.reset();
    EXPECT_EQ(s.port(), 0u);
    EXPECT_EQ(s.fill(), 0u);
    EXPECT_EQ(s.pending_bytes(), 0u);
}

TEST(stripe_stream, outbox_hands_over_in_order) {
    StripeStream s;
    Bytes data(wire::stripe_size);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    // 1000 bytes of an unfinished stripe are already in port 0's outbox, which fills as bytes
    // arrive rather than stripe by stripe.
    s.append(data.data(), 1000);
    Outbox& o = s.outbox(0);
    Bytes sending = {0x77};  // what an earlier hand-over left: replaced
    // take hands over everything queued, leaving the outbox empty and pending_bytes at 0.
    o.take(sending);
    EXPECT_EQ(sending, Bytes(data.begin(), data.begin() + 1000));
    EXPECT_TRUE(o.empty());
    EXPECT_EQ(s.pending_bytes(), 0u);
    // The rest of the stripe lands in the outbox, not in the bytes handed over.
    const uint8_t* handed = sending.data();
    // Finishing the stripe writes the remaining bytes into the outbox. The vector handed over
    // keeps both its buffer and its contents.
    s.append(data.data() + 1000, data.size() - 1000);
    EXPECT_EQ(sending.data(), handed);
    EXPECT_EQ(sending, Bytes(data.begin(), data.begin() + 1000));
    ASSERT_EQ(o.size(), wire::stripe_size - 1000);
    EXPECT_EQ(o.data()[0], static_cast<uint8_t>(1000));
    Bytes next;
    o.take(next);
    EXPECT_EQ(next, Bytes(data.begin() + 1000, data.end()));
    EXPECT_TRUE(o.empty());
    // The first stripe is complete, so port 1 is next.
    EXPECT_EQ(s.port(), 1u);
}

}  // namespace
}  // namespace vxnsim
