# A script that starts no thread of its own and registers a callback: the
# module must have switched on the interpreter's thread support itself, so
# that the library's task threads can call into the interpreter.
#   callback_without_threads.py ADDRESS
# Imports nothing that starts threads (unlike the test harness).
from __future__ import print_function

import os
import sys
import time

sys.path.insert(0, os.environ["VXN_MODULE_DIR"])
import VXN_DPP  # noqa: E402

ip = sys.argv[1]
answers = []


def on_answer(kind, call_id, length, words):
    # Python work on the task thread while the main thread runs too.
    answers.append((kind, call_id, [w * 1 for w in words]))


def wait(predicate):
    deadline = time.time() + 30
    while not predicate():
        if time.time() > deadline:
            sys.exit("timed out")
        sum(range(1000))  # keep the main thread busy in the interpreter
        time.sleep(0.001)


VXN_DPP.pyregister_callback(on_answer)
if not VXN_DPP.pyInitLibrary() or not VXN_DPP.pyadd_to_query(ip):
    sys.exit("the library did not start")
wait(lambda: VXN_DPP.pyget_boards_in_chain(ip)[1] == 1)
ids = [VXN_DPP.pygetFirmware(ip, 0) for _ in range(20)]
wait(lambda: len(answers) == len(ids))
if [a[1] for a in answers] != ids or any(a[0] != 1 or len(a[2]) != 4 for a in answers):
    sys.exit("wrong answers: %r" % (answers,))
VXN_DPP.pyCloseLibrary()
print("answers", len(answers))
