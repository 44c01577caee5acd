/*
 * Gives the module its Python classes: four vector classes, each over a std::vector of one element
 * type, and three record classes whose attributes read and write the fields of a C struct by byte
 * offset. A vector supports indexing, slicing, slice assignment and deletion, append, extend,
 * equality and a writable buffer over its storage; while any buffer is exported, every step that
 * would change the length is refused, because a resize may move the storage under the view. Record
 * attributes come from field tables, and one getter and one setter switch on each field's kind.
 * py_vector and py_record are the way in for the rest of the module, and add_types readies every
 * class and adds it to the module.
 */
#include "py_types.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "py_arguments.h"
#include "py_compat.h"
#include "vxn/configuration_fields.h"

namespace vxnpy {

namespace {

// ============================================================================
// Vector classes
// ============================================================================

template <class T>
struct element;
// Each element specialisation gives the buffer format code of its C type and the two conversions
// that item reads and all writes use; conversion goes through to_unsigned or to_double, with "an
// element" as the name they are given.
template <>
struct element<unsigned short> {
    // "H" is the struct-module code for unsigned short, which memoryview and numpy use to read the
    // exported elements.
    static constexpr const char* format = "H";
    static PyObject* to_python(unsigned short v) { return from_unsigned(v); }
    static unsigned short from_python(PyObject* o) {
        return to_unsigned<unsigned short>(o, "an element");
    }
};
template <>
struct element<unsigned int> {
    static constexpr const char* format = "I";
    static PyObject* to_python(unsigned int v) { return from_unsigned(v); }
    static unsigned int from_python(PyObject* o) {
        return to_unsigned<unsigned int>(o, "an element");
    }
};
template <>
struct element<unsigned long> {
    // "Q" describes unsigned long long, so it fits unsigned long only where both are 64 bits;
    // elsewhere the build stops here.
    static_assert(sizeof(unsigned long) == sizeof(unsigned long long), "64-bit longs");
    static constexpr const char* format = "Q";
    static PyObject* to_python(unsigned long v) { return from_unsigned(v); }
    static unsigned long from_python(PyObject* o) {
        return to_unsigned<unsigned long>(o, "an element");
    }
};
template <>
struct element<double> {
    static constexpr const char* format = "d";
    static PyObject* to_python(double v) { return from_double(v); }
    static double from_python(PyObject* o) { return to_double(o, "an element"); }
};

template <class T>
struct vector_object {
    // Must stay the first member: cast turns a PyObject* into the whole object by
    // reinterpret_cast.
    PyObject base;  // the object header
    // tp_alloc hands out raw memory, so this vector is built by placement new in make and tp_new
    // and destroyed by hand in tp_dealloc.
    std::vector<T> items;
    // Raised by get_buffer and lowered by release_buffer, and 0 on a new object because tp_alloc
    // zero-fills; check_resizable reads it before any change of length.
    Py_ssize_t exports;  // buffers handed out: the storage must not move meanwhile
    // Py_buffer holds only pointers to its shape and strides, so they live in the object; each
    // export rewrites them and all exports share them.
    Py_ssize_t shape;
    Py_ssize_t stride;
};

template <class T>
struct vector_class {
    using object = vector_object<T>;
    // One set of these statics exists for each element type, and ready fills them.
    static PyTypeObject type;
    static PySequenceMethods sequence;
    static PyMappingMethods mapping;
    static PyBufferProcs buffer;
    static PyMethodDef methods[3];

    static object* cast(PyObject* self) { return reinterpret_cast<object*>(self); }
    static std::vector<T>& items(PyObject* self) { return cast(self)->items; }

    // A new instance holding `values`.
    static PyObject* make(std::vector<T> values) {
        // Unlike tp_new, this path goes through checked, so a failed allocation does not come back
        // as a null pointer to the C++ callers.
        PyObject* self = checked(type.tp_alloc(&type, 0));
        new (&cast(self)->items) std::vector<T>(std::move(values));
        return self;
    }
    // std::vector<T>(n) value-initialises, so the n elements are all 0; with n of 0 the vector is
    // empty and its data() may be null.
    static PyObject* make_zeros(size_t n) { return make(std::vector<T>(n)); }

