// A chain on loopback TCP as a host sees it: connections, register access,
// answers and stripes, acquisitions in every mode. Each test serves its own
// address in 127.0.10.0/24.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "host_helpers.h"
#include "stripe_client.h"
#include "vxnsim/detector_model.h"
#include "vxnsim/records.h"
#include "vxnsim/sim_chain.h"

namespace {

using namespace simtest;
using vxnsim::ChainOptions;
using vxnsim::DataCounters;
using vxnsim::Request;
using vxnsim::SimChain;

// The constructor accepts any options and only start() validates them: each refused case must
// throw invalid_argument and leave the chain not serving. A chain of 160 boards is accepted, while
// 0 and 161 boards are not.
TEST(sim_chain_setup, refuses_addresses_outside_loopback_and_bad_chains) {
    struct Case {
        std::string ip;
        unsigned boards;
    };
    // "localhost" and "::1" name loopback too, but they are refused along with the empty and
    // wildcard addresses, so only a literal IPv4 loopback address passes.
    const Case cases[] = {{"192.168.0.10", 1}, {"10.0.0.1", 1},    {"0.0.0.0", 1},
                          {"localhost", 1},    {"::1", 1},         {"", 1},
                          {"127.0.10.1", 0},   {"127.0.10.1", 161}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + " with " + std::to_string(c.boards) + " boards");
        SimChain chain(options_for(c.ip, c.boards));
        EXPECT_THROW(chain.start(), std::invalid_argument);
        EXPECT_FALSE(chain.serving());
    }
    // Boards are numbered 0 to 159, so register_value(160, 0) must throw out_of_range. The last
    // board holds the same default in register 0 as board 0.
    SimChain longest(options_for("127.0.10.1", 160));
    longest.start();
    EXPECT_TRUE(longest.listening(8000));
    EXPECT_EQ(longest.register_value(159, 0), 0x00040201u);
    EXPECT_THROW(longest.register_value(160, 0), std::out_of_range);
}

// The blocker takes 8002, the third of the four ports 8000 to 8003, so start() must fail even when
// only one port is busy. A second start() on the same object must then succeed once the port is
// free.
TEST(sim_chain_setup, start_fails_on_a_busy_port_and_works_once_it_is_free) {
    const std::string ip = "127.0.10.2";
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    // Reusable like the chain's own listener: an earlier run's connections
    // may linger in TIME_WAIT, and a listening socket still excludes others.
    const int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8002);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    // If this bind failed, the expected throw below would prove nothing, so the test stops here.
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    SimChain chain(options_for(ip));
    EXPECT_THROW(chain.start(), std::system_error);
    EXPECT_FALSE(chain.serving());
    close(blocker);
    // A SimChain whose start() threw can be started again without being rebuilt.
    chain.start();
    EXPECT_TRUE(chain.serving());
    StripeClient host(ip);
    EXPECT_EQ(host.read_register(0, 0), 0x00040201u);
}

// stop() must close the host's connections and free all four ports, so that start() on the same
// object succeeds. Register values written before the stop must be kept.
TEST(sim_chain_setup, restarts_on_the_same_address_right_after_stop) {
    const std::string ip = "127.0.10.3";
    SimChain chain(options_for(ip, 2));
    chain.start();
    {
        // The inner scope destroys this client before the restart, so its closed sockets are what
        // the second start() must tolerate.
        StripeClient host(ip);
        host.write_register(1, reg::ACQ_TIME, {777});
        chain.stop();
        EXPECT_TRUE(host.sees_close(0, 3s));
        chain.stop();  // idempotent
    }
    chain.start();  // the closed connections must not keep the ports
    StripeClient host(ip);
    EXPECT_EQ(host.read_register(1, reg::ACQ_TIME), 777u);  // board state survives
    SimChain other(options_for(ip));
    EXPECT_THROW(other.start(), std::system_error);  // the address is served already
}

