/*
 * Keeps one shared board_data store per board position, guarded by mutex_. Discovery grows the
 * list with attach, data reads look a store up with board, a new acquisition trims trailing stores
 * that nothing else holds, and the loss and backlog calls fan out over every store.
 */
#include "chain_stores.h"

#include <stdexcept>

#include "exceptions.h"

std::shared_ptr<board_data> chain_stores::attach(unsigned short index) {
    vxn::LockGuard<vxn::Mutex> lock(mutex_);
    while (boards_.size() <= index) boards_.push_back(std::make_shared<board_data>());
    return boards_[index];
}

std::shared_ptr<board_data> chain_stores::board(unsigned short index, const char* what) const {
    vxn::LockGuard<vxn::Mutex> lock(mutex_);
    if (boards_.empty()) {
        // An empty list means no store was ever attached; refused_ picks which of the two errors
        // reports that.
        if (refused_)
            throw fw_unsupported();
        throw comm_error(0, 0);
    }
    if (index >= boards_.size())
        throw std::out_of_range(what);
    return boards_[index];
}

void chain_stores::keep_first(std::size_t count) {
    vxn::LockGuard<vxn::Mutex> lock(mutex_);
    // Only from the end, and only stores no board object holds: a discovery
    // running meanwhile may just have attached one past `count`.
    while (boards_.size() > count && boards_.back().use_count() == 1) boards_.pop_back();
}

bool chain_stores::list_backlog_full() const {
    vxn::LockGuard<vxn::Mutex> lock(mutex_);
    for (const auto& b : boards_)
        if (b->list_backlog_full())
            return true;
    return false;
}

void chain_stores::mark_loss() {
    vxn::LockGuard<vxn::Mutex> lock(mutex_);
    for (const auto& b : boards_) b->mark_loss();
}
