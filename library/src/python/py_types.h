// The module's classes: vectors of numbers (uint16_t_vector, uint32_t_vector,
// uint64_t_vector, double_vector), which the data functions return and which
// share their elements as a buffer, and the records of VXN_DPP.h
// (configuration, configuration_offset, statistics).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "VXN_DPP.h"

namespace vxnpy {

// The vector class of element type T: unsigned short, unsigned int, unsigned
// long (64 bits) or double.
template <class T>
struct py_vector {
    // A new instance holding `values`, or `n` zeros.
    static PyObject* make(std::vector<T> values);
    static PyObject* make_zeros(size_t n);
    // The elements of an instance.
    static std::vector<T>& items(PyObject* self);
};

// The record class of R: configuration, configuration_offset or statistics.
template <class R>
struct py_record {
    static PyObject* make(const R& value);
    // The record of `o`; TypeError naming `what` when it is no instance.
    static R& of(PyObject* o, const std::string& what);
};

extern template struct py_vector<unsigned short>;
extern template struct py_vector<unsigned int>;
extern template struct py_vector<unsigned long>;
extern template struct py_vector<double>;
extern template struct py_record<configuration>;
extern template struct py_record<configuration_offset>;
extern template struct py_record<statistics>;

// Readies the classes and adds them to the module; python_error on failure.
void add_types(PyObject* module);

}  // namespace vxnpy