// Answers echo the packet id and board, and use 0xD0 for reads and 0xD1 for writes. Every request,
// answered or not, is kept in the request log with its fields.
TEST(sim_chain_registers, reads_writes_and_the_request_log) {
    const std::string ip = "127.0.10.4";
    auto o = options_for(ip, 3);
    // Register 0 of every board reports fw_release, as the first read below checks.
    o.fw_release = 0x02040301;
    SimChain chain(o);
    chain.start();
    StripeClient host(ip);

    // The arguments are board, packet id, start register and word count. One word comes back as a
    // 4-byte payload.
    host.send(encode_read(0, 0x10, 0, 1));
    auto a = host.answer(0x10);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0xD0);
    EXPECT_EQ(a->board, 0);
    EXPECT_EQ(a->payload.size(), 4u);
    EXPECT_EQ(a->word(0), 0x02040301u);

    // LINK_STATUS of each board: followed by a slave, then the end.
    EXPECT_EQ(host.read_register(0, reg::LINK_STATUS) & 0xC, 0xCu);
    EXPECT_EQ(host.read_register(1, reg::LINK_STATUS) & 0xC, 0xCu);
    EXPECT_NE(host.read_register(2, reg::LINK_STATUS) & 0xC, 0xCu);

    // A three-word write fills consecutive registers 5, 6 and 7, that is ACQ_TIME, the register
    // after it, and MODE_CONFIG. That is why MODE_CONFIG later reads 0x1004.
    host.send(encode_write(1, 0x11, reg::ACQ_TIME, {2500, 0, 0x1004}));
    auto w = host.answer(0x11);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, 0xD1);
    EXPECT_EQ(w->board, 1);
    // A write answer carries no words.
    EXPECT_TRUE(w->payload.empty());
    host.send(encode_read(1, 0xDD, reg::ACQ_TIME, 3));  // a stuffed packet id
    auto r = host.answer(0xDD);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->board, 1);
    ASSERT_EQ(r->payload.size(), 12u);
    EXPECT_EQ(r->word(0), 2500u);
    EXPECT_EQ(r->word(2), 0x1004u);
    EXPECT_EQ(chain.register_value(1, reg::MODE_CONFIG), 0x1004u);

    // Six requests: the read of register 0, the three LINK_STATUS reads, the three-word write
    // (index 4) and the three-word read (index 5).
    const auto log = chain.requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].kind, Request::Kind::read);
    EXPECT_EQ(log[0].packet_id, 0x10);
    EXPECT_EQ(log[4].kind, Request::Kind::write);
    EXPECT_EQ(log[4].board, 1);
    EXPECT_EQ(log[4].address, reg::ACQ_TIME);
    EXPECT_EQ(log[4].count, 3);
    EXPECT_EQ(log[4].words, (std::vector<uint32_t>{2500, 0, 0x1004}));
    EXPECT_EQ(log[5].count, 3);
    EXPECT_EQ(log[5].packet_id, 0xDD);
}

// Reads and writes for a board the chain lacks, and reads to broadcast address 161, get no answer
// at all. They are still logged, which is why request_count is 4 while only one frame arrives.
TEST(sim_chain_registers, nobody_answers_missing_boards_or_broadcast_reads) {
    const std::string ip = "127.0.10.5";
    SimChain chain(options_for(ip, 2));
    chain.start();
    StripeClient host(ip);
    host.send(encode_read(2, 1, 0, 1));    // no board 2
    host.send(encode_read(161, 2, 0, 1));  // broadcast read
    host.send(encode_write(2, 3, reg::ACQ_TIME, {5}));
    host.send(encode_read(0, 4, 0, 1));
    auto f = host.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->packet_id, 4);  // the first answer is the last request's
    EXPECT_EQ(chain.request_count(), 4u);
}

// A write to address 162 lands on every board. Only the last board in the chain, here board 2,
// sends the single 0xD1 answer.
TEST(sim_chain_registers, broadcast_write_reaches_all_and_the_last_board_answers) {
    const std::string ip = "127.0.10.6";
    SimChain chain(options_for(ip, 3));
    chain.start();
    StripeClient host(ip);
    host.send(encode_write(162, 0x21, reg::TIME_PER_SPECTRUM, {250}));
    auto a = host.answer(0x21);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0xD1);
    EXPECT_EQ(a->board, 2);
    for (unsigned b = 0; b < 3; ++b) {
        EXPECT_EQ(chain.register_value(b, reg::TIME_PER_SPECTRUM), 250u);
    }
}

