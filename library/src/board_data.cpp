/*
 * Decodes the payloads one board sends into its acquisition stores and hands them out to the read
 * functions. Every store sits behind data_mutex_: the spectrum, map and waveform decoders wait a
 * bounded time and then drop the payload by throwing, the list decoders retry until they get the
 * lock, and the exported reads throw when their bounded wait fails. Depth, waveform size, list
 * counts, mode and the end flags are atomics, so a reader checks them before taking the lock and,
 * where a change could slip in, again under it. select_mode and clear empty the stores between
 * acquisitions, and mode_, set by select_mode and by most decoders, decides which read path
 * applies.
 */
#include "board_data.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Boost_Log.h"
#include "VXN_DPP.h"
#include "boards.h"
#include "exceptions.h"
#include "globals.h"

namespace {

// A spectrum or map record is this header followed by depth 16-bit bins packed two per 32-bit
// word: with depth 1024 a record is 2048 + 128 = 2176 bytes.
constexpr std::size_t header_bytes = 128;
constexpr std::size_t unit_bytes = 8;
// A statistics packet inside a list stream is one marker unit followed by a full record header,
// 136 bytes in all.
constexpr std::size_t stats_packet_bytes = unit_bytes + header_bytes;

// Status byte of a record header.
constexpr uint8_t status_more_data = 0x20;        // clear: the board has sent its last data
// The mask includes the more-data bit, so a record that ends the transmission also reports last
// data.
constexpr uint8_t status_transmission = 0x30;     // both clear: transmission over
constexpr uint8_t status_record_mem_full = 0x0C;  // spectrum records
constexpr uint8_t status_packet_mem_full = 0x1C;  // list statistics packets

// Marker byte 1 of a list statistics packet: clear = last data.
constexpr uint8_t list_more_data = 0x08;

// Matched byte for byte, which is stricter than is_list_marker: in a list-wave stream only this
// exact pattern is taken as a statistics packet.
constexpr unsigned char list_wave_marker[unit_bytes] = {0xC0, 0, 0, 0, 0xC0, 0, 0, 0};

// Reads four bytes most significant first: 12 34 56 78 give 0x12345678.
uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t be16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The first four bytes of a unit are the low half of the value.
unsigned long unit_value(const unsigned char* u) {
    // Bytes 00 00 00 01 00 00 00 02 give 0x0000000200000001: the second word is shifted into the
    // upper 32 bits.
    return static_cast<unsigned long>(be32(u)) | (static_cast<unsigned long>(be32(u + 4)) << 32);
}

bool is_list_marker(const unsigned char* u) {
    // Only the two top bits of bytes 0 and 4 are tested, so any unit with both set is taken as a
    // statistics marker rather than an event.
    return (u[0] & 0xC0) == 0xC0 && (u[4] & 0xC0) == 0xC0;
}

bool is_list_wave_marker(const unsigned char* u) {
    return std::memcmp(u, list_wave_marker, unit_bytes) == 0;
}

// Copies the ten counters only; time, reserved, period, aux flags and header words are left to the
// caller.
void put_counters(adv_stats& out, const stats_block& b) {
    out.detected = b.detected;
    out.measured = b.measured;
    out.edge_dt = b.edge_dt;
    out.filt1_dt = b.filt1_dt;
    out.zerocounts = b.zerocounts;
    out.baselines_value = b.baselines_value;
    out.pup_value = b.pup_value;
    out.pup_f1_value = b.pup_f1_value;
    out.pup_notf1_value = b.pup_notf1_value;
    out.reset_counter_value = b.reset_counter_value;
}

// List statistics: only the fields a list read owns are written.
void put_list_stats(adv_stats& out, const stats_block& b) {
    // List reads report the latest packet's absolute counters, not differences, and leave period,
    // aux flags and header words of the caller's struct untouched.
    out.reserved = 0;
    out.time = b.time;
    put_counters(out, b);
}

// Map decision tables, indexed [N * 2 + C][column] with the auxiliary bits
// after the inversion of the falling-edge and active-low modes, and the
// column (store empty ? 0 : 2) + (last data ? 1 : 0). Each entry is the list
// of actions in order: P open a spectrum starting at the previous record,
// T open one starting at this record, S save the record, C complete the
// newest spectrum. In the trigger modes the record that shows the edge is
// saved first, so it closes its own map point; in the gated modes a record
// taken while the gate is closed (C = 0) is never saved.
const char* const trigger_actions[4][4] = {
    {"PS", "PSC", "S", "SC"},
    {"PS", "PSC", "S", "SC"},
    {"PSCT", "PSC", "SCT", "SC"},
    {"PS", "PSC", "S", "SC"},
};
// Each table's rows are next * 2 + curr. Both P and T go through open_map_spectrum, which
// completes the newest spectrum before opening another, so only the newest spectrum can ever be
// incomplete.
const char* const both_edges_actions[4][4] = {
    {"PS", "PSC", "S", "SC"},
    {"PST", "PSC", "ST", "SCT"},
    {"PSCT", "PSC", "SCT", "SC"},
    {"PS", "PSC", "ST", "SC"},
};
// Row 2 (gate closed now, open at the next record) opens a spectrum at this record without saving
// it, so its counters become the point's start; rows 1 and 3, where the gate is open, save.
const char* const gated_actions[4][4] = {
    {"", "", "", "C"},
    {"TS", "TSC", "S", "SC"},
    {"T", "", "T", "C"},
    {"TS", "TSC", "S", "SC"},
};

// Decoders report a damaged payload through the last error and keep decoding what they can, rather
// than throwing.
void set_error(error_code code) {
    globals::set_last_error(code);
}

}  // namespace

// --- Construction and settings ----------------------------------------------

board_data::board_data() : board_data(board_data_options{}) {}

