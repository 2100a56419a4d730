"""Every path through the module's entry points, as calls over fresh objects.

Each case builds its call from an ``Env`` (the module, a trained model, the
test-only exporter and probes) and returns ``(function, args, kwargs)``; run
with ``attempt``, it must raise ``error`` with a message containing ``match``,
or succeed when ``error`` is None. The leak tests repeat every case many times;
the valgrind program runs every case a few times. Objects are made fresh for
each case and kept mortal where the path allows (small ints, None and short
interned strings are immortal in 3.12), so their reference counts can be read.
"""

from __future__ import annotations

import copy
import dataclasses
import inspect
import pickle
import sys
import warnings
from typing import Callable

import numpy as np

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"
NX, NT = 2, 3


@dataclasses.dataclass
class Case:
    group: str
    name: str
    make: Callable
    error: type | None
    match: str | None

    @property
    def id(self):
        return f"{self.group}:{self.name}"


CASES: list[Case] = []


def case(group, name, error=None, match=None):
    def register(make):
        CASES.append(Case(group, name, make, error, match))
        return make
    return register


# --- helper objects -----------------------------------------------------------

class IntSub(int):
    pass


class StrSub(str):
    pass


class RaisingEqStr(str):
    def __eq__(self, other):
        raise LookupError("keyword comparison refused")

    __hash__ = str.__hash__


class IntRaises:
    def __int__(self):
        raise ValueError("no int here")


class IntGivesStr:
    def __int__(self):
        return "3"


class IntGivesBool:
    def __int__(self):
        return True


class IndexOnly:
    def __index__(self):
        return 2


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float here")


class Exported(np.ndarray):
    """Hands over the test exporter's view: through one memoryview kept for the
    array's life (the exporter is asked once), or a new one per request."""

    def __buffer__(self, flags):
        return self.view if self.view is not None else memoryview(self.exporter)


class BufferRaises(np.ndarray):
    def __buffer__(self, flags):
        raise BufferError("no buffer today")


def fresh(text):
    """A str equal to ``text`` that is not the interned constant."""
    return "".join(list(text))


def mortal(value):
    """A mortal int of ``value``: an int subclass instance for the small cached ones."""
    return IntSub(value) if -5 <= value <= 256 else int(str(value))


def floats(n, start=0.0):
    return np.arange(n, dtype=np.float64) / 7 + start