TEST(sim_chain_registers, parameters_network_block_and_flash_through_the_wire) {
    const std::string ip = "127.0.10.7";
    SimChain chain(options_for(ip, 2));
    chain.start();
    StripeClient host(ip);
    // Two words fill DPP_PARAM_INDEX and the register after it (index, value). The write to
    // DPP_PARAM_STROBE then commits that pair. param_commits lists the pairs per board in commit
    // order.
    host.write_register(1, reg::DPP_PARAM_INDEX, {165, 0x100007D0});
    host.write_register(1, reg::DPP_PARAM_STROBE, {1});
    host.write_register(1, reg::DPP_PARAM_INDEX, {16, 0x028757B2});
    host.write_register(1, reg::DPP_PARAM_STROBE, {1});
    const std::vector<vxnsim::ParamCommit> commits = {{165, 0x100007D0}, {16, 0x028757B2}};
    EXPECT_EQ(chain.param_commits(1), commits);
    EXPECT_TRUE(chain.param_commits(0).empty());

    // Each word goes through NET_CONFIG_DATA and a strobe, followed by a strobe read. net_words(0)
    // must return all nine in order, trailing zeros included.
    const std::vector<uint32_t> net = {0x0100A8C0, 0x00FFFFFF, 0x00585602, 0xA8C00A00, 0x401F0A00,
                                       0x421F411F, 0x0000431F, 0,          0};
    for (uint32_t w : net) {
        host.write_register(0, reg::NET_CONFIG_DATA, {w});
        host.write_register(0, reg::NET_CONFIG_STROBE, {1});
        host.read_register(0, reg::NET_CONFIG_STROBE);
    }
    EXPECT_EQ(chain.net_words(0), net);

    // A 65-word page: one command word followed by 64 data words. Data word i has all four bytes
    // equal to i (0x01010101 * i), so each block of four flash bytes repeats its word's index.
    std::vector<uint32_t> page(65);
    page[0] = 0x02000100;
    for (unsigned i = 1; i < 65; ++i) {
        page[i] = 0x01010101 * i;
    }
    host.write_register(1, reg::FLASH_COMMAND, {0x06000000});
    host.write_register(1, reg::FLASH_COMMAND, {0xD8000000});
    host.write_register(1, reg::FLASH_COMMAND, {0x06000000});
    host.write_register(1, reg::FLASH_COMMAND, page);
    host.write_register(1, reg::FLASH_COMMAND, {0x03000104});
    // The read returns the value of page[2], the second data word.
    EXPECT_EQ(host.read_register(1, reg::FLASH_DATA), 0x02020202u);
    const auto bytes = chain.flash(1, 0x100, 8);
    // The data words start at flash address 0x100, so eight bytes there are 1,1,1,1 from page[1]
    // and 2,2,2,2 from page[2].
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 1, 1, 1, 2, 2, 2, 2}));
    // Board 0 was never written, so its flash reads as 0xFF bytes.
    EXPECT_EQ(chain.flash(0, 0x100, 4), std::vector<uint8_t>(4, 0xFF));
    // The whole image has the flash_size set in options_for.
    EXPECT_EQ(chain.flash(1).size(), 1u << 20);
}