// selected_mode_ starts empty, so from_another_acquisition_locked accepts every payload until
// select_mode is called; the waveform buffer starts at 4096 zeroed samples, matching wave_size_.
board_data::board_data(const board_data_options& options)
    : lock_wait_(options.lock_wait),
      list_wave_limit_(options.list_wave_limit),
      mode_(boards::NORMAL_MODE),
      wave_size_(4096),
      wave_(4096, 0) {}

uint32_t board_data::list_wave_capacity(uint32_t length) {
    // Computed exactly this way, the reduction to 32 bits included: it is
    // what puts the ceiling at about 48.7 million values (390 MB) instead of
    // about 250 million. Widened before the + 1 so that no length divides by 0.
    const uint64_t units = uint64_t{length} + 1;
    // For lengths that do not divide the constant evenly, whole rounds down, so bytes is the
    // largest multiple of units not above it.
    const uint64_t whole = 16000000000ULL / units;
    const auto bytes =
        static_cast<uint64_t>(static_cast<double>(whole) * static_cast<double>(units));
    // Trace for length 0: units 1, whole and bytes 16,000,000,000, reduced to 32 bits
    // 3,115,098,112, shifted right by 6 gives 48,673,408 values.
    return static_cast<uint32_t>(bytes) >> 6;
}

// Both mode_ and selected_mode_ are set: decoders change mode_ to the kind they decode, while
// selected_mode_ changes only here and is what late payloads of another kind are checked against.
// List and waveform stores are emptied on every call.
void board_data::select_mode(unsigned short mode) {
    lock l = lock_blocking();
    // A waveform acquisition keeps the spectra, so that they can still be read
    // after looking at the input signal.
    if (mode != boards::ANALOG_MODE) {
        clear_spectra_locked();
        last_data_received_ = false;
    }
    clear_list_stores_locked();
    clear_waveform_locked();
    mode_ = mode;
    selected_mode_ = mode;
}

// Returns true, and the caller drops the payload, only when a mode was selected, it is not
// DIGITAL_MODE, and the payload's kind differs; map payloads pass under either map mode. Example:
// after select_mode(LIST_MODE), a NORMAL_MODE payload still arriving from the earlier acquisition
// is logged and dropped.
bool board_data::from_another_acquisition_locked(unsigned short kind, std::size_t size) const {
    if (!selected_mode_ || *selected_mode_ == boards::DIGITAL_MODE)
        return false;
    const unsigned short selected = *selected_mode_;
    const bool belongs = kind == boards::MAP_NORMAL_MODE
                             ? selected == boards::MAP_NORMAL_MODE ||
                                   selected == boards::MAP_TRIGGER_MODE
                             : selected == kind;
    if (belongs)
        return false;
    VXN_LOG("Functions", WAR) << "Functions. Data of a finished acquisition dropped. Data kind: "
                              << kind << ". Mode selected: " << selected << ". Size: " << size
                              << ".";
    return true;
}

void board_data::set_spect_depth(unsigned short depth) {
    // Under the lock, so that a decoder never pairs the new depth with
    // spectra of the old one.
    lock l = lock_blocking();
    depth_ = depth;
    // Swapping with an empty deque drops the old spectra together with their storage; the map
    // statistics carried between records are not reset here.
    std::deque<spectrum<unsigned long>>().swap(spectra_);
}

void board_data::resize_waveform(std::size_t samples) {
    lock l = lock_blocking();
    // resize keeps the samples that still fit and zeroes only new slots; the fill restarts at 0,
    // so later payloads overwrite from the start.
    wave_.resize(samples, 0);
    wave_fill_ = 0;
    // wave_size_ is the atomic copy getWaveData checks before taking the lock.
    wave_size_ = samples;
}

void board_data::set_list_wave_length(uint32_t length) {
    // Stored without the lock; UpdateListWaveData loads it once per payload, so a change applies
    // from the next payload on.
    list_wave_length_ = length;
}

void board_data::set_gating_mode(uint32_t code) {
    // Stored without the lock; UpdateMapData loads it for each record, so a change takes effect
    // from the next record even within a payload.
    gating_mode_ = code;
}

// Both flags are atomics, so no lock is taken; the stores are left as they are.
void board_data::start_flags() {
    last_data_received_ = false;
    transmission_ended_ = false;
}

void board_data::clear() {
    lock l = lock_blocking();
    clear_spectra_locked();
    last_data_received_ = false;
    clear_list_stores_locked();
    clear_waveform_locked();
}

// Caller holds data_mutex_. Also resets the map start and end statistics carried from one record
// and payload to the next.
void board_data::clear_spectra_locked() {
    std::deque<spectrum<unsigned long>>().swap(spectra_);
    packet_stats_ = stats_block{};
    previous_packet_stats_ = stats_block{};
    // Boards count their records from the start of each acquisition; keeping
    // the last count of the previous one would report its first record as
    // missed data.
    last_packet_count_ = 0;
}

void board_data::clear_list_stores_locked() {
    list_.clear();
    list_id_ = 0;
    list_stats_ = stats_block{};
    list_wave_.clear();
    list_wave_id_ = 0;
    list_wave_stats_ = stats_block{};
    // Keeps the atomic counts in step with the stores; read_list_values checks them before taking
    // the lock.
    publish_list_counts();
}

void board_data::clear_waveform_locked() {
    // The buffer keeps its size; only contents and fill are reset.
    std::fill(wave_.begin(), wave_.end(), uint16_t{0});
    wave_fill_ = 0;
}

void board_data::publish_list_counts() {
    list_count_ = list_.size();
    list_wave_count_ = list_wave_.size();
}

// --- Locking ------------------------------------------------------------------

board_data::lock board_data::lock_or_drop_payload() {
    lock l(data_mutex_, std::defer_lock);
    // A failed bounded wait throws std::underflow_error; the decoders that use this give up their
    // whole payload.
    if (!l.try_lock_for(lock_wait_)) {
        VXN_LOG("Functions", ERR) << "Functions. Update data lock error. Data will be lost.";
        throw std::underflow_error("Lock error.");
    }
    return l;
}

