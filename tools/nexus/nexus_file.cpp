/*
 * Writes one data-acquisition run into a NeXus-structured HDF5 file: a File is created with a
 * mode, gets its boards, then per-board spectra, maps, waveforms or streamed list events, and is
 * closed by finish(). All writing goes through the hidden State, which owns the file handle, the
 * per-board Board records and the disk-space reservation taken before each write. Boards and the
 * start time must be added before start_swmr(); list and list-wave events are only appended, and
 * in streamed modes a later write leaves SWMR by closing and reopening the file. finish() fills
 * /entry/data from what each Board remembered, then closes and trims the file; destroying an
 * unfinished File closes it with the interrupted flag still 1.
 */
#include "nexus_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include "h5.h"

namespace vxnnexus {

bool parse_compression(const std::string& text, Compression& out) {
    // Accepts exactly these three spellings; on failure `out` is left untouched and false is
    // returned.
    if (text == "bitshuffle")
        out = Compression::bitshuffle_lz4;
    else if (text == "deflate")
        out = Compression::deflate_shuffle;
    else if (text == "none")
        out = Compression::none;
    else
        return false;
    return true;
}

// Inverse of parse_compression, so a name printed here parses back to the same value.
const char* compression_name(Compression c) {
    switch (c) {
        case Compression::bitshuffle_lz4:
            return "bitshuffle";
        case Compression::deflate_shuffle:
            return "deflate";
        case Compression::none:
            // Falls out of the switch so that a value outside the enumerators also yields "none".
            break;
    }
    return "none";
}

namespace {

constexpr H5Z_filter_t bitshuffle = 32008;

// Streamed datasets grow in chunks of about 1 MiB: large enough for the
// filters to work well, small enough that a reader sees data soon.
constexpr hsize_t events_per_chunk = 65536;
// One megabyte; sizes each waveform chunk and is added to the reservation per list-wave board (see
// add_board).
constexpr std::size_t chunk_bytes = 1u << 20;
// One bin per possible 16-bit energy, so any energy taken from an event indexes the histogram in
// range.
constexpr std::size_t histogram_channels = 65536;
// Room reserved on the disk beyond what the next writes can take: for the
// metadata HDF5 writes at a flush and at the close.
constexpr uint64_t metadata_room = 1u << 20;
// Extra space taken on top of each reservation, so that reserve() need not call posix_fallocate on
// every small write.
constexpr uint64_t reserve_step = 4u << 20;

// The file's end as its superblock will say after the close: reserved room
// that HDF5 did not use goes.
void trim(const std::string& path) {
    // Reopened read-only after the strong close; any failure leaves the file at its current size
    // and clears the HDF5 error stack.
    h5::FileHandle f(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    haddr_t eoa = 0;
    if (!f || H5Fget_eoa(f.get(), &eoa) < 0 || f.close() < 0) {
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    struct stat st;
    // Only shrinks, e.g. a 12 MiB file whose end of allocation is at 9 MiB is cut to 9 MiB; the
    // truncate result is deliberately discarded.
    if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > eoa)
        (void)!truncate(path.c_str(), static_cast<off_t>(eoa));
}

enum class Mode { spectrum, map, list, waveform, listwave };

bool parse_mode(const std::string& text, Mode& out) {
    // Lookup by exact match; the order only matters for readability, since names are distinct.
    static const std::pair<const char*, Mode> modes[] = {{"spectrum", Mode::spectrum},
                                                         {"map", Mode::map},
                                                         {"list", Mode::list},
                                                         {"waveform", Mode::waveform},
                                                         {"listwave", Mode::listwave}};
    for (const auto& m : modes)
        if (text == m.first) {
            out = m.second;
            return true;
        }
    return false;
}

// A part of an HDF5 name: the characters NeXus allows in names, anything
// else (a host name's '-', a '/') as '_'.
std::string name_part(const std::string& text) {
    // Example: "det-01/a" becomes "det_01_a"; an empty text becomes "_" so the name is never
    // empty.
    std::string out = text;
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!ok)
            c = '_';
    }
    return out.empty() ? "_" : out;
}

// Quadratic calibration per bin index; e.g. offset 0.1, gain 0.01, quadratic 0 gives bin 100 at
// 0.1 + 1.0 = 1.1 keV.
std::vector<double> energies(const Calibration& c, std::size_t bins) {
    std::vector<double> e(bins);
    for (std::size_t i = 0; i < bins; ++i) {
        const double x = static_cast<double>(i);
        e[i] = c.offset_keV + c.gain_keV_per_bin * x + c.quadratic_keV_per_bin2 * x * x;
    }
    return e;
}

// Bin indices 0 to bins-1, used as the uncalibrated axis and as row/column/sample axes.
std::vector<uint32_t> channels(std::size_t bins) {
    std::vector<uint32_t> c(bins);
    for (std::size_t i = 0; i < bins; ++i) c[i] = static_cast<uint32_t>(i);
    return c;
}

// Exact floating-point equality: boards must carry identical coefficients to share one energy
// axis.
bool same_calibration(const Calibration& a, const Calibration& b) {
    return a.calibrated == b.calibrated && a.offset_keV == b.offset_keV &&
           a.gain_keV_per_bin == b.gain_keV_per_bin &&
           a.quadratic_keV_per_bin2 == b.quadratic_keV_per_bin2;
}

// The channel axis, and the energy axis with `calibration`, into an NXdata
// group whose signal's last dimension (index `dim`) has `bins` bins.
void write_spectral_axis(const h5::Group& data, std::size_t bins, const Calibration* calibration,
                         int64_t dim) {
    // The channel axis is always written; `dim` names the signal dimension it labels, e.g. 2 for a
    // row×col×bin map.
    data.vector("channel", channels(bins));
    data.attr("channel_indices", dim);
    if (calibration != nullptr && calibration->calibrated) {
        data.vector("energy", energies(*calibration, bins)).attr("units", "keV");
        data.attr("energy_indices", dim);
    } else {
        // Without a calibration, an energy axis from an earlier write to the same group must not
        // stay beside the channel axis.
        data.remove("energy");
    }
}

}  // namespace

