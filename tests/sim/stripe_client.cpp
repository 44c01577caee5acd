/*
 * Test host for the simulator. It opens four loopback TCP connections on ports 8000-8003 and sends
 * byte-stuffed read and write request frames on the first one. It reads the output as 2920-byte
 * stripes, taken from the ports in turn. Each complete stripe is appended to stream_, which
 * parse_next scans for an AA EE Dx header followed by a 24-bit word count. answer() pulls frames
 * until it finds the wanted packet id and queues the others in held_, so next_frame() returns them
 * first. read_register and write_register pair send with answer using a wrapping packet id
 * counter.
 */
#include "stripe_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace simtest {

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> reset_sequence = {0xDD, 0x55, 0xDD, 0xEE};

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

namespace {

// Appends b and doubles 0xDD, so a data byte 0xDD goes out as DD DD and the receiver does not take
// it for the start of a marker.
void put_stuffed(std::vector<uint8_t>& out, uint8_t b) {
    out.push_back(b);
    if (b == 0xDD) {
        out.push_back(0xDD);
    }
}

// Milliseconds left until deadline, clamped to 0 once it has passed, in the int form poll takes.
int remaining_ms(Clock::time_point deadline) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

std::vector<uint8_t> encode_read(uint8_t board, uint8_t packet_id, uint8_t address, uint8_t count) {
    // A request starts DD AA AA EE and then the command byte, D0 for a read. The five body bytes
    // are stuffed, and the closing DD 55 is pushed unstuffed so it stays a marker.
    std::vector<uint8_t> f = {0xDD, 0xAA, 0xAA, 0xEE, 0xD0};
    // Body order is board, packet id, address, count and a reserved byte that is always 0.
    for (uint8_t b : {board, packet_id, address, count, uint8_t{0}}) {
        put_stuffed(f, b);
    }
    f.push_back(0xDD);
    f.push_back(0x55);
    return f;
}

std::vector<uint8_t> encode_write(uint8_t board, uint8_t packet_id, uint8_t address,
                                  const std::vector<uint32_t>& words) {
    std::vector<uint8_t> f = {0xDD, 0xAA, 0xAA, 0xEE, 0xD1};
    for (uint8_t b : {board, packet_id, address, static_cast<uint8_t>(words.size()), uint8_t{0}}) {
        put_stuffed(f, b);
    }
    for (uint32_t w : words) {
        // Each word goes out big-endian, one stuffed byte at a time, so 0x12DD3456 becomes 12 DD
        // DD 34 56.
        for (int shift = 24; shift >= 0; shift -= 8) {
            put_stuffed(f, static_cast<uint8_t>(w >> shift));
        }
    }
    f.push_back(0xDD);
    f.push_back(0x55);
    return f;
}

int connect_to(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // An unparsable string or any address whose top byte is not 127 fails with EINVAL before a
    // socket is made.
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        errno = EINVAL;  // the tests talk to loopback only
        return -1;
    }
    // Non-blocking, so that a pending connect can be bounded by poll with the given timeout.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS means the connect is under way. Any other error fails at once, with errno
        // saved across close.
        if (errno != EINPROGRESS) {
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Connected means writable within the timeout and a zero SO_ERROR. A poll time-out leaves
        // err at 0, so ETIMEDOUT is reported instead.
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            errno = err ? err : ETIMEDOUT;
            return -1;
        }
    }
    // Back to blocking mode, so later send and recv calls wait normally instead of returning
    // early.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

StripeClient::StripeClient(const std::string& ip) {
    for (unsigned p = 0; p < 4; ++p) {
        // The first port that fails closes every port already opened and throws with that port's
        // errno, so no half-connected client is left.
        fds_[p] = connect_to(ip, static_cast<uint16_t>(8000 + p));
        if (fds_[p] < 0) {
            const int e = errno;
            for (int& fd : fds_) {
                if (fd >= 0) {
                    close(fd);
                    fd = -1;
                }
            }
            throw std::runtime_error("cannot connect " + ip + ":" + std::to_string(8000 + p) +
                                     ": errno " + std::to_string(e));
        }
    }
}

