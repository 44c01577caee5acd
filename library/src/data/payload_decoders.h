// The layouts of the payloads a board sends during an acquisition, and the
// decoders that turn their bytes into records.
//
// These are pure functions in the manner of a parser library: bytes (and the
// decoding state they need) go in, decoded records and what was wrong with
// the bytes come out. They keep no store, take no lock, write no log and set
// no error code: the board's data store (board_data) applies what they return
// under its own lock, and reports the faults they find. That keeps every
// offset and bit of the wire layouts in this one unit, testable without a
// board, and lets a fuzzer reach them directly.
//
// Nothing here allocates: records are views into the caller's bytes, and the
// values of a list payload are written in bulk into a buffer of the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stats_block.h"

namespace decoders {

// A spectrum record's header.
constexpr std::size_t header_bytes = 128;
// A list or list-wave unit.
constexpr std::size_t unit_bytes = 8;
// A statistics packet: its marker unit and a header.
constexpr std::size_t stats_packet_bytes = unit_bytes + header_bytes;
// A waveform word: two samples.
constexpr std::size_t wave_word_bytes = 4;

// --- Payload length ------------------------------------------------------------

// A payload cut into whole pieces of one size. A part piece at the end is
// ignored; that the payload had one is a fault of the payload, which the
// caller reports.
struct whole_pieces {
    std::size_t count;  // whole pieces
    std::size_t bytes;  // count x piece size: the part that is decoded
    bool length_error;  // bytes were left over
};
whole_pieces cut_payload(std::size_t payload_bytes, std::size_t piece_bytes);

// --- Record header ---------------------------------------------------------------

// The fields of a record header that the decoders use. List statistics
// packets carry the same header after their marker.
struct record_header {
    uint16_t packet_count;
    uint16_t spectrum_id;
    stats_block stats;
    uint32_t word8, word9, word10, word11, word12, word13;
    uint8_t status;
    uint8_t next_aux;  // byte 32 bit 5, as received
    uint8_t curr_aux;  // byte 32 bit 6, as received

    // Status byte: bit 5 clear means the board has sent its last data.
    bool last_data() const { return (status & 0x20) == 0; }
    // Bits 4 and 5 both clear: the transmission is over.
    bool transmission_ended() const { return (status & 0x30) == 0; }
    // The board's memory went full: bits 2-3 in a spectrum record, bits 2-4
    // in a list statistics packet.
    bool record_memory_full() const { return (status & 0x0C) != 0; }
    bool packet_memory_full() const { return (status & 0x1C) != 0; }
};
record_header parse_header(const unsigned char* header);

// --- Spectrum records (single spectrum and map) ----------------------------------

std::size_t spectrum_record_bytes(unsigned int depth);

// One record of a spectrum payload: its header and its bin words.
struct spectrum_record {
    record_header header;
    const unsigned char* bin_words;  // depth / 2 words
};

// The whole records of a spectrum payload of `depth` bins.
class spectrum_records {
  public:
    spectrum_records(const unsigned char* bytes, std::size_t size, unsigned int depth);
    std::size_t count() const { return pieces_.count; }
    // A part record was left over at the end (and is ignored).
    bool length_error() const { return pieces_.length_error; }
    spectrum_record operator[](std::size_t index) const;

