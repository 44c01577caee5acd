# Every exception of vxn_dpp raised by the call that failed, with that call's
# error code: a check before sending, the library's own refusals, a chain that
# never answers, an unknown chain, a wrong mode, a board that acquires, a
# closed library, and Ctrl-C during the waits. Addresses 127.0.52.x.
import time

import pytest
from conftest import WAIT_SECONDS, Interrupt, Simulator, address, wait_until

import VXN_DPP
import vxn_dpp
from vxn_dpp import ErrorCode

IP = address(2)
SECOND = address(3)  # a chain the tests forget
LOST = address(4)  # a simulator of its own, ended during a run
UNUSED = address(99)  # nothing listens there
SIMULATOR = ["--boards", "2", "--ip", IP, "--ip", SECOND]


@pytest.fixture(scope="module")
def chain(lib):
    return lib.chain(IP, timeout=WAIT_SECONDS)


def leave_a_stale_code():
    """Makes a failing call that sets another code than the ones tested."""
    assert VXN_DPP.pyget_boards_in_chain("127.0.52.98") == (False, 0)
    assert VXN_DPP._call_error() == ErrorCode.EC_UNKNOWN_IDENTIFIER


def stopped(chain):
    # A board stops once it has sent its last data, a little after the stop
    # command's answer.
    wait_until(lambda: not chain.is_running(0), "the boards to stop")


def next_call_id(chain):
    return chain.firmware_async(0).result(WAIT_SECONDS).call_id


def test_exception_classes_by_family():
    cases = [
        ("EC_NOT_INITIALIZED", vxn_dpp.NotInitialised, ()),
        ("EC_ALREADY_INITIALIZED", vxn_dpp.AlreadyInitialised, ()),
        ("EC_UNKNOWN_IDENTIFIER", vxn_dpp.UnknownChain, ()),
        ("EC_OUT_OF_RANGE", vxn_dpp.OutOfRange, (ValueError,)),
        ("EC_BUFFER_TOO_SMALL", vxn_dpp.OutOfRange, (ValueError,)),
        ("EC_CHAIN_ARGUMENT", vxn_dpp.OutOfRange, (ValueError,)),
        ("EC_COMMUNICATION", vxn_dpp.Communication, ()),
        ("EC_CHAIN_COMMUNICATION", vxn_dpp.Communication, ()),
        ("EC_FIRST_SCAN_TIMEOUT", vxn_dpp.Communication, ()),
        ("EC_SLAVES_REMOVED", vxn_dpp.Communication, ()),
        ("EC_BOARD_RUNNING", vxn_dpp.BoardRunning, ()),
        ("EC_WRONG_MODE", vxn_dpp.WrongMode, ()),
        ("EC_FW_UNSUPPORTED", vxn_dpp.FirmwareError, ()),
        ("EC_DATA_LOCK", vxn_dpp.DataError, ()),
        ("EC_MISSED_SPECTRUM", vxn_dpp.DataError, ()),
        ("EC_PAYLOAD_LENGTH", vxn_dpp.DataError, ()),
        ("EC_HW_MEMORY_FULL", vxn_dpp.DataError, ()),
        ("EC_QUEUE_FULL", vxn_dpp.DataError, ()),
        ("EC_RUNTIME", vxn_dpp.Error, ()),
    ]
    for name, family, also in cases:
        code = ErrorCode[name]
        assert code == VXN_DPP.ERROR_CODES[name]
        error = vxn_dpp.errors.error_for(code, "a test")
        assert type(error) is family, name
        assert isinstance(error, vxn_dpp.Error)
        for base in also:
            assert isinstance(error, base), name
        assert error.code is code
        assert error.text == VXN_DPP.pygetErrorText(code)
        assert str(error) == "a test: " + error.text
    assert issubclass(vxn_dpp.ChainTimeout, vxn_dpp.Communication)
    assert issubclass(vxn_dpp.ChainTimeout, TimeoutError)


def test_a_second_library_is_refused_and_the_first_goes_on(lib, chain):
    with pytest.raises(vxn_dpp.AlreadyInitialised) as raised:
        vxn_dpp.Library()
    assert raised.value.code == ErrorCode.EC_ALREADY_INITIALIZED
    assert "close it first" in str(raised.value)
    assert chain.firmware(0) == (4, 2, 1, 0)


def test_settings_are_checked_before_anything_is_sent(chain):
    cases = [
        ({"gain": 0}, vxn_dpp.OutOfRange, "gain"),
        ({"gain": -1.5}, vxn_dpp.OutOfRange, "gain"),
        ({"other_param": 16}, vxn_dpp.OutOfRange, "other_param"),
        ({"peaking_time": 2**32}, vxn_dpp.OutOfRange, "peaking_time"),
        ({"peaking_time": -1}, vxn_dpp.OutOfRange, "peaking_time"),
        ({"baseline_samples": 100}, vxn_dpp.OutOfRange, "baseline_samples"),
        ({"gain": "2"}, TypeError, "gain"),
        ({"peaking_time": 1.5}, TypeError, "peaking_time"),
        ({"no_such_setting": 1}, TypeError, "no_such_setting"),
    ]
    before = next_call_id(chain)
    leave_a_stale_code()
    for settings, family, name in cases:
        with pytest.raises(family) as raised:
            chain.configure(board=0, **settings)
        assert name in str(raised.value), settings
        if family is vxn_dpp.OutOfRange:
            assert isinstance(raised.value, ValueError)
            assert raised.value.setting == name
            assert raised.value.code == ErrorCode.EC_OUT_OF_RANGE
    # Nothing reached the chain: no call id was used up.
    assert next_call_id(chain) == before + 1


