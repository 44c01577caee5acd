// _vxn_nexus: the NeXus file of a run, written from Python by the
// writer of `vxn-dpp acquire` (tools/nexus), so that a file of the Tango
// device server and one of the command line have one layout, read by the
// same programs. The module never calls the library: the data come as
// Python objects, and only the header's `statistics` record is used.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nexus_file.h"
#include "vxn/configuration_fields.h"

namespace {

// A failure already set as the Python exception.
struct Raised {};

// One row of the configuration-field list. Only the key, unit, range and doc text are kept; the
// macro's kind and python arguments are dropped.
struct DppField {
    const char* key;
    const char* unit;
    const char* range;
    const char* doc;
};

// Each field of the list expands to one braced DppField and a trailing comma, so the array has one
// entry per field, in the list's order.
#define VXN_NEXUS_FIELD(name, kind, unit, range, python, doc) DppField{#name, unit, range, doc},
const DppField dpp_fields[] = {VXN_CONFIGURATION_FIELDS(VXN_NEXUS_FIELD)};
#undef VXN_NEXUS_FIELD

// A new reference, or Raised.
PyObject* checked(PyObject* object) {
    // A null from a CPython call means the call has already set the exception, so Raised only
    // carries it up to the entry point, which returns nullptr.
    if (object == nullptr)
        throw Raised{};
    return object;
}

// Owns one reference.
class Ref {
  public:
    // The constructor throws before o_ is set when it is given null, so a Ref never exists around
    // a null reference.
    explicit Ref(PyObject* o) : o_(checked(o)) {}
    ~Ref() { Py_XDECREF(o_); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    PyObject* get() const { return o_; }

  private:
    PyObject* o_;
};

[[noreturn]] void type_error(const std::string& what) {
    PyErr_SetString(PyExc_TypeError, what.c_str());
    throw Raised{};
}

// An item of a dict, borrowed; Raised with a KeyError when it is missing.
PyObject* item(PyObject* dict, const char* key) {
    if (!PyDict_Check(dict))
        type_error(std::string("a dict is needed for ") + key);
    // The value is borrowed from the dict. A missing key is turned into a KeyError whose message
    // is the key.
    PyObject* value = PyDict_GetItemString(dict, key);
    if (value == nullptr) {
        PyErr_SetString(PyExc_KeyError, key);
        throw Raised{};
    }
    return value;
}

std::string text(PyObject* o) {
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, so its bytes are copied out. A non-str argument
    // makes Python set the error.
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr)
        throw Raised{};
    return std::string(utf8, static_cast<std::size_t>(size));
}

double number(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is a valid value as well as the failure result, so only a pending error marks a
    // failure. Ints are accepted too.
    if (v == -1.0 && PyErr_Occurred())
        throw Raised{};
    return v;
}

uint64_t whole(PyObject* o) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // All ones is both the largest value and the failure result, so the pending error decides.
    // Negative ints fail with Python's error.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        throw Raised{};
    return v;
}

// The items of a sequence as new references, in order.
std::vector<PyObject*> items(PyObject* sequence, const char* what) {
    // PySequence_Fast yields a list or tuple whose items are borrowed from `fast`. Each item is
    // given its own reference so that it outlives `fast`, which is released on return. `what`
    // becomes the TypeError message when the argument is not a sequence.
    Ref fast(PySequence_Fast(sequence, what));
    std::vector<PyObject*> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PySequence_Fast_GET_ITEM(fast.get(), i);
        Py_INCREF(o);
        out.push_back(o);
    }
    return out;
}

// Drops the references of items() at the end of a scope.
struct Items {
    std::vector<PyObject*> list;
    Items(PyObject* sequence, const char* what) : list(items(sequence, what)) {}
    ~Items() {
        for (PyObject* o : list) Py_DECREF(o);
    }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
};

void expect_tuple(PyObject* o, Py_ssize_t size, const char* what) {
    // The size must match exactly: a 4-tuple where 5 are needed fails too.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != size)
        type_error(std::string(what) + " must be a tuple of " + std::to_string(size));
}