    // The path taken when Python calls the class; it returns null on a failed allocation, as the C
    // API expects of tp_new.
    static PyObject* tp_new(PyTypeObject* t, PyObject*, PyObject*) {
        PyObject* self = t->tp_alloc(t, 0);
        if (self != nullptr)
            new (&cast(self)->items) std::vector<T>();
        return self;
    }

    // The vector is destroyed before tp_free releases the memory it sits in.
    static void tp_dealloc(PyObject* self) {
        cast(self)->items.~vector();
        Py_TYPE(self)->tp_free(self);
    }

    // An instance of this same class is copied directly; anything else is iterated and each item
    // converted, so [1, 2] gives {1, 2} and [1, -1] stops at -1 with the conversion's error.
    static std::vector<T> values_of(PyObject* iterable) {
        if (PyObject_TypeCheck(iterable, &type))
            return items(iterable);
        ref iterator(PyObject_GetIter(iterable));
        if (iterator.get() == nullptr) {
            // Drops the error from PyObject_GetIter so that the TypeError raised instead names the
            // argument's type.
            PyErr_Clear();
            raise(PyExc_TypeError,
                  std::string("expected an iterable of numbers, not ") + type_name(iterable));
        }
        std::vector<T> values;
        while (PyObject* next = PyIter_Next(iterator.get())) {
            // Owns the reference PyIter_Next returns, so it is released each round even when the
            // conversion throws.
            ref item(next);
            values.push_back(element<T>::from_python(item.get()));
        }
        // PyIter_Next returns null both at the end and on failure; only a pending error tells them
        // apart.
        if (PyErr_Occurred())
            throw python_error();
        return values;
    }

    static void check_resizable(PyObject* self) {
        if (cast(self)->exports > 0)
            raise(PyExc_BufferError, "Existing exports of data: object cannot be re-sized");
    }

    // Turns the C++ exceptions of a slot body into the slot's C API failure: a python_error
    // already has its Python error set, and a bad_alloc becomes MemoryError; failure is -1 for int
    // slots and nullptr for object slots.
    template <class Body>
    static auto guarded(Body&& body, decltype(body()) failure) -> decltype(body()) {
        try {
            return body();
        } catch (const python_error&) {
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        return failure;
    }

    // Accepts no argument, which keeps the current contents, or one iterable; the values are
    // converted before the export check, so a bad element leaves the vector as it was.
    static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
        return guarded(
            [&] {
                if (kwargs != nullptr && PyDict_Size(kwargs) != 0)
                    raise(PyExc_TypeError,
                          std::string(type.tp_name) + "() takes no keyword arguments");
                const Py_ssize_t n = PyTuple_GET_SIZE(args);
                if (n > 1)
                    raise(PyExc_TypeError,
                          std::string(type.tp_name) + "() takes at most 1 argument");
                if (n == 1) {
                    std::vector<T> values = values_of(PyTuple_GET_ITEM(args, 0));
                    check_resizable(self);
                    items(self) = std::move(values);
                }
                return 0;
            },
            -1);
    }

    static Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(items(self).size()); }

    // Counts a negative index from the end: on a length of 5, -1 is 4 and -6 is -1, which raises
    // IndexError; PyNumber_AsSsize_t also turns an overflowing index into IndexError.
    static Py_ssize_t position(PyObject* self, PyObject* key) {
        const Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            throw python_error();
        const Py_ssize_t n = length(self);
        const Py_ssize_t k = i < 0 ? i + n : i;
        if (k < 0 || k >= n)
            raise(PyExc_IndexError, "Index out of range");
        return k;
    }

    static void slice_of(PyObject* self, PyObject* key, Py_ssize_t& start, Py_ssize_t& stop,
                         Py_ssize_t& step, Py_ssize_t& count) {
        // Fills start, stop, step and the element count for the vector's current length; a
        // negative result means a Python error is set.
        if (compat::slice_indices(key, length(self), &start, &stop, &step, &count) < 0)
            throw python_error();
    }

