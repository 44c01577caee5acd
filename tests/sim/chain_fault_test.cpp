// Faults switched on a running chain, as a host meets them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "host_helpers.h"
#include "stripe_client.h"
#include "vxnsim/sim_chain.h"
#include "vxnsim/wire.h"

namespace {

using namespace simtest;
using vxnsim::Silence;
using vxnsim::SimChain;
using Clock = std::chrono::steady_clock;

TEST(sim_chain_faults, silent_boards_do_not_answer) {
    struct Case {
        Silence silence;
        bool master_answers;
    };
    // Each case silences some boards, sends one read to board 0 and one to board 1, then lifts the
    // silence and sends a probe to board 1, so the first frame that arrives shows which of the
    // earlier reads were answered.
    const std::string ip = "127.0.10.20";
    SimChain chain(options_for(ip, 2));
    chain.start();
    StripeClient host(ip);
    uint8_t id = 1;
    // The all_boards case runs first, then slaves_only; ids keep counting up across both cases.
    for (const Case& c : {Case{Silence::all_boards, false}, Case{Silence::slaves_only, true}}) {
        SCOPED_TRACE(c.master_answers ? "slaves only" : "all boards");
        chain.set_silence(c.silence);
        const uint8_t to_master = id++, to_slave = id++;
        host.send(encode_read(0, to_master, 0, 1));
        host.send(encode_read(1, to_slave, 0, 1));
        // Each request takes the next id from 1 up, so id - 1 is the number of requests sent so
        // far: in the second case ids 1 to 5 have gone out and the wait is for 5.
        ASSERT_TRUE(chain.wait_requests(id - 1, 3s));
        // The silence is lifted only after the chain has counted both reads, so the silenced reads
        // meet the fault and the probe does not.
        chain.set_silence(Silence::none);
        const uint8_t probe = id++;
        host.send(encode_read(1, probe, 0, 1));
        auto f = host.next_frame();
        ASSERT_TRUE(f);
        // Under all_boards neither earlier read is answered and the probe's answer comes first;
        // under slaves_only board 0's answer comes before the probe's.
        EXPECT_EQ(f->packet_id, c.master_answers ? to_master : probe);
        if (c.master_answers) {
            auto p = host.next_frame();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->packet_id, probe);
        }
    }
}

TEST(sim_chain_faults, write_refused_with_another_word) {
    const std::string ip = "127.0.10.21";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    // With a write answer set, the chain answers a write with that word and leaves the register
    // unchanged; std::nullopt turns the normal acknowledgement back on.
    chain.set_write_answer(0u);
    host.send(encode_write(0, 0x61, reg::ACQ_TIME, {1000}));
    auto refused = host.answer(0x61);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 0xD0);  // one word under the write's id: what the host hands on
    // Four bytes is exactly one 32-bit word of payload.
    ASSERT_EQ(refused->payload.size(), 4u);
    EXPECT_EQ(refused->word(0), 0u);
    EXPECT_EQ(chain.register_value(0, reg::ACQ_TIME), 0u);
    chain.set_write_answer(std::nullopt);
    host.send(encode_write(0, 0x62, reg::ACQ_TIME, {1000}));
    auto ok = host.answer(0x62);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->code, 0xD1);
    EXPECT_EQ(chain.register_value(0, reg::ACQ_TIME), 1000u);
}

TEST(sim_chain_faults, reads_acknowledged_instead_of_answered) {
    const std::string ip = "127.0.10.30";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    // While the flag is on, a read gets the empty 0xD1 acknowledgement that a write gets, not the
    // 0xD0 answer with data.
    chain.set_read_acknowledged(true);
    host.send(encode_read(0, 0x71, vxnsim::reg::FW_RELEASE, 1));
    auto acknowledged = host.answer(0x71);
    ASSERT_TRUE(acknowledged);
    EXPECT_EQ(acknowledged->code, 0xD1);
    EXPECT_TRUE(acknowledged->payload.empty());
    chain.set_read_acknowledged(false);
    host.send(encode_read(0, 0x72, vxnsim::reg::FW_RELEASE, 1));
    auto read = host.answer(0x72);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, 0xD0);
    // Once the flag is off, the same read carries its one requested word again.
    EXPECT_EQ(read->payload.size(), 4u);
}

