// What the application keeps when a chain's connection is lost in the middle
// of an acquisition (the board process killed, one of the four connections
// closed or reset by the board), what it is told about the loss, and how a
// chain whose master stops reading its requests is reported. Through the
// shared library, against simulated chains. Addresses 127.0.105.x.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "VXN_DPP.h"
#include "api_session.h"
#include "sim/program.h"

namespace {

using namespace std::chrono_literals;
using vxntest::answer_of;
using vxntest::boards_of;
using vxntest::eventually;
using vxntest::last_error;

constexpr unsigned short spectrum_depth = 1024;

// The time stamp of a list event, in 10 ns ticks.
unsigned long stamp(unsigned long event) {
    return (event >> 16) & ((1ul << 46) - 1);
}

// How the board goes away.
enum class loss { killed, port_closed, port_reset };

// A chain of simulated boards that can be lost in each of those ways: killed
// as a process, or one connection closed by the simulator.
class board_peer {
  public:
    board_peer(std::string ip, loss how) : ip_(std::move(ip)), how_(how) { start(); }

    void start() {
        if (how_ == loss::killed) {
            process_ = std::make_unique<simtest::Program>(
                VXN_SIM_EXECUTABLE, std::vector<std::string>{"--quiet", "--ip", ip_});
            ASSERT_TRUE(process_->wait_line("ready", 10s)) << process_->err_text;
        } else {
            sim_ = vxntest::start_sim(ip_, 1);
        }
    }
    void lose() {
        switch (how_) {
            case loss::killed:
                process_->signal(SIGKILL);
                process_->finish(10s);
                process_.reset();
                break;
            case loss::port_closed:
                ASSERT_TRUE(sim_->close_connection(8001, false));
                break;
            case loss::port_reset:
                ASSERT_TRUE(sim_->close_connection(8002, true));
                break;
        }
    }
    // After a kill the board comes back as a new process; a board that only
    // lost a connection never went away.
    void come_back() {
        if (how_ == loss::killed)
            start();
    }
    bool killed() const { return how_ == loss::killed; }

  private:
    std::string ip_;
    loss how_;
    std::unique_ptr<simtest::Program> process_;
    std::unique_ptr<vxnsim::SimChain> sim_;
};

class connection_loss : public vxntest::api_session {
  protected:
    void connect_peer(const char* ip, loss how) {
        peer = std::make_unique<board_peer>(ip, how);
        ASSERT_TRUE(add_to_query(ip));
        unsigned short boards = 0;
        ASSERT_TRUE(wait_chain_ready(ip, 20000, boards)) << last_error();
        ASSERT_EQ(boards, 1u);
    }

    // Polls the board as a reading application does until a data call
    // reports the loss; every call on the way must succeed: the data stays
    // readable while the chain is dropped and built again.
    void wait_for_loss_report(const char* ip) {
        resetLastError();
        const bool reported = eventually(
            [&] {
                unsigned int available = 0;
                EXPECT_TRUE(getAvailableData(ip, 0, available)) << last_error();
                return last_error() == EC_COMMUNICATION;
            },
            20s);
        ASSERT_TRUE(reported) << "last error " << last_error();
        // Once only.
        resetLastError();
        unsigned int available = 0;
        EXPECT_TRUE(getAvailableData(ip, 0, available));
        EXPECT_EQ(last_error(), EC_NONE);
    }

    // The chain was built again for the board and discovered.
    void wait_reconnected(const char* ip) {
        unsigned short boards = 0;
        ASSERT_TRUE(wait_chain_ready(ip, 20000, boards)) << last_error();
        EXPECT_EQ(boards, 1u);
    }

    static unsigned long spectrum_counts(const char* ip, unsigned short expected_error) {
        std::vector<unsigned long> bins(spectrum_depth, 0);
        unsigned int id = 0, size = spectrum_depth;
        statistics stats{};
        resetLastError();
        EXPECT_TRUE(getData(ip, 0, bins.data(), id, stats, size)) << last_error();
        EXPECT_EQ(last_error(), expected_error);
        return std::accumulate(bins.begin(), bins.end(), 0ul);
    }

    // Takes every event the board's store holds.
    static std::vector<unsigned long> take_events(const char* ip) {
        unsigned int available = 0;
        EXPECT_TRUE(getAvailableData(ip, 0, available));
        std::vector<unsigned long> events(available);
        if (available == 0)
            return events;
        unsigned int id = 0, size = available;
        statistics stats{};
        EXPECT_TRUE(getData(ip, 0, events.data(), id, stats, size)) << last_error();
        return events;
    }

