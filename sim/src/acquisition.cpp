/*
 * Turns a board's acquisition registers into a data source that produces that board's frames over
 * simulated time. plan_from_registers decodes a BoardPlan, and make_source picks a source by mode.
 * A caller then drives the source with advance (emit everything due up to a time), next_due_us
 * (when to call again) and finish (close out with a final record). Each source that sends data
 * builds its frames through a FrameBuilder, which borrows a buffer from the FrameSink and pushes
 * it back with the counters it added; a refused push stops the source. BoardState carries the
 * board's random generator, cached spectrum shape, packet counter and list id.
 */
#include "vxnsim/acquisition.h"

#include <algorithm>
#include <cmath>

#include "vxnsim/records.h"
#include "vxnsim/wire.h"

namespace vxnsim {

namespace {

constexpr uint64_t never = BoardSource::never;
// Converts microseconds to the tick units used by list-event timestamps and by the gaps drawn in
// ListSource.
constexpr uint64_t ticks_per_us = 1000 / tick_ns;
// Spectrum-mode sources and waveforms need a finite rate; "as fast as
// possible" only changes how list data is paced.
constexpr double unpaced_nominal_rate = 1e6;
// A list frame is pushed once it reaches this many bytes; the same figure sizes each unpaced list
// block.
constexpr std::size_t frame_target = 64 * 1024;
// The most waveform samples sent in one frame, and so in one call to WaveformSource::advance.
constexpr unsigned waveform_chunk = 8192;
// Record length in triggered map mode, where aux edges rather than time end the points.
constexpr uint64_t triggered_record_us = 10000;

// Multiplies, returning never instead of wrapping when the product would pass it; a zero factor
// gives 0.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > never / a) {
        return never;
    }
    return a * b;
}

// Adds, saturating at never, so a never end time stays never.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > never - b ? never : a + b;
}

// Converts milliseconds to microseconds and treats 0 as fallback_ms: ms_or(0, 100) gives 100000.
uint64_t ms_or(uint32_t ms, uint32_t fallback_ms) {
    return uint64_t{ms ? ms : fallback_ms} * 1000;
}

// An infinite rate marks unpaced list data; spectrum and waveform sources still need a number, so
// they get the nominal rate.
double finite_rate(double rate) {
    return std::isfinite(rate) ? rate : unpaced_nominal_rate;
}

// Frame under construction: 8 header bytes reserved, payload appended.
class FrameBuilder {
  public:
    // Takes a buffer from the sink and reserves the header, which finish fills in once the payload
    // length is known; counters restart per frame. finish leaves the buffer empty, so begin must
    // come again before the next grow.
    void begin(FrameSink& sink) {
        buf_ = sink.take_buffer();
        buf_.resize(wire::header_size);
        delta_ = DataCounters{};
    }
    // Appends n zeroed bytes and returns where they start; the pointer is only good until the next
    // grow, since resize may move the buffer.
    uint8_t* grow(std::size_t n) {
        const std::size_t at = buf_.size();
        buf_.resize(at + n);
        return buf_.data() + at;
    }
    std::size_t size() const { return buf_.size(); }
    bool empty() const { return buf_.size() <= wire::header_size; }
    DataCounters& delta() { return delta_; }
    // A frame with no payload is dropped and counts as success. Otherwise the header gets the
    // payload length in 32-bit words, the frame is counted once, and buffer and counters go to the
    // sink; the result is whether the sink accepted them.
    bool finish(FrameSink& sink, uint8_t code, unsigned board) {
        if (empty()) {
            return true;
        }
        wire::encode_header(buf_.data(), code, static_cast<uint8_t>(board), 0,
                            static_cast<uint32_t>((buf_.size() - wire::header_size) / 4));
        delta_.frames = 1;
        const bool ok = sink.push(std::move(buf_), board, delta_);
        buf_.clear();
        delta_ = DataCounters{};
        return ok;
    }

  private:
    std::vector<uint8_t> buf_;
    DataCounters delta_;
};

// MORE_DATA is set on every record but the last; MEMORY_FULL mirrors the sink's state when the
// record is made.
uint8_t status_byte(bool last, FrameSink& sink) {
    return static_cast<uint8_t>((last ? 0 : status::MORE_DATA) |
                                (sink.memory_full() ? status::MEMORY_FULL : 0));
}

