// The chain's end of the connections: a listener on each of ports 8000-8003
// and the session, one connection per port, with the stripes waiting to be
// written to them. Everything here runs on the chain's I/O thread (and, for
// open_listeners(), on the thread that starts the chain before the I/O thread
// runs), so it needs no lock.
//
// A session is complete once all four connections are up; only then is
// anything sent. When any connection of it closes or fails, or a new
// connection arrives on a port that has one, the whole session ends: every
// connection is closed and the unsent stripes are dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxn/asio.h"
#include "vxnsim/request_parser.h"
#include "vxnsim/stripe_stream.h"
#include "vxnsim/wire.h"

namespace vxnsim {

// What the session reports to the chain, on the I/O thread.
class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    // All four connections are up; the stripes start afresh at port 8000.
    virtual void session_started() = 0;
    // A session that had at least one connection was closed; `why` is null
    // when the chain closes it itself on stopping.
    virtual void session_ended(const char* why) = 0;
    // Requests decoded from bytes read on port 8000; `malformed` frames
    // were skipped among them, the last for `problem`.
    virtual void requests_arrived(std::vector<Request>& requests, uint64_t malformed,
                                  const std::string& problem) = 0;
    // A write completed: the connections take more.
    virtual void connection_writable() = 0;
    virtual void log(const std::string& message) = 0;
};

using Listening = std::array<bool, wire::port_count>;

class Session {
  public:
    Session(asio::io_context& io, std::string ip, SessionEvents& events);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Listens on every port not refused. Throws std::invalid_argument for an
    // address outside 127.0.0.0/8 and std::system_error when a port cannot
    // be bound (the ports opened so far are closed again).
    void open_listeners(const Listening& refused);
    // Starts accepting on the open listeners; the I/O thread runs them.
    void start_accepting();
    // From now on every completion is ignored (set before close()).
    void set_closing(bool closing) { closing_ = closing; }
    bool closing() const { return closing_; }

    // ---- I/O thread ----
    // Closes the listeners and the session.
    void close();
    // Closes the connections of the session, if it has any.
    void end(const char* why);
    // Closes the connection on `port` alone, with a FIN, or with a reset
    // (RST) when `reset`; the others stay open until the host closes them.
    // False when there is no such connection.
    bool close_one(unsigned port, bool reset);
    // Stops reading requests from the port-8000 connection (the host's
    // requests then wait in the kernel), or reads them again.
    void set_requests_unread(bool unread);
    // Closes the listeners of refused ports and listens again on the others.
    void apply_refusals(const Listening& refused);
    Listening listening() const;

    bool complete() const;
    StripeStream& stripes() { return stripes_; }
    // Bytes handed to connections and not yet taken by the kernel.
    std::size_t bytes_in_flight() const;
    // Hands every port's outbox to its connection unless it is writing.
    void start_writes();

  private:
    struct Connection;
    using Acceptor = asio::ip::tcp::acceptor;

    std::shared_ptr<Acceptor> open_listener(unsigned port);
    void accept_next(unsigned port);
    void take_connection(unsigned port, asio::ip::tcp::socket socket);
    bool current(const std::shared_ptr<Connection>& conn) const;
    void read_next(const std::shared_ptr<Connection>& conn);
    void on_read(const std::shared_ptr<Connection>& conn, std::size_t n);
    void write(const std::shared_ptr<Connection>& conn);

    asio::io_context& io_;
    const std::string ip_;
    SessionEvents& events_;
    // Set by the thread that stops the chain, read by completions.
    std::atomic<bool> closing_{false};

    std::array<std::shared_ptr<Acceptor>, wire::port_count> listeners_;
    std::array<std::shared_ptr<Connection>, wire::port_count> connections_;
    RequestParser parser_;
    StripeStream stripes_;
    bool requests_unread_ = false;
    // A connection of the session was closed by close_one: the next
    // connection starts a new session.
    bool broken_ = false;
    // The port-8000 connection has no read pending because requests are left
    // unread.
    bool request_read_held_ = false;
    // Request bytes read before the reading stopped, handled when it resumes.
    std::vector<uint8_t> unread_requests_;
    void parse_requests(const uint8_t* bytes, std::size_t n);
};

}  // namespace vxnsim
