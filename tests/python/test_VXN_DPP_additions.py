# The functions, constants and behaviours of the module VXN_DPP beyond the
# classic set: error texts and per-call error codes, the wait for a chain,
# single register reads, the input coupling by number, the settings helpers,
# keyword arguments, docstrings, and Ctrl-C ending a call that waits. Runs
# under Python 2.7 and 3 against simulated chains of its own process.
#
# Environment, besides vxn_harness's: VXN_DPP_TOOL, the vxn-dpp program (its
# `settings` command prints the default settings).
from __future__ import print_function

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import vxn_harness
from vxn_harness import Answers, Simulator, address, wait_until

import VXN_DPP as V

# The discovery lines on standard output would only hide the test's own.
os.environ["VXN_DPP_QUIET"] = "1"

PY3 = sys.version_info[0] >= 3
if PY3:
    import faulthandler
    faulthandler.dump_traceback_later(540, exit=True)

IP = address(2)
# Nothing listens there: a connection is refused at once, for ever.
UNUSED = address(250)
ERR, READ, WRITE = 0, 1, 2
EC_OUT_OF_RANGE, EC_UNKNOWN_IDENTIFIER, EC_FW_UNSUPPORTED = 60, 62, 75
# How soon a call must end after SIGINT: the library asks every 100 ms.
INTERRUPT_LIMIT = 0.2

simulator = None


def setUpModule():
    global simulator
    simulator = Simulator(IP, boards=2)
    assert V.pyInitLibrary()
    assert V.pyadd_to_query(IP)
    assert V.pywait_chain_ready(IP, int(vxn_harness.WAIT_SECONDS * 1000)) == (True, 2)


def tearDownModule():
    try:
        assert V.pyCloseLibrary()
    finally:
        simulator.stop()


def source_file(*parts):
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, os.pardir, os.pardir, *parts)


def header_error_codes():
    """The EC_ constants of the public header."""
    with open(source_file("library", "include", "VXN_DPP.h")) as f:
        text = f.read()
    return dict((name, int(value)) for name, value in re.findall(r"\b(EC_\w+) = (\d+)", text))


def header_version():
    with open(os.environ["VXN_VERSION_HEADER"]) as f:
        return re.search(r'#define VXN_DPP_VERSION_STRING[\s\\]*"([^"]*)"', f.read()).group(1)


class ErrorAnswers(object):
    """A with_error callback: records (type, call id, words, error code)."""

    def __init__(self):
        self.received = []
        self.condition = threading.Condition()

    def __call__(self, kind, call_id, words, error):
        with self.condition:
            self.received.append((kind, call_id, words, error))
            self.condition.notify_all()

    def wait_for(self, call_id, timeout=vxn_harness.WAIT_SECONDS):
        deadline = time.time() + timeout
        with self.condition:
            while True:
                for answer in self.received:
                    if answer[1] == call_id:
                        return answer
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no answer for call id %d" % call_id)
                self.condition.wait(left)


class SigintAfter(object):
    """Sends SIGINT to this process from another thread after `delay`
    seconds; `sent` is the time it was sent."""

    def __init__(self, delay):
        self.sent = None
        self.previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.thread = threading.Thread(target=self._fire, args=(delay,))
        self.thread.daemon = True
        self.thread.start()

    def _fire(self, delay):
        time.sleep(delay)
        self.sent = time.time()
        os.kill(os.getpid(), signal.SIGINT)

    def close(self):
        self.thread.join(vxn_harness.WAIT_SECONDS)
        signal.signal(signal.SIGINT, self.previous)


def frozen(pid):
    """Whether every thread of process `pid` is stopped: SIGSTOP is only
    queued when kill() returns, and a thread may still answer meanwhile."""
    folder = "/proc/%d/task" % pid
    states = []
    for task in os.listdir(folder):
        with open(os.path.join(folder, task, "stat")) as f:
            states.append(f.read().rsplit(")", 1)[1].split()[0])
    return all(state in ("T", "t") for state in states)


