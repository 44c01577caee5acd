# The commands of vxn_dpp: the records configure starts from, a future
# resolved for every asynchronous command, answers that come before their
# call id is known, registers, the enumerations and the documentation.
# Addresses 127.0.54.2-9.
import concurrent.futures
import inspect
import random
import threading

import pytest
from conftest import WAIT_SECONDS, address

import VXN_DPP
import vxn_dpp
from vxn_dpp import AnswerType, ErrorCode

IP = address(2)
BOARDS = 2
SIMULATOR = ["--boards", BOARDS, "--fw", "4.3.7", "--ip", IP]
RELEASE = (4, 3, 7, 0)


@pytest.fixture(scope="module")
def chain(lib):
    return lib.chain(IP, timeout=WAIT_SECONDS)


def test_configure_starts_from_what_this_chain_wrote(chain):
    # Before any write, the defaults.
    default = vxn_dpp.default_configuration()
    for board in (0, 1, "all"):
        assert repr(chain.configuration(board)) == repr(default)
    chain.configure(board="all", gain=2.0)
    chain.configure(board=0, peaking_time=32)
    chain.configure(board=0, flat_top=4)
    first, second = chain.configuration(0), chain.configuration(1)
    assert (first.gain, first.peaking_time, first.flat_top) == (2.0, 32, 4)
    assert (second.gain, second.peaking_time) == (2.0, default.peaking_time)
    assert chain.configuration("all").gain == 2.0
    # Writing all boards starts every board again from that record.
    chain.configure(board="all", gain=3.0)
    assert chain.configuration(0).peaking_time == default.peaking_time
    assert chain.configuration(0).gain == 3.0
    # The returned record is a copy: changing it changes nothing.
    copy = chain.configuration(0)
    copy.gain = 9.0
    assert chain.configuration(0).gain == 3.0


def test_a_future_for_every_command(chain):
    # (command, what its answer holds: READ/WRITE words, or an error class)
    cases = [
        (lambda: chain.firmware_async(1), (AnswerType.READ, list(RELEASE))),
        (lambda: chain.is_running_async(0), (AnswerType.READ, [0])),
        (lambda: chain.configure_async(peaking_time=32), (AnswerType.WRITE, [1])),
        (lambda: chain.configure_async(board=1, gain=1.5), (AnswerType.WRITE, [1])),
        (lambda: chain.configure_emulator_async(True, board=0), (AnswerType.WRITE, [1])),
        (lambda: chain.configure_emulator_async(False, board=0), (AnswerType.WRITE, [1])),
        (lambda: chain.configure_offset_async(1, 10, 20), (AnswerType.WRITE, [1])),
        (lambda: chain.configure_timestamp_delay_async(0, 5, 6), (AnswerType.WRITE, [1])),
        (lambda: chain.disable_board_async(1, True), (AnswerType.WRITE, [1])),
        (lambda: chain.disable_board_async(1, False), (AnswerType.WRITE, [1])),
        (lambda: chain.write_register_async("all", 40, 7), (AnswerType.WRITE, [1])),
        (lambda: chain.write_ip_configuration_async(IP, "255.0.0.0", "127.0.0.1"), (AnswerType.WRITE, [1])),
        (lambda: chain.stop_async(), (AnswerType.WRITE, [1])),
        (lambda: chain.configure_offset_async(5, 1, 1), vxn_dpp.OutOfRange),
        (lambda: chain.firmware_async(7), vxn_dpp.Communication),
        (lambda: chain.flash_async("/no/such/firmware"), vxn_dpp.FirmwareError),
        # Each reset's answer under its own call id, not only the first's.
        (lambda: chain.global_reset_async(), (AnswerType.WRITE, [1])),
        (lambda: chain.global_reset_async(), (AnswerType.WRITE, [1])),
    ]
    cases += [
        (lambda m=m: chain.configure_gating_async(m), (AnswerType.WRITE, [1]))
        for m in vxn_dpp.GatingMode
    ]
    cases += [
        (lambda m=m: chain.configure_input_async(m.name, board=1), (AnswerType.WRITE, [1]))
        for m in vxn_dpp.InputMode
    ]
    futures = [(issue(), expected) for issue, expected in cases]
    done, pending = concurrent.futures.wait([f for f, _ in futures], WAIT_SECONDS)
    assert not pending
    ids = []
    for (future, expected), (issue, _) in zip(futures, cases):
        assert isinstance(future, concurrent.futures.Future)
        assert not future.cancel()  # a sent command cannot be taken back
        if isinstance(expected, tuple):
            answer = future.result()
            assert (answer.type, answer.words) == expected, inspect.getsource(issue)
            ids.append(answer.call_id)
        else:
            error = future.exception()
            assert type(error) is expected, (inspect.getsource(issue), error)
            assert error.code != ErrorCode.EC_NONE
    assert ids == sorted(ids) and len(set(ids)) == len(ids)


