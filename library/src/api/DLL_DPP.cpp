#include "DLL_DPP.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

#include "AsyncTask.h"
#include "Boost_Log.h"
#include "DataDispatcherThr.h"
#include "TCPIP_Port.h"
#include "api_frame.h"
#include "boards.h"
#include "dpp_lan_resolver.h"
#include "exceptions.h"
#include "globals.h"
#include "interruption.h"
#include "workers.h"

using vxn::api_call;
using vxn::api_call_any_state;
using vxn::require;
using vxn::require_text;
using vxn::show;
using vxn::show_text;

// ============================================================================
// Exported shells
// ============================================================================

bool InitLibrary(void) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Init Callback Library.";
    return int_InitLibrary();
}
bool CloseLibrary(void) {
    return int_CloseLibrary();
}
bool getLastError(unsigned short* code) {
    return int_getLastError(code);
}
bool resetLastError(void) {
    return int_resetLastError();
}
bool libVersion(char* buffer, unsigned int* size) {
    return int_libVersion(buffer, size);
}
bool get_dev_number(unsigned short* count) {
    return int_get_dev_number(count);
}
bool get_ids(char* buffer, unsigned short* index, unsigned short* size) {
    return int_get_ids(buffer, index, size);
}
bool get_boards_in_chain(const char* identifier, unsigned short* boards) {
    return int_get_boards_in_chain(identifier, boards);
}
bool autoScanSlaves(bool enable) {
    return int_autoScanSlaves(enable);
}
bool add_to_query(const char* address) {
    return int_add_to_query(address);
}
bool remove_from_query(const char* address) {
    return int_remove_from_query(address);
}
bool flush_local_eth_conn(const char* address) {
    return int_flush_local_eth_conn(address);
}
bool wait_chain_ready(const char* identifier, unsigned int timeout_ms, unsigned short* boards) {
    return int_wait_chain_ready(identifier, timeout_ms, boards);
}

// ============================================================================
// Lifecycle
// ============================================================================

bool int_InitLibrary() {
    VXN_LOG("Functions", DBG) << "Functions. Initializing library.";
    globals* registry = globals::get();
    // A program that exits without CloseLibrary: see globals::shut_down_at_exit.
    // Registered here, once the program's own static objects exist and with
    // the socket library's error categories created first, so that it runs
    // before any of them is destroyed.
    static std::once_flag exit_guard;
    std::call_once(exit_guard, [] {
        TCPIP_Port::create_error_categories();
        std::atexit([] {
            // No answer reaches the program's objects once they go.
            stop_answer_delivery();
            globals::get()->shut_down_at_exit();
        });
    });
    try {
        vxn::LockGuard<vxn::Mutex> lifecycle(registry->lifecycle_mutex);
        if (registry->is_Initialized()) {
            vxn::set_last_error(EC_ALREADY_INITIALIZED);
            return false;
        }
        globals::end_closing();
        const auto resolver = vxn::workers::make_lan_resolver();
        resolver->Start();
        VXN_LOG("Functions", DBG) << "Functions. Lan resolver thread started.";
        const auto dispatcher = vxn::workers::make_dispatcher();
        dispatcher->Start();
        VXN_LOG("Functions", DBG) << "Functions. Data dispatcher thread started.";

        // Wait for a whole resolving cycle that began after the flag was set:
        // the resolver also signals after its idle iterations, and one of those
        // ending now would say nothing about the chains already in the query.
        // Cycles run only while the flag is set, so every cycle counted after
        // this reading began after it. The flag is set between the two holds
        // of scan_mutex because it takes registry_mutex, which comes first.
        unsigned long before = 0;
        {
            vxn::LockGuard<vxn::Mutex> scan(globals::scan_mutex);
            before = resolver->completed_cycles();
        }
        registry->set_Initialized();
        resolver->LibraryInitialized();
        VXN_LOG("Functions", DBG) << "Functions. Waiting for first scan by lan resolver.";
        // In slices, so that the caller's give-up test is asked (without
        // scan_mutex: the test may wait for an interpreter's lock). A caller
        // that gives up leaves the library as a time-out does: initialised,
        // the first pass going on, but without an error code.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(globals::timeout_initialization);
        const bool scanned = vxn::wait_giving_up(deadline, [&](auto until) {
            vxn::UniqueLock<vxn::Mutex> scan(globals::scan_mutex);
            return registry->scan_done.wait_until(scan, until, [&]() REQUIRES(globals::scan_mutex) {
                return resolver->completed_cycles() > before;
            });
        });
        if (!scanned) {
            // The first pass is still connecting chains that do not answer.
            // The threads go on: a chain that does answer is still discovered
            // (stopping them would leave chains half-discovered, failing every
            // command, until CloseLibrary). CloseLibrary stops them.
            VXN_LOG("Global", DBG) << "Wait first scan timeout.";
            vxn::set_last_error(EC_FIRST_SCAN_TIMEOUT);
            return false;
        }
        VXN_LOG("Global", DBG) << "First scan done.";
        VXN_LOG("Functions", DBG) << "Functions. Library initialized.";
        return true;
    } catch (const lock_error& e) {
        vxn::set_last_error(e.getError());
        return false;
    } catch (const vxn::call_interrupted&) {
        VXN_LOG("Global", DBG) << "Wait first scan given up by the caller.";
        return false;
    } catch (...) {
        vxn::current_exception_code();  // logs what it was
        vxn::set_last_error(EC_INIT_FAILED);
        return false;
    }
}