    // The sequence slot; the IndexError past the end is also what stops the PySeqIter_New iterator
    // that tp_iter uses.
    static PyObject* item(PyObject* self, Py_ssize_t i) {
        return guarded(
            [&]() -> PyObject* {
                if (i < 0 || i >= length(self))
                    raise(PyExc_IndexError, "Index out of range");
                return element<T>::to_python(items(self)[static_cast<size_t>(i)]);
            },
            nullptr);
    }

    // A slice gives a new instance holding copies of the elements: on a length of 5, [4:0:-2]
    // gives start 4, step -2, count 2, so elements 4 and 2.
    static PyObject* subscript(PyObject* self, PyObject* key) {
        return guarded(
            [&]() -> PyObject* {
                if (PySlice_Check(key)) {
                    Py_ssize_t start, stop, step, count;
                    slice_of(self, key, start, stop, step, count);
                    std::vector<T> part;
                    part.reserve(static_cast<size_t>(count));
                    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step)
                        part.push_back(items(self)[static_cast<size_t>(i)]);
                    return make(std::move(part));
                }
                if (!is_integer(key))
                    raise(PyExc_TypeError,
                          std::string("indices must be integers or slices, not ") + type_name(key));
                return element<T>::to_python(items(self)[static_cast<size_t>(position(self, key))]);
            },
            nullptr);
    }

