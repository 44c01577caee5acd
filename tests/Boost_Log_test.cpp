/*
 * Tests the logging module: the labels written for severities, how init_logging_in chooses
 * buffered or per-record logging and a minimum severity from marker files, and what reaches
 * dpp_log_0.vxnlog in the working directory. The log_set_up fixture gives each test fresh library,
 * executable and working folders and closes logging when it ends. Tests call init, log through
 * VXN_LOG, call close_logging and only then read the file through logged. The last test runs
 * separate programs and modules to check that init_logging finds its folders itself and that the
 * log is complete when the process ends.
 */
#include "Boost_Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/log/sources/channel_logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"

namespace {

namespace fs = std::filesystem;

// Values past ERR up to 7 are valid values of the enumeration (the range of
// its smallest bit-field); anything further would be undefined behaviour.
TEST(severity_level, written_by_label) {
    const std::pair<int, const char*> cases[] = {{0, "VRB"}, {1, "TRC"}, {2, "DBG"}, {3, "INF"},
                                                 {4, "WAR"}, {5, "ERR"}, {6, "6"},   {7, "7"}};
    for (const auto& [value, label] : cases) {
        std::ostringstream text;
        // Values 6 and 7 have no label, so their number is written instead.
        text << static_cast<severity_level>(value);
        EXPECT_EQ(text.str(), label);
    }
}

// off expects no file at all; the other two choose which reader parses the log file, one for each
// file format.
enum class mode { off, buffered, per_record };

// A library folder, an executable folder and a working directory of their
// own, with logging torn down again at the end.
class log_set_up : public ::testing::Test {
  protected:
    // Closing in the destructor leaves logging closed for the next test, even when an ASSERT ends
    // this one early.
    ~log_set_up() override { close_logging(); }

    bool init() { return vxnlog::init_logging_in(lib, exe); }

    // The record lines logged so far, after logging was closed.
    std::vector<std::string> logged(mode chosen) const {
        // With logging off, not even an empty file may appear in the run folder.
        if (chosen == mode::off) {
            EXPECT_TRUE(logtest::files_in(run).empty());
            return {};
        }
        // Exactly one file, whichever mode was chosen.
        EXPECT_EQ(logtest::files_in(run), std::vector<std::string>{"dpp_log_0.vxnlog"});
        return chosen == mode::buffered ? logtest::buffered_log_lines(run + "/dpp_log_0.vxnlog")
                                        : logtest::rtlog_lines(run + "/dpp_log_0.vxnlog");
    }

    static std::string made(const std::string& dir) {
        fs::create_directory(dir);
        return dir;
    }

