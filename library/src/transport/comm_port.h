// The connection of a chain object to its master board. TCPIP_Port is the one
// implementation; the interface is what a chain needs of any transport.
//
// Threads and locks, for every implementation:
// - The object is built on the LAN resolver's thread (the registry adds a
//   chain there) and closed there or on the thread of CloseLibrary.
// - write_cmd, read_cmd and global_reset run on any caller's thread (task
//   threads, the resolver, API threads), each under the connection's own write
//   lock, which serialises the building and the hand-over of frames. They take
//   the pkt_id_mutex of the answer registry inside that lock to register the
//   request.
// - Received bytes go, unparsed, to the owner (port_links::deliver) from the
//   connection's own I/O thread.
// - A connection knows nothing above it: what it has to tell goes to the
//   links its owner gave it.
// - close_port must not be called from the connection's I/O thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "VXN_DPP.h"

class answer_registry;

// Appends the received bytes whose turn has come, in the board's stream
// order, to the vector it is given.
using byte_source = std::function<void(std::vector<unsigned char>&)>;

// What a connection reports to, given by its owner when it is built.
struct port_links {
    // Registers each request before it is sent; fails the chain's waiting
    // requests when the connection is lost. Its closing ends a connect.
    answer_registry* answers = nullptr;
    // Bytes were received (I/O thread): the owner has them appended where it
    // keeps them, so that they are copied once on their way. Bytes it does
    // not take stay with the connection and come with the next call.
    std::function<void(const byte_source&)> deliver;
    // Bytes delivered that the owner has not taken yet: above the
    // connection's bound it stops reading (I/O thread).
    std::function<std::size_t()> backlog;
    // The peer closed or reset a connection (I/O thread or a sender); called
    // after the waiting requests were failed.
    std::function<void()> lost;
    // A failure for the owner to record (a write that did not get through).
    std::function<void(error_code)> report;
};

class comm_port {
  public:
    explicit comm_port(const std::string& /*identifier*/) {}
    virtual ~comm_port() = default;
    comm_port(const comm_port&) = delete;
    comm_port& operator=(const comm_port&) = delete;

    // Sends a write of `words` to consecutive registers of `board` from
    // `address`. Registers the request (a promise in the answer registry under a
    // fresh packet id) before any byte leaves; returns that packet id.
    // Throws comm_error(0, 0) when the write lock is not obtained
    // within 2 s (nothing sent, no id used).
    virtual unsigned int write_cmd(unsigned short board, unsigned short address,
                                   const std::vector<unsigned int>& words) = 0;

    // Sends a read of `count` registers of `board` from `address`; otherwise
    // as write_cmd.
    virtual unsigned int read_cmd(unsigned short board, unsigned short address,
                                  unsigned short count) = 0;

    // Starts (or restarts) reading the board's stream; called by the
    // connection itself once all its sockets are up.
    virtual void read_all() = 0;

    // Runs the connection's I/O; the body of its I/O thread.
    virtual void run_async_tasks() = 0;

    // Sends the chain reset sequence (not answered) and drops the rest of the
    // stripe being received. Throws comm_error(0, 0) like write_cmd.
    virtual void global_reset() = 0;

    // Closes the connection and joins its I/O thread. A second call does
    // nothing. Never throws.
    virtual void close_port() = 0;
};
