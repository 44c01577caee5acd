/*
 * Keeps one board's decoded acquisition data and hands it out to readers. Decoder-side Update
 * calls take a payload and check it against the mode chosen by select_mode. They decode it with
 * the decoders helpers into a spectrum deque (single or map spectra), the waveform buffer, or the
 * list and list-wave stores, and the get readers copy or remove what is stored. Stores and map
 * decoding state sit under data_mutex_, taken with a bounded wait on the update and read paths and
 * a plain blocking lock in settings and inspection. Mode, depth, flags and list counts are atomics
 * read without it, and two static counters sum list data over every board_data.
 */
#include "board_data.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Boost_Log.h"
#include "VXN_DPP.h"
#include "acquisition_modes.h"

namespace {

// The lock refusal of the bounded waits. Nothing has been changed when it
// throws.
[[noreturn]] void refuse_lock() {
    throw data_lock_timeout();
}

// A spectrum or waveform payload that cannot be stored in time is lost.
[[noreturn]] void drop_payload() {
    VXN_LOG("Functions", ERR) << "Functions. Update data lock error. Data will be lost.";
    refuse_lock();
}
// A list payload is never dropped: it waits another slice.
void wait_again() {
    // Only logs and returns; unlike drop_payload, it does not throw.
    VXN_LOG("Functions", ERR) << "Functions. Update data lock error.";
}

// What was wrong with a payload: the code for the caller, then the log record.
void report(update_outcome& found, error_code code, const char* text) {
    // The code goes into the outcome before the log record. Callers keep processing the payload
    // after a report.
    found.add(code);
    VXN_LOG("Functions", ERR) << text;
}
void report_payload_length(update_outcome& found) {
    report(found, EC_PAYLOAD_LENGTH, "Functions. Incorrect payload length.");
}
void report_truncated_packet(update_outcome& found) {
    report(found, EC_PAYLOAD_LENGTH, "Functions. Received list mode incomplete statistics packet.");
}
void report_memory_full(update_outcome& found) {
    report(found, EC_HW_MEMORY_FULL, "Functions. Hardware memory went full during acquisition.");
}

// List statistics: only the fields a list read owns are written.
void put_list_stats(adv_stats& out, const stats_block& b) {
    out.reserved = 0;
    b.put(out);
}

// Events go from the decoder to the list stores in blocks of this many.
constexpr std::size_t block_values = 512;

}  // namespace

// --- Construction and settings ----------------------------------------------

board_data::board_data() : board_data(board_data_options{}) {}

// The waveform starts as 4096 zero samples and the mode as NORMAL_MODE; the lock wait and the
// list-wave limit come from the options.
board_data::board_data(const board_data_options& options)
    : lock_wait_(options.lock_wait),
      list_wave_limit_(options.list_wave_limit),
      mode_(acquisition_mode::NORMAL_MODE),
      wave_size_(4096),
      wave_(4096, 0) {}

uint32_t board_data::list_wave_capacity(uint32_t length) {
    // Computed exactly this way, the reduction to 32 bits included: it is
    // what puts the ceiling at about 48.7 million values (390 MB) instead of
    // about 250 million. Widened before the + 1 so that no length divides by 0.
    const uint64_t units = uint64_t{length} + 1;
    // Length 9 gives 10 units, 1,600,000,000 bytes and 25,000,000 values. Length 0 gives
    // 16,000,000,000 bytes, which as 32 bits is 3,115,098,112, so 48,673,408 values.
    const uint64_t whole = 16000000000ULL / units;
    const auto bytes =
        static_cast<uint64_t>(static_cast<double>(whole) * static_cast<double>(units));
    return static_cast<uint32_t>(bytes) >> 6;
}

void board_data::select_mode(unsigned short mode) {
    blocking_lock l(data_mutex_);
    // A waveform acquisition keeps the spectra, so that they can still be read
    // after looking at the input signal.
    if (mode != acquisition_mode::ANALOG_MODE) {
        clear_spectra_locked();
        last_data_received_ = false;
    }
    // Every mode change empties the list stores and zeroes the waveform. mode_ is also rewritten
    // by the updates, but selected_mode_ is set only here and decides which payloads are kept.
    clear_list_stores_locked();
    clear_waveform_locked();
    mode_ = mode;
    selected_mode_ = mode;
}