    // A null value means deletion, of one element or of a slice.
    static int assign_subscript(PyObject* self, PyObject* key, PyObject* value) {
        return guarded(
            [&] {
                std::vector<T>& v = items(self);
                if (PySlice_Check(key)) {
                    Py_ssize_t start, stop, step, count;
                    slice_of(self, key, start, stop, step, count);
                    if (value == nullptr) {
                        // Deleting an empty slice changes nothing, so it is allowed even while
                        // buffers are exported.
                        if (count == 0)
                            return 0;
                        check_resizable(self);
                        // Walked from the lowest index instead: start 4, step -2, count 2 becomes
                        // start 2, step 2, which removes indices 2 and 4.
                        if (step < 0) {  // the same elements, walked upwards
                            start = start + step * (count - 1);
                            step = -step;
                        }
                        std::vector<T> kept;
                        kept.reserve(v.size() - static_cast<size_t>(count));
                        // An index goes only when it lies on the walk from start and within the
                        // first count steps of it.
                        for (Py_ssize_t i = 0; i < length(self); ++i) {
                            const bool removed =
                                i >= start && (i - start) % step == 0 && (i - start) / step < count;
                            if (!removed)
                                kept.push_back(v[static_cast<size_t>(i)]);
                        }
                        v.swap(kept);
                        return 0;
                    }
                    // The new values are converted before anything changes, so a failing
                    // conversion leaves the vector whole.
                    std::vector<T> values = values_of(value);
                    // A simple slice may change the length; replacing stop - start elements with
                    // as many values keeps the length and storage, so only a different length
                    // needs the export check.
                    if (step == 1) {
                        // An empty slice such as [3:1] becomes an insertion at start.
                        if (stop < start)
                            stop = start;
                        if (static_cast<Py_ssize_t>(values.size()) != stop - start)
                            check_resizable(self);
                        v.erase(v.begin() + start, v.begin() + stop);
                        v.insert(v.begin() + start, values.begin(), values.end());
                        return 0;
                    }
                    // An extended slice takes exactly as many values as it has elements, as Python
                    // lists require.
                    if (static_cast<Py_ssize_t>(values.size()) != count)
                        raise(PyExc_ValueError, "attempt to assign sequence of size " +
                                                    std::to_string(values.size()) +
                                                    " to extended slice of size " +
                                                    std::to_string(count));
                    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step)
                        v[static_cast<size_t>(i)] = values[static_cast<size_t>(k)];
                    return 0;
                }
                if (!is_integer(key))
                    raise(PyExc_TypeError,
                          std::string("indices must be integers or slices, not ") + type_name(key));
                const Py_ssize_t i = position(self, key);
                if (value == nullptr) {
                    check_resizable(self);
                    v.erase(v.begin() + i);
                } else {
                    v[static_cast<size_t>(i)] = element<T>::from_python(value);
                }
                return 0;
            },
            -1);
    }

    // A value the element type cannot hold, such as -1 or a text, is reported as absent instead of
    // raising; otherwise a linear scan.
    static int contains(PyObject* self, PyObject* value) {
        T wanted;
        try {
            wanted = element<T>::from_python(value);
        } catch (const python_error&) {
            // A value the element type cannot hold is simply not there.
            PyErr_Clear();
            return 0;
        }
        for (const T& x : items(self))
            if (x == wanted)
                return 1;
        return 0;
    }

    // The value is converted before the export check, so a bad value raises its conversion error
    // even during an export.
    static PyObject* append(PyObject* self, PyObject* value) {
        return guarded(
            [&]() -> PyObject* {
                const T x = element<T>::from_python(value);
                check_resizable(self);
                items(self).push_back(x);
                Py_RETURN_NONE;
            },
            nullptr);
    }

    static PyObject* extend(PyObject* self, PyObject* iterable) {
        return guarded(
            [&]() -> PyObject* {
                std::vector<T> values = values_of(iterable);
                // An empty iterable adds nothing, so it is allowed while buffers are exported.
                if (!values.empty())
                    check_resizable(self);
                items(self).insert(items(self).end(), values.begin(), values.end());
                Py_RETURN_NONE;
            },
            nullptr);
    }

    static PyObject* repr(PyObject* self) {
        return guarded(
            [&]() -> PyObject* {
                // Gives e.g. uint16_t_vector([1, 2]), each element shown through its Python repr.
                std::string text = std::string(type.tp_name) + "([";
                bool first = true;
                for (const T& x : items(self)) {
                    ref value(checked(element<T>::to_python(x)));
                    ref shown(checked(PyObject_Repr(value.get())));
                    if (!first)
                        text += ", ";
                    text += text_of(shown.get());
                    first = false;
                }
                text += "])";
                return from_text(text.c_str());
            },
            nullptr);
    }

    static PyObject* compare(PyObject* self, PyObject* other, int op) {
        // Only == and != against another instance of the same class compare the elements;
        // everything else returns NotImplemented so Python falls back to its own handling.
        if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &type)) {
            Py_INCREF(Py_NotImplemented);
            return Py_NotImplemented;
        }
        const bool equal = items(self) == items(other);
        return from_bool(op == Py_EQ ? equal : !equal);
    }

    // The elements as one contiguous array of the element type, writable,
    // without copying (numpy.asarray, memoryview).
    static int get_buffer(PyObject* self, Py_buffer* view, int flags) {
        object* o = cast(self);
        // An empty vector's data() may be null, so the view points at this one-element array
        // instead, with len 0.
        static T empty_storage[1];
        view->obj = self;
        Py_INCREF(self);
        view->buf = o->items.empty() ? static_cast<void*>(empty_storage)
                                     : static_cast<void*>(o->items.data());
        view->len = static_cast<Py_ssize_t>(o->items.size() * sizeof(T));
        view->readonly = 0;
        view->itemsize = sizeof(T);
        // The format, shape and strides are filled in only when the flags ask for them.
        view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(element<T>::format) : nullptr;
        view->ndim = 1;
        o->shape = static_cast<Py_ssize_t>(o->items.size());
        o->stride = sizeof(T);
        view->shape = (flags & PyBUF_ND) ? &o->shape : nullptr;
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &o->stride : nullptr;
        view->suboffsets = nullptr;
        view->internal = nullptr;
        // Every successful export counts; release_buffer takes it back off.
        ++o->exports;
        return 0;
    }

    static void release_buffer(PyObject* self, Py_buffer*) { --cast(self)->exports; }

    // Fills the static type and its slot tables, readies the type and adds it to the module; any
    // failure throws python_error with the Python error set.
    static void ready(PyObject* module, const char* name, const char* doc) {
        // A static type whose name has no dot would report builtins as its module, so __module__
        // is set in the type's dict after PyType_Ready.
        type.tp_name = name;  // the module comes from __module__ below
        type.tp_basicsize = sizeof(object);
        type.tp_flags = compat::buffer_type_flags();
        type.tp_doc = doc;
        type.tp_new = tp_new;
        type.tp_init = tp_init;
        type.tp_dealloc = tp_dealloc;
        type.tp_repr = repr;
        type.tp_richcompare = compare;
        // PySeqIter_New walks the vector through sq_item from index 0 until IndexError.
        type.tp_iter = PySeqIter_New;
        sequence.sq_length = length;
        sequence.sq_item = item;
        sequence.sq_contains = contains;
        type.tp_as_sequence = &sequence;
        mapping.mp_length = length;
        mapping.mp_subscript = subscript;
        mapping.mp_ass_subscript = assign_subscript;
        type.tp_as_mapping = &mapping;
        buffer.bf_getbuffer = get_buffer;
        buffer.bf_releasebuffer = release_buffer;
        type.tp_as_buffer = &buffer;
        methods[0] = {"append", append, METH_O, "Appends one element."};
        methods[1] = {"extend", extend, METH_O, "Appends the elements of an iterable."};
        methods[2] = {nullptr, nullptr, 0, nullptr};
        type.tp_methods = methods;
        if (PyType_Ready(&type) < 0)
            throw python_error();
        ref module_name(checked(from_text("VXN_DPP")));
        if (PyDict_SetItemString(type.tp_dict, "__module__", module_name.get()) < 0)
            throw python_error();
        // PyModule_AddObject takes a reference on success, so this one keeps the static type's
        // own.
        Py_INCREF(&type);
        if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(&type)) < 0)
            throw python_error();
    }
};

