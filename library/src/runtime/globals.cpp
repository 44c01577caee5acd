#include "globals.h"

#include <algorithm>

#include "Boost_Log.h"
#include "boards.h"
#include "chain_stores.h"
#include "console.h"
#include "exceptions.h"
#include "last_error.h"
#include "vxn_ctrl_brd_dpp_chain.h"

// Objects with static storage die in the reverse order of their definition in
// this file: the registry object (inst_ptr) is defined after the maps it
// works on, so that its destructor still finds them.
vxn::Mutex global_data_mutex;
std::condition_variable_any data_notifier;
vxn::Mutex globals::devices_mutex;
vxn::Mutex globals::registry_mutex;
vxn::Mutex globals::scan_mutex;
globals::chain_map globals::devices;
globals::query_list globals::query;
std::map<std::string, raw_buffers_queue<unsigned char>> globals::raw_queues;
vxn::Mutex globals::raw_queues_mutex;
answer_registry globals::answers;
unsigned int globals::call_id = 1;
vxn::Mutex globals::lan_resolver_mutex;
vxn::Mutex globals::async_task_mutex;
std::atomic<uint8_t> globals::callback_registration_status{NO_CALLBACK};
std::atomic<void (*)(const std::string&)> globals::chain_lost_hook{nullptr};
std::atomic<void (*)()> globals::query_added_hook{nullptr};
std::atomic<vxn_dpp_callback> globals::callback_function{nullptr};
std::unique_ptr<globals> globals::inst_ptr;
thread_local std::string globals::last_added_;
// Defined last, so destroyed first: at exit it waits for a task still
// running, while everything that task uses is alive.
std::future<void> globals::pending_futures;

globals* globals::get() {
    static std::once_flag created;
    std::call_once(created, [] { inst_ptr.reset(new globals); });
    return inst_ptr.get();
}

globals::~globals() {
    VXN_LOG("Global", TRC) << "Closing globals.";
    // A host that exits without CloseLibrary (and before any InitLibrary
    // registered the exit handler): the threads must not outlive the state
    // they work on.
    shut_down_at_exit();
    vxn::LockGuard<vxn::Mutex> devices_lock(devices_mutex);
    vxn::LockGuard<vxn::Mutex> registry_lock(registry_mutex);
    devices.clear();
}

void globals::shut_down_at_exit() {
    // (The exported functions' exit handler has stopped the delivery of
    // answers first; without InitLibrary no command ever ran.)
    callback_registration_status = NO_CALLBACK;
    begin_closing();
    stop_threads();
    vxn::LockGuard<vxn::Mutex> devices_lock(devices_mutex);
    vxn::LockGuard<vxn::Mutex> registry_lock(registry_mutex);
    for (auto& entry : devices) entry.second->CloseCommPort();
}

void globals::stop_threads() {
    std::shared_ptr<registry_worker> resolver;
    std::shared_ptr<registry_worker> dispatcher;
    {
        vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
        resolver = lan_resolver_thr_;
        dispatcher = dispatcher_thr_;
    }
    if (resolver)
        resolver->Stop();
    if (dispatcher)
        dispatcher->Stop();
}

void globals::set_dispatcher_thr(std::shared_ptr<registry_worker> worker) {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    dispatcher_thr_ = std::move(worker);
}

std::shared_ptr<registry_worker> globals::get_dispatcher_thr() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    return dispatcher_thr_;
}

void globals::set_lan_resolver_thr(std::shared_ptr<registry_worker> worker) {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    lan_resolver_thr_ = std::move(worker);
}

std::shared_ptr<registry_worker> globals::get_lan_resolver_thr() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    return lan_resolver_thr_;
}

void globals::set_Initialized() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    VXN_LOG("Global", DBG) << "Set as initialized.";
    initialized_ = true;
}

void globals::unset_Initialized() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    VXN_LOG("Global", DBG) << "Set as uninitialized.";
    initialized_ = false;
}

// --- Chain map ---------------------------------------------------------------

std::shared_ptr<boards> globals::getByID(const std::string& identifier) {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    VXN_LOG("Global", TRC) << "Look for serial: " << identifier;
    auto it = devices.find(identifier);
    if (it == devices.end())
        throw invalid_serial();
    VXN_LOG("Global", TRC) << "Found matching identifier.";
    return it->second;
}

globals::chain_map globals::GetDevicesList() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    return devices;
}

globals::chain_map globals::GetEthDevicesList() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    chain_map eth;
    for (const auto& [id, chain] : devices)
        if (chain->getCommProtocol() == boards::TCPIP)
            eth.emplace(id, chain);
    return eth;
}

size_t globals::get_devices_size() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    VXN_LOG("Global", TRC) << "Devices: " << devices.size();
    return devices.size();
}

