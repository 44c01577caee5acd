// vxn-dpp-sim as a user runs it, and its command line.
#include "program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "stripe_client.h"
#include "vxnsim/cli.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// vxn-dpp-sim with `args`.
class Program : public simtest::Program {
  public:
    // Runs the simulator binary named by VXN_SIM_EXECUTABLE with the given arguments. The base
    // class provides wait_line, signal, finish and the captured out_text and err_text used below.
    explicit Program(std::vector<std::string> args)
        : simtest::Program(VXN_SIM_EXECUTABLE, std::move(args)) {}
};

TEST(program, serves_every_chain_until_signalled) {
    // Options after an --ip affect only that chain. So the first chain gets two boards and
    // firmware 4.3.0, while the second falls back to one board and 4.2.1, as the printed lines
    // below expect.
    Program sim({"--quiet", "--ip", "127.0.10.100", "--boards", "2", "--fw", "4.3.0", "--ip",
                 "127.0.10.101", "--seed", "9"});
    ASSERT_TRUE(sim.wait_line("ready", 10s)) << sim.out_text;
    EXPECT_NE(
        sim.out_text.find("chain 127.0.10.100 ports 8000-8003 boards 2 firmware 4.3.0 type 0\n"),
        std::string::npos)
        << sim.out_text;
    EXPECT_NE(
        sim.out_text.find("chain 127.0.10.101 ports 8000-8003 boards 1 firmware 4.2.1 type 0\n"),
        std::string::npos);
    {
        // The clients live in their own block, so their connections are closed before the
        // simulator is signalled.
        simtest::StripeClient first("127.0.10.100");
        // Register 0 of every board reads back the firmware release in the packed form
        // parse_release gives, here 4.3.0 as 0x00040300.
        EXPECT_EQ(first.read_register(0, 0), 0x00040300u);
        EXPECT_EQ(first.read_register(1, 0), 0x00040300u);
        simtest::StripeClient second("127.0.10.101");
        EXPECT_EQ(second.read_register(0, 0), 0x00040201u);
        EXPECT_EQ(second.read_register(0, 14) & 0xC, 0u);  // alone in its chain
    }
    // SIGTERM must end the process with status 0 and a final stopped line.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.finish(10s), 0);
    EXPECT_NE(sim.out_text.find("stopped\n"), std::string::npos);
}

TEST(program, stops_on_interrupt_too) {
    Program sim({"--ip", "127.0.10.102"});
    ASSERT_TRUE(sim.wait_line("ready", 10s));
    sim.signal(SIGINT);
    EXPECT_EQ(sim.finish(10s), 0);
}

// Each bad command line must exit with status 2, name the problem on standard error and never
// print ready. One non-loopback address among good ones is enough to refuse.
TEST(program, refuses_bad_command_lines_with_status_2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--ip", "192.168.0.10"}, "not a loopback address"},
        {{"--ip", "127.0.10.103", "--ip", "10.1.2.3"}, "not a loopback address"},
        {{}, "no chain to serve"},
        {{"--ip", "127.0.10.103", "--boards", "200"}, "--boards"},
        {{"--ip", "127.0.10.103", "--frobnicate"}, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Program sim(c.args);
        // No signal is sent: the process must exit by itself after rejecting its arguments.
        EXPECT_EQ(sim.finish(10s), 2);
        EXPECT_NE(sim.err_text.find(c.message), std::string::npos) << sim.err_text;
        EXPECT_EQ(sim.out_text.find("ready"), std::string::npos);
    }
}

TEST(program, help_describes_the_options) {
    Program sim({"--help"});
    EXPECT_EQ(sim.finish(10s), 0);
    // Each of these option names must appear somewhere in the help text, and --help itself exits
    // 0.
    for (const char* option : {"--ip", "--boards", "--fw", "--rate", "--seed",
                               "--last-followed-by-master", "--memory-full", "--aux-period"}) {
        EXPECT_NE(sim.out_text.find(option), std::string::npos) << option;
    }
}

TEST(command_line, options_before_the_first_address_apply_to_every_chain) {
    // --boards 3 and --rate max come before any --ip, so both chains start from them. --boards 5
    // and the later flags follow the second --ip and change only chain 1.
    const auto cl = vxnsim::parse_command_line(
        {"--boards", "3", "--rate", "max", "--ip", "127.0.0.2", "--ip", "127.0.0.3", "--boards",
         "5", "--last-followed-by-master", "--seed", "0x10", "--memory-full"});
    ASSERT_EQ(cl.chains.size(), 2u);
    EXPECT_EQ(cl.chains[0].boards, 3u);
    // --rate max is stored as an infinite count rate.
    EXPECT_TRUE(std::isinf(cl.chains[0].count_rate));
    EXPECT_FALSE(cl.chains[0].last_followed_by_master);
    EXPECT_EQ(cl.chains[1].boards, 5u);
    EXPECT_TRUE(std::isinf(cl.chains[1].count_rate));
    EXPECT_TRUE(cl.chains[1].last_followed_by_master);
    EXPECT_FALSE(cl.chains[0].memory_full);
    EXPECT_TRUE(cl.chains[1].memory_full);
    // The seed accepts hex, so 0x10 gives 16.
    EXPECT_EQ(cl.chains[1].seed, 16u);
    // A repeated address, a negative rate and an --ip without a value each throw
    // std::invalid_argument.
    EXPECT_THROW(vxnsim::parse_command_line({"--ip", "127.0.0.2", "--ip", "127.0.0.2"}),
                 std::invalid_argument);
    EXPECT_THROW(vxnsim::parse_command_line({"--ip", "127.0.0.2", "--rate", "-5"}),
                 std::invalid_argument);
    EXPECT_THROW(vxnsim::parse_command_line({"--ip"}), std::invalid_argument);
}

TEST(command_line, firmware_release_forms) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    for (const Case& c : {Case{"4.2.1", 0x00040201}, Case{"3.1.5.2", 0x02030105},
                          Case{"0x00050000", 0x00050000}, Case{"262657", 0x00040201}}) {
        EXPECT_EQ(vxnsim::parse_release(c.text), c.value) << c.text;
    }
    // Too few or too many parts, or a part above 255, are refused.
    for (const char* bad : {"4.2", "4.2.256", "x", "1.2.3.4.5"}) {
        EXPECT_THROW(vxnsim::parse_release(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