template <class T>
PyTypeObject vector_class<T>::type = compat::blank_type();
template <class T>
PySequenceMethods vector_class<T>::sequence = {};
template <class T>
PyMappingMethods vector_class<T>::mapping = {};
template <class T>
PyBufferProcs vector_class<T>::buffer = {};
template <class T>
PyMethodDef vector_class<T>::methods[3] = {};

using u16_vector = vector_class<unsigned short>;
using u32_vector = vector_class<unsigned int>;
using u64_vector = vector_class<unsigned long>;
using double_vector = vector_class<double>;

// ============================================================================
// Record classes
// ============================================================================

enum class kind { u32, u64, real, boolean };

// One attribute of a record class: its name, the kind that picks the C type get and set use, and
// its byte offset in the struct.
struct field {
    const char* name;
    kind type;
    size_t offset;
    const char* unit;   // "" for a plain number
    const char* range;  // "" when the type's range is all there is to say
    const char* doc;
};

// Builds a field from a struct member: #name becomes the attribute name, kind::type the kind and
// offsetof the offset.
#define VXN_FIELD(record, name, type, unit, range, doc)             \
    field {                                                         \
#name, kind::type, offsetof(record, name), unit, range, doc \
    }

// The fields of vxn/configuration_fields.h that the Python class has, with
// their units, ranges and meanings from there.
#define VXN_PYTHON_FIELD_yes(name, type, unit, range, doc) \
    VXN_FIELD(configuration, name, type, unit, range, doc),
#define VXN_PYTHON_FIELD_py3(name, type, unit, range, doc) \
    VXN_PY3_ONLY(VXN_FIELD(configuration, name, type, unit, range, doc), )
#define VXN_PYTHON_FIELD_no(name, type, unit, range, doc)
// Picks the entry from the python column of the field list: yes always gives an entry, py3 passes
// it through VXN_PY3_ONLY, and no gives nothing.
#define VXN_PYTHON_FIELD(name, type, unit, range, python, doc) \
    VXN_PYTHON_FIELD_##python(name, type, unit, range, doc)
// VXN_CONFIGURATION_FIELDS applies VXN_PYTHON_FIELD to each configuration field, so the table
// follows that list's order.
const field configuration_fields[] = {VXN_CONFIGURATION_FIELDS(VXN_PYTHON_FIELD)};
#undef VXN_PYTHON_FIELD
#undef VXN_PYTHON_FIELD_no
#undef VXN_PYTHON_FIELD_py3
#undef VXN_PYTHON_FIELD_yes

