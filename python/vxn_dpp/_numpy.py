"""numpy, imported when an array is first made.

``import vxn_dpp`` works without numpy; only the functions that return arrays
need it, and they say so clearly when it is missing.
"""

_numpy = None


def numpy(what):
    """The numpy module; ImportError naming `what` when it is not installed."""
    global _numpy
    if _numpy is None:
        try:
            import numpy as module
        except ImportError as missing:
            raise ImportError(
                "%s returns numpy arrays, and numpy is not installed for this Python "
                "(Debian: apt install python3-numpy)" % what,
                name="numpy",
            ) from missing
        _numpy = module
    return _numpy
