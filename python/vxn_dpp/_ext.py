"""The extension module VXN_DPP as the package uses it.

This is the only module of the package that names the extension's functions:
each function here makes one C call and, when that call fails, raises the
error of that very call (read with ``_call_error()`` on the same thread right
after it, before anything else can touch the library). Everything else in
the package goes through these functions, so a change of the extension's
spelling is a change here only.
"""

import inspect

import VXN_DPP as _m

# Board number that addresses every board of a chain.
ALL_BOARDS = 255

version = _m.__version__
error_codes = dict(_m.ERROR_CODES)
gating_modes = dict(_m.GATING_MODES)
input_modes = dict(_m.INPUT_MODES)
answer_types = dict(_m.ANSWER_TYPES)
acquisition_modes = dict(_m.ACQUISITION_MODES)

configuration = _m.configuration
statistics = _m.statistics


# Read once: exceptions are also made on the threads that deliver answers,
# which must not call into the library (see register_callback).
_error_texts = {code: _m.pygetErrorText(code) for code in error_codes.values()}


def error_text(code):
    """The library's text for an error code (never fails)."""
    code = int(code)
    text = _error_texts.get(code)
    return text if text is not None else _m.pygetErrorText(code)


def _fail(what):
    # Read first: the import below and the exception's own text lookup make
    # no library call that sets a code, but nothing else may come before.
    code = _m._call_error()
    from . import errors

    raise errors.error_for(code, what)


def _ok(result, what):
    if not result:
        _fail(what)
    return result


def _command(call_id, what):
    if call_id == 0:
        _fail(what)
    return call_id


def configuration_fields():
    """The settable fields of the configuration record, in the record's order."""
    return [
        name
        for name, member in vars(_m.configuration).items()
        if inspect.isgetsetdescriptor(member)
    ]


def copy_configuration(record, **changes):
    """A new configuration record with the fields of `record` and `changes`."""
    values = {name: getattr(record, name) for name in configuration_fields()}
    values.update(changes)
    return _m.configuration(**values)


def default_configuration():
    return _m.default_configuration()


def check_configuration(record):
    """None, or (field name, text) for the first setting the library refuses."""
    return _m.check_configuration(record)


# --- lifecycle --------------------------------------------------------------


def init_library():
    _ok(_m.pyInitLibrary(), "InitLibrary")


def close_library():
    _ok(_m.pyCloseLibrary(), "CloseLibrary")


def register_callback(callback):
    """`callback(type, call_id, words, error_code)` receives every answer."""
    _ok(_m.pyregister_callback(callback, with_error=True), "register_callback")


def add_to_query(address):
    _ok(_m.pyadd_to_query(address), "add_to_query %s" % address)


def remove_from_query(address):
    _ok(_m.pyremove_from_query(address), "remove_from_query %s" % address)


def wait_chain_ready(address, timeout_ms):
    """The number of boards once the chain is ready; raises on failure."""
    ok, boards = _m.pywait_chain_ready(address, int(timeout_ms))
    if not ok:
        _fail("waiting for the chain %s" % address)
    return boards


def boards_in_chain(address):
    ok, boards = _m.pyget_boards_in_chain(address)
    if not ok:
        _fail("boards of %s" % address)
    return boards


def firmware_progress():
    ok, progress = _m.pyget_load_fw_progress()
    if not ok:
        _fail("firmware progress")
    return progress


# --- commands: each returns its call id ---------------------------------------


def get_firmware(address, board):
    return _command(_m.pygetFirmware(address, board), "firmware of board %s of %s" % (board, address))


def is_running(address, board):
    return _command(
        _m.pyisRunning_system(address, board), "running state of board %s of %s" % (board, address)
    )


def disable_board(address, board, disable):
    return _command(
        _m.pydisableBoard(address, board, bool(disable)),
        "disabling board %s of %s" % (board, address),
    )


def configure(address, board, record):
    return _command(
        _m.pyconfigure(address, board, record), "configure of board %s of %s" % (board, address)
    )


def configure_gating(address, board, mode_name):
    return _command(
        _m.pyconfigure_gating(address, mode_name, board),
        "gating of board %s of %s" % (board, address),
    )


def configure_input(address, board, mode):
    return _command(
        _m.pyconfigure_input(address, board, int(mode)),
        "input mode of board %s of %s" % (board, address),
    )


def configure_emulator(address, board, on):
    return _command(
        _m.pyconfigure_emulator(address, board, bool(on)),
        "emulator of board %s of %s" % (board, address),
    )


def configure_offset(address, board, first, second):
    record = _m.configuration_offset(offset_val1=first, offset_val2=second)
    return _command(
        _m.pyconfigure_offset(address, board, record),
        "input offsets of board %s of %s" % (board, address),
    )