bool globals::closeDevices() {
    vxn::LockGuard<vxn::Mutex> devices_lock(devices_mutex);
    vxn::LockGuard<vxn::Mutex> registry_lock(registry_mutex);
    if (!is_Initialized()) {
        vxn::set_last_error(EC_NOT_INITIALIZED);
        return false;
    }
    VXN_LOG("Global", INF) << "Clearing devices list.";
    for (auto& [id, chain] : devices) chain->CloseCommPort();
    devices.clear();
    stores_.clear();
    VXN_LOG("Global", INF) << "Devices list cleared.";
    return true;
}

bool globals::AddDeviceToList(const std::string& identifier, bool comm_protocol) {
    if (!is_Initialized()) {
        vxn::set_last_error(EC_NOT_INITIALIZED);
        return false;
    }
    raw_buffers_queue<unsigned char>* queue = nullptr;
    {
        // The queue exists before the connection, so that no received byte
        // finds it missing; an existing queue is kept (queues are never
        // removed, so the connection may keep its address).
        vxn::LockGuard<vxn::Mutex> lock(raw_queues_mutex);
        queue = &raw_queues.try_emplace(identifier).first->second;
    }
    // What the chain reports to: the bytes go straight to its queue, a lost
    // connection to the resolver, a failed write to the last error.
    vxn_ctrl_brd_dpp_chain::links links;
    links.port.answers = &answers;
    // The dispatcher is reached without the registry's lock from the
    // connection's thread: a thread that holds that lock may be joining it.
    // The scratch buffer is the connection's, used by its thread alone.
    links.port.deliver =
        [queue, identifier, dispatcher = std::weak_ptr<registry_worker>(get_dispatcher_thr()),
         scratch = std::make_shared<std::vector<unsigned char>>()](const byte_source& take) {
            deliver_raw(*queue, identifier, take, *scratch, dispatcher.lock().get());
        };
    links.port.backlog = [queue]() -> size_t {
        const int n = queue->size();
        return n < 0 ? 0 : static_cast<size_t>(n);  // a busy queue does not hold reading back
    };
    links.port.lost = [identifier] {
        if (const auto hook = chain_lost_hook.load())
            hook(identifier);
    };
    links.port.report = [](error_code code) { vxn::set_last_error(code); };
    links.progress = [this](double value) { UpdateProgProgress(value); };
    try {
        // A chain built again for the address attaches to what its boards
        // received before.
        std::shared_ptr<chain_stores> stores;
        {
            vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
            const auto it = stores_.find(identifier);
            stores = it != stores_.end() ? it->second : std::make_shared<chain_stores>();
        }
        // Connecting takes seconds: it is done without the registry's locks,
        // so that data keeps flowing to the other chains meanwhile.
        auto chain = std::make_shared<vxn_ctrl_brd_dpp_chain>(identifier, comm_protocol,
                                                              std::move(links), stores);
        vxn::LockGuard<vxn::Mutex> devices_lock(devices_mutex);
        vxn::LockGuard<vxn::Mutex> registry_lock(registry_mutex);
        devices.emplace(identifier, std::move(chain));
        stores_.try_emplace(identifier, std::move(stores));
        last_added_ = identifier;
        discovery_[identifier].reached = true;
    } catch (const std::out_of_range& e) {
        VXN_LOG("Global", INF) << "A function reported an out of range argument: " << e.what();
        vxn::set_last_error(EC_CHAIN_ARGUMENT);
        return false;
    } catch (const boards::comm_error& e) {
        VXN_LOG("Global", INF) << "A function reported a communication error. PktID: "
                               << e.getPktID();
        vxn::set_last_error(EC_CHAIN_COMMUNICATION);
        return false;
    } catch (const boards::conn_error&) {
        VXN_LOG("Global", INF) << "Cannot ping device: " << identifier;
        return false;
    }
    VXN_LOG("Global", INF) << "Added device to list. Identifier: " << identifier
                           << ", comm_protocol: " << (comm_protocol ? 1 : 0);
    return true;
}

bool globals::RemoveDeviceFromList(const std::string& identifier) {
    {
        vxn::LockGuard<vxn::Mutex> devices_lock(devices_mutex);
        vxn::LockGuard<vxn::Mutex> registry_lock(registry_mutex);
        if (!is_Initialized()) {
            vxn::set_last_error(EC_NOT_INITIALIZED);
            return false;
        }
        VXN_LOG("Global", INF) << "Removing device from list. Identifier" << identifier;
        auto it = devices.find(identifier);
        if (it == devices.end())
            return false;
        // Whatever the boards sent that had not reached their stores goes
        // with the connection. Marked before the chain leaves the map: a
        // reader that no longer finds the chain learns of the loss.
        mark_loss_locked(identifier);
        it->second->CloseCommPort();
        devices.erase(it);
    }
    // The connection is closed, so nothing more arrives from the old session.
    // What it left half-received must not become the start of the next
    // session's stream: a frame cut short would swallow the first answers of
    // the chain added again. (The flush takes the dispatcher's lock, which
    // comes before the registry's.)
    if (auto dispatcher = get_dispatcher_thr())
        dispatcher->FlushData(identifier);
    ClearRawQueue(identifier);
    VXN_LOG("Global", INF) << "Removed device from list. Identifier" << identifier;
    return true;
}