// With only port 8000 connected, the chain receives and logs the request but sends no stripe. The
// answer leaves only after the other three ports connect.
TEST(sim_chain_stream, nothing_is_sent_before_all_four_connections_are_up) {
    const std::string ip = "127.0.10.8";
    SimChain chain(options_for(ip));
    chain.start();
    const int first = connect_to(ip, 8000);
    ASSERT_GE(first, 0);
    const auto request = encode_read(0, 0x33, 0, 1);
    ASSERT_EQ(send(first, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Waiting for the log shows that the silence below comes from the missing connections, not
    // from an unread request.
    ASSERT_TRUE(chain.wait_requests(1, 3s));
    EXPECT_EQ(chain.stripes_sent(), 0u);
    EXPECT_FALSE(chain.connected());
    int others[3];
    for (unsigned p = 1; p < 4; ++p) {
        others[p - 1] = connect_to(ip, static_cast<uint16_t>(8000 + p));
        ASSERT_GE(others[p - 1], 0);
    }
    ASSERT_TRUE(chain.wait_connected(3s));
    // The answer opens the session's first stripe, on port 8000, padded to a
    // whole stripe at once.
    std::vector<uint8_t> stripe(2920);
    std::size_t got = 0;
    while (got < stripe.size()) {
        pollfd p{first, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 3000), 1);
        const ssize_t n = recv(first, stripe.data() + got, stripe.size() - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    // The stripe begins with 0xAA 0xEE, the answer code 0xD0, board 0 and packet id 0x33. The
    // answer frame fits in the first 12 bytes, and zeros fill the remaining 2908.
    EXPECT_EQ(std::vector<uint8_t>(stripe.begin(), stripe.begin() + 5),
              (std::vector<uint8_t>{0xAA, 0xEE, 0xD0, 0x00, 0x33}));
    EXPECT_TRUE(std::all_of(stripe.begin() + 12, stripe.end(), [](uint8_t b) { return b == 0; }));
    close(first);
    for (int fd : others) {
        close(fd);
    }
}

// Every answer is padded to a whole 2920-byte stripe, so each one starts at a multiple of 2920 in
// the received stream. Successive stripes go to ports 8000 to 8003 in turn.
TEST(sim_chain_stream, each_answer_is_padded_and_the_rotation_goes_on) {
    const std::string ip = "127.0.10.9";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    for (uint8_t id = 0; id < 9; ++id) {
        host.send(encode_read(0, id, 0, 1));
        auto a = host.answer(id);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->offset % 2920, 0u) << "an answer after a padded stripe starts the next";
    }
    EXPECT_EQ(host.next_port(), 1u);  // nine stripes: 8000..8003 twice, then 8000
    // stripes_sent counts one stripe per answer. It is polled rather than read once.
    EXPECT_TRUE(chain.wait_until([&] { return chain.stripes_sent() == 9; }, 3s));
}

// When the host closes, the session ends and connected() turns false. A new client then forms a
// second session, which still sees board state written during the first.
TEST(sim_chain_stream, accepts_a_new_session_after_the_host_closed_the_last) {
    const std::string ip = "127.0.10.10";
    SimChain chain(options_for(ip));
    chain.start();
    {
        StripeClient host(ip);
        host.write_register(0, reg::ACQ_TIME, {42});
        ASSERT_TRUE(chain.wait_connected(3s));
    }
    ASSERT_TRUE(chain.wait_until([&] { return !chain.connected(); }, 3s));
    StripeClient again(ip);
    EXPECT_EQ(again.read_register(0, reg::ACQ_TIME), 42u);
    EXPECT_EQ(chain.sessions(), 2u);
    EXPECT_EQ(again.stream().size(), 2920u);  // the new session started at port 8000
}

// A fresh connection on a port of a live session makes the chain close all four old connections
// and end that session. The newcomer then counts as the first connection of the next one.
TEST(sim_chain_stream, a_new_connection_on_a_busy_port_replaces_the_session) {
    const std::string ip = "127.0.10.17";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient old(ip);
    old.write_register(0, reg::ACQ_TIME, {9});
    ASSERT_TRUE(chain.wait_connected(3s));
    const int intruder = connect_to(ip, 8002);
    ASSERT_GE(intruder, 0);
    for (unsigned p = 0; p < 4; ++p) {
        EXPECT_TRUE(old.sees_close(p, 3s)) << "port " << 8000 + p;
    }
    ASSERT_TRUE(chain.wait_until([&] { return !chain.connected(); }, 3s));
    // The intruder is the first connection of the next session.
    int others[3];
    for (unsigned i = 0; i < 3; ++i) {
        // Ports 8000, 8001 and 8003 complete the session, because the intruder already holds 8002.
        others[i] = connect_to(ip, static_cast<uint16_t>(i < 2 ? 8000 + i : 8003));
        ASSERT_GE(others[i], 0);
    }
    ASSERT_TRUE(chain.wait_connected(3s));
    EXPECT_EQ(chain.sessions(), 2u);
    const auto request = encode_read(0, 0x34, reg::ACQ_TIME, 1);
    ASSERT_EQ(send(others[0], request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    std::vector<uint8_t> stripe(2920);
    std::size_t got = 0;
    while (got < stripe.size()) {
        pollfd p{others[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 3000), 1);
        const ssize_t n = recv(others[0], stripe.data() + got, stripe.size() - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::vector<uint8_t>(stripe.begin(), stripe.begin() + 5),
              (std::vector<uint8_t>{0xAA, 0xEE, 0xD0, 0x00, 0x34}));
    // The answer's word starts at byte 8 and is big-endian. It reads 9, the value the replaced
    // session wrote, so board state survives the replacement.
    EXPECT_EQ(be32(stripe.data() + 8), 9u);
    close(intruder);
    for (int fd : others) {
        close(fd);
    }
}

// inject_raw puts bytes into the stream without framing. inject_frame builds a frame from code,
// board, payload and packet id. A 3-byte payload is refused with invalid_argument, while an 8-byte
// one is accepted.
TEST(sim_chain_stream, injected_bytes_and_frames_keep_their_place) {
    const std::string ip = "127.0.10.11";
    SimChain chain(options_for(ip, 2));
    chain.start();
    StripeClient host(ip);
    ASSERT_TRUE(chain.wait_connected(3s));
    // The raw bytes contain 0xAA 0xEE, the start of every frame, so the client must skip this
    // false start and still find the real frame.
    const std::vector<uint8_t> raw = {0x01, 0x02, 0xAA, 0xEE, 0x03};
    chain.inject_raw(raw);
    chain.inject_frame(0xD4, 1, {0, 0, 0, 5, 0, 0, 0, 1}, 0x09);
    EXPECT_THROW(chain.inject_frame(0xD4, 1, {1, 2, 3}), std::invalid_argument);
    auto f = host.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 0xD4);
    EXPECT_EQ(f->board, 1);
    EXPECT_EQ(f->packet_id, 0x09);
    EXPECT_EQ(f->payload, (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 1}));
    // The raw bytes come first, followed by the frame or by padding that
    // completed their stripe before the frame was queued.
    const auto& stream = host.stream();
    const auto at = std::search(stream.begin(), stream.end(), raw.begin(), raw.end());
    ASSERT_NE(at, stream.end());
    const auto frame_at = stream.begin() + static_cast<std::ptrdiff_t>(f->offset);
    // The five raw bytes must end before the frame begins, and only zero padding may lie between
    // them.
    ASSERT_LE(at + 5, frame_at);
    EXPECT_TRUE(std::all_of(at + 5, frame_at, [](uint8_t b) { return b == 0; }));
}

// Both hand-made requests are counted as malformed and get no answer. The count is polled because
// it is updated asynchronously.
TEST(sim_chain_stream, malformed_requests_are_counted_and_ignored) {
    const std::string ip = "127.0.10.12";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    host.send({0xDD, 0xAA, 0xAA, 0xEE, 0xD7, 0x00, 0x01, 0x00, 0x01, 0x00, 0xDD, 0x55});
    host.send({0xDD, 0xAA, 0xAA, 0xEE, 0xD1, 0x00, 0x02, 0x05, 0x02, 0x00, 0x01, 0xDD, 0x55});
    ASSERT_TRUE(chain.wait_until([&] { return chain.malformed_requests() == 2; }, 3s));
    // Any byte sequence at all: the chain keeps serving and its stream stays
    // whole stripes (the client would fail on a short one).
    vxnsim::Rng rng(2024);
    std::vector<uint8_t> noise(200000);
    for (auto& b : noise) {
        const uint64_t r = rng.next();
        b = (r & 3) == 0 ? 0xDD : static_cast<uint8_t>(r >> 8);
    }
    host.send(noise);
    // A valid read sent after 200000 noise bytes must still be answered, with up to 5 s allowed.
    host.send(encode_read(0, 0x5A, 0, 1));
    auto a = host.answer(0x5A, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->word(0), 0x00040201u);
    EXPECT_GT(chain.malformed_requests(), 2u);
    // No sequence in the noise may have started an acquisition.
    EXPECT_EQ(chain.acquisitions_started(), 0u);
}

// ---------------------------------------------------------------------
// acquisitions

struct ModeCase {
    std::string name;
    AcquisitionSetup setup;
    // The spectrum depth that count_frame uses to size the records of 0xD2 and 0xD6 frames. It
    // must match what the mode's config produces.
    unsigned depth;
    // Points to the DataCounters field that this mode must increase on every board.
    uint64_t DataCounters::*kind;
    bool timed;  // lasts long enough to see the running bit
};

// Reads everything until the chain's acquisition ended and the received
// data equals what the chain says it sent; then checks nothing follows.
void receive_all(SimChain& chain, StripeClient& host, unsigned boards, unsigned depth,
                 std::map<unsigned, DataCounters>& got, std::vector<Frame>* frames = nullptr) {
    // Waits for the end first, so the loop compares against the counts the chain reports after the
    // acquisition.
    ASSERT_TRUE(chain.wait_acquisition_end(10s));
    // DataCounters equality covers every field, so frames, events, statistics and bins must all
    // match for every board.
    const auto matches = [&] {
        for (unsigned b = 0; b < boards; ++b) {
            if (got[b] != chain.sent(b)) {
                return false;
            }
        }
        return true;
    };
    while (!matches()) {
        auto f = host.next_frame(5s);
        // On a timeout, this reports the received and sent counts of each board before the
        // assertion below fails.
        if (!f) {
            for (unsigned b = 0; b < boards; ++b) {
                const DataCounters s = chain.sent(b);
                ADD_FAILURE() << "board " << b << " got frames " << got[b].frames << " events "
                              << got[b].list_events << " stats " << got[b].list_stats
                              << " sent frames " << s.frames << " events " << s.list_events
                              << " stats " << s.list_stats;
            }
        }
        ASSERT_TRUE(f) << "data missing";
        ASSERT_LT(f->board, boards);
        count_frame(*f, depth, got);
        if (frames) {
            frames->push_back(std::move(*f));
        }
    }
    // An answer now must be the next frame: nothing was duplicated.
    host.send(encode_read(0, 0xF0, reg::ACQ_CONTROL, 1));
    auto a = host.next_frame(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0xD0);
    EXPECT_EQ(a->packet_id, 0xF0);
    EXPECT_EQ(a->word(0) & 4u, 0u) << "running bit after the end";
}

// One chain runs the six modes in turn. Each case must deliver exactly the counts sent, end one
// more acquisition, and increase its mode's counter on both boards.
TEST(sim_chain_acquisition, every_mode_delivers_exactly_what_was_sent) {
    const std::vector<ModeCase> cases = {
        {"single spectrum, depth 1024",
         {0x1000, 0, 0, 300, 100},
         1024,
         &DataCounters::spectrum_records,
         true},
        {"timed map, 3 points of 100 ms, depth 2048",
         {0x0801, 0, 3, 300, 100},
         2048,
         &DataCounters::map_records,
         true},
        {"triggered map, 2 points on rising edges",
         {0x1002, 0, (1u << 24) | (1u << 25) | 2, 0, 0},
         1024,
         &DataCounters::map_records,
         true},
        {"waveform, 2 x 16384 samples, decimation 2",
         {0x000B, 1, 0, 1000, 1},
         4096,
         &DataCounters::waveform_samples,
         false},
        {"list", {0x0004, 0, 0, 250, 100}, 4096, &DataCounters::list_events, true},
        {"list-wave, 8 samples per event",
         {0x0006, 7, 0, 200, 100},
         4096,
         &DataCounters::listwave_units,
         true},
    };
    const std::string ip = "127.0.10.13";
    auto o = options_for(ip, 2);
    // A count rate of 20000 and an auxiliary period of 40 ms are used for every case below.
    o.count_rate = 20000;
    o.aux_period_ms = 40;
    SimChain chain(o);
    chain.start();
    StripeClient host(ip);
    unsigned acquisitions = 0;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters accumulate over the cases, so got starts from the totals before this case.
        // After receive_all it equals the new cumulative totals.
        const DataCounters before0 = chain.sent(0), before1 = chain.sent(1);
        std::map<unsigned, DataCounters> got = {{0, before0}, {1, before1}};
        configure_and_start(host, 2, c.setup);
        ++acquisitions;
        // Untimed cases such as the waveform may finish before a read could see the running bit.
        if (c.timed) {
            EXPECT_EQ(host.read_register(1, reg::ACQ_CONTROL) & 4u, 4u);
        }
        receive_all(chain, host, 2, c.depth, got);
        EXPECT_EQ(chain.acquisitions_ended(), acquisitions);
        for (unsigned b = 0; b < 2; ++b) {
            EXPECT_GT(chain.sent(b).*c.kind, (b ? before1 : before0).*c.kind) << "board " << b;
        }
    }
    // Only the waveform case produces samples: 2 × 16384 on board 0 over the whole run.
    EXPECT_EQ(chain.sent(0).waveform_samples, 2u * 16384);
}

// The snapshot reports listening ports, faults, sessions, counts and per-board totals at one
// moment. These must agree with the separate accessors and with what the host received.
TEST(sim_chain_snapshot, statistics_and_faults_of_one_moment_agree_with_the_host) {
    const std::string ip = "127.0.92.1";
    SimChain chain(options_for(ip, 2));
    // Refused before start(), port 8003 is never opened, so the snapshot shows it not listening.
    chain.set_port_refused(8003, true);  // before start: the port is never opened
    chain.start();
    vxnsim::ChainSnapshot s = chain.snapshot();
    EXPECT_EQ(s.listening, (std::array<bool, 4>{true, true, true, false}));
    EXPECT_EQ(s.faults.refused_ports, (std::array<bool, 4>{false, false, false, true}));
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.sessions, 0u);
    EXPECT_EQ(s.sent.size(), 2u);
    chain.set_port_refused(8003, false);
    // Clearing the refusal opens the port asynchronously, so the test polls until it listens.
    ASSERT_TRUE(chain.wait_until([&] { return chain.snapshot().listening[3]; }, 3s));

    auto host = std::make_unique<StripeClient>(ip);
    ASSERT_TRUE(chain.wait_connected(3s));
    host->send({0xDD, 0xAA, 0xAA, 0xEE, 0xD7, 0x00, 0x01, 0x00, 0x01, 0x00, 0xDD, 0x55});
    // The chain is fresh, so the received counts start empty.
    std::map<unsigned, DataCounters> got;
    configure_and_start(*host, 2, {0x0004, 0, 0, 200, 100});  // list mode, 200 ms
    receive_all(chain, *host, 2, 4096, got);
    s = chain.snapshot();
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.sessions, 1u);
    EXPECT_EQ(s.malformed_requests, 1u);
    // The request count must equal the length of the request log.
    EXPECT_EQ(s.requests, chain.requests().size());
    EXPECT_EQ(s.acquisitions_started, 1u);
    EXPECT_EQ(s.acquisitions_ended, 1u);
    EXPECT_FALSE(s.acquiring);
    EXPECT_GT(s.stripes_sent, 0u);
    EXPECT_EQ(s.listening, (std::array<bool, 4>{true, true, true, true}));
    ASSERT_EQ(s.sent.size(), 2u);
    for (unsigned b = 0; b < 2; ++b) {
        EXPECT_EQ(s.sent[b], got[b]) << "board " << b;
        EXPECT_GT(s.sent[b].list_events, 0u);
    }
    EXPECT_EQ(s.sent_total(), chain.sent_total());

    // These fault settings are changed only after the data was checked. The test only reads them
    // back from the snapshot.
    chain.set_silence(vxnsim::Silence::slaves_only);
    chain.set_write_answer(5u);
    chain.set_answer_delay(30ms);
    chain.set_memory_full(true);
    chain.set_garbage_between_frames(true);
    chain.set_split_frames(true, 5);
    const vxnsim::ChainFaults f = chain.snapshot().faults;
    EXPECT_EQ(f.silence, vxnsim::Silence::slaves_only);
    EXPECT_EQ(f.write_answer, 5u);
    EXPECT_EQ(f.answer_delay, 30ms);
    EXPECT_TRUE(f.memory_full);
    EXPECT_TRUE(f.garbage_between_frames);
    EXPECT_TRUE(f.split_frames);
    EXPECT_EQ(f.split_bytes_before, 5u);

    // Destroying the client closes its connections. The session ends without a new one being
    // counted, so sessions stays 1.
    host.reset();
    ASSERT_TRUE(chain.wait_until([&] { return !chain.snapshot().connected; }, 3s));
    EXPECT_EQ(chain.snapshot().sessions, 1u);
}

