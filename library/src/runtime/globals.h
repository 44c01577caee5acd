// The process-wide registry: the chains, the address query, the worker
// threads, the initialised flag and the small pieces of state that the
// exported functions and the background threads share.
//
// THE LOCK ORDER of the library, written here only (docs/ARCHITECTURE.md
// refers to it). A lock may be taken while holding only locks listed before
// it:
//   1. lifecycle_mutex        InitLibrary, CloseLibrary (CloseLibrary takes it
//                             before api_mutex, so that a pending InitLibrary
//                             holds up no other call)
//   2. api_mutex              exported functions, whole body
//   3. async_task_mutex       one asynchronous task at a time
//   4. lan_resolver_mutex     one resolver cycle, or one firmware operation
//   5. data_dispatcher_mutex  the dispatcher's stores, for a whole pass
//                             (DataDispatcherThr)
//   6. devices_mutex          chain objects against removal during delivery
//   7. registry_mutex         chain map, query, flag, thread handles
//   8. scan_mutex             end-of-pass signal to InitLibrary
//   9. global_data_mutex      raw queues' push signal
//  10. leaves, which are never held while another lock is taken:
//      raw_queues_mutex, a raw queue's own lock, the answer registry's
//      pkt_id_mutex and pause lock, a connection's write lock (taken before
//      the answer registry's pkt_id_mutex, and before its close lock), a
//      chain's board-list lock, the store list of an address's chain_stores
//      and a board's data lock, the answer delivery gate of AsyncTask.
// The initialised flag, the last error and the programming progress are
// atomics and need no lock.
// The order is also written on the mutexes (ACQUIRED_BEFORE/AFTER), with
// what each guards on its members, so that clang's thread-safety analysis
// checks both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VXN_DPP.h"
#include "answer_registry.h"
#include "comm_port.h"
#include "raw_buffers_queue.h"
#include "vxn/thread_safety.h"

class boards;
class chain_stores;

// What the registry asks of its worker threads (the data dispatcher, the LAN
// resolver). They sit above it and use it; it owns them, stops them and tells
// the dispatcher to forget what a dropped chain left half received, and knows
// nothing else of them (runtime/workers.h makes and finds them by type).
class registry_worker {
  public:
    virtual ~registry_worker() = default;
    // Ends the thread and joins it; a second call does nothing.
    virtual void Stop() = 0;
    // The chain's partly received data is to be forgotten.
    virtual void FlushData(const std::string& /*identifier*/) {}
    // Received bytes of a chain with nothing waiting in its queue, on the
    // connection's thread: true when they were taken (they held register
    // answers only, which were handed to their requests), false when they
    // are to be queued as usual. Never waits for a lock.
    virtual bool take_answers(const std::string& /*identifier*/,
                              const std::vector<unsigned char>& /*bytes*/) {
        return false;
    }
};

class globals {
  public:
    using chain_map = std::map<std::string, std::shared_ptr<boards>>;
    using query_list = std::vector<std::pair<std::string, bool>>;

    // Longest wait of InitLibrary for the first scan, in milliseconds.
    static constexpr unsigned int timeout_initialization = 30000;

    // The registry, created on the first call (from any thread, once).
    static globals* get();
    ~globals();
    globals(const globals&) = delete;
    globals& operator=(const globals&) = delete;

    // --- Initialised flag and worker threads --------------------------------
    bool is_Initialized() const { return initialized_.load(); }
    void set_Initialized() EXCLUDES(registry_mutex, scan_mutex);
    void unset_Initialized() EXCLUDES(registry_mutex, scan_mutex);
    // Each replaces the previous object (which must be stopped).
    void set_dispatcher_thr(std::shared_ptr<registry_worker> worker);
    std::shared_ptr<registry_worker> get_dispatcher_thr();
    void set_lan_resolver_thr(std::shared_ptr<registry_worker> worker);
    std::shared_ptr<registry_worker> get_lan_resolver_thr();
    // Told of a chain whose connection was lost (the resolver sets it); any
    // thread, no lock: a connection reports from its I/O thread and from
    // under its write lock.
    static std::atomic<void (*)(const std::string&)> chain_lost_hook;
    // Told of an address that AddToQuery put into the query (the resolver
    // sets it, so that a new address does not wait for its idle pause).
    // Called without the registry's locks.
    static std::atomic<void (*)()> query_added_hook;
    // Wakes the dispatcher if it sleeps waiting for data.
    void ForceWakeupDispatcher();
    // Run when a program exits without CloseLibrary: answers are no longer
    // delivered (the program's objects are being destroyed), the worker
    // threads stop and the chains' connections close while everything they
    // use still exists. Does not wait for a running command.
    void shut_down_at_exit();

    // --- Chain map --------------------------------------------------------
    // The chain of `identifier`; throws invalid_serial when there is none.
    std::shared_ptr<boards> getByID(const std::string& identifier);
    chain_map GetDevicesList();
    // The chains reached over TCP/IP.
    chain_map GetEthDevicesList();
    size_t get_devices_size();
    // Closes every chain's connection and empties the map (and forgets the
    // data of every address). Not initialised: sets EC_NOT_INITIALIZED and
    // returns false.
    bool closeDevices();

