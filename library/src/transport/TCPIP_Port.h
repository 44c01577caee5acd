// The TCP/IP connection to a chain's master: four connections to ports 8000 to
// 8003 of the master's address. Frames go out on the first; the board's
// stream comes back cut into 2920-byte stripes that arrive in turn on the four
// connections, and is read back in the same rotation into the chain's raw
// queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm_port.h"
#include "stripe_assembler.h"
#include "vxn/asio.h"
#include "vxn/thread_safety.h"

class TCPIP_Port : public comm_port {
  public:
    static constexpr unsigned short first_port = 8000;
    static constexpr size_t socket_count = 4;
    static constexpr size_t stripe_size = stripe_assembler::stripe_size;
    // Bytes read ahead per connection: a read takes what has arrived, up to
    // this, so a fast stream costs few system calls.
    static constexpr size_t read_ahead = 128 * 1024;
    // Received bytes the dispatcher has not taken yet, per chain, above which
    // the connection stops reading: TCP then holds the board back, nothing is
    // lost, and an answer never waits behind more than this much data.
    static constexpr size_t raw_queue_bound = 1024 * 1024;
    // How often a connection held back by the bound looks again.
    static constexpr std::chrono::milliseconds backlog_recheck{1};
    // Per connection. What the kernel holds for a chain is data an answer
    // of that chain waits behind whenever the host decodes slower than the
    // boards send (eight chains at full rate on a small machine): four
    // connections of 8 MB each put seconds of backlog ahead of an answer,
    // past its 5 s time-out. A megabyte each keeps the stream at full speed
    // on a local network and the backlog short.
    static constexpr int receive_buffer_size = 1024 * 1024;
    static constexpr std::chrono::seconds connect_deadline{2};
    static constexpr std::chrono::seconds write_lock_wait{2};

    // Connects the four sockets, one after the other. Returns as soon as the
    // four are up, or after the connect deadline (2 s) at most, or when the
    // answer registry closes meanwhile. Throws conn_error when the first
    // connection is not up by then, a connection was refused or the library
    // closes, std::system_error when the identifier is not an IP address (no
    // name resolution is done).
    // `links.answers` must outlive the connection; the functions of `links`
    // may be empty.
    TCPIP_Port(const std::string& identifier, port_links links);
    ~TCPIP_Port() override;

    // Parses an IPv6 text (optionally with "%" and a scope) or a dotted IPv4
    // text; throws std::system_error for anything else, host names included.
    static asio::ip::address parse_address(const std::string& text);

    // Opens and closes the four ports of `address` once, so that a board
    // drops connections left over by a process that ended without closing
    // them; each connect gets 10 ms. Throws std::system_error for a text that
    // is not an IP address. No other connection is touched.
    static void flush_stale_connections(const std::string& address);

    // Creates the socket library's error categories now. They are created on
    // first use and destroyed at exit in the reverse order of creation; made
    // early, they outlive an exit handler registered after this call.
    static void create_error_categories();

    unsigned int write_cmd(unsigned short board, unsigned short address,
                           const std::vector<unsigned int>& words) override;
    unsigned int read_cmd(unsigned short board, unsigned short address,
                          unsigned short count) override;
    void read_all() override;
    void run_async_tasks() override;
    void global_reset() override;
    void close_port() override;

    // True when all four connections were made (the board has taken its side
    // of each); false when construction ended at the deadline with only the
    // first ones up.
    bool all_connected() const { return all_connected_; }

  private:
    using tcp = asio::ip::tcp;

    void start_connect();
    void on_connect(const std::error_code& error);
    void on_deadline();
    void settle_connect();
    // Starts a read on every connection that has room and none pending
    // (I/O thread).
    void resume_reading();
    void start_read(size_t k);
    void on_read(size_t k, const std::error_code& error, size_t bytes);
    // Hands the bytes whose turn has come to the raw queue.
    void deliver_received();
    void close_sockets();
    void report(error_code code) const {
        if (links_.report)
            links_.report(code);
    }
    // The peer closed or reset a connection: the requests waiting on this
    // chain end at once and the resolver is woken to drop and reconnect it.
    void connection_lost(const std::error_code& error);
    // Sends a frame from the calling thread as far as the socket takes it at
    // once, and hands the rest to the I/O thread, which sends frames one
    // after the other, each from a buffer of its own.
    void send(std::vector<uint8_t> frame) REQUIRES(write_lock_) EXCLUDES(close_mutex_);
    void write_next();
    // Holds the write lock for its scope; throws comm_error(0, 0)
    // when the lock is not had within write_lock_wait or the connection is
    // lost.
    class SCOPED_CAPABILITY sending_lock {
      public:
        explicit sending_lock(TCPIP_Port& port) ACQUIRE(port.write_lock_);
        ~sending_lock() RELEASE();
        sending_lock(const sending_lock&) = delete;
        sending_lock& operator=(const sending_lock&) = delete;

      private:
        TCPIP_Port& port_;
    };

    asio::io_context io_;        // sockets; run by io_thread_
    asio::io_context timer_io_;  // the connect deadline; run by the constructing thread
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;  // index 0..3 for ports 8000..8003
    std::vector<tcp::endpoint> endpoints_;
    size_t current_endpoint_ = 0;  // next connection to make (I/O thread)
    size_t current_socket_ = 0;    // socket being connected (I/O thread)
    asio::system_timer deadline_;
    std::atomic<bool> timed_out_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> all_connected_{false};  // the four sockets are up
    std::atomic<bool> closing_{false};
    std::atomic<bool> reset_{false};             // drop the rest of the stripe being received
    stripe_assembler assembler_{read_ahead};     // I/O thread
    bool reading_[socket_count] = {};            // a read is pending (I/O thread)
    bool read_failed_ = false;                   // reading stopped for good (I/O thread)
    asio::steady_timer backlog_timer_{io_};      // I/O thread
    bool backlog_wait_ = false;                  // backlog_timer_ is armed (I/O thread)
    std::atomic<bool> lost_{false};              // the peer closed or reset a connection
    std::deque<std::vector<uint8_t>> outgoing_;  // frames not yet written (I/O thread)
    std::atomic<int> queued_writes_{0};          // frames handed to the I/O thread, not yet written
    std::shared_ptr<std::thread> io_thread_;
    // Building and hand-over of one frame at a time.
    vxn::TimedMutex write_lock_ ACQUIRED_BEFORE(close_mutex_);
    // Makes close_port idempotent; no close during a direct send.
    vxn::Mutex close_mutex_;
    bool closed_ GUARDED_BY(close_mutex_) = false;
    const std::string identifier_;
    const port_links links_;
    std::string address_text_;  // the master's address, for the records
};