    logtest::temp_dir root;
    // Members are initialised in declaration order: root exists before the folders are made inside
    // it, and run exists before cwd switches into it.
    const std::string lib = made(root / "lib");
    const std::string exe = made(root / "exe");
    const std::string run = made(root / "run");
    logtest::scoped_cwd cwd{run};
};

// The severity of each record line that carries the given message text.
std::multiset<int> severities_of(const std::vector<std::string>& lines, const std::string& text) {
    // A multiset keeps duplicates, so a severity logged twice shows up twice and fails a
    // comparison with a set that has it once.
    std::multiset<int> found;
    for (const std::string& line : lines) {
        const auto fields = logtest::parse_record_line(line);
        // Every line has to parse, not just the ones with the wanted message.
        EXPECT_TRUE(fields.has_value()) << line;
        if (fields && fields->message == text) {
            // Records checked here were logged on the test thread, so they must carry this
            // process's id and the calling thread's id.
            EXPECT_EQ(fields->process_id, logtest::process_id_text());
            EXPECT_EQ(fields->thread_id, logtest::thread_id_text());
            found.insert(fields->severity);
        }
    }
    return found;
}

void log_every_severity() {
    // One record at each of the six severities, VRB (0) through ERR (5).
    for (int level = VRB; level <= ERR; ++level) {
        VXN_LOG("Functions", static_cast<severity_level>(level)) << "every severity";
    }
}

// One marker file to create: next to the library or the executable, its file name, and what it
// holds.
struct marker {
    bool next_to_library;
    const char* name;
    const char* content;  // nullptr: a FIFO under the marker's name
};

TEST_F(log_set_up, marker_chooses_mode_and_minimum_severity) {
    struct {
        const char* what;
        std::vector<marker> markers;
        mode expected;
        int minimum;
    } const cases[] = {
        {"no marker", {}, mode::off, 0},
        {"buffered next to the library", {{true, "enable_log.vxn", "3"}}, mode::buffered, 3},
        {"buffered next to the executable, -1 keeps all",
         {{false, "enable_log.vxn", "-1"}},
         mode::buffered,
         0},
        {"per-record next to the library, empty keeps all",
         {{true, "enable_rtlog.vxn", ""}},
         mode::per_record,
         0},
        {"per-record next to the executable, not a number keeps all",
         {{false, "enable_rtlog.vxn", "abc"}},
         mode::per_record,
         0},
        {"number followed by a line feed",
         {{true, "enable_rtlog.vxn", "5\n"}},
         mode::per_record,
         5},
        {"number followed by text", {{false, "enable_log.vxn", "4 only"}}, mode::buffered, 4},
        {"minimum above every severity", {{true, "enable_log.vxn", "9"}}, mode::buffered, 9},
        {"buffered next to the executable beats per-record next to the library",
         {{false, "enable_log.vxn", "2"}, {true, "enable_rtlog.vxn", "4"}},
         mode::buffered,
         2},
        {"library folder first among buffered markers",
         {{true, "enable_log.vxn", "4"}, {false, "enable_log.vxn", "1"}},
         mode::buffered,
         4},
        {"library folder first among per-record markers",
         {{true, "enable_rtlog.vxn", "1"}, {false, "enable_rtlog.vxn", "5"}},
         mode::per_record,
         1},
        // Opening a FIFO for reading would block the library's load for ever.
        {"a FIFO is no marker", {{true, "enable_rtlog.vxn", nullptr}}, mode::off, 0},
        {"a FIFO is passed over for the next marker",
         {{true, "enable_log.vxn", nullptr}, {false, "enable_rtlog.vxn", "3"}},
         mode::per_record,
         3},
    };
    // The three folders are emptied first, so a marker or log file from the previous case cannot
    // decide this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& dir : {lib, exe, run}) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                fs::remove(entry.path());
            }
        }
        for (const marker& m : c.markers) {
            const std::string path = (m.next_to_library ? lib : exe) + "/" + m.name;
            if (m.content == nullptr) {
                // A FIFO is made in place of a file; if mkfifo fails, the test ends here.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                logtest::write_file(path, m.content);
            }
        }

        // init reports success exactly when some mode was expected, and the enabled flag agrees
        // with it.
        EXPECT_EQ(init(), c.expected != mode::off);
        EXPECT_EQ(vxn_log_enabled.load(), c.expected != mode::off);
        if (c.expected != mode::off) {
            // Either mode shows dpp_log_0.vxnlog, empty, as soon as logging is on.
            EXPECT_EQ(logtest::read_file(run + "/dpp_log_0.vxnlog"), "");
        }
        log_every_severity();
        close_logging();
        // Closing has to switch the flag off again in every case.
        EXPECT_FALSE(vxn_log_enabled.load());

        std::multiset<int> expected;
        if (c.expected != mode::off) {
            // The expected severities run from the minimum up to ERR: a minimum of 3 gives {3, 4,
            // 5}, -1 is clamped to 0 and keeps all six, and 9 leaves the set empty although the
            // file exists.
            for (int level = std::max(c.minimum, 0); level <= ERR; ++level) {
                expected.insert(level);
            }
        }
        EXPECT_EQ(severities_of(logged(c.expected), "every severity"), expected);
    }
}

// Counts how often the operand of a log statement is evaluated.
int evaluations = 0;
const char* counted() {
    ++evaluations;
    return "counted";
}

TEST_F(log_set_up, operands_are_evaluated_only_for_records_that_pass) {
    VXN_LOG("Functions", ERR) << counted();
    EXPECT_EQ(evaluations, 0) << "logging off";

    // The minimum is 3, so DBG (2) is dropped before its operand runs and INF (3) passes.
    logtest::write_file(lib + "/enable_rtlog.vxn", "3");
    ASSERT_TRUE(init());
    VXN_LOG("Functions", DBG) << counted();
    EXPECT_EQ(evaluations, 0) << "below the minimum";
    VXN_LOG("Functions", INF) << counted();
    EXPECT_EQ(evaluations, 1);

    close_logging();
    // After close, a statement evaluates nothing again, not even at ERR.
    VXN_LOG("Functions", ERR) << counted();
    EXPECT_EQ(evaluations, 1) << "after close";
    EXPECT_EQ(severities_of(logged(mode::per_record), "counted"), std::multiset<int>{INF});
}

