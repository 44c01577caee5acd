// Several chains streaming list data at full rate at once, through the
// exported interface: every chain's register answers keep coming in time,
// no chain is dropped, no event is lost. Addresses 127.0.84.x.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api_session.h"

namespace {

using namespace std::chrono_literals;
using vxntest::answer_of;
using vxntest::eventually;

// Tallies of one reader thread; each thread writes only its own element, and the test reads them
// only after joining every reader.
struct chain_events {
    uint64_t received = 0;
    uint64_t last_ticks = 0;
    bool in_order = true;
    bool read_failed = false;
};

// Reads one chain's events as an application does, until the board's last
// data was taken (bounded by `end`).
void read_events(const std::string& ip, chain_events& r,
                 std::chrono::steady_clock::time_point end) {
    std::vector<unsigned long> buffer;
    while (std::chrono::steady_clock::now() < end) {
        bool last = false;
        // Asked before the count, so that a count of zero after a true flag means nothing can
        // still arrive; asked the other way round, data landing in between could be left unread.
        isLastDataReceived(ip.c_str(), 0, last);
        unsigned int available = 0;
        if (!getAvailableData(ip.c_str(), 0, available)) {
            r.read_failed = true;
            return;
        }
        if (available == 0) {
            if (last)
                return;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        buffer.resize(available);
        unsigned int id = 0, size = available;
        statistics stats{};
        if (!getData(ip.c_str(), 0, buffer.data(), id, stats, size)) {
            r.read_failed = true;
            return;
        }
        for (unsigned long v : buffer) {
            // The timestamp sits in bits 16 to 61 of each value: for example, v = 0x30005 gives
            // ticks 3.
            const uint64_t ticks = (v >> 16) & ((uint64_t{1} << 46) - 1);
            if (ticks < r.last_ticks)
                r.in_order = false;
            r.last_ticks = ticks;
        }
        r.received += available;
    }
}

class streaming : public vxntest::api_session {
  protected:
    // Chains get addresses net.1 to net.n and seed k; all are started and queued first, then each
    // must show one board within 30 s.
    void start_chains(const std::string& net, unsigned n) {
        for (unsigned k = 1; k <= n; ++k) {
            vxnsim::ChainOptions o;
            o.ip = net + "." + std::to_string(k);
            o.count_rate = vxnsim::as_fast_as_possible;
            o.seed = k;
            sims.push_back(std::make_unique<vxnsim::SimChain>(o));
            sims.back()->start();
            ips.push_back(o.ip);
            ASSERT_TRUE(add_to_query(o.ip.c_str()));
        }
        for (const auto& ip : ips)
            ASSERT_TRUE(eventually([&] { return vxntest::boards_of(ip.c_str()) == 1; }, 30s)) << ip;
    }
    std::vector<std::string> ips;
};

TEST_F(streaming, eight_chains_at_full_rate_answer_in_time_and_lose_nothing) {
    start_chains("127.0.84", 8);
    std::string list;
    for (const auto& ip : ips) list += (list.empty() ? "" : "|") + ip;
    resetLastError();
    // A zero return means the start was not even issued; otherwise its answer must arrive as a
    // write answer within 30 s.
    const unsigned int started = start_list(list.c_str(), 2.0);
    ASSERT_NE(started, 0u);
    const auto a = answer_of(started, 30s);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->type, VXN_ANSWER_WRITE) << "error " << vxntest::last_error();

    // One deadline bounds both the reader threads and the register loop below, so a stalled stream
    // cannot hang the test.
    const auto end = std::chrono::steady_clock::now() + 120s;
    std::vector<chain_events> events(ips.size());
    std::vector<std::thread> readers;
    for (size_t c = 0; c < ips.size(); ++c)
        readers.emplace_back([&, c] { read_events(ips[c], events[c], end); });

    // Register accesses of every chain while all of them stream.
    unsigned reads = 0, failed = 0;
    // True while at least one simulated chain has ended no acquisition yet, so register reads go
    // on as long as any chain still streams.
    auto acquiring = [&] {
        for (const auto& sim : sims)
            if (sim->acquisitions_ended() == 0)
                return true;
        return false;
    };
    while (acquiring() && std::chrono::steady_clock::now() < end) {
        for (const auto& ip : ips) {
            resetLastError();
            const unsigned int release = advanced_read(ip.c_str(), 0, 0);
            ++reads;
            // A zero answer or any recorded error counts as a failed read.
            if (release == 0 || vxntest::last_error() != EC_NONE)
                ++failed;
        }
    }
    for (auto& t : readers) t.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(failed, 0u);
    unsigned short chains = 0;
    ASSERT_TRUE(get_dev_number(chains));
    EXPECT_EQ(chains, ips.size());
    for (size_t c = 0; c < ips.size(); ++c) {
        EXPECT_FALSE(events[c].read_failed) << ips[c];
        EXPECT_TRUE(events[c].in_order) << ips[c];
        EXPECT_GT(events[c].received, 0u) << ips[c];
        // Every event the simulator sent for board 0 must have been read, none lost or duplicated.
        EXPECT_EQ(events[c].received, sims[c]->sent(0).list_events) << ips[c];
    }
}

}  // namespace