TEST(sim_chain_acquisition, stop_ends_with_the_last_data_of_every_board) {
    const std::string ip = "127.0.10.14";
    SimChain chain(options_for(ip, 2));
    chain.start();
    StripeClient host(ip);
    // An ACQ_TIME of 0 keeps list mode running until a stop is written.
    configure_and_start(host, 2, {0x0004, 0, 0, 0, 50});  // list mode until stopped
    ASSERT_TRUE(chain.wait_until([&] { return chain.sent_total().list_stats >= 4; }, 5s));
    // Writing 2 to ACQ_CONTROL on board 0 stops the whole chain.
    host.write_register(0, reg::ACQ_CONTROL, {2});
    std::map<unsigned, DataCounters> got;
    std::vector<Frame> frames;
    receive_all(chain, host, 2, 4096, got, &frames);
    // The last statistics packet of each board says "last data".
    for (unsigned b = 0; b < 2; ++b) {
        const uint8_t* last_marker = nullptr;
        for (const Frame& f : frames) {
            if (f.board != b || f.code != 0xD4) {
                continue;
            }
            // List payloads are walked as in count_frame for 0xD4. A unit with the top two bits
            // set in bytes 0 and 4 starts a 136-byte statistics packet, and any other unit is an
            // 8-byte event.
            for (std::size_t at = 0; at + 8 <= f.payload.size();) {
                const uint8_t* u = f.payload.data() + at;
                const bool marker = (u[0] & 0xC0) == 0xC0 && (u[4] & 0xC0) == 0xC0;
                if (marker) {
                    last_marker = u;
                }
                at += marker ? 136 : 8;
            }
        }
        ASSERT_NE(last_marker, nullptr);
        // Only the last statistics packet of each board is checked: bit 0x08 of its second byte
        // must be 0.
        EXPECT_EQ(last_marker[1] & 0x08, 0) << "board " << b;
    }
}