def test_answers_that_come_before_their_call_id():
    # The callback may run before the command's function has returned its
    # call id: such answers wait for their claim, whichever comes first.
    answers = vxn_dpp._answers.Answers()
    answers(AnswerType.WRITE, 7, [1], 0)
    future = answers.claim(7, "command 7")
    assert future.result(0) == vxn_dpp.Answer(AnswerType.WRITE, [1], 7)
    late = answers.claim(8, "command 8")
    assert not late.done()
    answers(AnswerType.ERR, 8, [0], ErrorCode.EC_BOARD_RUNNING)
    assert type(late.exception(0)) is vxn_dpp.BoardRunning
    assert "command 8" in str(late.exception(0))
    family = answers.claim(9, "flash", vxn_dpp.FirmwareError)
    answers(AnswerType.ERR, 9, [0], ErrorCode.EC_OUT_OF_RANGE)
    assert type(family.exception(0)) is vxn_dpp.FirmwareError
    assert family.exception(0).code == ErrorCode.EC_OUT_OF_RANGE

    # Many threads answering while the claims come in any order.
    ids = list(range(100, 2100))
    order = ids[:]
    random.Random(5).shuffle(order)
    start = threading.Barrier(3)

    def answer_all(part):
        start.wait()
        for call_id in part:
            answers(AnswerType.READ, call_id, [call_id], 0)

    threads = [threading.Thread(target=answer_all, args=(order[k::2],)) for k in range(2)]
    for t in threads:
        t.start()
    start.wait()
    futures = {call_id: answers.claim(call_id, "read") for call_id in ids}
    for t in threads:
        t.join(WAIT_SECONDS)
    for call_id, future in futures.items():
        assert future.result(WAIT_SECONDS).words == [call_id]


def test_registers(chain):
    packed = (RELEASE[3] << 24) | (RELEASE[0] << 16) | (RELEASE[1] << 8) | RELEASE[2]
    for board in range(BOARDS):
        assert chain.read_register(board, 0) == packed
        assert chain.firmware(board) == RELEASE
    chain.write_register(0, 3, 0)
    with pytest.raises(vxn_dpp.OutOfRange) as raised:
        chain.read_register(BOARDS, 0)
    assert raised.value.code == ErrorCode.EC_OUT_OF_RANGE
    with pytest.raises(TypeError):
        chain.read_register("0", 0)


def test_enumerations_are_the_interfaces():
    assert {m.name: int(m) for m in vxn_dpp.GatingMode} == VXN_DPP.GATING_MODES
    assert {m.name: int(m) for m in vxn_dpp.InputMode} == VXN_DPP.INPUT_MODES
    assert {m.name: int(m) for m in vxn_dpp.AnswerType} == {"ERR": 0, "READ": 1, "WRITE": 2}
    assert {m.name: int(m) for m in vxn_dpp.AcquisitionMode} == VXN_DPP.ACQUISITION_MODES
    assert {m.name: int(m) for m in vxn_dpp.ErrorCode} == VXN_DPP.ERROR_CODES
    assert vxn_dpp.ErrorCode.EC_NONE == 0 and vxn_dpp.ErrorCode.EC_QUEUE_FULL == 84
    assert vxn_dpp.__version__ == VXN_DPP.__version__


def test_everything_public_is_documented():
    undocumented = []
    for name in vxn_dpp.__all__:
        thing = getattr(vxn_dpp, name)
        if not inspect.getdoc(thing):
            undocumented.append(name)
        if inspect.isclass(thing):
            for member, value in vars(thing).items():
                if not member.startswith("_") and callable(value) and not inspect.getdoc(value):
                    undocumented.append(name + "." + member)
    assert not undocumented
    assert "Library" in vxn_dpp.__doc__