// Written out here; both offsets are 32-bit fields in the Python class.
const field offset_fields[] = {
    VXN_FIELD(configuration_offset, offset_val1, u32, "", "0 to 255",
              "first input offset of the analog front end"),
    VXN_FIELD(configuration_offset, offset_val2, u32, "", "0 to 255",
              "second input offset of the analog front end"),
};

// As VXN_DPP.h describes them. The counters are cumulative since the start
// of the acquisition (of the point, in a map) and wrap at 2^32.
const field statistics_fields[] = {
    VXN_FIELD(statistics, real_time, u64, "us", "",
              "elapsed time of the data (map: the point's length)"),
    VXN_FIELD(statistics, live_time, u64, "us", "", "real_time less 4 x filt1_dt"),
    VXN_FIELD(statistics, ICR, real, "kcps", "", "input count rate: measured / live_time x 1000"),
    VXN_FIELD(statistics, OCR, real, "kcps", "", "output count rate: measured / real_time x 1000"),
    VXN_FIELD(statistics, last_timestamp, u64, "us", "", "the board's time counter at the data"),
    VXN_FIELD(statistics, detected, u32, "", "wraps at 2^32", "pulses seen by the fast filter"),
    VXN_FIELD(statistics, measured, u32, "", "wraps at 2^32",
              "pulses measured: the counts in the spectrum"),
    VXN_FIELD(statistics, edge_dt, u32, "4 us units", "", "fast filter dead time"),
    VXN_FIELD(statistics, filt1_dt, u32, "4 us units", "", "energy filter dead time"),
    VXN_FIELD(statistics, zerocounts, u32, "", "wraps at 2^32",
              "zero-energy (baseline) events taken"),
    VXN_FIELD(statistics, baselines_value, u32, "ADC units", "",
              "current baseline level (a level, not a count)"),
    VXN_FIELD(statistics, pup_value, u32, "", "wraps at 2^32", "pulses rejected as pile-up"),
    VXN_FIELD(statistics, pup_f1_value, u32, "", "wraps at 2^32",
              "pile-up seen by the fast filter"),
    VXN_FIELD(statistics, pup_notf1_value, u32, "", "wraps at 2^32",
              "pile-up not seen by the fast filter"),
    VXN_FIELD(statistics, reset_counter_value, u32, "", "wraps at 2^32", "preamplifier resets"),
};

#undef VXN_FIELD

// The docstring of a field: what it is, its unit and its range. Kept for the
// life of the process, as the type objects that point to them.
const char* field_doc(const field& f) {
    // The docstrings sit behind unique_ptr so their c_str pointers, held by the getset tables,
    // stay put when this vector reallocates and moves its elements.
    static std::vector<std::unique_ptr<std::string>> docs;
    std::string text = f.doc;
    // e.g. "fast filter dead time" with unit "4 us units" and no range gives "fast filter dead
    // time; unit: 4 us units".
    if (*f.unit != '\0')
        text += "; unit: " + std::string(f.unit);
    if (*f.range != '\0')
        text += "; range: " + std::string(f.range);
    docs.push_back(std::make_unique<std::string>(text));
    return docs.back()->c_str();
}

template <class R>
struct record_object {
    // Must stay first, since value() reaches the struct by casting the PyObject* to the whole
    // object.
    PyObject base;  // the object header
    // Never constructed or destroyed as an R: tp_alloc zero-fills it, so every field starts at 0,
    // and make assigns a copy over it.
    R value;
};

template <class R, const field* Fields, size_t Count>
struct record_class {
    using object = record_object<R>;
    static PyTypeObject type;
    // One more entry than there are fields, for the null terminator.
    static PyGetSetDef getset[Count + 1];

    static R& value(PyObject* self) { return reinterpret_cast<object*>(self)->value; }

    static PyObject* make(const R& v) {
        PyObject* self = checked(type.tp_alloc(&type, 0));
        value(self) = v;
        return self;
    }

    // The field's bytes: the record's address plus the field's offset.
    static char* address(PyObject* self, const field& f) {
        return reinterpret_cast<char*>(&value(self)) + f.offset;
    }