std::vector<vxnnexus::Setting> settings_of(PyObject* sequence) {
    std::vector<vxnnexus::Setting> out;
    Items list(sequence, "settings must be a sequence");
    for (PyObject* s : list.list) {
        expect_tuple(s, 5, "a setting");
        // Setting tuple order: name, value (number), then three texts. Braced lists evaluate left
        // to right, so the first bad element raises.
        out.push_back({text(PyTuple_GET_ITEM(s, 0)), number(PyTuple_GET_ITEM(s, 1)),
                       text(PyTuple_GET_ITEM(s, 2)), text(PyTuple_GET_ITEM(s, 3)),
                       text(PyTuple_GET_ITEM(s, 4))});
    }
    return out;
}

vxnnexus::BoardInfo board_of(PyObject* b) {
    vxnnexus::BoardInfo info;
    info.chain = text(item(b, "chain"));
    info.index = static_cast<unsigned short>(whole(item(b, "index")));
    info.firmware = text(item(b, "firmware"));
    info.settings = settings_of(item(b, "settings"));
    PyObject* c = item(b, "calibration");
    expect_tuple(c, 3, "calibration");
    info.calibration.offset_keV = number(PyTuple_GET_ITEM(c, 0));
    info.calibration.gain_keV_per_bin = number(PyTuple_GET_ITEM(c, 1));
    info.calibration.quadratic_keV_per_bin2 = number(PyTuple_GET_ITEM(c, 2));
    // Calibration (0, 0, 0) means uncalibrated; any non-zero coefficient marks it calibrated.
    // Every ROI below takes this flag.
    info.calibration.calibrated = info.calibration.offset_keV != 0 ||
                                  info.calibration.gain_keV_per_bin != 0 ||
                                  info.calibration.quadratic_keV_per_bin2 != 0;
    Items rois(item(b, "rois"), "rois must be a sequence");
    for (PyObject* r : rois.list) {
        expect_tuple(r, 5, "a roi");
        vxnnexus::Roi roi;
        roi.name = text(PyTuple_GET_ITEM(r, 0));
        roi.first_bin = static_cast<unsigned int>(whole(PyTuple_GET_ITEM(r, 1)));
        roi.last_bin = static_cast<unsigned int>(whole(PyTuple_GET_ITEM(r, 2)));
        roi.from_keV = number(PyTuple_GET_ITEM(r, 3));
        roi.to_keV = number(PyTuple_GET_ITEM(r, 4));
        roi.calibrated = info.calibration.calibrated;
        info.rois.push_back(roi);
    }
    return info;
}

// The statistics record from a tuple of its fields in the header's order.
statistics statistics_of(PyObject* t) {
    // Five fields (two times, two rates, last timestamp), then the ten counters.
    expect_tuple(t, 15, "statistics");
    statistics s{};
    s.real_time = whole(PyTuple_GET_ITEM(t, 0));
    s.live_time = whole(PyTuple_GET_ITEM(t, 1));
    s.ICR = number(PyTuple_GET_ITEM(t, 2));
    s.OCR = number(PyTuple_GET_ITEM(t, 3));
    s.last_timestamp = whole(PyTuple_GET_ITEM(t, 4));
    // The counters in the tuple's order, items 5 to 14. Each one is cast to 32 bits, so 2^32 + 5
    // is stored as 5.
    uint32_t* counters[] = {&s.detected,           &s.measured,     &s.edge_dt,
                            &s.filt1_dt,           &s.zerocounts,   &s.baselines_value,
                            &s.pup_value,          &s.pup_f1_value, &s.pup_notf1_value,
                            &s.reset_counter_value};
    for (std::size_t k = 0; k < 10; ++k)
        *counters[k] = static_cast<uint32_t>(whole(PyTuple_GET_ITEM(t, 5 + Py_ssize_t(k))));
    return s;
}