bool board_data::from_another_acquisition_locked(unsigned short kind, std::size_t size) const {
    // Nothing is dropped while no mode is selected or DIGITAL_MODE is selected. Map payloads
    // belong to either map mode, and any other kind must match exactly. With LIST_MODE selected, a
    // waveform payload (kind 3) is logged and dropped, and its update returns an empty outcome.
    if (!selected_mode_ || *selected_mode_ == acquisition_mode::DIGITAL_MODE)
        return false;
    const unsigned short selected = *selected_mode_;
    const bool belongs = kind == acquisition_mode::MAP_NORMAL_MODE
                             ? selected == acquisition_mode::MAP_NORMAL_MODE ||
                                   selected == acquisition_mode::MAP_TRIGGER_MODE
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
    blocking_lock l(data_mutex_);
    depth_ = depth;
    // Swapping with an empty deque frees the storage as well as the spectra. Unlike
    // clear_spectra_locked, this leaves map_state_ as it was.
    std::deque<spectrum<unsigned long>>().swap(spectra_);
}

void board_data::resize_waveform(std::size_t samples) {
    blocking_lock l(data_mutex_);
    // Resizing keeps the samples up to the new size and zero-fills any added ones; the fill
    // position restarts at 0.
    wave_.resize(samples, 0);
    wave_fill_ = 0;
    wave_size_ = samples;
}

void board_data::set_list_wave_length(uint32_t length) {
    // Stored without the data lock. UpdateListWaveData loads it once per payload, so a new length
    // applies from the next payload.
    list_wave_length_ = length;
}

void board_data::set_gating_mode(uint32_t code) {
    // Also stored without the lock. apply_map_record loads it per record, and map_statistics loads
    // it at read time, so stored spectra are reported by the current gating mode.
    gating_mode_ = code;
}

void board_data::start_flags() {
    // Only the flags are reset; stored data is left for clear or select_mode to remove.
    last_data_received_ = false;
    transmission_ended_ = false;
    loss_ = false;
    flag_ = EC_NONE;
}

void board_data::note_flags(const update_outcome& found) {
    // Only memory-full and missed-spectrum codes are kept, and the last such run wins: a missed
    // spectrum followed by a full memory leaves EC_HW_MEMORY_FULL. An outcome without either code
    // leaves flag_ unchanged.
    for (const update_outcome::run& r : found.runs())
        if (r.code == EC_HW_MEMORY_FULL || r.code == EC_MISSED_SPECTRUM)
            flag_ = r.code;
}

void board_data::clear() {
    // Unlike select_mode, this always clears the spectra and also resets loss_ and flag_; the mode
    // stays.
    blocking_lock l(data_mutex_);
    clear_spectra_locked();
    last_data_received_ = false;
    loss_ = false;
    flag_ = EC_NONE;
    clear_list_stores_locked();
    clear_waveform_locked();
}

void board_data::clear_spectra_locked() {
    std::deque<spectrum<unsigned long>>().swap(spectra_);
    // Boards count their records from the start of each acquisition; keeping
    // the last count of the previous one would report its first record as
    // missed data.
    map_state_ = decoders::map_state{};
}

void board_data::clear_list_stores_locked() {
    list_.clear();
    list_id_ = 0;
    list_stats_ = stats_block{};
    list_wave_.clear();
    list_wave_id_ = 0;
    list_wave_stats_ = stats_block{};
    // Publishing after the clear takes this board's values out of the shared totals.
    publish_list_counts();
}

void board_data::clear_waveform_locked() {
    std::fill(wave_.begin(), wave_.end(), uint16_t{0});
    wave_fill_ = 0;
}

// Shared by every board_data: the values held in all list stores, and how many list stores are
// non-empty.
std::atomic<std::size_t> board_data::all_list_values_{0};
std::atomic<std::size_t> board_data::list_stores_in_use_{0};

board_data::~board_data() {
    // Takes back exactly what the last publish_list_counts added, so the totals stay right only if
    // every change of list_ was published.
    const std::size_t held = list_count_.load();
    all_list_values_ -= held;
    if (held != 0)
        --list_stores_in_use_;
}