TEST_F(log_set_up, buffered_records_reach_the_file_at_close) {
    logtest::write_file(exe + "/enable_log.vxn", "0");
    ASSERT_TRUE(init());
    VXN_LOG("Global", WAR) << "held " << 42;
    // Buffered records stay out of the file until close_logging writes them.
    EXPECT_EQ(logtest::read_file(run + "/dpp_log_0.vxnlog"), "") << "written before close";
    close_logging();
    EXPECT_EQ(severities_of(logged(mode::buffered), "held 42"), std::multiset<int>{WAR});
}

TEST_F(log_set_up, records_without_a_library_severity_are_dropped) {
    logtest::write_file(lib + "/enable_rtlog.vxn", "-1");
    ASSERT_TRUE(init());
    // Neither logger carries a severity of the library's type: one has no severity at all and the
    // other uses int. Both records are dropped even though the -1 minimum keeps every severity.
    boost::log::sources::channel_logger_mt<> no_severity(boost::log::keywords::channel = "Global");
    BOOST_LOG(no_severity) << "dropped";
    boost::log::sources::severity_logger<int> int_severity;
    BOOST_LOG_SEV(int_severity, 5) << "dropped";
    VXN_LOG("Global", VRB) << "kept";
    close_logging();

    const std::vector<std::string> lines = logged(mode::per_record);
    EXPECT_EQ(severities_of(lines, "kept"), std::multiset<int>{VRB});
    EXPECT_TRUE(severities_of(lines, "dropped").empty());
}

