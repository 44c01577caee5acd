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

failure current_failure() {
    try {
        throw;
    } catch (const lock_error& e) {
        return failure{caught::lock, e.getError()};
    } catch (const invalid_serial&) {
        return failure{caught::unknown_id, EC_NONE};
    } catch (const std::out_of_range&) {
        return failure{caught::out_of_range, EC_NONE};
    } catch (const std::invalid_argument&) {
        return failure{caught::bad_argument, EC_NONE};
    } catch (const comm_error&) {
        return failure{caught::communication, EC_NONE};
    } catch (const std::domain_error&) {
        return failure{caught::wrong_mode, EC_NONE};
    } catch (const running_error&) {
        return failure{caught::running, EC_NONE};
    } catch (const fw_unsupported&) {
        return failure{caught::unsupported, EC_NONE};
    } catch (const std::future_error&) {
        return failure{caught::unmatched_answer, EC_NONE};
    } catch (const file_not_found&) {
        return failure{caught::file_missing, EC_NONE};
    } catch (const bit_error&) {
        return failure{caught::firmware_image, EC_NONE};
    } catch (const firmware_unreadable&) {
        return failure{caught::firmware_image, EC_NONE};
    } catch (const conn_error&) {
        return failure{caught::connection, EC_NONE};
    } catch (const slave_comm_error&) {
        return failure{caught::connection, EC_NONE};
    } catch (const std::runtime_error& e) {
        VXN_LOG("Functions", ERR) << "Functions. Run-time failure: " << e.what();
        return failure{caught::runtime, EC_NONE};
    } catch (const std::exception& e) {
        VXN_LOG("Functions", ERR) << "Functions. Unexpected failure: " << e.what();
        return failure{caught::other, EC_NONE};
    } catch (...) {
        VXN_LOG("Functions", ERR) << "Functions. Unexpected failure of unknown kind.";
        return failure{caught::other, EC_NONE};
    }
}

namespace {

// The codes, by kind and by who translates:
//
//   kind              exported function               asynchronous command
//                     listed          not listed
//   lock              its own code    EC_RUNTIME       its own code
//   unknown_id        EC_UNKNOWN_IDENTIFIER (always)   EC_UNKNOWN_IDENTIFIER
//   out_of_range      EC_OUT_OF_RANGE (always)         EC_OUT_OF_RANGE
//   bad_argument      EC_OUT_OF_RANGE (always)         EC_OUT_OF_RANGE
//   communication     EC_COMMUNICATION  EC_RUNTIME     EC_COMMUNICATION
//   wrong_mode        EC_WRONG_MODE   EC_RUNTIME       EC_WRONG_MODE
//   running           EC_BOARD_RUNNING  EC_RUNTIME     EC_BOARD_RUNNING
//   unsupported       EC_FW_UNSUPPORTED EC_RUNTIME     EC_FW_UNSUPPORTED
//   runtime           runtime_code    EC_RUNTIME       EC_COMMUNICATION
//   unmatched_answer  EC_RUNTIME                       EC_UNMATCHED_ANSWER
//   file_missing      EC_RUNTIME                       EC_OUT_OF_RANGE
//   firmware_image    EC_RUNTIME                       EC_RUNTIME
//   connection        EC_RUNTIME                       EC_COMMUNICATION
//   other             EC_RUNTIME                       EC_RUNTIME
//
// An exported function reports the kinds it does not list with the general
// codes; a command's answer is sent from a thread of its own, where a
// run-time failure is a failure of the exchange with the boards.
error_code api_code(const failure& c, const error_mapping& m) {
    if (c.kind == caught::unknown_id)
        return EC_UNKNOWN_IDENTIFIER;
    if (c.kind & (caught::out_of_range | caught::bad_argument))
        return EC_OUT_OF_RANGE;
    if ((c.kind & m.listed) == 0)
        return EC_RUNTIME;
    switch (c.kind) {
        case caught::lock:
            return c.carried;
        case caught::communication:
            return EC_COMMUNICATION;
        case caught::wrong_mode:
            return EC_WRONG_MODE;
        case caught::running:
            return EC_BOARD_RUNNING;
        case caught::unsupported:
            return EC_FW_UNSUPPORTED;
        case caught::runtime:
            return m.runtime_code;
        default:
            return EC_RUNTIME;
    }
}

error_code task_code(const failure& c) {
    switch (c.kind) {
        case caught::lock:
            return c.carried;
        case caught::unknown_id:
            return EC_UNKNOWN_IDENTIFIER;
        case caught::out_of_range:
        case caught::bad_argument:
        case caught::file_missing:
            return EC_OUT_OF_RANGE;
        case caught::communication:
        case caught::runtime:
        case caught::connection:
            return EC_COMMUNICATION;
        case caught::wrong_mode:
            return EC_WRONG_MODE;
        case caught::running:
            return EC_BOARD_RUNNING;
        case caught::unsupported:
            return EC_FW_UNSUPPORTED;
        case caught::unmatched_answer:
            return EC_UNMATCHED_ANSWER;
        default:
            return EC_RUNTIME;
    }
}

}  // namespace

error_code code_for(const failure& f, const error_mapping& mapping) {
    return mapping.site == error_site::task ? task_code(f) : api_code(f, mapping);
}

unsigned current_exception_kind() {
    return current_failure().kind;
}

error_code code_of_current_exception(const error_mapping& mapping) {
    return code_for(current_failure(), mapping);
}

}  // namespace vxn
