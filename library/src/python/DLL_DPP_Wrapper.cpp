// The Python module VXN_DPP. One source for both interpreters: compiled
// against Python 2.7 it becomes part of libVXN_DPP.so.1 (init function
// initVXN_DPP); compiled against Python 3 it is a separate extension module
// with its own copy of the library core (PyInit_VXN_DPP).
//
// This file holds the module: its function table, one line per function
// over the same int_ bodies as the C interface, and its constants. The rest
// is in the units beside it: py_arguments (values and arguments at the
// border, the calls with the interpreter lock released), py_types (the vector
// and record classes), py_callback (answers to the Python callable),
// py_functions and py_data (the functions of their own shape), py_compat
// (what differs between the two interpreters).
#include <Python.h>

#include <array>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DLL_DPP.h"
#include "acquisition_modes.h"
#include "last_error.h"
#include "py_arguments.h"
#include "py_callback.h"
#include "py_compat.h"
#include "py_functions.h"
#include "py_types.h"

namespace vxnpy {

namespace {

// ============================================================================
// The functions
// ============================================================================

// A line of the table: the function as Python sees it and its body. The
// body of a plain function is made from the C function (plain_function); its
// count of in-parameters is checked against the listed parameters when the
// module is loaded.
struct module_function {
    // The name, parameter list, return description and text of the function as Python shows them;
    // add_functions builds the docstring from them, and entry hands them to `arguments`, which
    // matches the call's arguments to the parameters listed here.
    function_info info;
    // Called with the already matched arguments; its result goes straight back to Python from
    // entry, so it follows the C-API rule of a new reference, or null with a Python exception set.
    PyObject* (*body)(const arguments&);
    // For a function made with VXN_PLAIN, the number of in-parameters of its C function;
    // add_functions compares it with the parameters listed in `info`. Lines that give their own
    // body keep `unchecked` and are not compared.
    size_t inputs = unchecked;
    // _call_error() reads the code every other function clears first.
    bool clears_call_error = true;

