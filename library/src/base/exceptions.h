// The library's exception family and the one translation of failures into
// error codes. Inside the library every failure travels as an exception; the
// exported functions, the asynchronous tasks and the LAN resolver turn the
// one in flight into an error code with code_of_current_exception, which
// holds the table of codes for every caller in one place.
//
// The classes of this family derive directly from std::exception and keep
// their what(): the code that catches them dispatches on the type, never on
// the text.
#pragma once

#include <exception>
#include <string>

#include "VXN_DPP.h"

// A board's data store could not be locked in time; carries the code to set.
class lock_error : public std::exception {
  public:
    explicit lock_error(error_code code) : error_(code) {}
    error_code getError() const { return error_; }

  private:
    error_code error_;
};

// The identifier names no chain of the registry.
class invalid_serial : public std::exception {
  public:
    invalid_serial();
};

// The operation is refused while the board acquires.
class running_error : public std::exception {
  public:
    running_error();
};

// A firmware image is not meant for the board's FPGA, or does not hold the
// configuration data its header declares.
class bit_error : public std::exception {
  public:
    bit_error();
};

// A firmware file does not exist.
class file_not_found : public std::exception {
  public:
    file_not_found();
};

// The operation is not supported by the firmware, by the transport, or by a
// chain that discovery did not accept.
class fw_unsupported : public std::exception {
  public:
    fw_unsupported();
};

// A request to a board was not answered in time, was answered with the wrong
// kind of answer, or its connection was lost. `board` is the position asked
// (0 for the master or when unknown), `pkt_id` the request's packet id.
class comm_error : public std::exception {
  public:
    comm_error(unsigned short board, unsigned int pkt_id) : board_(board), pkt_id_(pkt_id) {}
    unsigned int getPktID() const { return pkt_id_; }
    unsigned short getBoard() const { return board_; }

  private:
    unsigned short board_;
    unsigned int pkt_id_;
};

// The connection to a chain's master could not be made.
class conn_error : public std::exception {};

// During discovery a chain member did not report its firmware release.
class slave_comm_error : public std::exception {};

// A firmware container cannot be opened. what() tells the reason in words.
class firmware_unreadable : public std::exception {
  public:
    enum class cause {
        wrong_passphrase,  // sealed with another passphrase
        altered,           // its contents fail the container's check
        unreadable,        // not a container, or the file cannot be read
    };
    firmware_unreadable(cause why, std::string reason);
    cause why() const { return why_; }
    const char* what() const noexcept override { return reason_.c_str(); }

  private:
    cause why_;
    std::string reason_;
};

namespace vxn {

// The kinds of failure the library tells apart, one bit each, so that a
// caller can name a set of them.
namespace caught {
constexpr unsigned lock = 1u << 0;              // lock_error: the code it carries
constexpr unsigned unknown_id = 1u << 1;        // invalid_serial
constexpr unsigned out_of_range = 1u << 2;      // std::out_of_range
constexpr unsigned communication = 1u << 3;     // comm_error
constexpr unsigned wrong_mode = 1u << 4;        // std::domain_error
constexpr unsigned running = 1u << 5;           // running_error
constexpr unsigned unsupported = 1u << 6;       // fw_unsupported
constexpr unsigned runtime = 1u << 7;           // std::runtime_error, std::system_error
constexpr unsigned bad_argument = 1u << 8;      // std::invalid_argument (a null pointer too)
constexpr unsigned unmatched_answer = 1u << 9;  // std::future_error
constexpr unsigned file_missing = 1u << 10;     // file_not_found
constexpr unsigned firmware_image = 1u << 11;   // bit_error, firmware_unreadable
constexpr unsigned connection = 1u << 12;       // conn_error, slave_comm_error
constexpr unsigned other = 1u << 13;            // anything else
constexpr unsigned everything = (1u << 14) - 1;

// The sets the exported functions translate with their own codes.
// A malformed argument is 60 whatever a function lists; it counts as listed
// by every set.
constexpr unsigned lookup = lock | unknown_id | unsupported | communication | bad_argument;
constexpr unsigned command = lookup | out_of_range;
constexpr unsigned acquisition = command | communication | runtime;
constexpr unsigned data = command | wrong_mode;
constexpr unsigned firmware = command | communication | runtime | wrong_mode;
constexpr unsigned none = 0;
}  // namespace caught

// Who translates a failure. The codes differ where the interface was
// specified differently for each; see the table in exceptions.cpp.
enum class error_site {
    api,   // an exported function, for the kinds it lists
    task,  // an asynchronous command, whose answer carries the failure
    // the LAN resolver's recovery of a chain: a lost connection is reported,
    // any other failure only logged (EC_NONE)
    resolver,
};

struct error_mapping {
    error_site site = error_site::api;
    // For error_site::api: the kinds the function translates with their own
    // codes; the others get the general codes.
    unsigned listed = caught::everything;
    // A std::runtime_error listed by an exported function: EC_RUNTIME in most,
    // EC_COMMUNICATION in the firmware functions.
    error_code runtime_code = EC_RUNTIME;
};

// The exception in flight, classified; call only inside a catch block. Logs
// the text of run-time and unexpected failures.
struct failure {
    unsigned kind;       // a caught:: bit
    error_code carried;  // lock_error's own code, EC_NONE for the others
};
failure current_failure();

// The code a failure maps to where it is translated.
error_code code_for(const failure& f, const error_mapping& mapping = {});

// current_failure().kind.
unsigned current_exception_kind();

// The error code for the exception in flight; call only inside a catch
// block.
error_code code_of_current_exception(const error_mapping& mapping = {});

}  // namespace vxn