// The items of a C-contiguous buffer (a numpy array, bytes) whose items are
// of `T` and of one of the struct codes `codes`; `what` says what it must be.
template <class T>
std::vector<T> array_of(PyObject* o, const char* codes, const char* what) {
    Py_buffer view;
    // Non-buffers and non-contiguous buffers fail here with the error Python sets.
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
        throw Raised{};
    // With no format, the buffer protocol means unsigned bytes, "B".
    const char* code = view.format != nullptr ? view.format : "B";
    // A native or little-endian prefix is skipped. Any other prefix, such as ">", stays, so the
    // code is longer than one character and is refused.
    if (*code == '<' || *code == '=' || *code == '@')
        ++code;
    // The item size and a one-character code in `codes` must both match. "QL" takes numpy's uint64
    // where long is 8 bytes; where long is 4 bytes, "L" fails the size test.
    const bool fits = view.itemsize == Py_ssize_t(sizeof(T)) && code[0] != '\0' &&
                      code[1] == '\0' && std::strchr(codes, code[0]) != nullptr;
    std::vector<T> out;
    if (fits) {
        // The copy is made before the release, because view.buf is valid only while the view is
        // held.
        out.resize(static_cast<std::size_t>(view.len) / sizeof(T));
        std::memcpy(out.data(), view.buf, out.size() * sizeof(T));
    }
    PyBuffer_Release(&view);
    // The TypeError is raised only after the view is released, so a refused buffer is still given
    // back.
    if (!fits)
        type_error(what);
    return out;
}

std::vector<uint64_t> counts_of(PyObject* o) {
    return array_of<uint64_t>(o, "QL", "counts must be a contiguous array of uint64");
}

// A map's points from (ids, rates, bins): uint32 ids, float64 rates of four
// per point (real and live time in us, ICR and OCR in kcps) and uint16 bins
// of as many spectra as ids, as the library's getAllData hands them out.
std::vector<vxnnexus::MapPoint> points_of(PyObject* t) {
    expect_tuple(t, 3, "points");
    const std::vector<uint32_t> ids =
        array_of<uint32_t>(PyTuple_GET_ITEM(t, 0), "IL", "point ids must be an array of uint32");
    const std::vector<double> rates =
        array_of<double>(PyTuple_GET_ITEM(t, 1), "d", "point rates must be an array of float64");
    const std::vector<uint16_t> bins =
        array_of<uint16_t>(PyTuple_GET_ITEM(t, 2), "H", "point bins must be an array of uint16");
    const std::size_t n = ids.size();
    // There must be four rates per id and the bins must split evenly into one spectrum per id.
    // With no ids, there must be no bins. Example: 3 ids, 12 rates and 3072 bins pass, each
    // spectrum being 1024 bins.
    if (rates.size() != 4 * n || (n == 0 ? !bins.empty() : bins.size() % n != 0)) {
        PyErr_SetString(PyExc_ValueError, "points: 4 rates and one spectrum per id");
        throw Raised{};
    }
    const std::size_t width = n == 0 ? 0 : bins.size() / n;
    std::vector<vxnnexus::MapPoint> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        vxnnexus::MapPoint& p = out[k];
        p.id = ids[k];
        p.real_time_us = rates[4 * k];
        p.live_time_us = rates[4 * k + 1];
        p.icr_kcps = rates[4 * k + 2];
        p.ocr_kcps = rates[4 * k + 3];
        // Point k's spectrum is bins[k * width, (k + 1) * width).
        const auto first = bins.begin() + static_cast<std::ptrdiff_t>(k * width);
        p.bins.assign(first, first + static_cast<std::ptrdiff_t>(width));
    }
    return out;
}

