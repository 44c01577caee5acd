#include "dpp_lan_resolver.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Boost_Log.h"
#include "boards.h"
#include "exceptions.h"
#include "globals.h"
#include "last_error.h"

#define LAN_LOG(level) VXN_LOG("Lan resolver", level)

using namespace std::chrono_literals;

namespace {

void log_marker(const char* phrase) {
    LAN_LOG(INF) << "\n\n" << phrase << "\n";
}

// A failure of a kind the passes do not expect ends the treatment of one entry
// or chain, never the thread: the other chains still get their rescans.
void log_unexpected(const char* pass, const std::string& identifier) {
    try {
        throw;
    } catch (const std::exception& e) {
        LAN_LOG(ERR) << "Lan resolver. Unexpected failure in " << pass
                     << ". Identifier: " << identifier << ". Description: " << e.what() << ".";
    } catch (...) {
        LAN_LOG(ERR) << "Lan resolver. Unexpected failure in " << pass
                     << ". Identifier: " << identifier << ".";
    }
}

// A recovery step of a pass: a connection lost meanwhile is reported as the
// last error, any other failure only logged.
template <class Recovery>
void recover(const char* pass, const std::string& identifier, Recovery&& recovery) {
    try {
        recovery();
    } catch (...) {
        const error_code code = vxn::code_for(vxn::current_failure(), {vxn::error_site::resolver});
        if (code != EC_NONE)
            vxn::set_last_error(code);
        else
            log_unexpected(pass, identifier);
    }
}

// A slave stopped answering: every board is dropped and the chain reset, to
// be discovered again from the master; error 83 tells the application.
void drop_boards(const std::string& identifier, unsigned short failed_board) {
    globals* registry = globals::get();
    LAN_LOG(INF) << "Lan resolver. Communication error with a slave. Remove slaves from: "
                 << failed_board << ".";
    registry->RemoveDevicesFromChain(identifier, 0);
    registry->ResetChain(identifier);
    vxn::set_last_error(EC_SLAVES_REMOVED);
}

// Every request to a slave goes through the master: a slave that does not
// answer may well be a master that does not answer (a board that stopped
// reading its requests, say). Only while the master still answers is it a
// slave that left the chain, whose boards are to be discovered again; a
// silent master keeps its chain's boards until the chain is dropped.
bool master_answers(const std::shared_ptr<boards>& chain) {
    try {
        chain->get_fw_release(0);
        return true;
    } catch (const boards::comm_error&) {
        return false;
    }
}

// A rescan of `chain` went unanswered at `failed_board`: a silent master's
// chain is reset, a slave that left has every board dropped. Pass 2 gives its
// `silent_masters`: it also sets the query entry disconnected, and records a
// silent master, whose chain pass 3 then leaves alone.
void master_silent_or_slave_dropped(const std::string& identifier,
                                    const std::shared_ptr<boards>& chain,
                                    unsigned short failed_board,
                                    std::set<std::string>* silent_masters) {
    globals* registry = globals::get();
    if (failed_board == 0 || !master_answers(chain)) {
        LAN_LOG(INF) << "Lan resolver. Communication error with the master. Set as disconnected. "
                        "Identifier: "
                     << identifier << ".";
        if (silent_masters != nullptr) {
            silent_masters->insert(identifier);
            registry->SetQueryEntryDisconnected(identifier);
        }
        registry->ResetChain(identifier);
    } else {
        if (silent_masters != nullptr)
            registry->SetQueryEntryDisconnected(identifier);
        // The application must learn that boards left the chain, whichever
        // pass noticed it.
        drop_boards(identifier, failed_board);
    }
}

// Chains whose peer closed the connection: dropped now (their boards' stores
// stay readable and learn of the loss), and connected again by pass 1 when
// they answer.
bool drop_lost_chains(const std::set<std::string>& lost) REQUIRES(globals::lan_resolver_mutex) {
    globals* registry = globals::get();
    bool changed = false;
    for (const std::string& identifier : lost) {
        LAN_LOG(INF) << "Lan resolver. Connection lost. Remove it from devices list. "
                        "Identifier: "
                     << identifier << ".";
        try {
            if (registry->RemoveDeviceFromList(identifier)) {
                registry->SetQueryEntryDisconnected(identifier);
                changed = true;
            }
        } catch (...) {
            log_unexpected("lost chain", identifier);
        }
    }
    return changed;
}

// Pass 1 after the master answered but discovery failed on the way: the
// chain is reset and counts as connected, so that the next cycles rescan it.
void reset_after_discovery_failure(const std::string& address) {
    globals* registry = globals::get();
    LAN_LOG(INF) << "Lan resolver. Connected to master, but reading from a slave reported an "
                    "error. Identifier: "
                 << address << ".";
    recover("pass 1 recovery", address, [&] { registry->ResetChain(address); });
    registry->SetQueryEntryConnected(address);
}

// Pass 1 when the master could not be reached: the entry stays in the query,
// disconnected, and the next cycle tries again.
void set_disconnected_after_connection_problem(const std::string& address) {
    LAN_LOG(INF) << "Lan resolver. Connection problem, set as disconnected.  Identifier: "
                 << address << ".";
    globals::get()->SetQueryEntryDisconnected(address);
}

// Pass 1 for one entry of the query: drops its chain when the entry is marked
// disconnected, or builds and discovers the chain of a new address. Whether
// the list of chains changed.
bool treat_query_entry(const globals::chain_map& chains, const std::string& address,
                       bool connected) {
    globals* registry = globals::get();
    bool changed = false;
    try {
        if (chains.count(address) != 0) {
            LAN_LOG(INF) << "Lan resolver. Query entry found among devices objects. "
                            "Identifier: "
                         << address << ".";
            if (!connected) {
                LAN_LOG(INF) << "Lan resolver. But disconnected. Removing from devices list.";
                registry->RemoveDeviceFromList(address);
                LAN_LOG(INF) << "Lan resolver. Device object removed.";
                changed = true;
            }
        } else {
            LAN_LOG(INF) << "Lan resolver. New board in the query, try object instantiation. "
                            "Identifier: "
                         << address << ".";
            if (registry->AddDeviceToList(address, boards::TCPIP)) {
                LAN_LOG(INF) << "Lan resolver. Successfully connected to endpoints.";
                registry->UpdateLastDeviceChain();
                changed = true;
            }
            registry->SetQueryEntryConnected(address);
            LAN_LOG(INF) << "Lan resolver. Set " << address << " as connected.";
        }
    } catch (const boards::comm_error&) {
        reset_after_discovery_failure(address);
    } catch (const boards::slave_comm_error&) {
        reset_after_discovery_failure(address);
    } catch (const boards::conn_error&) {
        set_disconnected_after_connection_problem(address);
    } catch (const std::system_error&) {
        set_disconnected_after_connection_problem(address);
    } catch (...) {
        // The chain, if it was built, stays registered (an unsupported
        // master, say, whose commands are then refused): dropping it would
        // only rebuild it in the next cycle, over and over.
        log_unexpected("pass 1", address);
        registry->SetQueryEntryConnected(address);
    }
    return changed;
}

// Pass 1: connect new addresses, drop chains marked disconnected. A new
// address takes its connect and its discovery (each up to seconds for a board
// that does not answer): new addresses are treated side by side, so that one
// chain's connect never waits for another's.
bool connect_new_drop_disconnected(const globals::chain_map& chains,
                                   const globals::query_list& query)
    REQUIRES(globals::lan_resolver_mutex) {
    bool changed = false;
    std::vector<std::thread> connecting;
    connecting.reserve(query.size());
    std::deque<char> connect_changed;  // one per connecting thread; stable addresses
    for (const auto& [address, connected] : query) {
        log_marker("INIZIO PRIMO FOR");
        if (chains.count(address) != 0) {
            changed = treat_query_entry(chains, address, connected) || changed;
            continue;
        }
        connect_changed.push_back(0);
        char* result = &connect_changed.back();
        try {
            connecting.emplace_back([&chains, result, address = address, connected = connected] {
                *result = treat_query_entry(chains, address, connected) ? 1 : 0;
            });
        } catch (const std::system_error&) {
            // No thread to be had: this address is treated here and now.
            *result = treat_query_entry(chains, address, connected) ? 1 : 0;
        }
    }
    for (auto& thread : connecting) thread.join();
    for (char c : connect_changed) changed = changed || c != 0;
    log_marker("FINE PRIMO FOR");
    return changed;
}

// Pass 2: drop chains that were disconnected or left the query, rescan the
// others. A chain whose master did not answer goes into `silent_masters`.
bool drop_unqueried_rescan_others(const globals::chain_map& chains,
                                  const globals::query_list& query,
                                  std::set<std::string>& silent_masters)
    REQUIRES(globals::lan_resolver_mutex) {
    globals* registry = globals::get();
    bool changed = false;
    for (const auto& entry : chains) {
        const std::string& identifier = entry.first;
        log_marker("INIZIO SECONDO FOR");
        const auto q = std::find_if(query.begin(), query.end(),
                                    [&](const auto& e) { return e.first == identifier; });
        try {
            if (q != query.end() && !q->second) {
                LAN_LOG(INF) << "Lan resolver. Device disconnected. Remove it from devices list. "
                                "Identifier: "
                             << identifier << ".";
                registry->RemoveDeviceFromList(identifier);
                changed = true;
            } else if (q != query.end()) {
                LAN_LOG(INF) << "Lan resolver. Update device chain. Identifier: " << identifier
                             << ".";
                registry->ScanSlaves(identifier);
            } else {
                LAN_LOG(INF) << "Lan resolver. Device removed from query. Remove it from devices "
                                "list. Identifier: "
                             << identifier << ".";
                registry->RemoveDeviceFromList(identifier);
                changed = true;
            }
        } catch (const boards::comm_error& e) {
            changed = true;
            recover("pass 2 recovery", identifier, [&] {
                master_silent_or_slave_dropped(identifier, entry.second, e.getBoard(),
                                               &silent_masters);
            });
        } catch (const boards::slave_comm_error&) {
            changed = true;
            LAN_LOG(INF) << "Lan resolver. Connected to master, but reading from a slave "
                            "reported an error. Identifier: "
                         << identifier << ".";
        } catch (const std::system_error&) {
            changed = true;
            LAN_LOG(INF) << "Lan resolver. Communication error. Set as disconnected. Identifier: "
                         << identifier << ".";
            registry->SetQueryEntryDisconnected(identifier);
        } catch (...) {
            log_unexpected("pass 2", identifier);
        }
    }
    log_marker("FINE SECONDO FOR");
    return changed;
}

// Pass 3: rescan every chain of the list, which rediscovers the chains whose
// boards pass 2 dropped. A chain whose master pass 2 found silent is replaced
// in the next cycle: asking it again would only hold up the other chains for
// another time-out.
void rescan_all_but_silent_masters(const globals::chain_map& chains,
                                   const std::set<std::string>& silent_masters)
    REQUIRES(globals::lan_resolver_mutex) {
    globals* registry = globals::get();
    for (const auto& entry : chains) {
        const std::string& identifier = entry.first;
        if (silent_masters.count(identifier) != 0) {
            LAN_LOG(INF) << "Lan resolver. Master silent, no second rescan. Identifier: "
                         << identifier << ".";
            continue;
        }
        LAN_LOG(INF) << "Lan resolver. Update device chain. Identifier: " << identifier << ".";
        try {
            registry->ScanSlaves(identifier);
        } catch (const boards::comm_error& e) {
            recover("pass 3 recovery", identifier, [&] {
                master_silent_or_slave_dropped(identifier, entry.second, e.getBoard(), nullptr);
            });
        } catch (const boards::slave_comm_error&) {
            LAN_LOG(INF) << "Lan resolver. Connected to USB master, but reading from a slave "
                            "reported an error. Identifier: "
                         << identifier << ".";
            recover("pass 3 recovery", identifier, [&] { registry->ResetChain(identifier); });
        } catch (const std::out_of_range&) {
            LAN_LOG(INF) << "Lan resolver. Daisy chain unsupported. Identifier: " << identifier
                         << ".";
        } catch (const invalid_serial&) {
            LAN_LOG(INF) << "Lan resolver. USB communication error _invalid_serial. Set as "
                            "disconnected. Identifier: "
                         << identifier << ".";
        } catch (const std::system_error&) {
            LAN_LOG(INF) << "Lan resolver. USB communication error _system_error. Set as "
                            "disconnected. Identifier: "
                         << identifier << ".";
        } catch (const std::runtime_error&) {
            LAN_LOG(INF) << "Lan resolver. USB communication error _runtime_error. Set as "
                            "disconnected. Identifier: "
                         << identifier << ".";
        } catch (...) {
            log_unexpected("pass 3", identifier);
        }
    }
}

}  // namespace

