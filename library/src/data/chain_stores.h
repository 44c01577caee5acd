// What the boards of one chain have received, kept per master address.
//
// A chain object lives as long as its connection: when the connection is
// lost, or the master stops answering, the resolver drops the chain and
// builds a new one once the master answers again. The data the boards sent
// before that must not go with the old object: the application may not have
// read it yet. So the stores (with what the library knows of each board's
// acquisition: mode, spectrum depth, waveform length, end flags) belong to
// the address, and every chain object built for that address attaches its
// boards to them by position. A store is emptied only by the reads that
// remove data, by clearing and by the start of a new acquisition, as before.
//
// Locking: mutex_ guards the list of stores and is a leaf; each store has its
// own data lock (board_data.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "board_data.h"
#include "vxn/thread_safety.h"

class chain_stores {
  public:
    static constexpr unsigned short default_depth = 4096;

    chain_stores() = default;
    chain_stores(const chain_stores&) = delete;
    chain_stores& operator=(const chain_stores&) = delete;

    // The store of the board at `index`, created empty the first time a board
    // is found there (and those before it, should discovery skip any).
    std::shared_ptr<board_data> attach(unsigned short index) EXCLUDES(mutex_);

    // The store a data read of board `index` goes to. With no store at all:
    // fw_unsupported when the master's firmware was refused, else
    // comm_error(0, 0) (the master never answered its discovery).
    // An index past the last store: std::out_of_range `what`.
    std::shared_ptr<board_data> board(unsigned short index, const char* what) const
        EXCLUDES(mutex_);

    // A new acquisition of a chain of `count` boards starts: the stores of
    // boards past the chain's end (a slave that left) go.
    void keep_first(std::size_t count) EXCLUDES(mutex_);

    // Bytes the boards sent were thrown away (the connection was lost, or the
    // chain was reset): each store tells its next reader once.
    void mark_loss() EXCLUDES(mutex_);

    // A board's list store is full enough that the chain's stream should
    // wait for the application (board_data::list_backlog_full).
    bool list_backlog_full() const EXCLUDES(mutex_);

    // The master's firmware was refused (or accepted again).
    void set_refused(bool refused) { refused_ = refused; }
    bool refused() const { return refused_; }

    // The spectrum depth in force on the chain: the dispatcher needs it to
    // find the end of a spectrum record.
    unsigned short spect_depth() const { return spect_depth_.load(); }
    void set_spect_depth(unsigned short depth) { spect_depth_ = depth; }

  private:
    mutable vxn::Mutex mutex_;
    std::vector<std::shared_ptr<board_data>> boards_ GUARDED_BY(mutex_);
    std::atomic<bool> refused_{false};
    std::atomic<unsigned short> spect_depth_{default_depth};
};