// A host that stops and starts again at once: the run command arrives while
// the stopped acquisition's last data still waits behind unread data. The
// board runs it once that data has left, instead of ignoring it.
TEST(sim_chain_acquisition, run_command_right_after_a_stop_runs_once_the_last_data_left) {
    const std::string ip = "127.0.10.17";
    auto o = options_for(ip, 1);
    // Data at full speed fills the four connections quickly while the host reads nothing.
    o.count_rate = vxnsim::as_fast_as_possible;
    SimChain chain(o);
    chain.start();
    StripeClient host(ip);
    configure_and_start(host, 1, {0x0004, 0, 0, 0, 50});  // list mode until stopped
    ASSERT_TRUE(chain.wait_until([&] { return chain.sent_total().list_events > 0; }, 5s));
    // Nothing is read meanwhile: the list data fills the connections.
    host.send(encode_write(0, 0x30, reg::ACQ_CONTROL, {2}));
    host.send(encode_write(0, 0x31, reg::MODE_CONFIG, {0x1000, 0}));  // single spectrum
    host.send(encode_write(0, 0x32, reg::ACQ_TIME, {200}));
    host.send(encode_write(0, 0x33, reg::TIME_PER_SPECTRUM, {100}));
    host.send(encode_write(0, 0x34, reg::ACQ_CONTROL, {1}));
    uint64_t spectra = 0;
    const auto done = [&] {
        return chain.acquisitions_ended() == 2 && spectra > 0 &&
               spectra == chain.sent(0).spectrum_records;
    };
    // 30 s allows the unread list data to drain before the spectrum can follow.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) {
        // List frames are read and dropped. Each 0xD2 record here is 2 × 1024 + 128 = 2176 bytes.
        if (auto f = host.next_frame(200ms); f && f->code == 0xD2)
            spectra += f->payload.size() / (2 * 1024 + 128);
    }
    EXPECT_EQ(chain.acquisitions_started(), 2u);
    EXPECT_EQ(chain.acquisitions_ended(), 2u);
    EXPECT_GT(spectra, 0u);
}