// Single spectrum and both map modes.
class SpectrumSource final : public BoardSource {
  public:
    // Aux levels are only sampled in triggered map or gated modes. half_aux_us_ rounds the aux
    // period up to a multiple of 20 ms and halves it: 45 ms gives (64 / 20) * 10 = 30 ms, a 60 ms
    // square wave.
    SpectrumSource(const BoardPlan& p, BoardState& st, const SourceSettings& s)
        : plan_(p),
          state_(st),
          shape_(st.shape(p.depth)),
          counters_(finite_rate(s.count_rate)),
          code_(p.mode == mode::NORMAL_MODE ? wire::DATA_SPECTRUM : wire::DATA_MAP),
          aux_driven_(p.mode == mode::MAP_TRIGGER_MODE || p.gating != gating::FreeRunning),
          half_aux_us_(uint64_t{(s.aux_period_ms + 19) / 20 * 10} * 1000) {
        // Normal mode ends at the acquisition time. Map normal splits each point into records of
        // at most 100 ms and ends after points points, or at the acquisition time when points is
        // 0. Triggered map uses fixed 10 ms records with no time limit.
        switch (p.mode) {
            case mode::NORMAL_MODE:
                record_us_ = ms_or(p.time_per_spectrum_ms, 100);
                end_us_ = p.acq_time_ms ? uint64_t{p.acq_time_ms} * 1000 : never;
                break;
            case mode::MAP_NORMAL_MODE:
                point_us_ = ms_or(p.time_per_spectrum_ms, 100);
                record_us_ = std::min<uint64_t>(point_us_, 100000);
                end_us_ = p.points ? sat_mul(p.points, point_us_)
                                   : (p.acq_time_ms ? uint64_t{p.acq_time_ms} * 1000 : never);
                break;
            default:  // triggered map: the auxiliary input ends the points
                record_us_ = triggered_record_us;
                end_us_ = never;
                break;
        }
    }

    // Emits one record for each boundary reached by now_us, in order; a refused push stops at once
    // and is reported as false.
    bool advance(uint64_t now_us, FrameSink& sink) override {
        while (!done_) {
            const uint64_t b = next_boundary();
            if (b > now_us) {
                break;
            }
            if (!emit(b, false, sink)) {
                return false;
            }
        }
        return true;
    }

    // Emits the last record, from the previous boundary to now_us (or to the previous boundary if
    // now_us is earlier), unless the last was already sent.
    bool finish(uint64_t now_us, FrameSink& sink) override {
        if (done_) {
            return true;
        }
        return emit(std::max(now_us, t_prev_), true, sink);
    }

    uint64_t next_due_us() const override { return done_ ? never : next_boundary(); }

  private:
    // Map normal takes the next multiple of record_us_ within the current point, cut at the
    // point's end: with point_us_ 250000, record_us_ 100000 and t_prev_ 200000 the point starts at
    // 0, the grid gives 300000 and the point end 250000 wins. Other modes take the next multiple
    // of record_us_ after t_prev_. Both are capped at end_us_.
    uint64_t next_boundary() const {
        uint64_t b;
        if (plan_.mode == mode::MAP_NORMAL_MODE) {
            const uint64_t point_start = t_prev_ / point_us_ * point_us_;
            b = point_start + ((t_prev_ - point_start) / record_us_ + 1) * record_us_;
            b = std::min(b, point_start + point_us_);
        } else {
            b = (t_prev_ / record_us_ + 1) * record_us_;
        }
        return std::min(b, end_us_);
    }

    // A square wave, low in even half periods and high in odd ones: with a half period of 30000 it
    // is low for 0 to 29999 and high for 30000 to 59999.
    bool aux_level(uint64_t t) const { return (t / half_aux_us_) % 2 == 1; }

    // Gating decides which transitions count: falling for falling trigger and gated high, both for
    // trigger on both, rising otherwise.
    bool counts_edge(bool curr, bool next) const {
        const bool rising = !curr && next;
        const bool falling = curr && !next;
        switch (plan_.gating) {
            case gating::TriggerFalling:
            case gating::GatedHigh:
                return falling;
            case gating::TriggerBoth:
                return rising || falling;
            default:
                return rising;
        }
    }

