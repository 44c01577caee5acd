#include "TCPIP_Port.h"

#include <sys/socket.h>

#include <cerrno>

#include "Boost_Log.h"
#include "answer_registry.h"
#include "exceptions.h"
#include "frames.h"

asio::ip::address TCPIP_Port::parse_address(const std::string& text) {
    std::error_code error;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, error);
    if (!error)
        return v6;
    return asio::ip::make_address_v4(text);
}

void TCPIP_Port::create_error_categories() {
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_misc_category();
}

namespace {

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Registers a request of `kind` under the next packet id, before any byte of
// it leaves (the caller holds the write lock). A connection lost since the
// sending lock's check has failed the chain's requests without this one: it
// is failed at once too, not left to its timeout.
uint8_t register_request(answer_registry& answers, const std::string& identifier,
                         answer_registry::answer_kind kind, const std::atomic<bool>& lost) {
    const uint8_t packet_id = answers.register_request(identifier, kind);
    if (lost)
        answers.fail_requests(identifier);
    return packet_id;
}

}  // namespace

TCPIP_Port::TCPIP_Port(const std::string& identifier, port_links links)
    : comm_port(identifier),
      work_(asio::make_work_guard(io_)),
      deadline_(timer_io_),
      identifier_(identifier),
      links_(std::move(links)) {
    VXN_LOG("TCPIP_Port", DBG)
        << "TCPIP_Port. Creating object. Testing socket connection. Identifier: " << identifier
        << ".";
    const asio::ip::address address = parse_address(identifier);
    address_text_ = address.to_string();
    for (size_t k = 0; k < socket_count; ++k) {
        endpoints_.emplace_back(address, static_cast<unsigned short>(first_port + k));
        sockets_.push_back(std::make_shared<tcp::socket>(io_));
    }
    current_endpoint_ = 0;
    current_socket_ = 0;
    start_connect();
    pause_ms(10);
    VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Timer started and async connect issued.";
    io_thread_ = std::make_shared<std::thread>([this] { run_async_tasks(); });

    deadline_.expires_at(std::chrono::system_clock::now() + connect_deadline);
    deadline_.async_wait([this](const std::error_code& error) {
        if (error != asio::error::operation_aborted)
            on_deadline();
    });
    // Ends at the deadline, or as soon as all four connections are up:
    // waiting out the deadline then tells nothing more (a refusal still waits
    // for the deadline, so that an absent board is retried at the same pace).
    // It also ends early when the library closes: closing must not wait out
    // the connection of a chain nobody will use.
    bool abandoned = false;
    while (!timer_io_.stopped()) {
        timer_io_.run_for(std::chrono::milliseconds(20));
        if (!timer_io_.stopped() && links_.answers->closed()) {
            abandoned = true;
            deadline_.cancel();
            timer_io_.run();
        }
    }

    if (abandoned) {
        VXN_LOG("TCPIP_Port", WAR)
            << "TCPIP_Port. Library closing, connection abandoned. Identifier: " << identifier
            << ".";
        close_port();
        throw conn_error();
    }
    if (timed_out_ || !connected_) {
        VXN_LOG("TCPIP_Port", WAR)
            << "TCPIP_Port. Connection timeout, object construction aborted.";
        close_port();
        throw conn_error();
    }
    VXN_LOG("TCPIP_Port", WAR) << "TCPIP_Port. Connection with sockets successfull. Identifier: "
                               << identifier << ".";
}

TCPIP_Port::~TCPIP_Port() {
    close_port();
}

// --- Connecting ----------------------------------------------------------------

void TCPIP_Port::start_connect() {
    sockets_[current_socket_]->async_connect(
        endpoints_[current_endpoint_], [this](const std::error_code& error) { on_connect(error); });
}

