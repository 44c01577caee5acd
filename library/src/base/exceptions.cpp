#include "exceptions.h"

#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Boost_Log.h"

// The record is written when the failure is raised, even if it is caught at
// once: the log then shows where a failure started, not only where it ended.
invalid_serial::invalid_serial() {
    VXN_LOG("Global", ERR) << "Invalid serial exception";
}

running_error::running_error() {
    VXN_LOG("Global", ERR) << "Running error exception";
}

bit_error::bit_error() {
    VXN_LOG("Global", ERR) << "Bit error exception";
}

file_not_found::file_not_found() {
    VXN_LOG("Global", ERR) << "File not found exception";
}

fw_unsupported::fw_unsupported() {
    VXN_LOG("Global", ERR) << "Function not supported by firmware exception";
}

firmware_unreadable::firmware_unreadable(cause why, std::string reason)
    : why_(why), reason_(std::move(reason)) {
    VXN_LOG("Global", ERR) << "Firmware file error exception: " << reason_;
}

namespace vxn {

namespace {

// One row of the classification: exceptions of type E are of kind K.
template <unsigned K, class E>
struct kind_of {};

// The first row whose type matches the exception in flight, in the order
// given (derived types before their bases); `other` when none does.
failure first_match() {
    return failure{caught::other, EC_NONE};
}

template <unsigned K, class E, class... Rows>
failure first_match(kind_of<K, E>, Rows... rows) {
    try {
        throw;
    } catch (const E&) {
        return failure{K, EC_NONE};
    } catch (...) {
        return first_match(rows...);
    }
}

}  // namespace

failure current_failure() {
    try {
        throw;
    } catch (const lock_error& e) {
        return failure{caught::lock, e.getError()};
    } catch (const std::runtime_error& e) {
        // std::system_error among them.
        VXN_LOG("Functions", ERR) << "Functions. Run-time failure: " << e.what();
        return failure{caught::runtime, EC_NONE};
    } catch (...) {
    }
    using namespace caught;
    const failure f = first_match(
        kind_of<unknown_id, invalid_serial>{}, kind_of<out_of_range, std::out_of_range>{},
        kind_of<bad_argument, std::invalid_argument>{}, kind_of<communication, comm_error>{},
        kind_of<wrong_mode, std::domain_error>{}, kind_of<running, running_error>{},
        kind_of<unsupported, fw_unsupported>{}, kind_of<unmatched_answer, std::future_error>{},
        kind_of<file_missing, file_not_found>{}, kind_of<firmware_image, bit_error>{},
        kind_of<firmware_image, firmware_unreadable>{}, kind_of<connection, conn_error>{},
        kind_of<connection, slave_comm_error>{});
    if (f.kind == caught::other) {
        try {
            throw;
        } catch (const std::exception& e) {
            VXN_LOG("Functions", ERR) << "Functions. Unexpected failure: " << e.what();
        } catch (...) {
            VXN_LOG("Functions", ERR) << "Functions. Unexpected failure of unknown kind.";
        }
    }
    return f;
}

namespace {

// The codes, by kind and by who translates: an exported function, for a kind
// it lists, and an asynchronous command, whose answer is sent from a thread
// of its own (there a run-time failure is a failure of the exchange with the
// boards). An exported function reports the kinds it does not list with
// EC_RUNTIME, except an unknown identifier and an argument out of range,
// which keep their codes everywhere. A lock failure carries its own code
// for both; a run-time failure listed by an exported function gets the code
// the function names (EC_RUNTIME in most, EC_COMMUNICATION in the firmware
// functions). The LAN resolver reports only a connection lost while it
// recovers a chain; EC_NONE there means nothing to report.
struct code_row {
    unsigned kind;
    error_code listed_by_function;
    error_code in_command;
    error_code in_recovery;
};
constexpr code_row codes[] = {
    {caught::unknown_id, EC_UNKNOWN_IDENTIFIER, EC_UNKNOWN_IDENTIFIER, EC_NONE},
    {caught::out_of_range, EC_OUT_OF_RANGE, EC_OUT_OF_RANGE, EC_NONE},
    {caught::bad_argument, EC_OUT_OF_RANGE, EC_OUT_OF_RANGE, EC_NONE},
    {caught::communication, EC_COMMUNICATION, EC_COMMUNICATION, EC_COMMUNICATION},
    {caught::wrong_mode, EC_WRONG_MODE, EC_WRONG_MODE, EC_NONE},
    {caught::running, EC_BOARD_RUNNING, EC_BOARD_RUNNING, EC_NONE},
    {caught::unsupported, EC_FW_UNSUPPORTED, EC_FW_UNSUPPORTED, EC_NONE},
    {caught::runtime, EC_RUNTIME, EC_COMMUNICATION, EC_COMMUNICATION},
    {caught::unmatched_answer, EC_RUNTIME, EC_UNMATCHED_ANSWER, EC_NONE},
    {caught::file_missing, EC_RUNTIME, EC_OUT_OF_RANGE, EC_NONE},
    {caught::firmware_image, EC_RUNTIME, EC_RUNTIME, EC_NONE},
    {caught::connection, EC_RUNTIME, EC_COMMUNICATION, EC_COMMUNICATION},
};

const code_row& row_of(unsigned kind) {
    static constexpr code_row other{caught::other, EC_RUNTIME, EC_RUNTIME, EC_NONE};
    for (const code_row& row : codes)
        if (row.kind == kind)
            return row;
    return other;
}

constexpr unsigned kept_everywhere =
    caught::unknown_id | caught::out_of_range | caught::bad_argument;

}  // namespace

error_code code_for(const failure& f, const error_mapping& mapping) {
    const code_row& row = row_of(f.kind);
    if (mapping.site == error_site::task)
        return f.kind == caught::lock ? f.carried : row.in_command;
    if (mapping.site == error_site::resolver)
        return row.in_recovery;
    if ((f.kind & (mapping.listed | kept_everywhere)) == 0)
        return EC_RUNTIME;
    if (f.kind == caught::lock)
        return f.carried;
    return f.kind == caught::runtime ? mapping.runtime_code : row.listed_by_function;
}

unsigned current_exception_kind() {
    return current_failure().kind;
}

error_code code_of_current_exception(const error_mapping& mapping) {
    return code_for(current_failure(), mapping);
}

}  // namespace vxn
