# A script that ends while a command is still running, without
# pyCloseLibrary. Run by test_VXN_DPP.py in a process of its own:
#   exit_without_close.py ADDRESS SIMULATOR_PID CASE
# CASE "silent_board": the simulator is frozen, so the command's task waits
#   for an answer that comes only after its time-out, when the script is gone.
# CASE "in_callback": the script ends while the task is inside the Python
#   callback, sleeping.
from __future__ import print_function

import os
import signal
import sys
import threading

import vxn_harness
import VXN_DPP

ip, simulator_pid, case = sys.argv[1], int(sys.argv[2]), sys.argv[3]

entered = threading.Event()


def on_answer(kind, call_id, length, words):
    entered.set()
    if case == "in_callback":
        # Sleeping releases the interpreter lock: the main thread goes on
        # to its end meanwhile.
        import time
        time.sleep(1.0)


VXN_DPP.pyregister_callback(on_answer)
if not VXN_DPP.pyInitLibrary() or not VXN_DPP.pyadd_to_query(ip):
    sys.exit("the library did not start")
vxn_harness.wait_until(lambda: VXN_DPP.pyget_boards_in_chain(ip)[1] == 1, "the chain")

if case == "silent_board":
    os.kill(simulator_pid, signal.SIGSTOP)
    if VXN_DPP.pygetFirmware(ip, 0) == 0:
        sys.exit("the command was refused")
elif case == "in_callback":
    if VXN_DPP.pygetFirmware(ip, 0) == 0:
        sys.exit("the command was refused")
    if not entered.wait(vxn_harness.WAIT_SECONDS):
        sys.exit("the callback was not called")
else:
    sys.exit("unknown case " + case)
print("script ends")
sys.stdout.flush()
