// Request/answer matching. A register request is known on the wire only by
// an 8-bit packet id, one counter for all chains; its answer comes back on
// the dispatcher thread (or, when nothing of its chain's stream is ahead of
// it, on the connection's thread under the dispatcher's lock) while the
// request's own thread waits for it. This class is the one place that hands
// out packet ids, keeps the slot of each awaited answer and matches
// answers to requests: the connection registers, the dispatcher fulfils, the
// chain waits and forgets.
//
// pkt_id_mutex is a leaf: a connection takes it inside its write lock, the
// dispatcher inside data_dispatcher_mutex, and nothing is locked or waited
// for while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "answer_slot.h"
#include "vxn/thread_safety.h"

class answer_registry {
  public:
    using words = std::vector<unsigned int>;

    // What a request is answered with: a read answer (0xD0) carrying the
    // words read, or a write acknowledgement (0xD1).
    enum class answer_kind { read, write };

    // What became of an answer handed to fulfil.
    enum class fulfilment {
        delivered,          // the waiting request has it
        no_request,         // nothing registered under the id (late, or never sent)
        other_chain,        // the id belongs to a request sent to another chain
        already_delivered,  // a second answer under an id not yet collected: ignored
        wrong_kind,         // an acknowledgement for a read, or words for a write:
                            // the request fails at once with comm_error
    };

    // How a wait ended.
    enum class wait_end {
        answered,        // `out` holds the answer
        not_registered,  // nothing registered under the id
        timeout,         // no answer in time
    };

    answer_registry() = default;
    answer_registry(const answer_registry&) = delete;
    answer_registry& operator=(const answer_registry&) = delete;

    // Takes the next packet id (255 wraps to 0) and registers a slot for
    // its answer on behalf of the chain `owner`. An entry still present under
    // that id stays as it is: 256 requests outstanding cannot be told apart.
    // While closed nothing is registered: throws comm_error (0, 0).
    uint8_t register_request(const std::string& owner, answer_kind expected = answer_kind::read)
        EXCLUDES(pkt_id_mutex);

    // Hands an answer received from chain `identifier` to the request of
    // `packet_id`. A board answers only its own chain's requests, so an answer
    // from another chain is not taken.
    // An answer of the other kind than the request's is no answer to it: taken
    // as one, a write acknowledgement would read as the word 1.
    fulfilment fulfil(unsigned int packet_id, const std::string& identifier, const words& answer,
                      answer_kind kind = answer_kind::read) EXCLUDES(pkt_id_mutex);

    // The slot of the answer awaited under `packet_id`, or none when nothing
    // is registered there. The entry stays until forget.
    std::shared_ptr<answer_slot> take(unsigned int packet_id) EXCLUDES(pkt_id_mutex);

    // Waits for the answer of `packet_id` for `timeout` and moves it into
    // `out`. Every outcome but not_registered forgets the entry; a failure
    // stored in the slot (the connection was lost, the library closes) is
    // thrown once the entry is forgotten.
    wait_end wait(unsigned int packet_id, std::chrono::milliseconds timeout, words& out)
        EXCLUDES(pkt_id_mutex);

    // Whether a request sent to chain `identifier` waits for its answer.
    bool awaits_answer(const std::string& identifier) EXCLUDES(pkt_id_mutex);

    // Drops the entry of `packet_id`; an answer arriving later finds none.
    void forget(unsigned int packet_id) EXCLUDES(pkt_id_mutex);

    // The connection of chain `identifier` is gone: every request waiting for
    // its answer ends at once with comm_error (0, packet id). Requests
    // already answered keep their answer.
    void fail_requests(const std::string& identifier) EXCLUDES(pkt_id_mutex);

    // The library closes: every waiting request ends at once, whatever its
    // chain, and none is registered until reopen, so that nothing that holds a
    // lock waits out a time-out.
    void close() EXCLUDES(pkt_id_mutex);
    void reopen() EXCLUDES(pkt_id_mutex);
    // Between close and reopen.
    bool closed() const { return closed_flag_.load(); }
    // A fixed pause that ends early when the registry closes; false then.
    bool pause_unless_closed(std::chrono::milliseconds pause) EXCLUDES(pause_mutex_);

  private:
    bool request_of(unsigned int packet_id, const std::string& identifier) const
        REQUIRES(pkt_id_mutex);

    vxn::Mutex pkt_id_mutex;
    // Slots of the answers awaited, by packet id (8-bit on the wire). Shared
    // so that fulfil sets one outside the lock (see there).
    std::map<unsigned int, std::shared_ptr<answer_slot>> promise_map GUARDED_BY(pkt_id_mutex);
    // The chain each request was sent to and the kind of answer it awaits, by
    // packet id.
    struct request {
        std::string owner;
        answer_kind expected = answer_kind::read;
    };
    std::map<unsigned int, request> promise_owner GUARDED_BY(pkt_id_mutex);
    uint8_t pkt_id GUARDED_BY(pkt_id_mutex) = 0;
    bool closed_ GUARDED_BY(pkt_id_mutex) = false;
    std::atomic<bool> closed_flag_{false};                 // closed_, for readers that take no lock
    vxn::Mutex pause_mutex_ ACQUIRED_AFTER(pkt_id_mutex);  // a leaf
    std::condition_variable_any closing_;                  // with pause_mutex_
};
