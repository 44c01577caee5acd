# The Python module VXN_DPP, as a script uses it, against a simulated chain of
# two boards in its own process. The same file runs under Python 2.7 (the
# module inside libVXN_DPP.so.1) and Python 3 (the separate extension).
from __future__ import print_function

import json
import os
import re
import signal
import struct
import sys
import threading
import unittest

import vxn_harness
from vxn_harness import Answers, Simulator, address, run_python, wait_until

import VXN_DPP as V

PY3 = sys.version_info[0] >= 3
if PY3:
    import faulthandler
    # A deadlock shows where every thread stands instead of a bare time-out.
    faulthandler.dump_traceback_later(540, exit=True)

IP = address(2)
ANSWER_WRITE, ANSWER_READ = 2, 1
simulator = None


def setUpModule():
    global simulator
    simulator = Simulator(IP, boards=2)
    assert V.pyInitLibrary()
    assert V.pyadd_to_query(IP)
    wait_until(lambda: V.pyget_boards_in_chain(IP) == (True, 2), "the chain of two boards")


def tearDownModule():
    try:
        assert V.pyCloseLibrary()
    finally:
        simulator.stop()


def header_version():
    """VXN_DPP_VERSION_STRING of the version header the build made."""
    with open(os.environ["VXN_VERSION_HEADER"]) as f:
        return re.search(r'#define VXN_DPP_VERSION_STRING[\s\\]*"([^"]*)"', f.read()).group(1)


def last_error():
    ok, code = V.pygetLastError()
    assert ok
    return code


class LibraryTest(unittest.TestCase):
    def setUp(self):
        self.answers = Answers()
        self.assertTrue(V.pyregister_callback(self.answers))
        self.assertTrue(V.pyresetLastError())

    def command(self, function, *args):
        """Issues a command and returns its answer."""
        call_id = function(*args)
        self.assertNotEqual(call_id, 0, "%s%r refused, error %d"
                            % (function.__name__, args, last_error()))
        return self.answers.wait_for(call_id)

    def stop(self):
        kind, _, _, words, _ = self.command(V.pystop, IP)
        self.assertEqual((kind, words), (ANSWER_WRITE, [1]))


class InformationTest(LibraryTest):
    def test_version_text_and_a_buffer_too_small(self):
        self.assertEqual(V.pylibVersion(4), (False, ""))
        self.assertEqual(last_error(), 5)
        version = header_version()
        for size in (len(version) + 1, 100, 2 ** 32 - 1):
            self.assertEqual(V.pylibVersion(size), (True, version))

    def test_chains_and_boards(self):
        self.assertEqual(V.pyget_dev_number(), (True, 1))
        self.assertEqual(V.pyget_ids(0, 16), (True, IP))
        self.assertEqual(V.pyget_ids(0, 15), (False, ""))
        self.assertEqual(last_error(), 5)
        self.assertEqual(V.pyget_ids(1, 16), (False, ""))
        self.assertEqual(last_error(), 60)
        self.assertEqual(V.pyget_boards_in_chain("127.0.0.0"), (False, 0))
        self.assertEqual(last_error(), 62)
        self.assertTrue(V.pyautoScanSlaves(True))

    def test_texts_are_str(self):
        self.assertIs(type(V.pylibVersion(8)[1]), str)
        self.assertIs(type(V.pyget_ids(0, 16)[1]), str)


