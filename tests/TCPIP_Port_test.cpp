// The TCP connection to a master. Addresses 127.0.22.x and 127.0.82.x.
#include "TCPIP_Port.h"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>

#include "answer_registry.h"
#include "boards.h"
#include "frame_finder.h"
#include "register_map.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<unsigned char>;

// What owns a connection: a registry of its own for the requests and a sink
// that keeps the received bytes until the test takes them.
struct port_owner {
    answer_registry answers;
    std::mutex mutex;
    bytes received;
    std::atomic<int> lost{0};

    port_links links() {
        port_links l;
        l.answers = &answers;
        l.deliver = [this](const byte_source& take) {
            std::lock_guard<std::mutex> lock(mutex);
            take(received);
        };
        l.backlog = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return received.size();
        };
        l.lost = [this] { ++lost; };
        return l;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    bytes take() {
        std::lock_guard<std::mutex> lock(mutex);
        bytes out;
        out.swap(received);
        return out;
    }
};

TEST(TCPIP_Port, master_addresses_are_ip_texts_only) {
    const auto v6 = TCPIP_Port::parse_address("fe80::1%2");
    ASSERT_TRUE(v6.is_v6());
    EXPECT_EQ(v6.to_v6().scope_id(), 2u);
    EXPECT_TRUE(TCPIP_Port::parse_address("127.0.0.2").is_v4());
    for (const char* text : {"localhost", "256.0.0.1", "", "127.0.0.2:8000"})
        EXPECT_THROW(TCPIP_Port::parse_address(text), std::system_error) << text;
    port_owner owner;
    EXPECT_THROW(TCPIP_Port("not-an-address", owner.links()), std::system_error);
}

TEST(TCPIP_Port, a_master_that_accepts_nothing_is_refused_after_the_deadline) {
    port_owner owner;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(TCPIP_Port("127.0.22.250", owner.links()), conn_error);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4000ms);
}

TEST(TCPIP_Port, a_refused_second_port_fails_the_connection) {
    auto sim = vxntest::start_sim("127.0.22.2", 1);
    sim->set_port_refused(8001, true);
    port_owner owner;
    EXPECT_THROW(TCPIP_Port("127.0.22.2", owner.links()), conn_error);
    sim->set_port_refused(8001, false);
    TCPIP_Port port("127.0.22.2", owner.links());
    EXPECT_TRUE(sim->wait_connected(5s));
    port.close_port();
    port.close_port();  // a second close does nothing
}

// --- The stripe rotation, taken from large reads -------------------------------------

constexpr size_t S = stripe_assembler::stripe_size;

// The board's stream: byte i is (i * 7 + i / S) mod 256, so that a byte out of
// place, missing or repeated shows.
bytes stream_bytes(size_t from, size_t n) {
    bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((from + i) * 7 + (from + i) / S);
    return v;
}

// Bytes [from, from + n) of the stream that travel on connection k.
bytes on_connection(size_t k, size_t stripes) {
    bytes v;
    for (size_t s = k; s < stripes; s += stripe_assembler::socket_count) {
        const bytes part = stream_bytes(s * S, S);
        v.insert(v.end(), part.begin(), part.end());
    }
    return v;
}

// Feeds `data` into connection k of `a`, in reads of at most `read` bytes.
void feed(stripe_assembler& a, size_t k, const bytes& data, size_t read = SIZE_MAX) {
    for (size_t done = 0; done < data.size();) {
        auto room = a.room(k);
        const size_t n = std::min({room.second, read, data.size() - done});
        ASSERT_GT(n, 0u);
        std::copy_n(data.begin() + done, n, room.first);
        a.received(k, n);
        done += n;
    }
}

TEST(stripe_assembler, puts_the_stream_back_in_rotation_whatever_the_arrival_order) {
    const size_t stripes = 10;
    for (size_t read : {size_t{1}, size_t{1460}, size_t{1000}, size_t{65536}}) {
        stripe_assembler a(64 * 1024);
        bytes out;
        // Connections 3, 1, 2 deliver first: nothing is due before connection 0.
        for (size_t k : {3, 1, 2}) feed(a, k, on_connection(k, stripes), read);
        a.take(out);
        EXPECT_TRUE(out.empty());
        feed(a, 0, on_connection(0, stripes), read);
        a.take(out);
        EXPECT_EQ(out, stream_bytes(0, stripes * S)) << "reads of " << read;
        EXPECT_EQ(a.buffered(), 0u);
        EXPECT_EQ(a.current_socket(), stripes % 4);
        EXPECT_EQ(a.stripe_position(), 0u);
    }
}

TEST(stripe_assembler, a_reset_drops_exactly_the_rest_of_the_stripe_being_taken) {
    // Taken before the reset, as (bytes of connection 0 delivered first).
    struct reset_case {
        size_t taken;
        size_t dropped;
    };
    for (const reset_case c : {reset_case{0, S},            // at a stripe's start: all of it
                               reset_case{1460, S - 1460},  // after one block of 1460
                               reset_case{1000, S - 1000},  // in the middle of a large block
                               reset_case{S - 1, 1}}) {
        const size_t stripes = 8;
        stripe_assembler a(64 * 1024);
        bytes out;
        const bytes c0 = on_connection(0, stripes);
        feed(a, 0, bytes(c0.begin(), c0.begin() + c.taken));
        a.take(out);
        ASSERT_EQ(out.size(), c.taken);
        a.reset();
        // The rest arrives in one large read per connection.
        feed(a, 0, bytes(c0.begin() + c.taken, c0.end()));
        for (size_t k = 1; k < 4; ++k) feed(a, k, on_connection(k, stripes));
        EXPECT_EQ(a.take(out), c.dropped) << "reset after " << c.taken;
        bytes expected = stream_bytes(0, c.taken);
        const bytes rest = stream_bytes(c.taken + c.dropped, stripes * S - c.taken - c.dropped);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, expected) << "reset after " << c.taken;
    }
}