// Only the bitshuffle choice needs a plugin; deflate and none are checked by nothing here.
void require_filter(Compression c) {
    if (c != Compression::bitshuffle_lz4)
        return;
    h5::quiet();
    // Asking loads the plugin from HDF5's plugin path.
    const htri_t available = H5Zfilter_avail(bitshuffle);
    unsigned int config = 0;
    // The filter must both be registered and able to encode; a decode-only plugin would fail on
    // the first write.
    const bool encodes = available > 0 && H5Zget_filter_info(bitshuffle, &config) >= 0 &&
                         (config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0;
    // The probe may leave errors on the HDF5 stack even when it succeeds, so they are cleared
    // before any later call reports its own.
    H5Eclear2(H5E_DEFAULT);
    if (!encodes)
        throw Error(
            "the bitshuffle filter is not available to HDF5 (Debian package bitshuffle); "
            "--compression deflate or none writes without it");
}

namespace {

// Everything the writer keeps per board between calls: the names it created in add_board, the open
// streamed datasets, and what write_final later shows in /entry/data.
struct Board {
    BoardInfo info;
    std::string detector_path;  // from the root
    std::string data_name;      // the NXdata group in /entry
    std::string label;          // its signal in /entry/data

    // List and list-wave data, streamed.
    h5::Appendable energy, timestamp, flags, waveforms, waveform_length;
    // Counts of streamed events per energy, filled as events are decoded (list) or emitted
    // (list-wave); only allocated in streamed modes.
    std::vector<uint64_t> histogram;
    // The list-wave event whose samples may still come.
    bool pending = false;
    uint16_t pending_energy = 0;
    uint64_t pending_time = 0;
    uint8_t pending_flags = 0;
    // Number of sample units accepted for the pending event; written as waveform_length.
    uint16_t pending_count = 0;
    // Has samples_per_event slots; zeroed at each new event so unarrived samples read 0.
    std::vector<uint16_t> pending_wave;
    uint64_t orphan_samples = 0;         // before the first event
    uint64_t samples_beyond_length = 0;  // index past samples_per_event

    // What /entry/data shows of the board.
    std::vector<uint64_t> total;  // spectrum, or a map summed over its points
    std::string total_path;       // the dataset it is, when it is one
    bool has_total = false;
    std::vector<uint16_t> waveform;
    double sample_period_us = 0;
    bool has_waveform = false;
};

// Columns of events decoded in one call, appended together by write_batch; `waves` is flat with
// samples_per_event values per event and `lengths` has one entry per event.
struct Batch {
    std::vector<uint16_t> energy, waves, lengths;
    std::vector<uint64_t> time;
    std::vector<uint8_t> flags;
};

}  // namespace

// The file's whole mutable state, kept behind File so the header needs no HDF5 types.
struct File::State {
    std::string path;
    Compression compression;
    RunInfo info;
    Mode mode = Mode::spectrum;
    h5::PlistHandle access;
    h5::FileHandle file;
    // `closed` is set once by close_file and makes every later write throw; `swmr` is true between
    // start_swmr() and the first leave_swmr().
    bool swmr = false, closed = false;
    std::vector<Board> boards;
    // The disk space taken for the file ahead of HDF5 (see reserve()).
    uint64_t reserved = 0;
    // Reset by File::flush(), since flushed data is already counted in the file's end of
    // allocation.
    uint64_t unflushed = 0;    // bytes appended since the last flush
    // Sum over streamed boards, accumulated in add_board: one chunk may be allocated on the next
    // append even for a tiny batch.
    uint64_t chunk_bytes = 0;  // one chunk of every streamed dataset

    // HDF5 records where its file ends before it writes there: a write that
    // then fails (a full disk) leaves a superblock that no reader accepts
    // ("truncated file"). So the space is taken first, by this file, and a
    // full disk fails here, before HDF5 has allocated anything. `bytes` is
    // what the next writes add at most.
    void reserve(uint64_t bytes) {
        // Example: end of allocation 10 MiB, 1 MiB to write, one list board (720896 chunk bytes)
        // and 1 MiB metadata room need about 12.7 MiB; the call then takes 4 MiB more.
        h5::quiet();
        haddr_t eoa = 0;
        if (H5Fget_eoa(file.get(), &eoa) < 0)
            h5::fail(path, "reading the end of the file");
        const uint64_t need = eoa + bytes + chunk_bytes + metadata_room;
        if (need <= reserved)
            return;
        void* handle = nullptr;
        // posix_fallocate needs the POSIX descriptor, so this assumes the default sec2 driver,
        // whose handle is an int.
        if (H5Fget_vfd_handle(file.get(), H5P_DEFAULT, &handle) < 0 || handle == nullptr)
            h5::fail(path, "finding the file's descriptor");
        const uint64_t want = need + reserve_step;
        // Offset 0 to `want` covers the whole file, so holes before the current end are filled
        // too.
        const int r = posix_fallocate(*static_cast<int*>(handle), 0, static_cast<off_t>(want));
        // A file system that cannot reserve leaves the reporting to HDF5.
        if (r != 0 && r != EOPNOTSUPP && r != EINVAL)
            throw Error(path + ": " + std::strerror(r) + " (reserving room for the data)");
        // Recorded even when the file system reported it cannot reserve, so unsupported file
        // systems are not asked again until the need grows.
        reserved = want;
    }

    void write_final(const std::string& end_time, bool interrupted, const std::string& reason);

    // `check` is false from the destructor, where throwing is not allowed and a failed close is
    // only cleared.
    void close_file(bool check) {
        // Stream datasets are closed first; with the strong close degree HDF5 would close them
        // anyway, but the handles would then dangle.
        close_streams();
        const herr_t status = file.close();
        // Marked closed even on failure, so the destructor never closes a second time.
        closed = true;
        if (status < 0) {
            if (check)
                h5::fail(path, "closing the file");
            H5Eclear2(H5E_DEFAULT);
            return;
        }
        // Only a cleanly closed file is trimmed; after a failed close its superblock may not
        // describe the end.
        trim(path);
    }

    h5::Group root() const { return h5::Group(file.get(), path); }
    h5::Group entry() const { return root().open("entry"); }
    bool streamed() const { return mode == Mode::list || mode == Mode::listwave; }

    // Single gate for every per-board write: throws after finish() and for keys add_board never
    // returned.
    Board& board(BoardKey key) {
        if (closed)
            throw Error(path + ": the file is already finished");
        if (key >= boards.size())
            throw Error(path + ": no board " + std::to_string(key));
        return boards[key];
    }

    // Reopens the streamed datasets after leave_swmr replaced the file handle; does nothing
    // outside list and list-wave modes.
    void open_streams() {
        for (Board& b : boards) {
            if (!streamed())
                continue;
            const h5::Group g = entry().open(b.data_name);
            b.energy = h5::Appendable::open(g, "energy", H5T_NATIVE_UINT16);
            b.timestamp = h5::Appendable::open(g, "timestamp", H5T_NATIVE_UINT64);
            b.flags = h5::Appendable::open(g, "flags", H5T_NATIVE_UINT8);
            if (mode == Mode::listwave) {
                b.waveforms = h5::Appendable::open(g, "waveforms", H5T_NATIVE_UINT16);
                b.waveform_length = h5::Appendable::open(g, "waveform_length", H5T_NATIVE_UINT16);
            }
        }
    }

    // Closing an Appendable that was never opened is relied on to be harmless, since non-streamed
    // boards hold empty ones.
    void close_streams() {
        for (Board& b : boards)
            for (h5::Appendable* a :
                 {&b.energy, &b.timestamp, &b.flags, &b.waveforms, &b.waveform_length})
                a->close();
    }

    // A writer in SWMR mode may only extend its datasets: the data written
    // at the end (new datasets, attributes) need the file opened again the
    // ordinary way.
    void leave_swmr() {
        // Called by every non-append write and by finish(); after the first call the file stays in
        // ordinary mode, so later appends continue without SWMR.
        if (!swmr)
            return;
        close_streams();
        if (file.close() < 0)
            h5::fail(path, "closing the file to write the final data");
        swmr = false;
        // Reopened with the same access list, keeping the 1.10 format bounds and the strong close
        // degree.
        file = h5::FileHandle(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.get()));
        if (!file)
            h5::fail(path, "opening the file again to write the final data");
        open_streams();
    }

    // Appends one batch to all of a board's streamed datasets; callers check the mode and the
    // board key first.
    void write_batch(Board& b, const Batch& batch) {
        const hsize_t n = batch.energy.size();
        // 11 bytes per event is the 2-byte energy, 8-byte timestamp and 1-byte flags; samples and
        // lengths are 2 bytes each.
        const uint64_t bytes = n * 11 + batch.waves.size() * 2 + batch.lengths.size() * 2;
        unflushed += bytes;
        // The running total since the last flush is reserved, because unflushed data is not yet
        // reflected in the file's end of allocation.
        reserve(unflushed);
        b.energy.append(batch.energy.data(), n);
        b.timestamp.append(batch.time.data(), n);
        b.flags.append(batch.flags.data(), n);
        if (mode == Mode::listwave) {
            // Appends n rows, each samples_per_event wide, matching the flat layout of `waves`.
            b.waveforms.append(batch.waves.data(), n);
            b.waveform_length.append(batch.lengths.data(), n);
        }
    }

    // Adds units and descriptions to the streamed datasets; must run before start_swmr, since a
    // SWMR writer cannot add attributes.
    void describe_streams(const h5::Group& data, bool listwave) const {
        const auto describe = [&](const char* name, const char* units, const char* what) {
            // Each dataset is opened by name from the NXdata group; a missing one makes h5::fail
            // report the name.
            h5::DatasetHandle d(H5Dopen2(data.id(), name, H5P_DEFAULT));
            if (!d)
                h5::fail(path, std::string("opening ") + name);
            const h5::Dataset dataset(std::move(d), path);
            if (units != nullptr)
                dataset.attr("units", units);
            dataset.attr("description", what);
        };
        describe("energy", nullptr, "the event's energy in bins of 0 to 65535 (bits 0-15)");
        describe("timestamp", "10 ns",
                 "time stamp of the event in 10 ns ticks since the start of the acquisition "
                 "(bits 16-61)");
        describe("flags", nullptr, "bits 62-63 of the event");
        if (listwave) {
            describe("waveforms", "ADC units",
                     "the event's waveform, each sample at its index; samples that did not "
                     "arrive are 0");
            describe("waveform_length", nullptr, "the samples of the event that arrived");
        }
    }

    // Moves the pending event into `batch` and counts it in the histogram; with no pending event
    // the batch is unchanged.
    static void emit_pending(Board& b, Batch& batch) {
        if (!b.pending)
            return;
        batch.energy.push_back(b.pending_energy);
        batch.time.push_back(b.pending_time);
        batch.flags.push_back(b.pending_flags);
        batch.waves.insert(batch.waves.end(), b.pending_wave.begin(), b.pending_wave.end());
        batch.lengths.push_back(b.pending_count);
        // pending_energy is 16-bit, so it always indexes the 65536-entry histogram.
        ++b.histogram[b.pending_energy];
        b.pending = false;
    }
};

