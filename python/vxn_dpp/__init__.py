"""vxn_dpp: chains of digital pulse processor boards from Python.

A Pythonic layer over the extension module VXN_DPP (the C interface of
libVXN_DPP): a :class:`Library` that is open for a ``with`` block, the
:class:`Chain` objects it connects, exceptions that say what failed, futures
for asynchronous commands and numpy arrays for acquired data::

    import vxn_dpp

    with vxn_dpp.Library() as lib:
        chain = lib.chain("127.0.0.2", timeout=10)   # waits at most 10 s
        chain.configure(gain=2.0, peaking_time=64)   # checked before sending
        for spectrum in chain.spectrum(seconds=2, bins=4096):
            print(spectrum.board, spectrum.counts.sum(), spectrum.dead_time)

Every wait has a time limit: a chain that does not answer raises
:class:`ChainTimeout`, a blocking command whose answer does not come in time
too. A failed library call raises the :class:`Error` subclass of its error
code, with ``code`` (:class:`ErrorCode`) and ``text``.

Classes: Library, Chain, ListRun, Spectrum, MapData, Statistics, Answer.
Exceptions: Error and its subclasses NotInitialised, AlreadyInitialised,
UnknownChain, OutOfRange (also a ValueError), Communication, ChainTimeout
(also a TimeoutError), BoardRunning, WrongMode, FirmwareError, DataError.
Enumerations: ErrorCode, GatingMode, InputMode, AcquisitionMode, AnswerType.

``import vxn_dpp`` needs no numpy; the functions that return arrays do.
"""

from ._answers import Answer
from ._ext import version as __version__
from .errors import (
    AcquisitionMode,
    AlreadyInitialised,
    AnswerType,
    BoardRunning,
    ChainTimeout,
    Communication,
    DataError,
    Error,
    ErrorCode,
    FirmwareError,
    GatingMode,
    InputMode,
    NotInitialised,
    OutOfRange,
    UnknownChain,
    WrongMode,
)
from .library import Chain, Library, ListRun, MapData, Spectrum, Statistics


def default_configuration():
    """The configuration record with the library's example settings (those
    ``vxn-dpp settings`` prints); ``Chain.configure`` starts from it."""
    from . import _ext

    return _ext.default_configuration()


def error_text(code):
    """The library's text for an error code."""
    from . import _ext

    return _ext.error_text(code)


__all__ = [
    "__version__",
    "AcquisitionMode",
    "AlreadyInitialised",
    "Answer",
    "AnswerType",
    "BoardRunning",
    "Chain",
    "ChainTimeout",
    "Communication",
    "DataError",
    "Error",
    "ErrorCode",
    "FirmwareError",
    "GatingMode",
    "InputMode",
    "Library",
    "ListRun",
    "MapData",
    "NotInitialised",
    "OutOfRange",
    "Spectrum",
    "Statistics",
    "UnknownChain",
    "WrongMode",
    "default_configuration",
    "error_text",
]