class LibraryTest(unittest.TestCase):
    def setUp(self):
        self.answers = ErrorAnswers()
        self.assertTrue(V.pyregister_callback(self.answers, with_error=True))
        self.assertTrue(V.pyresetLastError())

    def command(self, function, *args, **kwargs):
        call_id = function(*args, **kwargs)
        self.assertNotEqual(call_id, 0, "%s refused, error %d" % (function.__name__,
                                                                 V._call_error()))
        return self.answers.wait_for(call_id)


class ErrorTest(LibraryTest):
    def test_error_texts_and_codes_come_from_the_header(self):
        codes = header_error_codes()
        self.assertEqual(V.ERROR_CODES, codes)
        for name, code in codes.items():
            self.assertTrue(V.pygetErrorText(code).startswith(name + ": "), name)
        self.assertEqual(V.pygetErrorText(62),
                         "EC_UNKNOWN_IDENTIFIER: the address names no chain of the registry")
        for code in (2, 85, 65535):
            self.assertEqual(V.pygetErrorText(code), "unknown error code")
        self.assertIs(type(V.pygetErrorText(0)), str)
        self.assertRaises(OverflowError, V.pygetErrorText, 65536)

    def test_call_error_is_that_of_the_last_call_on_this_thread(self):
        cases = [
            (lambda: V.pyget_boards_in_chain("127.0.0.0"), (False, 0), EC_UNKNOWN_IDENTIFIER),
            (lambda: V.pyget_dev_number(), (True, 1), 0),
            (lambda: V.pylibVersion(4), (False, ""), 5),
            (lambda: V.pyget_ids(5, 16), (False, ""), EC_OUT_OF_RANGE),
            (lambda: V.pygetErrorText(1)[:12], "EC_DATA_LOCK", 0),
            (lambda: V.pyget_boards_in_chain(IP), (True, 2), 0),
            # Refused by the module itself: no call, no code.
            (lambda: V.pyconfigure_gating(IP, "no such mode", 0), 0, 0),
        ]
        for call, result, code in cases:
            V.pyget_ids(0, 1)  # leaves 5 behind, which must not show
            self.assertEqual(call(), result)
            self.assertEqual(V._call_error(), code, result)
            self.assertEqual(V._call_error(), code, "reading it clears nothing")

    def test_other_threads_do_not_change_it(self):
        self.assertEqual(V.pylibVersion(4), (False, ""))
        seen = []
        other = threading.Thread(target=lambda: seen.append(
            (V.pyget_boards_in_chain("127.0.0.0"), V._call_error())))
        other.start()
        other.join(vxn_harness.WAIT_SECONDS)
        self.assertEqual(seen, [((False, 0), EC_UNKNOWN_IDENTIFIER)])
        self.assertEqual(V._call_error(), 5)
        self.assertEqual(V.pygetLastError(), (True, EC_UNKNOWN_IDENTIFIER))

    def test_a_failed_configure_tells_its_code_in_the_answer(self):
        self.assertEqual(V.pyget_boards_in_chain("127.0.0.0"), (False, 0))  # 62, stale
        bad = V.default_configuration()
        bad.gain = 0
        call_id = V.pyconfigure(IP, 0, bad)
        self.assertNotEqual(call_id, 0)
        self.assertEqual(V._call_error(), 0, "issuing the command succeeded")
        self.assertEqual(self.answers.wait_for(call_id), (ERR, call_id, [0], EC_OUT_OF_RANGE))
        self.assertEqual(V._call_error(), 0, "the task's code is the task thread's")

    def test_answers_with_words_carry_no_code(self):
        self.assertEqual(V.pyget_boards_in_chain("127.0.0.0"), (False, 0))
        kind, _, words, error = self.command(V.pygetFirmware, IP, 1)
        self.assertEqual((kind, words, error), (READ, [4, 2, 1, 0], 0))
        self.assertIs(type(words), list)
        kind, _, words, error = self.command(V.pyconfigure, IP, 0, V.default_configuration())
        self.assertEqual((kind, words, error), (WRITE, [1], 0))

    def test_the_classic_callback_is_kept(self):
        classic = Answers()
        self.assertTrue(V.pyregister_callback(classic))
        call_id = V.pygetFirmware(IP, 0)
        kind, _, length, words, _ = classic.wait_for(call_id)
        self.assertEqual((kind, length, words), (READ, 4, [4, 2, 1, 0]))
        self.assertTrue(V.pyregister_callback(callback=classic, with_error=False))