bool globals::RemoveDevicesFromChain(const std::string& identifier, unsigned short board) {
    vxn::LockGuard<vxn::Mutex> devices_lock(devices_mutex);
    vxn::LockGuard<vxn::Mutex> registry_lock(registry_mutex);
    if (!is_Initialized()) {
        vxn::set_last_error(EC_NOT_INITIALIZED);
        return false;
    }
    auto it = devices.find(identifier);
    if (it == devices.end())
        return false;
    VXN_LOG("Global", INF) << "Removing devices from chain. Identifier: " << identifier
                           << ", from board: " << board;
    it->second->RemoveSlaves(board);
    VXN_LOG("Global", INF) << "Removed devices from chain. Identifier: " << identifier
                           << ", from board: " << board;
    return true;
}

void globals::SendReset(const std::string& identifier) {
    vxn::LockGuard<vxn::Mutex> devices_lock(devices_mutex);
    vxn::LockGuard<vxn::Mutex> registry_lock(registry_mutex);
    if (!is_Initialized()) {
        vxn::set_last_error(EC_NOT_INITIALIZED);
        return;
    }
    auto it = devices.find(identifier);
    if (it == devices.end())
        return;
    VXN_LOG("Global", INF) << "Resetting chain. Identifier: " << identifier << ".";
    it->second->global_reset();
    VXN_LOG("Global", INF) << "Chain reset. Identifier: " << identifier << ".";
}

void globals::ResetChain(const std::string& identifier) {
    SendReset(identifier);
    SendReset(identifier);
    if (auto dispatcher = get_dispatcher_thr())
        dispatcher->FlushData(identifier);
    ClearRawQueue(identifier);
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    mark_loss_locked(identifier);
}

void globals::mark_loss_locked(const std::string& identifier) {
    const auto it = stores_.find(identifier);
    if (it == stores_.end())
        return;
    VXN_LOG("Global", INF) << "Data in flight lost. Identifier: " << identifier << ".";
    it->second->mark_loss();
}

std::shared_ptr<chain_stores> globals::stores_of(const std::string& identifier) {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    const auto it = stores_.find(identifier);
    if (it == stores_.end())
        throw invalid_serial();
    return it->second;
}

void globals::DropStoresNotQueried() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    for (auto it = stores_.begin(); it != stores_.end();) {
        const bool queried = std::find_if(query.begin(), query.end(), [&](const auto& entry) {
                                 return entry.first == it->first;
                             }) != query.end();
        if (queried || devices.count(it->first) != 0) {
            ++it;
            continue;
        }
        VXN_LOG("Global", INF) << "Data of an address no longer queried dropped. Identifier: "
                               << it->first << ".";
        it = stores_.erase(it);
    }
}

bool globals::ScanSlaves(const std::string& identifier) {
    VXN_LOG("Global", INF) << "Updating device chain. Identifier" << identifier;
    std::shared_ptr<boards> chain;
    {
        vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
        if (devices.empty())
            return false;
        VXN_LOG("Global", INF) << "Device chain size different from 0. Identifier" << identifier;
        auto it = devices.find(identifier);
        if (it != devices.end())
            chain = it->second;
    }
    if (!chain)
        throw invalid_serial();
    VXN_LOG("Global", INF) << "Serial is valid. Identifier" << identifier;
    vxn::console_line("Global", "Identifier: " + identifier);
    chain->UpdateChain();
    note_discovered(identifier, chain);
    VXN_LOG("Global", INF) << "Updated device chain. Identifier" << identifier;
    return true;
}

bool globals::UpdateLastDeviceChain() {
    std::shared_ptr<boards> chain;
    std::string identifier;
    {
        vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
        if (devices.empty())
            return false;
        // The chain just added, whose discovery is due; another chain's
        // failure must not be taken for this one's.
        auto it = devices.find(last_added_);
        if (it == devices.end())
            it = devices.begin();
        identifier = it->first;
        chain = it->second;
    }
    VXN_LOG("Global", INF) << "Updating last device chain.";
    chain->UpdateChain();
    note_discovered(identifier, chain);
    VXN_LOG("Global", INF) << "Updated last device chain.";
    return true;
}

void globals::note_discovered(const std::string& identifier, const std::shared_ptr<boards>& chain) {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    discovery_[identifier].discovered = chain;
}