def unaligned(n, offset=4):
    """Writable doubles whose data starts ``offset`` bytes past an 8-byte boundary."""
    raw = np.zeros(8 * n + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 8 + offset
    return raw[start:start + 8 * n].view(np.float64)


def twice(array):
    return array, array


def one_buffer(size, *slices):
    """Views of one buffer of ``size`` doubles."""
    buffer = floats(size)
    return [buffer[s] for s in slices]


def read_only(array):
    array.setflags(write=False)
    return array


class Env:
    def __init__(self, quelvin, buffer_exporter, vectorcall_probe, call_probe):
        self.quelvin = quelvin
        self.PyIDW = quelvin.PyIDW
        self.buffer_exporter = buffer_exporter
        self.vectorcall = vectorcall_probe.call
        self.tp_call = call_probe.tp_call
        self.begin(persistent_views=False)

    def trained(self):
        model = self.PyIDW()
        model.setup(NX, NT, 2.5, floats(NX * NT, -0.3))
        return model

    def empty(self, nx, nt):
        """A model with nothing to compute: no training points, or no coordinates."""
        model = self.PyIDW()
        model.setup(nx, nt, 2.5, np.zeros(1))
        return model

    def exported(self, fmt=b"d", n=6, **kwargs):
        exporter = self.buffer_exporter.Exporter(fmt, shape=kwargs.pop("shape", (n,)), **kwargs)
        array = np.zeros(1).view(Exported)
        array.exporter = exporter
        array.view = memoryview(exporter) if self.persistent_views else None
        self.arrays.append(array)
        return array

    def begin(self, persistent_views):
        """Starts a case. Persistent views keep the exporter's request records
        from growing with every call, so that memory can be compared."""
        self.persistent_views = persistent_views
        self.arrays = []

    def outstanding(self):
        """Ends a case: the exports not given back, counted on the kept
        memoryviews (which refuse to be released while exported) and on the exporters."""
        held = 0
        for array in self.arrays:
            if array.view is not None:
                try:
                    array.view.release()
                except BufferError:
                    held += 1
        return held + sum(array.exporter.outstanding for array in self.arrays)


def attempt(case, fn, args, kwargs):
    """Makes the call once; returns None when it went as the case says, else a description."""
    try:
        result = fn(*args, **kwargs)
    except Exception as exc:
        if case.error is None:
            return f"raised {type(exc).__name__}: {exc}"
        if type(exc) is not case.error or (case.match is not None and case.match not in str(exc)):
            return f"raised {type(exc).__name__}: {exc}"
        return None
    if case.error is not None:
        return f"returned {result!r} instead of raising {case.error.__name__}"
    return None


def warnings_as_errors(fn):
    def call(*args, **kwargs):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return fn(*args, **kwargs)
    return call


def warnings_ignored(fn):
    def call(*args, **kwargs):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return fn(*args, **kwargs)
    return call


def setattr_call(obj, name):
    return lambda value: setattr(obj, name, value)


# --- argument binding ---------------------------------------------------------

def counts(method, given):
    n = {"setup": 4, "compute_jac": 3, "compute_jac_derivs": 4}[method]
    return f"{method}() takes exactly {n} positional argument{'s' if n != 1 else ''} ({given} given)"


case("binding", "setup: too few", TypeError, counts("setup", 3))(
    lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5), {}))
case("binding", "setup: too many", TypeError, counts("setup", 5))(
    lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5, floats(6), mortal(5)), {}))
case("binding", "setup: too many with a keyword", TypeError, counts("setup", 5))(
    lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5, floats(6), mortal(5)), {fresh("nx"): mortal(1)}))
case("binding", "setup: xt left unbound", TypeError, counts("setup", 3))(
    lambda e: (e.trained().setup, (mortal(2), mortal(3)), {fresh("p"): 2.5}))
case("binding", "compute_jac: nothing positional", TypeError, counts("compute_jac", 0))(
    lambda e: (e.trained().compute_jac, (), {fresh("x"): floats(6), fresh("jac"): floats(9)}))
case("binding", "compute_jac_derivs: jac left unbound", TypeError, counts("compute_jac_derivs", 3))(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(1), floats(6)), {}))
case("binding", "multiple values", TypeError, "setup() got multiple values for keyword argument 'nx'")(
    lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5, floats(6)), {fresh("nx"): mortal(1)}))
case("binding", "multiple values, str subclass name", TypeError, "got multiple values for keyword argument 'n'")(
    lambda e: (e.trained().compute_jac, (mortal(3), floats(6), floats(9)), {StrSub("n"): mortal(1)}))
case("binding", "unexpected keyword", TypeError, "setup() got an unexpected keyword argument 'q'")(
    lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5), {fresh("xt"): floats(6), fresh("q"): mortal(1)}))
case("binding", "unexpected str subclass keyword", TypeError, "got an unexpected keyword argument 'q'")(
    lambda e: (e.trained().compute_jac, (mortal(3), floats(6)), {StrSub("q"): floats(9)}))
case("binding", "keyword comparison raises", LookupError, "keyword comparison refused")(
    lambda e: (e.trained().compute_jac, (mortal(3), floats(6)), {RaisingEqStr("jac"): floats(9)}))
case("binding", "non-str keyword name", TypeError, "compute_jac() keywords must be strings")(
    lambda e: (e.vectorcall, (e.trained().compute_jac, (mortal(3), floats(6), floats(9)), (int("123456"),)), {}))