// The regions summed over a map's points, in the order and with the sums of
// `vxn-dpp acquire`, so that its counts and rates match to the last bit.
std::vector<vxnnexus::RoiResult> map_roi_results(const vxnnexus::BoardInfo& board,
                                                 const std::vector<vxnnexus::MapPoint>& points) {
    std::vector<vxnnexus::RoiResult> out;
    for (const vxnnexus::Roi& roi : board.rois) {
        uint64_t counts = 0;
        double live_s = 0;
        for (const vxnnexus::MapPoint& p : points) {
            // The range is clipped to the spectrum's length. A region with first_bin above
            // last_bin counts nothing, but the live time is still summed.
            for (unsigned int k = roi.first_bin; k <= roi.last_bin && k < p.bins.size(); ++k)
                counts += p.bins[k];
            // Live time is converted from microseconds to seconds, once per point for every
            // region.
            live_s += p.live_time_us / 1e6;
        }
        // Rate = counts / live seconds. For example, 5000 counts over two points of 500000 us give
        // 5000 / 1.0 = 5000. No live time gives rate 0.
        out.push_back({roi.name, counts, live_s > 0 ? static_cast<double>(counts) / live_s : 0.0});
    }
    return out;
}

std::vector<vxnnexus::RoiResult> roi_results_of(PyObject* sequence) {
    std::vector<vxnnexus::RoiResult> out;
    Items list(sequence, "roi_counts must be a sequence");
    for (PyObject* r : list.list) {
        expect_tuple(r, 3, "a roi result");
        // Each roi result is a tuple of (name, counts, rate).
        out.push_back({text(PyTuple_GET_ITEM(r, 0)), whole(PyTuple_GET_ITEM(r, 1)),
                       number(PyTuple_GET_ITEM(r, 2))});
    }
    return out;
}

PyObject* dpp_settings(PyObject*, PyObject* values) {
    try {
        Ref out(PyList_New(0));
        for (const DppField& f : dpp_fields) {
            // Every field of the list must be a key of `values`; extra keys are ignored.
            const double value = number(item(values, f.key));
            const std::string doc = std::string(f.doc) + " (" + f.range + ")";
            // Row layout: key, value, an empty text, unit, and the doc with the range appended in
            // parentheses.
            Ref row(Py_BuildValue("(sdsss)", f.key, value, "", f.unit, doc.c_str()));
            if (PyList_Append(out.get(), row.get()) != 0)
                throw Raised{};
        }
        // Ref drops its own reference at the end of the scope, so the caller's reference has to be
        // added first.
        Py_INCREF(out.get());
        return out.get();
    } catch (const Raised&) {
        return nullptr;
    }
}

// The run's options as write_run takes them; `mode` is the caller's to check.
void run_info_of(PyObject* run, vxnnexus::RunInfo& info, vxnnexus::Compression& compression) {
    info.title = text(item(run, "title"));
    info.mode = text(item(run, "mode"));
    info.program_version = text(item(run, "program_version"));
    info.start_time = text(item(run, "start_time"));
    // An unknown compression name becomes a TypeError.
    if (!vxnnexus::parse_compression(text(item(run, "compression")), compression))
        type_error("compression must be bitshuffle, deflate or none");
}

