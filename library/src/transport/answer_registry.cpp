#include "answer_registry.h"

#include <exception>
#include <utility>

#include "Boost_Log.h"
#include "exceptions.h"

namespace {

// Ends one waiting request with a communication failure; one already
// answered keeps its answer.
void fail_request(std::promise<answer_registry::words>& promise, unsigned int packet_id) {
    try {
        promise.set_exception(std::make_exception_ptr(comm_error(0, packet_id)));
    } catch (const std::future_error&) {
    }
}

}  // namespace

uint8_t answer_registry::register_request(const std::string& owner, answer_kind expected) {
    vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
    if (closed_)
        throw comm_error(0, 0);
    const uint8_t id = pkt_id;
    // An entry still waiting for its answer stays.
    if (promise_map.find(id) == promise_map.end())
        promise_map.emplace(id, std::make_shared<std::promise<words>>());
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
    // The promise is set after the lock is let go, so that the waiter it
    // wakes does not at once wait for the lock (to forget its entry) while
    // this thread still holds it; the promise stays alive through this
    // share of it when a waiter that gives up meanwhile forgets the entry.
    std::shared_ptr<std::promise<words>> promise;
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
        promise = it->second;
        right_kind = promise_owner.at(packet_id).expected == kind;
    }
    if (!right_kind) {
        // The request learns at once that its answer went wrong, instead of
        // waiting out its time-out; one already answered keeps its answer.
        try {
            promise->set_exception(std::make_exception_ptr(comm_error(0, packet_id)));
        } catch (const std::future_error&) {
            return fulfilment::already_delivered;
        }
        return fulfilment::wrong_kind;
    }
    try {
        promise->set_value(answer);
    } catch (const std::future_error&) {
        // The first answer stands.
        return fulfilment::already_delivered;
    }
    return fulfilment::delivered;
}

std::future<answer_registry::words> answer_registry::take(unsigned int packet_id) {
    vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
    auto it = promise_map.find(packet_id);
    if (it == promise_map.end())
        return {};
    return it->second->get_future();
}

answer_registry::wait_end answer_registry::wait(unsigned int packet_id,
                                                std::chrono::milliseconds timeout, words& out) {
    std::future<words> answer = take(packet_id);
    if (!answer.valid())
        return wait_end::not_registered;
    // The dispatcher sets the value the moment the answer is decoded, and the
    // future wakes this thread at once: no polling here.
    const std::future_status status = answer.wait_until(std::chrono::system_clock::now() + timeout);
    if (status != std::future_status::ready) {
        forget(packet_id);
        return status == std::future_status::timeout ? wait_end::timeout : wait_end::deferred;
    }
    try {
        out = answer.get();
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
    for (auto& [id, promise_ptr] : promise_map) {
        std::promise<words>& promise = *promise_ptr;
        if (request_of(id, identifier)) {
            VXN_LOG("Global", ::ERR) << "Request ended: connection lost. Identifier: " << identifier
                                     << ". PktID: " << id << ".";
            fail_request(promise, id);
        }
    }
}

void answer_registry::close() {
    {
        vxn::LockGuard<vxn::Mutex> lock(pkt_id_mutex);
        closed_ = true;
        for (auto& [id, promise] : promise_map) fail_request(*promise, id);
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
