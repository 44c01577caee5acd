// A chain of simulated DPP boards behind one loopback address, served on
// TCP ports 8000-8003 exactly as a master board serves it: requests on the
// port-8000 connection, everything the chain sends cut into 2920-byte
// stripes in turn on the four connections.
//
// Connections: a session is one connection per port. Nothing is sent until
// all four of the current session are up; the first stripe of every
// session goes to port 8000. When any connection of the session closes,
// the whole session is closed and what was not sent yet is dropped. A new
// connection on a port that already has one ends the old session and starts
// a new one.
//
// Thread safety: every public member may be called from any thread while
// the chain runs. Inspection returns copies; snapshot() gives the chain's
// statistics and faults as of one moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vxnsim/board.h"
#include "vxnsim/chain_model.h"
#include "vxnsim/chain_options.h"
#include "vxnsim/chain_snapshot.h"
#include "vxnsim/data_counters.h"
#include "vxnsim/request_parser.h"

namespace vxnsim {

class SimChain {
  public:
    // Takes any options; start() is where they are checked.
    explicit SimChain(ChainOptions options);
    ~SimChain();  // stops
    SimChain(const SimChain&) = delete;
    SimChain& operator=(const SimChain&) = delete;

    // Binds ports 8000-8003 of the address and returns once they listen.
    // Throws std::invalid_argument for bad options (an address outside
    // 127.0.0.0/8 among them) and std::system_error when a port cannot be
    // bound. Board state (registers, flash, logs) survives stop() and a
    // later start().
    void start();
    // Closes every socket and joins the chain's threads. Idempotent.
    void stop();
    bool serving() const;
    const ChainOptions& options() const { return options_; }

    // ---- inspection ----
    // Statistics and faults, all of the same moment; the members below that
    // read one of them each give what a snapshot would.
    ChainSnapshot snapshot() const;
    std::vector<Request> requests() const;  // decoded requests in arrival order
    std::size_t request_count() const;
    std::vector<ParamCommit> param_commits(unsigned board) const;
    uint32_t register_value(unsigned board, uint8_t address) const;  // as a host would read it
    std::vector<uint8_t> flash(unsigned board, uint32_t offset = 0,
                               uint32_t length = UINT32_MAX) const;
    std::vector<uint32_t> net_words(unsigned board = 0) const;  // words committed by the strobe
    DataCounters sent(unsigned board) const;                    // data handed to the connections
    DataCounters sent_total() const;
    uint64_t malformed_requests() const;
    uint64_t stripes_sent() const;
    bool connected() const;               // all four connections of a session are up
    bool listening(uint16_t port) const;  // the port accepts connections now
    uint64_t sessions() const;            // sessions that got all four connections
    unsigned acquisitions_started() const;
    unsigned acquisitions_ended() const;
    bool acquiring() const;

    // ---- waiting (bounded; true when the condition holds) ----
    // `condition` may call the inspection members; it is evaluated after
    // every change of the chain's state.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout) const;
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_connected(std::chrono::milliseconds timeout) const;
    // Until every acquisition started so far has ended, i.e. all boards sent
    // their last data (at least one acquisition must have started).
    bool wait_acquisition_end(std::chrono::milliseconds timeout) const;

    // ---- injection (into the output stream, in order with everything else) ----
    void inject_raw(std::vector<uint8_t> bytes);
    // Throws std::invalid_argument when the payload is not whole words.
    void inject_frame(uint8_t code, uint8_t board, const std::vector<uint8_t>& payload,
                      uint8_t packet_id = 0);
    // Stores bytes in a board's flash without commands, as old firmware.
    void load_flash(unsigned board, uint32_t offset, const std::vector<uint8_t>& bytes);
    // Sets a register without its side effects (FW_RELEASE, LINK_STATUS too).
    void poke_register(unsigned board, uint8_t address, uint32_t value);

    // ---- faults, switchable at any time ----
    void set_silence(Silence silence);
    // Refuse writes with an answer word other than 1 (see ChainModel).
    void set_write_answer(std::optional<uint32_t> word);
    // Answer reads with a 0xD1 write acknowledgement instead of their words.
    void set_read_acknowledged(bool on);
    void set_answer_delay(std::chrono::milliseconds delay);
    // Stops listening on the port (connections are refused) or listens again;
    // on a serving chain, returns once that is in force (at most 5 s).
    void set_port_refused(uint16_t port, bool refused);
    // Closes the connections of the current session.
    void drop_connections();
    // Closes the current session's connection on `port` (8000-8003) alone,
    // as a board whose connection fails: with a FIN, or with a reset (RST)
    // when `reset`. The other connections stay until the host closes them.
    // Returns once done (at most 5 s); false when there was no connection.
    bool close_connection(uint16_t port, bool reset);
    // Stops reading requests (they wait unread in the kernel, unanswered),
    // or reads them again, the waiting ones first.
    void set_requests_unread(bool unread);
    // Sets bits 2-3 of the status byte of every record and statistics packet.
    void set_memory_full(bool on);
    // The next record or statistics packet of the board (of every board when
    // none is named) skips one packet count.
    void skip_packet_count(std::optional<unsigned> board = std::nullopt);
    // Puts bytes that hold no frame header between frames.
    void set_garbage_between_frames(bool on);
    // Places every frame so that a stripe boundary falls `bytes_before`
    // bytes into it (its header is then split between two ports).
    void set_split_frames(bool on, unsigned bytes_before = 3);

    // The bytes put between frames by set_garbage_between_frames.
    static const std::vector<uint8_t>& garbage_bytes();

  private:
    class Impl;
    ChainOptions options_;
    std::unique_ptr<Impl> impl_;

    // ---- the stream held after an answer ----
  public:
    // After the next answer (or frame of inject_frame) the chain sends
    // nothing more, not even the padding of that answer's stripe, until
    // release_stream(): the last bytes the host receives are the answer's
    // last. What follows waits, in order, and goes out on release.
    void hold_after_next_answer();
    // Ends the hold, or cancels one that has not begun; in force when it
    // returns.
    void release_stream();
    // The answer was placed and the stream is held behind it.
    bool stream_held() const;
};

}  // namespace vxnsim