bool int_CloseLibrary() {
    globals* registry = globals::get();
    // Every request in flight ends now and none is made until the next
    // InitLibrary, so that whoever holds api_mutex or runs a resolver cycle
    // lets go at once instead of waiting out time-outs.
    globals::begin_closing();
    // A pending InitLibrary is waited for without api_mutex, so that the
    // other calls go on meanwhile (the lifecycle lock comes first).
    vxn::LockGuard<vxn::Mutex> lifecycle(registry->lifecycle_mutex);
    globals::begin_closing();  // an InitLibrary that just ended had lifted it
    return api_call_any_state(
        false,
        [&] {
            if (!registry->is_Initialized()) {
                vxn::set_last_error(EC_NOT_INITIALIZED);
                return false;
            }
            // The resolver goes first: a cycle in progress still needs the
            // dispatcher to complete its register accesses.
            if (auto resolver = vxn::workers::lan_resolver()) {
                resolver->Stop();
                VXN_LOG("Functions", DBG) << "Functions. Closefd lan resolver thread.";
            }
            if (auto dispatcher = vxn::workers::dispatcher()) {
                dispatcher->Stop();
                VXN_LOG("Functions", DBG) << "Functions. Closed data dispatcher thread.";
            }
            const bool closed = registry->closeDevices();
            VXN_LOG("Functions", DBG) << "Functions. Closing all devices.";
            registry->unset_Initialized();
            VXN_LOG("Functions", DBG) << "Functions. Library is no more initialized.";
            if (!closed)
                vxn::set_last_error(EC_CLOSE_FAILED);
            VXN_LOG("Functions", DBG) << "Functions. CloseLibrary returns: " << closed;
            return closed;
        },
        vxn::listing(vxn::caught::none));
}

// ============================================================================
// Errors and information
// ============================================================================

bool int_getLastError(unsigned short* code) {
    return api_call_any_state(false, [&] {
        unsigned short& out = require(code, "code");
        out = static_cast<unsigned short>(vxn::last_error());
        VXN_LOG("Functions", DBG) << "Functions. Last error code: " << out;
        return true;
    });
}

bool int_resetLastError() {
    return api_call_any_state(false, [] {
        vxn::set_last_error(EC_NONE);
        VXN_LOG("Functions", DBG) << "Functions. Last error code reset.";
        return true;
    });
}

bool int_libVersion(char* buffer, unsigned int* size) {
    VXN_LOG("Functions", DBG) << "Functions. Version call; version size: " << show(size);
    return api_call(
        false,
        [&] {
            unsigned int& capacity = require(size, "size");
            VXN_LOG("Functions", DBG) << "Functions. Library version: " << library_version;
            const unsigned int needed = static_cast<unsigned int>(std::strlen(library_version) + 1);
            if (capacity < needed) {
                capacity = needed;
                vxn::set_last_error(EC_BUFFER_TOO_SMALL);
                return false;
            }
            char& first = require(buffer, "buffer");
            VXN_LOG("Functions", DBG) << "Functions. Version size is enough.";
            std::memcpy(&first, library_version, needed);
            capacity = needed;
            VXN_LOG("Functions", DBG) << "Functions. Returns: " << buffer << ", " << capacity;
            return true;
        },
        vxn::listing(vxn::caught::none));
}