class ArgumentTest(LibraryTest):
    def test_bad_arguments_raise_before_the_library_runs(self):
        cases = [
            (V.pygetFirmware, (IP, 65536), OverflowError, "bad numeric conversion: positive overflow"),
            (V.pygetFirmware, (IP, -1), OverflowError, "bad numeric conversion: negative overflow"),
            (V.pygetFirmware, (IP, 1.0), TypeError, None),
            (V.pygetFirmware, (IP, "0"), TypeError, None),
            (V.pygetFirmware, (5, 0), TypeError, None),
            (V.pygetFirmware, (IP,), TypeError, None),
            (V.pyadvanced_configure, (IP, 0, 1, -1), OverflowError, "bad numeric conversion: negative overflow"),
            (V.pyadvanced_configure, (IP, 0, 1, 2 ** 32), OverflowError, "bad numeric conversion: positive overflow"),
            (V.pystart_map, (IP, 2 ** 64, 1, 1024), OverflowError, "bad numeric conversion: positive overflow"),
            (V.pystart, (IP, "1", 1024), TypeError, None),
            (V.pyconfigure, (IP, 0, V.configuration_offset()), TypeError, None),
            (V.pyconfigure_emulator, (IP, 0, "yes"), TypeError, None),
            (V.pyget_ids, (0, 65536), OverflowError, "bad numeric conversion: positive overflow"),
            (V.pygetData, (IP, 0, -5), OverflowError, "bad numeric conversion: negative overflow"),
            (V.pyregister_callback, (5,), TypeError, None),
        ]
        first = self.command(V.pygetFirmware, IP, 0)[1]
        for function, args, error, text in cases:
            with self.assertRaises(error) as raised:
                function(*args)
            if text is not None:
                self.assertEqual(str(raised.exception), text)
        # Nothing reached the library: no error, no call id used up.
        self.assertEqual(last_error(), 0)
        self.assertEqual(self.command(V.pygetFirmware, IP, 0)[1], first + 1)

    def test_largest_values_pass(self):
        kind = self.command(V.pyadvanced_configure, IP, 0, 65535, 2 ** 32 - 1)[0]
        self.assertEqual(kind, ANSWER_WRITE)


class TextTableTest(LibraryTest):
    def test_gating_texts(self):
        for text in ("FreeRunning", "TriggerRising", "TriggerFalling", "TriggerBoth",
                     "GatedHigh", "GatedLow"):
            kind, _, _, words, _ = self.command(V.pyconfigure_gating, IP, text, 0)
            self.assertEqual((kind, words), (ANSWER_WRITE, [1]), text)
        self.assertEqual(V.pyget_boards_in_chain("127.0.0.0"), (False, 0))  # error 62
        for text in ("gatedhigh", "GatedHigh ", "", "4"):
            self.assertEqual(V.pyconfigure_gating(IP, text, 0), 0, text)
            self.assertEqual(last_error(), 62, text)

    def test_input_texts(self):
        for text in ("DC_RinHighImp", "DC_RinLowImp", "AC_Slow", "AC_Fast"):
            kind, _, _, words, _ = self.command(V.pyconfigure_inputmode, IP, 0, text)
            self.assertEqual((kind, words), (ANSWER_WRITE, [1]), text)
        self.assertEqual(V.pyconfigure_inputmode(IP, 0, "ac_fast"), 0)
        self.assertEqual(last_error(), 0)


class CallbackTest(LibraryTest):
    def test_answers_come_from_a_task_thread(self):
        kind, _, length, words, thread = self.command(V.pygetFirmware, IP, 1)
        self.assertEqual((kind, length, len(words)), (ANSWER_READ, 4, 4))
        self.assertNotEqual(thread, threading.current_thread().ident)

    def test_failure_answer(self):
        # Board 5 is not in the chain: the task fails and answers so.
        kind, _, length, words, _ = self.command(V.pyconfigure_offset, IP, 5,
                                                 V.configuration_offset())
        self.assertEqual((kind, length, words), (0, 1, [0]))
        self.assertEqual(last_error(), 60)

    def test_second_command_while_the_first_delivers_to_a_sleeping_callback(self):
        entered = threading.Event()
        received = []

        def slow(kind, call_id, length, words):
            entered.set()
            if not received:
                import time
                time.sleep(1.0)  # releases the interpreter lock meanwhile
            received.append(call_id)
            self.answers(kind, call_id, length, words)

        V.pyregister_callback(slow)
        first = V.pygetFirmware(IP, 0)
        self.assertNotEqual(first, 0)
        self.assertTrue(entered.wait(vxn_harness.WAIT_SECONDS))
        # This call waits for the first task, which needs the interpreter
        # lock to finish its callback: it must not keep it.
        second = V.pyisRunning_system(IP, 0)
        self.assertEqual(second, first + 1)
        self.answers.wait_for(second)
        self.assertEqual(received, [first, second])

    def test_a_callback_that_raises_does_not_stop_later_answers(self):
        def broken(kind, call_id, length, words):
            self.answers(kind, call_id, length, words)
            raise RuntimeError("raised by the test's callback")

        V.pyregister_callback(broken)
        for _ in range(2):
            self.command(V.pygetFirmware, IP, 0)