// Creates (and truncates) the file and writes the root and entry skeleton; boards come next
// through add_board.
File::File(const std::string& path, Compression compression, const RunInfo& info)
    : state_(new State) {
    h5::quiet();
    State& s = *state_;
    s.path = path;
    s.compression = compression;
    s.info = info;
    // The mode string is checked before any file is created, so a bad mode leaves nothing on disk.
    if (!parse_mode(info.mode, s.mode))
        throw Error(path + ": unknown mode '" + info.mode + "'");
    // Zero would give list-wave datasets rows of no samples and a division by zero when sizing
    // their chunks.
    if (s.mode == Mode::listwave && info.samples_per_event == 0)
        throw Error(path + ": a list-wave file needs the samples per event");
    // Version 1.10 structures: single-writer/multiple-reader needs them.
    s.access = h5::PlistHandle(H5Pcreate(H5P_FILE_ACCESS));
    // A strong close: the file is closed at H5Fclose, whatever a caller
    // still holds, so that trim() and a reopening find it closed.
    if (!s.access || H5Pset_libver_bounds(s.access.get(), H5F_LIBVER_V110, H5F_LIBVER_V110) < 0 ||
        H5Pset_fclose_degree(s.access.get(), H5F_CLOSE_STRONG) < 0)
        h5::fail(path, "setting the file format version");
    // H5F_ACC_TRUNC overwrites an existing file of the same name.
    s.file = h5::FileHandle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, s.access.get()));
    if (!s.file)
        h5::fail(path, "creating the file");

    // The root's `default` points readers to /entry, whose own default write_final later points to
    // /entry/data.
    const h5::Group root = s.root();
    root.attr("NX_class", "NXroot");
    root.attr("default", "entry");
    root.attr("creator", "vxn-dpp");
    const h5::Group entry = root.require("entry", "NXentry");
    entry.text("start_time", info.start_time);
    entry.text("title", info.title);
    entry.text("mode", info.mode);
    entry.text("program_name", "vxn-dpp").attr("version", info.program_version);
    // Until finish() says otherwise, the file is the record of a run that
    // stopped before its end.
    entry.scalar<int32_t>("interrupted", 1)
        .attr("reason", "the writer stopped before the end of the acquisition");
    // Every board's detector group is created under this instrument group.
    entry.require("instrument", "NXinstrument");
}

