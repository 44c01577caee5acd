"""Answers of asynchronous commands, handed to futures.

The library calls one callback for every answer, on the command's own
thread. A command's call id is known only once its C function returns, and
the answer may come before that (a command that fails at once answers
while its function is still returning), so answers nobody claimed yet are
kept by call id until the command claims them.
"""

import collections
import concurrent.futures
import threading

from . import errors

Answer = collections.namedtuple("Answer", "type words call_id")
Answer.__doc__ = """The answer to an asynchronous command.

type: AnswerType.READ (the words are values read from a board) or
AnswerType.WRITE (the words are the board's acknowledgement); words: list of
ints; call_id: the command's call id."""


class Answers:
    """The callback registered with the library, and the futures it resolves."""

    # Answers kept for call ids nobody claims (commands made directly with the
    # extension while the package listens): the oldest go first.
    unclaimed_limit = 4096

    def __init__(self):
        self._lock = threading.Lock()
        self._waiting = {}  # call id -> (future, what, family)
        self._early = collections.OrderedDict()  # call id -> (type, words, code)

    def __call__(self, kind, call_id, words, code):
        """Receives one answer (runs on the command's thread)."""
        with self._lock:
            claim = self._waiting.pop(call_id, None)
            if claim is None:
                self._early[call_id] = (kind, list(words), code)
                while len(self._early) > self.unclaimed_limit:
                    self._early.popitem(last=False)
                return
        self._resolve(claim, call_id, kind, words, code)

    def claim(self, call_id, what, family=None):
        """A future of the answer to the command that returned `call_id`.

        `what` describes the command for the exception of an error answer;
        `family` is that exception's class (default: the class of its code).
        """
        future = concurrent.futures.Future()
        # A command that was sent cannot be taken back.
        future.set_running_or_notify_cancel()
        claim = (future, what, family)
        with self._lock:
            early = self._early.pop(call_id, None)
            if early is None:
                self._waiting[call_id] = claim
                return future
        self._resolve(claim, call_id, *early)
        return future

    def fail_all(self, error):
        """Ends every future still waiting with `error` (the library closed)."""
        with self._lock:
            claims = list(self._waiting.values())
            self._waiting.clear()
            self._early.clear()
        for future, _, _ in claims:
            future.set_exception(error)

    def _resolve(self, claim, call_id, kind, words, code):
        future, what, family = claim
        if kind == errors.AnswerType.ERR:
            future.set_exception(errors.error_for(code, what, family))
        else:
            future.set_result(Answer(errors.AnswerType(kind), list(words), call_id))


def wait_done(future, timeout):
    """Waits at most `timeout` seconds for `future` to be done."""
    concurrent.futures.wait([future], timeout)


def wait(future, timeout, what):
    """The result of `future`, or ChainTimeout when it does not come in time."""
    # Not future.result(timeout): an answer may itself be a TimeoutError.
    done, _ = concurrent.futures.wait([future], timeout)
    if not done:
        raise errors.ChainTimeout(
            errors.ErrorCode.EC_COMMUNICATION, what, "no answer within %g s" % timeout
        )
    return future.result()