class MaintenanceTest(LibraryTest):
    def test_firmware_progress_and_a_missing_file(self):
        ok, progress = V.pyget_load_fw_progress()
        self.assertTrue(ok)
        self.assertIsInstance(progress, float)
        kind, _, _, words, _ = self.command(V.pyload_new_firmware, IP, "/no/such/firmware", 0)
        self.assertEqual((kind, words), (0, [0]))
        self.assertEqual(last_error(), 60)
        self.assertEqual(V.pyload_new_firmware("", "/no/such/firmware", 0), 0)
        self.assertEqual(last_error(), 62)

    def test_network_settings(self):
        kind, _, _, words, _ = self.command(V.pywrite_IP_configuration, IP, IP, "255.0.0.0",
                                            "127.0.0.1")
        self.assertEqual((kind, words), (ANSWER_WRITE, [1]))
        self.assertEqual(V.pywrite_IP_configuration(IP, "127.0.50", "255.0.0.0", "127.0.0.1"), 0)
        self.assertEqual(last_error(), 60)


class RecordTest(unittest.TestCase):
    def test_fields_start_at_zero_with_their_types(self):
        integer = (int,) if PY3 else (int, long)  # noqa: F821 (Python 2)
        cases = [
            (V.configuration, {
                "fast_filter_thr": integer, "energy_filter_thr": integer,
                "max_risetime": (float,), "gain": (float,), "peaking_time": integer,
                "max_peaking_time": integer, "flat_top": integer,
                "edge_peaking_time": integer, "edge_flat_top": integer,
                "reset_recovery_time": integer, "zero_peak_freq": (float,),
                "baseline_samples": integer, "inverted_input": (bool,),
                "time_constant": (float,), "base_offset": integer,
                "overflow_recovery": integer, "reset_threshold": integer,
                "tail_coefficient": (float,), "other_param": integer}),
            (V.configuration_offset, {"offset_val1": integer, "offset_val2": integer}),
            (V.statistics, {
                "real_time": integer, "live_time": integer, "ICR": (float,), "OCR": (float,),
                "last_timestamp": integer, "detected": integer, "measured": integer,
                "edge_dt": integer, "filt1_dt": integer, "zerocounts": integer,
                "baselines_value": integer, "pup_value": integer, "pup_f1_value": integer,
                "pup_notf1_value": integer, "reset_counter_value": integer}),
        ]
        for cls, fields in cases:
            record = cls()
            for name, types in fields.items():
                value = getattr(record, name)
                self.assertIsInstance(value, types, name)
                self.assertFalse(value, name)
        # The Python 3 class also has the second energy threshold; the
        # Python 2 class keeps the fields its scripts were written for.
        self.assertEqual(hasattr(V.configuration(), "energy_filter_thr2"), PY3)

    def test_fields_are_checked_and_kept(self):
        c = V.configuration(gain=2.5, peaking_time=10)
        self.assertEqual((c.gain, c.peaking_time), (2.5, 10))
        c.fast_filter_thr = 2 ** 32 - 1
        c.inverted_input = True
        c.time_constant = 3  # an integer for a double
        self.assertEqual((c.fast_filter_thr, c.inverted_input, c.time_constant),
                         (2 ** 32 - 1, True, 3.0))
        s = V.statistics()
        s.real_time = 2 ** 64 - 1
        self.assertEqual(s.real_time, 2 ** 64 - 1)
        for record, name, value, error in [
            (c, "fast_filter_thr", 2 ** 32, OverflowError),
            (c, "peaking_time", -1, OverflowError),
            (s, "real_time", 2 ** 64, OverflowError),
            (c, "gain", "2", TypeError),
            (c, "flat_top", 1.5, TypeError),
            (c, "inverted_input", None, TypeError),
        ]:
            self.assertRaises(error, setattr, record, name, value)
        self.assertEqual(c.fast_filter_thr, 2 ** 32 - 1)
        self.assertRaises(TypeError, V.configuration, 1)
        self.assertRaises(TypeError, V.configuration, no_such_field=1)


