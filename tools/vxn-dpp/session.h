// The library as vxn-dpp uses it: one session per run, the answers of the
// asynchronous commands, and failures that carry the library's error code.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VXN_DPP.h"
#include "answer_waiter.h"

namespace vxntool {

// A failed step: what was being done, and the library's error code (0 when
// the failure is the tool's own, e.g. a bad settings file).
class Failure : public std::runtime_error {
  public:
    Failure(const std::string& what, unsigned short code);
    unsigned short code() const { return code_; }

  private:
    unsigned short code_;
};

// "what: EC_NAME: meaning (error N)", or `what` alone for code 0.
std::string describe(const std::string& what, unsigned short code);

unsigned short last_error();

// The tool's version: MAJOR.MINOR.MICRO of the library headers it was built
// with.
std::string tool_version();

using Answer = vxnclient::answer;

// A wait given up because its caller said so (Ctrl-C, say).
struct Interrupted {};

class Session {
  public:
    // Silences the library's standard output (unless the user chose
    // otherwise), registers the answer callback and initialises the library.
    Session();
    ~Session();  // closes the library
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Adds every address to the query, then waits for each until one common
    // deadline. Returns the boards per address; addresses that did not get
    // ready are listed in `failures` with the reason. With `give_up`, the
    // wait looks at it every 100 ms and throws Interrupted once it says so.
    std::vector<unsigned short> connect(const std::vector<std::string>& addresses,
                                        std::chrono::milliseconds timeout,
                                        std::vector<std::string>& failures,
                                        const std::function<bool()>& give_up = {});
    // One address; throws Failure when it does not get ready.
    unsigned short connect(const std::string& address, std::chrono::milliseconds timeout);

    // Waits for the answer of `call_id` (0: the command could not be issued).
    // Throws Failure for 0, an error answer or no answer within `timeout`;
    // with `give_up`, Interrupted as connect() does.
    Answer wait_answer(unsigned int call_id, const std::string& what,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       const std::function<bool()>& give_up = {});
    // The same, but no answer within `timeout` is no failure: nothing is
    // returned and the answer may still be waited for.
    std::optional<Answer> try_answer(unsigned int call_id, const std::string& what,
                                     std::chrono::milliseconds timeout);
};

// Throws Failure with the last error when `ok` is false.
void check(bool ok, const std::string& what);

}  // namespace vxntool