TEST_F(log_set_up, a_statement_whose_operand_throws_logs_nothing) {
    logtest::write_file(lib + "/enable_rtlog.vxn", "");
    ASSERT_TRUE(init());
    const auto fail = []() -> const char* { throw std::runtime_error("operand failed"); };
    // The operand throws part-way through the statement; the half-built record must not be
    // written, and the next statement still logs normally.
    EXPECT_THROW(VXN_LOG("Functions", ERR) << "half " << fail(), std::runtime_error);
    VXN_LOG("Functions", ERR) << "whole";
    close_logging();

    const std::vector<std::string> lines = logged(mode::per_record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(severities_of(lines, "whole"), std::multiset<int>{ERR});
}

TEST_F(log_set_up, many_threads_log_at_once) {
    constexpr int threads = 8;
    constexpr int records = 200;
    for (const auto& [marker_name, chosen] : {std::pair{"enable_log.vxn", mode::buffered},
                                              std::pair{"enable_rtlog.vxn", mode::per_record}}) {
        SCOPED_TRACE(marker_name);
        // The log file from the previous pass is removed, so the line count covers this pass only.
        fs::remove_all(run + "/dpp_log_0.vxnlog");
        // A buffered marker left over from the first pass would win over the per-record marker in
        // the second pass, so it is removed as well.
        fs::remove_all(lib + "/enable_log.vxn");
        logtest::write_file(lib + "/" + marker_name, "");
        ASSERT_TRUE(init());

        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t] {
                for (int r = 0; r < records; ++r) {
                    // Severity cycles through the six levels with r % 6; the check below computes
                    // it again from the record number in the message.
                    VXN_LOG("Data Dispatcher Thread", static_cast<severity_level>(r % 6))
                        << "worker " << t << " record " << r;
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        close_logging();

        // Every record whole, once, and in its thread's order; each thread
        // with one thread id of its own.
        std::map<int, int> next_of_thread;
        std::map<int, std::string> id_of_thread;
        std::set<std::string> ids;
        const std::vector<std::string> lines = logged(chosen);
        // Every record exactly once: 8 threads times 200 records gives 1600 lines.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * records));
        for (const std::string& line : lines) {
            const auto fields = logtest::parse_record_line(line);
            ASSERT_TRUE(fields.has_value()) << line;
            std::istringstream message(fields->message);
            std::string worker_word, record_word;
            int t = -1;
            int r = -1;
            // The message has to read "worker t record r" and nothing more; eof fails if anything
            // follows the record number.
            message >> worker_word >> t >> record_word >> r;
            ASSERT_TRUE(message.eof() && worker_word == "worker" && record_word == "record")
                << line;
            EXPECT_EQ(fields->severity, r % 6);
            // The map's default of 0 starts each worker's count, so each worker's records must
            // appear as 0, 1, 2 and so on without gaps or reordering.
            EXPECT_EQ(r, next_of_thread[t]++);
            // A worker's first record fixes its thread id and every later record must repeat it;
            // counting distinct ids then shows that no two workers share one.
            const auto [known, added] = id_of_thread.emplace(t, fields->thread_id);
            EXPECT_EQ(known->second, fields->thread_id);
            if (added) {
                ids.insert(fields->thread_id);
            }
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads));
    }
}

// init_logging finds its folders itself, and tear-down has to work however the
// process ends. Copies of a program with the library's hooks, and of a module
// with them (loaded by a host program), are placed in scratch folders next to
// markers and started from another folder.
TEST(init_logging, finds_the_marker_and_tears_down_cleanly) {
    // program and program_through_path run the probe program; the two module kinds have a host
    // program load probe.so, and module_unloaded adds the unload argument.
    enum class user { program, program_through_path, module_unloaded, module_kept };
    struct {
        const char* what;
        user kind;
        const char* marker_dir;  // "bin" (the program's), "lib" (the module's) or none
        const char* marker;
    } const cases[] = {
        {"program, buffered", user::program, "bin", "enable_log.vxn"},
        {"program, per-record", user::program, "bin", "enable_rtlog.vxn"},
        {"program found through PATH, so the loader reports no folder", user::program_through_path,
         "bin", "enable_rtlog.vxn"},
        {"program, no marker", user::program, nullptr, nullptr},
        {"module unloaded before exit, buffered", user::module_unloaded, "lib", "enable_log.vxn"},
        {"module unloaded before exit, per-record", user::module_unloaded, "lib",
         "enable_rtlog.vxn"},
        {"module kept until exit, buffered", user::module_kept, "lib", "enable_log.vxn"},
        {"module, marker next to the program only", user::module_unloaded, "bin", "enable_log.vxn"},
        {"module, no marker", user::module_unloaded, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logtest::temp_dir root;
        for (const char* dir : {"bin", "lib", "run"}) {
            fs::create_directory(root / dir);
        }
        const bool module = c.kind == user::module_unloaded || c.kind == user::module_kept;
        // Each command starts from run, so the working directory is never the folder holding the
        // program, the module or the marker.
        std::string command = "cd " + logtest::shell_quote(root / "run") + " && ";
        if (module) {
            fs::copy_file(VXN_LOG_MODULE_HOST, root / "bin/host");
            fs::copy_file(VXN_LOG_PROBE_MODULE, root / "lib/probe.so");
            command += logtest::shell_quote(root / "bin/host") + " " +
                       logtest::shell_quote(root / "lib/probe.so") +
                       (c.kind == user::module_unloaded ? " unload" : "");
        } else {
            fs::copy_file(VXN_LOG_INIT_PROBE, root / "bin/probe");
            // Through PATH, the probe is started by its bare name, with its own folder put first
            // in the search path.
            command += c.kind == user::program_through_path
                           ? "PATH=" + logtest::shell_quote(root / "bin") + ":\"$PATH\" probe"
                           : logtest::shell_quote(root / "bin/probe");
        }
        if (c.marker != nullptr) {
            // Markers are empty, and an empty marker keeps every severity.
            logtest::write_file(root / (std::string(c.marker_dir) + "/" + c.marker), "");
        }
        std::vector<std::string> expected_files{"dpp_log_0.vxnlog"};
        if (c.kind == user::program_through_path) {
            // The bare name the loader reports is no folder: a folder of that
            // name in the working directory must not pass for the program's.
            fs::create_directory(root / "run/probe");
            logtest::write_file(root / "run/probe/enable_log.vxn", "");
            // The decoy folder is expected in the listing next to the log file; no log file of its
            // own may appear.
            expected_files.push_back("probe");
        }

        const auto result = logtest::run_command(command);
        ASSERT_EQ(result.status, 0) << result.err;
        // The probe prints whether logging came on.
        EXPECT_EQ(result.out, c.marker != nullptr ? "on\n" : "off\n");
        if (c.marker == nullptr) {
            EXPECT_TRUE(logtest::files_in(root / "run").empty());
            continue;
        }
        ASSERT_EQ(logtest::files_in(root / "run"), expected_files);
        const std::string file = root / "run/dpp_log_0.vxnlog";
        const auto lines = std::string(c.marker) == "enable_log.vxn"
                               ? logtest::buffered_log_lines(file)
                               : logtest::rtlog_lines(file);
        // Exactly one INF record written by the probe or the module, which shows the buffered log
        // was written out by the time the process ended.
        ASSERT_EQ(lines.size(), 1u);
        const auto fields = logtest::parse_record_line(lines[0]);
        ASSERT_TRUE(fields.has_value()) << lines[0];
        EXPECT_EQ(fields->severity, INF);
        EXPECT_EQ(fields->message, module ? "module record" : "probe record");
    }
}

}  // namespace
