#include "answer_registry.h"

#include <exception>
#include <utility>

#include "Boost_Log.h"
#include "exceptions.h"

namespace {

// Ends one waiting request with a communication failure; one already
// answered keeps its answer.
void fail_request(answer_slot& slot, unsigned int packet_id) {
    slot.set_error(std::make_exception_ptr(comm_error(0, packet_id)));
}

}  // namespace

uint8_t answer_registry::register_request(const std::string& owner, answer_kind expected) {
    vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
    if (closed_)
        throw comm_error(0, 0);
    const uint8_t id = pkt_id;
    // An entry still waiting for its answer stays.
    if (promise_map.find(id) == promise_map.end())
        promise_map.emplace(id, std::make_shared<answer_slot>());
    promise_owner[id] = request{owner, expected};
    ++pkt_id;  // wraps from 255 to 0
    return id;
}

bool answer_registry::request_of(unsigned int packet_id, const std::string& identifier) const {
    auto it = promise_owner.find(packet_id);
    return it != promise_owner.end() && it->second.owner == identifier;
}

answer_registry::fulfilment answer_registry::fulfil(unsigned int packet_id,
                                                    const std::string& identifier,
                                                    const words& answer, answer_kind kind) {
    // The slot is set after the lock is let go, so that the waiter it wakes
    // does not at once wait for the lock (to forget its entry) while this
    // thread still holds it; the slot stays alive through this share of it
    // when a waiter that gives up meanwhile forgets the entry.
    std::shared_ptr<answer_slot> slot;
    bool right_kind = true;
    {
        vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
        auto it = promise_map.find(packet_id);
        if (it == promise_map.end())
            return fulfilment::no_request;
        // Packet ids are shared by all chains: an answer from another chain
        // than the one the request went to is not its answer.
        if (!request_of(packet_id, identifier))
            return fulfilment::other_chain;
        slot = it->second;
        right_kind = promise_owner.at(packet_id).expected == kind;
    }
    if (!right_kind) {
        // The request learns at once that its answer went wrong, instead of
        // waiting out its time-out; one already answered keeps its answer.
        if (!slot->set_error(std::make_exception_ptr(comm_error(0, packet_id))))
            return fulfilment::already_delivered;
        return fulfilment::wrong_kind;
    }
    // The first answer stands.
    return slot->set_value(answer) ? fulfilment::delivered : fulfilment::already_delivered;
}

std::shared_ptr<answer_slot> answer_registry::take(unsigned int packet_id) {
    vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
    auto it = promise_map.find(packet_id);
    if (it == promise_map.end())
        return {};
    return it->second;
}

answer_registry::wait_end answer_registry::wait(unsigned int packet_id,
                                                std::chrono::milliseconds timeout, words& out) {
    const std::shared_ptr<answer_slot> answer = take(packet_id);
    if (!answer)
        return wait_end::not_registered;
    // The receiving thread sets the slot the moment the answer is decoded,
    // and that wakes this thread at once: no polling here.
    if (!answer->wait_until(answer_slot::clock::now() + timeout)) {
        forget(packet_id);
        return wait_end::timeout;
    }
    try {
        out = answer->get();
    } catch (...) {
        forget(packet_id);
        throw;
    }
    forget(packet_id);
    return wait_end::answered;
}

bool answer_registry::awaits_answer(const std::string& identifier) {
    vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
    for (const auto& entry : promise_owner)
        if (entry.second.owner == identifier)
            return true;
    return false;
}

void answer_registry::forget(unsigned int packet_id) {
    vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
    promise_map.erase(packet_id);
    promise_owner.erase(packet_id);
}

void answer_registry::fail_requests(const std::string& identifier) {
    vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
    for (auto& [id, slot] : promise_map) {
        if (request_of(id, identifier)) {
            VXN_LOG("Global", ::ERR) << "Request ended: connection lost. Identifier: " << identifier
                                     << ". PktID: " << id << ".";
            fail_request(*slot, id);
        }
    }
}

void answer_registry::close() {
    {
        vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
        closed_ = true;
        for (auto& [id, slot] : promise_map) fail_request(*slot, id);
    }
    {
        vxn::LockGuard<vxn::Mutex> lock(pause_mutex_);
        closed_flag_ = true;
    }
    closing_.notify_all();
}

void answer_registry::reopen() {
    {
        vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
        closed_ = false;
    }
    vxn::LockGuard<vxn::Mutex> lock(pause_mutex_);
    closed_flag_ = false;
}

bool answer_registry::pause_unless_closed(std::chrono::milliseconds pause) {
    vxn::UniqueLock<vxn::Mutex> lock(pause_mutex_);
    return !closing_.wait_for(lock, pause, [this] { return closed_flag_.load(); });
}