TEST(sim_chain_faults, answers_delayed) {
    const std::string ip = "127.0.10.22";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    chain.set_answer_delay(300ms);
    // The clock starts before either send, so `waited` covers both answers under one 300 ms delay;
    // the answers must still come in the order they were asked.
    const auto sent = Clock::now();
    host.send(encode_read(0, 0x01, 0, 1));
    host.send(encode_read(0, 0x02, 0, 1));
    auto first = host.next_frame();
    auto second = host.next_frame();
    const auto waited = Clock::now() - sent;
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->packet_id, 0x01);
    EXPECT_EQ(second->packet_id, 0x02);
    EXPECT_GE(waited, 300ms);
    chain.set_answer_delay(0ms);
    const auto again = Clock::now();
    // With the delay back at zero, a full read round trip has to finish well inside the old delay.
    host.read_register(0, 0);
    EXPECT_LT(Clock::now() - again, 300ms);
}

TEST(sim_chain_faults, refused_port_rejects_connections) {
    const std::string ip = "127.0.10.23";
    SimChain chain(options_for(ip));
    chain.start();
    // The chain serves the four ports 8000 + 0..3, so 8004 is rejected before anything changes.
    EXPECT_THROW(chain.set_port_refused(8004, true), std::invalid_argument);
    chain.set_port_refused(8001, true);
    ASSERT_FALSE(chain.listening(8001)) << "in force when the call returns";
    EXPECT_TRUE(chain.listening(8000));
    const int fd = connect_to(ip, 8001);
    EXPECT_LT(fd, 0);
    // errno is read right after the failed connect, before any other call can overwrite it.
    EXPECT_EQ(errno, ECONNREFUSED);
    // A client needs every port, so a single refused port makes its constructor throw.
    EXPECT_THROW(StripeClient{ip}, std::runtime_error);
    chain.set_port_refused(8001, false);
    ASSERT_TRUE(chain.listening(8001)) << "in force when the call returns";
    StripeClient host(ip);
    // Register 0 reads the same value here as in the other tests, which shows the new session
    // works normally.
    EXPECT_EQ(host.read_register(0, 0), 0x00040201u);
}

TEST(sim_chain_faults, dropped_connections_close_the_session) {
    const std::string ip = "127.0.10.24";
    SimChain chain(options_for(ip));
    chain.start();
    {
        StripeClient host(ip);
        ASSERT_TRUE(chain.wait_connected(3s));
        chain.drop_connections();
        for (unsigned p = 0; p < 4; ++p) {
            EXPECT_TRUE(host.sees_close(p, 3s)) << "port " << 8000 + p;
        }
    }
    // A new client waits for the chain itself to see the old session end, so it is never taken for
    // the old one.
    ASSERT_TRUE(chain.wait_until([&] { return !chain.connected(); }, 3s));
    StripeClient host(ip);
    EXPECT_EQ(host.read_register(0, 0), 0x00040201u);
}

TEST(sim_chain_faults, a_host_that_stops_reading_holds_up_neither_drop_nor_stop) {
    const std::string ip = "127.0.10.29";
    auto o = options_for(ip);
    o.count_rate = vxnsim::as_fast_as_possible;
    SimChain chain(o);
    chain.start();
    // 1 MiB: more than a host's receive buffers hold unread, so the chain's
    // writes back up, and less than its own buffers take before it waits.
    const auto backed_up = [&] { return chain.stripes_sent() * 2920 > (1u << 20); };
    {
        StripeClient host(ip);
        // The host never reads these frames, so the chain's sends block once both sides' buffers
        // are full.
        configure_and_start(host, 1, {0x0004, 0, 0, 0, 100});  // list mode until stopped
        ASSERT_TRUE(chain.wait_until(backed_up, 5s));
        // The drop has to finish even though the chain's writer is stuck on a full socket.
        chain.drop_connections();
        for (unsigned p = 0; p < 4; ++p) {
            EXPECT_TRUE(host.sees_close(p, 5s)) << "port " << 8000 + p;
        }
    }
    ASSERT_TRUE(chain.wait_until([&] { return !chain.connected(); }, 3s));
    StripeClient host(ip);
    // The acquisition started by the dropped session is still running, so the new session resets
    // it and waits for its end before reading.
    host.send(reset_sequence);
    ASSERT_TRUE(chain.wait_acquisition_end(5s));
    EXPECT_EQ(host.read_register(0, 0), 0x00040201u);
    configure_and_start(host, 1, {0x0004, 0, 0, 0, 100});
    const uint64_t before = chain.stripes_sent();
    ASSERT_TRUE(
        chain.wait_until([&] { return chain.stripes_sent() - before > 360; }, 5s));  // 1 MiB
    // The second acquisition again goes unread; stop() must still return, leave the chain not
    // serving and close the host's sockets.
    chain.stop();
    EXPECT_FALSE(chain.serving());
    EXPECT_TRUE(host.sees_close(0, 5s));
}