void TCPIP_Port::on_connect(const std::error_code& error) {
    if (error) {
        VXN_LOG("TCPIP_Port", WAR)
            << "TCPIP_Port. Error when trying the connection. Description: " << error.message();
        connected_ = false;
        return;
    }
    if (current_socket_ == 0) {
        // Requests are small and each waits for its answer: sending them at
        // once matters more than filling segments. (The board answers on the
        // four connections in turn, so most requests would otherwise wait for
        // a delayed acknowledgement.)
        std::error_code ignored;
        sockets_[0]->set_option(tcp::no_delay(true), ignored);
    }
    if (current_socket_ + 1 < socket_count) {
        ++current_socket_;
        ++current_endpoint_;
        start_connect();
    } else {
        for (auto& socket : sockets_) {
            // A smaller buffer than asked for only costs headroom against a
            // slow reader; the connection works all the same.
            std::error_code option_error;
            socket->set_option(asio::socket_base::receive_buffer_size(receive_buffer_size),
                               option_error);
            if (option_error) {
                VXN_LOG("TCPIP_Port", WAR)
                    << "TCPIP_Port. Cannot set the socket receive buffer. Description: "
                    << option_error.message();
            }
        }
        current_socket_ = 0;
        resume_reading();
        all_connected_ = true;
    }
    VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Connected to endpoint.";
    connected_ = true;
    if (all_connected_)
        settle_connect();
}

void TCPIP_Port::settle_connect() {
    // The timer belongs to the constructing thread's context: cancel it there.
    // Once the constructor has left that context, nothing waits any more and
    // the cancel is a no-op.
    asio::post(timer_io_, [this] { deadline_.cancel(); });
}

void TCPIP_Port::on_deadline() {
    if (std::chrono::system_clock::now() < deadline_.expiry() || connected_)
        return;
    VXN_LOG("TCPIP_Port", WAR)
        << "TCPIP_Port. Connection timeout and already not connected. Close sockets.";
    // The sockets belong to the I/O thread: close them there.
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
        for (auto& socket : sockets_) {
            std::error_code ignored;
            socket->close(ignored);
        }
        closed.set_value();
    });
    closed.get_future().wait();
    timed_out_ = true;
}

// --- Reading --------------------------------------------------------------------

void TCPIP_Port::read_all() {
    // The reading state belongs to the I/O thread.
    asio::post(io_, [this] { resume_reading(); });
}

void TCPIP_Port::resume_reading() {
    for (size_t k = 0; k < socket_count; ++k) start_read(k);
}

void TCPIP_Port::start_read(size_t k) {
    if (closing_ || read_failed_ || reading_[k])
        return;
    if (links_.backlog && links_.backlog() >= raw_queue_bound) {
        // The dispatcher is behind on this chain: leave the bytes in the
        // sockets (TCP holds the board back) and look again shortly.
        if (!backlog_wait_) {
            backlog_wait_ = true;
            backlog_timer_.expires_after(backlog_recheck);
            backlog_timer_.async_wait([this](const std::error_code& error) {
                backlog_wait_ = false;
                if (!error)
                    resume_reading();
            });
        }
        return;
    }
    const auto room = assembler_.room(k);
    if (room.second == 0)
        return;  // its turn has not come: read again once it has been taken
    reading_[k] = true;
    sockets_[k]->async_read_some(
        asio::buffer(room.first, room.second),
        [this, k](const std::error_code& error, size_t bytes) { on_read(k, error, bytes); });
}

void TCPIP_Port::on_read(size_t k, const std::error_code& error, size_t bytes) {
    reading_[k] = false;
    if (error) {
        if (closing_ || read_failed_)
            return;
        VXN_LOG("TCPIP_Port", WAR) << "TCPIP_Port. Reading stopped. Identifier: " << identifier_
                                   << ". Description: " << error.message() << ".";
        // What came before the failure in the rotation still counts.
        read_failed_ = true;
        deliver_received();
        connection_lost(error);
        return;
    }
    assembler_.received(k, bytes);
    deliver_received();
    resume_reading();
}