    // The closure is the field's table entry, set in ready; the kind must match the member's size,
    // since u32 reads 4 bytes and u64 and real read 8.
    static PyObject* get(PyObject* self, void* closure) {
        const field& f = *static_cast<const field*>(closure);
        const char* at = address(self, f);
        switch (f.type) {
            case kind::u32:
                return from_unsigned(*reinterpret_cast<const uint32_t*>(at));
            case kind::u64:
                return from_unsigned(*reinterpret_cast<const uint64_t*>(at));
            case kind::real:
                return from_double(*reinterpret_cast<const double*>(at));
            case kind::boolean:
                return from_bool(*reinterpret_cast<const bool*>(at));
        }
        return nullptr;
    }

    // Deletion is refused; a conversion that fails throws python_error with the field name, and
    // the catch turns it into -1 with the error still set.
    static int set(PyObject* self, PyObject* v, void* closure) {
        const field& f = *static_cast<const field*>(closure);
        try {
            if (v == nullptr)
                raise(PyExc_TypeError, std::string("cannot delete attribute ") + f.name);
            char* at = address(self, f);
            switch (f.type) {
                case kind::u32:
                    *reinterpret_cast<uint32_t*>(at) = to_unsigned<uint32_t>(v, f.name);
                    break;
                case kind::u64:
                    *reinterpret_cast<uint64_t*>(at) = to_unsigned<uint64_t>(v, f.name);
                    break;
                case kind::real:
                    *reinterpret_cast<double*>(at) = to_double(v, f.name);
                    break;
                case kind::boolean:
                    *reinterpret_cast<bool*>(at) = to_bool(v, f.name);
                    break;
            }
            return 0;
        } catch (const python_error&) {
            return -1;
        }
    }

    // Every field starts at zero; keyword arguments set fields by name.
    static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (PyTuple_GET_SIZE(args) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes keyword arguments only", type.tp_name);
            return -1;
        }
        if (kwargs == nullptr)
            return 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t pos = 0;
        // PyDict_Next lends key and item; neither is released here.
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            bool known = false;
            for (size_t k = 0; k < Count; ++k) {
                ref name(from_text(Fields[k].name));
                if (name.get() == nullptr)
                    return -1;
                const int same = PyObject_RichCompareBool(key, name.get(), Py_EQ);
                if (same < 0)
                    return -1;
                if (same) {
                    known = true;
                    if (set(self, item, const_cast<field*>(&Fields[k])) < 0)
                        return -1;
                }
            }
            if (!known) {
                ref shown(PyObject_Repr(key));
                // Shows the key through its repr, or ? when that fails.
                const char* s = shown.get() ? compat::text_chars(shown.get()) : nullptr;
                PyErr_Format(PyExc_TypeError, "%s has no attribute %s", type.tp_name,
                             s != nullptr ? s : "?");
                return -1;
            }
        }
        return 0;
    }

    static PyObject* repr(PyObject* self) {
        // Gives every field in table order, e.g. statistics(real_time=0, live_time=0, ...); a
        // failing repr returns null with its error.
        std::string text = std::string(type.tp_name) + "(";
        for (size_t k = 0; k < Count; ++k) {
            ref v(get(self, const_cast<field*>(&Fields[k])));
            ref shown(v.get() ? PyObject_Repr(v.get()) : nullptr);
            if (shown.get() == nullptr)
                return nullptr;
            const char* s = compat::text_chars(shown.get());
            if (s == nullptr)
                return nullptr;
            text += (k ? ", " : "") + std::string(Fields[k].name) + "=" + s;
        }
        text += ")";
        return from_text(text.c_str());
    }

    static void ready(PyObject* module, const char* name, const char* doc) {
        // Each getset entry carries a pointer to its field's table entry as closure, so one get
        // and one set serve every field.
        for (size_t k = 0; k < Count; ++k)
            getset[k] = {const_cast<char*>(Fields[k].name), get, set,
                         const_cast<char*>(field_doc(Fields[k])), const_cast<field*>(&Fields[k])};
        getset[Count] = {nullptr, nullptr, nullptr, nullptr, nullptr};
        type.tp_name = name;
        type.tp_basicsize = sizeof(object);
        type.tp_flags = Py_TPFLAGS_DEFAULT;
        type.tp_doc = doc;
        // PyType_GenericNew allocates without setting anything, so a new record has every field 0.
        type.tp_new = PyType_GenericNew;  // zero-filled: every field 0
        type.tp_init = tp_init;
        type.tp_repr = repr;
        type.tp_getset = getset;
        if (PyType_Ready(&type) < 0)
            throw python_error();
        ref module_name(checked(from_text("VXN_DPP")));
        if (PyDict_SetItemString(type.tp_dict, "__module__", module_name.get()) < 0)
            throw python_error();
        Py_INCREF(&type);
        if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(&type)) < 0)
            throw python_error();
    }
};

