#include "DataDispatcherThr.h"

#include <chrono>
#include <set>
#include <stdexcept>

#include "Boost_Log.h"
#include "boards.h"
#include "chain_stores.h"
#include "exceptions.h"
#include "globals.h"
#include "last_error.h"

#define DISPATCH_LOG(level) VXN_LOG("Data Dispatcher Thread", level)

DataDispatcherThr::DataDispatcherThr() : stop_future_(stop_signal_.get_future().share()) {}

DataDispatcherThr::~DataDispatcherThr() {
    Stop();
}

void DataDispatcherThr::Start() {
    thread_ = std::thread([this] { ThreadMain(); });
}

bool DataDispatcherThr::stop_requested(int wait_ms) {
    return stop_future_.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
}

void DataDispatcherThr::Stop() {
    std::call_once(stop_once_, [this] { stop_signal_.set_value(); });
    if (!thread_.joinable())
        return;
    // Holding the events lock shows that the thread is not asleep waiting for
    // data; wake it until it lets go.
    while (!disp_events_mutex_.try_lock_for(std::chrono::milliseconds(50))) WakeUp();
    DISPATCH_LOG(DBG) << "Data Dispatcher Thread. Released disp events mutex.";
    disp_events_mutex_.unlock();
    DISPATCH_LOG(DBG)
        << "Data Dispatcher Thread. Terminating and destroying Data Dispatcher thread.";
    thread_.join();
    DISPATCH_LOG(DBG) << "Data Dispatcher Thread. Terminated Data Dispatcher thread.";
    // What was kept for boards that never came goes with the thread: the
    // object outlives CloseLibrary.
    vxn::LockGuard<vxn::Mutex> lock(data_dispatcher_mutex_);
    finders_.clear();
    uncommitted_data_.clear();
    uncommitted_held_.clear();
    dropped_held_.clear();
}

void DataDispatcherThr::WakeUp() {
    DISPATCH_LOG(DBG) << "Data Dispatcher Thread. Waking up data dispatcher.";
    globals::get()->ForceWakeupDispatcher();
}

void DataDispatcherThr::FlushData(const std::string& identifier) {
    DISPATCH_LOG(DBG)
        << "Data Dispatcher Thread. Getting data dispatcher mutex to erase structures.";
    vxn::LockGuard<vxn::Mutex> lock(data_dispatcher_mutex_);
    finders_.erase(identifier);
    uncommitted_data_.clear();
    uncommitted_held_.clear();
    dropped_held_.clear();
    DISPATCH_LOG(DBG) << "Data Dispatcher Thread. Data erased for board: " << identifier << ".";
}

size_t DataDispatcherThr::uncommitted_bytes(const std::string& identifier, unsigned short board) {
    vxn::LockGuard<vxn::Mutex> lock(data_dispatcher_mutex_);
    auto it = uncommitted_data_.find({identifier, board});
    if (it == uncommitted_data_.end())
        return 0;
    size_t n = 0;
    for (const auto& piece : it->second) n += piece.bytes.size();
    return n;
}

bool DataDispatcherThr::held_back(const std::string& identifier) {
    // Asked for every chain with data on every pass: while the stores are
    // within their budget, which is nearly always, no lock is taken.
    if (board_data::all_list_values() < board_data::list_budget_values)
        return false;
    std::shared_ptr<chain_stores> stores;
    try {
        stores = globals::get()->stores_of(identifier);
    } catch (const invalid_serial&) {
        return false;
    }
    // A request waiting for its answer is never held back: the answer comes
    // after the data ahead of it, and an application that waits for it is
    // not reading meanwhile.
    return stores->list_backlog_full() && !globals::answers.awaits_answer(identifier);
}

bool DataDispatcherThr::take_answers(const std::string& identifier,
                                     const std::vector<unsigned char>& bytes) {
    // Only when the lock is free: the thread may be analysing this chain's
    // previous bytes, and the connection's thread never waits here (a thread
    // that holds the registry's locks may be joining it).
    if (!data_dispatcher_mutex_.try_lock())
        return false;
    bool taken = false;
    try {
        taken = take_answers_locked(identifier, bytes);
    } catch (...) {
        data_dispatcher_mutex_.unlock();
        throw;
    }
    data_dispatcher_mutex_.unlock();
    return taken;
}