    // A record runs from t_prev_ to end. The aux levels are sampled at its last microsecond and at
    // end, so an edge is seen by the record that ends where the edge occurs.
    bool emit(uint64_t end, bool last, FrameSink& sink) {
        RecordHeader h;
        if (aux_driven_) {
            h.curr_aux = aux_level(end > 0 ? end - 1 : 0);
            h.next_aux = aux_level(end);
        }
        switch (plan_.mode) {
            case mode::NORMAL_MODE:
                h.spectrum_id = 0;
                break;
            case mode::MAP_NORMAL_MODE:
                // The id is the index of the point the record starts in, kept to 16 bits.
                h.spectrum_id = static_cast<uint16_t>(t_prev_ / point_us_);
                break;
            default:
                // The id is the edge count before this record; an edge at its end raises the
                // count, and reaching points (when non-zero) makes this the last record.
                h.spectrum_id = static_cast<uint16_t>(edges_);
                if (counts_edge(h.curr_aux, h.next_aux)) {
                    ++edges_;
                    if (plan_.points != 0 && edges_ >= plan_.points) {
                        last = true;
                    }
                }
                break;
        }
        last = last || end >= end_us_;
        // Expected counts are rate times duration: 1e5 counts/s over 100000 us gives a mean of
        // 10000.
        const double mean = counters_.output_rate() * static_cast<double>(end - t_prev_) * 1e-6;
        shape_.fill(state_.rng, mean, bins_);
        uint64_t record_counts = 0;
        // Each bin is capped at 0xFFFF before it is added to the totals.
        for (uint32_t c : bins_) {
            record_counts += std::min<uint32_t>(c, 0xFFFF);
        }
        measured_ += record_counts;
        // Packet count, stats and status are settled before the frame is started.
        h.packet_count = state_.next_packet_count(sink);
        h.stats = counters_.at(end, measured_);
        h.status = status_byte(last, sink);

        // Each spectrum or map record goes in a frame of its own.
        frame_.begin(sink);
        uint8_t* p = frame_.grow(spectrum_record_size(plan_.depth));
        encode_record_header(h, p);
        encode_bins(bins_.data(), plan_.depth, p + record_header_size);
        frame_.delta().bin_counts = record_counts;
        if (code_ == wire::DATA_SPECTRUM) {
            frame_.delta().spectrum_records = 1;
        } else {
            frame_.delta().map_records = 1;
        }
        t_prev_ = end;
        if (last) {
            done_ = true;
        }
        return frame_.finish(sink, code_, plan_.board);
    }

    BoardPlan plan_;
    BoardState& state_;
    const SpectrumShape& shape_;
    CounterModel counters_;
    uint8_t code_;
    bool aux_driven_;
    uint64_t half_aux_us_;
    uint64_t record_us_ = 100000;
    uint64_t point_us_ = 100000;
    uint64_t end_us_ = never;
    uint64_t t_prev_ = 0;
    uint64_t measured_ = 0;
    uint32_t edges_ = 0;
    std::vector<uint32_t> bins_;
    FrameBuilder frame_;
};

// List (0xD4) and list-wave (0xD5) data.
class ListSource final : public BoardSource {
  public:
    // Draws 16384 events once and reuses them as a ring. Each energy is a channel from a 4096-bin
    // shape times 16 plus a random 0 to 15; each gap is an exponential draw whose mean is one
    // second's ticks over the rate, at least 1 tick and capped at 4e9 to fit 32 bits.
    // block_events_ is how many events, each with its wave units, fit in frame_target, at least 1.
    ListSource(const BoardPlan& p, BoardState& st, const SourceSettings& s, bool with_waves)
        : plan_(p),
          state_(st),
          paced_(std::isfinite(s.count_rate)),
          counters_(finite_rate(s.count_rate)),
          code_(with_waves ? wire::DATA_LIST_WAVE : wire::DATA_LIST),
          wave_length_(with_waves ? p.wave_length : 0),
          stats_us_(ms_or(p.time_per_spectrum_ms, 100)),
          end_us_(p.acq_time_ms ? uint64_t{p.acq_time_ms} * 1000 : never),
          next_stats_us_(std::min(stats_us_, end_us_)) {
        const SpectrumShape& shape = st.shape(4096);
        const double mean_gap_ticks = 1e6 * ticks_per_us / counters_.output_rate();
        for (unsigned i = 0; i < ring_size; ++i) {
            const unsigned channel = shape.draw(st.rng);
            energy_[i] = static_cast<uint16_t>(channel * 16 + (st.rng.next() & 15));
            gap_[i] =
                static_cast<uint32_t>(std::min(1.0 + st.rng.exponential() * mean_gap_ticks, 4e9));
        }
        // The first event falls at the ring's last gap.
        next_ticks_ = gap_[ring_size - 1];
        const std::size_t per_event = unit_size * (1 + wave_length_);
        block_events_ = std::max<std::size_t>(1, frame_target / per_event);
        if (with_waves) {
            synth_ = std::make_unique<PulseSynth>(shape, counters_.output_rate(), p.decimation,
                                                  mix_seed(st.seed, p.board, 7));
            samples_.resize(wave_length_);
        }
    }