def test_the_librarys_own_refusal_carries_its_own_code(chain):
    record = vxn_dpp.default_configuration()
    record.gain = 0  # past the package's check: the library refuses it
    leave_a_stale_code()
    future = chain.write_configuration(record, board=0)
    error = future.exception(WAIT_SECONDS)
    assert type(error) is vxn_dpp.OutOfRange
    assert error.code == ErrorCode.EC_OUT_OF_RANGE
    # A refused record is not the base of later settings.
    assert chain.configuration(0).gain == vxn_dpp.default_configuration().gain


def test_a_chain_that_never_answers_times_out(lib):
    began = time.monotonic()
    with pytest.raises(vxn_dpp.ChainTimeout) as raised:
        lib.chain(UNUSED, timeout=1)
    took = time.monotonic() - began
    assert 0.9 <= took < 5, took
    assert isinstance(raised.value, TimeoutError)
    assert isinstance(raised.value, vxn_dpp.Communication)
    assert raised.value.code == ErrorCode.EC_UNKNOWN_IDENTIFIER
    assert UNUSED in str(raised.value)
    lib.forget(UNUSED)


def test_a_forgotten_chain_is_unknown(lib):
    second = lib.chain(SECOND, timeout=WAIT_SECONDS)
    assert second.firmware(0) == (4, 2, 1, 0)
    lib.forget(second)
    assert SECOND not in lib.chains

    def refused():
        try:
            second.firmware(0)
        except vxn_dpp.UnknownChain as error:
            return error
        except vxn_dpp.Communication:
            return None  # being closed: a command in flight ends so

    error = wait_until(refused, "the forgotten chain to be dropped")
    assert error.code == ErrorCode.EC_UNKNOWN_IDENTIFIER
    leave_a_stale_code()
    for call in (lambda: second.firmware_async(1), lambda: second.spectrum(0.1)):
        with pytest.raises(vxn_dpp.UnknownChain):
            call()


def test_a_request_of_another_mode(chain):
    chain.spectrum(seconds=0.2, bins=1024)
    leave_a_stale_code()
    with pytest.raises(vxn_dpp.WrongMode) as raised:
        chain.read_waveform(0)
    assert raised.value.code == ErrorCode.EC_WRONG_MODE


def test_settings_refused_while_the_boards_acquire(chain):
    with chain.list(WAIT_SECONDS) as run:
        with pytest.raises(vxn_dpp.BoardRunning) as raised:
            chain.configure(gain=2.0)
        assert raised.value.code == ErrorCode.EC_BOARD_RUNNING
        assert next(run).shape[0] > 0
    stopped(chain)


def test_a_connection_lost_during_a_list_run(lib):
    # What arrived before the loss is delivered, then the run ends with the
    # library's Communication error, not with a time-out.
    sim = Simulator("--ip", LOST)
    try:
        lost = lib.chain(LOST, timeout=WAIT_SECONDS)
        run = lost.list(WAIT_SECONDS, timeout=WAIT_SECONDS)
        delivered = next(run).shape[0]
        sim.stop()
        began = time.monotonic()
        with pytest.raises(vxn_dpp.Communication) as raised:
            for block in run:
                delivered += block.shape[0]
        assert type(raised.value) is vxn_dpp.Communication
        assert raised.value.code == ErrorCode.EC_COMMUNICATION
        assert time.monotonic() - began < WAIT_SECONDS / 2
        assert delivered == run.events[0] > 0
    finally:
        sim.stop()
        lib.forget(LOST)


def test_ctrl_c_ends_the_waits(lib, chain):
    # The wait for a chain inside the library, and the package's own wait
    # for the end of an acquisition: each ends with KeyboardInterrupt soon
    # after the signal, and the acquisition's boards are stopped.
    cases = [
        (lambda: lib.chain(UNUSED, timeout=WAIT_SECONDS), "wait_chain_ready"),
        (lambda: chain.spectrum(seconds=WAIT_SECONDS), "_wait_for"),
        (lambda: [block for block in chain.list(WAIT_SECONDS)], "__next__"),
    ]
    for call, inside in cases:
        with Interrupt(inside) as interrupt:
            with pytest.raises(KeyboardInterrupt):
                call()
            ended = time.monotonic()
        assert interrupt.sent_at is not None, inside
        assert ended - interrupt.sent_at < 1.0, inside
        stopped(chain)
    lib.forget(UNUSED)


def test_a_closed_library_is_not_initialised(lib, chain):
    lib.close()
    for call in (lambda: chain.firmware(0), lambda: chain.read_register(0, 0)):
        with pytest.raises(vxn_dpp.NotInitialised) as raised:
            call()
        assert raised.value.code == ErrorCode.EC_NOT_INITIALIZED
    with vxn_dpp.Library() as again:
        assert again.chain(IP, timeout=WAIT_SECONDS).firmware(1) == (4, 2, 1, 0)
