// What an application needs to start work without reading the source: error
// texts, knowing when a chain is discovered, and a library that keeps quiet on
// standard output when asked. Through the shared library, against simulated
// chains on 127.0.70.x.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VXN_DPP.h"
#include "api_peer.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using vxntest::last_error;
using vxntest::start_sim;
using clock_type = std::chrono::steady_clock;

// Every code of the error table with its name.
const struct {
    unsigned short code;
    const char* name;
} error_table[] = {
    {0, "EC_NONE"},
    {1, "EC_DATA_LOCK"},
    {3, "EC_FIRST_SCAN_TIMEOUT"},
    {4, "EC_NOT_INITIALIZED"},
    {5, "EC_BUFFER_TOO_SMALL"},
    {42, "EC_ALREADY_INITIALIZED"},
    {57, "EC_COMMUNICATION"},
    {58, "EC_CHAIN_ARGUMENT"},
    {59, "EC_CHAIN_COMMUNICATION"},
    {60, "EC_OUT_OF_RANGE"},
    {61, "EC_RUNTIME"},
    {62, "EC_UNKNOWN_IDENTIFIER"},
    {67, "EC_CLOSE_FAILED"},
    {68, "EC_BOARD_RUNNING"},
    {69, "EC_WRONG_MODE"},
    {75, "EC_FW_UNSUPPORTED"},
    {76, "EC_UNMATCHED_ANSWER"},
    {77, "EC_INIT_FAILED"},
    {78, "EC_MISSED_SPECTRUM"},
    {81, "EC_PAYLOAD_LENGTH"},
    {82, "EC_HW_MEMORY_FULL"},
    {83, "EC_SLAVES_REMOVED"},
    {84, "EC_QUEUE_FULL"},
};

TEST(error_text, names_and_explains_every_code_and_only_those) {
    std::set<std::string> texts;
    for (const auto& entry : error_table) {
        SCOPED_TRACE(entry.name);
        const std::string text = getErrorText(entry.code);
        const std::string prefix = std::string(entry.name) + ": ";
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        EXPECT_GT(text.size(), prefix.size() + 4) << "a meaning follows the name";
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(error_table)) << "no two codes share a text";
    EXPECT_STREQ(getErrorText(62),
                 "EC_UNKNOWN_IDENTIFIER: the address names no chain of the registry");
    unsigned known = 0;
    for (unsigned code = 0; code <= 0xFFFF; ++code)
        if (std::string(getErrorText(static_cast<unsigned short>(code))) != "unknown error code")
            ++known;
    EXPECT_EQ(known, std::size(error_table));
    // Before InitLibrary too, and without touching the last error.
    resetLastError();
    getErrorText(4);
    EXPECT_EQ(last_error(), 0);
}

class chain_ready : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InitLibrary());
        resetLastError();
    }
    void TearDown() override { CloseLibrary(); }
};

TEST_F(chain_ready, reports_the_boards_once_discovery_completed) {
    auto sim = start_sim("127.0.70.10", 3);
    ASSERT_TRUE(add_to_query("127.0.70.10"));
    unsigned short boards = 0;
    ASSERT_TRUE(wait_chain_ready("127.0.70.10", 60000, boards)) << getErrorText(last_error());
    EXPECT_EQ(boards, 3);
    // Discovery reached the last board: its link status was read.
    EXPECT_TRUE(sim->wait_requests(1, 1s));
    bool last_board_asked = false;
    for (const auto& r : sim->requests())
        if (r.board == 2 && r.address == 14)
            last_board_asked = true;
    EXPECT_TRUE(last_board_asked);
    // Ready now: it answers at once, also with no time to wait.
    boards = 0;
    EXPECT_TRUE(wait_chain_ready("127.0.70.10", 0, boards));
    EXPECT_EQ(boards, 3);
}

// The background thread idles for a second between cycles that changed
// nothing. An address added then is taken up at once rather than after the
// rest of that second: each of these chains, added one after another while
// the thread idles, is ready well within it (a wait that ran into the idle
// second would mostly miss the 700 ms).
TEST_F(chain_ready, addresses_added_while_the_background_thread_idles_are_taken_up_at_once) {
    const char* const addresses[] = {"127.0.70.20", "127.0.70.21", "127.0.70.22"};
    std::vector<std::unique_ptr<vxnsim::SimChain>> sims;
    for (const char* address : addresses) sims.push_back(start_sim(address, 2));
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        ASSERT_TRUE(add_to_query(address));
        unsigned short boards = 0;
        ASSERT_TRUE(wait_chain_ready(address, 700, boards)) << getErrorText(last_error());
        EXPECT_EQ(boards, 2);
    }
}

