// The records the failures leave in the log, read back from a real log file.
#include "exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "boards.h"
#include "globals.h"
#include "last_error.h"
#include "log_test_support.h"

namespace {

// Lines that do not parse as records are not counted, and the message must match in full.
size_t count_records(const std::vector<std::string>& lines, const std::string& message) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        const auto fields = logtest::parse_record_line(l);
        return fields && fields->message == message;
    }));
}

// The log opens in a temporary working directory that holds the marker file. Constructing each
// kind is enough to write its record: the thrown invalid_serial still counts once. lock_error and
// comm_error write nothing. The file is read after close_logging.
TEST(exception_records, each_failure_kind_writes_its_record_once) {
    logtest::temp_dir dir;
    logtest::scoped_cwd cwd(dir.path());
    logtest::write_file(dir / "enable_rtlog.vxn", "0");
    ASSERT_TRUE(vxnlog::init_logging_in(dir.path(), dir.path()));

    try {
        throw invalid_serial();
    } catch (const invalid_serial&) {
    }
    running_error running;
    bit_error bit;
    file_not_found missing;
    fw_unsupported unsupported;
    lock_error quiet(EC_DATA_LOCK);  // these carry no record
    boards::comm_error comm(3, 200);
    vxn::set_last_error(EC_NONE);
    close_logging();

    const auto lines = logtest::rtlog_lines(dir / "dpp_log_0.vxnlog");
    EXPECT_EQ(count_records(lines, "Invalid serial exception"), 1u);
    EXPECT_EQ(count_records(lines, "Running error exception"), 1u);
    EXPECT_EQ(count_records(lines, "Bit error exception"), 1u);
    EXPECT_EQ(count_records(lines, "File not found exception"), 1u);
    EXPECT_EQ(count_records(lines, "Function not supported by firmware exception"), 1u);
    EXPECT_EQ(count_records(lines, "Set last error to: 0"), 1u);
    EXPECT_EQ(lines.size(), 6u);  // and nothing for the quiet kinds
    for (const auto& l : lines) {
        const auto fields = logtest::parse_record_line(l);
        ASSERT_TRUE(fields) << l;
        // The last-error record is a warning; each failure record is an error.
        EXPECT_EQ(fields->severity, fields->message.rfind("Set last error", 0) == 0 ? WAR : ERR);
    }
}

// Without the marker file, init_logging_in returns false, and neither a throw nor set_last_error
// creates any file.
TEST(exception_records, nothing_is_written_without_a_marker) {
    logtest::temp_dir dir;
    logtest::scoped_cwd cwd(dir.path());
    ASSERT_FALSE(vxnlog::init_logging_in(dir.path(), dir.path()));
    EXPECT_THROW(throw invalid_serial(), invalid_serial);
    vxn::set_last_error(EC_NONE);
    EXPECT_TRUE(logtest::files_in(dir.path()).empty());
}

// --- The translation of failures into codes -----------------------------------------

struct code_case {
    const char* what;
    std::function<void()> raise;
    unsigned listed;  // for an exported function
    error_code by_function;
    error_code in_command;
};

// The code is taken inside the handler, while the exception is current. A row that throws nothing
// is reported as a failure and yields EC_NONE.
error_code code_of(const code_case& c, const vxn::error_mapping& mapping) {
    try {
        c.raise();
    } catch (...) {
        return vxn::code_of_current_exception(mapping);
    }
    ADD_FAILURE() << c.what << " raised nothing";
    return EC_NONE;
}

// At the api site, a kind missing from `listed` falls to EC_RUNTIME. invalid_serial, out_of_range
// and invalid_argument map the same way listed or not. A listed runtime_error yields the
// function's own code.
TEST(error_codes, by_kind_listing_and_site) {
    namespace caught = vxn::caught;
    const code_case cases[] = {
        {"listed lock", [] { throw lock_error(EC_DATA_LOCK); }, caught::lock, EC_DATA_LOCK,
         EC_DATA_LOCK},
        {"unlisted lock", [] { throw lock_error(EC_DATA_LOCK); }, caught::none, EC_RUNTIME,
         EC_DATA_LOCK},
        {"unknown identifier, unlisted", [] { throw invalid_serial(); }, caught::none,
         EC_UNKNOWN_IDENTIFIER, EC_UNKNOWN_IDENTIFIER},
        {"out of range, unlisted", [] { throw std::out_of_range("x"); }, caught::none,
         EC_OUT_OF_RANGE, EC_OUT_OF_RANGE},
        {"null argument, unlisted", [] { throw std::invalid_argument("x"); }, caught::none,
         EC_OUT_OF_RANGE, EC_OUT_OF_RANGE},
        {"listed comm_error", [] { throw comm_error(1, 2); }, caught::communication,
         EC_COMMUNICATION, EC_COMMUNICATION},
        {"unlisted comm_error", [] { throw comm_error(1, 2); }, caught::none, EC_RUNTIME,
         EC_COMMUNICATION},
        {"listed runtime_error", [] { throw std::runtime_error("x"); }, caught::runtime,
         EC_CHAIN_ARGUMENT, EC_COMMUNICATION},
        {"future_error", [] { throw std::future_error(std::future_errc::broken_promise); },
         caught::everything, EC_RUNTIME, EC_UNMATCHED_ANSWER},
        {"file_not_found", [] { throw file_not_found(); }, caught::everything, EC_RUNTIME,
         EC_OUT_OF_RANGE},
        {"conn_error", [] { throw conn_error(); }, caught::everything, EC_RUNTIME,
         EC_COMMUNICATION},
        {"not an exception", [] { throw 1; }, caught::everything, EC_RUNTIME, EC_RUNTIME},
    };
    for (const auto& c : cases) {
        // EC_CHAIN_ARGUMENT stands for the code a function names for its
        // run-time failures.
        EXPECT_EQ(code_of(c, {vxn::error_site::api, c.listed, EC_CHAIN_ARGUMENT}), c.by_function)
            << c.what;
        EXPECT_EQ(code_of(c, {vxn::error_site::task}), c.in_command) << c.what;
    }
}

// At the resolver site only connection failures map to EC_COMMUNICATION. Everything else,
// including values that are not exceptions, gives EC_NONE, so nothing is reported.
TEST(error_codes, the_resolver_reports_only_a_lost_connection) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"comm_error", [] { throw comm_error(0, 0); }},
        {"system_error",
         [] { throw std::system_error(std::make_error_code(std::errc::connection_reset)); }},
        {"runtime_error", [] { throw std::runtime_error("x"); }},
        {"conn_error", [] { throw conn_error(); }},
    };
    for (const auto& [what, raise] : cases)
        EXPECT_EQ(code_of({what, raise, 0, EC_NONE, EC_NONE}, {vxn::error_site::resolver}),
                  EC_COMMUNICATION)
            << what;
    for (auto raise : std::vector<std::function<void()>>{
             [] { throw invalid_serial(); }, [] { throw std::out_of_range("x"); }, [] { throw 1; }})
        EXPECT_EQ(code_of({"other", raise, 0, EC_NONE, EC_NONE}, {vxn::error_site::resolver}),
                  EC_NONE);
}

}  // namespace