def configure_timestamp_delay(address, board, delay, second):
    return _command(
        _m.pyconfigure_timestamp_delay(address, board, delay, second),
        "time-stamp delay of board %s of %s" % (board, address),
    )


def write_register(address, board, register, value):
    return _command(
        _m.pyadvanced_configure(address, board, register, value),
        "parameter %s of board %s of %s" % (register, board, address),
    )


def global_reset(address):
    # pyglobal_reset tells only whether the command was issued; the answer
    # is claimed by its call id.
    return _command(_m._global_reset(address), "reset of %s" % address)


def write_ip_configuration(address, ip, mask, gateway):
    return _command(
        _m.pywrite_IP_configuration(address, ip, mask, gateway),
        "network settings of %s" % address,
    )


def load_new_firmware(address, path, board):
    return _command(
        _m.pyload_new_firmware(address, path, board),
        "programming %s into board %s of %s" % (path, board, address),
    )


def load_firmware(address, flag, path, board):
    return _command(
        _m.pyload_firmware(address, bool(flag), path, board),
        "loading %s into board %s of %s" % (path, board, address),
    )


def start(address, seconds, bins):
    return _command(_m.pystart(address, float(seconds), bins), "spectrum start of %s" % address)


def start_map(address, milliseconds, points, bins):
    return _command(
        _m.pystart_map(address, milliseconds, points, bins), "map start of %s" % address
    )


def start_list(address, seconds):
    return _command(_m.pystart_list(address, float(seconds)), "list start of %s" % address)


def start_listwave(address, seconds, dec_ratio, length, wave_extra):
    return _command(
        _m.pystart_listwave(address, float(seconds), dec_ratio, length, wave_extra),
        "list-wave start of %s" % address,
    )


def start_waveform(address, mode, dec_ratio, trigger_mask, trigger_level, seconds, length):
    return _command(
        _m.pystart_waveform(
            address, mode, dec_ratio, trigger_mask, trigger_level, float(seconds), length
        ),
        "waveform start of %s" % address,
    )


def stop(address):
    return _command(_m.pystop(address), "stop of %s" % address)


# --- synchronous chain functions ------------------------------------------------


def read_register(address, board, register):
    ok, value = _m.pyadvanced_read(address, board, register)
    if not ok:
        _fail("register %s of board %s of %s" % (register, board, address))
    return value


def clear_chain(address):
    _ok(_m.pyclear_chain(address), "clearing the stores of %s" % address)


# --- data -------------------------------------------------------------------------


def last_data_received(address, board):
    ok, received = _m.pyisLastDataReceived(address, board)
    if not ok:
        _fail("end of the data of board %s of %s" % (board, address))
    return received


def available(address, board):
    """(count, lost): what can be read, and the error told with it after a
    lost connection (else None), as get_data."""
    ok, count = _m.pygetAvailableData(address, board)
    what = "data waiting on board %s of %s" % (board, address)
    if not ok:
        _fail(what)
    return count, _told(what)


def get_data(address, board, size):
    """(vector of at least `size` entries, spectrum id, statistics, lost):
    `lost` is the error the library tells with data that arrived before the
    chain's connection was lost (the data are whole), or once after the board
    lost data on its side (memory full, a spectrum missed), else None."""
    ok, data, spectrum_id, stats = _m.pygetData(address, board, size)
    if not ok:
        _fail("data of board %s of %s" % (board, address))
    return data, spectrum_id, stats, _told("data of board %s of %s" % (board, address))


def get_list_wave_data(address, board, size):
    """(vector of `size` units, statistics, lost) as get_data."""
    ok, data, _, stats = _m.pygetListWaveData(address, board, size)
    if not ok:
        _fail("list-wave data of board %s of %s" % (board, address))
    return data, stats, _told("list-wave data of board %s of %s" % (board, address))


def _told(what):
    # A data function that succeeds still sets a code once after a lost
    # connection, and one that hands out data once after the board lost
    # data on its side; no other success sets one.
    code = _m._call_error()
    if not code:
        return None
    from . import errors

    return errors.error_for(code, what)


def get_wave_data(address, board, size):
    ok, samples = _m.pygetWaveData(address, board, size)
    if not ok:
        _fail("waveform of board %s of %s" % (board, address))
    return samples


def get_all_data(address, board, bins, count):
    """(bins vector, spectrum ids, rates vector, counters vector) of `count` map spectra."""
    ok, data, ids, rates, counters = _m.pygetAllData(address, board, bins, count)
    if not ok:
        _fail("map spectra of board %s of %s" % (board, address))
    return data, ids, rates, counters