vxn::Mutex dpp_lan_resolver::signal_mutex_;
std::condition_variable_any dpp_lan_resolver::signal_;
std::set<std::string> dpp_lan_resolver::lost_;
bool dpp_lan_resolver::query_added_ = false;

dpp_lan_resolver::dpp_lan_resolver() : stop_future_(stop_signal_.get_future().share()) {
    globals::chain_lost_hook = &ChainLost;
    globals::query_added_hook = &QueryAdded;
}

void dpp_lan_resolver::ChainLost(const std::string& identifier) {
    {
        vxn::LockGuard<vxn::Mutex> lock(signal_mutex_);
        lost_.insert(identifier);
    }
    signal_.notify_all();
}

void dpp_lan_resolver::QueryAdded() {
    {
        vxn::LockGuard<vxn::Mutex> lock(signal_mutex_);
        query_added_ = true;
    }
    signal_.notify_all();
}

std::set<std::string> dpp_lan_resolver::take_lost() {
    vxn::LockGuard<vxn::Mutex> lock(signal_mutex_);
    std::set<std::string> taken;
    taken.swap(lost_);
    return taken;
}

bool dpp_lan_resolver::lost_pending() {
    return !lost_.empty();
}

void dpp_lan_resolver::pause(std::chrono::milliseconds wait) {
    vxn::UniqueLock<vxn::Mutex> lock(signal_mutex_);
    signal_.wait_for(lock, wait, [this]() REQUIRES(signal_mutex_) {
        return lost_pending() || query_added_ || stop_requested(0ms);
    });
}

