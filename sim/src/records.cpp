/*
 * Serializes record pieces into big-endian byte layouts at fixed offsets. These are the record
 * header with its statistics, histogram bins packed two per word, the 8-byte markers before a
 * stats header, 64-bit units and waveform samples packed two per word. Callers provide output
 * buffers large enough for each layout.
 */
#include "vxnsim/records.h"

#include <algorithm>
#include <cstring>

#include "vxnsim/wire.h"

namespace vxnsim {

using wire::put_be16;
using wire::put_be32;

void encode_record_header(const RecordHeader& h, uint8_t* out) {
    // Zeroes the whole header first, so every offset not written below, including unused bits of
    // the aux byte, reads 0.
    std::memset(out, 0, record_header_size);
    const Statistics& s = h.stats;
    put_be16(out + 0, h.packet_count);
    put_be16(out + 2, h.spectrum_id);
    // time_us is split: its low 32 bits go here, its high 32 bits at offset 92.
    put_be32(out + 4, static_cast<uint32_t>(s.time_us));
    put_be32(out + 8, s.detected);
    put_be32(out + 12, s.measured);
    put_be32(out + 16, s.edge_dt);
    put_be32(out + 20, s.filt1_dt);
    put_be32(out + 24, s.zerocounts);
    // Bit 0x20 flags the next aux, bit 0x40 the current one.
    out[aux_offset] = static_cast<uint8_t>((h.next_aux ? 0x20 : 0) | (h.curr_aux ? 0x40 : 0));
    out[status_offset] = h.status;
    put_be32(out + 60, s.baselines);
    put_be32(out + 64, s.pileup);
    put_be32(out + 68, s.pileup_f1);
    put_be32(out + 72, s.pileup_not_f1);
    put_be32(out + 84, s.resets);
    put_be32(out + 92, static_cast<uint32_t>(s.time_us >> 32));
}

// Saturates each bin at 0xFFFF and packs the even bin into the low half: counts {70000, 3} give
// 0x0003FFFF. With an odd depth the last bin is not written.
void encode_bins(const uint32_t* counts, unsigned depth, uint8_t* out) {
    for (unsigned j = 0; j < depth / 2; ++j) {
        const uint32_t lo = std::min<uint32_t>(counts[2 * j], 0xFFFF);
        const uint32_t hi = std::min<uint32_t>(counts[2 * j + 1], 0xFFFF);
        put_be32(out + 4 * j, (hi << 16) | lo);
    }
}

void encode_list_stats_packet(const RecordHeader& h, bool last, uint8_t* out) {
    // Byte 1 is 0x08 for a packet that is not the last; the last one's marker equals the listwave
    // marker, so is_listwave_marker matches it too.
    const uint8_t marker[marker_size] = {
        0xC0, static_cast<uint8_t>(last ? 0x00 : 0x08), 0, 0, 0xC0, 0, 0, 0};
    std::memcpy(out, marker, marker_size);
    encode_record_header(h, out + marker_size);
}

void encode_listwave_stats_packet(const RecordHeader& h, uint8_t* out) {
    const uint8_t marker[marker_size] = {0xC0, 0, 0, 0, 0xC0, 0, 0, 0};
    std::memcpy(out, marker, marker_size);
    encode_record_header(h, out + marker_size);
}

bool is_listwave_marker(const uint8_t* unit) {
    static const uint8_t marker[marker_size] = {0xC0, 0, 0, 0, 0xC0, 0, 0, 0};
    return std::memcmp(unit, marker, marker_size) == 0;
}

// The low 32-bit word comes first, each word itself big-endian.
void encode_unit(uint64_t value, uint8_t* out) {
    put_be32(out, static_cast<uint32_t>(value));
    put_be32(out + 4, static_cast<uint32_t>(value >> 32));
}

// Each sample takes 2 bytes of output, so pair j starts at byte 2*j; the earlier sample of a pair
// sits in the low half.
void encode_waveform(const uint16_t* samples, std::size_t count, uint8_t* out) {
    std::size_t j = 0;
    for (; j + 1 < count; j += 2) {
        put_be32(out + 2 * j, (uint32_t{samples[j + 1]} << 16) | samples[j]);
    }
    // An odd count leaves one sample, written in the low half with a zero high half.
    if (j < count) {
        put_be32(out + 2 * j, samples[j]);
    }
}

}  // namespace vxnsim