    // What the boards of the address's chains have received (chain_stores.h):
    // it outlives the chain objects, so that data survives a chain dropped
    // and built again. invalid_serial when no chain was ever built for the
    // address since InitLibrary (or since it left the query).
    std::shared_ptr<chain_stores> stores_of(const std::string& identifier);
    // Forgets the data of the addresses that have left the query and have no
    // chain any more.
    void DropStoresNotQueried();

    // Builds the chain of a master (connecting it takes up to 2 s) and
    // registers it with its raw queue. False, with the code set where one
    // applies, when it cannot be built; exceptions of other kinds leave.
    bool AddDeviceToList(const std::string& identifier, bool comm_protocol);
    // Closes the chain's connection and drops it from the map (its raw queue
    // and its boards' stores stay; the stores learn that what was in flight
    // is lost).
    bool RemoveDeviceFromList(const std::string& identifier);
    // Drops the chain's boards from position `board` on.
    bool RemoveDevicesFromChain(const std::string& identifier, unsigned short board);
    void SendReset(const std::string& identifier);
    // Two resets, then forgets the chain's partly received data (the boards'
    // stores learn of the loss).
    void ResetChain(const std::string& identifier);
    // Re-runs discovery; false when there is no chain at all; invalid_serial
    // for an unknown identifier; discovery failures leave.
    bool ScanSlaves(const std::string& identifier);
    // Discovery on the chain added last; false when there is no chain.
    bool UpdateLastDeviceChain();

    // Where acquired data enters the registry, once per chunk of a chain's
    // stream: runs `deliver` on the chain of `identifier` with devices_mutex
    // held, so that the chain is not dropped while its boards decode. False,
    // without running it, when no chain is registered for the identifier;
    // what `deliver` throws leaves.
    bool with_registered_chain(const std::string& identifier,
                               const std::function<void(boards&)>& deliver)
        EXCLUDES(devices_mutex, registry_mutex);

    // What wait_chain_ready needs to know of an address: whether a chain was
    // ever built for it (its master answered), and whether the chain now
    // registered has completed a discovery pass, with its boards.
    struct readiness {
        bool reached = false;
        bool ready = false;
        unsigned short boards = 0;
    };
    readiness chain_readiness(const std::string& identifier);

    // --- Address query ----------------------------------------------------
    bool AddToQuery(const std::string& address);
    // True also when the address was not in the query.
    bool RemoveFromQuery(const std::string& address);
    // False when the address is not in the query.
    bool SetQueryEntryConnected(const std::string& address);
    bool SetQueryEntryDisconnected(const std::string& address);
    query_list GetQuery();
    // Opens and closes the four ports of `address` once, so that a board
    // drops connections left over by a process that ended without closing
    // them. Throws std::system_error for a text that is not an IP address.
    bool flush_local_eth_conn(const std::string& address);

    // --- Firmware programming progress (0 .. 1) ---------------------------
    void UpdateProgProgress(double value);
    void AddProgProgress(double delta);
    double GetProgrammingProgress() const { return programming_progress_.load(); }

    // --- Requests and answers ----------------------------------------------
    // Packet ids and the answers awaited, for every chain.
    static answer_registry answers;
    // The library closes: every waiting request ends at once and no new one
    // is made, so that nothing that holds a lock waits out a time-out.
    // Lasts until end_closing (InitLibrary).
    static void begin_closing();
    static void end_closing();
    static bool closing() { return answers.closed(); }
    // A fixed pause that ends early when the library closes; false then.
    static bool pause_unless_closing(std::chrono::milliseconds pause);

    // --- Raw queues (one per identifier, never removed) ---------------------
    // Appends a received block; wakes the dispatcher when a whole stripe of
    // the chain has arrived. False for an identifier without queue.
    static bool PushRawPacket(const std::string& identifier,
                              const std::vector<unsigned char>& bytes);
    // The same, taking the bytes' storage instead of copying them.
    static bool PushRawPacket(const std::string& identifier, std::vector<unsigned char>&& bytes);
    // Moves every byte queued for the identifier into `out`.
    static bool PopRawPacket(const std::string& identifier, std::vector<unsigned char>& out);
    static bool ClearRawQueue(const std::string& identifier);
    // Queued bytes; 0 without queue, -1 when the queue's lock timed out.
    static int GetRawSize(const std::string& identifier);
    // Sleeps until data is pushed for any chain or ForceWakeupDispatcher is
    // called; returns at once when some chain's queue holds data.
    static void WaitPushSignal();

    // --- Shared state -----------------------------------------------------
    std::atomic<bool> auto_scan_slaves{true};