// Starts an acquisition and returns the status bytes of its records (0xD2)
// or statistics packets (0xD4).
std::vector<uint8_t> status_bytes(StripeClient& host, SimChain& chain, uint8_t code,
                                  const AcquisitionSetup& setup) {
    // The number of records or statistics packets to collect is the change in the chain's own sent
    // counters for board 0 over this acquisition, not a fixed count.
    std::vector<uint8_t> out;
    const auto kind_count = [&] {
        const auto s = chain.sent(0);
        return code == 0xD2 ? s.spectrum_records : s.list_stats;
    };
    const std::size_t before = kind_count();
    configure_and_start(host, 1, setup);
    EXPECT_TRUE(chain.wait_acquisition_end(5s));
    const std::size_t expected = kind_count() - before;
    // If a frame is missing the loop stops early, and the short result then fails the callers'
    // size checks.
    while (out.size() < expected) {
        auto f = host.next_frame();
        if (!f) {
            ADD_FAILURE() << "data missing";
            break;
        }
        if (f->code != code) {
            continue;
        }
        // A spectrum record carries its status byte at payload offset 59, one per 0xD2 frame.
        if (code == 0xD2) {
            out.push_back(f->payload[59]);
            continue;
        }
        // A statistics frame is scanned in 8-byte units: when bytes 0 and 4 of a unit both have
        // their top two bits set, a 136-byte block starts there with its status byte at offset 67;
        // otherwise the scan moves on 8 bytes.
        for (std::size_t at = 0; at + 8 <= f->payload.size();) {
            const uint8_t* u = f->payload.data() + at;
            if ((u[0] & 0xC0) == 0xC0 && (u[4] & 0xC0) == 0xC0) {
                out.push_back(u[67]);
                at += 136;
            } else {
                at += 8;
            }
        }
    }
    return out;
}

TEST(sim_chain_faults, memory_full_bits_in_records_and_statistics_packets) {
    const std::string ip = "127.0.10.25";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    // The memory-full fault must show up in both spectrum records and list statistics, and
    // clearing it must clear the bits again.
    chain.set_memory_full(true);
    const auto records = status_bytes(host, chain, 0xD2, {0x1000, 0, 0, 200, 100});
    EXPECT_EQ(records.size(), 2u);
    for (uint8_t s : records) {
        EXPECT_EQ(s & 0x0C, 0x0C);  // what a spectrum decoder tests
    }
    const auto list = status_bytes(host, chain, 0xD4, {0x0004, 0, 0, 200, 100});
    EXPECT_EQ(list.size(), 2u);
    for (uint8_t s : list) {
        EXPECT_NE(s & 0x1C, 0);  // what a list decoder tests
    }
    chain.set_memory_full(false);
    for (uint8_t s : status_bytes(host, chain, 0xD2, {0x1000, 0, 0, 100, 100})) {
        EXPECT_EQ(s & 0x0C, 0);
    }
}