// No finish(): the file keeps interrupted = 1 and its placeholder reason.
File::~File() {
    if (!state_ || state_->closed)
        return;
    // Errors from the close must not print or throw from a destructor, so the close runs
    // unchecked.
    h5::quiet();
    state_->close_file(false);
}

const std::string& File::path() const {
    return state_->path;
}

// Records a board and creates its detector metadata and NXdata group; the returned key is its
// index in `boards`.
BoardKey File::add_board(const BoardInfo& board) {
    State& s = *state_;
    if (s.closed)
        throw Error(s.path + ": the file is already finished");
    // In SWMR mode groups and datasets cannot be created, so every board must exist before
    // start_swmr().
    if (s.swmr)
        throw Error(s.path + ": boards are added before the data");
    Board b;
    b.info = board;
    // Chain names are sanitized, so "a-b" and "a_b" map to the same groups and the second is
    // rejected as added twice.
    const std::string chain = name_part(board.chain);
    const std::string n = std::to_string(board.index);
    b.detector_path = "entry/instrument/chain_" + chain + "/board_" + n;
    b.data_name = "chain_" + chain + "_board_" + n;
    // Example: chain "A", index 2 gives detector entry/instrument/chain_A/board_2, NXdata
    // chain_A_board_2 and label board_A_2.
    b.label = "board_" + chain + "_" + n;
    for (const Board& other : s.boards)
        if (other.data_name == b.data_name)
            throw Error(s.path + ": board " + n + " of " + board.chain + " added twice");

    const h5::Group entry = s.entry();
    const h5::Group chain_group =
        entry.open("instrument").require("chain_" + chain, "NXcollection");
    const h5::Group det = chain_group.require("board_" + n, "NXdetector");
    det.text("firmware_release", board.firmware);

    const h5::Group config = det.require("configuration", "NXparameters");
    for (const Setting& setting : board.settings) {
        const std::string name = name_part(setting.name);
        // A setting with text becomes a string dataset; otherwise its numeric value is written.
        h5::Dataset d = setting.text.empty() ? config.scalar(name, setting.value)
                                             : config.text(name, setting.text);
        if (!setting.units.empty())
            d.attr("units", setting.units);
        d.attr("description", setting.doc);
    }
    if (board.calibration.calibrated) {
        const h5::Group cal = det.require("calibration", "NXcollection");
        cal.scalar("offset", board.calibration.offset_keV).attr("units", "keV");
        cal.scalar("gain", board.calibration.gain_keV_per_bin).attr("units", "keV/bin");
        cal.scalar("quadratic", board.calibration.quadratic_keV_per_bin2)
            .attr("units", "keV/bin^2");
    }
    if (!board.rois.empty()) {
        const h5::Group rois = det.require("rois", "NXcollection");
        for (const Roi& roi : board.rois) {
            const h5::Group r = rois.require(name_part(roi.name), "NXcollection");
            r.scalar<uint32_t>("first_bin", roi.first_bin);
            r.scalar<uint32_t>("last_bin", roi.last_bin);
            if (roi.calibrated) {
                r.scalar("from_keV", roi.from_keV).attr("units", "keV");
                r.scalar("to_keV", roi.to_keV).attr("units", "keV");
            }
        }
    }

    // Opened before push_back so the group exists; `added` stays valid because nothing is pushed
    // until the next add_board.
    const h5::Group data = entry.require(b.data_name, "NXdata");
    s.boards.push_back(std::move(b));
    Board& added = s.boards.back();
    if (s.streamed()) {
        added.energy =
            h5::Appendable::create<uint16_t>(data, "energy", 0, events_per_chunk, s.compression);
        added.timestamp =
            h5::Appendable::create<uint64_t>(data, "timestamp", 0, events_per_chunk, s.compression);
        added.flags =
            h5::Appendable::create<uint8_t>(data, "flags", 0, events_per_chunk, s.compression);
        std::vector<std::string> names = {"energy", "timestamp", "flags"};
        if (s.mode == Mode::listwave) {
            const hsize_t spe = s.info.samples_per_event;
            // Chunk rows so one chunk is about 1 MiB: 512 samples per event gives 1048576 / 1024 =
            // 1024 rows; very long events get one row per chunk.
            const hsize_t rows = std::max<hsize_t>(1, chunk_bytes / (spe * sizeof(uint16_t)));
            added.waveforms =
                h5::Appendable::create<uint16_t>(data, "waveforms", spe, rows, s.compression);
            added.waveform_length = h5::Appendable::create<uint16_t>(
                data, "waveform_length", 0, events_per_chunk, s.compression);
            added.pending_wave.assign(spe, 0);
            names.push_back("waveforms");
            names.push_back("waveform_length");
        }
        added.histogram.assign(histogram_channels, 0);
        // 65536 events × 11 bytes = 720896 bytes per board; list-wave adds 131072 bytes of lengths
        // and the 1 MiB waveform chunk.
        s.chunk_bytes += events_per_chunk * 11;
        if (s.mode == Mode::listwave)
            s.chunk_bytes += events_per_chunk * 2 + chunk_bytes;
        s.describe_streams(data, s.mode == Mode::listwave);
        data.attr("signal", "energy");
        data.attr("axes", "timestamp");
        data.attr("timestamp_indices", int64_t{0});
        for (const std::string& name : names)
            det.link("/entry/" + added.data_name + "/" + name, name);
    }
    return s.boards.size() - 1;
}