    // Output is limited to end_us_ even when now_us is later; the unpaced path fills one block per
    // call whatever the time.
    bool advance(uint64_t now_us, FrameSink& sink) override {
        if (done_) {
            return true;
        }
        frame_.begin(sink);
        const uint64_t target = std::min(now_us, end_us_);
        return paced_ ? advance_paced(target, sink) : advance_unpaced(target, sink);
    }

    // The final stats packet marks the list as finished; its time is never before the time already
    // reached.
    bool finish(uint64_t now_us, FrameSink& sink) override {
        if (done_) {
            return true;
        }
        frame_.begin(sink);
        put_stats(std::max(now_us, t_prev_), true, sink);
        return frame_.finish(sink, code_, plan_.board);
    }

    // Unpaced data is always due. Paced data is due at the next stats time or at the first
    // microsecond whose ticks pass the next event, because advance_paced only places events
    // strictly before the target's ticks.
    uint64_t next_due_us() const override {
        if (done_) {
            return never;
        }
        if (!paced_) {
            return 0;
        }
        return std::min(next_stats_us_, next_ticks_ / ticks_per_us + 1);
    }

  private:
    static constexpr unsigned ring_size = 16384;

    // Merges stats packets and events in time order; a stats packet goes first when its ticks are
    // not after the next event. Stats are placed only up to target, and the one at end_us_ is the
    // last and ends the loop. Frames are pushed as they reach frame_target and the remainder at
    // the end.
    bool advance_paced(uint64_t target, FrameSink& sink) {
        const uint64_t target_ticks = sat_mul(target, ticks_per_us);
        for (;;) {
            const uint64_t stats_ticks = sat_mul(next_stats_us_, ticks_per_us);
            if (next_stats_us_ <= target && stats_ticks <= next_ticks_) {
                const bool last = next_stats_us_ >= end_us_;
                put_stats(next_stats_us_, last, sink);
                if (last) {
                    break;
                }
                next_stats_us_ = std::min(sat_add(next_stats_us_, stats_us_), end_us_);
            } else if (next_ticks_ < target_ticks) {
                put_event(next_ticks_);
                next_ticks_ += gap_[ring_pos_];
            } else {
                break;
            }
            if (frame_.size() >= frame_target) {
                if (!frame_.finish(sink, code_, plan_.board)) {
                    return false;
                }
                frame_.begin(sink);
            }
        }
        t_prev_ = std::max(t_prev_, target);
        return frame_.finish(sink, code_, plan_.board);
    }

    // Places block_events_ events evenly over the time since the last call, in 16.16 fixed point:
    // 10 us and 4 events put them 2.5, 5, 7.5 and 10 us after t_prev_. A call at the same time as
    // the last puts every event on the same tick. Stats due by an event's tick come before it, and
    // the final one only once target reaches end_us_.
    bool advance_unpaced(uint64_t target, FrameSink& sink) {
        target = std::max(target, t_prev_);
        const uint64_t base = t_prev_ * ticks_per_us;
        // Events spread evenly over the real time since the last block.
        const uint64_t step = ((target - t_prev_) * ticks_per_us << 16) / block_events_;
        uint64_t acc = 0;
        for (std::size_t i = 0; i < block_events_; ++i) {
            acc += step;
            const uint64_t ticks = base + (acc >> 16);
            while (next_stats_us_ < end_us_ && next_stats_us_ * ticks_per_us <= ticks) {
                put_stats(next_stats_us_, false, sink);
                next_stats_us_ = std::min(sat_add(next_stats_us_, stats_us_), end_us_);
            }
            put_event(ticks);
        }
        t_prev_ = target;
        if (target >= end_us_) {
            put_stats(end_us_, true, sink);
        }
        return frame_.finish(sink, code_, plan_.board);
    }