    // The largest size_t, a value that no real parameter count takes, so it can mark a line whose
    // count add_functions must skip.
    static constexpr size_t unchecked = static_cast<size_t>(-1);
};

// Fills two fields of a table line at once, the body and the input count, both from the same
// plain_function instantiation. It is variadic so that extra template arguments such as
// `result_as::flag` pass through despite the commas between them.
#define VXN_PLAIN(...) &plain_function<__VA_ARGS__>::call, plain_function<__VA_ARGS__>::inputs

// What the command functions say about their answer and their errors.
#define VXN_COMMAND_RETURNS                                                                  \
    "\n\nReturns the call id (never 0) at once; the answer reaches the registered callback " \
    "with that id. Waits first for the previous command's work to end. Returns 0 when the "  \
    "command cannot be issued: EC_NOT_INITIALIZED, EC_UNKNOWN_IDENTIFIER, EC_OUT_OF_RANGE, " \
    "EC_RUNTIME."
// Like the other note macros, this is a string literal that sits next to a line's doc text, so the
// compiler joins the two into one docstring.
#define VXN_ACQUISITION_NOTES                                                                   \
    "\n\n`identifiers` is one chain or several joined by '|'; each is set up, then started, "   \
    "the last as a command whose answer is the master's WRITE acknowledgement. Times in "       \
    "seconds are cut to whole milliseconds, 0.001 to 4294967 s; below 1 ms the boards acquire " \
    "until pystop(). Pauses the background rescan until pystop(). Returns the call id, 0 when " \
    "nothing was started (EC_OUT_OF_RANGE, EC_UNKNOWN_IDENTIFIER, EC_COMMUNICATION, "           \
    "EC_RUNTIME, EC_NOT_INITIALIZED)."
// Appended to every data function's doc text, so the list of their error codes is written down
// only once.
#define VXN_DATA_ERRORS                                                                        \
    "\n\nNo data yet is not a failure: True, with zeros. Errors (False): "                     \
    "EC_UNKNOWN_IDENTIFIER, EC_OUT_OF_RANGE (board not in the chain, or a size that does not " \
    "match), EC_WRONG_MODE, EC_DATA_LOCK, EC_FW_UNSUPPORTED, EC_COMMUNICATION (once after a "  \
    "lost connection)."

const module_function functions[] = {
    // Lifecycle and information
    {{"pyInitLibrary", "", "bool",
      "Starts the library's background threads and returns after the first pass over the address "
      "query (at most 30 s).\n\nErrors: EC_ALREADY_INITIALIZED; EC_FIRST_SCAN_TIMEOUT (the library "
      "counts as initialised all the same). Ctrl-C ends the wait with KeyboardInterrupt, the "
      "library initialised."},
     VXN_PLAIN(int_InitLibrary)},
    {{"pyCloseLibrary", "", "bool",
      "Stops the background threads, closes every chain and forgets the chains; the address query, "
      "the last error and the callback stay. Returns within about a second.\n\nErrors: "
      "EC_NOT_INITIALIZED, EC_CLOSE_FAILED."},
     VXN_PLAIN(int_CloseLibrary)},
    {{"pygetLastError", "", "(bool, code)",
      "The process-wide last error code (an EC_ value, see ERROR_CODES), which success never "
      "clears. Works in every state."},
     VXN_PLAIN(int_getLastError)},
    {{"pyresetLastError", "", "bool", "Sets the last error code to EC_NONE (0)."},
     VXN_PLAIN(int_resetLastError)},
    {{"pygetErrorText", "code", "str",
      "The name and meaning of an error code, e.g. 'EC_UNKNOWN_IDENTIFIER: the address names no "
      "chain of the registry'; 'unknown error code' for a number that is none. Sets no error; "
      "works in every state."},
     VXN_PLAIN(getErrorText)},
    {{"_call_error", "", "code",
      "The error code the last library call made on this thread set, 0 when it set none. Unlike "
      "pygetLastError() it is never stale: every call clears it first, and no other thread (a "
      "command's task, the background threads) changes it."},
     call_error,
     module_function::unchecked,
     false},
    {{"pylibVersion", "size", "(bool, text)",
      "The library version 'MAJOR.MINOR.MICRO.0' (see __version__). `size`: the buffer in bytes; "
      "below the text's length plus 1 it fails with EC_BUFFER_TOO_SMALL and returns (False, '')."},
     lib_version},
    {{"pyget_dev_number", "", "(bool, count)", "The number of connected chains."},
     VXN_PLAIN(int_get_dev_number)},
    {{"pyget_ids", "index, size", "(bool, identifier)",
      "The identifier of connected chain number `index` (0 to count - 1, in the byte-wise order of "
      "the identifiers); `size` the buffer in bytes, 0 to 65535.\n\nErrors: EC_BUFFER_TOO_SMALL "
      "(size below 16 or below the identifier's length plus 1); EC_OUT_OF_RANGE (index not below "
      "the number of chains)."},
     get_ids},
    {{"pyget_boards_in_chain", "identifier", "(bool, boards)",
      "The number of boards of the chain, master included (0 on failure).\n\nErrors: "
      "EC_UNKNOWN_IDENTIFIER, EC_FW_UNSUPPORTED."},
     VXN_PLAIN(int_get_boards_in_chain)},
    {{"pywait_chain_ready", "identifier, timeout_ms", "(bool, boards)",
      "Waits until the chain of `identifier` (an address given to pyadd_to_query) is connected and "
      "discovered, then returns (True, boards), 1 to 160. Waits at most `timeout_ms` milliseconds "
      "(0: only look); a first connection takes milliseconds on a local network, allow 5 s or "
      "more. Other threads' calls "
      "go on meanwhile.\n\nErrors (False, 0): EC_UNKNOWN_IDENTIFIER (never reached, or an address "
      "that is not in the query), EC_COMMUNICATION (reached, discovery did not complete), "
      "EC_NOT_INITIALIZED. Ctrl-C ends the wait with KeyboardInterrupt."},
     VXN_PLAIN(int_wait_chain_ready)},
    {{"pyautoScanSlaves", "enable", "bool",
      "Switches the periodic rescan of the chains on or off; the acquisitions pause it until "
      "pystop()."},
     VXN_PLAIN(int_autoScanSlaves)},
    // Address query
    {{"pyadd_to_query", "address", "bool",
      "Adds a master's address (dotted IPv4, or IPv6 with an optional '%scope') to the query; the "
      "background thread takes it up at once and connects it, and retries about every second "
      "while it cannot."},
     VXN_PLAIN(int_add_to_query)},
    {{"pyremove_from_query", "address", "bool",
      "Removes an address from the query; its chain is closed by the next cycle."},
     VXN_PLAIN(int_remove_from_query)},
    {{"pyflush_local_eth_conn", "address", "bool",
      "Opens and closes the four connections of the board at `address` once, so that it drops "
      "connections a program left open.\n\nErrors: EC_OUT_OF_RANGE (not an IP address)."},
     VXN_PLAIN(int_flush_local_eth_conn)},
    // Commands
    {{"pyregister_callback", "callback, with_error=False", "bool",
      "Registers the callable that receives the commands' answers, on the command's own thread, "
      "one at a time, in call-id order:\n  callback(type, call_id, length, words), words a "
      "uint32_t_vector;\n  with with_error=True: callback(type, call_id, words, error_code), words "
      "a list and error_code the code of the failure for an ERR answer, 0 for READ and "
      "WRITE.\ntype is one of ANSWER_TYPES: ERR 0 (one word, 0), READ 1, WRITE 2. The callback "
      "must only record the answer: calling a command from it while another thread issues one "
      "deadlocks both. An exception it raises is printed and ignored."},
     register_callback},
    {{"pygetFirmware", "identifier, board", "call id",
      "Answer READ: the board's firmware release [major, minor, patch, type]." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_getFirmware)},
    {{"pyisRunning_system", "identifier, board", "call id",
      "Answer READ: [1] while the board acquires, [0] otherwise." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_isRunning_system)},
    {{"pydisableBoard", "identifier, board, disable", "call id",
      "Excludes a board from acquisitions (disable True) or includes it again. Answer "
      "WRITE." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_disableBoard)},
    {{"pyconfigure", "identifier, board, cfg", "call id",
      "Writes the pulse-processing settings `cfg` (a configuration) to one board or to every board "
      "(255). Refused while the master acquires. Answer WRITE [1]; error answer EC_OUT_OF_RANGE, "
      "nothing written, for a record configure() cannot write (a gain of 0, a value past its "
      "register; see check_configuration())." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_configure)},
    {{"pyconfigure_gating", "identifier, mode, board", "call id",
      "Sets how the auxiliary input gates map acquisitions (board or 255). `mode` is a name of "
      "GATING_MODES ('FreeRunning', 'TriggerRising', 'TriggerFalling', 'TriggerBoth', 'GatedHigh', "
      "'GatedLow'), exact; another text returns 0 and sets no error. Answer WRITE "
      "[1]." VXN_COMMAND_RETURNS},
     configure_gating},
    {{"pyconfigure_inputmode", "identifier, board, mode", "call id",
      "Sets the input coupling (board or 255); `mode` is a name of INPUT_MODES ('DC_RinHighImp', "
      "'DC_RinLowImp', 'AC_Slow', 'AC_Fast'), exact; another text returns 0 and sets no error. See "
      "pyconfigure_input(). Answer WRITE [1]." VXN_COMMAND_RETURNS},
     configure_inputmode},
    {{"pyconfigure_input", "identifier, board, mode", "call id",
      "Sets the input coupling (board or 255). `mode` is a value of INPUT_MODES, 0 to 3, or its "
      "name; anything else raises ValueError. Refused while the master acquires. Answer WRITE "
      "[1]." VXN_COMMAND_RETURNS},
     configure_input},
    {{"pyconfigure_emulator", "identifier, board, on", "call id",
      "Switches the board's waveform emulator on or off. Answer WRITE [1]." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_configure_emulator)},
    {{"pyconfigure_offset", "identifier, board, offset", "call id",
      "Sets the board's input offsets (a configuration_offset, each 0 to 255). One board only (255 "
      "is refused with EC_OUT_OF_RANGE). Answer WRITE [1]." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_configure_offset)},
    {{"pyconfigure_timestamp_delay", "identifier, board, delay, second", "call id",
      "Sets the board's time-stamp delay, 0 to 255, and its second value, 0 to 255. One board "
      "only. Answer WRITE [1]." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_configure_timestamp_delay)},
    {{"pyadvanced_configure", "identifier, board, address, data", "call id",
      "Writes one raw DPP parameter `address` (0 to 65535) with `data` (32 bits), board or 255, "
      "for support. Answer WRITE [1]." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_advanced_configure)},
    {{"pyadvanced_read", "identifier, board, address", "(bool, value)",
      "Reads one register of a board (waits up to 5 s). The bool is True when the call set no "
      "error, so a register that holds 0 reads as (True, 0).\n\nErrors (False, 0): "
      "EC_UNKNOWN_IDENTIFIER, EC_OUT_OF_RANGE (board not in the chain), EC_RUNTIME (the board does "
      "not answer)."},
     VXN_PLAIN(int_advanced_read, result_as::checked_value)},
    {{"pyglobal_reset", "identifier", "bool",
      "Resets every board of the chain; its acquisition stops. True when the command was issued; "
      "its answer (WRITE [1]) reaches the callback."},
     VXN_PLAIN(int_global_reset, result_as::flag)},
    {{"_global_reset", "identifier", "call id",
      "pyglobal_reset as the other commands are: returns the call id its answer (WRITE [1]) "
      "reaches the callback with, 0 when the command was not issued."},
     VXN_PLAIN(int_global_reset)},
    // Acquisitions
    {{"pystart", "identifiers, seconds, spect_depth", "call id",
      "One spectrum of `spect_depth` bins (1024, 2048 or 4096) per board, accumulated for "
      "`seconds`; pygetData() reads it at any time." VXN_ACQUISITION_NOTES},
     VXN_PLAIN(int_start)},
    {{"pystart_map", "identifiers, sp_time, points, spect_depth", "call id",
      "A map: `points` spectra per board (1 to 16777215), each `sp_time` milliseconds long "
      "(sp_time x points below 2^32); with sp_time 0 the auxiliary input advances the points "
      "(pyconfigure_gating())." VXN_ACQUISITION_NOTES},
     VXN_PLAIN(int_start_map)},
    {{"pystart_list", "identifiers, seconds", "call id",
      "List mode: one 64-bit event per pulse for `seconds` (layout at "
      "pygetData())." VXN_ACQUISITION_NOTES},
     VXN_PLAIN(int_start_list)},
    {{"pystart_listwave", "identifiers, seconds, dec_ratio, length, wave_extra", "call id",
      "List and waveform mode: each event is followed by `length` samples (8 to 1256, a multiple "
      "of 4) taken every `dec_ratio` samples (1 to 32); `wave_extra` 0 to 2047. Every chain is "
      "started by the call itself: no answer is delivered." VXN_ACQUISITION_NOTES},
     VXN_PLAIN(int_start_listwave)},
    {{"pystart_waveform", "identifiers, mode, dec_ratio, trig_mask, trig_level, seconds, length",
      "call id",
      "Waveform: a buffer of `length` x 16384 samples per board (length 1 to 2048), one every "
      "`dec_ratio` samples (1 to 32), triggered by the sources of `trig_mask` (3 bits) at "
      "`trig_level` (ADC units, 0 to 65535). `mode` is only logged." VXN_ACQUISITION_NOTES},
     VXN_PLAIN(int_start_waveform)},
    {{"pystop", "identifiers", "call id",
      "Stops the acquisition of each chain of the list (the last one as a command whose answer is "
      "the last board's WRITE acknowledgement) and resumes the background rescan while it is "
      "enabled. Call it after every acquisition."},
     VXN_PLAIN(int_stop)},
    {{"pyclear_chain", "identifier", "bool",
      "Empties the data stores of every board of the chain.\n\nErrors: EC_UNKNOWN_IDENTIFIER, "
      "EC_FW_UNSUPPORTED."},
     VXN_PLAIN(int_clear_chain)},
    {{"pyclear_board", "identifier, board", "bool",
      "Empties the data stores of one board.\n\nErrors: EC_UNKNOWN_IDENTIFIER, EC_FW_UNSUPPORTED, "
      "EC_OUT_OF_RANGE."},
     VXN_PLAIN(int_clear_board)},
    // Data
    {{"pygetData", "identifier, board, size", "(bool, bins, spectrum_id, stats)",
      "Single-spectrum mode: the spectrum so far (`size` its depth: 1024, 2048 or 4096) in a "
      "uint64_t_vector of 4096 entries, its id and its statistics. List mode: takes the `size` "
      "oldest events (at most those waiting, see pygetAvailableData()); an event holds the energy "
      "in bits 0-15 and the time stamp in 10 ns ticks in bits 16-61." VXN_DATA_ERRORS},
     get_data},
    {{"pygetLiveDataMap", "identifier, board, size", "(bool, bins, spectrum_id, stats)",
      "Map modes: a copy of the newest complete map spectrum of `size` bins (cut to 16 bits, a "
      "uint16_t_vector), without removing it." VXN_DATA_ERRORS},
     get_live_data_map},
    {{"pygetListWaveData", "identifier, board, size", "(bool, units, spectrum_id, stats)",
      "List-wave mode: takes the `size` oldest 64-bit units (a uint64_t_vector): an event (bit 62 "
      "clear, the list layout), then its samples (bit 62 set; value in bits 0-15, index in bits "
      "16-26)." VXN_DATA_ERRORS},
     get_list_wave_data},
    {{"pygetWaveData", "identifier, board, size", "(bool, samples)",
      "Waveform mode: `size` is the buffer's length x 16384; the samples (ADC units) in a "
      "uint16_t_vector, the last slot never filled." VXN_DATA_ERRORS},
     get_wave_data},
    {{"pygetAvailableData", "identifier, board", "(bool, count)",
      "How much can be read: waveform mode, the samples received plus 1; list and list-wave modes, "
      "the events (units) waiting; map modes, the complete map spectra waiting; single-spectrum "
      "mode, 0." VXN_DATA_ERRORS},
     VXN_PLAIN(int_getAvailableData)},
    {{"pygetAllData", "identifier, board, size, count",
      "(bool, bins, spectrum_ids, rates, counters)",
      "Map modes: takes the `count` oldest complete map spectra of `size` bins: count x size bins "
      "(uint16_t_vector), count ids, 4 x count rates (period, live time, ICR, OCR) and 24 x count "
      "counters (22 written per spectrum, one spectrum after the other; the last 2 x count stay "
      "0). Asking for more spectra than are complete fails with EC_OUT_OF_RANGE and removes "
      "nothing." VXN_DATA_ERRORS},
     get_all_data},
    {{"pyisLastDataReceived", "identifier, board", "(bool, received)",
      "Whether the board has sent its last data of the acquisition: the end check of "
      "single-spectrum, map and list acquisitions."},
     VXN_PLAIN(int_isLastDataReceived)},
    {{"pyisTransmissionEnded", "identifier, board", "(bool, ended)",
      "Whether the board's newest spectrum record had both transmission bits clear. Not an end "
      "check: use pyisLastDataReceived()."},
     VXN_PLAIN(int_isTransmissionEnded)},
    // Firmware and network settings
    {{"pyload_firmware", "identifier, flag, path, board", "call id",
      "Direct bitstream loading, which chains reached over TCP/IP cannot do: the answer is always "
      "the error answer with EC_FW_UNSUPPORTED. `flag` and `board` are not used. Use "
      "pyload_new_firmware()." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_load_firmware)},
    {{"pyload_new_firmware", "identifiers, path, board", "call id",
      "Programs the firmware file `path` into the flash of board `board` (or every board, 255) of "
      "each chain of `identifiers` ('|'-separated), one chain after the other; returns the last "
      "call id once every chain but the last is done. At least 15 s per chain. Answer WRITE [0]; "
      "error answers EC_OUT_OF_RANGE (missing file, board), EC_RUNTIME (unreadable or wrong file), "
      "EC_COMMUNICATION. Progress: pyget_load_fw_progress()." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_load_new_firmware)},
    {{"pyget_load_fw_progress", "", "(bool, progress)",
      "The progress of the last firmware programming, 0 to 1."},
     VXN_PLAIN(int_get_load_fw_progress)},
    {{"pywrite_IP_configuration", "identifier, ip, mask, gateway", "call id",
      "Writes the network settings of the chain's master, each a dotted text of four numbers; used "
      "after the board restarts. Answer WRITE [1]; error answers EC_BOARD_RUNNING, "
      "EC_FW_UNSUPPORTED, EC_COMMUNICATION. Returns 0 with EC_OUT_OF_RANGE for a text that is no "
      "address." VXN_COMMAND_RETURNS},
     VXN_PLAIN(int_write_IP_configuration)},
    // Settings
    {{"check_configuration", "cfg", "None or (field, text)",
      "Checks a configuration against the documented range of every field and the rules between "
      "fields (those vxn-dpp holds a settings file to; configure() refuses only part of them). "
      "None when it keeps them all, else the first field at fault and a sentence, e.g. ('gain', "
      "'gain must be above 0')."},
     check_configuration},
    {{"default_configuration", "", "configuration",
      "The settings `vxn-dpp settings` prints: they suit the simulator and a typical silicon drift "
      "detector."},
     default_configuration},
};

#undef VXN_PLAIN
#undef VXN_COMMAND_RETURNS
#undef VXN_ACQUISITION_NOTES
#undef VXN_DATA_ERRORS

// The entry of function number I: its arguments, then its body; a C++
// failure becomes the Python exception it stands for. The thread's error
// code is cleared first, also for the functions that end before they reach
// the library, so that _call_error() never tells of an earlier call.
template <size_t I>
PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) {
    const module_function& f = functions[I];
    // Only _call_error skips this step; clearing first would make it always report 0.
    if (f.clears_call_error)
        vxn::clear_thread_error();
    try {
        // The arguments are matched to the line's parameter list before the body runs, so a call
        // with too many, too few or unknown keyword arguments never reaches the library.
        const arguments a(f.info, args, kwargs);
        return f.body(a);
    } catch (const python_error&) {
        // A python_error means a Python exception has already been set, so only the null result is
        // left to return.
        return nullptr;
    } catch (const std::bad_alloc&) {
        // PyErr_NoMemory sets MemoryError and returns null, which is the result Python expects
        // from a failed call.
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Any other C++ failure reaches Python as a RuntimeError that carries the exception's
        // message, so no C++ exception ever crosses into the interpreter.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// The table's length, counted by the compiler, sizes the docstrings and the method table and
// drives the index sequence, so adding a line to `functions` needs no other edit.
constexpr size_t function_count = std::size(functions);

// Docstrings made of the table's lines (compat::docstring). Kept for the life
// of the process, as the method table that points to them.
std::array<std::string, function_count> docstrings;

// Expands to one PyMethodDef per table line, each pointing at its own entry<I>. ml_doc stays null
// until add_functions sets it. No terminating null entry is needed, because the array is never
// given to Python as a whole: each function is made from its own element.
template <size_t... I>
std::array<PyMethodDef, function_count> method_table(std::index_sequence<I...>) {
    // Every function takes keyword arguments.
    return {PyMethodDef{functions[I].info.name,
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<I>)),
                        METH_VARARGS | METH_KEYWORDS, nullptr}...};
}

// It cannot be const, because add_functions writes ml_doc into it. It must outlive every function
// object, since a PyCFunction keeps a pointer to its PyMethodDef rather than a copy.
std::array<PyMethodDef, function_count> methods =
    method_table(std::make_index_sequence<function_count>());

void add_functions(PyObject* module) {
    // The module's name becomes the __module__ of each function made below.
    ref module_name(checked(PyObject_GetAttrString(module, "__name__")));
    for (size_t k = 0; k < function_count; ++k) {
        const module_function& f = functions[k];
        // For example, "identifier, board, cfg" parses to 3 names and must equal the in-parameter
        // count of int_configure. A mismatch raises SystemError, which throws, so the import fails
        // instead of shipping a function whose arguments would be matched wrongly.
        if (f.inputs != module_function::unchecked &&
            parse_parameters(f.info.parameters).names.size() != f.inputs)
            raise(PyExc_SystemError, std::string(f.info.name) +
                                         ": the parameters listed are not those of the C "
                                         "function");
        // Stored in the long-lived array, because ml_doc below only keeps a pointer to the text.
        docstrings[k] =
            compat::docstring(f.info.name, f.info.parameters, f.info.returns, f.info.doc);
        // docstrings[k] must not be reassigned after this, or the pointer would no longer be
        // valid.
        methods[k].ml_doc = docstrings[k].c_str();
        // The module is the function's self, so entry<I> receives the module as its first, unused,
        // argument.
        ref function(checked(PyCFunction_NewEx(&methods[k], module, module_name.get())));
        // PyModule_AddObject takes the reference only when it succeeds. On failure `function`
        // still owns the object and drops it as the exception unwinds.
        if (PyModule_AddObject(module, f.info.name, function.get()) < 0)
            throw python_error();
        function.release();  // the module has it
    }
}

// ============================================================================
// The module
// ============================================================================

const char* const module_doc =
    "Drives chains of digital pulse processor boards: the functions of libVXN_DPP "
    "with a 'py' prefix, out-parameters returned in tuples.\n\n"
    "Arguments go by position or by keyword, named as in VXN_DPP.h. A function that "
    "fails returns False, 0 or (False, ...) and sets an error code (ERROR_CODES): "
    "pygetLastError() reads the process-wide last code, which success never clears; "
    "_call_error() the code of this thread's last call, 0 after a call that set none. "
    "pygetErrorText() explains a code.\n\n"
    "Commands return a call id at once; their answer reaches the callable given to "
    "pyregister_callback() on a thread of the library.\n\n"
    "Ctrl-C (or any signal handler that raises) ends a call that waits, within about "
    "0.1 s, with the handler's exception (KeyboardInterrupt): a command waiting for the "
    "previous one, pyInitLibrary waiting for the first scan, pywait_chain_ready. The "
    "library stays usable and the work already running goes on.";

// `value` is a new reference or null. `checked` turns a null (a creator that failed with a Python
// exception set) into a throw, and `owned` drops the value if adding it fails.
void add_to_module(PyObject* module, const char* name, PyObject* value) {
    // Taking ownership before the call means the value is released on every path except a
    // successful add.
    ref owned(checked(value));
    if (PyModule_AddObject(module, name, owned.get()) < 0)  // takes the reference
        throw python_error();
    // Given up only after success, so the reference is neither leaked nor dropped twice.
    owned.release();
}

// A new dict of name -> number.
template <class Names>
PyObject* dict_of(const Names& names) {
    // Returned as a new reference, and dropped here if any step throws.
    ref dict(checked(PyDict_New()));
    // The names are C strings; PyDict_SetItemString makes its own key object from each one, so the
    // caller's strings only have to live until this returns.
    for (const auto& [name, number] : names) {
        // Every number goes through unsigned long long, so one converter serves the int, unsigned
        // int and unsigned short values of the tables below.
        ref value(checked(from_unsigned(static_cast<unsigned long long>(number))));
        // PyDict_SetItemString does not take the value's reference, so `value` still drops its own
        // at the end of each pass.
        if (PyDict_SetItemString(dict.get(), name, value.get()) < 0)
            throw python_error();
    }
    // Ownership passes to the caller, which hands it straight to add_to_module.
    return dict.release();
}

// The module's constants: the version, and the numbers of the names the
// functions take or give.
void add_constants(PyObject* module) {
    // The same version text that pylibVersion returns, so the two always agree.
    add_to_module(module, "__version__", from_text(VXN_DPP_VERSION_STRING));
    // The error codes from the library's own table of their texts, each of
    // which starts with the code's name: no second list to keep in step.
    std::vector<std::pair<std::string, unsigned int>> codes;
    // The text returned for 65535 is taken as the text of a number that names no code; any code
    // whose text differs from it is listed.
    const std::string unknown = getErrorText(std::numeric_limits<unsigned short>::max());
    // The counter is unsigned int because an unsigned short could never exceed 65535, so `code <=
    // max` would hold forever and the loop would never end.
    for (unsigned int code = 0; code <= std::numeric_limits<unsigned short>::max(); ++code) {
        // Every value from 0 to 65535 is tried, 65536 calls made once at import.
        const std::string text = getErrorText(static_cast<unsigned short>(code));
        if (text != unknown)
            codes.emplace_back(text.substr(0, text.find(':')), code);
    }
    // These pointers point into the strings held by `codes`, which stays alive and unchanged until
    // dict_of has copied them.
    std::vector<std::pair<const char*, unsigned int>> code_names;
    // Built only after `codes` is complete, because growing `codes` could move its strings and
    // leave these pointers dangling.
    for (const auto& [name, code] : codes) code_names.emplace_back(name.c_str(), code);
    // This dict maps each error code's name to its number, the codes of pygetLastError and
    // _call_error.
    add_to_module(module, "ERROR_CODES", dict_of(code_names));
    // Taken from the gating_modes table, so the dict lists exactly its entries, name to value.
    std::vector<std::pair<const char*, int>> gating;
    for (const named_value& m : gating_modes) gating.emplace_back(m.text, m.value);
    add_to_module(module, "GATING_MODES", dict_of(gating));
    // Likewise from input_modes, the names and values that pyconfigure_input accepts.
    std::vector<std::pair<const char*, int>> inputs;
    for (const named_value& m : input_modes) inputs.emplace_back(m.text, m.value);
    add_to_module(module, "INPUT_MODES", dict_of(inputs));
    // These are the numbers that reach the callback as its `type` argument.
    const std::pair<const char*, int> answers[] = {
        {"ERR", VXN_ANSWER_ERR}, {"READ", VXN_ANSWER_READ}, {"WRITE", VXN_ANSWER_WRITE}};
    add_to_module(module, "ANSWER_TYPES", dict_of(answers));
    using namespace acquisition_mode;
    // The acquisition modes' numbers, exported for reading mode values that the library reports.
    const std::pair<const char*, unsigned short> modes[] = {
        {"NORMAL_MODE", NORMAL_MODE},
        {"MAP_NORMAL_MODE", MAP_NORMAL_MODE},
        {"MAP_TRIGGER_MODE", MAP_TRIGGER_MODE},
        {"ANALOG_MODE", ANALOG_MODE},
        {"LIST_MODE", LIST_MODE},
        {"DIGITAL_MODE", DIGITAL_MODE},
        {"LIST_WAVE_MODE", LIST_WAVE_MODE},
    };
    // dict_of deduces each element as a pair of const char* and unsigned short from this array, so
    // the values reach Python unchanged.
    add_to_module(module, "ACQUISITION_MODES", dict_of(modes));
}

// The module, filled; a new reference, null with a Python exception set.
PyObject* make_module() {
    // A new reference or null. `module` owns it, so a failure in any step below releases the
    // partly filled module.
    ref module(compat::create_module("VXN_DPP", module_doc));
    // The creation failed with a Python exception already set, so there is nothing to undo.
    if (module.get() == nullptr)
        return nullptr;
    try {
        // Types, then functions, then constants. Any step that fails throws, and the later steps
        // are skipped.
        add_types(module.get());
        add_functions(module.get());
        add_constants(module.get());
        // The last step, reached only when the module has been filled without error.
        install_callback_delivery();
        // The reference passes to the caller, the interpreter's import.
        return module.release();
    } catch (const python_error&) {
        // The exception is already set; returning null makes the import fail with it.
        return nullptr;
    } catch (const std::bad_alloc&) {
        // An allocation failure during setup becomes a MemoryError from the import.
        return PyErr_NoMemory();
    }
}

}  // namespace

}  // namespace vxnpy

// Expands to the init function of the interpreter it is compiled for, which returns make_module's
// result as the new module.
VXN_PYTHON_MODULE_ENTRY(VXN_DPP, vxnpy::make_module)