dpp_lan_resolver::~dpp_lan_resolver() {
    Stop();
}

void dpp_lan_resolver::Start() {
    LAN_LOG(INF) << "Lan resolver. Starting lan resolver thread.";
    thread_ = std::thread([this] { ThreadMain(); });
}

void dpp_lan_resolver::Stop() {
    bool first = false;
    std::call_once(stop_once_, [&] {
        first = true;
        LAN_LOG(INF) << "Lan resolver. Stopping lan resolver thread.";
        stop_signal_.set_value();
    });
    if (!first)
        return;
    WakeUp();
    if (thread_.joinable())
        thread_.join();
    LAN_LOG(INF) << "Lan resolver. Lan resolver stopped.";
}

void dpp_lan_resolver::WakeUp() {
    LAN_LOG(INF) << "Lan resolver. Wake up lan resolver thread.";
    {
        vxn::LockGuard<vxn::Mutex> lock(signal_mutex_);
        asleep_ = false;
    }
    signal_.notify_all();
}

void dpp_lan_resolver::LibraryInitialized() {
    // Taking the mutex orders this notification after a waiter's look at the
    // flag: it either saw the flag set or is already waiting.
    { vxn::LockGuard<vxn::Mutex> lock(signal_mutex_); }
    signal_.notify_all();
}