case("binding", "non-str keyword name after a str one", TypeError, "setup() keywords must be strings")(
    lambda e: (e.vectorcall, (e.trained().setup, (mortal(2), mortal(3), 2.5, floats(6)), (fresh("xt"), b"nt")), {}))

# --- scalar conversions -------------------------------------------------------

for label, make_value, error, match in [
    ("2**31", lambda: 2**31, OverflowError, "value too large to convert to int"),
    ("-2**31-1", lambda: -2**31 - 1, OverflowError, "value too large to convert to int"),
    ("2**70", lambda: 2**70, OverflowError, "too large to convert to C long"),
    ("a str", lambda: fresh("3"), TypeError, "an integer is required"),
    ("None", lambda: None, TypeError, "an integer is required"),
    ("NaN", lambda: float("nan"), ValueError, "NaN"),
    ("infinity", lambda: float("inf"), OverflowError, "infinity"),
    ("__int__ raises", IntRaises, ValueError, "no int here"),
    ("__int__ returns a str", IntGivesStr, TypeError, "__int__ returned non-int (type str)"),
    ("only __index__", IndexOnly, TypeError, "an integer is required"),
]:
    for method, position in [("setup", 0), ("setup", 1), ("compute_jac", 0), ("compute_jac_derivs", 0),
                             ("compute_jac_derivs", 1)]:
        def make(e, method=method, position=position, make_value=make_value):
            good = {"setup": [mortal(2), mortal(3), 2.5, floats(6)],
                    "compute_jac": [mortal(3), floats(6), floats(9)],
                    "compute_jac_derivs": [mortal(3), mortal(1), floats(6), floats(9)]}[method]
            good[position] = make_value()
            return getattr(e.trained(), method), tuple(good), {}
        case("conversion", f"{method} argument {position}: {label}", error, match)(make)

case("conversion", "__int__ returns a bool, warnings as errors", DeprecationWarning, "__int__ returned non-int (type bool)")(
    lambda e: (warnings_as_errors(e.trained().setup), (IntGivesBool(), mortal(3), 2.5, floats(6)), {}))
case("conversion", "p is a str", TypeError, "must be real number, not str")(
    lambda e: (e.trained().setup, (mortal(2), mortal(3), fresh("2.5"), floats(6)), {}))
case("conversion", "p's __float__ raises", ArithmeticError, "no float here")(
    lambda e: (e.trained().setup, (mortal(2), mortal(3), FloatRaises(), floats(6)), {}))

# --- array types ----------------------------------------------------------------

for label, make_value, got in [("list", lambda: [0.5] * 9, "list"), ("tuple", lambda: (0.5,) * 9, "tuple"),
                               ("float", lambda: float("0.5"), "float"),
                               ("memoryview", lambda: memoryview(bytearray(72)), "memoryview")]:
    case("type", f"xt: {label}", TypeError, f"Argument 'xt' has incorrect type (expected numpy.ndarray, got {got})")(
        lambda e, make_value=make_value: (e.trained().setup, (mortal(2), mortal(3), 2.5, make_value()), {}))
    case("type", f"x: {label}", TypeError, f"Argument 'x' has incorrect type (expected numpy.ndarray, got {got})")(
        lambda e, make_value=make_value: (e.trained().compute_jac, (mortal(3), make_value(), floats(9)), {}))
    case("type", f"jac: {label}", TypeError, f"Argument 'jac' has incorrect type (expected numpy.ndarray, got {got})")(
        lambda e, make_value=make_value: (e.trained().compute_jac_derivs, (mortal(3), mortal(1), floats(6), make_value()), {}))

# --- views and formats ------------------------------------------------------------