// Only before SWMR, because the old dataset is removed and a new one created.
void File::set_start_time(const std::string& iso_time) {
    State& s = *state_;
    if (s.closed || s.swmr)
        throw Error(s.path + ": the start time is set before the data");
    const h5::Group entry = s.root().open("entry");
    entry.remove("start_time");
    entry.text("start_time", iso_time);
}

// Must follow every add_board and set_start_time; a second call is a no-op.
void File::start_swmr() {
    State& s = *state_;
    if (s.closed)
        throw Error(s.path + ": the file is already finished");
    if (s.swmr)
        return;
    h5::quiet();
    // Takes room for one chunk per stream plus metadata before SWMR begins, so the first appends
    // can be absorbed by the reservation.
    s.reserve(0);
    if (H5Fstart_swmr_write(s.file.get()) < 0)
        h5::fail(s.path, "starting single-writer/multiple-reader mode");
    s.swmr = true;
}

// Decodes raw 64-bit list events for one board and appends them; valid only in list mode.
void File::append_list(BoardKey key, const uint64_t* events, std::size_t count) {
    State& s = *state_;
    Board& b = s.board(key);
    if (s.mode != Mode::list)
        throw Error(s.path + ": list events in a " + s.info.mode + " file");
    Batch batch;
    batch.energy.resize(count);
    batch.time.resize(count);
    batch.flags.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t e = events[i];
        batch.energy[i] = static_cast<uint16_t>(e & 0xFFFF);
        // Example: event 0x4000_0000_0012_0034 gives energy 0x0034, time 0x12 ticks and flags 1.
        batch.time[i] = (e >> 16) & ((uint64_t{1} << 46) - 1);
        batch.flags[i] = static_cast<uint8_t>(e >> 62);
        // The histogram is updated before the write, so a failing write still leaves these events
        // counted in memory.
        ++b.histogram[batch.energy[i]];
    }
    s.write_batch(b, batch);
}

// Decodes list-wave units, where bit 62 marks a sample unit and a clear bit starts a new event;
// events are written only once complete.
void File::append_listwave(BoardKey key, const uint64_t* units, std::size_t count,
                           unsigned int samples_per_event) {
    State& s = *state_;
    Board& b = s.board(key);
    if (s.mode != Mode::listwave)
        throw Error(s.path + ": list-wave units in a " + s.info.mode + " file");
    // The argument must match the width the waveform datasets were created with.
    if (samples_per_event != s.info.samples_per_event)
        throw Error(s.path + ": " + std::to_string(samples_per_event) +
                    " samples per event in a file made for " +
                    std::to_string(s.info.samples_per_event));
    Batch batch;
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t u = units[i];
        if ((u >> 62) & 1) {
            if (!b.pending) {
                // Samples before the board's first event have no event to belong to; they are only
                // counted.
                ++b.orphan_samples;
                continue;
            }
            // 11-bit sample index, 0 to 2047; indices at or past samples_per_event are counted and
            // dropped.
            const unsigned int index = (u >> 16) & 0x7FF;
            if (index >= samples_per_event) {
                ++b.samples_beyond_length;
                continue;
            }
            b.pending_wave[index] = static_cast<uint16_t>(u & 0xFFFF);
            ++b.pending_count;
        } else {
            // A new event completes the previous one, which then goes into this call's batch.
            State::emit_pending(b, batch);
            b.pending = true;
            b.pending_energy = static_cast<uint16_t>(u & 0xFFFF);
            b.pending_time = (u >> 16) & ((uint64_t{1} << 46) - 1);
            // In this branch bit 62 is clear, so the stored flags are 0 or 2.
            b.pending_flags = static_cast<uint8_t>(u >> 62);
            b.pending_count = 0;
            std::fill(b.pending_wave.begin(), b.pending_wave.end(), 0);
        }
    }
    // The batch may be empty, e.g. when the units held only samples; the event still pending waits
    // for the next call or finish().
    s.write_batch(b, batch);
}

// Flushes the file's data and metadata so SWMR readers see them; a no-op once closed.
void File::flush() {
    State& s = *state_;
    if (s.closed)
        return;
    h5::quiet();
    if (H5Fflush(s.file.get(), H5F_SCOPE_LOCAL) < 0)
        h5::fail(s.path, "flushing");
    // Flushed bytes now count in the end of allocation, so reserve() stops adding them twice.
    s.unflushed = 0;
}

