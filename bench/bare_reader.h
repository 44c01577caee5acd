// A bare host for the benchmarks: plain sockets and nothing else. It connects
// a chain's four ports, sends request frames on the first, takes the stripes
// in rotation as a host does, and follows the frames: answers are matched by
// packet id, list events are decoded and checked, each board's statistics
// packets are read for the count of events the board sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"

namespace bare {

constexpr std::size_t stripe_size = 2920;

inline int connect_port(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    const int rcvbuf = 8192000;  // what a host asks for
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{5, 0};  // a stalled stream ends the run instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot connect port " + std::to_string(port));
    }
    return fd;
}

inline void put_stuffed(std::vector<uint8_t>& f, uint8_t b) {
    f.push_back(b);
    if (b == 0xDD)
        f.push_back(0xDD);
}

inline std::vector<uint8_t> write_frame(uint8_t board, uint8_t id, uint8_t address, uint32_t word) {
    std::vector<uint8_t> f = {0xDD, 0xAA, 0xAA, 0xEE, 0xD1};
    for (uint8_t b : {board, id, address, uint8_t{1}, uint8_t{0}}) put_stuffed(f, b);
    for (int shift = 24; shift >= 0; shift -= 8)
        put_stuffed(f, static_cast<uint8_t>(word >> shift));
    f.push_back(0xDD);
    f.push_back(0x55);
    return f;
}

inline std::vector<uint8_t> read_frame(uint8_t board, uint8_t id, uint8_t address, uint8_t count) {
    std::vector<uint8_t> f = {0xDD, 0xAA, 0xAA, 0xEE, 0xD0};
    for (uint8_t b : {board, id, address, count, uint8_t{0}}) put_stuffed(f, b);
    f.push_back(0xDD);
    f.push_back(0x55);
    return f;
}

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// One board's list stream: events checked, statistics packets followed.
struct BoardList {
    bench::ListChecker events;
    uint64_t sent = 0;  // `measured` of the last statistics packet
    bool last_seen = false;
};

// Follows frames across stripes. Answers (0xD0, 0xD1) go to `on_answer`
// with their packet id; list payloads (0xD4) are decoded unit by unit.
class FrameWalker {
  public:
    explicit FrameWalker(unsigned boards) : boards_(boards) {}

    std::function<void(uint8_t packet_id)> on_answer;

    void feed(const uint8_t* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            if (skip_ > 0) {
                const std::size_t take = std::min(skip_, n - i);
                if (list_)
                    list_bytes(p + i, take);
                skip_ -= take;
                i += take;
                continue;
            }
            header_[have_++] = p[i++];
            if (have_ == 1 && header_[0] != 0xAA) {
                have_ = 0;
            } else if (have_ == 2 && header_[1] != 0xEE) {
                have_ = header_[1] == 0xAA ? 1 : 0;
                header_[0] = 0xAA;
            } else if (have_ == 3 && (header_[2] & 0xF0) != 0xD0) {
                have_ = header_[2] == 0xAA ? 1 : 0;
                header_[0] = 0xAA;
            } else if (have_ == 8) {
                have_ = 0;
                const std::size_t words =
                    (std::size_t{header_[5]} << 16) | (std::size_t{header_[6]} << 8) | header_[7];
                const uint8_t code = header_[2];
                skip_ = code == 0xD1 ? 0 : 4 * words;  // a write answer has no payload
                payload_bytes_ += skip_;
                list_ = code == 0xD4 && header_[3] < boards_.size();
                board_ = header_[3];
                unit_have_ = 0;
                if ((code == 0xD0 || code == 0xD1) && on_answer)
                    on_answer(header_[4]);
            }
        }
    }

    bool all_done() const {
        for (const auto& b : boards_)
            if (!b.last_seen)
                return false;
        return true;
    }
    uint64_t payload_bytes() const { return payload_bytes_; }
    const std::vector<BoardList>& boards() const { return boards_; }

  private:
    void list_bytes(const uint8_t* p, std::size_t n) {
        BoardList& b = boards_[board_];
        for (std::size_t k = 0; k < n;) {
            if (stats_left_ > 0) {
                const std::size_t take = std::min(stats_left_, n - k);
                stats_.insert(stats_.end(), p + k, p + k + take);
                stats_left_ -= take;
                k += take;
                if (stats_left_ == 0) {
                    b.sent = be32(stats_.data() + 8 + 12);
                    b.last_seen = (stats_[1] & 0x08) == 0;
                }
                continue;
            }
            // Whole units straight from the stripe when possible.
            if (unit_have_ == 0 && n - k >= 8) {
                const uint8_t* u = p + k;
                if ((u[0] & 0xC0) == 0xC0 && (u[4] & 0xC0) == 0xC0) {
                    stats_.assign(u, u + 8);
                    stats_left_ = 128;
                } else {
                    b.events.add(uint64_t{be32(u)} | (uint64_t{be32(u + 4)} << 32));
                }
                k += 8;
                continue;
            }
            unit_[unit_have_++] = p[k++];
            if (unit_have_ == 8) {
                unit_have_ = 0;
                if ((unit_[0] & 0xC0) == 0xC0 && (unit_[4] & 0xC0) == 0xC0) {
                    stats_.assign(unit_, unit_ + 8);
                    stats_left_ = 128;
                } else {
                    b.events.add(uint64_t{be32(unit_)} | (uint64_t{be32(unit_ + 4)} << 32));
                }
            }
        }
    }

    uint8_t header_[8] = {};
    std::size_t have_ = 0;
    std::size_t skip_ = 0;
    bool list_ = false;
    unsigned board_ = 0;
    uint8_t unit_[8] = {};
    std::size_t unit_have_ = 0;
    std::vector<uint8_t> stats_;
    std::size_t stats_left_ = 0;
    std::vector<BoardList> boards_;
    uint64_t payload_bytes_ = 0;
};