class VectorTest(unittest.TestCase):
    def test_sequence_protocol(self):
        v = V.uint32_t_vector()
        self.assertEqual(len(v), 0)
        v.append(1)
        v.extend([2, 3, 4, 5])
        v.extend(V.uint32_t_vector([6]))
        self.assertEqual(list(v), [1, 2, 3, 4, 5, 6])
        self.assertEqual((v[0], v[-1], len(v)), (1, 6, 6))
        part = v[1:4]
        self.assertIs(type(part), V.uint32_t_vector)
        self.assertEqual(list(part), [2, 3, 4])
        self.assertEqual(list(v[::-2]), [6, 4, 2])
        v[0] = 10
        v[1:3] = [20, 30, 31]
        self.assertEqual(list(v), [10, 20, 30, 31, 4, 5, 6])
        v[::2] = [0, 0, 0, 0]
        self.assertEqual(list(v), [0, 20, 0, 31, 0, 5, 0])
        del v[0]
        del v[-2:]
        self.assertEqual(list(v), [20, 0, 31, 0])
        del v[::2]
        self.assertEqual(list(v), [0, 0])
        self.assertTrue(0 in v)
        self.assertFalse(7 in v)
        self.assertFalse(-1 in v)
        self.assertFalse("0" in v)
        self.assertEqual([x for x in V.uint32_t_vector([3, 4])], [3, 4])
        self.assertEqual(V.uint32_t_vector([1, 2]), V.uint32_t_vector([1, 2]))

    def test_errors(self):
        v = V.uint32_t_vector([1, 2, 3])
        for operation, error in [
            (lambda: v[3], IndexError),
            (lambda: v[-4], IndexError),
            (lambda: v.__setitem__(3, 1), IndexError),
            (lambda: v.__delitem__(5), IndexError),
            (lambda: v["a"], TypeError),
            (lambda: v.append(-1), OverflowError),
            (lambda: v.append(2 ** 32), OverflowError),
            (lambda: v.append(1.0), TypeError),
            (lambda: v.extend(5), TypeError),
            (lambda: v.__setitem__(slice(0, 3, 2), [1]), ValueError),
        ]:
            self.assertRaises(error, operation)
        self.assertEqual(list(v), [1, 2, 3])

    def test_every_element_type(self):
        cases = [
            (V.uint16_t_vector, 2 ** 16 - 1, 2 ** 16),
            (V.uint32_t_vector, 2 ** 32 - 1, 2 ** 32),
            (V.uint64_t_vector, 2 ** 64 - 1, 2 ** 64),
        ]
        for cls, largest, too_large in cases:
            v = cls([largest])
            self.assertEqual(v[0], largest)
            self.assertRaises(OverflowError, v.append, too_large)
        d = V.double_vector([0.5, 2])
        self.assertEqual(list(d), [0.5, 2.0])
        self.assertRaises(TypeError, d.append, "x")

    def test_buffer_shares_the_elements(self):
        for cls, fmt in [(V.uint16_t_vector, "H"), (V.uint32_t_vector, "I"),
                         (V.uint64_t_vector, "Q"), (V.double_vector, "d")]:
            v = cls([1, 2, 3])
            m = memoryview(v)
            self.assertEqual((m.format, m.itemsize, m.ndim, m.shape), (fmt, struct.calcsize(fmt), 1, (3,)))
            v[1] = 7
            self.assertEqual(struct.unpack("=3" + fmt, m.tobytes())[1], 7)
            # The storage cannot move while a view of it exists.
            self.assertRaises(BufferError, v.append, 4)
            self.assertRaises(BufferError, v.__delitem__, 0)
            v[0:2] = [5, 6]  # same size: allowed
            m.release() if PY3 else None
            del m
            v.append(4)
            self.assertEqual(len(v), 4)

    def test_numpy_views_without_copy(self):
        try:
            import numpy
        except ImportError:
            self.skipTest("numpy is not installed")
        v = V.uint64_t_vector([1, 2, 3])
        a = numpy.asarray(v)
        self.assertEqual(a.dtype, numpy.uint64)
        a[0] = 9
        self.assertEqual(v[0], 9)