bool int_get_dev_number(unsigned short* count) {
    VXN_LOG("Functionss", DBG) << "Functions. Get devices coount call.";
    return api_call(
        false,
        [&] {
            unsigned short& out = require(count, "count");
            out = static_cast<unsigned short>(globals::get()->get_devices_size());
            VXN_LOG("Functions", DBG) << "Functions. Get devices coount returns: " << out;
            return true;
        },
        vxn::listing(vxn::caught::none));
}

bool int_get_ids(char* buffer, unsigned short* index, unsigned short* size) {
    VXN_LOG("Functions", DBG) << "Functions. Get identifier for number " << show(index)
                              << ", size: " << show(size);
    return api_call(
        false,
        [&] {
            unsigned short& position = require(index, "index");
            unsigned short& capacity = require(size, "size");
            constexpr unsigned short minimum = 16;  // a dotted IPv4 address and its terminator
            if (capacity < minimum) {
                capacity = minimum;
                vxn::set_last_error(EC_BUFFER_TOO_SMALL);
                return false;
            }
            const globals::chain_map chains = globals::get()->GetDevicesList();
            if (position >= chains.size()) {
                position = static_cast<unsigned short>(chains.size());
                vxn::set_last_error(EC_OUT_OF_RANGE);
                return false;
            }
            const std::string& identifier = std::next(chains.begin(), position)->first;
            // An identifier that does not fit with its terminator (an IPv6 address
            // with a scope, say) is refused rather than handed out unterminated.
            if (identifier.size() + 1 > capacity) {
                capacity = static_cast<unsigned short>(identifier.size() + 1);
                vxn::set_last_error(EC_BUFFER_TOO_SMALL);
                return false;
            }
            char& first = require(buffer, "buffer");
            std::strncpy(&first, identifier.c_str(), capacity);
            VXN_LOG("Functions", DBG) << "Functions. Get ids for serial " << buffer
                                      << ", num: " << position << ", size: " << capacity;
            return true;
        },
        vxn::listing(vxn::caught::none));
}

bool int_get_boards_in_chain(const char* identifier, unsigned short* boards_out) {
    VXN_LOG("Functions", DBG) << "Functions. Get boards in chain call for serial "
                              << show_text(identifier) << ": " << show(boards_out);
    return api_call(
        false,
        [&] {
            unsigned short& out = require(boards_out, "boards");
            const std::string id = require_text(identifier, "identifier");
            const unsigned int count = globals::get()->getByID(id)->boards_in_chain();
            out = static_cast<unsigned short>(count);
            VXN_LOG("Functions", DBG)
                << "Functions. Get boards in chain returns for identifier " << id << ": " << out;
            return true;
        },
        vxn::listing(vxn::caught::lookup));
}

bool int_autoScanSlaves(bool enable) {
    VXN_LOG("Functions", DBG) << "Functions. Enable auto update scan slaves status: " << enable;
    return api_call(
        false,
        [&] {
            globals* registry = globals::get();
            const auto resolver = vxn::workers::lan_resolver();
            if (enable) {
                if (resolver)
                    resolver->WakeUp();
                VXN_LOG("Functions", WAR) << "\nHO ATTIVATO IL THREAD DPP_LAN_RESOLVER\n\n";
            } else if (resolver) {
                resolver->GoAsleep();
            }
            registry->auto_scan_slaves = enable;
            VXN_LOG("Functions", DBG) << "Functions. Auto scan slaves returns";
            return true;
        },
        vxn::listing(vxn::caught::lookup));
}

// ============================================================================
// Address query
// ============================================================================

