// The thread that turns the bytes received from every chain into frames:
// it completes the register accesses waiting for answers and delivers the
// acquisition data to the boards. One per initialisation of the library.
#pragma once

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_finder.h"
#include "globals.h"
#include "vxn/thread_safety.h"

class boards;

class DataDispatcherThr : public registry_worker {
  public:
    DataDispatcherThr();
    ~DataDispatcherThr() override;
    DataDispatcherThr(const DataDispatcherThr&) = delete;
    DataDispatcherThr& operator=(const DataDispatcherThr&) = delete;

    // Starts the thread (once per object).
    void Start();
    // Ends the thread after its current pass and joins it. A second call does
    // nothing.
    void Stop() override;
    // Wakes the thread if it sleeps waiting for data.
    void WakeUp();
    // Forgets the chain's partly received frames, and every chain's data kept
    // for boards that did not exist yet (a chain reset makes it stale).
    void FlushData(const std::string& identifier) override;

    // See registry_worker. An answer that comes while its chain has nothing
    // queued and nothing being analysed goes to its request from the
    // connection's thread, without waking this one: nothing of the chain's
    // stream is ahead of it, so no data is overtaken.
    bool take_answers(const std::string& identifier,
                      const std::vector<unsigned char>& bytes) override
        EXCLUDES(data_dispatcher_mutex_);

    // Bytes held for boards that do not exist yet, per (identifier, board).
    size_t uncommitted_bytes(const std::string& identifier, unsigned short board);

    // Data for boards that do not exist yet is held only while the chain's
    // discovery has not completed, and up to this many bytes per chain.
    static constexpr size_t max_uncommitted_per_chain = 32u << 20;

  private:
    using board_key = std::pair<std::string, unsigned short>;
    // One delivery held back: replayed as it would have been delivered.
    struct held_piece {
        unsigned short kind = 0;
        std::vector<unsigned char> bytes;
    };

    void ThreadMain();
    bool take_answers_locked(const std::string& identifier, const std::vector<unsigned char>& bytes)
        REQUIRES(data_dispatcher_mutex_);
    // Whether the chain's stream waits for its application: a board's list
    // store is full (board_data::list_backlog_full) and no request of the
    // chain waits for its answer.
    static bool held_back(const std::string& identifier);
    // Enters the registry once for the chunk: its frames are decoded and
    // delivered while the chain stays registered.
    void AnalyzePacket(std::vector<unsigned char>& chunk, const std::string& identifier)
        REQUIRES(data_dispatcher_mutex_);
    void analyze(std::vector<unsigned char>& chunk, const std::string& identifier, boards& chain)
        REQUIRES(data_dispatcher_mutex_);
    void ProcessUncommitted() REQUIRES(data_dispatcher_mutex_);
    // Hands one answer to the request waiting for it.
    void fulfil(const found_frame& answer, const std::string& identifier);
    // Delivers acquisition data to its board, or keeps it when the board does
    // not exist yet. Data of a board that already has data waiting joins the
    // queue behind it, so that order is kept.
    void route(const std::string& identifier, boards& chain, found_frame& data)
        REQUIRES(data_dispatcher_mutex_);
    // Keeps one delivery for a board that does not exist yet, or drops it
    // (with a log record) when no board will come for it or the chain's
    // bound is reached.
    void hold(const std::string& identifier, found_frame& data) REQUIRES(data_dispatcher_mutex_);
    // Sets the last error from what the board's store found wrong with the
    // payload. Throws std::out_of_range when the board is missing.
    static void deliver(boards& chain, unsigned short board, unsigned short kind, byte_view bytes);
    bool stop_requested(int wait_ms);

    // The stores, for a whole pass. Taken after the resolver's cycle lock
    // (a cycle that drops a chain flushes its data) and before the registry's
    // locks (a pass delivers to the chains).
    vxn::Mutex data_dispatcher_mutex_ ACQUIRED_AFTER(globals::lan_resolver_mutex)
        ACQUIRED_BEFORE(globals::devices_mutex);
    // Held while checking for work and sleeping.
    vxn::RecursiveTimedMutex disp_events_mutex_ ACQUIRED_AFTER(globals::lan_resolver_mutex)
        ACQUIRED_BEFORE(globals::devices_mutex);

    std::map<std::string, frame_finder> finders_ GUARDED_BY(data_dispatcher_mutex_);
    // The chunk being analysed.
    std::vector<unsigned char> chunk_ GUARDED_BY(data_dispatcher_mutex_);
    std::map<board_key, std::deque<held_piece>> uncommitted_data_
        GUARDED_BY(data_dispatcher_mutex_);
    // Bytes per chain.
    std::map<std::string, size_t> uncommitted_held_ GUARDED_BY(data_dispatcher_mutex_);
    // Dropped deliveries per chain.
    std::map<std::string, unsigned long> dropped_held_ GUARDED_BY(data_dispatcher_mutex_);

    std::promise<void> stop_signal_;
    std::shared_future<void> stop_future_;
    std::once_flag stop_once_;
    std::thread thread_;
};