// Writes one board's run statistics as converted values and raw words; leaves SWMR first.
void File::write_statistics(BoardKey key, const statistics& st) {
    State& s = *state_;
    Board& b = s.board(key);
    s.leave_swmr();
    s.reserve(64u << 10);
    const h5::Group det = s.root().open(b.detector_path);
    // The raw times are microseconds, so 2500000 gives 2.5 s.
    const double real = static_cast<double>(st.real_time) / 1e6;
    // The library's live time wraps when the dead-time counter exceeds the
    // real time (the counters run past what the board can measure): no live
    // time, input rate or dead time can be told then, and NaN says so rather
    // than a number of years.
    const bool known = st.live_time <= st.real_time;
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    const double live = known ? static_cast<double>(st.live_time) / 1e6 : unknown;
    det.scalar("real_time", real).attr("units", "s");
    det.scalar("live_time", live).attr("units", "s");
    det.scalar("icr", known ? st.ICR : unknown).attr("units", "kHz");
    det.scalar("ocr", st.OCR).attr("units", "kHz");
    // Example: real 2 s and live 1.5 s give 25 %; zero real time gives 0 rather than a division by
    // zero.
    det.scalar("dead_time", !known     ? unknown
                            : real > 0 ? 100.0 * (1.0 - live / real)
                                       : 0.0)
        .attr("units", "%");
    det.scalar<uint64_t>("detected_events", st.detected);
    det.scalar<uint64_t>("measured_events", st.measured);

    // Every word as the library hands it out, under its own name.
    const h5::Group g = det.require("statistics", "NXcollection");
    g.scalar<uint64_t>("real_time", st.real_time).attr("units", "us");
    g.scalar<uint64_t>("live_time", st.live_time).attr("units", "us");
    g.scalar("ICR", st.ICR).attr("units", "kHz");
    g.scalar("OCR", st.OCR).attr("units", "kHz");
    g.scalar<uint64_t>("last_timestamp", st.last_timestamp).attr("units", "us");
    g.scalar<uint32_t>("detected", st.detected);
    g.scalar<uint32_t>("measured", st.measured);
    g.scalar<uint32_t>("edge_dt", st.edge_dt).attr("units", "4 us");
    g.scalar<uint32_t>("filt1_dt", st.filt1_dt).attr("units", "4 us");
    g.scalar<uint32_t>("zerocounts", st.zerocounts);
    g.scalar<uint32_t>("baselines_value", st.baselines_value);
    g.scalar<uint32_t>("pup_value", st.pup_value);
    g.scalar<uint32_t>("pup_f1_value", st.pup_f1_value);
    g.scalar<uint32_t>("pup_notf1_value", st.pup_notf1_value);
    g.scalar<uint32_t>("reset_counter_value", st.reset_counter_value);
}

// Stores a board's spectrum and remembers it for /entry/data, where it can then be linked instead
// of copied.
void File::write_spectrum(BoardKey key, const std::vector<uint64_t>& counts) {
    State& s = *state_;
    Board& b = s.board(key);
    s.leave_swmr();
    // 20 bytes per bin: 8 for the count, 4 for the channel and 8 for the energy.
    s.reserve(counts.size() * 20);
    const h5::Group data = s.entry().open(b.data_name);
    data.vector("counts", counts).attr("units", "counts");
    write_spectral_axis(data, counts.size(), &b.info.calibration, 0);
    data.attr("signal", "counts");
    data.attr("axes", b.info.calibration.calibrated ? "energy" : "channel");
    const std::string counts_path = "/entry/" + b.data_name + "/counts";
    // Linked as the detector's `data`, so both paths name one dataset.
    s.root().open(b.detector_path).link(counts_path, "data");
    b.total = counts;
    b.total_path = counts_path;
    b.has_total = true;
}