MISMATCH = "Buffer dtype mismatch, expected 'double' but got "
for label, make_array, error, match in [
    ("2-D", lambda e: np.zeros((2, 3)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("0-D", lambda e: np.array(1.5), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
    ("float32", lambda e: np.zeros(6, np.float32), ValueError, MISMATCH + "'float'"),
    ("int64", lambda e: np.arange(6), ValueError, MISMATCH + "'long'"),
    ("complex", lambda e: np.zeros(6, complex), ValueError, MISMATCH + "'complex double'"),
    ("object", lambda e: np.array([0.5] * 6, dtype=object), ValueError, MISMATCH + "Python object"),
    ("structured", lambda e: np.zeros(6, [("a", "f8"), ("b", "f4")]), ValueError,
     "Buffer dtype mismatch, expected end but got 'float'"),
    ("big-endian", lambda e: np.zeros(6, ">f8"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    ("long double", lambda e: np.zeros(6, np.longdouble), ValueError, MISMATCH + "'long double'"),
    ("__buffer__ raises", lambda e: np.zeros(6).view(BufferRaises), BufferError, "no buffer today"),
    ("exporter 2-D", lambda e: e.exported(ndim=2, shape=(2, 3)), ValueError, "wrong number of dimensions"),
    ("item size 4", lambda e: e.exported(itemsize=4), ValueError,
     "Item size of buffer (4 bytes) does not match size of 'double' (8 bytes)"),
    ("item size 16", lambda e: e.exported(b"dx", itemsize=16), ValueError, "Item size of buffer (16 bytes)"),
    *[(f"format {fmt!r}", (lambda e, fmt=fmt: e.exported(fmt)), ValueError, match) for fmt, match in [
        (b"Zx", "Unexpected format string character: 'Z'"),
        (b"T(d)", "Buffer acquisition: Expected '{' after 'T'"),
        (b"(2)d", "Expected 0 dimension(s), got 1"),
        (b"2(2)d", "Cannot handle repeated arrays in format string"),
        (b"(2;)d", "Expected a comma in format string, got ';'"),
        (b"(", "Unexpected end of format string, expected ')'"),
        (b"e", "Does not understand character buffer dtype format string ('e')"),
        (b"xd", "next field is at offset 8 but 0 expected"),
        (b"dd", "Buffer dtype mismatch, expected end but got 'double'"),
        (b"", MISMATCH + "end"),
        (b"d:abc", "expected ':' closing a field name"),
        (b"T{d}}", "Unexpected '}'"),
        (b"2147483648d", "larger than 2147483647"),
        (b"d()", "Buffer dtype mismatch, expected end but got"),
        (b"1000000000T{d}", "Buffer dtype mismatch, expected end but got 'double'"),
    ]],
]:
    case("view", f"xt: {label}", error, match)(
        lambda e, make_array=make_array: (e.trained().setup, (mortal(2), mortal(3), 2.5, make_array(e)), {}))
    case("view", f"jac: {label}", error, match)(
        lambda e, make_array=make_array: (e.trained().compute_jac, (mortal(3), floats(6), make_array(e)), {}))
case("view", "x refused after jac acquired is released", ValueError, MISMATCH + "'float'")(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(1), e.exported(), np.zeros(9, np.float32)), {}))

# --- extents ------------------------------------------------------------------

AXIS = "Out of bounds on buffer access (axis 0)"
case("extent", "xt None", IndexError, AXIS)(lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5, None), {}))
case("extent", "xt empty", IndexError, AXIS)(lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5, np.zeros(0)), {}))
case("extent", "x None", IndexError, AXIS)(lambda e: (e.trained().compute_jac, (mortal(3), None, floats(9)), {}))
case("extent", "jac empty", IndexError, AXIS)(lambda e: (e.trained().compute_jac, (mortal(3), floats(6), np.zeros(0)), {}))
case("extent", "exporter jac empty", IndexError, AXIS)(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(1), e.exported(), e.exported(n=0)), {}))

# --- safety refusals in front of the kernel ------------------------------------

case("safety", "negative nx", ValueError, "nx and nt must not be negative")(
    lambda e: (e.trained().setup, (mortal(-1), mortal(3), 2.5, floats(6)), {}))
case("safety", "nx * nt too large", ValueError, "exceeds the limit of 2147483647")(
    lambda e: (e.trained().setup, (int("65536"), int("65536"), 2.5, floats(6)), {}))