// The four connections of one chain, read in the stripe rotation.
class Host {
  public:
    explicit Host(const std::string& address) {
        for (unsigned p = 0; p < 4; ++p)
            fds_[p] = connect_port(address.c_str(), static_cast<uint16_t>(8000 + p));
    }
    ~Host() {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void send_bytes(const std::vector<uint8_t>& bytes) {
        if (::send(fds_[0], bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot send");
    }
    // Reads the next stripe, from the connection whose turn it is.
    const uint8_t* read_stripe() {
        std::size_t got = 0;
        while (got < stripe_size) {
            const ssize_t n = recv(fds_[port_], stripe_.data() + got, stripe_size - got, 0);
            if (n <= 0)
                throw std::runtime_error("stream stalled or closed");
            got += static_cast<std::size_t>(n);
        }
        port_ = (port_ + 1) % 4;
        received_ += stripe_size;
        return stripe_.data();
    }
    uint64_t received() const { return received_; }

  private:
    int fds_[4] = {-1, -1, -1, -1};
    unsigned port_ = 0;
    std::vector<uint8_t> stripe_ = std::vector<uint8_t>(stripe_size);
    uint64_t received_ = 0;
};

// Sends one request and reads stripes until its answer has come.
inline void round_trip(Host& host, FrameWalker& walker, const std::vector<uint8_t>& frame,
                       uint8_t packet_id) {
    bool answered = false;
    walker.on_answer = [&](uint8_t id) {
        if (id == packet_id)
            answered = true;
    };
    host.send_bytes(frame);
    while (!answered) walker.feed(host.read_stripe(), stripe_size);
}

struct list_run {
    double seconds = 0;         // from the start command to the last stripe
    double cpu_seconds = 0;     // of this process over the same time
    uint64_t stripe_bytes = 0;  // everything received, padding included
    std::vector<BoardList> boards;
};

// Streams a list acquisition of `seconds` from the chain at `address` and
// decodes and checks every event.
inline list_run read_list_stream(const std::string& address, unsigned boards, unsigned seconds) {
    Host host(address);
    const auto broadcast = static_cast<uint8_t>(159 + boards);
    std::vector<uint8_t> setup;
    for (const auto& f : {write_frame(broadcast, 1, 7, 4),               // list mode
                          write_frame(broadcast, 2, 5, seconds * 1000),  // acquisition time
                          write_frame(broadcast, 3, 10, 100),            // statistics period
                          write_frame(0, 4, 4, 1)})                      // start
        setup.insert(setup.end(), f.begin(), f.end());
    FrameWalker walker(boards);
    const double cpu0 = bench::cpu_seconds();
    const auto t0 = bench::clock_type::now();
    host.send_bytes(setup);
    while (!walker.all_done()) walker.feed(host.read_stripe(), stripe_size);
    list_run result;
    result.seconds = bench::seconds_since(t0);
    result.cpu_seconds = bench::cpu_seconds() - cpu0;
    result.stripe_bytes = host.received();
    result.boards = walker.boards();
    return result;
}

}  // namespace bare