namespace {

// The frame of the functions on one address: the request record, the
// address checked, `act(address)`, then the record of what was done.
template <class Act>
bool address_command(const char* address, const char* request, const char* done, Act act) {
    VXN_LOG("Functions", DBG) << "Functions. " << request << ", address: " << show_text(address);
    return api_call(
        false,
        [&] {
            const std::string text = require_text(address, "address");
            act(text);
            VXN_LOG("Functions", DBG) << "Functions. " << done << ", address: " << text;
            return true;
        },
        vxn::listing(vxn::caught::none));
}

}  // namespace

bool int_add_to_query(const char* address) {
    return address_command(address, "Add to query function ", "Added to query ",
                           [](const std::string& text) { globals::get()->AddToQuery(text); });
}

bool int_remove_from_query(const char* address) {
    return address_command(address, "Remove from query function ", "Removed from query ",
                           [](const std::string& text) { globals::get()->RemoveFromQuery(text); });
}

bool int_flush_local_eth_conn(const char* address) {
    return address_command(address, "Flush local eth conn function ",
                           "Flush local eth conn function done ", [](const std::string& text) {
                               try {
                                   globals::get()->flush_local_eth_conn(text);
                               } catch (const std::system_error&) {
                                   // not an IP address
                                   throw std::invalid_argument("flush_local_eth_conn: address");
                               }
                           });
}

// ============================================================================
// Readiness of a chain
// ============================================================================

bool int_wait_chain_ready(const char* identifier, unsigned int timeout_ms,
                          unsigned short* boards_out) {
    using clock = std::chrono::steady_clock;
    VXN_LOG("Functions", DBG) << "Functions. Wait chain ready " << show_text(identifier)
                              << ", timeout: " << timeout_ms;
    globals* registry = globals::get();
    if (!registry->is_Initialized()) {
        vxn::set_last_error(EC_NOT_INITIALIZED);
        return false;
    }
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    try {
        unsigned short& out = require(boards_out, "boards");
        const std::string id = require_text(identifier, "identifier");
        // Without the API lock: the wait may take long, and the other
        // functions must go on meanwhile. The registry's own locks guard
        // what is read here.
        const globals::query_list query = registry->GetQuery();
        const bool queried = std::any_of(query.begin(), query.end(),
                                         [&](const auto& entry) { return entry.first == id; });
        for (;;) {
            // The resolver's cycle count is read before the chain's state: a
            // cycle that changes the state after this read also raises the
            // count, so the wait below cannot sleep through it.
            const auto resolver = vxn::workers::lan_resolver();
            unsigned long cycles = 0;
            if (resolver) {
                vxn::LockGuard<vxn::Mutex> scan(globals::scan_mutex);
                cycles = resolver->completed_cycles();
            }
            const globals::readiness state = registry->chain_readiness(id);
            if (state.ready) {
                out = state.boards;
                VXN_LOG("Functions", DBG) << "Functions. Chain ready " << id << ", boards: " << out;
                return true;
            }
            // An address that nobody asked for will never be reached.
            if (clock::now() >= deadline || (!queried && !state.reached) ||
                !registry->is_Initialized()) {
                if (!registry->is_Initialized())
                    vxn::set_last_error(EC_NOT_INITIALIZED);
                else
                    vxn::set_last_error(state.reached ? EC_COMMUNICATION : EC_UNKNOWN_IDENTIFIER);
                VXN_LOG("Functions", DBG)
                    << "Functions. Chain not ready " << id << ", reached: " << state.reached;
                return false;
            }
            // Bounded slices: the resolver may sleep during an acquisition, or
            // be stopped by CloseLibrary, and then signals nothing; and the
            // caller's give-up test is asked between them.
            const auto until = std::min(deadline, clock::now() + vxn::give_up_poll);
            {
                vxn::UniqueLock<vxn::Mutex> scan(globals::scan_mutex);
                registry->scan_done.wait_until(scan, until, [&]() REQUIRES(globals::scan_mutex) {
                    return resolver && resolver->completed_cycles() != cycles;
                });
            }
            vxn::give_up_point();
        }
    } catch (const vxn::call_interrupted&) {
        VXN_LOG("Functions", DBG) << "Functions. Wait chain ready given up by the caller.";
        return false;
    } catch (...) {
        vxn::set_error_from_current_exception();
        return false;
    }
}