void board_data::publish_list_counts() {
    // The new size is added before the old one is subtracted, so the total never dips below the
    // other boards' share. Going from 100 to 40 values adds 40, then takes 100. The store count
    // changes only when a size crosses zero, and the list-wave size is published but not summed.
    const std::size_t now = list_.size();
    // Under the data lock, so the changes of one board add up in order;
    // other boards' come in between, which the sums do not mind.
    all_list_values_ += now;
    const std::size_t before = list_count_.exchange(now);
    all_list_values_ -= before;
    if (before == 0 && now != 0)
        ++list_stores_in_use_;
    else if (before != 0 && now == 0)
        --list_stores_in_use_;
    list_wave_count_ = list_wave_.size();
}

std::unique_lock<vxn::TimedMutex> board_data::hold_data_lock() {
    // A plain blocking lock with no bounded wait; the data stays locked for as long as the caller
    // keeps the returned lock.
    return std::unique_lock<vxn::TimedMutex>(data_mutex_);
}

// --- Spectrum and map payloads ---------------------------------------------------

void board_data::add_bins(spectrum<unsigned long>& s, const unsigned char* bin_words,
                          unsigned int depth) {
    // Values are added into the spectrum's bins, not written over them, so successive records
    // accumulate.
    decoders::for_each_bin(bin_words, depth,
                           [&s](unsigned int bin, uint32_t value) { s.add(bin, value); });
}

update_outcome board_data::UpdateSingleSpectData(byte_view bytes) {
    VXN_LOG("Functions", DBG)
        << "Functions. Updating internal spectrum object with new data. Size: " << bytes.size()
        << ".";
    // On a lock timeout, drop_payload throws and the payload is lost.
    data_lock l(data_mutex_, lock_wait_, drop_payload);
    update_outcome found;
    if (from_another_acquisition_locked(acquisition_mode::NORMAL_MODE, bytes.size()))
        return found;
    mode_ = acquisition_mode::NORMAL_MODE;
    VXN_LOG("Functions", DBG) << "Functions. Single spectrum mode.";

    const unsigned int depth = depth_.load();
    const decoders::spectrum_records records(bytes.data(), bytes.size(), depth);
    // A length error is recorded, but the whole records found are still applied.
    if (records.length_error()) {
        report_payload_length(found);
    }
    for (std::size_t i = 0; i < records.count(); ++i) {
        const decoders::spectrum_record r = records[i];
        const decoders::record_header& h = r.header;
        // Only the first record creates a spectrum; later records all go into the same back
        // spectrum until it is cleared. Each header's count is checked against the packet count
        // stored from the record before.
        if (spectra_.empty()) {
            VXN_LOG("Functions", DBG) << "Functions. First spectra added in the queue.";
            spectra_.emplace_back(depth);
        } else {
            const decoders::count_check count =
                decoders::check_count(spectra_.back().packet_count, h.packet_count);
            if (count.missed) {
                found.add(EC_MISSED_SPECTRUM);
                VXN_LOG("Functions", ERR)
                    << "Functions. Missed spectra. Expected ID: " << count.expected
                    << ". Actual: " << h.packet_count;
            }
        }
        spectrum<unsigned long>& s = spectra_.back();
        s.packet_count = h.packet_count;
        s.spectrum_id = h.spectrum_id;
        s.current = h.stats;
        // Only the low 24 bits of word8 are kept here; map records keep the full word.
        s.header_word8 = h.word8 & 0x00FFFFFF;
        s.header_word9 = h.word9;
        s.header_word10 = h.word10;
        s.header_word11 = h.word11;
        s.header_word12 = h.word12;
        s.header_word13 = h.word13;
        // The flags follow the last record of the payload.
        last_data_received_ = h.last_data();
        transmission_ended_ = h.transmission_ended();
        add_bins(s, r.bin_words, depth);
    }
    VXN_LOG("Functions", TRC) << "Functions. Updated data.";
    note_flags(found);
    return found;
}