bool DataDispatcherThr::take_answers_locked(const std::string& identifier,
                                            const std::vector<unsigned char>& bytes) {
    // The queue is checked under the lock: bytes queued before are analysed
    // first, by this thread's pass. Data held for boards not yet discovered
    // is handed over by a pass of this thread, which the answers that
    // complete a discovery must then still wake.
    if (globals::GetRawSize(identifier) != 0 || !uncommitted_data_.empty())
        return false;
    frame_finder& finder = finders_[identifier];
    if (!finder.answers_only(bytes.data(), bytes.size()))
        return false;
    // Answers only: no spectrum record to size, so no depth is needed.
    finder.feed(bytes.data(), bytes.size(), 0,
                [&](found_frame&& frame)
                    REQUIRES(data_dispatcher_mutex_) { fulfil(frame, identifier); });
    return true;
}

void DataDispatcherThr::ThreadMain() {
    globals* registry = globals::get();
    std::set<std::string> held;
    while (!stop_requested(0)) {
        bool idle = true;
        held.clear();
        for (const auto& entry : registry->GetDevicesList()) {
            if (globals::GetRawSize(entry.first) == 0)
                continue;
            // A chain whose application has not read a full list store is
            // left in its queue: the queue fills, its connection stops
            // reading and the boards wait, instead of the store growing
            // without end.
            if (held_back(entry.first))
                held.insert(entry.first);
            else
                idle = false;
        }
        {
            vxn::LockGuard<vxn::RecursiveTimedMutex> events(disp_events_mutex_);
            if (idle && !held.empty()) {
                // The reads that make room and the requests that end a hold
                // do not signal: look again after a millisecond.
                stop_requested(1);
            } else if (idle && !stop_requested(0)) {
                // No timed wait here: the push signal or the stop request
                // (Stop wakes the thread until it lets go of the events lock)
                // ends the sleep, and every answer would otherwise wait for
                // the pause.
                DISPATCH_LOG(TRC) << "Data Dispatcher Thread. No data from all boards or no "
                                     "devices. Going asleep.";
                globals::WaitPushSignal();
                DISPATCH_LOG(TRC) << "Data Dispatcher Thread. A push signal resumed dispatching.";
            }
        }

        const globals::chain_map chains = registry->GetDevicesList();
        {
            vxn::LockGuard<vxn::Mutex> lock(data_dispatcher_mutex_);
            ProcessUncommitted();
            // One chunk per chain per pass: chains are served in turn.
            for (const auto& entry : chains) {
                if (held.count(entry.first) != 0)
                    continue;
                // The same buffer every time: the queue keeps the previous
                // one's storage for the bytes to come.
                chunk_.clear();
                globals::PopRawPacket(entry.first, chunk_);
                if (chunk_.empty())
                    continue;
                AnalyzePacket(chunk_, entry.first);
                // No pause or yield between chains: either would add to the
                // round trip of every register access, and the chains are
                // served in turn all the same.
                if (stop_requested(0)) {
                    DISPATCH_LOG(DBG) << "Data Dispatcher Thread. Thread need to be stopped, "
                                         "breaking the loop.";
                    break;
                }
            }
        }
        if (stop_requested(0))
            break;
    }
}

void DataDispatcherThr::AnalyzePacket(std::vector<unsigned char>& chunk,
                                      const std::string& identifier) {
    const bool registered = globals::get()->with_registered_chain(
        identifier,
        [&](boards& chain) REQUIRES(data_dispatcher_mutex_) { analyze(chunk, identifier, chain); });
    if (!registered) {
        vxn::set_last_error(EC_COMMUNICATION);
        DISPATCH_LOG(ERR) << "Data Dispatcher Thread. Packet from a device no more in the list.";
    }
}