TEST(sim_chain_acquisition, disabled_board_sends_nothing) {
    const std::string ip = "127.0.10.15";
    SimChain chain(options_for(ip, 2));
    chain.start();
    StripeClient host(ip);
    // Bit 31 of MAP_GATING on board 1 disables that board: it never runs and sends nothing.
    host.write_register(1, reg::MAP_GATING, {0x80000000});
    // Address 161 configures both boards at once. Only the master, board 0, is told to run.
    host.write_register(161, reg::MODE_CONFIG, {0x1000});
    host.write_register(161, reg::ACQ_TIME, {200});
    host.write_register(161, reg::TIME_PER_SPECTRUM, {100});
    host.write_register(0, reg::ACQ_CONTROL, {1});
    EXPECT_EQ(host.read_register(0, reg::ACQ_CONTROL) & 4u, 4u);
    EXPECT_EQ(host.read_register(1, reg::ACQ_CONTROL) & 4u, 0u);
    std::map<unsigned, DataCounters> got;
    receive_all(chain, host, 2, 1024, got);
    // A 200 ms acquisition at 100 ms per spectrum gives board 0 exactly 2 spectrum records.
    EXPECT_EQ(chain.sent(0).spectrum_records, 2u);
    // Every counter of the disabled board stays at zero.
    EXPECT_EQ(chain.sent(1), DataCounters{});
}