void board_data::open_map_spectrum(const stats_block& start, unsigned int depth, uint16_t id) {
    // The previous newest spectrum is marked complete before the new one is pushed, so only the
    // back of the deque can be incomplete.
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

void board_data::save_map_record(const decoders::record_header& h, const unsigned char* bin_words,
                                 unsigned int depth) {
    if (spectra_.empty()) {
        return;  // every table opens a spectrum before it saves into an empty store
    }
    // The record sets the end statistics; the start was set when the spectrum was opened, and
    // map_statistics reports the difference.
    spectrum<unsigned long>& s = spectra_.back();
    s.packet_count = h.packet_count;
    s.spectrum_id = h.spectrum_id;
    s.end = h.stats;
    s.header_word8 = h.word8;
    s.next_aux = h.next_aux;
    s.curr_aux = h.curr_aux;
    s.header_word9 = h.word9;
    s.header_word10 = h.word10;
    s.header_word11 = h.word11;
    s.header_word12 = h.word12;
    s.header_word13 = h.word13;
    add_bins(s, bin_words, depth);
}

void board_data::apply_map_record(std::size_t index, const unsigned char* record,
                                  unsigned int depth, update_outcome& found) {
    const uint32_t gating = gating_mode_.load();
    // decode_map_record gets the gating mode, the state kept from the last record and a view of
    // the store (empty or not, newest id). It returns the store actions to perform and the next
    // state.
    const decoders::map_store_view store{
        spectra_.empty(), spectra_.empty() ? uint16_t{0} : spectra_.back().spectrum_id};
    const decoders::map_step step = decoders::decode_map_record(record, gating, map_state_, store);
    const decoders::record_header& h = step.header;
    // previous refers into map_state_, so map_state_ must be replaced only after the actions that
    // open spectra at it have run, as the last line does.
    const stats_block& previous = map_state_.previous_start;
    const bool last = h.last_data();

    last_data_received_ = last;
    transmission_ended_ = h.transmission_ended();
    if (h.record_memory_full()) {
        report_memory_full(found);
    }
    VXN_LOG("Functions", INF)
        << "Payload - Gate: " << gating << " - CurrentCount: " << h.packet_count
        << " - CurrSpectrumID: " << h.spectrum_id << " - NextAuxState: " << unsigned{h.next_aux}
        << " - CurrAuxState: " << unsigned{h.curr_aux} << " - LastData: " << (last ? 1 : 0)
        << " - tstart_timestamp: " << static_cast<double>(previous.time) * 0.001
        << " ms - tend_timestamp: " << static_cast<double>(step.start.time) * 0.001
        << " ms - Tperiod: "
        << (static_cast<double>(step.start.time) - static_cast<double>(previous.time)) * 0.001
        << " ms - ZeroCounts: " << h.stats.zerocounts << ".";
    if (step.count.missed) {
        found.add(EC_MISSED_SPECTRUM);
        // The count compared against, which is also the newest spectrum's
        // whenever the previous record was saved; in the gated modes the
        // newest spectrum may lag behind or not exist at all.
        VXN_LOG("Functions", ERR) << "Functions. Missed spectra. i: " << index
                                  << ". Expected ID: " << step.count.expected
                                  << ". Actual: " << h.packet_count;
    }
    const unsigned char* const bin_words = record + decoders::header_bytes;
    // Actions run in the order the decoder gave them; any character other than the three named
    // ones completes the newest spectrum.
    for (const char* a = step.actions; *a != '\0'; ++a) {
        switch (*a) {
            case decoders::open_at_previous:
                open_map_spectrum(previous, depth, h.spectrum_id);
                break;
            case decoders::open_at_this:
                open_map_spectrum(step.start, depth, h.spectrum_id);
                break;
            case decoders::save_record:
                save_map_record(h, bin_words, depth);
                break;
            default:  // complete_newest
                complete_newest();
                break;
        }
    }
    map_state_ = step.next;
}

update_outcome board_data::UpdateMapData(byte_view bytes) {
    VXN_LOG("Functions", DBG) << "Functions. Updating internal map objects with new data. Size: "
                              << bytes.size() << ".";
    data_lock l(data_mutex_, lock_wait_, drop_payload);
    update_outcome found;
    // Unlike the other updates, this one does not set mode_, so the map mode chosen by select_mode
    // stays.
    if (from_another_acquisition_locked(acquisition_mode::MAP_NORMAL_MODE, bytes.size()))
        return found;
    VXN_LOG("Functions", DBG) << "Functions. Multiple spectra mode.";

    const unsigned int depth = depth_.load();
    const decoders::spectrum_records records(bytes.data(), bytes.size(), depth);
    if (records.length_error()) {
        report_payload_length(found);
    }
    const std::size_t record_bytes = decoders::spectrum_record_bytes(depth);
    for (std::size_t i = 0; i < records.count(); ++i) {
        // Record i starts at i times the record size for the current depth.
        apply_map_record(i, bytes.data() + i * record_bytes, depth, found);
    }
    VXN_LOG("Functions", TRC) << "Functions. Updated data.";
    note_flags(found);
    return found;
}

// --- Waveform, list and list-wave payloads ---------------------------------------

update_outcome board_data::UpdateWaveData(byte_view bytes) {
    VXN_LOG("Functions", DBG) << "Functions. Updating internal wave object with new data. Size: "
                              << bytes.size() << ".";
    data_lock l(data_mutex_, lock_wait_, drop_payload);
    if (from_another_acquisition_locked(acquisition_mode::ANALOG_MODE, bytes.size()))
        return {};
    mode_ = acquisition_mode::ANALOG_MODE;
    VXN_LOG("Functions", TRC) << "Functions. Waveform mode.";
    // Decoding continues from the saved fill position and returns the new one, so one waveform can
    // span several payloads.
    wave_fill_ = decoders::decode_waveform(bytes.data(), bytes.size(), wave_.data(), wave_.size(),
                                           wave_fill_);
    VXN_LOG("Functions", TRC) << "Functions. Waveform updated.";
    // Nothing of a waveform payload counts as a fault: what does not fit the
    // buffer is dropped without a code.
    return {};
}

update_outcome board_data::UpdateListData(byte_view bytes) {
    VXN_LOG("Functions", DBG) << "Functions. Updating internal lsit object with new data. Size: "
                              << bytes.size() << ".";
    // On a lock timeout, wait_again only logs and the payload is not dropped.
    data_lock l(data_mutex_, lock_wait_, wait_again);
    update_outcome found;
    if (from_another_acquisition_locked(acquisition_mode::LIST_MODE, bytes.size()))
        return found;
    mode_ = acquisition_mode::LIST_MODE;
    VXN_LOG("Functions", TRC) << "Functions. List mode.";

    decoders::list_scanner scan(bytes.data(), bytes.size());
    if (scan.length_error()) {
        report_payload_length(found);
    }
    // Decoded straight into the store's last block: a full-rate stream is
    // not copied once more on its way.
    for (bool more = true; more;) {
        // tail_room gives the free space of the store's last block; the scanner decodes values
        // into it and commit keeps that many. A truncated packet is reported and ends the payload.
        const auto room = list_.tail_room();
        const decoders::list_item item = scan.next(room.first, room.second);
        switch (item.kind) {
            case decoders::list_item::values:
                list_.commit(item.count);
                break;
            case decoders::list_item::statistics:
                last_data_received_ = item.last_data;
                list_id_ = item.header.spectrum_id;
                list_stats_ = item.header.stats;
                if (item.header.packet_memory_full()) {
                    report_memory_full(found);
                }
                VXN_LOG("Functions", TRC)
                    << "Functions. Received list statistics and updated internal objects.";
                break;
            case decoders::list_item::truncated:
                report_truncated_packet(found);
                more = false;
                break;
            default:  // end
                more = false;
                break;
        }
    }
    list_.release_unused_tail();
    // Until the board's last data, an emptied store keeps its reserve.
    list_.streaming(!last_data_received_);
    // The new size reaches the shared totals and the count that readers check without the lock.
    publish_list_counts();
    note_flags(found);
    return found;
}

update_outcome board_data::UpdateListWaveData(byte_view bytes) {
    VXN_LOG("Functions", DBG)
        << "Functions. Updating internal list wave object with new data. Size: " << bytes.size()
        << ".";
    data_lock l(data_mutex_, lock_wait_, wait_again);
    update_outcome found;
    if (from_another_acquisition_locked(acquisition_mode::LIST_WAVE_MODE, bytes.size()))
        return found;
    mode_ = acquisition_mode::LIST_WAVE_MODE;
    VXN_LOG("Functions", TRC) << "Functions. List Wave mode.";

    const uint32_t length = list_wave_length_.load();
    decoders::list_wave_scanner scan(bytes.data(), bytes.size(), length);
    if (scan.length_error()) {
        report_payload_length(found);
    }
    // An explicit limit from the options wins over the capacity computed from the waveform length.
    const uint32_t limit = list_wave_limit_ ? *list_wave_limit_ : list_wave_capacity(length);
    // The store's count is compared at 32 bits, as the ceiling is.
    const auto room = [&]() REQUIRES(data_mutex_) -> std::size_t {
        const auto held = static_cast<uint32_t>(list_wave_.size());
        return held < limit ? limit - held : 0;
    };
    // Unlike the list store, values are decoded into this local block and then appended.
    unsigned long block[block_values];
    for (bool more = true; more;) {
        const decoders::list_item item =
            scan.next(block, std::min<std::size_t>(block_values, room()));
        switch (item.kind) {
            case decoders::list_item::values:
                list_wave_.append(block, item.count);
                break;
            case decoders::list_item::statistics:
                list_wave_id_ = item.header.spectrum_id;
                list_wave_stats_ = item.header.stats;
                if (item.header.packet_memory_full()) {
                    report_memory_full(found);
                }
                VXN_LOG("Functions", TRC)
                    << "Functions. Received list statistics and updated internal objects.";
                break;
            case decoders::list_item::dropped:
                // A full store drops whole waveforms rather than single units,
                // so that what it keeps afterwards still starts at a waveform.
                VXN_LOG("Functions", TRC)
                    << "Functions. Maximum data in queue overcame. Discard next data.";
                found.add(EC_QUEUE_FULL);
                break;
            case decoders::list_item::truncated:
                report_truncated_packet(found);
                more = false;
                break;
            default:  // end
                more = false;
                break;
        }
    }
    publish_list_counts();
    note_flags(found);
    return found;
}

// --- Reads ----------------------------------------------------------------------

std::size_t board_data::complete_spectra_locked() const {
    if (spectra_.empty()) {
        return 0;
    }
    // Three spectra whose newest is still filling count as 2.
    return spectra_.size() - (spectra_.back().complete ? 0 : 1);
}

adv_stats board_data::map_statistics(const spectrum<unsigned long>& s) const {
    adv_stats out{};
    out.reserved = 0;
    // Counters are the end statistics minus the start, so each map point reports only its own
    // interval: start time 1000 and end time 1500 give period 500 and time 1500.
    const stats_block over_point = s.end - s.start;
    out.time = s.end.time;
    out.period = static_cast<uint32_t>(over_point.time);
    stats_block::copy_counters(out, over_point);
    out.header_word9 = s.header_word9;
    // Only the low 12 bits of word8 are reported.
    out.header_word8 = s.header_word8 & 0xFFF;
    const uint8_t next = s.next_aux != 0 ? 1 : 0;
    const uint8_t curr = s.curr_aux != 0 ? 1 : 0;
    // Trigger modes fill flags 0 and 1 with the next and current aux states, and FreeRunning fills
    // flags 2 and 3 with current and next. Any other mode gives flag 2 the current state and flag
    // 3 its inverse.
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
    // Each bin keeps only its low 16 bits: 70000 becomes 4464.
    const std::size_t n = std::min<std::size_t>(depth, s.bins.size());
    for (std::size_t k = 0; k < n; ++k) {
        dest[k] = static_cast<unsigned short>(s.bins[k] & 0xFFFF);
    }
    std::fill(dest + n, dest + depth, static_cast<unsigned short>(0));
}

void board_data::getLiveData(unsigned long* data, unsigned int& spectrum_id, adv_stats& stats,
                             unsigned int& size) {
    // mode_ is read without the lock.
    switch (mode_.load()) {
        case acquisition_mode::NORMAL_MODE: {
            const unsigned int depth = depth_.load();
            // On a size mismatch, the needed size is written back before the throw, so the caller
            // can retry with it.
            if (size != depth) {
                size = depth;
                throw std::out_of_range("getData: spectra_size");
            }
            data_lock l(data_mutex_, lock_wait_, refuse_lock);
            // With nothing to show, the caller's buffer is zeroed before no_data_yet is thrown.
            if (spectra_.empty()) {
                std::fill(data, data + depth, 0UL);
                throw no_data_yet("getData: no spectrum available");
            }
            // The front spectrum is copied and left in place, with zeros for any bins it lacks.
            // Its stats are the running total plus the current block.
            const spectrum<unsigned long>& s = spectra_.front();
            const std::size_t n = std::min<std::size_t>(depth, s.bins.size());
            std::copy_n(s.bins.begin(), n, data);
            std::fill(data + n, data + depth, 0UL);
            spectrum_id = s.spectrum_id;
            (s.total + s.current).put(stats);
            return;
        }
        case acquisition_mode::LIST_MODE:
            VXN_LOG("Global", TRC) << "GetLiveData List mode.";
            read_list_values(false, data, spectrum_id, stats, size);
            return;
        case acquisition_mode::LIST_WAVE_MODE:
            VXN_LOG("Global", TRC) << "GetLiveData List mode.";
            read_list_values(true, data, spectrum_id, stats, size);
            return;
        default:
            throw std::domain_error("getAvailableData: wrong acquisition mode.");
    }
}

void board_data::getLiveListWaveData(unsigned long* data, unsigned long* /*second_data*/,
                                     unsigned int& spectrum_id, adv_stats& stats,
                                     unsigned int& size) {
    // Only list-wave mode is served, through the same path as getLiveData.
    if (mode_.load() != acquisition_mode::LIST_WAVE_MODE) {
        throw std::domain_error("getAvailableData: wrong acquisition mode.");
    }
    VXN_LOG("Global", TRC) << "GetLiveData List Wave mode. Requested data:" << size;
    read_list_values(true, data, spectrum_id, stats, size);
}

void board_data::read_list_values(bool from_list_wave, unsigned long* data,
                                  unsigned int& spectrum_id, adv_stats& stats, unsigned int size) {
    // size is checked against the published count before locking. A request for more than is held
    // throws out_of_range, an empty store throws no_data_yet, and size 0 with data held passes.
    const std::size_t held = (from_list_wave ? list_wave_count_ : list_count_).load();
    if (size > held) {
        throw std::out_of_range("getData: data number");
    }
    if (held == 0) {
        throw no_data_yet("getData: no spectrum available");
    }
    VXN_LOG("Global", TRC) << "Getting mutex.";
    data_lock l(data_mutex_, lock_wait_, [] {
        VXN_LOG("Global", TRC) << "Mutex error List mode.";
        refuse_lock();
    });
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
    // Publishing after the read makes the totals and counts reflect the values taken.
    publish_list_counts();
}

void board_data::getWaveData(unsigned short* data, unsigned int& size) {
    const unsigned short mode = mode_.load();
    if (mode != acquisition_mode::ANALOG_MODE && mode != acquisition_mode::DIGITAL_MODE) {
        throw std::domain_error("getAvailableData: wrong acquisition mode.");
    }
    // As in getLiveData, a wrong size is corrected in place and thrown back, once before and once
    // after taking the lock.
    if (size != wave_size_.load()) {
        size = static_cast<unsigned int>(wave_size_.load());
        throw std::out_of_range("getData: spectra_size");
    }
    data_lock l(data_mutex_, lock_wait_, refuse_lock);
    // The buffer may have been resized between the check and the lock.
    if (size != wave_.size()) {
        size = static_cast<unsigned int>(wave_.size());
        throw std::out_of_range("getData: spectra_size");
    }
    // All but the last slot are copied, so a 4096-sample buffer gives 4095 samples.
    if (!wave_.empty()) {
        std::copy_n(wave_.begin(), wave_.size() - 1, data);
    }
}

void board_data::getAvailableData(unsigned int& available) {
    VXN_LOG("Global", TRC) << "GetAvailableData.";
    data_lock l(data_mutex_, lock_wait_, [] {
        VXN_LOG("Global", TRC) << "GetAvailableData Mutex error.";
        refuse_lock();
    });
    VXN_LOG("Global", TRC) << "GetAvailableData Mutex retrieved.";
    switch (mode_.load()) {
        case acquisition_mode::ANALOG_MODE:
            // Counted with the unused last slot, so a full buffer reports its
            // size; a buffer without samples has nothing to offer.
            available = wave_.empty() ? 0 : static_cast<unsigned int>(wave_fill_ + 1);
            break;
        case acquisition_mode::LIST_MODE:
            available = static_cast<unsigned int>(list_.size());
            break;
        case acquisition_mode::LIST_WAVE_MODE:
            available = static_cast<unsigned int>(list_wave_.size());
            break;
        case acquisition_mode::DIGITAL_MODE:
            throw std::domain_error("getAvailableData: wrong acquisition mode.");
        default:
            // The spectrum and map modes report complete spectra only.
            available = static_cast<unsigned int>(complete_spectra_locked());
            break;
    }
}

void board_data::getAllData(unsigned short* data, unsigned int* spectrum_ids, adv_stats* stats,
                            unsigned int& size, unsigned int& count) {
    // Normal, analog, list and digital modes are refused; every other mode goes on.
    switch (mode_.load()) {
        case acquisition_mode::NORMAL_MODE:
        case acquisition_mode::ANALOG_MODE:
        case acquisition_mode::LIST_MODE:
        case acquisition_mode::DIGITAL_MODE:
            throw std::domain_error("getAllData: wrong acquisition mode.");
        default:
            break;
    }
    const unsigned int depth = depth_.load();
    if (size != depth) {
        size = depth;
        throw std::out_of_range("getAllData: spectra_size");
    }
    const unsigned int wanted = count;
    {
        data_lock l(data_mutex_, lock_wait_, refuse_lock);
        if (spectra_.empty()) {
            // The caller's buffer holds count x size entries: none when count is 0.
            if (wanted > 0) {
                std::fill(data, data + depth, static_cast<unsigned short>(0));
            }
            throw no_data_yet("getData: no spectrum available");
        }
        // The request is checked under one lock against the complete spectra: asking for 5 with 3
        // complete throws out_of_range before anything is copied.
        if (wanted > complete_spectra_locked()) {
            throw std::out_of_range("getAllData: spectra_number");
        }
    }
    // One lock per spectrum, so that the decoders, which give up after a
    // bounded wait, are never held up for a whole batch.
    unsigned int handed = 0;
    // Spectrum i goes to data + i * depth and is then removed. If the lock cannot be had, count is
    // set to what was handed out before the throw. Once the deque empties, a swap frees its
    // storage.
    for (unsigned int i = 0; i < wanted; ++i) {
        data_lock l(data_mutex_, lock_wait_, [&] {
            count = handed;
            refuse_lock();
        });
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
            std::deque<spectrum<unsigned long>>().swap(spectra_);
        }
    }
    // count ends as the number actually handed out, which can be less than asked when another
    // reader took spectra meanwhile.
    count = handed;
}