PyObject* write_run(PyObject*, PyObject* args) {
    PyObject* run = nullptr;
    PyObject* boards = nullptr;
    const char* path = nullptr;
    // Arguments are the path string, then the run and boards objects, checked later.
    if (!PyArg_ParseTuple(args, "sOO", &path, &run, &boards))
        return nullptr;
    try {
        vxnnexus::RunInfo info;
        vxnnexus::Compression compression;
        run_info_of(run, info, compression);
        const std::string end_time = text(item(run, "end_time"));
        // Any truthy object marks the run as interrupted.
        const bool interrupted = PyObject_IsTrue(item(run, "interrupted")) == 1;
        const std::string reason = text(item(run, "reason"));
        const std::string& mode = info.mode;
        if (mode != "spectrum" && mode != "map" && mode != "waveform")
            type_error("mode must be spectrum, map or waveform");
        // Only a waveform run needs sample_period_us; the other modes never read the key.
        const double sample_period_us =
            mode == "waveform" ? number(item(run, "sample_period_us")) : 0.0;

        // One board's converted data. Only the fields of the run's mode are filled.
        struct Board {
            vxnnexus::BoardInfo info;
            std::vector<uint64_t> counts;
            std::vector<vxnnexus::MapPoint> points;
            std::vector<uint16_t> samples;
            bool have_statistics = false;
            statistics stats{};
            std::vector<vxnnexus::RoiResult> rois;
        };
        std::vector<Board> data;
        Items list(boards, "boards must be a sequence");
        // Every Python object is converted before the GIL is released, because the C API may not
        // be used without it.
        for (PyObject* b : list.list) {
            Board d;
            d.info = board_of(b);
            if (mode == "spectrum") {
                d.counts = counts_of(item(b, "counts"));
                d.rois = roi_results_of(item(b, "roi_counts"));
            } else if (mode == "map") {
                d.points = points_of(item(b, "points"));
                d.rois = map_roi_results(d.info, d.points);
            } else {
                d.samples = array_of<uint16_t>(item(b, "samples"), "H",
                                               "samples must be a contiguous array of uint16");
            }
            // The statistics key must exist for each board, even when its value is None.
            PyObject* s = item(b, "statistics");
            if (s != Py_None) {
                d.stats = statistics_of(s);
                d.have_statistics = true;
            }
            data.push_back(std::move(d));
        }

        // HDF5 alone from here: the interpreter may run other threads.
        std::string failure;
        // Exceptions are caught inside the block, because a throw out of it would skip
        // Py_END_ALLOW_THREADS and leave the thread state unrestored.
        Py_BEGIN_ALLOW_THREADS;
        try {
            vxnnexus::require_filter(compression);
            vxnnexus::File file(path, compression, info);
            std::vector<vxnnexus::BoardKey> keys;
            // Every board is added before any data is written. The keys keep the order of `data`,
            // so keys[i] belongs to data[i].
            for (const Board& d : data) keys.push_back(file.add_board(d.info));
            file.set_start_time(info.start_time);
            for (std::size_t i = 0; i < data.size(); ++i) {
                if (mode == "spectrum")
                    file.write_spectrum(keys[i], data[i].counts);
                else if (mode == "map")
                    file.write_map(keys[i], data[i].points, nullptr);
                else
                    file.write_waveform(keys[i], data[i].samples, sample_period_us);
                // A waveform run has no regions to write.
                if (mode != "waveform")
                    file.write_rois(keys[i], data[i].rois);
            }
            // Statistics follow all data, and only for boards that had a record.
            for (std::size_t i = 0; i < data.size(); ++i)
                if (data[i].have_statistics)
                    file.write_statistics(keys[i], data[i].stats);
            file.finish(end_time, interrupted, reason);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        Py_END_ALLOW_THREADS;
        // The OSError is set only here, after the GIL has been taken back.
        if (!failure.empty()) {
            PyErr_SetString(PyExc_OSError, failure.c_str());
            return nullptr;
        }
        Py_RETURN_NONE;
    } catch (const Raised&) {
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// --- A list run's file, written while the run goes on ------------------------------

// OSError with the writer's message, from code that runs without the GIL.
template <class Work>
void without_gil(Work work) {
    // This is the same pattern as in write_run: the failure text is kept and turned into an
    // exception once the GIL is held again.
    std::string failure;
    Py_BEGIN_ALLOW_THREADS;
    try {
        work();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    Py_END_ALLOW_THREADS;
    if (!failure.empty()) {
        PyErr_SetString(PyExc_OSError, failure.c_str());
        throw Raised{};
    }
}

// Shared by the object's methods. `file` is null once finish has run.
struct ListState {
    // The device's worker appends while a client's Reset may finish: the
    // calls run without the GIL, so the file is guarded by its own lock.
    std::mutex mutex;
    std::unique_ptr<vxnnexus::File> file;
    std::vector<vxnnexus::BoardKey> keys;
};

struct ListFileObject {
    // The state is allocated with new and owned by the object, which deletes it in dealloc.
    PyObject_HEAD ListState* state;
};

PyObject* list_file_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* run = nullptr;
    PyObject* boards = nullptr;
    const char* path = nullptr;
    static const char* keywords[] = {"path", "run", "boards", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sOO", const_cast<char**>(keywords), &path, &run,
                                     &boards))
        return nullptr;
    try {
        vxnnexus::RunInfo info;
        vxnnexus::Compression compression;
        run_info_of(run, info, compression);
        if (info.mode != "list")
            type_error("a ListFile is the file of a list run: mode must be list");
        std::vector<vxnnexus::BoardInfo> list;
        Items items(boards, "boards must be a sequence");
        for (PyObject* b : items.list) list.push_back(board_of(b));

        // The state stays in a unique_ptr until the object exists, so a failed open or a failed
        // allocation destroys it with no leak.
        auto state = std::make_unique<ListState>();
        // As `vxn-dpp acquire` opens a streamed run's file: every board, the
        // start, then single-writer/multiple-reader mode for the events.
        without_gil([&] {
            vxnnexus::require_filter(compression);
            state->file = std::make_unique<vxnnexus::File>(path, compression, info);
            for (const vxnnexus::BoardInfo& b : list)
                state->keys.push_back(state->file->add_board(b));
            state->file->set_start_time(info.start_time);
            state->file->start_swmr();
        });
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr)
            return nullptr;
        // Ownership passes to the object here.
        reinterpret_cast<ListFileObject*>(self)->state = state.release();
        return self;
    } catch (const Raised&) {
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

void list_file_dealloc(PyObject* self) {
    // An unfinished file is closed as it is: valid, with what was flushed.
    delete reinterpret_cast<ListFileObject*>(self)->state;
    // The state is deleted before the object's memory is freed.
    Py_TYPE(self)->tp_free(self);
}

ListState& open_state(PyObject* self) {
    // The check runs without the mutex. The workers check `file` again under the lock, because a
    // finish may run in between.
    ListState& state = *reinterpret_cast<ListFileObject*>(self)->state;
    if (!state.file) {
        PyErr_SetString(PyExc_ValueError, "the file is finished");
        throw Raised{};
    }
    return state;
}

PyObject* list_file_append(PyObject* self, PyObject* args) {
    unsigned int board = 0;
    PyObject* events = nullptr;
    if (!PyArg_ParseTuple(args, "IO", &board, &events))
        return nullptr;
    try {
        // The array is converted while the GIL is held, before any lock is taken.
        const std::vector<uint64_t> block =
            array_of<uint64_t>(events, "QL", "events must be a contiguous array of uint64");
        ListState& state = open_state(self);
        // The board is its place in the boards list the file was made with: 0 or 1 for two boards.
        if (board >= state.keys.size()) {
            PyErr_SetString(PyExc_IndexError, "no such board in the file");
            throw Raised{};
        }
        without_gil([&] {
            std::lock_guard<std::mutex> lock(state.mutex);
            // If another thread finished the file after open_state, the block is dropped without
            // an error.
            if (state.file)
                state.file->append_list(state.keys[board], block.data(), block.size());
        });
        Py_RETURN_NONE;
    } catch (const Raised&) {
        return nullptr;
    }
}

PyObject* list_file_flush(PyObject* self, PyObject*) {
    try {
        ListState& state = open_state(self);
        without_gil([&] {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.file)
                state.file->flush();
        });
        Py_RETURN_NONE;
    } catch (const Raised&) {
        return nullptr;
    }
}

PyObject* list_file_finish(PyObject* self, PyObject* args) {
    const char* end_time = nullptr;
    int interrupted = 0;
    const char* reason = nullptr;
    PyObject* statistics_list = nullptr;
    // Arguments: end_time string, interrupted as a bool, reason string, and a statistics sequence.
    if (!PyArg_ParseTuple(args, "spsO", &end_time, &interrupted, &reason, &statistics_list))
        return nullptr;
    try {
        ListState& state = open_state(self);
        std::vector<std::pair<std::size_t, statistics>> stats;
        Items list(statistics_list, "statistics must be a sequence");
        // There must be one entry per board. None entries are skipped, and the rest keep their
        // board's place.
        if (list.list.size() != state.keys.size())
            type_error("statistics: one entry (or None) per board");
        for (std::size_t i = 0; i < list.list.size(); ++i)
            if (list.list[i] != Py_None)
                stats.emplace_back(i, statistics_of(list.list[i]));
        const std::string end(end_time), why(reason);
        without_gil([&] {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!state.file)
                return;
            // The file is moved out under the lock, so later calls see null: open_state raises,
            // and a racing append does nothing. The File is destroyed when the lambda ends, after
            // finish.
            std::unique_ptr<vxnnexus::File> file = std::move(state.file);
            for (const auto& s : stats) file->write_statistics(state.keys[s.first], s.second);
            file->finish(end, interrupted != 0, why);
        });
        Py_RETURN_NONE;
    } catch (const Raised&) {
        return nullptr;
    }
}

PyMethodDef list_file_methods[] = {
    {"append", list_file_append, METH_VARARGS,
     "append(board, events): the events (uint64 array) getData handed out for the board,\n"
     "by its place in the boards the file was made with."},
    {"flush", list_file_flush, METH_NOARGS, "flush(): what was appended, made visible to readers."},
    {"finish", list_file_finish, METH_VARARGS,
     "finish(end_time, interrupted, reason, statistics): writes each board's last statistics\n"
     "(the record's 15 fields, or None), the end, and closes the file."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject list_file_type = [] {
    PyTypeObject t{};
    // A static type: one reference of its own, never given back.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "_vxn_nexus.ListFile";
    t.tp_basicsize = sizeof(ListFileObject);
    // Only the default flags are set, so the type cannot be subclassed and takes no part in
    // garbage collection.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "ListFile(path, run, boards): the NeXus file of a list run, opened at its start as\n"
        "vxn-dpp acquire --mode list opens it; run and boards as write_run takes them\n"
        "(run's mode: list; no end yet), without the data. Raises OSError when it cannot be\n"
        "written.";
    t.tp_new = list_file_new;
    t.tp_dealloc = list_file_dealloc;
    t.tp_methods = list_file_methods;
    return t;
}();

PyMethodDef methods[] = {
    {"dpp_settings", dpp_settings, METH_O,
     "dpp_settings(values) -> the [dpp] rows of a file's configuration, from a dict of every\n"
     "field's value: (name, value, text, units, doc), in the record's order."},
    {"write_run", write_run, METH_VARARGS,
     "write_run(path, run, boards): writes the NeXus file of a spectrum, map or waveform run.\n"
     "run: title, mode, program_version, start_time, end_time, interrupted, reason,\n"
     "compression, and for a waveform sample_period_us;\n"
     "boards: dicts of chain, index, firmware, settings (rows), calibration (3 numbers),\n"
     "rois ((name, first_bin, last_bin, from_keV, to_keV)), statistics (the record's 15\n"
     "fields, or None) and the mode's data: a spectrum's counts (uint64 array) and\n"
     "roi_counts ((name, counts, rate)); a map's points (uint32 ids, float64 rates, four a\n"
     "point, uint16 bins, as getAllData gives them; the regions are summed over them);\n"
     "a waveform's samples (uint16 array).\n"
     "Raises OSError with the file's name and the reason when it cannot be written."},
    {nullptr, nullptr, 0, nullptr}};

// m_size -1 means the module keeps no per-module state and does not support sub-interpreters.
PyModuleDef module = {PyModuleDef_HEAD_INIT,
                      "_vxn_nexus",
                      "The NeXus file of a run, by the writer of vxn-dpp acquire.",
                      -1,
                      methods,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vxn_nexus(void) {
    // The static type must be readied before it is added to the module or instantiated.
    if (PyType_Ready(&list_file_type) != 0)
        return nullptr;
    PyObject* m = PyModule_Create(&module);
    if (m == nullptr)
        return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(&list_file_type);
    // PyModule_AddObject takes the reference only on success, so it is added first and given back
    // on failure.
    Py_INCREF(type);
    if (PyModule_AddObject(m, "ListFile", type) != 0) {
        Py_DECREF(type);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