TEST(sim_chain_acquisition, reset_stops_at_once_and_skips_one_stripe_of_padding) {
    const std::string ip = "127.0.10.16";
    auto o = options_for(ip, 1);
    o.count_rate = vxnsim::as_fast_as_possible;
    SimChain chain(o);
    chain.start();
    StripeClient host(ip);
    configure_and_start(host, 1, {0x0004, 0, 0, 0, 100});
    // More than 100000 events ensures the connections hold much unsent data when the reset
    // arrives.
    ASSERT_TRUE(chain.wait_until([&] { return chain.sent_total().list_events > 100000; }, 5s));
    host.send(reset_sequence);
    ASSERT_TRUE(chain.wait_acquisition_end(5s));
    // The reset is logged as a request of its own kind, and it is the last one served.
    EXPECT_EQ(chain.requests().back().kind, Request::Kind::reset);
    host.send(encode_read(0, 0x44, reg::ACQ_CONTROL, 1));
    // Somewhere after the data already cut into stripes comes a whole stripe
    // of padding; after it, only the answer. What is ahead of it is whatever
    // the four connections' socket buffers took before the reset was
    // served, which on a loaded machine can be tens of megabytes: up to
    // 20000 stripes (58 MB) are read.
    bool padding_seen = false;
    // Stripes are read until an all-zero stripe, the padding that follows the data already cut
    // before the reset.
    for (int i = 0; i < 20000 && !padding_seen; ++i) {
        auto s = host.read_stripe(3s);
        ASSERT_TRUE(s);
        padding_seen = std::all_of(s->begin(), s->end(), [](uint8_t b) { return b == 0; });
    }
    ASSERT_TRUE(padding_seen);
    // The stream length at the end of the padding stripe. The answer must begin at or after it.
    const std::size_t padding_end = host.stream().size();
    auto a = host.answer(0x44);
    ASSERT_TRUE(a);
    EXPECT_GE(a->offset, padding_end);
    // Bits 0 and 1 (the run and stop values written by the host) and the running bit 4 must all be
    // clear after the reset.
    EXPECT_EQ(a->word(0) & 7u, 0u);
    EXPECT_FALSE(chain.acquiring());
}

}  // namespace