globals::readiness globals::chain_readiness(const std::string& identifier) {
    std::shared_ptr<boards> chain;
    readiness result;
    {
        vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
        const auto record = discovery_.find(identifier);
        if (record == discovery_.end())
            return result;
        result.reached = record->second.reached;
        const auto it = devices.find(identifier);
        // A chain that was replaced since (its master vanished and came back)
        // is ready only once its own discovery has completed.
        if (it == devices.end() || record->second.discovered.lock() != it->second)
            return result;
        chain = it->second;
    }
    result.boards = static_cast<unsigned short>(chain->boards_in_chain());
    // Boards dropped after a slave failure are being discovered again.
    result.ready = result.boards > 0;
    return result;
}

// --- Data deliveries ---------------------------------------------------------------

bool globals::with_registered_chain(const std::string& identifier,
                                    const std::function<void(boards&)>& deliver) {
    vxn::LockGuard<vxn::Mutex> devices_lock(devices_mutex);
    std::shared_ptr<boards> chain;
    {
        vxn::LockGuard<vxn::Mutex> registry_lock(registry_mutex);
        auto it = devices.find(identifier);
        if (it == devices.end())
            return false;
        chain = it->second;
    }
    deliver(*chain);
    return true;
}

// --- Address query -------------------------------------------------------------

namespace {

globals::query_list::iterator find_entry(globals::query_list& list, const std::string& address) {
    return std::find_if(list.begin(), list.end(),
                        [&](const auto& entry) { return entry.first == address; });
}

// What the records say of marking an entry, each direction in its own words.
struct entry_marking {
    const char* setting;
    const char* not_in_query;
    const char* already;
    const char* marked;
};

const entry_marking marking_connected{"Setting an address as connected.",
                                      "Unable to set connected address, address not in the query.",
                                      "Address already marked as connected.",
                                      "Address marked as connected."};
const entry_marking marking_disconnected{
    "Setting an address as discconnected.",
    "Unable to set disconnected address, address not in the query.",
    "Address already marked as disconnected.", "Address marked as disconnected."};

}  // namespace

bool globals::AddToQuery(const std::string& address) {
    {
        vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
        VXN_LOG("Global", INF) << "Adding address to query. Address: " << address << ".";
        if (find_entry(query, address) != query.end()) {
            VXN_LOG("Global", INF) << "Address already in the query. Address: " << address << ".";
            return true;
        }
        query.emplace_back(address, false);
        VXN_LOG("Global", INF) << "Added address to query. Address: " << address << ".";
    }
    if (const auto hook = query_added_hook.load())
        hook();
    return true;
}

bool globals::RemoveFromQuery(const std::string& address) {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    VXN_LOG("Global", DBG) << "Removing address from query. Address: " << address << ".";
    auto it = find_entry(query, address);
    if (it == query.end()) {
        VXN_LOG("Global", DBG) << "Address not found in the query. Address: " << address << ".";
        return true;
    }
    query.erase(it);
    VXN_LOG("Global", DBG) << "Address removed from the query. Address: " << address << ".";
    return true;
}

bool globals::SetQueryEntry(const std::string& address, bool connected) {
    const entry_marking& say = connected ? marking_connected : marking_disconnected;
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    VXN_LOG("Global", DBG) << say.setting << " Address: " << address << ".";
    auto it = find_entry(query, address);
    if (it == query.end()) {
        VXN_LOG("Global", DBG) << say.not_in_query << " Address: " << address << ".";
        return false;
    }
    if (it->second == connected) {
        VXN_LOG("Global", DBG) << say.already << " Address: " << address << ".";
    } else {
        it->second = connected;
        VXN_LOG("Global", DBG) << say.marked << " Address: " << address << ".";
    }
    return true;
}

bool globals::SetQueryEntryConnected(const std::string& address) {
    return SetQueryEntry(address, true);
}

bool globals::SetQueryEntryDisconnected(const std::string& address) {
    return SetQueryEntry(address, false);
}

globals::query_list globals::GetQuery() {
    vxn::LockGuard<vxn::Mutex> lock(registry_mutex);
    VXN_LOG("Global", DBG) << "Retrieving query list.";
    return query;
}

// --- Progress and last error -------------------------------------------------------

void globals::UpdateProgProgress(double value) {
    VXN_LOG("Global", DBG) << "Updating programming progress: " << value << ".";
    programming_progress_ = value;
}

void globals::AddProgProgress(double delta) {
    VXN_LOG("Global", DBG) << "Adding programming progress: " << delta << ".";
    double now = programming_progress_.load();
    while (!programming_progress_.compare_exchange_weak(now, now + delta)) {
    }
    VXN_LOG("Global", DBG) << "Programming progress: " << now + delta << ".";
}
