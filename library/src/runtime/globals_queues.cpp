// The raw byte queues between the connections and the dispatcher, the signal
// that wakes the dispatcher, and the closing state of the library.
#include <atomic>
#include <string>
#include <vector>

#include "Boost_Log.h"
#include "globals.h"
#include "stripe_assembler.h"
#include "test_seams.h"

std::atomic<void (*)(test_seams::push_wait_point)> test_seams::push_wait{nullptr};

namespace {

// Counts pushes and forced wake-ups (changed under global_data_mutex). The
// dispatcher reads it before it copies the chain list: a change seen under the
// mutex means that something came meanwhile, for a chain the copy may miss.
std::atomic<uint64_t> push_signals{0};

}  // namespace

void globals::begin_closing() {
    answers.close();
}

void globals::end_closing() {
    answers.reopen();
}

bool globals::pause_unless_closing(std::chrono::milliseconds pause) {
    return answers.pause_unless_closed(pause);
}

raw_buffers_queue<unsigned char>* globals::find_queue(const std::string& identifier) {
    vxn::LockGuard<vxn::Mutex> lock(raw_queues_mutex);
    auto it = raw_queues.find(identifier);
    // Entries are never removed, so the queue outlives the lookup.
    return it == raw_queues.end() ? nullptr : &it->second;
}

bool globals::PushRawPacket(const std::string& identifier,
                            const std::vector<unsigned char>& bytes) {
    return PushRawPacket(identifier, std::vector<unsigned char>(bytes));
}

bool globals::PushRawPacket(const std::string& identifier, std::vector<unsigned char>&& bytes) {
    VXN_LOG("Global", TRC) << "Pushing a raw packet to raw queues map. Identifier: " << identifier
                           << ". Length: " << bytes.size() << ".";
    raw_buffers_queue<unsigned char>* queue = find_queue(identifier);
    if (queue == nullptr) {
        VXN_LOG("Global", ::ERR) << "Pushing to raw queues failed. Buffer for that board not "
                                    "created. Identifier: "
                                 << identifier << ". Length: " << bytes.size() << ".";
        return false;
    }
    push_raw(*queue, identifier, std::move(bytes));
    return true;
}

void globals::deliver_raw(raw_buffers_queue<unsigned char>& queue, const std::string& identifier,
                          const byte_source& take, std::vector<unsigned char>& scratch,
                          registry_worker* dispatcher) {
    // Only this connection's thread adds to the queue, so an empty queue
    // stays empty until the push below.
    if (queue.size() == 0) {
        // Nothing of the chain waits: the bytes are taken apart, register
        // answers alone go to their requests at once, and anything else
        // moves into the queue without a copy.
        scratch.clear();
        take(scratch);
        if (scratch.empty())
            return;
        if (dispatcher != nullptr && dispatcher->take_answers(identifier, scratch)) {
            vxn::LockGuard<vxn::Mutex> lock(global_data_mutex);
            queue.count_stripe(static_cast<uint32_t>(scratch.size()),
                               stripe_assembler::stripe_size);
            scratch.clear();
            return;
        }
        push_raw(queue, identifier, std::move(scratch));
        return;
    }
    // Bytes are waiting (the dispatcher is behind): these are appended to
    // them where they lie, copied once on their way.
    const long n = queue.append(take);
    if (n > 0)
        signal_push(queue, identifier, static_cast<uint32_t>(n));
}

void globals::push_raw(raw_buffers_queue<unsigned char>& queue, const std::string& identifier,
                       std::vector<unsigned char>&& bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    if (queue.push(std::move(bytes)))
        signal_push(queue, identifier, n);
}

