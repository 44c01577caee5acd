// What one board has acquired, and the operations on it.
//
// The dispatcher thread hands the payloads a board sends (spectrum records,
// map records, waveform words, list and list-wave units) to the Update
// operations, which have them decoded (payload_decoders.h) and apply the
// result to the stores below, handing up what the decoders found wrong; the
// application's threads copy data out through the read operations, and the
// acquisition-control worker resets the stores between acquisitions. The
// board object owns one board_data and forwards its data operations here.
//
// Locking: every store is guarded by data_mutex_, a leaf lock (nothing else
// is taken while it is held). Updates hold it for a whole payload; reads hold
// it only while they look at or change a store, because the spectrum and
// waveform updates give up (and lose the payload) when they cannot get it in
// time. The mode, depth, gating mode, list-wave length and the two end flags
// are read without the lock, so they are atomics.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "byte_view.h"
#include "exceptions.h"
#include "list_store.h"
#include "payload_decoders.h"
#include "spectrum.h"
#include "update_outcome.h"
#include "vxn/thread_safety.h"

// A read found nothing stored yet: no failure, the board has not sent what
// was asked for (yet). what() says which read.
class no_data_yet : public std::exception {
  public:
    explicit no_data_yet(const char* what) : what_(what) {}
    const char* what() const noexcept override { return what_; }

  private:
    const char* what_;
};

// The data lock was not had within the bounded wait; nothing was changed. A
// read that gives up fails with the code it carries, EC_DATA_LOCK; a payload
// that gives up is lost.
class data_lock_timeout : public lock_error {
  public:
    data_lock_timeout() : lock_error(EC_DATA_LOCK) {}
    const char* what() const noexcept override { return "Lock error."; }
};

struct board_data_options {
    // Longest wait for the data lock wherever a wait is bounded.
    std::chrono::milliseconds lock_wait{2000};
    // Ceiling of the list-wave store in values. Unset: the ceiling that
    // list_wave_capacity() computes from the list-wave length in force.
    std::optional<uint32_t> list_wave_limit;
};

class board_data {
  public:
    board_data();
    explicit board_data(const board_data_options& options);
    board_data(const board_data&) = delete;
    ~board_data();
    board_data& operator=(const board_data&) = delete;

    // --- Updates (dispatcher thread) ----------------------------------------
    // Spectrum and waveform payloads are dropped with data_lock_timeout when
    // the data lock is not had in time; list and list-wave payloads wait for
    // it as long as it takes. A fault of the payload is logged and returned
    // (the caller sets the last error from it); what can be used of the
    // payload is stored.
    update_outcome UpdateSingleSpectData(byte_view bytes);
    update_outcome UpdateMapData(byte_view bytes);
    update_outcome UpdateWaveData(byte_view bytes);
    update_outcome UpdateListData(byte_view bytes);
    update_outcome UpdateListWaveData(byte_view bytes);

    // --- Reads (application threads) ----------------------------------------
    // Wrong mode: std::domain_error; wrong size or count: std::out_of_range
    // (a wrong `size` is replaced by the right one); nothing stored:
    // no_data_yet; lock not had: data_lock_timeout.
    void getLiveData(unsigned long* data, unsigned int& spectrum_id, adv_stats& stats,
                     unsigned int& size);
    void getLiveListWaveData(unsigned long* data, unsigned long* second_data,
                             unsigned int& spectrum_id, adv_stats& stats, unsigned int& size);
    void getWaveData(unsigned short* data, unsigned int& size);
    void getAvailableData(unsigned int& available);
    // `count` spectra are wanted and the caller has room for `count` x depth
    // bins, `count` ids and `count` records. On return `count` is the number
    // actually handed out, which can only be smaller when another reader took
    // spectra meanwhile.
    void getAllData(unsigned short* data, unsigned int* spectrum_ids, adv_stats* stats,
                    unsigned int& size, unsigned int& count);
    void getLiveDataMap(unsigned short* data, unsigned int& spectrum_id, adv_stats& stats,
                        unsigned int& size);
    // True once a single-spectrum or map record said the board has nothing more
    // to send, until the next start.
    void isTransmissionEnded(bool& ended);
    void isLastDataReceived(bool& received);

    // Empties every store and the map decoding state.
    void clear();