StripeClient::~StripeClient() {
    for (int fd : fds_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void StripeClient::send(const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. Partial sends loop
        // until every byte is out.
        const ssize_t n = ::send(fds_[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::vector<uint8_t>> StripeClient::read_stripe(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A stripe is read whole from one port before the rotation moves on to the next port.
    std::vector<uint8_t> stripe(2920);
    std::size_t got = 0;
    while (got < stripe.size()) {
        pollfd p{fds_[port_], POLLIN, 0};
        // A time-out before any byte gives nothing. After part of a stripe has arrived it throws
        // instead, because the rotation would be out of step.
        if (poll(&p, 1, remaining_ms(deadline)) != 1) {
            if (got != 0) {
                throw std::runtime_error("stripe cut short");
            }
            return std::nullopt;
        }
        const ssize_t n = recv(fds_[port_], stripe.data() + got, stripe.size() - got, 0);
        // Peer closed or recv failed: the partial bytes are dropped and port_ stays where it was.
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    // Only a complete stripe advances the port and joins stream_, so stream_ holds stripes in
    // rotation order.
    port_ = (port_ + 1) % 4;
    stream_.insert(stream_.end(), stripe.begin(), stripe.end());
    return stripe;
}

bool StripeClient::fill(std::chrono::milliseconds timeout) {
    return read_stripe(timeout).has_value();
}

std::optional<Frame> StripeClient::next_frame(std::chrono::milliseconds timeout) {
    // Frames that answer() passed over are returned first, in the order they arrived.
    if (!held_.empty()) {
        Frame f = std::move(held_.front());
        held_.pop_front();
        return f;
    }
    return parse_next(timeout);
}

std::optional<Frame> StripeClient::parse_next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Skips to the next AA EE byte pair followed by a byte with high nibble D. Skipped bytes
        // are never looked at again.
        while (cursor_ + 3 <= stream_.size()) {
            const uint8_t* p = stream_.data() + cursor_;
            if (p[0] == 0xAA && p[1] == 0xEE && (p[2] & 0xF0) == 0xD0) {
                break;
            }
            ++cursor_;
        }
        // The header is 8 bytes: AA EE, code, board, packet id and a 24-bit big-endian word count.
        // A count of 2 needs 8 + 8 bytes present. An incomplete frame leaves cursor_ on its header
        // for the next try.
        if (cursor_ + 8 <= stream_.size()) {
            const uint8_t* p = stream_.data() + cursor_;
            const std::size_t words = (std::size_t{p[5]} << 16) | (std::size_t{p[6]} << 8) | p[7];
            const std::size_t end = cursor_ + 8 + 4 * words;
            if (end <= stream_.size()) {
                Frame f;
                f.code = p[2];
                f.board = p[3];
                f.packet_id = p[4];
                f.payload.assign(stream_.begin() + static_cast<std::ptrdiff_t>(cursor_ + 8),
                                 stream_.begin() + static_cast<std::ptrdiff_t>(end));
                f.offset = cursor_;
                cursor_ = end;
                return f;
            }
        }
        // Not enough bytes yet: read one more stripe within the time left, then scan again.
        if (!fill(std::chrono::milliseconds(remaining_ms(deadline)))) {
            return std::nullopt;
        }
    }
}

std::optional<Frame> StripeClient::answer(uint8_t packet_id, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto f = parse_next(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!f) {
            return std::nullopt;
        }
        // Only D0 and D1 answers with this id match. Any other frame, including an answer for
        // another id, is queued for next_frame.
        if ((f->code == 0xD0 || f->code == 0xD1) && f->packet_id == packet_id) {
            return f;
        }
        held_.push_back(std::move(*f));
    }
}

uint32_t StripeClient::read_register(uint8_t board, uint8_t address) {
    // Ids start at 0x40 and wrap through 255 back to 0.
    const uint8_t id = next_id_++;
    send(encode_read(board, id, address, 1));
    auto f = answer(id);
    // A one-register read must come back as a D0 frame holding exactly one 4-byte word.
    if (!f || f->code != 0xD0 || f->payload.size() != 4) {
        throw std::runtime_error("no answer to a register read");
    }
    return f->word(0);
}

void StripeClient::write_register(uint8_t board, uint8_t address, std::vector<uint32_t> words) {
    const uint8_t id = next_id_++;
    send(encode_write(board, id, address, words));
    auto f = answer(id);
    if (!f || f->code != 0xD1) {
        throw std::runtime_error("no acknowledgement of a register write");
    }
}

// Reads and discards incoming data until recv returns 0 or an error, which counts as closed. A
// poll time-out gives false.
bool StripeClient::sees_close(unsigned port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    uint8_t buf[4096];
    for (;;) {
        pollfd p{fds_[port], POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) != 1) {
            return false;
        }
        const ssize_t n = recv(fds_[port], buf, sizeof buf, 0);
        if (n <= 0) {
            return true;
        }
    }
}

}  // namespace simtest