void DataDispatcherThr::analyze(std::vector<unsigned char>& chunk, const std::string& identifier,
                                boards& chain) {
    const unsigned short depth = chain.get_spect_depth();
    // Each frame goes on as soon as it is found: an answer is handed over the
    // moment it is decoded, and a large chunk's payloads are never all held
    // at once.
    finders_[identifier].feed(
        chunk.data(), chunk.size(), depth,
        [&](found_frame&& frame) REQUIRES(data_dispatcher_mutex_) {
            if (frame.type == found_frame::data) {
                DISPATCH_LOG(DBG) << "Data Dispatcher Thread. Data for board: " << frame.board
                                  << ". Kind: " << frame.kind
                                  << ". Length: " << frame.payload.size() << ".";
                route(identifier, chain, frame);
            } else {
                DISPATCH_LOG(DBG) << "Data Dispatcher Thread. Recognized packet header. CMD: "
                                  << unsigned(frame.code) << ". Board: " << frame.board
                                  << ". Pkt_no: " << unsigned(frame.packet_id)
                                  << ". Length: " << frame.words.size() << ".";
                fulfil(frame, identifier);
            }
        });
}

void DataDispatcherThr::fulfil(const found_frame& answer, const std::string& identifier) {
    using fulfilment = answer_registry::fulfilment;
    using kind = answer_registry::answer_kind;
    // A write is acknowledged by its header alone; its waiter gets {1}.
    static const std::vector<unsigned int> acknowledged{1};
    const bool read = answer.type == found_frame::read_answer;
    const fulfilment outcome =
        globals::answers.fulfil(answer.packet_id, identifier, read ? answer.words : acknowledged,
                                read ? kind::read : kind::write);
    switch (outcome) {
        case fulfilment::delivered:
            break;
        case fulfilment::wrong_kind:
            DISPATCH_LOG(ERR) << "Data Dispatcher Thread. Answer of the wrong kind refused: "
                              << (read ? "read answer to a write" : "acknowledgement of a read")
                              << ". Identifier: " << identifier
                              << ". Pkt_no: " << unsigned(answer.packet_id) << ".";
            break;
        case fulfilment::no_request:
            vxn::set_last_error(EC_UNMATCHED_ANSWER);
            DISPATCH_LOG(ERR) << "Data Dispatcher Thread. No promise to signal.";
            break;
        case fulfilment::other_chain:
            vxn::set_last_error(EC_UNMATCHED_ANSWER);
            DISPATCH_LOG(ERR) << "Data Dispatcher Thread. Answer from a chain the request was "
                                 "not sent to. Identifier: "
                              << identifier << ". Pkt_no: " << unsigned(answer.packet_id) << ".";
            break;
        case fulfilment::already_delivered:
            DISPATCH_LOG(WAR) << "Data Dispatcher Thread. Answer already delivered. Pkt_no: "
                              << unsigned(answer.packet_id) << ". Ignored.";
            break;
    }
}

void DataDispatcherThr::deliver(boards& chain, unsigned short board, unsigned short kind,
                                byte_view bytes) {
    update_outcome found;
    switch (kind) {
        case data_kind::spectrum:
            found = chain.UpdateSingleSpectData(board, bytes);
            break;
        case data_kind::map:
            found = chain.UpdateMapData(board, bytes);
            break;
        case data_kind::waveform:
            found = chain.UpdateWaveData(board, bytes);
            break;
        case data_kind::list:
            found = chain.UpdateListData(board, bytes);
            break;
        case data_kind::list_wave:
            found = chain.UpdateListWaveData(board, bytes);
            break;
        default:
            break;
    }
    // Each code as often as the store found it, in its order: the last one
    // found stays the last error.
    for (const update_outcome::run& r : found.runs())
        for (std::size_t k = 0; k < r.times; ++k) vxn::set_last_error(r.code);
}

