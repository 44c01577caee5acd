// Finds the frames in the byte stream received from one chain.
//
// Pure: bytes go in, frames come out, and the bytes that cannot be analysed
// yet (an incomplete header, answer or list payload, the incomplete part of
// a spectrum or waveform payload) are kept for the next chunk. No sockets, no
// registry, no locks: the dispatcher feeds it and routes what it finds.
//
// Spectrum and map payloads are handed out in whole records as they arrive,
// waveforms in whole 32-bit words, list and list-wave payloads only whole:
// a large payload never has to be held back entirely, and a decoder never sees
// a partial record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "byte_view.h"

// Data kinds of acquisition payloads (the acquisition mode they belong to).
namespace data_kind {
constexpr unsigned short spectrum = 0;   // 0xD2
constexpr unsigned short map = 1;        // 0xD6
constexpr unsigned short waveform = 3;   // 0xD3
constexpr unsigned short list = 4;       // 0xD4
constexpr unsigned short list_wave = 6;  // 0xD5
}  // namespace data_kind

struct found_frame {
    enum type_t { read_answer, write_answer, data };
    type_t type = data;
    uint8_t code = 0;
    uint16_t board = 0;
    uint8_t packet_id = 0;
    std::vector<unsigned int> words;  // read_answer: the register values
    unsigned short kind = 0;          // data: data_kind
    // data: whole records, words or payload. Handed to a sink, they lie where
    // the finder found them (in the bytes fed, or in those it kept) and are
    // valid only while the sink runs; the collecting form of feed copies them
    // into `bytes`, which `payload` then views.
    byte_view payload;
    std::vector<unsigned char> bytes;
};

class frame_finder {
  public:
    // Analyses one received chunk after the bytes kept from the previous one.
    // `depth` is the chain's spectrum depth now; it sizes spectrum records.
    // Appends what it finds to `out`, in stream order, each data frame with
    // its bytes copied into `bytes`.
    void feed(const unsigned char* data, size_t size, unsigned short depth,
              std::vector<found_frame>& out);
    // The same, handing each frame to `out` as soon as it is found, so that
    // a large chunk never has all its frames in memory at once; a data
    // frame's payload is then a view that ends with the sink's call.
    using sink = std::function<void(found_frame&&)>;
    void feed(const unsigned char* data, size_t size, unsigned short depth, const sink& out);

    // Forgets the kept bytes and the packet in progress.
    void reset();
    // Whether feeding `data` now would find register answers only: nothing
    // is kept from before, no packet is in progress, and the bytes hold
    // whole answer frames and bytes that start no frame, with nothing left
    // to keep at the end. Changes nothing.
    bool answers_only(const unsigned char* data, size_t size) const;

    // Bytes kept for the next chunk.
    size_t kept_bytes() const { return kept_.size(); }
    // Payload bytes of a started spectrum or waveform packet still to come.
    uint32_t bytes_to_read() const { return pending_.bytes_to_read; }

  private:
    // Analyses buf[0, end) and returns how many bytes were used up; the rest
    // must be kept.
    size_t parse(const unsigned char* buf, size_t end, unsigned short depth, const sink& out);
    // How many more bytes the kept ones need before the analysis can go on.
    size_t wanted() const;
    // A data frame viewing the bytes [begin, begin + size), to hand to a sink.
    found_frame&& data_frame(unsigned short kind, uint16_t board, const unsigned char* begin,
                             size_t size);

    struct pending_read {
        uint32_t bytes_to_read = 0;  // payload bytes of the current packet not yet handed out
        uint16_t board = 0;
        unsigned short kind = 0;
        uint32_t min_read_size = 1;  // unit of a continuation: a record or a word
    };

    std::vector<unsigned char> kept_;
    pending_read pending_;
    found_frame data_;  // data frames are filled in here (see data_frame)
};

// True when the three bytes at `p` start a frame header: 0xAA 0xEE 0xDx.
inline bool is_frame_header(const unsigned char* p) {
    return p[0] == 0xAA && p[1] == 0xEE && (p[2] & 0xF0) == 0xD0;
}