case("safety", "xt too short", ValueError, "array 'xt' holds 6 values, fewer than nx * nt = 8")(
    lambda e: (e.trained().setup, (mortal(2), mortal(4), 2.5, floats(6)), {}))
case("safety", "x too short", ValueError, "array 'x' holds 6 values, fewer than n * nx = 8")(
    lambda e: (e.trained().compute_jac, (mortal(4), floats(6), floats(12)), {}))
case("safety", "jac too short", ValueError, "array 'jac' holds 8 values, fewer than n * nt = 9")(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(0), floats(6), floats(8)), {}))
case("safety", "n * nt too large", ValueError, "exceeds the limit of 2147483647")(
    lambda e: (e.trained().compute_jac, (int("2147483647"), floats(6), floats(9)), {}))
case("safety", "x with a step", ValueError, "array 'x' must be contiguous")(
    lambda e: (e.trained().compute_jac, (mortal(3), floats(12)[::2], floats(9)), {}))
case("safety", "x reversed", ValueError, "array 'x' must be contiguous")(
    lambda e: (e.trained().compute_jac, (mortal(3), floats(6)[::-1], floats(9)), {}))
case("safety", "xt from an exporter with a stride of 16", ValueError, "array 'xt' must be contiguous")(
    lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5, e.exported(strides=(16,))), {}))
case("safety", "x not aligned", ValueError, "array 'x' must be aligned to 8 bytes")(
    lambda e: (e.trained().compute_jac, (mortal(3), unaligned(6), floats(9)), {}))
case("safety", "jac not aligned", ValueError, "array 'jac' must be aligned to 8 bytes")(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(1), floats(6), unaligned(9)), {}))
case("safety", "read-only jac", ValueError, "array 'jac' is read-only")(
    lambda e: (e.trained().compute_jac, (mortal(3), floats(6), read_only(floats(9))), {}))
case("safety", "read-only exporter jac", ValueError, "array 'jac' is read-only")(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(1), floats(6), e.exported(n=9, readonly=True)), {}))
case("safety", "x is jac", ValueError, "compute_jac(): arrays 'x' and 'jac' overlap in memory")(
    lambda e: (e.trained().compute_jac, (mortal(3), *twice(floats(9))), {}))
case("safety", "x and jac in one buffer", ValueError, "compute_jac_derivs(): arrays 'x' and 'jac' overlap in memory")(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(1), *one_buffer(12, slice(0, 6), slice(5, 12))), {}))
case("safety", "kx = nx", ValueError, "kx = 2 is outside 0 ... nx - 1")(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(2), floats(6), floats(9)), {}))
case("safety", "kx negative", ValueError, "kx = -1 is outside")(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(-1), floats(6), floats(9)), {}))
case("safety", "compute_jac never set up", RuntimeError, "never set up")(
    lambda e: (e.PyIDW().compute_jac, (mortal(1), floats(2), floats(3)), {}))
case("safety", "compute_jac_derivs never set up", RuntimeError, "never set up")(
    lambda e: (e.PyIDW().compute_jac_derivs, (mortal(1), mortal(0), floats(2), floats(3)), {}))

# --- pickling refusals ----------------------------------------------------------

case("pickling", "pickle.dumps", TypeError, REFUSAL)(lambda e: (pickle.dumps, (e.trained(),), {}))
case("pickling", "copy.copy", TypeError, REFUSAL)(lambda e: (copy.copy, (e.trained(),), {}))
case("pickling", "copy.deepcopy", TypeError, REFUSAL)(lambda e: (copy.deepcopy, (e.trained(),), {}))
case("pickling", "__reduce__()", TypeError, REFUSAL)(lambda e: (e.trained().__reduce__, (), {}))
case("pickling", "__reduce_ex__(2)", TypeError, REFUSAL)(lambda e: (e.trained().__reduce_ex__, (mortal(2),), {}))
case("pickling", "__reduce__(1)", TypeError, "__reduce_fernic__() takes exactly 0 positional arguments (1 given)")(
    lambda e: (e.trained().__reduce__, (mortal(1),), {}))
