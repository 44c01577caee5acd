// How the answers of the asynchronous commands reach the Python callable a
// script registered: on the task's thread, which takes the interpreter lock
// for the call.
#pragma once

#include <Python.h>

#include "py_arguments.h"

namespace vxnpy {

// pyregister_callback(callback, with_error=False).
PyObject* register_callback(const arguments& a);

// Hands the library's answers to the registered callable from now on, and
// stops them at the interpreter's exit; python_error on failure.
void install_callback_delivery();

}  // namespace vxnpy