  private:
    const unsigned char* bytes_;
    std::size_t record_bytes_;
    whole_pieces pieces_;
};

// Calls add(bin, value) for each bin of a record's `depth` / 2 bin words, in
// wire order: bin word j carries bin 2j + 1 in its high half and bin 2j in its
// low half.
template <typename Add>
void for_each_bin(const unsigned char* bin_words, unsigned int depth, Add&& add) {
    for (unsigned int j = 0; j < depth / 2; ++j) {
        const unsigned char* w = bin_words + 4 * std::size_t{j};
        const uint32_t word = (uint32_t{w[0]} << 24) | (uint32_t{w[1]} << 16) |
                              (uint32_t{w[2]} << 8) | uint32_t{w[3]};
        add(2 * j + 1, word >> 16);
        add(2 * j, word & 0xFFFF);
    }
}

// Whether a record's count follows the previous one's. Widened: the count of
// the record after 65535 is 0, which is reported like any other gap.
struct count_check {
    bool missed;
    uint32_t expected;  // the previous count + 1
};
count_check check_count(uint32_t previous, uint16_t actual);

// --- Map gating step ------------------------------------------------------------

// What the map decoder carries from one record to the next.
struct map_state {
    uint32_t last_packet_count = 0;  // the previous record's; 0 = none to compare with
    stats_block previous_start;      // the previous record's start statistics
};

// The store as the gating decision sees it.
struct map_store_view {
    bool empty;
    uint16_t newest_id;  // the newest spectrum's id; not looked at when empty
};

// Actions of a gating decision, applied in order by the store.
enum map_action : char {
    open_at_previous = 'P',  // open a spectrum starting at the previous record
    open_at_this = 'T',      // open a spectrum starting at this record
    save_record = 'S',       // save the record into the newest spectrum
    complete_newest = 'C',   // complete the newest spectrum
};

// What one map record means for the store.
struct map_step {
    record_header header;
    // This record's start statistics: its time counter and words 1-6 (the
    // baseline count included); words 7-10 of a start stay zero.
    stats_block start;
    // Against the previous record's count; never missed when there was none.
    count_check count;
    // The actions (map_action letters) in order; a static string.
    const char* actions;
    // The state after this record.
    map_state next;
};

// Decides what the record at `record` means for a map store in gating mode
// `gating`. Codes beyond the known ones are gated like GatedHigh.
map_step decode_map_record(const unsigned char* record, uint32_t gating, const map_state& state,
                           map_store_view store);

// --- Waveform --------------------------------------------------------------------

// Stores the samples of a waveform payload into `wave` (`samples` slots) from
// slot `fill` on and returns the new fill. Each whole word carries its first
// sample in bytes 2-3 and its second in bytes 0-1; a part word is ignored. The
// last slot stays unused: the available count is reported as fill + 1, which
// reaches the buffer size exactly when it is full. Words beyond that are
// dropped; a buffer without samples takes nothing.
std::size_t decode_waveform(const unsigned char* bytes, std::size_t size, uint16_t* wave,
                            std::size_t samples, std::size_t fill);

// --- List and list-wave ----------------------------------------------------------

// The value of a data unit: the first four bytes are its low half. Inline,
// like the two marker tests: they run once per event.
inline uint64_t unit_value(const unsigned char* u) {
    const auto be32 = [](const unsigned char* p) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
               uint32_t{p[3]};
    };
    return uint64_t{be32(u)} | (uint64_t{be32(u + 4)} << 32);
}
// A list statistics packet's marker: the two top bits of bytes 0 and 4 set.
inline bool is_list_marker(const unsigned char* u) {
    return (u[0] & 0xC0) == 0xC0 && (u[4] & 0xC0) == 0xC0;
}
// A list-wave statistics packet's marker: exactly C0 00 00 00 C0 00 00 00.
inline bool is_list_wave_marker(const unsigned char* u) {
    return u[0] == 0xC0 && u[4] == 0xC0 && (u[1] | u[2] | u[3] | u[5] | u[6] | u[7]) == 0;
}

// One step of a list or list-wave scan.
struct list_item {
    enum kind_t {
        end,         // nothing left
        values,      // `count` values were written to the caller's buffer
        statistics,  // a statistics packet: `header` (and `last_data` for list)
        truncated,   // a statistics packet cut short: the scan is over
        dropped,     // list-wave: no room, a whole waveform was skipped
    };
    kind_t kind;
    std::size_t count;
    record_header header;
    // List statistics packets: marker byte 1 bit 3 clear = last data.
    bool last_data;
};

// Walks the whole units of a list payload. Each next() hands out either a
// run of events (written in bulk into `out`, at most `room` > 0 of them) or
// the statistics packet that comes next.
class list_scanner {
  public:
    list_scanner(const unsigned char* bytes, std::size_t size);
    bool length_error() const { return length_error_; }
    std::size_t units() const { return end_ / unit_bytes; }
    list_item next(unsigned long* out, std::size_t room);

  private:
    const unsigned char* bytes_;
    std::size_t end_;
    std::size_t at_ = 0;
    bool length_error_;
};

// Walks the whole units of a list-wave payload, whose waveforms are
// `length` units plus their event. With `room` 0 and a data unit next, that
// unit and the ones after it up to a whole waveform are skipped (dropped), so
// that what a full store keeps afterwards still starts at a waveform; the
// units skipped are not examined, markers among them included.
class list_wave_scanner {
  public:
    list_wave_scanner(const unsigned char* bytes, std::size_t size, uint32_t length);
    bool length_error() const { return length_error_; }
    std::size_t units() const { return end_ / unit_bytes; }
    list_item next(unsigned long* out, std::size_t room);

  private:
    const unsigned char* bytes_;
    std::size_t end_;
    std::size_t at_ = 0;
    uint64_t skip_bytes_;
    bool length_error_;
};

}  // namespace decoders
