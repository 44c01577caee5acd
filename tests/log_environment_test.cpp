// VXN_DPP_LOG switches the diagnostic log on where no marker file can be
// placed; a marker, when there is one, decides.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Boost_Log.h"
#include "log_test_support.h"

namespace {

namespace fs = std::filesystem;

// create_directory leaves an existing directory alone; returning the path lets the three
// directories be made in one declaration.
std::string made(const std::string& dir) {
    fs::create_directory(dir);
    return dir;
}

TEST(log_environment, a_level_switches_the_buffered_log_on_without_marker) {
    // Each case gives the environment value, the content of an optional marker file, whether
    // init_logging_in reports logging on, whether the file is in the buffered or the per-record
    // form, and the lowest severity expected in the file. The values "7", "", "2x" and "-1" are
    // not accepted levels. When a marker is present, its level and its per-record form win over
    // the variable.
    struct {
        const char* value;         // nullptr: unset
        const char* rtlog_marker;  // content of a marker next to the library, or nullptr
        bool on;
        bool buffered;
        int minimum;
    } const cases[] = {
        {nullptr, nullptr, false, false, 0}, {"3", nullptr, true, true, 3},
        {"0", nullptr, true, true, 0},       {"5", nullptr, true, true, 5},
        {"7", nullptr, false, false, 0},  // not a level
        {"", nullptr, false, false, 0},      {"2x", nullptr, false, false, 0},
        {"-1", nullptr, false, false, 0},    {"3", "1", true, false, 1},  // the marker decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value == nullptr ? "unset" : c.value) +
                     (c.rtlog_marker != nullptr ? " with a marker" : ""));
        logtest::temp_dir root;
        const std::string lib = made(root / "lib"), exe = made(root / "exe"),
                          run = made(root / "run");
        // The run directory becomes the current one, and the log file is looked for there.
        logtest::scoped_cwd cwd{run};
        if (c.rtlog_marker != nullptr)
            logtest::write_file(lib + "/enable_rtlog.vxn", c.rtlog_marker);
        if (c.value != nullptr)
            setenv("VXN_DPP_LOG", c.value, 1);
        else
            unsetenv("VXN_DPP_LOG");
        EXPECT_EQ(vxnlog::init_logging_in(lib, exe), c.on);
        // The variable is unset right after init, so later cases and tests start without it.
        unsetenv("VXN_DPP_LOG");
        // One record is logged at each severity from VRB to ERR; the file must hold exactly those
        // at or above the expected minimum.
        for (int level = VRB; level <= ERR; ++level)
            VXN_LOG("Functions", static_cast<severity_level>(level)) << "every severity";
        // Closing the log first, before the file is read.
        close_logging();
        if (!c.on) {
            EXPECT_TRUE(logtest::files_in(run).empty());
            continue;
        }
        const std::string file = run + "/dpp_log_0.vxnlog";
        const std::vector<std::string> lines =
            c.buffered ? logtest::buffered_log_lines(file) : logtest::rtlog_lines(file);
        // Multisets make a duplicated or missing record fail the comparison.
        std::multiset<int> found, expected;
        for (const std::string& line : lines) {
            const auto fields = logtest::parse_record_line(line);
            if (fields && fields->message == "every severity")
                found.insert(fields->severity);
        }
        for (int level = c.minimum; level <= ERR; ++level) expected.insert(level);
        EXPECT_EQ(found, expected);
    }
}

}  // namespace