void TCPIP_Port::deliver_received() {
    // The flag is taken here, on the I/O thread, just before the bytes that
    // follow it in the rotation: they are the ones the reset concerns.
    if (reset_.exchange(false))
        assembler_.reset();
    if (!assembler_.has_turn())
        return;
    if (links_.deliver) {
        links_.deliver([this](std::vector<unsigned char>& out) { assembler_.take(out); });
    } else {
        // Nobody to hand them to: they are dropped, as they come.
        std::vector<unsigned char> dropped;
        assembler_.take(dropped);
    }
}

void TCPIP_Port::run_async_tasks() {
    io_.run();
}

// --- Sending --------------------------------------------------------------------

void TCPIP_Port::connection_lost(const std::error_code& error) {
    if (lost_.exchange(true))
        return;
    VXN_LOG("TCPIP_Port", ERR) << "TCPIP_Port. Connection lost. Identifier: " << identifier_
                               << ". Description: " << error.message() << ".";
    // Set before the requests are failed: a request registered after the
    // failing sees the flag (see register_request).
    links_.answers->fail_requests(identifier_);
    if (links_.lost)
        links_.lost();
}

// The analysis cannot follow a lock that is taken within a time limit and let
// go again before the throw when the connection is lost: what it sees is the
// declared contract, held from construction to destruction.
TCPIP_Port::sending_lock::sending_lock(TCPIP_Port& port) NO_THREAD_SAFETY_ANALYSIS : port_(port) {
    VXN_LOG("Async Task", DBG) << "TCPIP Port. Try getting the lock.";
    if (!port_.write_lock_.try_lock_for(write_lock_wait)) {
        VXN_LOG("Async Task", DBG) << "TCPIP Port. Failed to get the lock.";
        throw comm_error(0, 0);
    }
    if (port_.lost_) {
        port_.write_lock_.unlock();
        VXN_LOG("Async Task", DBG) << "TCPIP Port. Connection lost, nothing sent.";
        throw comm_error(0, 0);
    }
    VXN_LOG("Async Task", DBG) << "TCPIP Port. Write lock retrieved.";
}

TCPIP_Port::sending_lock::~sending_lock() NO_THREAD_SAFETY_ANALYSIS {
    port_.write_lock_.unlock();
}

unsigned int TCPIP_Port::write_cmd(unsigned short board, unsigned short address,
                                   const std::vector<unsigned int>& words) {
    const sending_lock lock(*this);
    const uint8_t packet_id =
        register_request(*links_.answers, identifier_, answer_registry::answer_kind::write, lost_);
    VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Sending a write command. IP: " << address_text_
                               << ". Board: " << board << ". Address: " << address
                               << ". PktID: " << unsigned(packet_id)
                               << ". Payload length: " << words.size() << ".";
    send(build_write_frame(board, address, words, packet_id));
    return packet_id;
}

unsigned int TCPIP_Port::read_cmd(unsigned short board, unsigned short address,
                                  unsigned short count) {
    const sending_lock lock(*this);
    const uint8_t packet_id =
        register_request(*links_.answers, identifier_, answer_registry::answer_kind::read, lost_);
    VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Sending a read command. IP: " << address_text_
                               << ". Board: " << board << ". Address: " << address
                               << ". PktID: " << unsigned(packet_id) << ".";
    send(build_read_frame(board, address, count, packet_id));
    return packet_id;
}

void TCPIP_Port::global_reset() {
    if (lost_) {
        VXN_LOG("TCPIP_Port", DBG)
            << "TCPIP_Port. Connection lost, no reset sent. IP: " << address_text_;
        return;
    }
    const sending_lock lock(*this);
    VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Sending a global reset. IP: " << address_text_;
    // The flag goes up before the frame leaves: set after, it could come too
    // late (the caller descheduled once the frame was handed over) and the
    // reader would then drop the stripe after the board's padding, an answer.
    reset_ = true;
    send(build_reset_frame());
}