case("pickling", "__reduce__(protocol=2)", TypeError, "__reduce_fernic__() got an unexpected keyword argument 'protocol'")(
    lambda e: (e.trained().__reduce__, (), {fresh("protocol"): mortal(2)}))
case("pickling", "__setstate__()", TypeError, "__setstate_fernic__() takes exactly 1 positional argument (0 given)")(
    lambda e: (e.trained().__setstate__, (), {}))
case("pickling", "__setstate__(state)", TypeError, REFUSAL)(lambda e: (e.trained().__setstate__, ({"a": [1.5]},), {}))
case("pickling", "__setstate__(a, b)", TypeError, "(2 given)")(
    lambda e: (e.trained().__setstate__, (mortal(1), mortal(2)), {}))
case("pickling", "__setstate__(q=...)", TypeError, "__setstate_fernic__() got an unexpected keyword argument 'q'")(
    lambda e: (e.trained().__setstate__, (), {fresh("q"): mortal(1)}))
case("pickling", "module's __reduce_fernic__", TypeError, REFUSAL)(
    lambda e: (e.quelvin.__reduce_fernic__, (e.trained(),), {}))

# --- the method function objects' own checks --------------------------------------

case("function", "no arguments", TypeError, "setup() needs an argument")(lambda e: (e.PyIDW.setup, (), {}))
case("function", "not a PyIDW", TypeError, None)(
    lambda e: (e.PyIDW.compute_jac, (np.zeros(3), mortal(3), floats(6), floats(9)), {}))
case("function", "not a PyIDW, keywords only", TypeError, None)(
    lambda e: (e.PyIDW.compute_jac_derivs, (fresh("model"),), {fresh("n"): mortal(1)}))
case("function", "dict with a non-str key", TypeError, "keywords must be strings")(
    lambda e: (e.tp_call, (e.PyIDW.setup, (e.trained(),), {int("77777"): mortal(1)}), {}))
for attribute, make_value, error, match in [
    ("__name__", lambda: int("12345"), TypeError, "__name__ must be set to a string object"),
    ("__qualname__", lambda: [1.5], TypeError, "__qualname__ must be set to a string object"),
    ("__dict__", lambda: [1.5], TypeError, "setting function's dictionary to a non-dict"),
    ("__defaults__", lambda: [1.5], TypeError, "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", lambda: [1.5], TypeError, "__kwdefaults__ must be set to a dict object"),
    ("__annotations__", lambda: [1.5], TypeError, "__annotations__ must be set to a dict object"),
    ("__code__", lambda: [1.5], AttributeError, None),
    ("__globals__", lambda: {"a": 1.5}, AttributeError, None),
]:
    case("function", f"write {attribute}", error, match)(
        lambda e, attribute=attribute, make_value=make_value: (setattr_call(e.PyIDW.setup, attribute), (make_value(),), {}))
case("function", "delete __dict__", TypeError, "function's dictionary may not be deleted")(
    lambda e: (delattr, (e.PyIDW.compute_jac, "__dict__"), {}))

# --- successful paths -------------------------------------------------------------

case("success", "construction")(lambda e: (e.PyIDW, (), {}))
case("success", "construction with ignored arguments")(lambda e: (e.PyIDW, (mortal(1), floats(2)), {fresh("k"): [1.5]}))


def subclass_round_trip(PyIDW):
    class Model(PyIDW):
        def __init__(self, power):
            self.power = power

    def run(power, xt, x, jac):
        model = Model(power)
        model.setup(1, 2, model.power, xt)
        model.compute_jac(1, x, jac)
    return run


case("success", "a subclass with its own __init__")(
    lambda e: (subclass_round_trip(e.PyIDW), (2.5, np.array([0.0, 3.0]), np.array([1.0]), np.zeros(2)), {}))