TEST(sim_chain_faults, skipped_packet_count_on_one_board) {
    const std::string ip = "127.0.10.26";
    SimChain chain(options_for(ip, 2));
    chain.start();
    StripeClient host(ip);
    // Board 1's packet count skips a value, so its records count 2, 3, 4 while board 0's count 1,
    // 2, 3.
    chain.skip_packet_count(1u);
    configure_and_start(host, 2, {0x1000, 0, 0, 300, 100});
    ASSERT_TRUE(chain.wait_acquisition_end(5s));
    std::map<unsigned, std::vector<uint16_t>> counts;
    // The map's operator[] creates an empty list for a board the first time it is used, so the
    // loop condition can read both boards before any record arrives.
    while (counts[0].size() < 3 || counts[1].size() < 3) {
        auto f = host.next_frame();
        ASSERT_TRUE(f);
        if (f->code == 0xD2) {
            // The packet count is the upper 16 bits of the record's first word.
            counts[f->board].push_back(static_cast<uint16_t>(f->word(0) >> 16));
        }
    }
    EXPECT_EQ(counts[0], (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(counts[1], (std::vector<uint16_t>{2, 3, 4}));
}

TEST(sim_chain_faults, garbage_between_frames_holds_no_header) {
    const std::string ip = "127.0.10.27";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    ASSERT_TRUE(chain.wait_connected(3s));
    chain.set_garbage_between_frames(true);
    const auto& garbage = SimChain::garbage_bytes();
    for (uint8_t id = 1; id <= 3; ++id) {
        host.send(encode_read(0, id, 0, 1));
        auto a = host.answer(id);
        ASSERT_TRUE(a);
        // The garbage lies right before each answer's header in the host's stream, so the answer
        // can't start any earlier than the garbage's length.
        ASSERT_GE(a->offset, garbage.size());
        EXPECT_TRUE(std::equal(
            garbage.begin(), garbage.end(),
            host.stream().begin() + static_cast<std::ptrdiff_t>(a->offset - garbage.size())));
    }
    // Every 3-byte window of the garbage is checked, so nowhere in it is 0xAA 0xEE followed by a
    // byte whose high nibble is 0xD.
    for (std::size_t i = 0; i + 3 <= garbage.size(); ++i) {
        EXPECT_FALSE(garbage[i] == 0xAA && garbage[i + 1] == 0xEE && (garbage[i + 2] >> 4) == 0xD);
    }
}

TEST(sim_chain_faults, split_frames_straddle_a_stripe_boundary) {
    const std::string ip = "127.0.10.28";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    ASSERT_TRUE(chain.wait_connected(3s));
    // Splitting with zero bytes before the stripe boundary is rejected.
    EXPECT_THROW(chain.set_split_frames(true, 0), std::invalid_argument);
    chain.set_split_frames(true, 3);
    for (uint8_t id = 1; id <= 2; ++id) {
        host.send(encode_read(0, id, 0, 1));
        auto a = host.answer(id);
        ASSERT_TRUE(a);
        // 2917 is 2920 - 3: each frame starts 3 bytes before its stripe ends, so its header runs
        // on into the next stripe, which goes out on the next port.
        EXPECT_EQ(a->offset % 2920, 2917u);  // header split between two ports
        EXPECT_EQ(a->word(0), 0x00040201u);
    }
    configure_and_start(host, 1, {0x1000, 0, 0, 200, 100});
    ASSERT_TRUE(chain.wait_acquisition_end(5s));
    unsigned records = 0;
    while (records < 2) {
        auto f = host.next_frame();
        ASSERT_TRUE(f);
        // Every frame in the acquisition, not only the records, must start at the split point.
        EXPECT_EQ(f->offset % 2920, 2917u);
        records += f->code == 0xD2;
    }
}

// Up to `n` bytes from one connection, as they come within the time.
std::vector<uint8_t> receive(int fd, std::size_t n, std::chrono::milliseconds timeout) {
    // The receive loop stops and returns whatever it has when the deadline passes, poll reports no
    // readable data, the peer closes, or recv fails; with n == 0 it returns an empty vector.
    const auto deadline = Clock::now() + timeout;
    std::vector<uint8_t> got(n);
    std::size_t have = 0;
    while (have < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        const ssize_t r = recv(fd, got.data() + have, n - have, 0);
        if (r <= 0) {
            break;
        }
        have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
}

TEST(sim_chain_faults, stream_held_after_an_answer) {
    const std::string ip = "127.0.92.131";
    SimChain chain(options_for(ip));
    chain.start();
    StripeClient host(ip);
    ASSERT_TRUE(chain.wait_connected(3s));
    // The answer lambda builds the exact bytes a read of register 0 brings back, to compare with
    // the raw socket bytes.
    const auto answer = [](uint8_t id) {
        return vxnsim::wire::make_frame(0xD0, 0, id, {0x00040201});
    };
    chain.hold_after_next_answer();
    host.send(encode_read(0, 0x31, 0, 1));
    // The session's first stripe, on port 8000, begins with the answer and
    // nothing follows it.
    EXPECT_EQ(receive(host.fd(0), answer(0x31).size(), 3s), answer(0x31));
    EXPECT_TRUE(chain.stream_held());
    host.send(encode_read(0, 0x32, 0, 1));
    // The second read has reached the chain, yet a non-blocking recv finds nothing on port 0,
    // which shows the stream is held.
    ASSERT_TRUE(chain.wait_requests(2, 3s));
    uint8_t byte = 0;
    EXPECT_EQ(recv(host.fd(0), &byte, 1, MSG_DONTWAIT), -1) << "the second answer waits";

    // On release the second answer follows the first in the same stripe, and
    // padding completes it.
    chain.release_stream();
    EXPECT_FALSE(chain.stream_held());
    std::vector<uint8_t> rest = answer(0x32);
    // Zero padding fills the rest of the first 2920-byte stripe behind the two answers.
    rest.resize(2920 - answer(0x31).size(), 0x00);
    EXPECT_EQ(receive(host.fd(0), rest.size(), 3s), rest);
    // A hold cancelled before it began holds nothing back.
    chain.hold_after_next_answer();
    chain.release_stream();
    host.send(encode_read(0, 0x33, 0, 1));
    std::vector<uint8_t> next = answer(0x33);
    next.resize(2920, 0x00);
    EXPECT_EQ(receive(host.fd(1), next.size(), 3s), next);
    EXPECT_FALSE(chain.stream_held());
}

}  // namespace
