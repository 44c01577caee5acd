#include "py_callback.h"

#include <condition_variable>
#include <new>
#include <string>
#include <vector>

#include "AsyncTask.h"
#include "Boost_Log.h"
#include "globals.h"
#include "last_error.h"
#include "py_compat.h"
#include "py_types.h"
#include "vxn/thread_safety.h"

namespace vxnpy {

namespace {

// The registered callable; read and replaced only with the interpreter lock
// held (task threads take it before they look). With `callback_with_error`
// it takes (type, call id, list of words, error code) instead of the classic
// (type, call id, length, uint32_t_vector).
PyObject* python_callback = nullptr;
bool callback_with_error = false;

// Deliveries in progress, and whether the interpreter is shutting down: once
// it is, no task thread may enter it again, and the exit waits for the ones
// inside.
vxn::Mutex delivery_mutex;
std::condition_variable delivery_done;
int deliveries_running GUARDED_BY(delivery_mutex) = 0;
bool interpreter_leaving GUARDED_BY(delivery_mutex) = false;

// The callable's arguments for an answer; new references.
PyObject* call_with_answer(PyObject* callback, unsigned short type, unsigned int call_id,
                           const std::vector<unsigned int>& words) {
    ref kind(checked(from_unsigned(type)));
    ref id(checked(from_unsigned(call_id)));
    if (!callback_with_error) {
        ref vector(py_vector<unsigned int>::make(words));
        ref length(checked(from_unsigned(words.size())));
        return PyObject_CallFunctionObjArgs(callback, kind.get(), id.get(), length.get(),
                                            vector.get(), nullptr);
    }
    ref list(checked(PyList_New(static_cast<Py_ssize_t>(words.size()))));
    for (size_t k = 0; k < words.size(); ++k)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), checked(from_unsigned(words[k])));
    // The task sets the code of its failure on this thread right before it
    // hands over the error answer; no other thread's code can have replaced
    // it.
    const unsigned int code = type == VXN_ANSWER_ERR ? vxn::thread_error() : EC_NONE;
    ref error(checked(from_unsigned(code)));
    return PyObject_CallFunctionObjArgs(callback, kind.get(), id.get(), list.get(), error.get(),
                                        nullptr);
}

void deliver_to_python(unsigned short type, unsigned int call_id,
                       const std::vector<unsigned int>& words) {
    {
        vxn::LockGuard<vxn::Mutex> lock(delivery_mutex);
        if (interpreter_leaving)
            return;
        ++deliveries_running;
    }
    struct leave {
        ~leave() {
            vxn::LockGuard<vxn::Mutex> lock(delivery_mutex);
            --deliveries_running;
            delivery_done.notify_all();
        }
    } left;
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject* callback = python_callback;
    if (callback != nullptr) {
        Py_INCREF(callback);
        PyObject* result = nullptr;
        try {
            result = call_with_answer(callback, type, call_id, words);
        } catch (const python_error&) {
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        if (result == nullptr)
            PyErr_WriteUnraisable(callback);  // no one else could hear of it
        Py_XDECREF(result);
        Py_DECREF(callback);
    }
    PyGILState_Release(state);
}

// Run by the interpreter's exit handlers, while it still works: a program
// may end while a command is still running, and that task must not enter an
// interpreter that is being torn down.
PyObject* at_exit(PyObject*, PyObject*) {
    // The lock is released while waiting: the deliveries inside need it.
    without_interpreter_lock([] {
        vxn::CvLock lock(delivery_mutex);
        interpreter_leaving = true;
        delivery_done.wait(lock.native(),
                           []() REQUIRES(delivery_mutex) { return deliveries_running == 0; });
    });
    Py_RETURN_NONE;
}

PyMethodDef at_exit_method = {"_VXN_DPP_at_exit", at_exit, METH_NOARGS, nullptr};

}  // namespace

PyObject* register_callback(const arguments& a) {
    PyObject* callback = a.object(0);
    const bool with_error = a.given(1) && a.flag(1);
    if (!PyCallable_Check(callback))
        raise(PyExc_TypeError, a.what(0) + " must be callable, not " + type_name(callback));
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Registering user callback.";
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Register callback function.";
    Py_INCREF(callback);
    PyObject* previous = python_callback;
    python_callback = callback;
    callback_with_error = with_error;
    Py_XDECREF(previous);
    globals::callback_registration_status = globals::PY_CALLBACK;
    VXN_LOG("Functions", DBG) << "Callback registerd.";
    return from_bool(true);
}

void install_callback_delivery() {
    // Task threads must be able to take the interpreter lock for the
    // callback, whatever the script did before.
    compat::allow_foreign_threads();
    ref atexit_module(checked(PyImport_ImportModule("atexit")));
    ref hook(checked(PyCFunction_NewEx(&at_exit_method, nullptr, nullptr)));
    ref done(checked(PyObject_CallMethod(atexit_module.get(), const_cast<char*>("register"),
                                         const_cast<char*>("O"), hook.get())));
    set_python_answer_hook(deliver_to_python);
}

}  // namespace vxnpy