case("success", "setup")(lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5, floats(6)), {}))
case("success", "setup, small ints and an int subclass p")(lambda e: (e.trained().setup, (2, 3, mortal(2), floats(6)), {}))
case("success", "setup by fresh keyword names")(
    lambda e: (e.PyIDW().setup, (), {fresh("xt"): floats(6), fresh("p"): 2.5, fresh("nt"): mortal(3), fresh("nx"): mortal(2)}))
case("success", "setup by str subclass keyword names")(
    lambda e: (e.PyIDW().setup, (mortal(2),), {StrSub("nt"): mortal(3), StrSub("p"): 2.5, StrSub("xt"): floats(6)}))
case("success", "setup with an __int__ giving a bool")(
    lambda e: (warnings_ignored(e.PyIDW().setup), (IntGivesBool(), mortal(3), 2.5, floats(6)), {}))
case("success", "setup with nx = 0")(lambda e: (e.trained().setup, (mortal(0), mortal(3), 2.5, floats(1)), {}))
case("success", "setup from an exporter")(lambda e: (e.trained().setup, (mortal(2), mortal(3), 2.5, e.exported(b"T{d:v:}")), {}))
case("success", "compute_jac")(lambda e: (e.trained().compute_jac, (mortal(3), floats(6), floats(9)), {}))
case("success", "compute_jac with n = 0")(lambda e: (e.trained().compute_jac, (mortal(0), floats(1), floats(1)), {}))
case("success", "compute_jac by keywords")(
    lambda e: (e.trained().compute_jac, (), {fresh("jac"): floats(9), fresh("n"): mortal(3), fresh("x"): floats(6)}))
case("success", "compute_jac through the class")(
    lambda e: (e.PyIDW.compute_jac, (e.trained(), mortal(3), floats(6), floats(9)), {}))
case("success", "compute_jac with exporters")(
    lambda e: (e.trained().compute_jac, (mortal(3), e.exported(b"<d"), e.exported(n=9)), {}))
case("success", "compute_jac_derivs, no training points, kx beyond x")(
    lambda e: (e.empty(2, 0).compute_jac_derivs, (mortal(3), mortal(7), floats(6), floats(1)), {}))
case("success", "compute_jac, no coordinates")(lambda e: (e.empty(0, 3).compute_jac, (mortal(3), floats(1), floats(9)), {}))
case("success", "compute_jac_derivs")(
    lambda e: (e.trained().compute_jac_derivs, (mortal(3), mortal(1), floats(6), floats(9)), {}))
case("success", "compute_jac_derivs through tp_call with a dict")(
    lambda e: (e.tp_call, (e.PyIDW.compute_jac_derivs, (e.trained(), mortal(3)), {fresh("kx"): mortal(0),
                                                                                 fresh("x"): floats(6), fresh("jac"): floats(9)}), {}))
case("success", "store __defaults__ (a warning)")(
    lambda e: (warnings_ignored(setattr_call(e.PyIDW.compute_jac, "__defaults__")), ((mortal(1),),), {}))
case("success", "store __annotations__ and __dict__")(
    lambda e: (lambda a, d: (setattr(e.PyIDW.setup, "__annotations__", a), setattr(e.PyIDW.setup, "__dict__", d)),
               ({"x": float}, {"tag": [1.5]}), {}))
case("success", "signature")(lambda e: (inspect.signature, (e.PyIDW.compute_jac_derivs,), {}))
case("success", "pickle a function object")(lambda e: (pickle.dumps, (e.PyIDW.setup,), {}))


def drop_while_handling(PyIDW, xt):
    model = PyIDW()
    model.setup(2, 3, 2.5, xt)
    try:
        raise KeyError("being handled")
    except KeyError as exc:
        del model
        if sys.exc_info()[1] is not exc:
            raise AssertionError("deallocation changed the exception being handled")


case("success", "deallocation while an exception is handled")(lambda e: (drop_while_handling, (e.PyIDW, floats(6)), {}))

GROUPS = list(dict.fromkeys(c.group for c in CASES))