// Lays out map points either along a scan grid or in arrival order, with per-point times, rates
// and ROI sums.
void File::write_map(BoardKey key, const std::vector<MapPoint>& points, const Grid* grid) {
    State& s = *state_;
    Board& b = s.board(key);
    s.leave_swmr();
    const h5::Group data = s.entry().open(b.data_name);
    const h5::Group det = s.root().open(b.detector_path);

    std::size_t bins = 0;
    // Points of different lengths share the longest length; shorter spectra leave zeros at the end
    // of their row.
    for (const MapPoint& p : points) bins = std::max(bins, p.bins.size());
    // Position k of the scan for each point: its place in the order of arrival.
    const bool on_grid = grid != nullptr && grid->cols > 0 && grid->rows > 0;
    const std::size_t places = on_grid ? std::size_t{grid->rows} * grid->cols : points.size();
    // Points beyond the grid's capacity are dropped from the arrays, though points_arrived still
    // counts them.
    const std::size_t placed = std::min(points.size(), places);
    // Snake scans reverse odd rows: with 4 columns, point 5 is row 1, column 1, stored at column
    // 2, index 6.
    auto place = [&](std::size_t k) {
        if (!on_grid)
            return k;
        const std::size_t row = k / grid->cols;
        std::size_t col = k % grid->cols;
        if (grid->snake && row % 2 == 1)
            col = grid->cols - 1 - col;
        return row * grid->cols + col;
    };

    // 8 bytes per ROI per place matches the 64-bit ROI sums.
    s.reserve(places * (bins * 2 + 48 + 8 * b.info.rois.size()) + bins * 28);
    std::vector<uint16_t> counts(places * bins, 0);
    // -1 marks grid places no point filled.
    std::vector<int64_t> ids(places, -1);
    std::vector<double> real(places, 0), live(places, 0), icr(places, 0), ocr(places, 0);
    std::vector<std::vector<uint64_t>> roi_sums(b.info.rois.size(),
                                                std::vector<uint64_t>(places, 0));
    b.total.assign(bins, 0);
    for (std::size_t k = 0; k < placed; ++k) {
        const MapPoint& p = points[k];
        const std::size_t at = place(k);
        std::copy(p.bins.begin(), p.bins.end(), counts.begin() + at * bins);
        for (std::size_t i = 0; i < p.bins.size(); ++i) b.total[i] += p.bins[i];
        ids[at] = p.id;
        real[at] = p.real_time_us / 1e6;
        live[at] = p.live_time_us / 1e6;
        icr[at] = p.icr_kcps;
        ocr[at] = p.ocr_kcps;
        for (std::size_t r = 0; r < b.info.rois.size(); ++r) {
            const Roi& roi = b.info.rois[r];
            // ROI bounds are inclusive and clipped to the point's length; a ROI with first_bin
            // above last_bin sums nothing.
            for (std::size_t i = roi.first_bin; i <= roi.last_bin && i < p.bins.size(); ++i)
                roi_sums[r][at] += p.bins[i];
        }
    }
    // total_path is cleared below, so write_final copies this sum instead of linking the
    // multi-dimensional counts.
    b.has_total = true;

    std::vector<hsize_t> shape;
    std::vector<std::string> axes;
    if (on_grid) {
        shape = {grid->rows, grid->cols};
        axes = {"row", "col"};
        data.vector("row", channels(grid->rows));
        data.vector("col", channels(grid->cols));
        data.attr("row_indices", int64_t{0});
        data.attr("col_indices", int64_t{1});
        data.attr("snake", static_cast<int64_t>(grid->snake));
    } else {
        shape = {places};
        axes = {"point"};
        data.attr("point_indices", int64_t{0});
    }
    std::vector<hsize_t> counts_shape = shape;
    counts_shape.push_back(bins);
    // Counts are the grid or point shape with the bin dimension appended, e.g. rows × cols × bins.
    data.array("counts", counts.data(), counts_shape).attr("units", "counts");
    data.array("point", ids.data(), shape)
        .attr("description", "the point's number as the boards sent it; -1 where none arrived");
    data.array("real_time", real.data(), shape).attr("units", "s");
    data.array("live_time", live.data(), shape).attr("units", "s");
    data.array("icr", icr.data(), shape).attr("units", "kHz");
    data.array("ocr", ocr.data(), shape).attr("units", "kHz");
    const bool calibrated = b.info.calibration.calibrated;
    // The spectral axis indexes the last dimension, whose index equals the number of spatial
    // dimensions.
    write_spectral_axis(data, bins, &b.info.calibration, static_cast<int64_t>(shape.size()));
    axes.push_back(calibrated ? "energy" : "channel");
    data.attr("signal", "counts");
    data.attr("axes", axes);

    // Each region's counts per point: on a grid also an NXdata of its own,
    // the image silx shows at once.
    for (std::size_t r = 0; r < b.info.rois.size(); ++r) {
        const std::string roi = "roi_" + name_part(b.info.rois[r].name);
        data.array(roi, roi_sums[r].data(), shape)
            .attr("description", "counts of bins " + std::to_string(b.info.rois[r].first_bin) +
                                     " to " + std::to_string(b.info.rois[r].last_bin) +
                                     " per point");
        if (!on_grid)
            continue;
        // Per-ROI image groups sit in /entry beside the board's NXdata and only link its datasets.
        const std::string image_name = b.data_name + "_" + roi;
        const h5::Group image = s.entry().require(image_name, "NXdata");
        const std::string from = "/entry/" + b.data_name + "/";
        image.link(from + roi, roi);
        image.link(from + "row", "row");
        image.link(from + "col", "col");
        image.attr("signal", roi);
        image.attr("axes", std::vector<std::string>{"row", "col"});
        image.attr("row_indices", int64_t{0});
        image.attr("col_indices", int64_t{1});
    }

    det.scalar<uint64_t>("points_arrived", points.size())
        .attr("description", "map points received; missing grid points are zero");
    det.scalar<uint64_t>("points_expected", places);
    // Empty total_path tells write_final there is no one-dimensional dataset to link.
    b.total_path.clear();
}

// Stores one board's waveform with a time axis and remembers it for /entry/data.
void File::write_waveform(BoardKey key, const std::vector<uint16_t>& samples,
                          double sample_period_us) {
    State& s = *state_;
    Board& b = s.board(key);
    s.leave_swmr();
    s.reserve(samples.size() * 12);
    const h5::Group data = s.entry().open(b.data_name);
    std::vector<double> time(samples.size());
    // Sample i is at i × period, e.g. 0.01 µs per sample puts sample 100 at 1 µs.
    for (std::size_t i = 0; i < samples.size(); ++i)
        time[i] = static_cast<double>(i) * sample_period_us;
    data.vector("samples", samples).attr("units", "ADC units");
    data.vector("time", time).attr("units", "us");
    data.attr("signal", "samples");
    data.attr("axes", "time");
    data.attr("time_indices", int64_t{0});
    data.attr("sample_period_us", sample_period_us);
    s.root().open(b.detector_path).link("/entry/" + b.data_name + "/samples", "data");
    b.waveform = samples;
    b.sample_period_us = sample_period_us;
    b.has_waveform = true;
}

// Adds counts and rates to the ROI groups; a result whose name matches no configured ROI gets a
// new group.
void File::write_rois(BoardKey key, const std::vector<RoiResult>& results) {
    State& s = *state_;
    Board& b = s.board(key);
    s.leave_swmr();
    s.reserve(results.size() * 4096);
    const h5::Group rois = s.root().open(b.detector_path).require("rois", "NXcollection");
    for (const RoiResult& result : results) {
        const h5::Group r = rois.require(name_part(result.name), "NXcollection");
        r.scalar<uint64_t>("counts", result.counts);
        r.scalar("rate", result.rate_cps).attr("units", "Hz");
    }
}