board_data::lock board_data::lock_retrying() {
    lock l(data_mutex_, std::defer_lock);
    // Retries each bounded wait without end, logging each failure, so list data is never dropped
    // but the decoder stalls while a reader holds the lock.
    while (!l.try_lock_for(lock_wait_)) {
        VXN_LOG("Functions", ERR) << "Functions. Update data lock error.";
    }
    return l;
}

// Returns the lock lock_blocking takes; data_mutex_ is released when the returned object is
// destroyed.
std::unique_lock<std::timed_mutex> board_data::hold_data_lock() {
    return lock_blocking();
}

// --- Spectrum and map decoding -------------------------------------------------

board_data::record_header board_data::parse_header(const unsigned char* h) {
    // Offsets are bytes into the 128-byte header. The time is split, its low 32 bits at 4..7 and
    // its high 32 bits at 92..95; the status is the single byte 59, and bytes 28..31, 56..58,
    // 76..83, 88..91 and 96 on are not read.
    record_header r{};
    r.packet_count = be16(h);
    r.spectrum_id = be16(h + 2);
    r.stats.time = (uint64_t{be32(h + 92)} << 32) | be32(h + 4);
    r.stats.detected = be32(h + 8);
    r.stats.measured = be32(h + 12);
    r.stats.edge_dt = be32(h + 16);
    r.stats.filt1_dt = be32(h + 20);
    r.stats.zerocounts = be32(h + 24);
    r.word8 = be32(h + 32);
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

// Each 32-bit word holds two bins, the low half the even bin and the high half the odd: word
// 0x00050003 at j = 0 passes 3 to bin 0 and 5 to bin 1. With an odd depth, depth / 2 leaves the
// last bin without data.
void board_data::add_bins(spectrum<unsigned long>& s, const unsigned char* record,
                          unsigned int depth) {
    const unsigned char* words = record + header_bytes;
    for (unsigned int j = 0; j < depth / 2; ++j) {
        const uint32_t w = be32(words + 4 * std::size_t{j});
        s.add(2 * j + 1, w >> 16);
        s.add(2 * j, w & 0xFFFF);
    }
}

void board_data::UpdateSingleSpectData(const std::vector<unsigned char>& bytes) {
    VXN_LOG("Functions", DBG)
        << "Functions. Updating internal spectrum object with new data. Size: " << bytes.size()
        << ".";
    // A failed lock throws and the whole payload is lost.
    lock l = lock_or_drop_payload();
    if (from_another_acquisition_locked(boards::NORMAL_MODE, bytes.size()))
        return;
    mode_ = boards::NORMAL_MODE;
    VXN_LOG("Functions", DBG) << "Functions. Single spectrum mode.";

    const unsigned int depth = depth_.load();
    const std::size_t record_bytes = 2 * std::size_t{depth} + header_bytes;
    // A length that is not a whole number of records is reported, but every whole record is still
    // decoded and the remainder ignored: depth 1024 and 4400 bytes give 2 records and 48 bytes
    // dropped.
    if (bytes.size() % record_bytes != 0) {
        set_error(EC_PAYLOAD_LENGTH);
        VXN_LOG("Functions", ERR) << "Functions. Incorrect payload length.";
    }
    const std::size_t records = bytes.size() / record_bytes;
    for (std::size_t i = 0; i < records; ++i) {
        const unsigned char* r = bytes.data() + i * record_bytes;
        const record_header h = parse_header(r);
        // Single spectrum mode keeps one spectrum: only the first record after a clear creates it,
        // and every later record updates the same one.
        if (spectra_.empty()) {
            VXN_LOG("Functions", DBG) << "Functions. First spectra added in the queue.";
            spectra_.emplace_back(depth);
        } else {
            // Widened: the count of the record after 65535 is 0, which is
            // reported like any other gap.
            const uint32_t expected = uint32_t{spectra_.back().packet_count} + 1;
            if (h.packet_count != expected) {
                set_error(EC_MISSED_SPECTRUM);
                VXN_LOG("Functions", ERR) << "Functions. Missed spectra. Expected ID: " << expected
                                          << ". Actual: " << h.packet_count;
            }
        }
        spectrum<unsigned long>& s = spectra_.back();
        s.packet_count = h.packet_count;
        s.spectrum_id = h.spectrum_id;
        s.current = h.stats;
        // Only the low 24 bits of word 8 are kept here; map records keep the whole word and
        // map_statistics reports 12 bits.
        s.header_word8 = h.word8 & 0x00FFFFFF;
        s.header_word9 = h.word9;
        s.header_word10 = h.word10;
        s.header_word11 = h.word11;
        s.header_word12 = h.word12;
        s.header_word13 = h.word13;
        // Both flags follow the newest record of the payload.
        last_data_received_ = (h.status & status_more_data) == 0;
        transmission_ended_ = (h.status & status_transmission) == 0;
        add_bins(s, r, depth);
    }
    VXN_LOG("Functions", TRC) << "Functions. Updated data.";
}

// complete_newest runs first, so every spectrum but the newest is complete and
// complete_spectra_locked can count them as size minus one. The start statistics are copied from
// the block given: the previous record for P and free running, this record for T.
void board_data::open_map_spectrum(const stats_block& start, unsigned int depth, uint16_t id) {
    complete_newest();
    spectra_.emplace_back(depth);
    spectra_.back().start = start;
    VXN_LOG("Functions", INF) << "PushNewSpectrumStruct - tstart_timestamp: "
                              << static_cast<double>(start.time) * 0.001 << " ms";
    VXN_LOG("Functions", TRC) << "Functions. Pushed a new spectra in the queue. ID: " << id
                              << ". Spectra_nb: " << spectra_.size();
}

void board_data::complete_newest() {
    if (!spectra_.empty()) {
        spectra_.back().set_complete();
    }
}

void board_data::save_map_record(const record_header& h, const unsigned char* record,
                                 unsigned int depth) {
    if (spectra_.empty()) {
        return;  // every table opens a spectrum before it saves into an empty store
    }
    spectrum<unsigned long>& s = spectra_.back();
    s.packet_count = h.packet_count;
    s.spectrum_id = h.spectrum_id;
    // end is overwritten by each saved record, so a point's end is its last saved record;
    // map_statistics subtracts start from it.
    s.end = h.stats;
    s.header_word8 = h.word8;
    // Byte 32 is the top byte of word 8: bit 5 the next aux state, bit 6 the current one.
    s.next_aux = (record[32] >> 5) & 1;
    s.curr_aux = (record[32] >> 6) & 1;
    s.header_word9 = h.word9;
    s.header_word10 = h.word10;
    s.header_word11 = h.word11;
    s.header_word12 = h.word12;
    s.header_word13 = h.word13;
    add_bins(s, record, depth);
}

void board_data::UpdateMapData(const std::vector<unsigned char>& bytes) {
    VXN_LOG("Functions", DBG) << "Functions. Updating internal map objects with new data. Size: "
                              << bytes.size() << ".";
    // A failed lock throws and the whole payload is lost; map payloads leave mode_ unchanged.
    lock l = lock_or_drop_payload();
    if (from_another_acquisition_locked(boards::MAP_NORMAL_MODE, bytes.size()))
        return;
    VXN_LOG("Functions", DBG) << "Functions. Multiple spectra mode.";

    const unsigned int depth = depth_.load();
    const std::size_t record_bytes = 2 * std::size_t{depth} + header_bytes;
    if (bytes.size() % record_bytes != 0) {
        set_error(EC_PAYLOAD_LENGTH);
        VXN_LOG("Functions", ERR) << "Functions. Incorrect payload length.";
    }
    const std::size_t records = bytes.size() / record_bytes;
    for (std::size_t i = 0; i < records; ++i) {
        const unsigned char* r = bytes.data() + i * record_bytes;
        const record_header h = parse_header(r);
        // Loaded for each record, so a change of gating mode applies from the next record.
        const uint32_t gating = gating_mode_.load();
        unsigned int next = (r[32] >> 5) & 1;
        unsigned int curr = (r[32] >> 6) & 1;
        const bool last = (h.status & status_more_data) == 0;

        // A map point's start is the record before it, taken with its time
        // counter and words 1-6 (the baseline count included); words 7-10 of a
        // start stay zero.
        packet_stats_ = stats_block{};
        packet_stats_.time = h.stats.time;
        packet_stats_.detected = h.stats.detected;
        packet_stats_.measured = h.stats.measured;
        packet_stats_.edge_dt = h.stats.edge_dt;
        packet_stats_.filt1_dt = h.stats.filt1_dt;
        packet_stats_.zerocounts = h.stats.zerocounts;
        packet_stats_.baselines_value = h.stats.baselines_value;
        last_data_received_ = last;
        transmission_ended_ = (h.status & status_transmission) == 0;
        // Memory full is reported, and the record is still decoded.
        if ((h.status & status_record_mem_full) != 0) {
            set_error(EC_HW_MEMORY_FULL);
            VXN_LOG("Functions", ERR) << "Functions. Hardware memory went full during acquisition.";
        }
        VXN_LOG("Functions", INF) << "Payload - Gate: " << gating
                                  << " - CurrentCount: " << h.packet_count
                                  << " - CurrSpectrumID: " << h.spectrum_id
                                  << " - NextAuxState: " << next << " - CurrAuxState: " << curr
                                  << " - LastData: " << (last ? 1 : 0) << " - tstart_timestamp: "
                                  << static_cast<double>(previous_packet_stats_.time) * 0.001
                                  << " ms - tend_timestamp: "
                                  << static_cast<double>(packet_stats_.time) * 0.001
                                  << " ms - Tperiod: "
                                  << (static_cast<double>(packet_stats_.time) -
                                      static_cast<double>(previous_packet_stats_.time)) *
                                         0.001
                                  << " ms - ZeroCounts: " << h.stats.zerocounts << ".";

        // A stored count of 0 skips the check; that is the state after clear_spectra_locked and
        // after any record whose count was 0. After 65535 the expected count is 65536, so a record
        // with count 0 is reported as a gap.
        if (last_packet_count_ != 0 && h.packet_count != last_packet_count_ + 1) {
            set_error(EC_MISSED_SPECTRUM);
            // The count compared against, which is also the newest spectrum's
            // whenever the previous record was saved; in the gated modes the
            // newest spectrum may lag behind or not exist at all.
            VXN_LOG("Functions", ERR) << "Functions. Missed spectra. i: " << i
                                      << ". Expected ID: " << uint64_t{last_packet_count_} + 1
                                      << ". Actual: " << h.packet_count;
        }
        last_packet_count_ = h.packet_count;

        // Taken before any action, so the column stays fixed while P or T add a spectrum.
        const bool empty = spectra_.empty();
        // Free running: a change of spectrum_id starts a new point whose start is the previous
        // record; each record is saved into the newest point, and last data completes it.
        if (gating == FreeRunning) {
            if (empty || h.spectrum_id != spectra_.back().spectrum_id) {
                open_map_spectrum(previous_packet_stats_, depth, h.spectrum_id);
            }
            save_map_record(h, r, depth);
            if (last) {
                complete_newest();
            }
        } else {
            if (gating == TriggerFalling || gating == GatedLow) {
                // Inverting both bits makes falling-edge and active-low data read like rising-edge
                // and active-high, so one table serves both polarities.
                next ^= 1;
                curr ^= 1;
            }
            // Codes beyond the known ones are gated like GatedHigh, the mode
            // whose statistics rule they share.
            const auto table = gating <= TriggerFalling ? trigger_actions
                               : gating == TriggerBoth  ? both_edges_actions
                                                        : gated_actions;
            // Example: rising trigger, next 1, curr 0, store not empty, not last:
            // trigger_actions[2][2] is "SCT", so the record is saved, the point completed, and a
            // new one opened starting at this record.
            const char* steps = table[next * 2 + curr][(empty ? 0 : 2) + (last ? 1 : 0)];
            for (; *steps != '\0'; ++steps) {
                switch (*steps) {
                    case 'P':
                        open_map_spectrum(previous_packet_stats_, depth, h.spectrum_id);
                        break;
                    case 'T':
                        open_map_spectrum(packet_stats_, depth, h.spectrum_id);
                        break;
                    case 'S':
                        save_map_record(h, r, depth);
                        break;
                    default:  // 'C'
                        complete_newest();
                        break;
                }
            }
        }
        // Carried across payloads and reset only by clear_spectra_locked, so the first record of a
        // payload can start its point from the last record of the previous one.
        previous_packet_stats_ = packet_stats_;
    }
    VXN_LOG("Functions", TRC) << "Functions. Updated data.";
}

// --- Waveform, list and list-wave decoding ---------------------------------------

void board_data::UpdateWaveData(const std::vector<unsigned char>& bytes) {
    VXN_LOG("Functions", DBG) << "Functions. Updating internal wave object with new data. Size: "
                              << bytes.size() << ".";
    lock l = lock_or_drop_payload();
    if (from_another_acquisition_locked(boards::ANALOG_MODE, bytes.size()))
        return;
    mode_ = boards::ANALOG_MODE;
    VXN_LOG("Functions", TRC) << "Functions. Waveform mode.";

    // The last slot stays unused: the number of available samples is reported
    // as fill + 1, which reaches the buffer size exactly when it is full. A
    // buffer without samples takes nothing.
    const std::size_t samples = wave_.size();
    // Example: a buffer of 4096 takes at most 4095 samples, and getAvailableData then reports
    // 4096.
    const std::size_t usable = samples == 0 ? 0 : samples - 1;
    const std::size_t words = bytes.size() / 4;
    // Each 32-bit word gives two samples, bytes 2..3 first and bytes 0..1 second; words after the
    // buffer is full are dropped without an error, and the fill is reset only by a clear, a mode
    // selection or a resize.
    for (std::size_t j = 0; j < words && wave_fill_ < usable; ++j) {
        const unsigned char* w = bytes.data() + 4 * j;
        wave_[wave_fill_++] = be16(w + 2);
        if (wave_fill_ < usable) {
            wave_[wave_fill_++] = be16(w);
        }
    }
    VXN_LOG("Functions", TRC) << "Functions. Waveform updated.";
}

void board_data::UpdateListData(const std::vector<unsigned char>& bytes) {
    VXN_LOG("Functions", DBG) << "Functions. Updating internal lsit object with new data. Size: "
                              << bytes.size() << ".";
    // List payloads are never dropped for the lock: the decoder retries until it gets it.
    lock l = lock_retrying();
    if (from_another_acquisition_locked(boards::LIST_MODE, bytes.size()))
        return;
    mode_ = boards::LIST_MODE;
    VXN_LOG("Functions", TRC) << "Functions. List mode.";

    if (bytes.size() % unit_bytes != 0) {
        set_error(EC_PAYLOAD_LENGTH);
        VXN_LOG("Functions", ERR) << "Functions. Incorrect payload length.";
    }
    // The trailing bytes of a partial unit are ignored.
    const std::size_t end = bytes.size() - bytes.size() % unit_bytes;
    // An application that reads everything it finds empties the store, which
    // then gives its storage back: room for a few payloads at once spares the
    // refilled store most of its step-by-step growth.
    const std::size_t units = end / unit_bytes;
    list_.reserve_more(list_.empty() ? 4 * units : units);
    std::size_t p = 0;
    // Events are converted in blocks between statistics packets.
    constexpr std::size_t block_values = 512;
    // Holds up to 512 decoded values, so the store grows by appends of at most 512 at a time.
    unsigned long block[block_values];
    while (p < end) {
        std::size_t n = 0;
        // Gathers events until the block is full, the payload ends or a marker comes; a block is
        // appended and the outer loop resumes at the same place.
        while (n < block_values && p < end && !is_list_marker(bytes.data() + p)) {
            block[n++] = unit_value(bytes.data() + p);
            p += unit_bytes;
        }
        if (n > 0) {
            list_.append(block, n);
            continue;
        }
        // Reaching here with n == 0 means the unit at p is a marker.
        const unsigned char* u = bytes.data() + p;
        // A marker too close to the end for a whole statistics packet stops decoding, and the rest
        // of the payload is lost.
        if (end - p < stats_packet_bytes) {
            set_error(EC_PAYLOAD_LENGTH);
            VXN_LOG("Functions", ERR)
                << "Functions. Received list mode incomplete statistics packet.";
            break;
        }
        // The last-data bit sits in byte 1 of the marker unit, not in the header that follows.
        last_data_received_ = (u[1] & list_more_data) == 0;
        const record_header h = parse_header(u + unit_bytes);
        list_id_ = h.spectrum_id;
        // Each packet replaces the statistics, so reads report only the latest.
        list_stats_ = h.stats;
        if ((h.status & status_packet_mem_full) != 0) {
            set_error(EC_HW_MEMORY_FULL);
            VXN_LOG("Functions", ERR) << "Functions. Hardware memory went full during acquisition.";
        }
        VXN_LOG("Functions", TRC)
            << "Functions. Received list statistics and updated internal objects.";
        p += stats_packet_bytes;
    }
    publish_list_counts();
}

void board_data::UpdateListWaveData(const std::vector<unsigned char>& bytes) {
    VXN_LOG("Functions", DBG)
        << "Functions. Updating internal list wave object with new data. Size: " << bytes.size()
        << ".";
    lock l = lock_retrying();
    if (from_another_acquisition_locked(boards::LIST_WAVE_MODE, bytes.size()))
        return;
    mode_ = boards::LIST_WAVE_MODE;
    VXN_LOG("Functions", TRC) << "Functions. List Wave mode.";

    if (bytes.size() % unit_bytes != 0) {
        set_error(EC_PAYLOAD_LENGTH);
        VXN_LOG("Functions", ERR) << "Functions. Incorrect payload length.";
    }
    const std::size_t end = bytes.size() - bytes.size() % unit_bytes;
    // Loaded once, so a change of length applies from the next payload.
    const uint32_t length = list_wave_length_.load();
    // One waveform of the list-wave stream is `length` units plus its event.
    const uint64_t skip_units = uint64_t{length} + 1;
    // An explicit limit from the options wins over the one derived from the waveform length.
    const uint32_t limit = list_wave_limit_ ? *list_wave_limit_ : list_wave_capacity(length);
    // A store already at or above the limit gives 0 room, never a wrapped-around value.
    const std::size_t room = limit > list_wave_.size() ? limit - list_wave_.size() : 0;
    list_wave_.reserve_more(std::min(end / unit_bytes, room));

    std::size_t p = 0;
    while (p < end) {
        const unsigned char* u = bytes.data() + p;
        // Markers are recognised at any unit boundary, including between waveforms.
        if (is_list_wave_marker(u)) {
            if (end - p < stats_packet_bytes) {
                set_error(EC_PAYLOAD_LENGTH);
                VXN_LOG("Functions", ERR)
                    << "Functions. Received list mode incomplete statistics packet.";
                break;
            }
            const record_header h = parse_header(u + unit_bytes);
            list_wave_id_ = h.spectrum_id;
            list_wave_stats_ = h.stats;
            if ((h.status & status_packet_mem_full) != 0) {
                set_error(EC_HW_MEMORY_FULL);
                VXN_LOG("Functions", ERR)
                    << "Functions. Hardware memory went full during acquisition.";
            }
            VXN_LOG("Functions", TRC)
                << "Functions. Received list statistics and updated internal objects.";
            p += stats_packet_bytes;
        } else if (static_cast<uint32_t>(list_wave_.size()) < limit) {
            list_wave_.push_back(unit_value(u));
            p += unit_bytes;
        } else {
            // A full store drops whole waveforms rather than single units, so
            // that what it keeps afterwards still starts at a waveform.
            VXN_LOG("Functions", TRC)
                << "Functions. Maximum data in queue overcame. Discard next data.";
            set_error(EC_QUEUE_FULL);
            // Example: length 1023 skips 1024 units, 8192 bytes, at once. If no more than that
            // remains, decoding stops; any statistics packet inside the skipped span is not read.
            if (end - p <= unit_bytes * skip_units) {
                break;
            }
            p += unit_bytes * skip_units;
        }
    }
    publish_list_counts();
}

// --- Reads ----------------------------------------------------------------------

std::size_t board_data::complete_spectra_locked() const {
    // The newest spectrum counts only once completed: three spectra with an incomplete newest give
    // 2.
    if (spectra_.empty()) {
        return 0;
    }
    return spectra_.size() - (spectra_.back().complete ? 0 : 1);
}

// The counters are end minus start, wrapping like any unsigned subtraction; the time is the end's
// and the period is truncated to 32 bits.
adv_stats board_data::map_statistics(const spectrum<unsigned long>& s) const {
    adv_stats out{};
    out.reserved = 0;
    out.time = s.end.time;
    out.period = static_cast<uint32_t>(s.end.time - s.start.time);
    out.detected = s.end.detected - s.start.detected;
    out.measured = s.end.measured - s.start.measured;
    out.edge_dt = s.end.edge_dt - s.start.edge_dt;
    out.filt1_dt = s.end.filt1_dt - s.start.filt1_dt;
    out.zerocounts = s.end.zerocounts - s.start.zerocounts;
    out.baselines_value = s.end.baselines_value - s.start.baselines_value;
    out.pup_value = s.end.pup_value - s.start.pup_value;
    out.pup_f1_value = s.end.pup_f1_value - s.start.pup_f1_value;
    out.pup_notf1_value = s.end.pup_notf1_value - s.start.pup_notf1_value;
    out.reset_counter_value = s.end.reset_counter_value - s.start.reset_counter_value;
    out.header_word9 = s.header_word9;
    // Word 8 is reported with its low 12 bits only.
    out.header_word8 = s.header_word8 & 0xFFF;
    const uint8_t next = s.next_aux != 0 ? 1 : 0;
    const uint8_t curr = s.curr_aux != 0 ? 1 : 0;
    // The aux bits go to different slots by gating mode: trigger modes use slots 0 and 1, free
    // running 2 and 3, and the gated modes slot 2 with its complement in 3, so curr 1 gives 1 and
    // 0.
    switch (gating_mode_.load()) {
        case TriggerRising:
        case TriggerFalling:
        case TriggerBoth:
            out.aux_flags[0] = next;
            out.aux_flags[1] = curr;
            break;
        case FreeRunning:
            out.aux_flags[2] = curr;
            out.aux_flags[3] = next;
            break;
        default:
            out.aux_flags[2] = curr;
            out.aux_flags[3] = 1 - curr;
            break;
    }
    out.header_word11 = s.header_word11;
    out.header_word10 = s.header_word10;
    out.header_word13 = s.header_word13;
    out.header_word12 = s.header_word12;
    return out;
}

// The exported map functions hand out 16-bit bins. A spectrum that does not
// have `depth` bins (the depth changed meanwhile) fills the rest with zeros
// rather than reading past its own bins.
void board_data::copy_bins_16(const spectrum<unsigned long>& s, unsigned short* dest,
                              unsigned int depth) const {
    // Only the low 16 bits of each bin are kept: a count of 70000 is reported as 4464.
    const std::size_t n = std::min<std::size_t>(depth, s.bins.size());
    for (std::size_t k = 0; k < n; ++k) {
        dest[k] = static_cast<unsigned short>(s.bins[k] & 0xFFFF);
    }
    std::fill(dest + n, dest + depth, static_cast<unsigned short>(0));
}

void board_data::getLiveData(unsigned long* data, unsigned int& spectrum_id, adv_stats& stats,
                             unsigned int& size) {
    switch (mode_.load()) {
        case boards::NORMAL_MODE: {
            const unsigned int depth = depth_.load();
            // A size that differs from the depth is written back with the depth before throwing,
            // so the caller can retry with the right buffer.
            if (size != depth) {
                size = depth;
                throw std::out_of_range("getData: spectra_size");
            }
            lock l(data_mutex_, std::defer_lock);
            if (!l.try_lock_for(lock_wait_)) {
                // std::underflow_error is a std::runtime_error, so a lock failure here is
                // classified as a run-time failure, unlike getAvailableData's lock_error.
                throw std::underflow_error("Lock error.");
            }
            if (spectra_.empty()) {
                // On an empty store the caller's buffer is zeroed before the throw.
                std::fill(data, data + depth, 0UL);
                throw std::underflow_error("getData: no spectrum available");
            }
            // The front spectrum is read and left in place.
            const spectrum<unsigned long>& s = spectra_.front();
            const std::size_t n = std::min<std::size_t>(depth, s.bins.size());
            std::copy_n(s.bins.begin(), n, data);
            std::fill(data + n, data + depth, 0UL);
            spectrum_id = s.spectrum_id;
            // Statistics are the spectrum's total plus its current block, formed by stats_block's
            // +=.
            stats_block sum = s.total;
            sum += s.current;
            stats.time = sum.time;
            put_counters(stats, sum);
            return;
        }
        case boards::LIST_MODE:
            VXN_LOG("Global", TRC) << "GetLiveData List mode.";
            read_list_values(false, data, spectrum_id, stats, size);
            return;
        case boards::LIST_WAVE_MODE:
            VXN_LOG("Global", TRC) << "GetLiveData List mode.";
            read_list_values(true, data, spectrum_id, stats, size);
            return;
        default:
            throw std::domain_error("getAvailableData: wrong acquisition mode.");
    }
}

// second_data is never written; list-wave values go to data through read_list_values.
void board_data::getLiveListWaveData(unsigned long* data, unsigned long* /*second_data*/,
                                     unsigned int& spectrum_id, adv_stats& stats,
                                     unsigned int& size) {
    if (mode_.load() != boards::LIST_WAVE_MODE) {
        throw std::domain_error("getAvailableData: wrong acquisition mode.");
    }
    VXN_LOG("Global", TRC) << "GetLiveData List Wave mode. Requested data:" << size;
    read_list_values(true, data, spectrum_id, stats, size);
}

void board_data::read_list_values(bool from_list_wave, unsigned long* data,
                                  unsigned int& spectrum_id, adv_stats& stats, unsigned int size) {
    // Both checks run on the atomic count before the lock: a size above it throws
    // std::out_of_range, an empty store std::underflow_error, and size 0 on a non-empty store
    // takes no values.
    const std::size_t held = (from_list_wave ? list_wave_count_ : list_count_).load();
    if (size > held) {
        throw std::out_of_range("getData: data number");
    }
    if (held == 0) {
        throw std::underflow_error("getData: no spectrum available");
    }
    VXN_LOG("Global", TRC) << "Getting mutex.";
    lock l(data_mutex_, std::defer_lock);
    if (!l.try_lock_for(lock_wait_)) {
        VXN_LOG("Global", TRC) << "Mutex error List mode.";
        throw std::underflow_error("Lock error.");
    }
    VXN_LOG("Global", TRC) << "Mutex retrieved List mode.";
    // The store checks the count again: another reader may have taken values
    // between the check above and the lock.
    if (from_list_wave) {
        list_wave_.get_data(size, data);
        spectrum_id = list_wave_id_;
        put_list_stats(stats, list_wave_stats_);
    } else {
        list_.get_data(size, data);
        spectrum_id = list_id_;
        put_list_stats(stats, list_stats_);
    }
    // The counts are republished after the store hands out values.
    publish_list_counts();
}

void board_data::getWaveData(unsigned short* data, unsigned int& size) {
    const unsigned short mode = mode_.load();
    if (mode != boards::ANALOG_MODE && mode != boards::DIGITAL_MODE) {
        throw std::domain_error("getAvailableData: wrong acquisition mode.");
    }
    // Checked against the atomic size first, then again under the lock.
    if (size != wave_size_.load()) {
        size = static_cast<unsigned int>(wave_size_.load());
        throw std::out_of_range("getData: spectra_size");
    }
    lock l(data_mutex_, std::defer_lock);
    if (!l.try_lock_for(lock_wait_)) {
        throw std::underflow_error("Lock error.");
    }
    // The buffer may have been resized between the check and the lock.
    if (size != wave_.size()) {
        size = static_cast<unsigned int>(wave_.size());
        throw std::out_of_range("getData: spectra_size");
    }
    if (!wave_.empty()) {
        // The last slot is never copied: a buffer of 4096 hands out 4095 samples, whether or not
        // the fill reached them.
        std::copy_n(wave_.begin(), wave_.size() - 1, data);
    }
}

void board_data::getAvailableData(unsigned int& available) {
    VXN_LOG("Global", TRC) << "GetAvailableData.";
    lock l(data_mutex_, std::defer_lock);
    if (!l.try_lock_for(lock_wait_)) {
        VXN_LOG("Global", TRC) << "GetAvailableData Mutex error.";
        // Unlike the data reads, a lock failure here throws lock_error carrying EC_DATA_LOCK.
        throw lock_error(EC_DATA_LOCK);
    }
    VXN_LOG("Global", TRC) << "GetAvailableData Mutex retrieved.";
    switch (mode_.load()) {
        case boards::ANALOG_MODE:
            // Counted with the unused last slot, so a full buffer reports its
            // size; a buffer without samples has nothing to offer.
            available = wave_.empty() ? 0 : static_cast<unsigned int>(wave_fill_ + 1);
            break;
        case boards::LIST_MODE:
            available = static_cast<unsigned int>(list_.size());
            break;
        case boards::LIST_WAVE_MODE:
            available = static_cast<unsigned int>(list_wave_.size());
            break;
        case boards::DIGITAL_MODE:
            throw std::domain_error("getAvailableData: wrong acquisition mode.");
        default:
            // The single-spectrum and map modes report complete spectra only.
            available = static_cast<unsigned int>(complete_spectra_locked());
            break;
    }
}

void board_data::getAllData(unsigned short* data, unsigned int* spectrum_ids, adv_stats* stats,
                            unsigned int& size, unsigned int& count) {
    // Modes other than the four listed pass, the map modes and LIST_WAVE_MODE among them.
    switch (mode_.load()) {
        case boards::NORMAL_MODE:
        case boards::ANALOG_MODE:
        case boards::LIST_MODE:
        case boards::DIGITAL_MODE:
            throw std::domain_error("getAllData: wrong acquisition mode.");
        default:
            break;
    }
    const unsigned int depth = depth_.load();
    if (size != depth) {
        size = depth;
        throw std::out_of_range("getAllData: spectra_size");
    }
    // count is both the number asked for and, on return, the number handed out.
    const unsigned int wanted = count;
    {
        lock l(data_mutex_, std::defer_lock);
        if (!l.try_lock_for(lock_wait_)) {
            throw lock_error(EC_DATA_LOCK);
        }
        if (spectra_.empty()) {
            // The caller's buffer holds count x size entries: none when count is 0.
            if (wanted > 0) {
                // Only the first spectrum's slot, depth entries, is zeroed.
                std::fill(data, data + depth, static_cast<unsigned short>(0));
            }
            throw std::underflow_error("getData: no spectrum available");
        }
        // Asking for more than the complete spectra throws before anything is removed.
        if (wanted > complete_spectra_locked()) {
            throw std::out_of_range("getAllData: spectra_number");
        }
    }
    // One lock per spectrum, so that the decoders, which give up after a
    // bounded wait, are never held up for a whole batch.
    unsigned int handed = 0;
    for (unsigned int i = 0; i < wanted; ++i) {
        lock l(data_mutex_, std::defer_lock);
        if (!l.try_lock_for(lock_wait_)) {
            // Spectra handed before a failed lock are already removed; count tells how many, for
            // example 2 of 3 when the third lock fails.
            count = handed;
            throw lock_error(EC_DATA_LOCK);
        }
        if (spectra_.empty() || !spectra_.front().complete) {
            break;  // another reader took spectra meanwhile
        }
        const spectrum<unsigned long>& s = spectra_.front();
        copy_bins_16(s, data + std::size_t{i} * depth, depth);
        spectrum_ids[i] = s.spectrum_id;
        stats[i] = map_statistics(s);
        spectra_.pop_front();
        ++handed;
        if (spectra_.empty()) {
            // Once the store is drained, swapping with an empty deque releases its storage.
            std::deque<spectrum<unsigned long>>().swap(spectra_);
        }
    }
    count = handed;
}

void board_data::getLiveDataMap(unsigned short* data, unsigned int& spectrum_id, adv_stats& stats,
                                unsigned int& size) {
    // Same mode rule as getAllData.
    switch (mode_.load()) {
        case boards::NORMAL_MODE:
        case boards::ANALOG_MODE:
        case boards::LIST_MODE:
        case boards::DIGITAL_MODE:
            throw std::domain_error("getLiveDataMap: wrong acquisition mode.");
        default:
            break;
    }
    const unsigned int depth = depth_.load();
    if (size != depth) {
        size = depth;
        throw std::out_of_range("getLiveDataMap: spectra_size");
    }
    lock l(data_mutex_, std::defer_lock);
    if (!l.try_lock_for(lock_wait_)) {
        throw std::underflow_error("Lock error.");
    }
    // The newest spectrum may still be filling; the one before it is complete.
    if (spectra_.size() < 2) {
        // Needs two spectra: with only one, it may still be filling.
        throw std::underflow_error("getLiveDataMap: no spectrum available");
    }
    // The second newest is read and left in place, so repeated calls return the same point until a
    // new one opens.
    const spectrum<unsigned long>& s = spectra_[spectra_.size() - 2];
    copy_bins_16(s, data, depth);
    spectrum_id = s.spectrum_id;
    stats = map_statistics(s);
}

void board_data::isTransmissionEnded(bool& ended) {
    VXN_LOG("Global", TRC) << "isTransmissionEnded";
    // Reads the atomic without the lock.
    ended = transmission_ended_.load();
}

void board_data::isLastDataReceived(bool& received) {
    VXN_LOG("Global", TRC) << "isLastDataReceived";
    received = last_data_received_.load();
}

// --- Inspection -------------------------------------------------------------------

std::size_t board_data::wave_fill() const {
    // These inspection reads take the lock without a time limit, unlike the exported reads.
    lock l = lock_blocking();
    return wave_fill_;
}

std::size_t board_data::wave_samples() const {
    lock l = lock_blocking();
    return wave_.size();
}

std::deque<spectrum<unsigned long>> board_data::spectra_snapshot() const {
    lock l = lock_blocking();
    // Returns a copy, so the caller can inspect it after the lock is released.
    return spectra_;
}

std::size_t board_data::list_size() const {
    lock l = lock_blocking();
    return list_.size();
}

std::size_t board_data::list_capacity() const {
    lock l = lock_blocking();
    return list_.capacity();
}

std::size_t board_data::list_wave_size() const {
    lock l = lock_blocking();
    return list_wave_.size();
}

uint32_t board_data::last_packet_count() const {
    lock l = lock_blocking();
    return last_packet_count_;
}
