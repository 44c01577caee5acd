// Names and meanings of the error codes, for messages a person reads.
#include <cstddef>

#include "VXN_DPP.h"

namespace {

// Pairs an error code with the message a person reads; the texts are string literals, so the
// pointers stay valid for the whole program and must not be freed.
struct error_text {
    // The error_code values of the table are stored as unsigned short, the same type getErrorText
    // takes, so the lookup compares like with like.
    unsigned short code;
    const char* text;
};

// One entry per value of error_code; tests check that none is missing.
constexpr error_text texts[] = {
    {EC_NONE, "EC_NONE: no error"},
    {EC_DATA_LOCK, "EC_DATA_LOCK: a board's data store could not be locked in time"},
    {EC_FIRST_SCAN_TIMEOUT,
     "EC_FIRST_SCAN_TIMEOUT: the first scan of the address query did not end within 30 s"},
    {EC_NOT_INITIALIZED, "EC_NOT_INITIALIZED: the library is not initialised (call InitLibrary)"},
    {EC_BUFFER_TOO_SMALL,
     "EC_BUFFER_TOO_SMALL: the text buffer is too small; the size needed was written back"},
    {EC_ALREADY_INITIALIZED, "EC_ALREADY_INITIALIZED: InitLibrary was called while initialised"},
    {EC_COMMUNICATION,
     "EC_COMMUNICATION: a board did not answer, refused a command, or its discovery failed"},
    {EC_CHAIN_ARGUMENT, "EC_CHAIN_ARGUMENT: a chain could not be created: argument out of range"},
    {EC_CHAIN_COMMUNICATION,
     "EC_CHAIN_COMMUNICATION: a chain could not be created: communication failure"},
    {EC_OUT_OF_RANGE,
     "EC_OUT_OF_RANGE: an argument, board index or size is out of range, a pointer is null, or "
     "a file was not found"},
    {EC_RUNTIME, "EC_RUNTIME: a chain operation failed at run time"},
    {EC_UNKNOWN_IDENTIFIER, "EC_UNKNOWN_IDENTIFIER: the address names no chain of the registry"},
    {EC_CLOSE_FAILED, "EC_CLOSE_FAILED: CloseLibrary could not close the chains"},
    {EC_BOARD_RUNNING, "EC_BOARD_RUNNING: refused while the board acquires"},
    {EC_WRONG_MODE, "EC_WRONG_MODE: the data request does not fit the board's acquisition mode"},
    {EC_FW_UNSUPPORTED,
     "EC_FW_UNSUPPORTED: not supported by the board's firmware or by the transport, or the chain "
     "has no accepted master"},
    {EC_UNMATCHED_ANSWER,
     "EC_UNMATCHED_ANSWER: an answer arrived that no request waited for, or a command's result "
     "was lost"},
    {EC_INIT_FAILED, "EC_INIT_FAILED: InitLibrary was ended by an unexpected failure"},
    {EC_MISSED_SPECTRUM,
     "EC_MISSED_SPECTRUM: a spectrum record was missed (its packet count jumped)"},
    {EC_PAYLOAD_LENGTH, "EC_PAYLOAD_LENGTH: a data payload from a board had a wrong length"},
    {EC_HW_MEMORY_FULL,
     "EC_HW_MEMORY_FULL: a board's memory went full during the acquisition; data was lost"},
    {EC_SLAVES_REMOVED,
     "EC_SLAVES_REMOVED: a slave board stopped answering; the chain is being discovered again"},
    {EC_QUEUE_FULL, "EC_QUEUE_FULL: the list-wave store is full; further data is discarded"},
};

}  // namespace

// Finds a code's text by a linear scan of the table in its written order; if a code appeared
// twice, the first entry would win. For example, getErrorText(EC_QUEUE_FULL) walks the whole table
// and returns the text of its last entry.
const char* getErrorText(unsigned short code) {
    // The table is small and fixed at compile time, so a scan at each call costs little and needs
    // no index or lock.
    for (const error_text& entry : texts)
        if (entry.code == code)
            return entry.text;
    // Reached for any number without an entry, so the result is never null and a caller can print
    // it as it stands.
    return "unknown error code";
}