// Completes pending list-wave events, writes the end data and closes the file; any later call
// throws.
void File::finish(const std::string& end_time, bool interrupted, const std::string& reason) {
    State& s = *state_;
    if (s.closed)
        throw Error(s.path + ": the file is already finished");
    h5::quiet();
    // The last list-wave event of each board: no later unit will close it.
    if (s.mode == Mode::listwave)
        for (Board& b : s.boards) {
            Batch batch;
            State::emit_pending(b, batch);
            // Written while still in SWMR, since it only appends to the streams; the batch is
            // empty for a board with nothing pending.
            s.write_batch(b, batch);
        }
    s.leave_swmr();
    uint64_t final_bytes = 0;
    for (const Board& b : s.boards)
        final_bytes += histogram_channels * 12 + b.total.size() * 20 + b.waveform.size() * 10;
    // Reserved once for all boards before write_final, so no write inside it runs out of space.
    s.reserve(final_bytes);
    s.write_final(end_time, interrupted, reason);
    // Checked close: a failure here throws instead of being silently cleared.
    s.close_file(true);
}

// Everything of finish() that opens groups, so that they are closed again
// before the file is (a file closes only with its last object).
void File::State::write_final(const std::string& end_time, bool interrupted,
                              const std::string& reason) {
    // Called only from finish(), between leave_swmr and close_file; the file is in ordinary
    // read-write mode here.
    State& s = *this;
    const h5::Group entry = s.entry();
    entry.text("end_time", end_time);
    // Rewrites the flag set to 1 at creation; an empty reason accompanies 0.
    h5::Dataset flag = entry.scalar<int32_t>("interrupted", interrupted ? 1 : 0);
    flag.attr("reason", interrupted ? reason : std::string());

    if (s.mode == Mode::listwave)
        for (const Board& b : s.boards) {
            const h5::Group data = entry.open(b.data_name);
            const h5::Dataset waves(
                h5::DatasetHandle(H5Dopen2(data.id(), "waveforms", H5P_DEFAULT)), s.path);
            // Counters go on the waveforms dataset as attributes, since they describe how its rows
            // were filled.
            waves.attr("orphan_samples", static_cast<int64_t>(b.orphan_samples));
            waves.attr("samples_beyond_length", static_cast<int64_t>(b.samples_beyond_length));
            waves.attr("description",
                       "samples placed by their index; samples that did not arrive are 0; "
                       "orphan_samples came before the board's first event");
        }

    // Every board at once, the NXdata shown first.
    const h5::Group data = entry.require("data", "NXdata");
    std::vector<std::string> labels;
    std::string axis;
    std::size_t length = 0;
    // Waveform mode: every board's samples become a signal of equal length n.
    if (s.mode == Mode::waveform) {
        std::size_t& n = length;
        bool same_period = true;
        for (const Board& b : s.boards) {
            // n is the longest waveform; e.g. boards of 1000 and 800 samples give n = 1000 and pad
            // the second with 200 zeros.
            n = std::max(n, b.waveform.size());
            same_period = same_period && b.sample_period_us == s.boards.front().sample_period_us;
        }
        for (const Board& b : s.boards) {
            // Only an exactly matching length can be linked; boards with no waveform become
            // all-zero signals.
            if (b.has_waveform && b.waveform.size() == n)
                data.link("/entry/" + b.data_name + "/samples", b.label);
            else {
                std::vector<uint16_t> padded(b.waveform);
                padded.resize(n, 0);
                data.vector(b.label, padded);
            }
            labels.push_back(b.label);
        }
        // A common time axis needs every board's period equal; otherwise sample indices are the
        // axis.
        if (same_period && !s.boards.empty()) {
            std::vector<double> time(n);
            for (std::size_t i = 0; i < n; ++i)
                time[i] = static_cast<double>(i) * s.boards.front().sample_period_us;
            data.vector("time", time).attr("units", "us");
            axis = "time";
        } else {
            data.vector("sample", channels(n));
            axis = "sample";
        }
        data.attr(axis + "_indices", int64_t{0});
    } else {
        std::size_t& bins = length;
        // Streamed boards always show 65536-bin histograms; other modes start from zero and take
        // the longest total.
        bins = s.streamed() ? histogram_channels : 0;
        for (const Board& b : s.boards) bins = std::max(bins, b.total.size());
        // The energy axis is used only if every board is calibrated with identical coefficients;
        // otherwise channels.
        bool one_calibration = !s.boards.empty();
        for (const Board& b : s.boards)
            one_calibration =
                one_calibration && b.info.calibration.calibrated &&
                same_calibration(b.info.calibration, s.boards.front().info.calibration);
        for (const Board& b : s.boards) {
            const std::vector<uint64_t>& values = s.streamed() ? b.histogram : b.total;
            // Links only spectrum totals of the full length; map sums, histograms and shorter
            // spectra are padded copies.
            if (!b.total_path.empty() && values.size() == bins)
                data.link(b.total_path, b.label);
            else {
                std::vector<uint64_t> padded(values);
                padded.resize(bins, 0);
                data.compressed(b.label, padded, s.compression).attr("units", "counts");
            }
            labels.push_back(b.label);
        }
        write_spectral_axis(data, bins,
                            one_calibration ? &s.boards.front().info.calibration : nullptr, 0);
        axis = one_calibration ? "energy" : "channel";
    }
    // Without boards, `length` is 65536 in streamed modes and 0 otherwise.
    if (labels.empty()) {
        // No board: an empty signal still makes a valid group.
        data.vector("counts", std::vector<uint64_t>(length, 0));
        labels.push_back("counts");
    }
    // The first board is the main signal and the others auxiliary, so all are plotted together.
    data.attr("signal", labels.front());
    if (labels.size() > 1)
        data.attr("auxiliary_signals", std::vector<std::string>(labels.begin() + 1, labels.end()));
    data.attr("axes", axis);
    // Points readers to /entry/data now that it exists.
    entry.attr("default", "data");
}

}  // namespace vxnnexus