// These statics exist once for each record type.
template <class R, const field* Fields, size_t Count>
PyTypeObject record_class<R, Fields, Count>::type = compat::blank_type();
template <class R, const field* Fields, size_t Count>
PyGetSetDef record_class<R, Fields, Count>::getset[Count + 1] = {};

using configuration_class =
    record_class<configuration, configuration_fields, std::size(configuration_fields)>;
using offset_class = record_class<configuration_offset, offset_fields, std::size(offset_fields)>;
using statistics_class = record_class<statistics, statistics_fields, std::size(statistics_fields)>;

// Which class holds which record.
template <class R>
struct class_of;
// Maps each record struct to its class, so py_record<R> reaches the right type object.
template <>
struct class_of<configuration> {
    using type = configuration_class;
};
template <>
struct class_of<configuration_offset> {
    using type = offset_class;
};
template <>
struct class_of<statistics> {
    using type = statistics_class;
};

}  // namespace

// The C++ interface for the other files: each member forwards to the class of its element type.
template <class T>
PyObject* py_vector<T>::make(std::vector<T> values) {
    return vector_class<T>::make(std::move(values));
}

template <class T>
PyObject* py_vector<T>::make_zeros(size_t n) {
    return vector_class<T>::make_zeros(n);
}

template <class T>
std::vector<T>& py_vector<T>::items(PyObject* self) {
    return vector_class<T>::items(self);
}

template <class R>
PyObject* py_record<R>::make(const R& value) {
    return class_of<R>::type::make(value);
}

// Accepts the record class and its subclasses, and returns a reference into the object's own
// storage, so writes change the object and the reference lasts as long as it; otherwise the error
// reads e.g. "cfg must be a configuration, not int".
template <class R>
R& py_record<R>::of(PyObject* o, const std::string& what) {
    using record_type = typename class_of<R>::type;
    if (!PyObject_TypeCheck(o, &record_type::type))
        raise(PyExc_TypeError,
              what + " must be a " + record_type::type.tp_name + ", not " + type_name(o));
    return record_type::value(o);
}

// The member definitions live only in this file, so each element and record type the module uses
// is instantiated here.
template struct py_vector<unsigned short>;
template struct py_vector<unsigned int>;
template struct py_vector<unsigned long>;
template struct py_vector<double>;
template struct py_record<configuration>;
template struct py_record<configuration_offset>;
template struct py_record<statistics>;

// Readies and adds the seven classes in order; a failure throws python_error and the classes after
// it are not added.
void add_types(PyObject* module) {
    u32_vector::ready(module, "uint32_t_vector", "Vector of unsigned 32-bit integers.");
    u64_vector::ready(module, "uint64_t_vector", "Vector of unsigned 64-bit integers.");
    u16_vector::ready(module, "uint16_t_vector", "Vector of unsigned 16-bit integers.");
    double_vector::ready(module, "double_vector", "Vector of doubles.");
    configuration_class::ready(module, "configuration",
                               "Pulse-processing settings of a board; every field 0.");
    offset_class::ready(module, "configuration_offset", "Input offsets of a board.");
    statistics_class::ready(module, "statistics", "Statistics of a spectrum or a list.");
}

}  // namespace vxnpy