    // Energies cycle through the ring. A list-wave event takes one unit plus one per sample, the
    // samples numbered from 0 and synthesized as a pulse at the event's channel (energy / 16).
    void put_event(uint64_t ticks) {
        const uint16_t energy = energy_[ring_pos_];
        ring_pos_ = (ring_pos_ + 1) % ring_size;
        uint8_t* p = frame_.grow(unit_size * (1 + wave_length_));
        encode_unit(make_list_event(energy, ticks), p);
        ++measured_;
        if (wave_length_ == 0) {
            ++frame_.delta().list_events;
            return;
        }
        synth_->pulse(energy / 16, samples_.data(), wave_length_);
        for (unsigned i = 0; i < wave_length_; ++i) {
            encode_unit(make_wave_unit(static_cast<uint16_t>(i), samples_[i]),
                        p + unit_size * (1 + i));
        }
        frame_.delta().listwave_units += 1 + wave_length_;
    }

    // Stats ids follow the board's list_id rather than a counter of this source; measured_ is the
    // number of events placed so far.
    void put_stats(uint64_t time_us, bool last, FrameSink& sink) {
        RecordHeader h;
        h.packet_count = state_.next_packet_count(sink);
        h.spectrum_id = state_.list_id++;
        h.stats = counters_.at(time_us, measured_);
        h.status = status_byte(last, sink);
        uint8_t* p = frame_.grow(stats_packet_size);
        if (code_ == wire::DATA_LIST) {
            encode_list_stats_packet(h, last, p);
            ++frame_.delta().list_stats;
        } else {
            encode_listwave_stats_packet(h, p);
            ++frame_.delta().listwave_stats;
        }
        if (last) {
            done_ = true;
        }
    }

    BoardPlan plan_;
    BoardState& state_;
    bool paced_;
    CounterModel counters_;
    uint8_t code_;
    unsigned wave_length_;
    uint64_t stats_us_;
    uint64_t end_us_;
    uint64_t next_stats_us_;
    uint64_t t_prev_ = 0;
    uint64_t next_ticks_ = 0;
    uint64_t measured_ = 0;
    std::size_t block_events_ = 1;
    unsigned ring_pos_ = 0;
    uint16_t energy_[ring_size];
    uint32_t gap_[ring_size];
    std::unique_ptr<PulseSynth> synth_;
    std::vector<uint16_t> samples_;
    FrameBuilder frame_;
};

// One waveform buffer: (WAVE_LENGTH + 1) x 16384 samples, then done.
class WaveformSource final : public BoardSource {
  public:
    // total_ is wave_length times 16384 samples.
    WaveformSource(const BoardPlan& p, BoardState& st, const SourceSettings& s)
        : plan_(p),
          total_(uint64_t{p.wave_length} * 16384),
          synth_(st.shape(4096), finite_rate(s.count_rate), p.decimation,
                 mix_seed(st.seed, p.board, 3)),
          samples_(waveform_chunk) {}

    // Ignores time: each call sends the next chunk of up to 8192 samples in its own frame, so a
    // wave length of 1 takes two calls.
    bool advance(uint64_t, FrameSink& sink) override {
        if (done_) {
            return true;
        }
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(waveform_chunk, total_ - sent_));
        synth_.samples(samples_.data(), n);
        frame_.begin(sink);
        encode_waveform(samples_.data(), n, frame_.grow(waveform_bytes(n)));
        frame_.delta().waveform_samples = n;
        sent_ += n;
        done_ = sent_ >= total_;
        return frame_.finish(sink, wire::DATA_WAVEFORM, plan_.board);
    }

    // Stops without sending the remaining samples.
    bool finish(uint64_t, FrameSink&) override {
        done_ = true;
        return true;
    }

    // Due at once while samples remain, so the caller keeps calling advance.
    uint64_t next_due_us() const override { return done_ ? never : 0; }

  private:
    BoardPlan plan_;
    uint64_t total_;
    uint64_t sent_ = 0;
    PulseSynth synth_;
    std::vector<uint16_t> samples_;
    FrameBuilder frame_;
};

