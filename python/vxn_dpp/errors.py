"""Exceptions and enumerations of the package.

Every failure of a library call becomes an :class:`Error` whose ``code`` is
the error code of that call (never one left behind by an earlier call) and
whose ``text`` is the library's explanation of it. The subclass tells the
family of the failure, so that a program can catch what it can handle::

    try:
        chain = lib.chain("127.0.0.2", timeout=5)
    except vxn_dpp.ChainTimeout:
        ...  # nothing answered in time

The enumerations are made from the extension's own tables, so their values
are the C interface's.
"""

import enum

from . import _ext

ErrorCode = enum.IntEnum("ErrorCode", _ext.error_codes, module=__name__)
ErrorCode.__doc__ = "The library's error codes (EC_ constants of VXN_DPP.h)."

GatingMode = enum.IntEnum("GatingMode", _ext.gating_modes, module=__name__)
GatingMode.__doc__ = "How the auxiliary input gates map acquisitions."

InputMode = enum.IntEnum("InputMode", _ext.input_modes, module=__name__)
InputMode.__doc__ = "Coupling of a board's input."

AcquisitionMode = enum.IntEnum("AcquisitionMode", _ext.acquisition_modes, module=__name__)
AcquisitionMode.__doc__ = "The acquisition modes of the boards."

AnswerType = enum.IntEnum("AnswerType", _ext.answer_types, module=__name__)
AnswerType.__doc__ = "Kind of the answer to an asynchronous command (ERR, READ or WRITE)."


def _code(code):
    try:
        return ErrorCode(code)
    except ValueError:
        return int(code)  # a code this package does not know by name


class Error(Exception):
    """A failure of the library.

    Attributes:
        code: the error code (:class:`ErrorCode`) of the call that failed;
        text: the library's text for that code;
        what: what was being done ("configure of board 0 of 127.0.0.2"), or None.
    """

    def __init__(self, code, what=None, text=None):
        self.code = _code(code)
        self.text = text if text is not None else _ext.error_text(self.code)
        self.what = what
        super().__init__("%s: %s" % (what, self.text) if what else self.text)

    def __reduce__(self):
        return (type(self), (int(self.code), self.what, self.text))


class NotInitialised(Error):
    """The library is not open (EC_NOT_INITIALIZED): open a :class:`Library` first."""


class AlreadyInitialised(Error):
    """The library is already open in this process (EC_ALREADY_INITIALIZED)."""


class UnknownChain(Error):
    """No chain has this address (EC_UNKNOWN_IDENTIFIER)."""


class OutOfRange(Error, ValueError):
    """An argument, a board or a setting out of range (EC_OUT_OF_RANGE,
    EC_BUFFER_TOO_SMALL, EC_CHAIN_ARGUMENT). For a configuration setting,
    ``setting`` names it (None otherwise)."""

    setting = None


class Communication(Error):
    """Communication with a chain failed (EC_COMMUNICATION, EC_CHAIN_COMMUNICATION,
    EC_FIRST_SCAN_TIMEOUT, EC_SLAVES_REMOVED)."""


class ChainTimeout(Communication, TimeoutError):
    """A chain did not answer, or an acquisition did not end, within the time allowed."""


class BoardRunning(Error):
    """Refused while the board acquires (EC_BOARD_RUNNING)."""


class WrongMode(Error):
    """A data request that does not fit the acquisition mode (EC_WRONG_MODE)."""


class FirmwareError(Error):
    """Not supported by the firmware (EC_FW_UNSUPPORTED), or a firmware command failed."""


class DataError(Error):
    """Acquired data was lost or damaged (EC_DATA_LOCK, EC_MISSED_SPECTRUM,
    EC_PAYLOAD_LENGTH, EC_HW_MEMORY_FULL, EC_QUEUE_FULL)."""


_families = {
    "EC_NOT_INITIALIZED": NotInitialised,
    "EC_ALREADY_INITIALIZED": AlreadyInitialised,
    "EC_UNKNOWN_IDENTIFIER": UnknownChain,
    "EC_OUT_OF_RANGE": OutOfRange,
    "EC_BUFFER_TOO_SMALL": OutOfRange,
    "EC_CHAIN_ARGUMENT": OutOfRange,
    "EC_COMMUNICATION": Communication,
    "EC_CHAIN_COMMUNICATION": Communication,
    "EC_FIRST_SCAN_TIMEOUT": Communication,
    "EC_SLAVES_REMOVED": Communication,
    "EC_BOARD_RUNNING": BoardRunning,
    "EC_WRONG_MODE": WrongMode,
    "EC_FW_UNSUPPORTED": FirmwareError,
    "EC_DATA_LOCK": DataError,
    "EC_MISSED_SPECTRUM": DataError,
    "EC_PAYLOAD_LENGTH": DataError,
    "EC_HW_MEMORY_FULL": DataError,
    "EC_QUEUE_FULL": DataError,
}
# By number; a name the extension does not have is left out.
_family_of_code = {
    _ext.error_codes[name]: family
    for name, family in _families.items()
    if name in _ext.error_codes
}


def family_of(code):
    """The exception class for an error code."""
    return _family_of_code.get(int(code), Error)


def error_for(code, what=None, family=None):
    """The exception for a failure with `code`; `family` overrides the class."""
    return (family or family_of(code))(code, what)