void TCPIP_Port::send(std::vector<uint8_t> frame) {
    // Called with the write lock held. A request goes out from the calling
    // thread when nothing is queued before it: handing it to the I/O thread
    // would add a thread switch to every round trip. Only what the socket
    // does not take at once goes through the I/O thread.
    size_t sent = 0;
    {
        // close_port cannot close the socket (and free its descriptor for
        // another) while a frame is written to it.
        vxn::LockGuard<vxn::Mutex> guard(close_mutex_);
        if (closed_)
            return;
        if (queued_writes_ == 0) {
            const int fd = sockets_[0]->native_handle();
            while (sent < frame.size()) {
                const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    const std::error_code error(n < 0 ? errno : EPIPE, std::system_category());
                    report(EC_COMMUNICATION);
                    VXN_LOG("TCPIP_Port", DBG)
                        << "TCPIP_Port. Write error. Buffer size: " << frame.size()
                        << ". Byte transferred: " << sent << ". Error: " << error.message();
                    if (!closing_)
                        connection_lost(error);
                    return;
                }
            }
            if (sent == frame.size()) {
                VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Write successfull.";
                return;
            }
        }
        ++queued_writes_;
    }
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(sent));
    asio::post(io_, [this, frame = std::move(frame)]() mutable {
        outgoing_.push_back(std::move(frame));
        if (outgoing_.size() == 1)
            write_next();
    });
}

void TCPIP_Port::write_next() {
    asio::async_write(*sockets_[0], asio::buffer(outgoing_.front()),
                      [this](const std::error_code& error, size_t written) {
                          if (error) {
                              report(EC_COMMUNICATION);
                              VXN_LOG("TCPIP_Port", DBG)
                                  << "TCPIP_Port. Write error. Buffer size: "
                                  << outgoing_.front().size() << ". Byte transferred: " << written
                                  << ". Error: " << error.message();
                              if (!closing_ && error != asio::error::operation_aborted)
                                  connection_lost(error);
                          } else {
                              VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Write successfull.";
                          }
                          outgoing_.pop_front();
                          --queued_writes_;
                          if (!outgoing_.empty())
                              write_next();
                      });
}

// --- Closing --------------------------------------------------------------------

void TCPIP_Port::close_sockets() {
    backlog_timer_.cancel();
    for (auto& socket : sockets_) {
        std::error_code ignored;
        socket->cancel(ignored);
    }
    for (auto& socket : sockets_) {
        if (!socket->is_open())
            continue;
        std::error_code ignored;
        socket->close(ignored);
        pause_ms(10);
    }
}

void TCPIP_Port::close_port() {
    vxn::LockGuard<vxn::Mutex> lock(close_mutex_);
    if (closed_)
        return;
    closed_ = true;
    closing_ = true;
    VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Disconnecting from endpoints.";
    if (io_thread_ && io_thread_->joinable()) {
        asio::post(io_, [this] { close_sockets(); });
        work_.reset();
        io_thread_->join();
    }
    close_sockets();  // if the I/O thread never ran them
    pause_ms(10);
    sockets_.clear();
    VXN_LOG("TCPIP_Port", DBG) << "TCPIP_Port. Disconnected from endpoints.";
}

// --- Stale connections -----------------------------------------------------------

void TCPIP_Port::flush_stale_connections(const std::string& address) {
    VXN_LOG("Global", INF) << "Trying connection and disconnection to sockets of address "
                           << address << ".";
    // An I/O context of its own: the chain's connection, if any, is not
    // touched.
    asio::io_context io;
    const asio::ip::address ip = asio::ip::make_address(address);
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    for (unsigned short k = 0; k < socket_count; ++k) {
        sockets.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        // Each attempt gets 10 ms: enough on a local network, and bounded
        // when nobody answers. A failed connect is of no concern here.
        sockets.back()->async_connect(
            asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(first_port + k)),
            [](const std::error_code&) {});
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    for (auto& socket : sockets) {
        std::error_code ignored;
        socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
    }
    io.restart();
    io.run();  // lets the aborted connects complete
    VXN_LOG("Global", INF) << "Flush local ethernet connection completed. Address: " << address
                           << ".";
}