void dpp_lan_resolver::GoAsleep() {
    LAN_LOG(INF) << "Lan resolver. Make lan resolver thread to go asleep.";
    asleep_ = true;
}

bool dpp_lan_resolver::stop_requested(std::chrono::milliseconds wait) {
    return stop_future_.wait_for(wait) == std::future_status::ready;
}

void dpp_lan_resolver::ThreadMain() {
    globals* registry = globals::get();
    for (;;) {
        LAN_LOG(INF) << "Lan resolver. Starting lan resolving.";
        bool changed = registry->is_Initialized();
        bool resolved = false;
        if (!registry->is_Initialized()) {
            LAN_LOG(INF) << "Lan resolver. DLL not yet inizialized, wait.";
            vxn::UniqueLock<vxn::Mutex> lock(signal_mutex_);
            signal_.wait_for(lock, 100ms, [&]() REQUIRES(signal_mutex_) {
                return registry->is_Initialized() || stop_requested(0ms);
            });
            // InitLibrary, which set the flag or is about to, waits for the
            // first cycle: straight to it, else only a fast pause.
            if (registry->is_Initialized() && !stop_requested(0ms))
                continue;
            changed = true;
        } else {
            vxn::UniqueLock<vxn::Mutex> lock(signal_mutex_);
            if (asleep_ && !lost_pending()) {
                LAN_LOG(INF) << "Lan resolver. Going asleep.";
                signal_.wait(lock, [this]() REQUIRES(signal_mutex_) {
                    return !asleep_ || lost_pending() || stop_requested(0ms);
                });
                LAN_LOG(INF) << "Lan resolver. Resumed from sleep.";
                // A lost chain is dropped at once; a plain wake-up waits for
                // the next cycle as before.
                changed = lost_pending();
            } else {
                // Taken before the cycle reads the query: an address added
                // while the cycle runs ends the pause after it.
                query_added_ = false;
                lock.unlock();
                try {
                    changed = ResolvingCycle();
                } catch (...) {
                    log_unexpected("resolving cycle", "");
                    changed = false;
                }
                resolved = true;
            }
        }
        {
            vxn::LockGuard<vxn::Mutex> scan(globals::scan_mutex);
            if (resolved)
                ++completed_cycles_;
            registry->scan_done.notify_all();
        }
        // The pauses end early when the thread is asked to stop, so that
        // closing the library does not wait for a whole idle second, and when
        // a chain was lost, so that it is dropped at once.
        if (!stop_requested(1ms)) {
            if (changed) {
                LAN_LOG(INF) << "Lan resolver. Fast cycle.";
                pause(10ms);
            } else {
                LAN_LOG(INF) << "Lan resolver. Slow cycle.";
                pause(1000ms);
            }
        } else {
            LAN_LOG(INF) << "Lan resolver. About to terminate, recycle fast.";
        }
        log_marker("FINE DO....");
        if (stop_requested(1ms))
            return;
    }
}