    std::unique_ptr<board_peer> peer;
};

struct loss_case {
    const char* name;
    const char* ip;
    loss how;
};

// An address per case and suite: the cases run side by side.
const loss_case spectrum_cases[] = {
    {"killed", "127.0.105.2", loss::killed},
    {"port_closed", "127.0.105.3", loss::port_closed},
    {"port_reset", "127.0.105.4", loss::port_reset},
};
const loss_case list_cases[] = {
    {"killed", "127.0.105.5", loss::killed},
    {"port_closed", "127.0.105.6", loss::port_closed},
    {"port_reset", "127.0.105.7", loss::port_reset},
};

class spectrum_loss : public connection_loss, public ::testing::WithParamInterface<loss_case> {};
class list_loss : public connection_loss, public ::testing::WithParamInterface<loss_case> {};

std::string case_name(const ::testing::TestParamInfo<loss_case>& info) {
    return info.param.name;
}

// The spectrum received before the loss is read back whole, with its depth,
// while the chain is rebuilt and after; the loss is reported once.
TEST_P(spectrum_loss, keeps_the_counts_received_before_the_loss) {
    const loss_case& c = GetParam();
    connect_peer(c.ip, c.how);
    ASSERT_NE(start(c.ip, 30.0, spectrum_depth), 0u);
    unsigned long before = 0;
    ASSERT_TRUE(eventually([&] { return (before = spectrum_counts(c.ip, EC_NONE)) > 1000; }, 10s));

    peer->lose();
    wait_for_loss_report(c.ip);
    const unsigned long after = spectrum_counts(c.ip, EC_NONE);
    EXPECT_GE(after, before);

    // The acquisition ended with the loss: the application stops it, which
    // resumes the rescans that find the board again.
    stop(c.ip);
    peer->come_back();
    wait_reconnected(c.ip);
    // The old store is the board's store again: nothing was reset by the new
    // chain object.
    EXPECT_GE(spectrum_counts(c.ip, EC_NONE), after);
}

// Every event that had reached the library before the loss is handed out,
// once, in order, also after the chain was built again.
TEST_P(list_loss, keeps_every_event_received_before_the_loss) {
    const loss_case& c = GetParam();
    connect_peer(c.ip, c.how);
    ASSERT_NE(start_list(c.ip, 30.0), 0u);
    // Part of the events read while the acquisition runs, part left waiting.
    std::vector<unsigned long> events;
    ASSERT_TRUE(eventually(
        [&] {
            const auto taken = take_events(c.ip);
            events.insert(events.end(), taken.begin(), taken.end());
            return events.size() > 20000;
        },
        10s));
    unsigned int waiting = 0;
    ASSERT_TRUE(
        eventually([&] { return getAvailableData(c.ip, 0, waiting) && waiting > 5000; }, 10s));

    peer->lose();
    wait_for_loss_report(c.ip);
    stop(c.ip);  // the acquisition ended with the loss
    peer->come_back();
    wait_reconnected(c.ip);

    const auto rest = take_events(c.ip);
    EXPECT_GE(rest.size(), waiting);
    events.insert(events.end(), rest.begin(), rest.end());
    // In the order of their time stamps: a block handed out twice would
    // step back in time.
    for (size_t i = 1; i < events.size(); ++i)
        ASSERT_LE(stamp(events[i - 1]), stamp(events[i])) << "event " << i;
}

INSTANTIATE_TEST_SUITE_P(lost, spectrum_loss, ::testing::ValuesIn(spectrum_cases), case_name);
INSTANTIATE_TEST_SUITE_P(lost, list_loss, ::testing::ValuesIn(list_cases), case_name);

// A board that had received nothing when the connection was lost does not
// read as a spectrum of zeros: the first read fails with the loss, and only
// then is "nothing yet" the usual empty success.
TEST_F(connection_loss, a_board_with_nothing_reports_the_loss_instead_of_zeros) {
    const char* ip = "127.0.105.10";
    connect_peer(ip, loss::port_reset);
    peer->lose();
    // The loss is noted when the resolver drops the chain; the new chain
    // is then discovered.
    wait_reconnected(ip);
    std::vector<unsigned long> bins(4096, 7);
    unsigned int id = 0, size = 4096;
    statistics stats{};
    bool failed_with_loss = false;
    ASSERT_TRUE(eventually(
        [&] {
            resetLastError();
            if (getData(ip, 0, bins.data(), id, stats, size))
                return false;  // not dropped yet: nothing lost so far
            failed_with_loss = last_error() == EC_COMMUNICATION;
            return true;
        },
        20s));
    EXPECT_TRUE(failed_with_loss) << last_error();
    resetLastError();
    EXPECT_TRUE(getData(ip, 0, bins.data(), id, stats, size));
    EXPECT_EQ(last_error(), EC_NONE);
}

// A new acquisition starts from empty stores and forgets the loss.
TEST_F(connection_loss, a_new_acquisition_forgets_what_was_kept) {
    const char* ip = "127.0.105.11";
    connect_peer(ip, loss::port_closed);
    ASSERT_NE(start_list(ip, 30.0), 0u);
    unsigned int waiting = 0;
    ASSERT_TRUE(
        eventually([&] { return getAvailableData(ip, 0, waiting) && waiting > 5000; }, 10s));
    peer->lose();
    wait_for_loss_report(ip);
    stop(ip);  // the acquisition ended with the loss
    wait_reconnected(ip);
    ASSERT_TRUE(answer_of(stop(ip)));  // on the new connection: the board stops
    // Answered once the stores are reset: before that, the end flag of the
    // stopped acquisition would pass for the new one's.
    ASSERT_TRUE(answer_of(start_list(ip, 0.2)));
    ASSERT_TRUE(eventually(
        [&] {
            bool last = false;
            return isLastDataReceived(ip, 0, last) && last;
        },
        10s));
    resetLastError();
    const auto events = take_events(ip);
    EXPECT_EQ(last_error(), EC_NONE);  // the loss belonged to the old data
    ASSERT_FALSE(events.empty());
    // 0.2 s of events only: time stamps in 10 ns ticks.
    EXPECT_LT(stamp(events.back()), 30'000'000ul);
}

// A master that stops reading its requests is a communication failure: its
// commands fail with 57, its boards are kept until the resolver drops the
// chain, its data stays readable, and it is back as soon as it reads again.
TEST_F(connection_loss, a_master_that_stops_reading_keeps_its_boards_and_data) {
    const char* ip = "127.0.105.12";
    auto sim = vxntest::start_sim(ip, 2);
    ASSERT_TRUE(add_to_query(ip));
    unsigned short boards = 0;
    ASSERT_TRUE(wait_chain_ready(ip, 20000, boards));
    ASSERT_EQ(boards, 2u);
    ASSERT_NE(start(ip, 0.3, spectrum_depth), 0u);
    ASSERT_TRUE(eventually(
        [&] {
            bool last = false;
            return isLastDataReceived(ip, 1, last) && last;
        },
        10s));
    const unsigned long counts = spectrum_counts(ip, EC_NONE);
    ASSERT_GT(counts, 0u);
    ASSERT_TRUE(answer_of(stop(ip)));  // the rescans go on

    sim->set_requests_unread(true);
    // Until the resolver drops the chain, it keeps both boards; the data is
    // read throughout, and never refused as missing or unsupported.
    int first_change = 2;
    unsigned short refusal = EC_NONE;
    const uint64_t sessions = sim->sessions();
    uint64_t sessions_at_change = 0;
    std::thread reader([&] {
        eventually(
            [&] {
                std::vector<unsigned long> bins(spectrum_depth);
                unsigned int spectrum_id = 0, size = spectrum_depth;
                statistics stats{};
                if (!getData(ip, 1, bins.data(), spectrum_id, stats, size) ||
                    std::accumulate(bins.begin(), bins.end(), 0ul) == 0) {
                    refusal = last_error();
                    return true;
                }
                first_change = boards_of(ip);
                sessions_at_change = sim->sessions();
                return first_change != 2;
            },
            40s);
    });
    resetLastError();
    const unsigned int id = getFirmware(ip, 1);
    ASSERT_NE(id, 0u);
    const auto a = answer_of(id, 10s);
    const unsigned short code = last_error();
    reader.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_ERR);
    EXPECT_EQ(code, EC_COMMUNICATION);
    EXPECT_EQ(refusal, EC_NONE);
    // The chain keeps its boards until it is dropped: then it is unknown for
    // a moment, or already built again on a new connection (and being
    // discovered), never the same chain without its boards.
    ASSERT_NE(first_change, 2) << "never dropped";
    EXPECT_TRUE(first_change == -1 || sessions_at_change > sessions)
        << first_change << " boards on the same connection";

    sim->set_requests_unread(false);
    ASSERT_TRUE(wait_chain_ready(ip, 30000, boards));
    EXPECT_EQ(boards, 2u);
    const auto firmware = answer_of(getFirmware(ip, 1));
    ASSERT_TRUE(firmware);
    EXPECT_EQ(firmware->type, VXN_ANSWER_READ);
    EXPECT_EQ(firmware->words, (std::vector<unsigned int>{4, 2, 1, 0}));
    // The spectrum is still there. The drop was reported to a reader once,
    // to the reader above or to this one.
    std::vector<unsigned long> bins(spectrum_depth);
    unsigned int spectrum_id = 0, size = spectrum_depth;
    statistics stats{};
    resetLastError();
    EXPECT_TRUE(getData(ip, 0, bins.data(), spectrum_id, stats, size));
    EXPECT_TRUE(last_error() == EC_NONE || last_error() == EC_COMMUNICATION) << last_error();
    EXPECT_GE(std::accumulate(bins.begin(), bins.end(), 0ul), counts);
}

}  // namespace