void DataDispatcherThr::route(const std::string& identifier, boards& chain, found_frame& data) {
    const board_key key{identifier, data.board};
    if (uncommitted_data_.find(key) != uncommitted_data_.end()) {
        hold(identifier, data);
        return;
    }
    try {
        deliver(chain, data.board, data.kind, data.payload);
    } catch (const std::out_of_range&) {
        hold(identifier, data);
    } catch (const std::exception& e) {
        // The board's data lock was not obtained in time: the board logged the
        // loss; the stream goes on.
        DISPATCH_LOG(ERR) << "Data Dispatcher Thread. Delivery failed, data lost. Board: "
                          << data.board << ". Reason: " << e.what() << ".";
    }
}

namespace {

bool discovery_complete(const std::string& identifier) {
    try {
        return globals::get()->getByID(identifier)->discovery_complete();
    } catch (const invalid_serial&) {
        return false;
    }
}

}  // namespace

void DataDispatcherThr::hold(const std::string& identifier, found_frame& data) {
    size_t& held = uncommitted_held_[identifier];
    const char* reason = nullptr;
    if (discovery_complete(identifier))
        reason = "the chain has no such board";
    else if (held + data.payload.size() > max_uncommitted_per_chain)
        reason = "too much data held for boards not yet discovered";
    if (reason != nullptr) {
        // Logged at the first drop and then every 1024th, not for every frame
        // of a stream.
        const unsigned long dropped = ++dropped_held_[identifier];
        if (dropped % 1024 == 1)
            DISPATCH_LOG(ERR) << "Data Dispatcher Thread. Data for a board not in the chain "
                                 "dropped: "
                              << reason << ". Identifier: " << identifier
                              << ". Board: " << data.board << ". Length: " << data.payload.size()
                              << ". Dropped so far: " << dropped << ".";
        return;
    }
    // The payload is a view into the bytes being analysed: kept, it is copied.
    held += data.payload.size();
    uncommitted_data_[{identifier, data.board}].push_back(
        {data.kind, std::vector<unsigned char>(data.payload.begin(), data.payload.end())});
    DISPATCH_LOG(DBG) << "Data Dispatcher Thread. Data is uncommitable. Board object "
                         "already not created.";
}

void DataDispatcherThr::ProcessUncommitted() {
    const globals::chain_map chains = globals::get()->GetDevicesList();
    for (auto entry = uncommitted_data_.begin(); entry != uncommitted_data_.end();) {
        const std::string& identifier = entry->first.first;
        if (chains.find(identifier) == chains.end()) {
            ++entry;
            continue;
        }
        DISPATCH_LOG(TRC) << "Data Dispatcher Thread. Uncommitted. Device object found: "
                          << identifier << ".";
        auto& pieces = entry->second;
        size_t& held = uncommitted_held_[identifier];
        bool delivered_some = false;
        while (!pieces.empty()) {
            try {
                const held_piece& piece = pieces.front();
                if (!globals::get()->with_registered_chain(identifier, [&](boards& chain) {
                        deliver(chain, entry->first.second, piece.kind, piece.bytes);
                    }))
                    throw std::out_of_range("UpdateData: Id");
            } catch (const std::out_of_range&) {
                if (discovery_complete(identifier)) {
                    // Discovery ended without this board: none will come.
                    DISPATCH_LOG(ERR) << "Data Dispatcher Thread. Data for a board not in the "
                                         "chain dropped: the chain has no such board. "
                                         "Identifier: "
                                      << identifier << ". Board: " << entry->first.second << ".";
                    for (const auto& piece : pieces) held -= piece.bytes.size();
                    pieces.clear();
                }
                break;
            } catch (const std::exception&) {
                // The board's data lock is busy: the data waits for the next
                // pass, in order.
                DISPATCH_LOG(TRC) << "Data Dispatcher Thread. Still impossible to commit data.";
                break;
            }
            held -= pieces.front().bytes.size();
            pieces.pop_front();
            delivered_some = true;
        }
        if (pieces.empty()) {
            DISPATCH_LOG(TRC) << "Data Dispatcher Thread. All uncommited data written. Delete "
                                 "entry.";
            entry = uncommitted_data_.erase(entry);
        } else {
            if (delivered_some)
                DISPATCH_LOG(TRC) << "Data Dispatcher Thread. Some uncommited data remaining. "
                                     "Erase the part of it already written.";
            ++entry;
        }
    }
}