void board_data::getLiveDataMap(unsigned short* data, unsigned int& spectrum_id, adv_stats& stats,
                                unsigned int& size) {
    switch (mode_.load()) {
        case acquisition_mode::NORMAL_MODE:
        case acquisition_mode::ANALOG_MODE:
        case acquisition_mode::LIST_MODE:
        case acquisition_mode::DIGITAL_MODE:
            throw std::domain_error("getLiveDataMap: wrong acquisition mode.");
        default:
            break;
    }
    const unsigned int depth = depth_.load();
    if (size != depth) {
        size = depth;
        throw std::out_of_range("getLiveDataMap: spectra_size");
    }
    data_lock l(data_mutex_, lock_wait_, refuse_lock);
    // The newest spectrum may still be filling; the one before it is complete.
    if (spectra_.size() < 2) {
        throw no_data_yet("getLiveDataMap: no spectrum available");
    }
    // The second newest spectrum is copied and kept in the store: with 5 stored, that is index 3.
    const spectrum<unsigned long>& s = spectra_[spectra_.size() - 2];
    copy_bins_16(s, data, depth);
    spectrum_id = s.spectrum_id;
    stats = map_statistics(s);
}

void board_data::isTransmissionEnded(bool& ended) {
    VXN_LOG("Global", TRC) << "isTransmissionEnded";
    // Read from the atomic without taking the data lock.
    ended = transmission_ended_.load();
}

void board_data::isLastDataReceived(bool& received) {
    VXN_LOG("Global", TRC) << "isLastDataReceived";
    received = last_data_received_.load();
}

// --- Inspection -------------------------------------------------------------------

std::size_t board_data::wave_fill() const {
    // The inspection calls wait on the plain blocking lock, not the bounded one.
    blocking_lock l(data_mutex_);
    return wave_fill_;
}

std::size_t board_data::wave_samples() const {
    blocking_lock l(data_mutex_);
    return wave_.size();
}

std::deque<spectrum<unsigned long>> board_data::spectra_snapshot() const {
    blocking_lock l(data_mutex_);
    // Returns a copy of the whole deque, taken under the lock.
    return spectra_;
}

std::size_t board_data::list_size() const {
    blocking_lock l(data_mutex_);
    return list_.size();
}

std::size_t board_data::list_capacity() const {
    blocking_lock l(data_mutex_);
    return list_.capacity();
}

std::size_t board_data::list_wave_size() const {
    blocking_lock l(data_mutex_);
    return list_wave_.size();
}

uint32_t board_data::last_packet_count() const {
    blocking_lock l(data_mutex_);
    return map_state_.last_packet_count;
}
