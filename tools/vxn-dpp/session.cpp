/*
 * Wraps the library's lifetime, its readiness waits and its asynchronous answers for the tool, and
 * turns a false result or an error answer into a Failure carrying the library's last error code. A
 * Session is built before anything else: it sets the quiet variable, starts listening for answers
 * and initialises the library, and its destructor closes the library before listening stops.
 * connect() and wait_answer() cut each wait into slices of at most 100 ms when a give_up callback
 * is given. The callback is looked at before every slice, and Interrupted is thrown as soon as it
 * says so.
 */
#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace vxntool {

Failure::Failure(const std::string& what, unsigned short code)
    : std::runtime_error(describe(what, code)), code_(code) {}

// Code 0 stands for a failure of the tool itself, so no library text is added; any other code
// appends the library's text for it and the number in parentheses.
std::string describe(const std::string& what, unsigned short code) {
    if (code == 0)
        return what;
    return what + ": " + getErrorText(code) + " (error " + std::to_string(code) + ")";
}

// The code stays 0 if getLastError writes nothing into it.
unsigned short last_error() {
    unsigned short code = 0;
    getLastError(code);
    return code;
}

std::string tool_version() {
    return std::to_string(VXN_DPP_VERSION_MAJOR) + "." + std::to_string(VXN_DPP_VERSION_MINOR) +
           "." + std::to_string(VXN_DPP_VERSION_MICRO);
}

// The last error is read only on failure, right after the step, so it is the code that step left.
void check(bool ok, const std::string& what) {
    if (!ok)
        throw Failure(what, last_error());
}

Session::Session() {
    // The library's discovery lines would land in the middle of our own
    // output; a user who asked for them explicitly (VXN_DPP_QUIET=0) keeps
    // them.
    setenv("VXN_DPP_QUIET", "1", 0);
    vxnclient::listen_for_answers();
    check(InitLibrary(), "initialising the library");
}

// Undoes the constructor in reverse order: the library is closed first, listening stops last.
Session::~Session() {
    CloseLibrary();
    vxnclient::stop_listening();
}

namespace {

// How long a wait that may be given up goes without looking.
constexpr std::chrono::milliseconds give_up_slice{100};

}  // namespace

std::vector<unsigned short> Session::connect(const std::vector<std::string>& addresses,
                                             std::chrono::milliseconds timeout,
                                             std::vector<std::string>& failures,
                                             const std::function<bool()>& give_up) {
    using clock = std::chrono::steady_clock;
    // Every address is added before any wait, so the single deadline below covers the whole list.
    for (const std::string& a : addresses) check(add_to_query(a.c_str()), "adding " + a);
    // One deadline for all addresses: if the first takes 3 s of a 5 s timeout, the rest share the
    // remaining 2 s.
    const auto deadline = clock::now() + timeout;
    // An address that never gets ready keeps board 0 here.
    std::vector<unsigned short> boards(addresses.size(), 0);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        for (;;) {
            if (give_up && give_up())
                throw Interrupted{};
            // Clamped at zero, so an address reached after the deadline still gets one wait of 0
            // ms rather than a negative count.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - clock::now(), clock::duration::zero()));
            // Without give_up one wait takes all the time left; with it, 350 ms left is waited as
            // 100, 100, 100 and 50 ms.
            const auto slice = give_up ? std::min(left, give_up_slice) : left;
            const auto asked = clock::now();
            // Cleared so that a failure recorded after this wait carries this wait's error and not
            // an older one.
            resetLastError();
            if (wait_chain_ready(addresses[i].c_str(), static_cast<unsigned int>(slice.count()),
                                 boards[i]))
                break;
            // The slice used up all the time left, so this address has reached the deadline; it is
            // recorded and the loop moves to the next address.
            if (slice >= left) {
                failures.push_back(describe(addresses[i] + ": not ready", last_error()));
                break;
            }
            // A refusal comes at once: do not ask again at full speed.
            if (clock::now() - asked < slice / 2)
                std::this_thread::sleep_for(slice / 2);
        }
    }
    return boards;
}

unsigned short Session::connect(const std::string& address, std::chrono::milliseconds timeout) {
    std::vector<std::string> failures;
    const auto boards = connect(std::vector<std::string>{address}, timeout, failures);
    if (!failures.empty()) {
        // The code left by the failed wait is read before anything else can change it.
        unsigned short code = last_error();
        throw Failure(address + ": not ready", code);
    }
    return boards[0];
}

Answer Session::wait_answer(unsigned int call_id, const std::string& what,
                            std::chrono::milliseconds timeout,
                            const std::function<bool()>& give_up) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (give_up && give_up())
            throw Interrupted{};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto slice = give_up ? std::min(left, give_up_slice) : left;
        // Past the deadline, left and slice are negative; the zero floor still allows one last
        // look without waiting, after which the test below throws.
        if (auto a = try_answer(call_id, what, std::max(slice, std::chrono::milliseconds(0))))
            return std::move(*a);
        if (slice >= left)
            throw Failure(
                what + ": no answer within " + std::to_string(timeout.count() / 1000) + " s", 0);
    }
}

std::optional<Answer> Session::try_answer(unsigned int call_id, const std::string& what,
                                          std::chrono::milliseconds timeout) {
    // A call id of 0 means the command was never issued, so the error is the one its issuing call
    // left.
    if (call_id == 0)
        throw Failure(what, last_error());
    // Asks the answer store for this call's answer, allowing it `timeout`; an empty result lets
    // the caller ask again.
    std::optional<Answer> a = vxnclient::library_answers().take(call_id, timeout);
    // An answer of the error type becomes a Failure with the library's last error instead of being
    // returned.
    if (a && a->type == VXN_ANSWER_ERR)
        throw Failure(what, last_error());
    return a;
}

}  // namespace vxntool