class DataTest(LibraryTest):
    def test_spectrum_of_1024_bins_in_4096_entries(self):
        self.command(V.pystart, IP, 0.5, 1024)

        def spectrum():
            ok, bins, spectrum_id, stats = V.pygetData(IP, 0, 1024)
            self.assertTrue(ok)
            return (bins, stats) if sum(bins[:1024]) > 0 else None

        bins, stats = wait_until(spectrum, "a spectrum")
        self.stop()
        self.assertIs(type(bins), V.uint64_t_vector)
        self.assertEqual(len(bins), 4096)
        self.assertEqual(list(bins[1024:]), [0] * 3072)
        self.assertIs(type(stats), V.statistics)
        self.assertGreater(stats.real_time, 0)
        # Too small a size for the spectrum: refused with 60.
        self.assertFalse(V.pygetData(IP, 0, 2048)[0])
        self.assertEqual(last_error(), 60)

    def test_map_counters_24_per_spectrum(self):
        self.command(V.pystart_map, IP, 100, 20, 1024)
        wait_until(lambda: V.pygetAvailableData(IP, 0)[1] >= 2, "two map spectra")
        ok, bins, ids, rates, counters = V.pygetAllData(IP, 0, 1024, 2)
        self.stop()
        self.assertTrue(ok)
        self.assertEqual([type(x) for x in (bins, ids, rates, counters)],
                         [V.uint16_t_vector, V.uint32_t_vector, V.double_vector,
                          V.uint64_t_vector])
        self.assertEqual((len(bins), len(ids), len(rates), len(counters)), (2048, 2, 8, 48))
        # The library writes 22 counters per spectrum one after the other.
        self.assertGreater(counters[0], 0)
        self.assertGreater(counters[22], counters[0])  # the second spectrum's time
        self.assertEqual(list(counters[44:]), [0, 0, 0, 0])
        self.assertEqual(list(ids), [ids[0], ids[0] + 1])

    def test_list_events_beyond_4096(self):
        self.command(V.pystart_list, IP, 1.0)
        wait_until(lambda: V.pygetAvailableData(IP, 0)[1] >= 5000, "5000 events")
        ok, events, _, _ = V.pygetData(IP, 0, 5000)
        self.stop()
        self.assertTrue(ok)
        self.assertEqual(len(events), 5000)
        self.assertNotEqual(events[4999], 0)

    def test_waveform(self):
        self.command(V.pystart_waveform, IP, 0, 1, 0, 0, 0.5, 1)
        wait_until(lambda: V.pygetAvailableData(IP, 0)[1] >= 16384, "a waveform")
        ok, samples = V.pygetWaveData(IP, 0, 16384)
        self.stop()
        self.assertTrue(ok)
        self.assertIs(type(samples), V.uint16_t_vector)
        self.assertEqual(len(samples), 16384)
        self.assertGreater(max(samples), 0)


def script(name):
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), name)


class ScriptTest(unittest.TestCase):
    def test_callback_in_a_script_without_threads(self):
        sim = Simulator(address(5))
        try:
            status, output = run_python(script("callback_without_threads.py"), [sim.ip])
        finally:
            sim.stop()
        self.assertEqual(status, 0, output)
        self.assertIn("answers 20", output)

    def test_script_ending_while_a_task_runs(self):
        for case, last in [("silent_board", 3), ("in_callback", 4)]:
            sim = Simulator(address(last))
            try:
                status, output = run_python(script("exit_without_close.py"),
                                            [sim.ip, str(sim.process.pid), case])
            finally:
                os.kill(sim.process.pid, signal.SIGCONT)  # a frozen simulator cannot stop
                sim.stop()
            self.assertEqual(status, 0, case + ": " + output)
            self.assertIn("script ends", output, case)
            for sign in ("Fatal", "Traceback", "Segmentation", "Sanitizer", "terminate"):
                self.assertNotIn(sign, output, case + ": " + output)

    def test_oversized_requests_are_refused_before_allocation(self):
        # Every data function, in every acquisition mode, asked for far more
        # than the board holds or the header allows: the failure the C call
        # gives, with its error code, and no memory taken for the request. The
        # requests of all that is waiting still succeed afterwards.
        sim = Simulator(address(6))
        try:
            status, output = run_python(script("oversized_requests.py"), [sim.ip])
        finally:
            sim.stop()
        self.assertEqual(status, 0, output)
        lines = [line for line in output.splitlines() if line.startswith("rows: ")]
        self.assertEqual(len(lines), 1, output)
        for row in json.loads(lines[0][len("rows: "):]):
            self.assertEqual(row["got"], row["expected"], row["call"])
            if not row["expected"][0]:
                self.assertLessEqual(row["hwm_growth_kb"], 4096,
                                     "%s: VmHWM grew by %d kB from a VmRSS of %d kB"
                                     % (row["call"], row["hwm_growth_kb"], row["rss_kb"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
