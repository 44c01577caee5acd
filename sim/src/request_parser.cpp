/*
 * Decodes request frames from a byte stream fed in arbitrary chunks by a state machine whose state
 * survives between feed calls, so frames split across reads still decode. Frames are bounded by
 * the escape byte DTE_CMD followed by DTE_STRT or DTE_STOP, and a doubled DTE_CMD inside a body
 * stands for one literal byte. A reset request is accepted only as escape plus RESET right after a
 * stop marker. finish_body checks the 8-byte header and length, then emits a read or write
 * Request; every bad frame is counted in malformed_ and described in last_problem_.
 */
#include "vxnsim/request_parser.h"

#include "vxnsim/wire.h"

namespace vxnsim {

using namespace wire;

void RequestParser::begin_body() {
    body_.clear();
    state_ = State::body;
}

// A stop outside a frame still enters after_stop, so a following escape plus RESET is honoured.
void RequestParser::marker_outside_frame(uint8_t b) {
    if (b == DTE_STRT) {
        begin_body();
    } else if (b == DTE_STOP) {
        state_ = State::after_stop;
    } else {
        state_ = State::idle;
    }
}

// Leaves state_ alone: each caller chooses whether to go idle or start a new body.
void RequestParser::reject(const std::string& why) {
    ++malformed_;
    last_problem_ = why;
    body_.clear();
}

void RequestParser::feed(const uint8_t* data, std::size_t size, std::vector<Request>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        switch (state_) {
            case State::idle:
                // Bytes between frames carry nothing; only an escape can start one.
                if (b == DTE_CMD) {
                    state_ = State::idle_escape;
                }
                break;
            case State::idle_escape:
                marker_outside_frame(b);
                break;
            case State::after_stop:
                // After a stop only an escape leads anywhere; any other byte returns to idle.
                state_ = b == DTE_CMD ? State::after_stop_escape : State::idle;
                break;
            case State::after_stop_escape:
                // RESET is a request only here; the same byte inside a body escape rejects the
                // frame.
                if (b == RESET) {
                    Request r;
                    r.kind = Request::Kind::reset;
                    out.push_back(std::move(r));
                    state_ = State::idle;
                } else {
                    marker_outside_frame(b);
                }
                break;
            case State::body:
                if (b == DTE_CMD) {
                    state_ = State::body_escape;
                } else if (body_.size() >= max_body) {
                    reject("frame longer than any request");
                    state_ = State::idle;
                } else {
                    body_.push_back(b);
                }
                break;
            case State::body_escape:
                if (b == DTE_CMD) {
                    // An escaped literal counts toward the limit like any other byte.
                    if (body_.size() >= max_body) {
                        reject("frame longer than any request");
                        state_ = State::idle;
                    } else {
                        body_.push_back(DTE_CMD);
                        state_ = State::body;
                    }
                } else if (b == DTE_STOP) {
                    // After a stop, state after_stop lets an immediate escape plus RESET produce a
                    // reset request.
                    finish_body(out);
                    state_ = State::after_stop;
                } else if (b == DTE_STRT) {
                    // The new start marker opens a fresh body at once, so the frame that follows
                    // is not lost.
                    reject("frame cut short by a new start marker");
                    begin_body();
                } else {
                    reject("escape byte followed by an unknown byte inside a frame");
                    state_ = State::idle;
                }
                break;
        }
    }
}

void RequestParser::finish_body(std::vector<Request>& out) {
    // The header is bytes 0-1 packet start, 2 command, 3 board, 4 packet id, 5 address, 6 count, 7
    // reserved and zero.
    if (body_.size() < 8) {
        reject("frame shorter than a request header");
        return;
    }
    if (body_[0] != PKT_START_HIGH_BYTE || body_[1] != PKT_START_LOW_BYTE) {
        reject("frame without the AA EE packet start");
        return;
    }
    if (body_[2] != CMD_READ && body_[2] != CMD_WRITE) {
        reject("frame with an unknown command");
        return;
    }
    if (body_[7] != 0) {
        reject("frame whose reserved byte is not 0");
        return;
    }
    Request r;
    r.kind = body_[2] == CMD_READ ? Request::Kind::read : Request::Kind::write;
    r.board = body_[3];
    r.packet_id = body_[4];
    r.address = body_[5];
    r.count = body_[6];
    // A read is exactly the 8-byte header; a write adds one 32-bit word per count, so count 2
    // needs 16 bytes.
    const std::size_t expected = r.kind == Request::Kind::read ? 8 : 8 + 4 * std::size_t{r.count};
    if (body_.size() != expected) {
        reject(r.kind == Request::Kind::read
                   ? "read request with trailing bytes"
                   : "write request whose length does not match its count");
        return;
    }
    if (r.kind == Request::Kind::write) {
        r.words.reserve(r.count);
        for (std::size_t k = 0; k < r.count; ++k) {
            // Words are big-endian and follow the header directly.
            r.words.push_back(get_be32(body_.data() + 8 + 4 * k));
        }
    }
    body_.clear();
    out.push_back(std::move(r));
}

}  // namespace vxnsim
