/*
 * Implements Session on Asio, entirely on the I/O thread once accepting starts. Each open listener
 * accepts in a loop, and each accepted socket becomes a shared Connection in its port's slot. Once
 * every slot is filled the stripes restart and session_started is reported. Every connection is
 * read, but only port 0 bytes reach the request parser. start_writes moves each idle port's outbox
 * into its connection for one async_write at a time. Every completion first checks current(), so
 * operations of closed or replaced connections do nothing.
 */
#include "session.h"

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vxnsim {

namespace {

using asio::ip::tcp;

// 1 MiB of kernel send buffer per connection.
constexpr int send_buffer_bytes = 1 << 20;
// Size of each connection's read buffer, reused for every read.
constexpr std::size_t read_buffer_bytes = 64u << 10;

// Asio opens and accepts without close-on-exec; a socket inherited by a
// program the host process starts would keep the port taken after stop().
void keep_from_children(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

// Shared with its pending operations, so that their buffers outlive a
// session that ends under them; a completion for a connection that is no
// longer the session's is ignored.
struct Session::Connection {
    // read_buf is allocated once here and reused, since only one read per connection is pending at
    // a time.
    Connection(tcp::socket s, unsigned p)
        : socket(std::move(s)), port(p), read_buf(read_buffer_bytes) {}
    tcp::socket socket;
    const unsigned port;
    std::vector<uint8_t> read_buf;
    std::vector<uint8_t> sending;  // must not change while `writing`
    // Set by write() and cleared by its completion, even for a connection no longer current.
    bool writing = false;
};

Session::Session(asio::io_context& io, std::string ip, SessionEvents& events)
    : io_(io), ip_(std::move(ip)), events_(events) {}

// ---------------------------------------------------------------------------
// listeners

std::shared_ptr<Session::Acceptor> Session::open_listener(unsigned port) {
    // Ports are numbered from wire::first_port by their index, e.g. index 2 listens on first_port
    // + 2.
    const auto number = static_cast<uint16_t>(wire::first_port + port);
    std::error_code ec;
    // A malformed address also ends in the throw below via ec.
    const asio::ip::address_v4 address = asio::ip::make_address_v4(ip_, ec);
    // Loopback only, whatever the caller checked: a simulator must never
    // be reachable from, or send to, another machine.
    if (ec || !address.is_loopback()) {
        throw std::invalid_argument("address " + ip_ + " is not in 127.0.0.0/8");
    }
    const tcp::endpoint endpoint(address, number);
    auto acceptor = std::make_shared<Acceptor>(io_);
    // Each step runs only if the previous one succeeded, so one check below reports the first
    // error; on a throw the acceptor is freed with its shared_ptr.
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
        keep_from_children(acceptor->native_handle());
        // Lets the port be bound again right after an earlier listener on it closed.
        acceptor->set_option(Acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor->bind(endpoint, ec);
    }
    if (!ec) {
        acceptor->listen(Acceptor::max_listen_connections, ec);
    }
    if (ec) {
        throw std::system_error(ec, "listening on " + ip_ + ":" + std::to_string(number));
    }
    return acceptor;
}

void Session::open_listeners(const Listening& refused) {
    // On failure those already open close with the local array.
    std::array<std::shared_ptr<Acceptor>, wire::port_count> acceptors;
    for (unsigned p = 0; p < wire::port_count; ++p) {
        if (!refused[p]) {
            acceptors[p] = open_listener(p);
        }
    }
    // listeners_ is replaced only after every port opened, so a throw leaves it as it was.
    listeners_ = acceptors;
}

void Session::start_accepting() {
    for (unsigned p = 0; p < wire::port_count; ++p) {
        if (listeners_[p]) {
            accept_next(p);
        }
    }
}

void Session::accept_next(unsigned port) {
    // The handler holds its own copy, which keeps the acceptor alive and lets it see whether
    // listeners_[port] was replaced.
    std::shared_ptr<Acceptor> acceptor = listeners_[port];
    acceptor->async_accept([this, port, acceptor](const std::error_code& ec, tcp::socket socket) {
        if (closing_ || acceptor != listeners_[port]) {
            return;  // closed by stop() or by a refusal; a reopened port accepts anew
        }
        if (!ec) {
            take_connection(port, std::move(socket));
        }
        // Accepting continues after a failed accept as well as after a successful one.
        accept_next(port);
    });
}

// A port that cannot be reopened is logged and stays closed; a later call tries it again.
void Session::apply_refusals(const Listening& refused) {
    for (unsigned p = 0; p < wire::port_count; ++p) {
        if (refused[p] && listeners_[p]) {
            // Closing the listener is what makes the kernel refuse connects.
            std::error_code ignored;
            listeners_[p]->close(ignored);
            listeners_[p].reset();
            events_.log("port " + std::to_string(wire::first_port + p) + " refuses connections");
        } else if (!refused[p] && !listeners_[p]) {
            try {
                listeners_[p] = open_listener(p);
                accept_next(p);
            } catch (const std::exception& e) {
                events_.log(std::string("cannot listen again: ") + e.what());
            }
        }
    }
}

Listening Session::listening() const {
    Listening l{};
    for (unsigned p = 0; p < wire::port_count; ++p) {
        l[p] = listeners_[p] != nullptr;
    }
    return l;
}

// end(nullptr) reports a null reason to session_ended, marking the chain's own close.
void Session::close() {
    std::error_code ignored;
    for (auto& acceptor : listeners_) {
        if (acceptor) {
            acceptor->close(ignored);
            acceptor.reset();
        }
    }
    end(nullptr);
}

// ---------------------------------------------------------------------------
// connections

void Session::take_connection(unsigned port, tcp::socket socket) {
    keep_from_children(socket.native_handle());
    std::error_code ignored;
    // Option failures are ignored; the connection works without them.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(send_buffer_bytes), ignored);
    // A second connection on a port, or any connection after close_one, ends the whole old session
    // before this one is stored.
    if (connections_[port] || broken_) {
        end("a new connection replaced the session");
    }
    auto conn = std::make_shared<Connection>(std::move(socket), port);
    connections_[port] = conn;
    if (port == 0) {
        // A fresh parser drops any partial frame from an earlier request connection.
        parser_ = RequestParser();
    }
    // Reading starts before the session is complete so that a close on any port is noticed even
    // then.
    read_next(conn);
    if (!complete()) {
        return;
    }
    // Stripes restart only when the last missing connection arrives, so sending begins at port
    // 8000.
    stripes_.reset();
    events_.session_started();
}

// Identity of the shared pointer tells a live connection from a replaced one on the same port.
bool Session::current(const std::shared_ptr<Connection>& conn) const {
    return !closing_ && connections_[conn->port] == conn;
}

bool Session::complete() const {
    return std::all_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return c != nullptr; });
}

// Clears the held request bytes but keeps requests_unread_, so the next session starts with the
// same reading choice.
void Session::end(const char* why) {
    bool had_any = false;
    for (auto& conn : connections_) {
        if (conn) {
            had_any = true;
            // Its pending operations complete as aborted and find it replaced.
            std::error_code ignored;
            conn->socket.close(ignored);
            conn.reset();
        }
    }
    stripes_.reset();
    parser_ = RequestParser();
    request_read_held_ = false;
    unread_requests_.clear();
    broken_ = false;
    // session_ended is reported only if a connection was actually open.
    if (had_any) {
        events_.session_ended(why);
    }
}

bool Session::close_one(unsigned port, bool reset) {
    std::shared_ptr<Connection>& conn = connections_[port];
    if (!conn) {
        return false;
    }
    std::error_code ignored;
    // The reset option is set before the close below; the FIN path shuts down first.
    if (reset) {
        // Lingering for no time makes close() send a reset instead of a FIN.
        conn->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    conn->socket.close(ignored);
    conn.reset();
    // The remaining connections stay up, but the next accepted connection ends them via
    // take_connection.
    broken_ = true;
    if (port == 0) {
        // Held bytes belonged to the closed request connection and are discarded with it.
        request_read_held_ = false;
        unread_requests_.clear();
    }
    return true;
}

// Resuming first parses bytes read before the stop, then issues a new read, so request order is
// kept.
void Session::set_requests_unread(bool unread) {
    requests_unread_ = unread;
    if (!unread && request_read_held_) {
        request_read_held_ = false;
        std::vector<uint8_t> held;
        held.swap(unread_requests_);
        if (connections_[0]) {
            parse_requests(held.data(), held.size());
        }
        // Checked again because requests_arrived runs in between and may have closed the
        // connection.
        if (connections_[0]) {
            read_next(connections_[0]);
        }
    }
}

void Session::parse_requests(const uint8_t* bytes, std::size_t n) {
    std::vector<Request> requests;
    // The difference counts only the frames rejected in this chunk.
    const uint64_t before = parser_.malformed();
    parser_.feed(bytes, n, requests);
    events_.requests_arrived(requests, parser_.malformed() - before, parser_.last_problem());
}

void Session::read_next(const std::shared_ptr<Connection>& conn) {
    // Instead of reading, the hold is recorded so that set_requests_unread knows to read again.
    if (conn->port == 0 && requests_unread_) {
        request_read_held_ = true;
        return;
    }
    // Every port is read, though only port 8000 carries requests, to see
    // the host close any of them.
    conn->socket.async_read_some(asio::buffer(conn->read_buf),
                                 [this, conn](const std::error_code& ec, std::size_t n) {
                                     // Checked before the error, so aborts of closed sockets never
                                     // end a newer session.
                                     if (!current(conn)) {
                                         return;
                                     }
                                     if (ec) {
                                         end(ec == asio::error::eof ? "the host closed a connection"
                                                                    : "a connection failed");
                                         return;
                                     }
                                     on_read(conn, n);
                                 });
}

void Session::on_read(const std::shared_ptr<Connection>& conn, std::size_t n) {
    // Bytes of a read issued before the stop arrived afterward; they are kept, not parsed.
    if (conn->port == 0 && requests_unread_) {
        // Read just before the reading stopped: kept for when it resumes.
        unread_requests_.insert(unread_requests_.end(), conn->read_buf.begin(),
                                conn->read_buf.begin() + static_cast<std::ptrdiff_t>(n));
        request_read_held_ = true;
        return;
    }
    if (conn->port == 0) {
        parse_requests(conn->read_buf.data(), n);
    }
    // requests_arrived may have ended the session, so the read is re-armed only if this connection
    // is still current.
    if (current(conn)) {
        read_next(conn);
    }
}

// ---------------------------------------------------------------------------
// writing

std::size_t Session::bytes_in_flight() const {
    // Sums each connection's sending buffer, which stays filled until its write completes.
    std::size_t n = 0;
    for (const auto& conn : connections_) {
        if (conn) {
            n += conn->sending.size();
        }
    }
    return n;
}

void Session::start_writes() {
    for (unsigned p = 0; p < wire::port_count; ++p) {
        const std::shared_ptr<Connection>& conn = connections_[p];
        Outbox& box = stripes_.outbox(p);
        if (!conn || conn->writing || box.empty()) {
            continue;
        }
        // The outbox goes on filling while the kernel takes these bytes.
        box.take(conn->sending);
        write(conn);
    }
}

void Session::write(const std::shared_ptr<Connection>& conn) {
    // While writing, sending must stay untouched, so start_writes skips this connection.
    conn->writing = true;
    asio::async_write(conn->socket, asio::buffer(conn->sending),
                      [this, conn](const std::error_code& ec, std::size_t) {
                          // Cleared before the current() check so the flag is right even for a
                          // stale connection.
                          conn->writing = false;
                          if (!current(conn)) {
                              return;
                          }
                          if (ec) {
                              end("sending failed");
                              return;
                          }
                          // async_write completes only when all of sending has gone or on error,
                          // so the buffer can be emptied here.
                          conn->sending.clear();
                          events_.connection_writable();
                      });
}

}  // namespace vxnsim