    // --- Acquisition control (worker thread) --------------------------------
    // Empties the stores for a new mode (a waveform acquisition keeps the
    // stored spectra) and records the mode. Does not check the value.
    void select_mode(unsigned short mode);
    // Records the depth and drops the stored spectra, which have another.
    void set_spect_depth(unsigned short depth);
    // Sizes the waveform buffer to `samples` (new samples 0) and starts
    // filling it from the beginning.
    void resize_waveform(std::size_t samples);
    void set_list_wave_length(uint32_t length);
    void set_gating_mode(uint32_t code);
    // A new acquisition begins: both end flags go down (and a loss noted
    // before is no longer news).
    void start_flags();

    // Bytes this board sent were thrown away on their way here (the
    // connection was lost, the chain was reset) after what the store holds.
    void mark_loss() { loss_ = true; }
    // True once after mark_loss, for the read that tells the application;
    // clear() and start_flags() forget it.
    bool take_loss() { return loss_.exchange(false); }

    // Data lost on the board's side since the last read that handed out
    // data: the board's memory went full (EC_HW_MEMORY_FULL) or a spectrum
    // record was missed (EC_MISSED_SPECTRUM), the one found last. The next
    // such read tells it once (take_flag); clear() and start_flags() forget
    // it.
    error_code take_flag() { return static_cast<error_code>(flag_.exchange(EC_NONE)); }

    unsigned short mode() const { return mode_.load(); }
    unsigned short depth() const { return depth_.load(); }
    uint32_t gating_mode() const { return gating_mode_.load(); }
    uint32_t list_wave_length() const { return list_wave_length_.load(); }

    // Most values the list-wave store takes for a list-wave length: about
    // 390 MB of values whatever the length, kept to whole waveforms.
    static uint32_t list_wave_capacity(uint32_t length);

    // --- Inspection (tests and diagnostics; each takes the data lock) -------
    std::size_t wave_fill() const;
    std::size_t wave_samples() const;
    std::deque<spectrum<unsigned long>> spectra_snapshot() const;
    std::size_t list_size() const;
    // When the list stores of all boards together hold list_budget_values
    // events or more, the chains with a board holding its share of the
    // budget or more (the budget divided among the boards with events
    // waiting, kept between list_share_floor and list_backlog_values) are
    // held back (the dispatcher stops taking their stream, and the
    // connection then holds their boards back) until the application reads:
    // memory no longer grows with the readers' lag nor with the number of
    // chains (only the requests of a held chain let in the data ahead of
    // their answers), and one chain alone still has 48 MiB (0.4 s of a
    // gigabit link) before its boards have to wait.
    static constexpr std::size_t list_budget_values = std::size_t{6} << 20;
    static constexpr std::size_t list_backlog_values = std::size_t{1} << 20;
    static constexpr std::size_t list_share_floor = std::size_t{64} << 10;
    // This board's store should wait for its reader (no lock).
    bool list_backlog_full() const {
        if (all_list_values_.load() < list_budget_values)
            return false;
        const std::size_t sharing = std::max<std::size_t>(1, list_stores_in_use_.load());
        const std::size_t share =
            std::clamp(list_budget_values / sharing, list_share_floor, list_backlog_values);
        return list_count_.load() >= share;
    }
    // Events held by the list stores of every board in the process.
    static std::size_t all_list_values() { return all_list_values_.load(); }
    std::size_t list_capacity() const;
    std::size_t list_wave_size() const;
    uint32_t last_packet_count() const;
    // Holds the data lock for the caller, as a reader in the middle of a read
    // would.
    std::unique_lock<vxn::TimedMutex> hold_data_lock();

  private:
    // Notes the lost data a payload's outcome tells of (see take_flag).
    void note_flags(const update_outcome& found);
    // Holds the data lock for its scope. It waits for the lock in slices of
    // `wait`; after each slice without it, it calls `on_timeout`, which either
    // throws (a bounded wait, with nothing changed) or returns to wait another
    // slice (the list updates, which never drop a payload).
    class SCOPED_CAPABILITY data_lock {
      public:
        template <typename OnTimeout>
        data_lock(vxn::TimedMutex& m, std::chrono::milliseconds wait, OnTimeout&& on_timeout)
            ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : m_(m) {
            while (!m_.try_lock_for(wait)) {
                on_timeout();
            }
        }
        ~data_lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
        data_lock(const data_lock&) = delete;
        data_lock& operator=(const data_lock&) = delete;