bool dpp_lan_resolver::ResolvingCycle() {
    globals* registry = globals::get();
    log_marker("INIZIO DO");
    LAN_LOG(TRC) << "Getting lan resolver mutex.";
    vxn::LockGuard<vxn::Mutex> cycle(globals::lan_resolver_mutex);
    LAN_LOG(TRC) << "Lan resolver mutex retrieved.";

    bool changed = drop_lost_chains(take_lost());

    globals::chain_map chains = registry->GetEthDevicesList();
    globals::query_list query = registry->GetQuery();
    LAN_LOG(INF) << "Lan resolver. Query and devices list retrieved.";
    LAN_LOG(INF) << "Lan resolver. Iterating on query list first.";
    changed = connect_new_drop_disconnected(chains, query) || changed;

    chains = registry->GetEthDevicesList();
    query = registry->GetQuery();
    LAN_LOG(INF) << "Lan resolver. Updated TCP query and devices list.";
    std::set<std::string> silent_masters;
    changed = drop_unqueried_rescan_others(chains, query, silent_masters) || changed;
    // What the boards of an address that left the query received goes with
    // the address.
    registry->DropStoresNotQueried();

    // Pass 3 takes the list pass 2 had: a chain pass 2 dropped is looked for
    // and not found.
    rescan_all_but_silent_masters(chains, silent_masters);
    return changed;
}
