// The records the commands on one chain leave in the log, read back from a
// real log file, against a simulated chain on 127.0.91.10: the request record
// before the work and the result record with the call id, in the exact words
// that readers of the logs search for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Boost_Log.h"
#include "VXN_DPP.h"
#include "globals.h"
#include "last_error.h"
#include "log_test_support.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;

// The simulated chain's address, also used to build the expected log texts.
constexpr const char* ip = "127.0.91.10";

// The call ids answered so far.
std::mutex answered_mutex;
std::condition_variable answered_changed;
// Guarded by answered_mutex; filled on the library's callback thread and read by the test thread.
std::set<unsigned int> answered;

// Only the call id is used; the notify comes after the lock is released, so a woken waiter can
// take the lock at once.
void on_answer(unsigned short, unsigned int call_id, unsigned int, unsigned int*) {
    {
        std::lock_guard<std::mutex> lock(answered_mutex);
        answered.insert(call_id);
    }
    answered_changed.notify_all();
}

bool answer_comes(unsigned int call_id) {
    std::unique_lock<std::mutex> lock(answered_mutex);
    // The predicate form also catches an answer that arrived before the wait began, and it ignores
    // spurious wake-ups; the result is false after 10 s.
    return answered_changed.wait_for(lock, 10s, [&] { return answered.count(call_id) > 0; });
}

int boards_of(const char* identifier) {
    unsigned short n = 0;
    // Returns -1 when the chain is unknown, so a failure cannot pass for a chain with zero boards.
    return get_boards_in_chain(identifier, &n) ? n : -1;
}

// The messages of the DBG records on the log, in order.
std::vector<std::string> debug_messages(const std::string& path) {
    std::vector<std::string> messages;
    for (const std::string& line : logtest::rtlog_lines(path)) {
        const auto fields = logtest::parse_record_line(line);
        // Lines that do not parse as records are skipped, and only DBG records are kept.
        if (fields && fields->severity == DBG)
            messages.push_back(fields->message);
    }
    return messages;
}

// Position of `message` in `messages` from `from` on, or -1.
long find_from(const std::vector<std::string>& messages, const std::string& message, long from) {
    for (long k = from; k < long(messages.size()); ++k)
        if (messages[k] == message)
            return k;
    return -1;
}

// call returns the call id the command got, 0 when it was refused.
struct command_case {
    const char* name;
    std::function<unsigned int()> call;
    std::string request;  // the record written before the work
    std::string result;   // the record after the launch, without ", call_id: <id>"
};

TEST(command_records, each_command_on_one_chain_writes_its_request_and_result) {
    logtest::temp_dir dir;
    logtest::scoped_cwd cwd(dir.path());
    // The switch file is written before logging starts, in the directory that the scoped working
    // directory points to.
    logtest::write_file(dir / "enable_rtlog.vxn", "2");
    ASSERT_TRUE(vxnlog::init_logging_in(dir.path(), dir.path()));

    const std::string id = ip;
    configuration cfg{};
    cfg.gain = 1;
    cfg.peaking_time = 16;
    cfg.edge_peaking_time = 8;
    cfg.edge_flat_top = 2;
    cfg.max_risetime = 40;
    cfg.fast_filter_thr = 100;
    configuration_offset offset{};
    // configure_input shares its request text with configure_gating, and configure_timestamp_delay
    // shares its texts with configure_offset, so those expected strings repeat.
    const std::vector<command_case> cases = {
        {"getFirmware", [] { return getFirmware(ip, 1); },
         "Functions. Firmware request " + id + ", board: 1",
         "Functions. Requested board firmware " + id + ", board: 1"},
        {"isRunning_system", [] { return isRunning_system(ip, 0); },
         "Functions. Running request " + id + ", board: 0",
         "Functions. Requested running state " + id + ", board: 0"},
        {"disableBoard", [] { return disableBoard(ip, 1, false); },
         "Functions. Disable board request " + id + ", board: 1",
         "Functions. Requested disable board state " + id + ", board: 1"},
        {"configure", [&] { return configure(ip, 0, cfg); },
         "Configure function " + id + ", board: 0", "Functions. Requested configure " + id},
        {"configure_gating", [] { return configure_gating(ip, FreeRunning, 1); },
         "Configure gating function " + id, "Functions. Requested configure " + id},
        {"configure_input", [] { return configure_input(ip, 0, DC_RinLowImp); },
         "Configure gating function " + id, "Functions. Requested configure " + id},
        {"configure_emulator", [] { return configure_emulator(ip, 0, false); },
         "Configure waveform emulator " + id,
         "Functions. Requested configure waveform emulator " + id},
        {"configure_offset", [&] { return configure_offset(ip, 1, offset); },
         "Configure Offset function " + id + ", board: 1",
         "Functions. Requested configure Offset " + id},
        {"configure_timestamp_delay", [] { return configure_timestamp_delay(ip, 0, 3, 0); },
         "Configure Offset function " + id + ", board: 0",
         "Functions. Requested configure Offset " + id},
        {"advanced_configure", [] { return advanced_configure(ip, 1, 1000, 77); },
         "Advanced configure function " + id + ", board: 1, Address: 1000, Data: 77",
         "Functions. Requested advanced configure " + id},
        {"global_reset", [] { return global_reset(ip); }, "Functions. Global reset request " + id,
         "Functions. Requested global reset " + id},
    };

    // Kept in the same order as cases, so call_ids[k] belongs to cases[k].
    std::vector<unsigned int> call_ids;
    {
        // The callback is registered before InitLibrary, so no answer is missed.
        ASSERT_TRUE(register_callback(on_answer));
        ASSERT_TRUE(InitLibrary());
        auto sim = vxntest::start_sim(ip, 2);
        add_to_query(ip);
        ASSERT_TRUE(vxntest::eventually([] { return boards_of(ip) == 2; }, 20s));
        for (const auto& c : cases) {
            // Each command's answer is awaited before the next starts, so the log records follow
            // the order of cases.
            call_ids.push_back(c.call());
            ASSERT_NE(call_ids.back(), 0u) << c.name;
            ASSERT_TRUE(answer_comes(call_ids.back())) << c.name;
        }
        // A chain nobody knows: the request is recorded, no result.
        EXPECT_EQ(getFirmware("127.0.91.11", 0), 0u);
        EXPECT_EQ(vxn::last_error(), EC_UNKNOWN_IDENTIFIER);
        // Closed inside the block, before the simulated chain is destroyed at its end.
        CloseLibrary();
    }
    // Closing the logging makes sure the records are in the file before it is read.
    close_logging();

    const auto messages = debug_messages(dir / "dpp_log_0.vxnlog");
    long at = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        // Searching from the end of the previous case makes each request come after the earlier
        // results, and each result is searched for from its own request onward.
        const long request = find_from(messages, c.request, at);
        ASSERT_GE(request, 0) << c.name << ": " << c.request;
        const std::string result = c.result + ", call_id: " + std::to_string(call_ids[k]);
        const long launched = find_from(messages, result, request);
        ASSERT_GE(launched, 0) << c.name << ": " << result;
        at = launched + 1;
    }
    EXPECT_GE(find_from(messages, "Functions. Firmware request 127.0.91.11, board: 0", at), 0);
    // The unknown chain got a request record but no result record anywhere in the log.
    for (const auto& m : messages)
        EXPECT_EQ(m.find("Requested board firmware 127.0.91.11"), std::string::npos) << m;
}

}  // namespace