void globals::signal_push(raw_buffers_queue<unsigned char>& queue, const std::string& identifier,
                          uint32_t n) {
    // The bytes are in the queue before the signal is counted: a dispatcher
    // about to wait either sees them, or sees the count change under the
    // lock, or is waiting already and is notified below.
    {
        vxn::LockGuard<vxn::Mutex> lock(global_data_mutex);
        ++push_signals;
        queue.count_stripe(n, stripe_assembler::stripe_size);
    }
    // The connection hands over what has arrived in large pieces that need
    // not end on a stripe's end (a reset drops part of a stripe, a stripe
    // can come in two reads): every piece wakes the dispatcher, so that an
    // answer in the part of a stripe that came last never waits for the next.
    // Once the lock is let go: the woken dispatcher then does not wait for
    // it first. No wake-up is lost: the dispatcher checks the signal count
    // under the lock before it waits, and the wait lets the lock go.
    data_notifier.notify_one();
    VXN_LOG("Global", TRC) << "Pushed to raw queues and notified DataDispatcher. Identifier: "
                           << identifier << ". Length: " << n << ".";
}

bool globals::PopRawPacket(const std::string& identifier, std::vector<unsigned char>& out) {
    VXN_LOG("Global", TRC) << "Popping a raw packet from raw queues map. Identifier: " << identifier
                           << ".";
    raw_buffers_queue<unsigned char>* queue = find_queue(identifier);
    if (queue == nullptr) {
        VXN_LOG("Global", ::ERR) << "Popping from raw queues map failed. Buffer for that board not "
                                    "created. Identifier: "
                                 << identifier << ".";
        return false;
    }
    if (queue->size() != 0)
        queue->pop(out);
    VXN_LOG("Global", TRC) << "Popped from raw queues. Identifier: " << identifier
                           << ". Length: " << out.size() << ".";
    return true;
}

bool globals::ClearRawQueue(const std::string& identifier) {
    VXN_LOG("Global", DBG) << "Clearing raw queue for identifier: " << identifier << ".";
    raw_buffers_queue<unsigned char>* queue = find_queue(identifier);
    if (queue == nullptr) {
        VXN_LOG("Global", ::ERR) << "No queue to be cleared. Identifier: " << identifier << ".";
        return false;
    }
    vxn::LockGuard<vxn::Mutex> lock(global_data_mutex);
    queue->clear();
    VXN_LOG("Global", ::ERR) << "Raw queue cleared. Identifier: " << identifier << ".";
    return true;
}

int globals::GetRawSize(const std::string& identifier) {
    VXN_LOG("Global", TRC) << "Asking raw queue size. Identifier: " << identifier << ".";
    raw_buffers_queue<unsigned char>* queue = find_queue(identifier);
    if (queue == nullptr) {
        VXN_LOG("Global", ::ERR) << "Asking raw queue size failure. Buffer for that board not "
                                    "created. Identifier: "
                                 << identifier << ".";
        return 0;
    }
    const int size = queue->size();
    VXN_LOG("Global", TRC) << "Returning raw queue size. Identifier: " << identifier
                           << ". Size: " << size;
    return size;
}

void globals::WaitPushSignal() {
    VXN_LOG("Global", TRC) << "Going asleep waiting for a push signal.";
    // The chain list is copied before taking global_data_mutex: a thread that
    // holds the registry's locks may be joining an I/O thread that waits for
    // global_data_mutex. A push that comes between the copy and the lock, for
    // a chain the copy may not hold yet, shows in the signal count; a push
    // after the lock notifies the wait below.
    const uint64_t signals = push_signals.load();
    const chain_map chains = get()->GetDevicesList();
    if (const auto seam = test_seams::push_wait.load())
        seam(test_seams::push_wait_point::chains_copied);
    vxn::UniqueLock<vxn::Mutex> lock(global_data_mutex);
    if (push_signals.load() != signals)
        return;
    for (const auto& entry : chains)
        if (GetRawSize(entry.first) != 0)
            return;
    if (const auto seam = test_seams::push_wait.load())
        seam(test_seams::push_wait_point::about_to_wait);
    data_notifier.wait(lock);
    VXN_LOG("Global", TRC) << "Woke up by a push signal or forced wake up.";
}

void globals::ForceWakeupDispatcher() {
    VXN_LOG("Global", TRC) << "Force waking up dispatcher thread.";
    {
        vxn::LockGuard<vxn::Mutex> lock(global_data_mutex);
        ++push_signals;
    }
    data_notifier.notify_one();  // after the lock, as in push_raw
    VXN_LOG("Global", TRC) << "Force woke up dispatcher thread.";
}
