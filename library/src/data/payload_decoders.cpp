/*
 * Turns the big-endian bytes of a board's payloads into records and keeps no state of its own.
 * Every payload is first cut to whole pieces, so a trailing part is only flagged. Every record and
 * statistics packet goes through the same header parse. Map decoding is a chain of calls: each
 * step's next state must be passed into the decision for the following record. The list scanners
 * keep only a cursor, which repeated next() calls advance until they report end or truncated.
 */
#include "payload_decoders.h"

#include "VXN_DPP.h"

namespace decoders {

namespace {

uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t be16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Marker byte 1 of a list statistics packet: clear = last data.
constexpr uint8_t list_more_data = 0x08;

// Map decision tables, indexed [N * 2 + C][column] with the auxiliary bits
// after the inversion of the falling-edge and active-low modes, and the
// column (store empty ? 0 : 2) + (last data ? 1 : 0). In the trigger modes
// the record that shows the edge is saved first, so it closes its own map
// point; in the gated modes a record taken while the gate is closed (C = 0)
// is never saved.
const char* const trigger_actions[4][4] = {
    {"PS", "PSC", "S", "SC"},
    {"PS", "PSC", "S", "SC"},
    {"PSCT", "PSC", "SCT", "SC"},
    {"PS", "PSC", "S", "SC"},
};
const char* const both_edges_actions[4][4] = {
    {"PS", "PSC", "S", "SC"},
    {"PST", "PSC", "ST", "SCT"},
    {"PSCT", "PSC", "SCT", "SC"},
    {"PS", "PSC", "ST", "SC"},
};
const char* const gated_actions[4][4] = {
    {"", "", "", "C"},
    {"TS", "TSC", "S", "SC"},
    {"T", "", "T", "C"},
    {"TS", "TSC", "S", "SC"},
};

// The header starts after the 8-byte marker unit; marker byte 1 with bit 3 clear means no more
// data follows.
list_item statistics_item(const unsigned char* marker) {
    list_item item{};
    item.kind = list_item::statistics;
    item.header = parse_header(marker + unit_bytes);
    item.last_data = (marker[1] & list_more_data) == 0;
    return item;
}

list_item item_of(list_item::kind_t kind, std::size_t count = 0) {
    list_item item{};
    item.kind = kind;
    item.count = count;
    return item;
}

}  // namespace

// For a 300-byte payload of 136-byte pieces: count 2, 272 bytes decoded, and length_error set by
// the 28 bytes left over.
whole_pieces cut_payload(std::size_t payload_bytes, std::size_t piece_bytes) {
    const std::size_t count = payload_bytes / piece_bytes;
    return {count, count * piece_bytes, payload_bytes % piece_bytes != 0};
}

record_header parse_header(const unsigned char* h) {
    record_header r{};
    r.packet_count = be16(h);
    r.spectrum_id = be16(h + 2);
    // The 64-bit time counter is split: its high half sits at offset 92, its low half at offset 4.
    r.stats.time = (uint64_t{be32(h + 92)} << 32) | be32(h + 4);
    r.stats.detected = be32(h + 8);
    r.stats.measured = be32(h + 12);
    r.stats.edge_dt = be32(h + 16);
    r.stats.filt1_dt = be32(h + 20);
    r.stats.zerocounts = be32(h + 24);
    r.word8 = be32(h + 32);
    r.next_aux = (h[32] >> 5) & 1;
    r.curr_aux = (h[32] >> 6) & 1;
    r.word9 = be32(h + 36);
    r.word10 = be32(h + 40);
    r.word11 = be32(h + 44);
    r.word12 = be32(h + 48);
    r.word13 = be32(h + 52);
    r.status = h[59];
    r.stats.baselines_value = be32(h + 60);
    r.stats.pup_value = be32(h + 64);
    r.stats.pup_f1_value = be32(h + 68);
    r.stats.pup_notf1_value = be32(h + 72);
    r.stats.reset_counter_value = be32(h + 84);
    return r;
}

// --- Spectrum records ------------------------------------------------------------------

std::size_t spectrum_record_bytes(unsigned int depth) {
    // Two bytes per bin plus the header: depth 4096 gives 8320 bytes.
    return 2 * std::size_t{depth} + header_bytes;
}

spectrum_records::spectrum_records(const unsigned char* bytes, std::size_t size, unsigned int depth)
    : bytes_(bytes),
      record_bytes_(spectrum_record_bytes(depth)),
      pieces_(cut_payload(size, record_bytes_)) {}

spectrum_record spectrum_records::operator[](std::size_t index) const {
    // Records sit back to back, so record i starts at i times the record size; the caller keeps
    // the index below count(), and it is not checked here.
    const unsigned char* r = bytes_ + index * record_bytes_;
    return {parse_header(r), r + header_bytes};
}

count_check check_count(uint32_t previous, uint16_t actual) {
    // The widened expected value can exceed any 16-bit count. Previous 65535 expects 65536, so the
    // wrapped count 0 is reported as missed; previous 7 with actual 8 is not.
    const uint32_t expected = previous + 1;
    return {actual != expected, expected};
}

// --- Map gating step -------------------------------------------------------------------

map_step decode_map_record(const unsigned char* record, uint32_t gating, const map_state& state,
                           map_store_view store) {
    map_step step{};
    step.header = parse_header(record);
    const record_header& h = step.header;
    const bool last = h.last_data();

    step.start.time = h.stats.time;
    step.start.detected = h.stats.detected;
    step.start.measured = h.stats.measured;
    step.start.edge_dt = h.stats.edge_dt;
    step.start.filt1_dt = h.stats.filt1_dt;
    step.start.zerocounts = h.stats.zerocounts;
    step.start.baselines_value = h.stats.baselines_value;

    // The last count can be 0xFFFF at most, so the widened sum cannot wrap.
    step.count = state.last_packet_count != 0 ? check_count(state.last_packet_count, h.packet_count)
                                              : count_check{false, 1};
    // The caller passes this back as the state for the next record, so that record is compared
    // against this count and start.
    step.next.last_packet_count = h.packet_count;
    step.next.previous_start = step.start;

    if (gating == FreeRunning) {
        // The auxiliary bits are not used: a new spectrum id opens a spectrum.
        const bool open = store.empty || h.spectrum_id != store.newest_id;
        // A store whose newest spectrum has id 3 receives a record with id 3 that is not the last;
        // it is just saved: "S".
        step.actions = open ? (last ? "PSC" : "PS") : (last ? "SC" : "S");
        return step;
    }
    unsigned int next = h.next_aux;
    unsigned int curr = h.curr_aux;
    if (gating == TriggerFalling || gating == GatedLow) {
        next ^= 1;
        curr ^= 1;
    }
    // Codes beyond the known ones are gated like GatedHigh, the mode whose
    // statistics rule they share.
    const auto table = gating <= TriggerFalling ? trigger_actions
                       : gating == TriggerBoth  ? both_edges_actions
                                                : gated_actions;
    // In a trigger mode with next 1 and curr 0 after any inversion, a non-empty store and the last
    // record, row 2 column 3 gives "SC".
    step.actions = table[next * 2 + curr][(store.empty ? 0 : 2) + (last ? 1 : 0)];
    return step;
}

// --- Waveform ----------------------------------------------------------------------------

std::size_t decode_waveform(const unsigned char* bytes, std::size_t size, uint16_t* wave,
                            std::size_t samples, std::size_t fill) {
    // The last slot is kept free; with samples 0 the usable count is 0 and nothing is written.
    const std::size_t usable = samples == 0 ? 0 : samples - 1;
    const std::size_t words = cut_payload(size, wave_word_bytes).count;
    for (std::size_t j = 0; j < words && fill < usable; ++j) {
        const unsigned char* w = bytes + wave_word_bytes * j;
        // With samples 5 and fill 0, the first word fills slot 0 from bytes 2-3 and slot 1 from
        // bytes 0-1; a second word fills slots 2 and 3, and the loop stops.
        wave[fill++] = be16(w + 2);
        if (fill < usable) {
            wave[fill++] = be16(w);
        }
    }
    return fill;
}

// --- List and list-wave ------------------------------------------------------------------

list_scanner::list_scanner(const unsigned char* bytes, std::size_t size) : bytes_(bytes) {
    const whole_pieces units = cut_payload(size, unit_bytes);
    end_ = units.bytes;
    length_error_ = units.length_error;
}

list_item list_scanner::next(unsigned long* out, std::size_t room) {
    if (at_ >= end_) {
        return item_of(list_item::end);
    }
    // Locals, so that the event loop runs in registers.
    const unsigned char* const bytes = bytes_;
    const std::size_t end = end_;
    std::size_t p = at_;
    std::size_t n = 0;
    // A run stops at room, at the end, or at a statistics marker; values are returned first, so a
    // later call handles the marker.
    while (n < room && p < end && !is_list_marker(bytes + p)) {
        out[n++] = unit_value(bytes + p);
        p += unit_bytes;
    }
    at_ = p;
    if (n > 0) {
        return item_of(list_item::values, n);
    }
    // Fewer than 136 bytes lie from the marker to the end: the packet is cut short, and the cursor
    // jumps to the end so later calls report end.
    if (end - p < stats_packet_bytes) {
        at_ = end;
        return item_of(list_item::truncated);
    }
    at_ = p + stats_packet_bytes;
    return statistics_item(bytes + p);
}

list_wave_scanner::list_wave_scanner(const unsigned char* bytes, std::size_t size, uint32_t length)
    : bytes_(bytes), skip_bytes_(unit_bytes * (uint64_t{length} + 1)) {
    const whole_pieces units = cut_payload(size, unit_bytes);
    end_ = units.bytes;
    length_error_ = units.length_error;
}

list_item list_wave_scanner::next(unsigned long* out, std::size_t room) {
    if (at_ >= end_) {
        return item_of(list_item::end);
    }
    const unsigned char* const bytes = bytes_;
    const std::size_t end = end_;
    std::size_t p = at_;
    // A marker is handled before the room test, so a statistics packet is never skipped along with
    // a waveform.
    if (is_list_wave_marker(bytes + p)) {
        if (end - p < stats_packet_bytes) {
            at_ = end;
            return item_of(list_item::truncated);
        }
        at_ = p + stats_packet_bytes;
        list_item item = statistics_item(bytes + p);
        item.last_data = false;  // not a list-wave packet's business
        return item;
    }
    if (room == 0) {
        // With length 100, a cursor 500 bytes from the end jumps to the end; a cursor 2000 bytes
        // from the end skips 808 bytes.
        at_ = end - p <= skip_bytes_ ? end : p + static_cast<std::size_t>(skip_bytes_);
        return item_of(list_item::dropped);
    }
    std::size_t n = 0;
    while (n < room && p < end && !is_list_wave_marker(bytes + p)) {
        out[n++] = unit_value(bytes + p);
        p += unit_bytes;
    }
    at_ = p;
    return item_of(list_item::values, n);
}

}  // namespace decoders
