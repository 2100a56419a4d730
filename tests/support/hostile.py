"""Argument objects that put the module's conversions and checks to the test, written once for the
tests, the table of calls (support.cases), the leak and memcheck runs and the call fuzzer."""

from __future__ import annotations

import contextlib

import numpy as np

# --- keyword names and scalars ----------------------------------------------------------------


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class RaisingEqStr(str):
    """A keyword name whose comparison raises: the error must come through."""

    def __eq__(self, other):
        raise LookupError("keyword comparison refused")

    __hash__ = str.__hash__


class EqualToAll(str):
    """A keyword name equal to every parameter's, hashed by identity (two of them are two keys)."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class IntRaises:
    def __int__(self):
        raise ValueError("no int here")


class IntGives:
    """Its __int__ returns ``result``: an int, a bool, an int subclass, a str, ..."""

    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class IndexOnly:
    """An __index__ and no __int__: no integer to the module, a number to float()."""

    def __index__(self):
        return 2


class IndexRaises:
    """An __index__ that raises: its error must come through unchanged."""

    def __index__(self):
        raise LookupError("no index here")


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float here")


class FloatGives:
    """Its __float__ returns ``result``: a float, an int, a str, ..."""

    def __init__(self, result):
        self.result = result

    def __float__(self):
        return self.result


def fresh(text):
    """A str equal to ``text`` that is not the interned constant: found by its characters."""
    made = "".join(list(text))
    assert made is not text or len(text) < 2
    return made


def mortal(value):
    """An int of ``value`` whose reference count can be read: the small ones are immortal, so an
    int subclass instance stands in for them."""
    return IntSub(value) if -5 <= value <= 256 else int(str(value))


# --- arrays -----------------------------------------------------------------------------------


class Sub(np.ndarray):
    pass


class Exported(np.ndarray):
    """An ndarray whose buffer is a test exporter's: the module sees the exporter's layout and
    format, and the flags of __buffer__ are what the module asked for. With ``view`` set, every
    request gets that one memoryview (the exporter is asked once); ``requests``, when a list,
    collects the flags."""

    exporter = None
    view = None
    requests = None

    def __buffer__(self, flags):
        if self.requests is not None:
            self.requests.append(flags)
        return self.view if self.view is not None else memoryview(self.exporter)


def exported(exporter, *, keep_view=False, record_requests=False):
    """An Exported array over ``exporter``; ``keep_view``: with one memoryview for its life, where
    the exporter gives one."""
    array = np.zeros(1).view(Exported)
    array.exporter = exporter
    if keep_view:
        with contextlib.suppress(BufferError):  # an exporter that refuses every request
            array.view = memoryview(exporter)
    if record_requests:
        array.requests = []
    return array


class BufferRaises(np.ndarray):
    def __buffer__(self, flags):
        raise BufferError("no buffer today")


class BufferGivesBytes(np.ndarray):
    def __buffer__(self, flags):
        return b"12345678"


def unaligned(n, offset=4):
    """Writable doubles whose data starts ``offset`` bytes past an 8-byte boundary, as unpickled
    arrays may."""
    raw = np.zeros(8 * n + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 8 + offset
    array = raw[start : start + 8 * n].view(np.float64)
    assert array.ctypes.data % 8 == offset and not array.flags.aligned
    return array


def read_only(array):
    array.setflags(write=False)
    return array