      private:
        vxn::TimedMutex& m_;
    };
    using blocking_lock = vxn::LockGuard<vxn::TimedMutex>;

    // Helpers that change or look at the stores: the caller holds the data lock.
    void clear_spectra_locked() REQUIRES(data_mutex_);
    void clear_list_stores_locked() REQUIRES(data_mutex_);
    void clear_waveform_locked() REQUIRES(data_mutex_);
    void apply_map_record(std::size_t index, const unsigned char* record, unsigned int depth,
                          update_outcome& found) REQUIRES(data_mutex_);
    void save_map_record(const decoders::record_header& h, const unsigned char* bin_words,
                         unsigned int depth) REQUIRES(data_mutex_);
    void open_map_spectrum(const stats_block& start, unsigned int depth, uint16_t id)
        REQUIRES(data_mutex_);
    void complete_newest() REQUIRES(data_mutex_);
    // Adds the bin words at `bin_words` into `s`.
    static void add_bins(spectrum<unsigned long>& s, const unsigned char* bin_words,
                         unsigned int depth);
    void publish_list_counts() REQUIRES(data_mutex_);
    std::size_t complete_spectra_locked() const REQUIRES(data_mutex_);
    adv_stats map_statistics(const spectrum<unsigned long>& s) const;
    void copy_bins_16(const spectrum<unsigned long>& s, unsigned short* dest,
                      unsigned int depth) const;

    void read_list_values(bool list_wave, unsigned long* data, unsigned int& spectrum_id,
                          adv_stats& stats, unsigned int size);

    // With the data lock held: true when a payload of `kind` (a mode
    // constant) belongs to another acquisition than the one selected last, in
    // which case it was logged and must be dropped.
    bool from_another_acquisition_locked(unsigned short kind, std::size_t size) const
        REQUIRES(data_mutex_);

    const std::chrono::milliseconds lock_wait_;
    const std::optional<uint32_t> list_wave_limit_;

    mutable vxn::TimedMutex data_mutex_;

    // Written by acquisition control and by the updates, read anywhere.
    std::atomic<unsigned short> mode_;
    std::atomic<unsigned short> depth_{4096};
    std::atomic<uint32_t> gating_mode_{0};
    std::atomic<uint32_t> list_wave_length_{0};
    std::atomic<bool> last_data_received_{false};
    std::atomic<bool> transmission_ended_{false};
    std::atomic<bool> loss_{false};
    std::atomic<int> flag_{EC_NONE};  // see take_flag
    // Sizes of the two list stores as of the last change, so that a list read
    // can refuse an impossible request before it waits for the lock. Written
    // under data_mutex_.
    std::atomic<std::size_t> list_count_{0};
    // The sum of list_count_ over every board_data alive.
    static std::atomic<std::size_t> all_list_values_;
    // The number of board_data alive whose list_count_ is not 0.
    static std::atomic<std::size_t> list_stores_in_use_;
    std::atomic<std::size_t> list_wave_count_{0};
    // The waveform buffer's size, for the same reason. Written under data_mutex_.
    std::atomic<std::size_t> wave_size_{0};

    // The mode the application selected last, none before the first
    // select_mode. A stopped acquisition's last payloads travel on the data
    // connections while the stop's answer takes the command connection, so
    // they can arrive after the next acquisition was selected; taken in, they
    // would switch the mode back and leave the new acquisition's data
    // unreadable.
    std::optional<unsigned short> selected_mode_ GUARDED_BY(data_mutex_);
    std::deque<spectrum<unsigned long>> spectra_ GUARDED_BY(data_mutex_);  // newest at the back
    decoders::map_state map_state_ GUARDED_BY(data_mutex_);

    std::vector<uint16_t> wave_ GUARDED_BY(data_mutex_);  // S samples
    std::size_t wave_fill_ GUARDED_BY(data_mutex_) = 0;   // samples stored; never above S - 1

    list<unsigned long> list_ GUARDED_BY(data_mutex_);
    uint32_t list_id_ GUARDED_BY(data_mutex_) = 0;
    stats_block list_stats_ GUARDED_BY(data_mutex_);
    list_wave<unsigned long> list_wave_ GUARDED_BY(data_mutex_);
    uint32_t list_wave_id_ GUARDED_BY(data_mutex_) = 0;
    stats_block list_wave_stats_ GUARDED_BY(data_mutex_);
};