TEST(stripe_assembler, a_reset_waits_for_the_bytes_it_concerns) {
    // Armed while nothing is due: the next stripe, when it comes, is dropped.
    stripe_assembler a(64 * 1024);
    bytes out;
    a.reset();
    EXPECT_EQ(a.take(out), 0u);
    feed(a, 0, on_connection(0, 4));
    feed(a, 1, on_connection(1, 4));
    EXPECT_EQ(a.take(out), S);
    EXPECT_EQ(out, stream_bytes(S, S));
}

TEST(stripe_assembler, room_is_given_back_as_bytes_are_taken) {
    stripe_assembler a(4 * S);
    feed(a, 1, on_connection(1, 16));  // four stripes: connection 1 is full
    EXPECT_EQ(a.room(1).second, 0u);
    bytes out;
    feed(a, 0, on_connection(0, 2));
    a.take(out);  // stripes 0 and 1
    EXPECT_EQ(out, stream_bytes(0, 2 * S));
    EXPECT_GE(a.room(1).second, S);
}

// --- Connecting and reading a live chain ----------------------------------------

TEST(TCPIP_Port, is_ready_as_soon_as_the_four_ports_are_up) {
    auto sim = vxntest::start_sim("127.0.82.1", 1);
    port_owner owner;
    const auto start = std::chrono::steady_clock::now();
    TCPIP_Port port("127.0.82.1", owner.links());
    // Far below the 2 s connect deadline it used to wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(port.all_connected());
    EXPECT_TRUE(sim->wait_connected(5s));
}

// Counts list events in the bytes popped from a raw queue and checks that
// their time stamps never go back (a lost or repeated stretch of the stream
// breaks the frames or the order).
struct list_counter {
    frame_finder finder;
    uint64_t events = 0;
    uint64_t last_ticks = 0;
    bool in_order = true;
    void feed(const bytes& chunk) {
        std::vector<found_frame> frames;
        finder.feed(chunk.data(), chunk.size(), 4096, frames);
        for (const auto& f : frames) {
            if (f.type != found_frame::data || f.kind != data_kind::list)
                continue;
            for (size_t p = 0; p + 8 <= f.bytes.size();) {
                const unsigned char* u = f.bytes.data() + p;
                if ((u[0] & 0xC0) == 0xC0 && (u[4] & 0xC0) == 0xC0) {
                    p += 136;  // statistics packet
                    continue;
                }
                const uint64_t value =
                    (uint64_t(u[0]) << 24 | uint64_t(u[1]) << 16 | uint64_t(u[2]) << 8 | u[3]) |
                    (uint64_t(u[4]) << 56 | uint64_t(u[5]) << 48 | uint64_t(u[6]) << 40 |
                     uint64_t(u[7]) << 32);
                const uint64_t ticks = value >> 16;
                if (ticks < last_ticks)
                    in_order = false;
                last_ticks = ticks;
                ++events;
                p += 8;
            }
        }
    }
};

TEST(TCPIP_Port, a_backlog_holds_the_board_back_and_loses_nothing) {
    const std::string ip = "127.0.82.2";
    vxnsim::ChainOptions options;
    options.ip = ip;
    options.count_rate = vxnsim::as_fast_as_possible;
    vxnsim::SimChain sim(options);
    sim.start();
    port_owner owner;
    TCPIP_Port port(ip, owner.links());
    std::vector<unsigned int> ids;
    ids.push_back(port.write_cmd(160, reg::MODE_CONFIG, {boards::LIST_MODE}));
    ids.push_back(port.write_cmd(160, reg::ACQ_TIME, {1000}));
    ids.push_back(port.write_cmd(0, reg::ACQ_CONTROL, {1}));

    // Nobody takes the bytes: the queue fills up to the bound and stays there.
    const size_t most = TCPIP_Port::raw_queue_bound + 4 * TCPIP_Port::read_ahead;
    ASSERT_TRUE(
        vxntest::eventually([&] { return owner.size() >= TCPIP_Port::raw_queue_bound; }, 30s));
    for (int k = 0; k < 30; ++k) {
        EXPECT_LE(owner.size(), most);
        std::this_thread::sleep_for(10ms);
    }
    // Taken again, everything the board sent arrives, in order.
    list_counter counter;
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool ended = false;
    while (std::chrono::steady_clock::now() < end) {
        const bytes chunk = owner.take();
        counter.feed(chunk);
        if (!ended)
            ended = sim.acquisitions_ended() == 1;
        if (ended && counter.events == sim.sent_total().list_events)
            break;
        if (chunk.empty())
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(counter.in_order);
    EXPECT_GT(counter.events, 0u);
    EXPECT_EQ(counter.events, sim.sent_total().list_events);
    port.close_port();
    for (unsigned int id : ids) owner.answers.forget(id);
}

}  // namespace