    // The registry is a single object; the mutexes that guard static state
    // are static too, so that the analysis can tie that state to them.
    // Keeps InitLibrary and CloseLibrary apart.
    vxn::Mutex lifecycle_mutex ACQUIRED_BEFORE(api_mutex);
    vxn::Mutex api_mutex ACQUIRED_BEFORE(async_task_mutex);
    static vxn::Mutex devices_mutex ACQUIRED_AFTER(lan_resolver_mutex)
        ACQUIRED_BEFORE(registry_mutex);
    static vxn::Mutex registry_mutex ACQUIRED_BEFORE(scan_mutex);
    static vxn::Mutex scan_mutex ACQUIRED_BEFORE(global_data_mutex);
    std::condition_variable_any scan_done;  // notified with scan_mutex held

    // The chains by identifier, in byte-wise string order. Changed under
    // devices_mutex and registry_mutex; read under registry_mutex.
    static chain_map devices GUARDED_BY(registry_mutex);
    // Addresses asked for, in insertion order, with their connected mark.
    static query_list query GUARDED_BY(registry_mutex);

    // Received bytes per identifier. Entries are only ever added; the map's
    // structure is guarded by raw_queues_mutex (a leaf), each queue by its own
    // lock.
    static vxn::Mutex raw_queues_mutex ACQUIRED_AFTER(global_data_mutex);
    static std::map<std::string, raw_buffers_queue<unsigned char>> raw_queues
        GUARDED_BY(raw_queues_mutex);

    // Call id of the next asynchronous command; read and advanced under
    // api_mutex. Starts at 1 so that 0 never names a command. (Not written
    // GUARDED_BY: the API frame runs each function's body as a lambda, in
    // which the analysis does not see the frame's lock.)
    static unsigned int call_id;
    // The future of the last launched task; replaced under api_mutex (see
    // call_id).
    static std::future<void> pending_futures;
    // One asynchronous task at a time.
    static vxn::Mutex async_task_mutex ACQUIRED_BEFORE(lan_resolver_mutex);

    // The registered callback. Written by register_callback, read by the task
    // threads; registration is expected before commands are issued.
    static constexpr uint8_t NO_CALLBACK = 0;
    static constexpr uint8_t C_CALLBACK = 1;
    static constexpr uint8_t PY_CALLBACK = 2;
    static std::atomic<uint8_t> callback_registration_status;
    static std::atomic<vxn_dpp_callback> callback_function;

    // Held by the resolver for a whole cycle and by firmware operations.
    static vxn::Mutex lan_resolver_mutex;

    static std::unique_ptr<globals> inst_ptr;

  private:
    globals() = default;
    static raw_buffers_queue<unsigned char>* find_queue(const std::string& identifier)
        EXCLUDES(raw_queues_mutex);
    // What a connection received: register answers that nothing of their
    // chain is waiting ahead of go to their requests at once
    // (registry_worker::take_answers of `dispatcher`, which may be null);
    // everything else is queued (push_raw).
    // `take` appends the bytes; `scratch` is the connection's own buffer for
    // bytes taken apart.
    static void deliver_raw(raw_buffers_queue<unsigned char>& queue, const std::string& identifier,
                            const byte_source& take, std::vector<unsigned char>& scratch,
                            registry_worker* dispatcher);
    static void push_raw(raw_buffers_queue<unsigned char>& queue, const std::string& identifier,
                         std::vector<unsigned char>&& bytes) EXCLUDES(global_data_mutex);
    // Counts `n` bytes pushed to `queue` and wakes the dispatcher.
    static void signal_push(raw_buffers_queue<unsigned char>& queue, const std::string& identifier,
                            uint32_t n) EXCLUDES(global_data_mutex);
    void stop_threads();
    // Marks the query entry of `address` connected or not; false when the
    // address is not in the query.
    bool SetQueryEntry(const std::string& address, bool connected);

    std::atomic<bool> initialized_{false};
    std::atomic<double> programming_progress_{0.0};
    // The chain this thread added last: the resolver connects new chains
    // side by side, and each connecting thread then discovers its own.
    static thread_local std::string last_added_;
    // Per address: a chain was built once; the chain object whose discovery
    // completed last (compared with the one registered now).
    struct discovery_record {
        bool reached = false;
        std::weak_ptr<boards> discovered;
    };
    std::map<std::string, discovery_record> discovery_ GUARDED_BY(registry_mutex);
    // Per address: the stores its chain objects attach their boards to.
    std::map<std::string, std::shared_ptr<chain_stores>> stores_ GUARDED_BY(registry_mutex);
    // The stores of the address learn that bytes in flight were thrown away.
    void mark_loss_locked(const std::string& identifier) REQUIRES(registry_mutex);
    void note_discovered(const std::string& identifier, const std::shared_ptr<boards>& chain);
    std::shared_ptr<registry_worker> dispatcher_thr_ GUARDED_BY(registry_mutex);
    std::shared_ptr<registry_worker> lan_resolver_thr_ GUARDED_BY(registry_mutex);
};

// Taken around every push, every clear, the emptiness check of WaitPushSignal
// and every wake-up, so that no wake-up is lost (declared with the raw
// queues, whose stripe counts it guards).
extern std::condition_variable_any data_notifier;