TEST_F(chain_ready, an_address_where_nothing_answers_is_unknown_after_the_timeout) {
    ASSERT_TRUE(add_to_query("127.0.70.11"));
    unsigned short boards = 77;
    const auto begin = clock_type::now();
    EXPECT_FALSE(wait_chain_ready("127.0.70.11", 2500, boards));
    const auto took = clock_type::now() - begin;
    EXPECT_EQ(last_error(), EC_UNKNOWN_IDENTIFIER);
    EXPECT_EQ(boards, 77) << "left unchanged on failure";
    EXPECT_GE(took, 2400ms) << "it waited for the address";
    EXPECT_LT(took, 30s) << "and returns after it";
}

TEST_F(chain_ready, a_reached_master_whose_discovery_fails_is_a_communication_error) {
    auto sim = start_sim("127.0.70.12", 1, 0x00030105);  // firmware 3.1.5: refused
    ASSERT_TRUE(add_to_query("127.0.70.12"));
    unsigned short boards = 0;
    EXPECT_FALSE(wait_chain_ready("127.0.70.12", 6000, boards));
    EXPECT_EQ(last_error(), EC_COMMUNICATION);
}

TEST_F(chain_ready, refuses_what_it_cannot_wait_for_at_once) {
    unsigned short boards = 0;
    const auto begin = clock_type::now();
    EXPECT_FALSE(wait_chain_ready("127.0.70.13", 60000, boards)) << "not in the query";
    EXPECT_EQ(last_error(), EC_UNKNOWN_IDENTIFIER);
    EXPECT_FALSE(wait_chain_ready(nullptr, 60000, boards));
    EXPECT_EQ(last_error(), EC_OUT_OF_RANGE);
    EXPECT_LT(clock_type::now() - begin, 30s) << "not the 60 s asked for";
    CloseLibrary();
    EXPECT_FALSE(wait_chain_ready("127.0.70.13", 100, boards));
    EXPECT_EQ(last_error(), EC_NOT_INITIALIZED);
}

// Standard output of this process, caught in a file while a chain is
// discovered with VXN_DPP_QUIET set as given (nullptr: unset). The
// environment changes only while no thread of the library runs: setenv beside
// another thread's getenv is a data race.
std::string output_during_discovery(const char* quiet, const char* address) {
    CloseLibrary();
    if (quiet != nullptr)
        setenv("VXN_DPP_QUIET", quiet, 1);
    else
        unsetenv("VXN_DPP_QUIET");
    EXPECT_TRUE(InitLibrary());
    char path[] = "/tmp/vxn_quiet_XXXXXX";
    const int file = mkstemp(path);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(file, 1);
    auto sim = start_sim(address, 2);
    EXPECT_TRUE(add_to_query(address));
    unsigned short boards = 0;
    EXPECT_TRUE(wait_chain_ready(address, 60000, boards));
    EXPECT_TRUE(remove_from_query(address));
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    CloseLibrary();
    unsetenv("VXN_DPP_QUIET");
    EXPECT_TRUE(InitLibrary());
    return text;
}

TEST_F(chain_ready, the_quiet_switch_silences_standard_output) {
    const struct {
        const char* quiet;
        const char* address;
        bool silent;
    } cases[] = {
        {nullptr, "127.0.70.14", false},
        {"0", "127.0.70.15", false},
        {"1", "127.0.70.16", true},
        {"yes", "127.0.70.17", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quiet == nullptr ? "unset" : c.quiet);
        const std::string out = output_during_discovery(c.quiet, c.address);
        if (c.silent) {
            EXPECT_EQ(out, "");
        } else {
            // Discovery prints its line before the chain counts as ready.
            EXPECT_NE(out.find("board: 1 - DRR_calib_done: 1"), std::string::npos) << out;
        }
    }
}

}  // namespace