// Modes that send nothing: the acquisition only lasts its time.
class SilentSource final : public BoardSource {
  public:
    explicit SilentSource(const BoardPlan& p)
        : end_us_(p.acq_time_ms ? uint64_t{p.acq_time_ms} * 1000 : never) {}
    // Done once now_us reaches the acquisition time; with no time set it lasts until finish.
    bool advance(uint64_t now_us, FrameSink&) override {
        done_ = now_us >= end_us_;
        return true;
    }
    bool finish(uint64_t, FrameSink&) override {
        done_ = true;
        return true;
    }
    uint64_t next_due_us() const override { return done_ ? never : end_us_; }

  private:
    uint64_t end_us_;
};

}  // namespace

// MODE_CONFIG holds the mode in bits 0 to 2 and the decimation in bits 3 to 7 plus 1 (1 to 32);
// depth is 1024 if bit 12 is set, else 2048 if bit 11, else 4096.
BoardPlan plan_from_registers(unsigned index, const Board& board) {
    BoardPlan p;
    p.board = index;
    const uint32_t mode_config = board.read(reg::MODE_CONFIG);
    p.mode = mode_config & 0x7;
    p.decimation = ((mode_config >> 3) & 0x1F) + 1;
    p.depth = (mode_config & (1u << 12)) ? 1024 : (mode_config & (1u << 11)) ? 2048 : 4096;
    // The low 11 bits plus 1, so 1 to 2048.
    p.wave_length = (board.read(reg::WAVE_LENGTH) & 0x7FF) + 1;
    const uint32_t map_gating = board.read(reg::MAP_GATING);
    // MAP_GATING holds the point count in bits 0 to 23, the gating in bits 25 to 27 (values past
    // GatedLow read as free running) and the disable flag in bit 31.
    p.points = map_gating & 0xFFFFFF;
    p.gating = (map_gating >> 25) & 0x7;
    if (p.gating > gating::GatedLow) {
        p.gating = gating::FreeRunning;
    }
    p.disabled = (map_gating >> 31) != 0;
    p.acq_time_ms = board.read(reg::ACQ_TIME);
    p.time_per_spectrum_ms = board.read(reg::TIME_PER_SPECTRUM);
    return p;
}

// Seeded from the chain seed and the board index, so each board draws its own stream.
BoardState::BoardState(uint64_t chain_seed, unsigned b)
    : board(b), seed(chain_seed), rng(mix_seed(chain_seed, b, 1)) {}

// Rebuilt only when the depth changes; the seed depends on chain seed and board alone, so a
// rebuilt shape of a given depth comes out the same.
const SpectrumShape& BoardState::shape(unsigned depth) {
    if (!shape_ || shape_->depth() != depth) {
        shape_ = std::make_unique<SpectrumShape>(depth, mix_seed(seed, board));
    }
    return *shape_;
}

// When the sink asks for a skip on this board, one count is passed over, leaving a gap in the
// sequence; the count wraps at 16 bits.
uint16_t BoardState::next_packet_count(FrameSink& sink) {
    if (sink.take_skip(board)) {
        ++packet_count;
    }
    return packet_count++;
}

// Modes not listed, unknown ones included, get a source that sends nothing.
std::unique_ptr<BoardSource> make_source(const BoardPlan& plan, BoardState& state,
                                         const SourceSettings& settings) {
    switch (plan.mode) {
        case mode::NORMAL_MODE:
        case mode::MAP_NORMAL_MODE:
        case mode::MAP_TRIGGER_MODE:
            return std::make_unique<SpectrumSource>(plan, state, settings);
        case mode::ANALOG_MODE:
            return std::make_unique<WaveformSource>(plan, state, settings);
        case mode::LIST_MODE:
            return std::make_unique<ListSource>(plan, state, settings, false);
        case mode::LIST_WAVE_MODE:
            return std::make_unique<ListSource>(plan, state, settings, true);
        default:
            return std::make_unique<SilentSource>(plan);
    }
}

}  // namespace vxnsim