class NewFunctionTest(LibraryTest):
    def test_wait_chain_ready(self):
        self.assertEqual(V.pywait_chain_ready(IP, 0), (True, 2))
        # Not in the query and never reached: refused at once.
        started = time.time()
        self.assertEqual(V.pywait_chain_ready(UNUSED, 10000), (False, 0))
        self.assertLess(time.time() - started, 1.0)
        self.assertEqual(V._call_error(), EC_UNKNOWN_IDENTIFIER)
        # In the query but nothing answers: the whole time, then refused.
        self.assertTrue(V.pyadd_to_query(UNUSED))
        try:
            started = time.time()
            self.assertEqual(V.pywait_chain_ready(UNUSED, 500), (False, 0))
            elapsed = time.time() - started
            code = V._call_error()
        finally:
            self.assertTrue(V.pyremove_from_query(UNUSED))
        self.assertGreaterEqual(elapsed, 0.45)
        self.assertLess(elapsed, 5.0)
        self.assertEqual(code, EC_UNKNOWN_IDENTIFIER)

    def test_advanced_read(self):
        ok, value = V.pyadvanced_read(IP, 0, 0)  # the firmware release register
        self.assertTrue(ok)
        self.assertEqual([(value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF], [4, 2, 1])
        for args, code in [((IP, 5, 0), EC_OUT_OF_RANGE),
                           (("127.0.0.0", 0, 0), EC_UNKNOWN_IDENTIFIER)]:
            self.assertEqual(V.pyadvanced_read(*args), (False, 0), args)
            self.assertEqual(V._call_error(), code, args)
        self.assertRaises(OverflowError, V.pyadvanced_read, IP, 0, 65536)

    def test_load_firmware_is_refused_by_its_answer(self):
        call_id = V.pyload_firmware(IP, False, "/no/such/firmware", 0)
        self.assertNotEqual(call_id, 0)
        self.assertEqual(self.answers.wait_for(call_id), (ERR, call_id, [0], EC_FW_UNSUPPORTED))
        self.assertEqual(V.pyload_firmware("", True, "/no/such/firmware", 0), 0)
        self.assertEqual(V._call_error(), EC_UNKNOWN_IDENTIFIER)

    def test_configure_input_by_number_or_name(self):
        for mode in (0, 1, 2, 3, "DC_RinHighImp", "AC_Fast"):
            kind, _, words, _ = self.command(V.pyconfigure_input, IP, 0, mode)
            self.assertEqual((kind, words), (WRITE, [1]), mode)
        for mode, error in [(4, ValueError), ("ac_fast", ValueError), ("", ValueError),
                            (-1, OverflowError), (1.0, TypeError), (None, TypeError)]:
            self.assertRaises(error, V.pyconfigure_input, IP, 0, mode)
        self.assertEqual(V.pyconfigure_input("127.0.0.0", 0, 1), 0)
        self.assertEqual(V._call_error(), EC_UNKNOWN_IDENTIFIER)

    @unittest.skipUnless(PY3, "the Python 2 class keeps the fields of its scripts")
    def test_second_energy_threshold_reaches_the_board(self):
        c = V.default_configuration()
        c.energy_filter_thr2 = 300
        self.assertEqual(c.energy_filter_thr2, 300)
        self.assertEqual(self.command(V.pyconfigure, IP, 0, c)[::2], (WRITE, [1]))
        # Scaled by the peaking time past its 28-bit word: configure refuses
        # it, which it can only do when the value arrives.
        c.energy_filter_thr2 = 2 ** 32 - 1
        self.assertEqual(self.command(V.pyconfigure, IP, 0, c)[::2], (ERR, [0]))
        self.assertRaises(OverflowError, setattr, c, "energy_filter_thr2", 2 ** 32)

    def test_check_configuration(self):
        self.assertIsNone(V.check_configuration(V.default_configuration()))
        cases = [
            ("gain", 0.0, "gain must be above 0"),
            ("baseline_samples", 65, "baseline_samples must be 0, 8, 16, 32, 64, 128, 256 or 512"),
            ("other_param", 16, "other_param must be from 0 to 15"),
            ("peaking_time", 0, "peaking_time must be from 1 to 134217728"),
            # A rule over two fields, which configure() itself lets through.
            ("energy_filter_thr", 2 ** 22, None),
        ]
        for name, value, text in cases:
            c = V.default_configuration()
            setattr(c, name, value)
            fault = V.check_configuration(cfg=c)
            self.assertIsInstance(fault, tuple, name)
            self.assertEqual(fault[0], name)
            self.assertTrue(fault[1].startswith(name + " must "), fault)
            if text is not None:
                self.assertEqual(fault[1], text)
        self.assertRaises(TypeError, V.check_configuration, V.configuration_offset())

    def test_default_configuration_is_what_vxn_dpp_prints(self):
        output = subprocess.check_output([os.environ["VXN_DPP_TOOL"], "settings"])
        text = output.decode("utf-8")
        dpp = text[text.index("[dpp]"):]
        dpp = dpp[:dpp.find("\n[")] if "\n[" in dpp else dpp
        printed = dict(re.findall(r"^(\w+) = (\S+)", dpp, re.M))
        c = V.default_configuration()
        self.assertIs(type(c), V.configuration)
        self.assertGreater(len(printed), 10, text)
        for name, shown in printed.items():
            if not PY3 and name == "energy_filter_thr2":
                self.assertEqual(shown, "0", "the Python 2 module sends 0")
                continue
            value = getattr(c, name)
            if isinstance(value, bool):
                self.assertEqual(value, shown == "true", name)
            else:
                self.assertAlmostEqual(value, float(shown), places=12, msg=name)
        self.assertIsNot(V.default_configuration(), c, "a new record each time")


class ModuleTest(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(V.__version__, header_version())
        self.assertEqual(V.GATING_MODES, {"FreeRunning": 0, "TriggerRising": 1,
                                          "TriggerFalling": 2, "TriggerBoth": 3,
                                          "GatedHigh": 4, "GatedLow": 5})
        self.assertEqual(V.INPUT_MODES, {"DC_RinHighImp": 0, "DC_RinLowImp": 1, "AC_Slow": 2,
                                         "AC_Fast": 3})
        self.assertEqual(V.ANSWER_TYPES, {"ERR": 0, "READ": 1, "WRITE": 2})
        self.assertEqual(V.ACQUISITION_MODES, {
            "NORMAL_MODE": 0, "MAP_NORMAL_MODE": 1, "MAP_TRIGGER_MODE": 2, "ANALOG_MODE": 3,
            "LIST_MODE": 4, "DIGITAL_MODE": 5, "LIST_WAVE_MODE": 6})

    def test_keyword_arguments(self):
        self.assertEqual(V.pyget_boards_in_chain(identifier=IP), (True, 2))
        self.assertEqual(V.pywait_chain_ready(timeout_ms=0, identifier=IP), (True, 2))
        self.assertEqual(V.pyadvanced_read(IP, address=0, board=0), V.pyadvanced_read(IP, 0, 0))
        self.assertEqual(V.pylibVersion(size=100), (True, header_version()))
        self.assertEqual(V.pygetErrorText(code=0), "EC_NONE: no error")
        self.assertNotEqual(V.pyconfigure_gating(IP, board=0, mode="FreeRunning"), 0)
        self.assertNotEqual(V.pystop(identifiers=IP), 0)
        cases = [
            (V.pyget_boards_in_chain, (), {"identifer": IP}),
            (V.pyget_boards_in_chain, (IP,), {"identifier": IP}),
            (V.pyadvanced_read, (IP,), {"address": 0}),
            (V.pyget_dev_number, (), {"count": 1}),
            (V.pyregister_callback, (), {"with_error": True}),
        ]
        for function, args, kwargs in cases:
            self.assertRaises(TypeError, function, *args, **kwargs)

    def test_docstrings(self):
        functions = [getattr(V, name) for name in dir(V)
                     if callable(getattr(V, name)) and not isinstance(getattr(V, name), type)]
        self.assertGreater(len(functions), 45)
        for function in functions:
            doc = function.__doc__ or ""
            self.assertTrue(doc.startswith(function.__name__ + "("), function.__name__)
            self.assertIn(") -> ", doc.split("\n")[0], function.__name__)
            self.assertGreater(len(doc.split("\n\n", 1)[-1]), 20, function.__name__)
        self.assertIn("Ctrl-C", V.__doc__)
        for cls, name, words in [(V.configuration, "gain", "range: above 0"),
                                 (V.configuration, "peaking_time", "unit: 8 ns samples"),
                                 (V.configuration_offset, "offset_val1", "range: 0 to 255"),
                                 (V.statistics, "ICR", "unit: kcps"),
                                 (V.statistics, "real_time", "unit: us")]:
            self.assertIn(words, getattr(cls, name).__doc__, name)
        for cls in (V.configuration, V.configuration_offset, V.statistics):
            for name, member in vars(cls).items():
                if not name.startswith("_"):
                    self.assertTrue(member.__doc__, name)


class InterruptTest(LibraryTest):
    def interrupted(self, call, delay=0.3):
        """Runs `call`, which must block, with SIGINT sent after `delay`
        seconds; returns how long after SIGINT KeyboardInterrupt came."""
        sigint = SigintAfter(delay)
        try:
            try:
                call()
            except KeyboardInterrupt:
                return time.time() - sigint.sent
            self.fail("the call returned instead of raising KeyboardInterrupt")
        finally:
            sigint.close()

    def test_ctrl_c_ends_wait_chain_ready(self):
        self.assertTrue(V.pyadd_to_query(UNUSED))
        try:
            started = time.time()
            late = self.interrupted(lambda: V.pywait_chain_ready(UNUSED, 10000))
            self.assertLess(time.time() - started, 5.0)
            self.assertEqual(V._call_error(), 0, "no code for a call that was ended")
        finally:
            self.assertTrue(V.pyremove_from_query(UNUSED))
        self.assertLess(late, INTERRUPT_LIMIT)
        self.assertEqual(V.pywait_chain_ready(IP, 1000), (True, 2))
        self.assertEqual(self.command(V.pygetFirmware, IP, 0)[0], READ)

    def test_ctrl_c_ends_a_command_waiting_for_the_previous_one(self):
        # The previous command waits for a board that does not answer.
        frozen_sim = Simulator(address(3))
        try:
            self.assertTrue(V.pyadd_to_query(frozen_sim.ip))
            self.assertEqual(V.pywait_chain_ready(frozen_sim.ip, 30000), (True, 1))
            os.kill(frozen_sim.process.pid, signal.SIGSTOP)
            wait_until(lambda: frozen(frozen_sim.process.pid), "the simulator to stop")
            first = V.pygetFirmware(frozen_sim.ip, 0)
            self.assertNotEqual(first, 0)
            late = self.interrupted(lambda: V.pygetFirmware(IP, 0))
            self.assertLess(late, INTERRUPT_LIMIT)
            self.assertEqual(V._call_error(), 0)
            os.kill(frozen_sim.process.pid, signal.SIGCONT)
            # The running command went on and answers; the ended one used up
            # no call id.
            self.answers.wait_for(first)
            self.assertEqual(V.pygetFirmware(IP, 0), first + 1)
            self.assertEqual(self.answers.wait_for(first + 1)[::2], (READ, [4, 2, 1, 0]))
        finally:
            os.kill(frozen_sim.process.pid, signal.SIGCONT)
            V.pyremove_from_query(frozen_sim.ip)
            frozen_sim.stop()

    def test_a_handler_that_does_not_raise_does_not_end_the_call(self):
        caught = []
        previous = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
        try:
            timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            self.assertTrue(V.pyadd_to_query(UNUSED))
            started = time.time()
            self.assertEqual(V.pywait_chain_ready(UNUSED, 700), (False, 0))
            self.assertGreaterEqual(time.time() - started, 0.65)
            timer.join(vxn_harness.WAIT_SECONDS)
            wait_until(lambda: caught, "the handler to run")
        finally:
            V.pyremove_from_query(UNUSED)
            signal.signal(signal.SIGINT, previous)
        self.assertEqual(caught, [signal.SIGINT])


if __name__ == "__main__":
    unittest.main(verbosity=2)
