"""The table of calls: every path through the module's entry points, each as a call over fresh
objects with the outcome it must have.

A case raises ``error`` with exactly ``message`` (any message when it is None), or succeeds when
``error`` is None; ``frame`` is the one frame of the module its failure carries, (function, file,
line), or () for none (None: not pinned by this table). Most cases are ``Call``s: a method, a
receiver, a calling style and arguments named by the labels of support.pool, in the same terms
as the call fuzzer's inputs; the others make their call themselves from an ``Env``.

The one table feeds every runner of calls:
- ``outcomes`` runs cases in a child interpreter (a new one after a crash), so that a crash is
  a failed case: test_pyidw.py checks every outcome, test_tracebacks.py every pinned frame;
- the leak loops of test_leaks.py repeat every case many times;
- tests/tools/valgrind_program.py runs every case under memcheck and LeakSanitizer;
- tests/fuzz/seeds.py encodes every ``Call`` as a seed of the call fuzzer.
Objects are made fresh for each case and kept mortal where the path allows (small ints, None and
interned strings are immortal in 3.12), so that their reference counts can be read.
"""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import inspect
import io
import json
import pickle
import sys
import warnings
from collections.abc import Callable

import numpy as np

from support import pool
from support.contract import (
    BIG_ENDIAN,
    EMPTY,
    EXPECTED_BRACE,
    GROUP_AFTER_END,
    GROUP_END,
    INT_OVERFLOW,
    INTEGER_REQUIRED,
    NAME_END,
    NOT_STRINGS,
    PARAMETERS,
    REFUSAL,
    REPEATED_ARRAYS,
    STRAY_BRACE,
    TOO_LARGE,
    after_end,
    incorrect_type,
    item_size,
    method_frame,
    mismatch,
    multiple_values,
    non_int_warning,
    offset,
    positional_count,
    unexpected_keyword,
    unknown,
    wrong_ndim,
)
from support.frames import frames, last_frame
from support.hostile import EqualToAll, exported, fresh, mortal


@dataclasses.dataclass(frozen=True)
class Call:
    """``receiver.method(*args, **kwargs)`` in one of the fuzzer's calling styles: "bound" (the
    bound method, or the fast call with the names as they are when some are not str), "unbound"
    (the function object with the receiver first), "bound-dict" and "unbound-dict" (the ordinary C
    call with a tuple and a dict). ``kwargs`` pairs a name label (or (label, kind), see
    support.pool.NAMES) with a value label; ``warnings`` is the filter the call runs under."""

    method: str
    args: tuple = ()
    kwargs: tuple = ()
    receiver: str = "trained"
    style: str = "bound"
    warnings: str | None = None


@dataclasses.dataclass(frozen=True)
class Case:
    group: str
    name: str
    error: type | None = None
    message: str | None = None
    frame: tuple | None = None
    call: Call | None = None
    maker: Callable | None = None  # Env -> (function, args, kwargs), for what a Call cannot say

    @property
    def id(self):
        return f"{self.group}: {self.name}"

    def make(self, env):
        return env.make(self.call) if self.call is not None else self.maker(env)


CASES: list[Case] = []


def case(group, name, error=None, message=None, *, frame=None, call=None, maker=None):
    CASES.append(Case(group, name, error, message, frame, call, maker))


def under_warnings(action, function):
    """``function`` called with every warning turned into an error, or ignored."""

    def call(*args, **kwargs):
        with warnings.catch_warnings():
            warnings.simplefilter(action)
            return function(*args, **kwargs)

    return call


class Env:
    """What the cases make their calls from: the module, receivers, the test exporter and the
    probes that call through C entries. Labels become fresh objects for every call made."""

    def __init__(self, quelvin, buffer_exporter, vectorcall_probe, call_probe):
        self.quelvin = quelvin
        self.PyIDW = quelvin.PyIDW
        self.buffer_exporter = buffer_exporter
        self.vectorcall = vectorcall_probe.call
        self.tp_call = call_probe.tp_call
        self.begin(persistent_views=False)

    def begin(self, persistent_views):
        """Starts a case. With persistent views an array hands the module one memoryview kept
        for its life (the exporter is asked once); without, a new one per request."""
        self.persistent_views = persistent_views
        self.arrays = []

    def outstanding(self):
        """Ends a case: the exports not given back, counted on the kept memoryviews (which
        refuse to be released while exported) and on the exporters."""
        held = 0
        for array in self.arrays:
            if array.view is not None:
                try:
                    array.view.release()
                except BufferError:
                    held += 1
        return held + sum(array.exporter.outstanding for array in self.arrays)

    def exported(self, layout):
        args, kwargs = layout.exporter_arguments()
        array = exported(self.buffer_exporter.Exporter(*args, **kwargs), keep_view=self.persistent_views)
        self.arrays.append(array)
        return array

    @staticmethod
    def counted(value):
        # Ints and strs that are not the immortal or interned constants.
        if type(value) is int:
            return mortal(value)
        if type(value) is str and len(value) > 1:
            return fresh(value)
        return value

    def arg(self, label):
        return pool.make(pool.POOL[pool.POOL_INDEX[label]][1], self.exported, self.counted)

    def name(self, name):
        label, kind = name if isinstance(name, tuple) else (name, "interned")
        return pool.make(pool.NAMES[pool.name_index(label, kind)][2], self.exported)

    def trained(self):
        return pool.receiver("trained", self.PyIDW)

    def make(self, call):
        receiver = pool.receiver(call.receiver, self.PyIDW)
        args = [self.arg(label) for label in call.args]
        names = [self.name(name) for name, _ in call.kwargs]
        values = [self.arg(label) for _, label in call.kwargs]
        if call.style.startswith("bound"):
            function = getattr(receiver, call.method)
        else:
            function = getattr(self.PyIDW, call.method)
            if call.receiver != "no-self":
                args.insert(0, receiver)
        if call.style.endswith("dict"):
            function, args, kwargs = self.tp_call, [function, tuple(args), dict(zip(names, values))], {}
        elif all(isinstance(name, str) for name in names):
            kwargs = dict(zip(names, values))
        else:
            function, args, kwargs = self.vectorcall, [function, (*args, *values), tuple(names)], {}
        if call.warnings is not None:
            function = under_warnings(call.warnings, function)
        return function, tuple(args), kwargs


def attempt(case, function, args, kwargs):
    """Makes the call once; returns None when it went as the case says, else a description."""
    try:
        result = function(*args, **kwargs)
    except Exception as exc:
        if case.error is None or type(exc) is not case.error or case.message not in (None, str(exc)):
            return f"raised {type(exc).__name__}: {exc}"
        return None
    if case.error is not None:
        return f"returned {result!r} instead of raising {case.error.__name__}"
    return None


# --- argument binding ---------------------------------------------------------------------------

A = "object()"  # an argument that the failing call never examines
GOOD = {
    "setup": ("2", "3", "2.0", "arange(6)"),
    "compute_jac": ("3", "arange(6)", "arange(9)"),
    "compute_jac_derivs": ("3", "1", "arange(6)", "arange(9)"),
}


def shown(method, args, kwargs):
    """The call as a case name: method(1, 2, nx=1), with the kind of a name that is not interned."""
    names = [n if isinstance(n, str) else f"{n[0]} ({n[1]})" for n, _ in kwargs]
    return f"{method}({', '.join([*args, *(f'{n}={v}' for n, (_, v) in zip(names, kwargs))])})"


def binding(name, method, args, kwargs=(), message=None, *, receiver="fresh", error=TypeError, frame=None):
    case("binding", name, error, message, frame=frame, call=Call(method, args, kwargs, receiver))


for method, args, kwargs, given in [
    ("setup", ("1", "2", "2.0"), (), 3),
    ("setup", (), (), 0),
    ("setup", ("1", "2", "2.0", A, "6"), (), 5),
    # Too many positionals fail before any keyword is looked at: nx would otherwise be a
    # multiple value.
    ("setup", ("1", "2", "2.0", A, "6"), (("nx", "1"),), 5),
    ("compute_jac", ("1", A, A, A), (), 4),
    # A parameter left unbound reports how many leading ones are bound.
    ("setup", ("1", "2"), (("p", "2.0"),), 3),
    ("setup", ("1",), (("p", "2.0"), ("xt", A)), 1),
    ("compute_jac", (), (("x", A), ("jac", A)), 0),
    ("compute_jac", ("1",), (("jac", A),), 1),
    ("compute_jac", ("1",), (("x", A),), 2),
    ("compute_jac_derivs", (), (("n", "1"), ("x", A), ("jac", A)), 1),
    ("compute_jac_derivs", ("3", "1", "arange(6)"), (), 3),
]:
    binding(
        shown(method, args, kwargs),
        method,
        args,
        kwargs,
        positional_count(method, given),
        frame=method_frame(method),
    )

for method, args, kwargs, message in [
    ("setup", ("1", "2", "2.0", A), (("nx", "1"),), multiple_values("setup", "nx")),
    ("setup", ("1", "2"), (("p", "2.0"), ("nt", "6"), ("xt", A)), multiple_values("setup", "nt")),
    ("setup", ("1", "2", "2.0", A), (("p", "[1.0]"),), multiple_values("setup", "p")),
    ("setup", ("1", "2"), ((("nx", "fresh"), "1"),), multiple_values("setup", "nx")),
    ("setup", ("1", "2"), ((("nt", "subclass"), "1"),), multiple_values("setup", "nt")),
    ("compute_jac", ("1", A), (("n", "1"),), multiple_values("compute_jac", "n")),
    ("compute_jac", ("1", A, A), (("jac", A),), multiple_values("compute_jac", "jac")),
    (
        "compute_jac",
        ("3", "arange(6)", "arange(9)"),
        ((("n", "subclass"), "1"),),
        multiple_values("compute_jac", "n"),
    ),
    # Keywords are taken in order: the first failing one is reported, before a missing parameter.
    ("setup", ("1", "2"), (("nx", "6"), ("q", "1")), multiple_values("setup", "nx")),
    ("setup", ("1", "2"), (("q", "1"), ("nx", "6")), unexpected_keyword("setup", "q")),
    ("setup", ("1",), (("q", "1"),), unexpected_keyword("setup", "q")),
    ("setup", ("1", "2", "2.0"), (("xt", A), ("q", "1")), unexpected_keyword("setup", "q")),
    ("setup", ("1", "2", "2.0"), ((("q", "subclass"), A),), unexpected_keyword("setup", "q")),
    ("setup", ("1", "2", "2.0"), (("NX", A),), unexpected_keyword("setup", "NX")),
    ("setup", ("1", "2", "2.0"), (("nẋ", A),), unexpected_keyword("setup", "nẋ")),
    (
        "compute_jac",
        ("3", "arange(6)"),
        ((("q", "subclass"), "arange(9)"),),
        unexpected_keyword("compute_jac", "q"),
    ),
    ("compute_jac_derivs", ("1", "0", A, A), (("k", "0"),), unexpected_keyword("compute_jac_derivs", "k")),
]:
    binding(shown(method, args, kwargs), method, args, kwargs, message, frame=method_frame(method))

binding(
    "a keyword name whose comparison raises",
    "setup",
    ("1", "2", "2.0"),
    ((("jac", "raising"), A),),
    "keyword comparison refused",
    error=LookupError,
    frame=method_frame("setup"),
)
binding(
    "a keyword name whose comparison raises, after positions",
    "compute_jac",
    ("3", "arange(6)"),
    ((("jac", "raising"), "arange(9)"),),
    "keyword comparison refused",
    error=LookupError,
    receiver="trained",
)
case(
    "binding",
    "two keyword names equal to the same parameter",
    TypeError,
    multiple_values("setup", "b"),
    maker=lambda e: (
        e.PyIDW().setup,
        (mortal(1), mortal(2), 2.0),
        {EqualToAll("a"): object(), EqualToAll("b"): object()},
    ),
)

# Names that are not str reach a method only through the fast call (a dict from Python code has
# str keys); formatting one as a str would crash, which the child interpreter shows.
for method, args, kwargs, message in [
    ("setup", ("1", "2", "2.0"), (("#1", "None"),), "setup() " + NOT_STRINGS),
    ("setup", ("1", "2", "2.0"), (("#b", "None"),), "setup() " + NOT_STRINGS),
    # A valid name before binds first, then the refusal; a valid one after is never reached.
    ("setup", ("1", "2"), (("p", "2.0"), ("#None", "None")), "setup() " + NOT_STRINGS),
    ("setup", ("1", "2"), ((("xt", "fresh"), "2.0"), ("#b", "arange(6)")), "setup() " + NOT_STRINGS),
    ("setup", ("1", "2"), (("#None", "2.0"), ("q", "None")), "setup() " + NOT_STRINGS),
    ("setup", ("1", "2"), (("q", "2.0"), ("#None", "None")), unexpected_keyword("setup", "q")),
    ("compute_jac", ("1", "None"), (("#1", "None"),), "compute_jac() " + NOT_STRINGS),
    ("__setstate__", (), (("#1", "1"),), "__setstate_fernic__() " + NOT_STRINGS),
    ("__reduce__", (), (("#1", "1"),), "__reduce_fernic__() " + NOT_STRINGS),
    # The positional count first: the name is never looked at.
    ("setup", ("1", "2", "2.0", "None", "6"), (("#1", "6"),), positional_count("setup", 5)),
]:
    binding("fast call " + shown(method, args, kwargs), method, args, kwargs, message)

# --- scalar conversions ---------------------------------------------------------------------------

# Values that are no signed 32-bit integer, in every integer parameter of every method.
INT_REFUSALS = [
    ("2**31", OverflowError, INT_OVERFLOW),
    ("-2**31-1", OverflowError, INT_OVERFLOW),
    ("IntSub(2**31)", OverflowError, INT_OVERFLOW),
    ("1e10", OverflowError, INT_OVERFLOW),
    ("2**70", OverflowError, "Python int too large to convert to C long"),
    ("inf", OverflowError, "cannot convert float infinity to integer"),
    ("nan", ValueError, "cannot convert float NaN to integer"),
    ("'3'", TypeError, INTEGER_REQUIRED),
    ("None", TypeError, INTEGER_REQUIRED),
    ("[1.0]", TypeError, INTEGER_REQUIRED),
    ("IndexOnly", TypeError, INTEGER_REQUIRED),
    ("IntGivesFloat", TypeError, "__int__ returned non-int (type float)"),
    ("IntGivesNone", TypeError, "__int__ returned non-int (type NoneType)"),
    ("IntGivesStr", TypeError, "__int__ returned non-int (type str)"),
    ("IntGivesLarge", OverflowError, INT_OVERFLOW),
    ("IntRaises", ValueError, "no int here"),
]
# Values that are no float, as p.
FLOAT_REFUSALS = [
    ("object()", TypeError, "must be real number, not object"),
    ("'3'", TypeError, "must be real number, not str"),
    ("None", TypeError, "must be real number, not NoneType"),
    ("1j", TypeError, "must be real number, not complex"),
    ("2**1024", OverflowError, "int too large to convert to float"),
    ("FloatGivesInt", TypeError, "FloatGives.__float__ returned non-float (type int)"),
    ("FloatGivesStr", TypeError, "FloatGives.__float__ returned non-float (type str)"),
    ("FloatRaises", ArithmeticError, "no float here"),
]
INT_POSITIONS = [
    ("setup", 0),
    ("setup", 1),
    ("compute_jac", 0),
    ("compute_jac_derivs", 0),
    ("compute_jac_derivs", 1),
]


def with_argument(method, position, label):
    args = list(GOOD[method])
    args[position] = label
    return tuple(args)


for method, position in INT_POSITIONS:
    parameter = PARAMETERS[method][position]
    for label, error, message in INT_REFUSALS:
        case(
            "conversion",
            f"{method} {parameter}: {label}",
            error,
            message,
            frame=method_frame(method),
            call=Call(method, with_argument(method, position, label)),
        )
    # __int__ giving a bool or an int subclass binds with a DeprecationWarning, which can be an error.
    for label, kind in [("IntGivesBool", "bool"), ("IntGivesIntSub", "IntSub")]:
        case(
            "conversion",
            f"{method} {parameter}: {label}, warnings as errors",
            DeprecationWarning,
            non_int_warning(kind),
            frame=method_frame(method),
            call=Call(method, with_argument(method, position, label), warnings="error"),
        )
for label, error, message in FLOAT_REFUSALS:
    case(
        "conversion",
        f"setup p: {label}",
        error,
        message,
        frame=method_frame("setup"),
        call=Call("setup", with_argument("setup", 2, label)),
    )
# A float count is truncated toward zero, then checked as the int it became.
case(
    "conversion",
    "compute_jac_derivs kx: 2.9, truncated to nx",
    ValueError,
    "compute_jac_derivs(): kx = 2 is outside 0 ... nx - 1 (nx = 2)",
    frame=method_frame("compute_jac_derivs", True),
    call=Call("compute_jac_derivs", with_argument("compute_jac_derivs", 1, "2.9")),
)

# --- array types ------------------------------------------------------------------------------------

ARRAY_TYPE_REFUSALS = [
    ("[1.0]", "list"),
    ("(1.0,)", "tuple"),
    ("2.0", "float"),
    ("memoryview", "memoryview"),
    ("np.float64(2)", "numpy.float64"),
    ("bytearray", "bytearray"),
]
ARRAY_POSITIONS = {"xt": ("setup", 3), "x": ("compute_jac", 1), "jac": ("compute_jac_derivs", 3)}

# The type test adds no frame.
for parameter, (method, position) in ARRAY_POSITIONS.items():
    for label, got in ARRAY_TYPE_REFUSALS:
        case(
            "type",
            f"{parameter}: {label}",
            TypeError,
            incorrect_type(parameter, got),
            frame=(),
            call=Call(method, with_argument(method, position, label)),
        )
for name, call, message in [
    ("xt by keyword", Call("setup", ("2", "3", "2.0"), (("xt", "(1.0,)"),)), incorrect_type("xt", "tuple")),
    (
        "jac by keyword",
        Call("compute_jac", ("2",), (("x", "zeros(6)"), ("jac", "[1.0]"))),
        incorrect_type("jac", "list"),
    ),
    (
        "x is tested before jac",
        Call("compute_jac_derivs", ("1", "0", "[1.0]", "(1.0,)")),
        incorrect_type("x", "list"),
    ),
    (
        "the type tests come before any view",
        Call("compute_jac", ("1", "2-D", "[1.0]")),
        incorrect_type("jac", "list"),
    ),
]:
    case("type", name, TypeError, message, frame=(), call=call)

# --- views and formats ------------------------------------------------------------------------------

VIEW_REFUSALS = [
    ("2-D", ValueError, wrong_ndim(2)),
    ("0-D", ValueError, wrong_ndim(0)),
    ("float32", ValueError, mismatch("'float'")),
    ("int64", ValueError, mismatch("'long'")),
    ("complex", ValueError, mismatch("'complex double'")),
    ("object-array", ValueError, mismatch("Python object")),
    ("structured", ValueError, after_end("'float'")),
    ("big-endian", ValueError, BIG_ENDIAN),
    ("longdouble", ValueError, mismatch("'long double'")),
    ("bool", ValueError, mismatch("'bool'")),
    ("fortran-2-D", ValueError, wrong_ndim(2)),
    ("BufferRaises", BufferError, "no buffer today"),
    ("BufferGivesBytes", TypeError, "__buffer__ returned non-memoryview object"),
    # A memoryview cannot be made of a view with sub-offsets: the module never sees one.
    ("exp-suboffsets", BufferError, "memoryview: underlying buffer requires suboffsets"),
    ("exp-2-D", ValueError, wrong_ndim(2)),
    ("exp-0-D", ValueError, wrong_ndim(0)),
    ("exp-itemsize-4", ValueError, item_size(4)),
    ("exp-dx-16", ValueError, item_size(16)),
    ("exp-f", ValueError, mismatch("'float'")),
    ("exp-g", ValueError, mismatch("'long double'")),
    ("exp-Zd", ValueError, mismatch("'complex double'")),
    ("exp-Zx", ValueError, "Unexpected format string character: 'Z'"),
    ("exp-T(d)", ValueError, EXPECTED_BRACE),
    ("exp-(2)d", ValueError, "Expected 0 dimension(s), got 1"),
    ("exp-2(2)d", ValueError, REPEATED_ARRAYS),
    ("exp-(2;)d", ValueError, "Expected a comma in format string, got ';'"),
    ("exp-(", ValueError, GROUP_END),
    ("exp-e", ValueError, unknown("e")),
    ("exp-xd", ValueError, offset(8)),
    ("exp-dd", ValueError, after_end("'double'")),
    ("exp-no-text", ValueError, mismatch("end")),
    ("exp-d:abc", ValueError, NAME_END),
    ("exp-}", ValueError, STRAY_BRACE),
    ("exp-2147483648d", ValueError, TOO_LARGE),
    ("exp-huge-count", ValueError, TOO_LARGE),
    ("exp-d()", ValueError, GROUP_AFTER_END),
    ("exp-many-T{d}", ValueError, after_end("'double'")),
    ("exp-refuses", BufferError, "the exporter refuses"),
]
for parameter, method, position in [("xt", "setup", 3), ("jac", "compute_jac", 2)]:
    for label, error, message in VIEW_REFUSALS:
        case(
            "view",
            f"{parameter}: {label}",
            error,
            message,
            frame=method_frame(method),
            call=Call(method, with_argument(method, position, label)),
        )
for name, call, message in [
    ("x: float32", Call("compute_jac", ("1", "float32", "zeros(4)")), mismatch("'float'")),
    # Every view is made before the first extent check.
    ("views before extents", Call("compute_jac", ("1", "None", "2-D")), wrong_ndim(2)),
    (
        "x given back when jac is refused",
        Call("compute_jac_derivs", ("3", "1", "exp-d", "float32")),
        mismatch("'float'"),
    ),
]:
    case("view", name, ValueError, message, frame=method_frame(call.method), call=call)

# --- extents ---------------------------------------------------------------------------------------

for name, call in [
    ("xt None", Call("setup", ("2", "3", "2.0", "None"))),
    ("xt empty", Call("setup", ("2", "3", "2.0", "zeros(0)"))),
    ("x None", Call("compute_jac", ("3", "None", "arange(9)"))),
    ("x empty before jac None", Call("compute_jac", ("1", "zeros(0)", "None"))),
    ("jac None", Call("compute_jac", ("1", "arange(2)", "None"))),
    ("jac empty", Call("compute_jac", ("3", "arange(6)", "zeros(0)"))),
    ("derivatives into an empty jac", Call("compute_jac_derivs", ("1", "0", "arange(2)", "zeros(0)"))),
    ("derivatives of x None", Call("compute_jac_derivs", ("1", "0", "None", "zeros(4)"))),
    ("exporter jac empty", Call("compute_jac_derivs", ("3", "1", "exp-d", "exp-d-0"))),
    ("a subclass instance", Call("compute_jac", ("1", "None", "None"), receiver="subclass")),
]:
    case("extent", name, IndexError, EMPTY, frame=method_frame(call.method, later=True), call=call)

# --- safety refusals in front of the kernel ---------------------------------------------------------
#
# Each of these would let the kernel read or write outside the caller's arrays. Receivers: "fresh"
# is never set up, "trained" has nx = 2 and nt = 3, "no-coords" nx = 0 and "no-points" nt = 0.

# The frame of a refusal names the method's first line for the checks of the views (layout,
# read-only, alignment), the next one for the checks after them (VIEWS, LATER).
VIEWS, LATER = False, True
NEVER = "fresh"  # a receiver never set up

for name, later, error, message, call in [
    (
        "setup: negative nx",
        LATER,
        ValueError,
        "setup(): nx and nt must not be negative (got nx = -1, nt = 2)",
        Call("setup", ("-1", "2", "2.0", "zeros(4)"), receiver=NEVER),
    ),
    (
        "setup: negative nt",
        LATER,
        ValueError,
        "setup(): nx and nt must not be negative (got nx = 2, nt = -5)",
        Call("setup", ("2", "-5", "2.0", "zeros(4)"), receiver=NEVER),
    ),
    (
        "setup: nx * nt beyond the limit",
        LATER,
        ValueError,
        "setup(): nx * nt = 2147483648 exceeds the limit of 2147483647",
        Call("setup", ("2**30", "2", "2.0", "zeros(4)"), receiver=NEVER),
    ),
    (
        "setup: xt one short",
        LATER,
        ValueError,
        "setup(): array 'xt' holds 5 values, fewer than nx * nt = 6",
        Call("setup", ("2", "3", "2.0", "zeros(5)"), receiver=NEVER),
    ),
    (
        "setup: xt with a step",
        VIEWS,
        ValueError,
        "setup(): array 'xt' must be contiguous (its items are 16 bytes apart, expected 8)",
        Call("setup", ("2", "3", "2.0", "step-2"), receiver=NEVER),
    ),
    (
        "setup: xt reversed",
        VIEWS,
        ValueError,
        "setup(): array 'xt' must be contiguous (its items are -8 bytes apart, expected 8)",
        Call("setup", ("2", "3", "2.0", "reversed"), receiver=NEVER),
    ),
    (
        "setup: xt from an exporter with a stride of 16",
        VIEWS,
        ValueError,
        "setup(): array 'xt' must be contiguous (its items are 16 bytes apart, expected 8)",
        Call("setup", ("2", "3", "2.0", "exp-stride-16")),
    ),
    (
        "setup: xt unaligned",
        VIEWS,
        ValueError,
        "setup(): array 'xt' must be aligned to 8 bytes (its data address is 1 past a multiple of 8)",
        Call("setup", ("2", "3", "2.0", "unaligned-9"), receiver=NEVER),
    ),
    (
        "compute_jac: never set up",
        LATER,
        RuntimeError,
        "compute_jac() called on a PyIDW instance that was never set up",
        Call("compute_jac", ("1", "arange(2)", "arange(3)"), receiver=NEVER),
    ),
    (
        "compute_jac_derivs: never set up",
        LATER,
        RuntimeError,
        "compute_jac_derivs() called on a PyIDW instance that was never set up",
        Call("compute_jac_derivs", ("1", "0", "arange(2)", "arange(3)"), receiver=NEVER),
    ),
    (
        "compute_jac: x one short",
        LATER,
        ValueError,
        "compute_jac(): array 'x' holds 3 values, fewer than n * nx = 4",
        Call("compute_jac", ("2", "arange(3)", "arange(6)")),
    ),
    (
        "compute_jac: jac one short",
        LATER,
        ValueError,
        "compute_jac(): array 'jac' holds 5 values, fewer than n * nt = 6",
        Call("compute_jac", ("2", "zeros(4)", "zeros(5)")),
    ),
    (
        "compute_jac: x with a step",
        VIEWS,
        ValueError,
        "compute_jac(): array 'x' must be contiguous (its items are 16 bytes apart, expected 8)",
        Call("compute_jac", ("2", "step-2", "arange(6)")),
    ),
    (
        "compute_jac: x reversed",
        VIEWS,
        ValueError,
        "compute_jac(): array 'x' must be contiguous (its items are -8 bytes apart, expected 8)",
        Call("compute_jac", ("3", "reversed", "arange(9)")),
    ),
    (
        "compute_jac: x broadcast",
        VIEWS,
        ValueError,
        "compute_jac(): array 'x' must be contiguous (its items are 0 bytes apart, expected 8)",
        Call("compute_jac", ("3", "broadcast", "arange(9)")),
    ),
    (
        "compute_jac: x from an exporter with a stride of 0",
        VIEWS,
        ValueError,
        "compute_jac(): array 'x' must be contiguous (its items are 0 bytes apart, expected 8)",
        Call("compute_jac", ("3", "exp-stride-0", "arange(9)")),
    ),
    (
        "compute_jac: jac from an exporter with a negative stride",
        VIEWS,
        ValueError,
        "compute_jac(): array 'jac' must be contiguous (its items are -8 bytes apart, expected 8)",
        Call("compute_jac", ("2", "zeros(4)", "exp-stride-neg")),
    ),
    (
        "compute_jac: jac with a step",
        VIEWS,
        ValueError,
        "compute_jac(): array 'jac' must be contiguous (its items are 16 bytes apart, expected 8)",
        Call("compute_jac", ("2", "zeros(4)", "step-2")),
    ),
    (
        "compute_jac: jac read-only",
        VIEWS,
        ValueError,
        "compute_jac(): array 'jac' is read-only",
        Call("compute_jac", ("2", "zeros(4)", "read-only")),
    ),
    (
        "compute_jac: n * nx beyond the limit",
        LATER,
        ValueError,
        "compute_jac(): n * nx = 2147483648 exceeds the limit of 2147483647",
        Call("compute_jac", ("2**30", "zeros(4)", "arange(6)")),
    ),
    (
        "compute_jac: n * nt beyond the limit",
        LATER,
        ValueError,
        "compute_jac(): n * nt = 3221225469 exceeds the limit of 2147483647",
        Call("compute_jac", ("2**30-1", "zeros(4)", "arange(6)"), receiver="no-coords"),
    ),
    (
        "compute_jac: x unaligned",
        VIEWS,
        ValueError,
        "compute_jac(): array 'x' must be aligned to 8 bytes (its data address is 4 past a multiple of 8)",
        Call("compute_jac", ("2", "unaligned-6", "arange(6)")),
    ),
    (
        "compute_jac: a single unaligned item",
        VIEWS,
        ValueError,
        "compute_jac(): array 'x' must be aligned to 8 bytes (its data address is 7 past a multiple of 8)",
        Call("compute_jac", ("1", "unaligned-1", "arange(3)"), receiver="no-coords"),
    ),
    (
        "compute_jac_derivs: kx negative",
        LATER,
        ValueError,
        "compute_jac_derivs(): kx = -1 is outside 0 ... nx - 1 (nx = 2)",
        Call("compute_jac_derivs", ("2", "-1", "zeros(4)", "arange(6)")),
    ),
    (
        "compute_jac_derivs: kx = nx",
        LATER,
        ValueError,
        "compute_jac_derivs(): kx = 2 is outside 0 ... nx - 1 (nx = 2)",
        Call("compute_jac_derivs", ("2", "2", "zeros(4)", "arange(6)")),
    ),
    (
        "compute_jac_derivs: jac one short",
        LATER,
        ValueError,
        "compute_jac_derivs(): array 'jac' holds 5 values, fewer than n * nt = 6",
        Call("compute_jac_derivs", ("2", "0", "zeros(4)", "zeros(5)")),
    ),
    (
        "compute_jac_derivs: jac read-only",
        VIEWS,
        ValueError,
        "compute_jac_derivs(): array 'jac' is read-only",
        Call("compute_jac_derivs", ("2", "0", "zeros(4)", "read-only")),
    ),
    (
        "compute_jac_derivs: exporter jac read-only",
        VIEWS,
        ValueError,
        "compute_jac_derivs(): array 'jac' is read-only",
        Call("compute_jac_derivs", ("3", "1", "arange(6)", "exp-read-only")),
    ),
    (
        "compute_jac_derivs: x reversed",
        VIEWS,
        ValueError,
        "compute_jac_derivs(): array 'x' must be contiguous (its items are -8 bytes apart, expected 8)",
        Call("compute_jac_derivs", ("2", "0", "reversed", "arange(6)")),
    ),
    (
        "compute_jac_derivs: jac unaligned",
        VIEWS,
        ValueError,
        "compute_jac_derivs(): array 'jac' must be aligned to 8 bytes (its data address is 7 past a multiple of 8)",
        Call("compute_jac_derivs", ("2", "0", "zeros(4)", "unaligned-1")),
    ),
    # Accepted: nothing beyond element 0 is needed where the kernel touches nothing.
    ("compute_jac: n = 0", None, None, None, Call("compute_jac", ("0", "ones(1)", "ones(1)"))),
    (
        "compute_jac_derivs: n negative, any kx",
        None,
        None,
        None,
        Call("compute_jac_derivs", ("-5", "6", "ones(1)", "ones(1)")),
    ),
    (
        "compute_jac_derivs: no training points, any kx",
        None,
        None,
        None,
        Call("compute_jac_derivs", ("3", "6", "arange(6)", "ones(1)"), receiver="no-points"),
    ),
    (
        "compute_jac: no training points",
        None,
        None,
        None,
        Call("compute_jac", ("3", "arange(6)", "ones(1)"), receiver="no-points"),
    ),
    (
        "compute_jac: no coordinates",
        None,
        None,
        None,
        Call("compute_jac", ("3", "ones(1)", "arange(9)"), receiver="no-coords"),
    ),
    ("setup: xt read-only", None, None, None, Call("setup", ("2", "3", "2.0", "read-only"), receiver=NEVER)),
    (
        "compute_jac: a single item with a stride",
        None,
        None,
        None,
        Call("compute_jac", ("1", "one-strided", "arange(3)"), receiver="no-coords"),
    ),
]:
    case(
        "safety",
        name,
        error,
        message,
        frame=None if error is None else method_frame(call.method, later),
        call=call,
    )


def one_buffer(size, *slices, read_only=False):
    """Views of one buffer of ``size`` doubles, which the kernel would read and write at once."""
    buffer = np.arange(float(size))
    buffer.flags.writeable = not read_only
    return [buffer[s] for s in slices]


OVERLAP = "{}(): arrays 'x' and 'jac' overlap in memory"

# x and jac in one memory, where rows of x would be overwritten while they are read. The overlap
# is a layout refusal: after read-only and the kernel's state, before the sizes and kx; where the
# kernel reads or writes nothing, nothing overlaps.
for name, receiver, method, scalars, arrays, error, message, later in [
    (
        "compute_jac: x is jac",
        "trained",
        "compute_jac",
        ("3",),
        (9, slice(None), slice(None)),
        ValueError,
        OVERLAP,
        VIEWS,
    ),
    (
        "compute_jac_derivs: x and jac in one buffer",
        "trained",
        "compute_jac_derivs",
        ("3", "1"),
        (12, slice(0, 6), slice(5, 12)),
        ValueError,
        OVERLAP,
        VIEWS,
    ),
    (
        "compute_jac_derivs: x is jac",
        "trained",
        "compute_jac_derivs",
        ("2", "0"),
        (6, slice(None), slice(None)),
        ValueError,
        OVERLAP,
        VIEWS,
    ),
    (
        "compute_jac: read-only before overlap",
        "trained",
        "compute_jac",
        ("2",),
        (6, slice(None), slice(None), True),
        ValueError,
        "{}(): array 'jac' is read-only",
        VIEWS,
    ),
    (
        "compute_jac: set up before overlap",
        NEVER,
        "compute_jac",
        ("1",),
        (3, slice(None), slice(None)),
        RuntimeError,
        "{}() called on a PyIDW instance that was never set up",
        LATER,
    ),
    (
        "compute_jac: overlap before sizes",
        "trained",
        "compute_jac",
        ("2",),
        (3, slice(None), slice(None)),
        ValueError,
        OVERLAP,
        VIEWS,
    ),
    (
        "compute_jac_derivs: overlap before kx",
        "trained",
        "compute_jac_derivs",
        ("2", "6"),
        (6, slice(None), slice(None)),
        ValueError,
        OVERLAP,
        VIEWS,
    ),
    # what n would read past the end of a short x is no overlap: the size check refuses it
    (
        "compute_jac: x short, jac right after it",
        "trained",
        "compute_jac",
        ("2",),
        (9, slice(0, 3), slice(3, 9)),
        ValueError,
        "{}(): array 'x' holds 3 values, fewer than n * nx = 4",
        LATER,
    ),
    (
        "compute_jac: n zero, x is jac",
        "trained",
        "compute_jac",
        ("0",),
        (1, slice(None), slice(None)),
        None,
        None,
        None,
    ),
    (
        "compute_jac_derivs: no training points, x is jac",
        "no-points",
        "compute_jac_derivs",
        ("3", "0"),
        (6, slice(None), slice(None)),
        None,
        None,
        None,
    ),
    (
        "compute_jac: no coordinates, x is jac",
        "no-coords",
        "compute_jac",
        ("1",),
        (3, slice(None), slice(None)),
        None,
        None,
        None,
    ),
]:
    case(
        "safety",
        name,
        error,
        None if message is None else message.format(method),
        frame=None if error is None else method_frame(method, later),
        maker=lambda e, receiver=receiver, method=method, scalars=scalars, arrays=arrays: (
            getattr(pool.receiver(receiver, e.PyIDW), method),
            (*(e.arg(label) for label in scalars), *one_buffer(*arrays[:3], read_only=len(arrays) > 3)),
            {},
        ),
    )

# --- pickling refusals ------------------------------------------------------------------------------

REDUCE = method_frame("__reduce__", later=True)
SETSTATE_BINDING = method_frame("__setstate__")
SETSTATE = method_frame("__setstate__", later=True)

for name, error, message, frame, call in [
    ("__reduce__()", TypeError, REFUSAL, REDUCE, Call("__reduce__")),
    (
        "__reduce__() of an instance never set up",
        TypeError,
        REFUSAL,
        REDUCE,
        Call("__reduce__", receiver="fresh"),
    ),
    ("__reduce__(1)", TypeError, positional_count("__reduce__", 1), (), Call("__reduce__", ("1",))),
    ("__reduce__(1, 2)", TypeError, positional_count("__reduce__", 2), (), Call("__reduce__", ("1", "2"))),
    (
        "__reduce__(protocol=2)",
        TypeError,
        unexpected_keyword("__reduce__", "protocol"),
        (),
        Call("__reduce__", (), (("protocol", "2"),)),
    ),
    (
        "__reduce__(1, protocol=2)",
        TypeError,
        positional_count("__reduce__", 1),
        (),
        Call("__reduce__", ("1",), (("protocol", "2"),)),
    ),
    # Without parameters, the first keyword is the one reported.
    (
        "__reduce__(protocol=2, q=1)",
        TypeError,
        unexpected_keyword("__reduce__", "protocol"),
        (),
        Call("__reduce__", (), (("protocol", "2"), ("q", "1"))),
    ),
    (
        "__reduce__(q=1), q a str subclass",
        TypeError,
        unexpected_keyword("__reduce__", "q"),
        (),
        Call("__reduce__", (), ((("q", "subclass"), "1"),)),
    ),
    (
        "__setstate__()",
        TypeError,
        positional_count("__setstate__", 0),
        SETSTATE_BINDING,
        Call("__setstate__"),
    ),
    (
        "__setstate__(1, 2)",
        TypeError,
        positional_count("__setstate__", 2),
        SETSTATE_BINDING,
        Call("__setstate__", ("1", "2")),
    ),
    ("__setstate__(None)", TypeError, REFUSAL, SETSTATE, Call("__setstate__", ("None",))),
    ("__setstate__([1.0])", TypeError, REFUSAL, SETSTATE, Call("__setstate__", ("[1.0]",))),
    (
        "__setstate__(__vorn_state=1)",
        TypeError,
        REFUSAL,
        SETSTATE,
        Call("__setstate__", (), (("__vorn_state", "1"),)),
    ),
    (
        "__setstate__(q=1)",
        TypeError,
        unexpected_keyword("__setstate__", "q"),
        SETSTATE_BINDING,
        Call("__setstate__", (), (("q", "1"),)),
    ),
    (
        "__setstate__(1, q=1)",
        TypeError,
        unexpected_keyword("__setstate__", "q"),
        SETSTATE_BINDING,
        Call("__setstate__", ("1",), (("q", "1"),)),
    ),
]:
    case("pickling", name, error, message, frame=frame, call=call)

for name, error, frame, maker in [
    ("pickle.dumps", TypeError, REDUCE, lambda e: (pickle.dumps, (e.trained(),), {})),
    (
        "pickle.dumps of an instance never set up",
        TypeError,
        REDUCE,
        lambda e: (pickle.dumps, (e.PyIDW(),), {}),
    ),
    (
        "pickle.dumps of a subclass instance",
        TypeError,
        REDUCE,
        lambda e: (pickle.dumps, (pool.receiver("subclass", e.PyIDW),), {}),
    ),
    ("copy.copy", TypeError, REDUCE, lambda e: (copy.copy, (e.trained(),), {})),
    ("copy.deepcopy", TypeError, REDUCE, lambda e: (copy.deepcopy, (e.trained(),), {})),
    ("__reduce_ex__(2)", TypeError, REDUCE, lambda e: (e.trained().__reduce_ex__, (mortal(2),), {})),
    ("__setstate__(a dict)", TypeError, SETSTATE, lambda e: (e.trained().__setstate__, ({"a": [1.5]},), {})),
    (
        "the module's __reduce_fernic__",
        TypeError,
        REDUCE,
        lambda e: (e.quelvin.__reduce_fernic__, (e.trained(),), {}),
    ),
    (
        "the module's __setstate_fernic__",
        TypeError,
        SETSTATE,
        lambda e: (e.quelvin.__setstate_fernic__, (e.trained(), mortal(1)), {}),
    ),
]:
    case("pickling", name, error, REFUSAL, frame=frame, maker=maker)

# --- the method function objects' own checks --------------------------------------------------------

DELETE = object()
SAME = object()
CODE = compile("pass", "<x>", "exec")

# attribute, value written (DELETE: deleted), what reading gives afterwards, or the exception
# type and message; RuntimeWarning expected when storing.
ATTRIBUTE_WRITES = [
    ("__name__", "renamed", SAME, None),
    ("__name__", b"renamed", (TypeError, "__name__ must be set to a string object"), None),
    ("__name__", DELETE, (TypeError, "__name__ must be set to a string object"), None),
    ("__qualname__", "Other.name", SAME, None),
    ("__qualname__", None, (TypeError, "__qualname__ must be set to a string object"), None),
    ("__qualname__", DELETE, (TypeError, "__qualname__ must be set to a string object"), None),
    ("__module__", 42, SAME, None),
    ("__module__", DELETE, None, None),
    ("__doc__", "Documented now.", SAME, None),
    ("__doc__", DELETE, None, None),
    ("__dict__", {"tag": 1}, SAME, None),
    ("__dict__", [("tag", 1)], (TypeError, "setting function's dictionary to a non-dict"), None),
    ("__dict__", DELETE, (TypeError, "function's dictionary may not be deleted"), None),
    ("__globals__", {}, (AttributeError, None), None),
    ("__closure__", (), (AttributeError, None), None),
    ("__code__", CODE, (AttributeError, None), None),
    ("__code__", DELETE, (AttributeError, None), None),
    ("_is_coroutine", True, (AttributeError, None), None),
    ("__defaults__", (None,), SAME, RuntimeWarning),
    ("__defaults__", [None], (TypeError, "__defaults__ must be set to a tuple object"), None),
    ("__defaults__", None, None, None),
    ("__defaults__", DELETE, None, None),
    ("__kwdefaults__", {"jac": None}, SAME, RuntimeWarning),
    ("__kwdefaults__", (), (TypeError, "__kwdefaults__ must be set to a dict object"), None),
    ("__kwdefaults__", None, None, None),
    ("__annotations__", {"n": int}, SAME, None),
    ("__annotations__", None, {}, None),
    ("__annotations__", DELETE, {}, None),
    ("__annotations__", ["n"], (TypeError, "__annotations__ must be set to a dict object"), None),
]


def write_id(attribute, value):
    return f"{attribute}-{'del' if value is DELETE else type(value).__name__}"


def attribute_write(attribute, value):
    def make(e):
        function = e.PyIDW.compute_jac
        if value is DELETE:
            return delattr, (function, attribute), {}
        return setattr, (function, attribute, value), {}

    return make


for attribute, value, outcome, _ in ATTRIBUTE_WRITES:
    if isinstance(outcome, tuple):
        case(
            "function",
            f"write {write_id(attribute, value)}",
            *outcome,
            maker=attribute_write(attribute, value),
        )

for name, message, call in [
    ("no arguments", "setup() needs an argument", Call("setup", receiver="no-self", style="unbound")),
    ("not a PyIDW", None, Call("compute_jac", GOOD["compute_jac"], receiver="foreign", style="unbound")),
    (
        "not a PyIDW, keywords only",
        None,
        Call("compute_jac_derivs", (), (("n", "1"),), receiver="foreign", style="unbound"),
    ),
    ("a dict with a non-str key", NOT_STRINGS, Call("setup", (), (("#1", "1"),), style="unbound-dict")),
]:
    case("function", name, TypeError, message, frame=(), call=call)

# --- successful paths ---------------------------------------------------------------------------------


def subclass_round_trip(PyIDW):
    class Model(PyIDW):
        def __init__(self, power):
            self.power = power

    def run(power, xt, x, jac):
        model = Model(power)
        model.setup(1, 2, model.power, xt)
        model.compute_jac(1, x, jac)

    return run


def drop_while_handling(PyIDW, xt):
    model = PyIDW()
    model.setup(2, 3, 2.5, xt)
    try:
        raise KeyError("being handled")
    except KeyError as exc:
        del model
        if sys.exc_info()[1] is not exc:
            raise AssertionError("deallocation changed the exception being handled") from None


def fresh_names(*labels):
    return tuple(((label, "fresh"), value) for label, value in labels)


for name, call in [
    ("setup", Call("setup", GOOD["setup"])),
    ("setup with nx = 0", Call("setup", ("0", "3", "2.0", "ones(1)"))),
    ("setup with an int subclass as p", Call("setup", ("2", "3", "IntSub(2)", "arange(6)"))),
    (
        "setup with an __int__ giving a bool",
        Call("setup", ("IntGivesBool", "3", "2.0", "arange(6)"), receiver="fresh", warnings="ignore"),
    ),
    (
        "setup by fresh keyword names",
        Call(
            "setup",
            (),
            fresh_names(("xt", "arange(6)"), ("p", "2.0"), ("nt", "3"), ("nx", "2")),
            receiver="fresh",
        ),
    ),
    (
        "setup by str subclass keyword names",
        Call(
            "setup",
            ("2",),
            ((("nt", "subclass"), "3"), (("p", "subclass"), "2.0"), (("xt", "subclass"), "arange(6)")),
            receiver="fresh",
        ),
    ),
    ("setup from an exporter", Call("setup", ("2", "3", "2.0", "exp-T{d}"))),
    ("setup of an instance with no training points", Call("setup", GOOD["setup"], receiver="no-points")),
    ("compute_jac", Call("compute_jac", GOOD["compute_jac"])),
    ("compute_jac with n = 0", Call("compute_jac", ("0", "ones(1)", "ones(1)"))),
    (
        "compute_jac by keywords",
        Call("compute_jac", (), fresh_names(("jac", "arange(9)"), ("n", "3"), ("x", "arange(6)"))),
    ),
    ("compute_jac through the class", Call("compute_jac", GOOD["compute_jac"], style="unbound")),
    ("compute_jac with exporters", Call("compute_jac", ("3", "exp-<d", "exp-d-large"))),
    ("compute_jac with ndarray subclasses", Call("compute_jac", ("3", "Sub(6)", "arange(9)"))),
    ("compute_jac of a subclass instance", Call("compute_jac", GOOD["compute_jac"], receiver="subclass")),
    ("compute_jac_derivs", Call("compute_jac_derivs", GOOD["compute_jac_derivs"])),
    (
        "compute_jac_derivs through the C call with a dict",
        Call(
            "compute_jac_derivs",
            ("3",),
            fresh_names(("kx", "0"), ("x", "arange(6)"), ("jac", "arange(9)")),
            style="unbound-dict",
        ),
    ),
]:
    case("success", name, call=call)

for name, maker in [
    ("construction", lambda e: (e.PyIDW, (), {})),
    (
        "construction with ignored arguments",
        lambda e: (e.PyIDW, (mortal(1), e.arg("arange(2)")), {fresh("k"): [1.5]}),
    ),
    (
        "a subclass with its own __init__",
        lambda e: (
            subclass_round_trip(e.PyIDW),
            (2.5, e.arg("arange(2)"), e.arg("ones(1)"), e.arg("zeros(4)")),
            {},
        ),
    ),
    ("setup with small ints", lambda e: (e.trained().setup, (2, 3, 2.0, e.arg("arange(6)")), {})),
    (
        "store __defaults__ (a warning)",
        lambda e: (
            under_warnings("ignore", setattr),
            (e.PyIDW.compute_jac, "__defaults__", (mortal(1),)),
            {},
        ),
    ),
    (
        "store __annotations__ and __dict__",
        lambda e: (
            lambda a, d: (
                setattr(e.PyIDW.setup, "__annotations__", a),
                setattr(e.PyIDW.setup, "__dict__", d),
            ),
            ({"x": float}, {"tag": [1.5]}),
            {},
        ),
    ),
    ("signature", lambda e: (inspect.signature, (e.PyIDW.compute_jac_derivs,), {})),
    ("pickle a function object", lambda e: (pickle.dumps, (e.PyIDW.setup,), {})),
    (
        "deallocation while an exception is handled",
        lambda e: (drop_while_handling, (e.PyIDW, e.arg("arange(6)")), {}),
    ),
]:
    case("success", name, maker=maker)

GROUPS = list(dict.fromkeys(c.group for c in CASES))
BY_ID = {c.id: c for c in CASES}
assert len(BY_ID) == len(CASES), "case names must be unique within their group"


def of(*groups):
    return [c for c in CASES if c.group in groups]


# --- running cases in a child interpreter -----------------------------------------------------------


def run(case, env):
    """What one case's call does: the exception's type name and text, the frames of the module
    its traceback holds and its last entry (all None for a success), and what it wrote to
    sys.stderr (where the interpreter reports exceptions that nothing could raise)."""
    env.begin(persistent_views=False)
    function, args, kwargs = case.make(env)
    result = {"error": None, "message": None, "frames": None, "last": None}
    with contextlib.redirect_stderr(io.StringIO()) as written:
        try:
            function(*args, **kwargs)
        except Exception as exc:
            result = {
                "error": type(exc).__name__,
                "message": str(exc),
                "frames": frames(exc),
                "last": last_frame(exc),
            }
        del function, args, kwargs
    return result | {"stderr": written.getvalue()}


CHILD = """
import json, sys
import buffer_exporter, call_probe, vectorcall_probe
from pelmo.surrogate_models import quelvin
from support import cases

env = cases.Env(quelvin, buffer_exporter, vectorcall_probe, call_probe)
for case_id in json.load(sys.stdin):
    print("case", json.dumps(case_id), flush=True)
    print("result", json.dumps(cases.run(cases.BY_ID[case_id], env)), flush=True)
"""


def outcomes(selected):
    """Runs the cases in a child interpreter; returns {case id: what ``run`` reported}, or, for a
    case during which the child died, {"crashed": what it printed}. The cases after a crash run in
    a new child."""
    from support.child import run_python
    from support.native import MODULE_BUILD_DIR, build_test_module

    for name in ("buffer_exporter", "call_probe", "vectorcall_probe"):
        build_test_module(name)
    results = {}
    waiting = [c.id for c in selected]
    while waiting:
        proc = run_python(CHILD, path_first=[MODULE_BUILD_DIR], data=waiting, timeout=300)
        started = current = None
        for line in proc.stdout.splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "case":
                started = current = json.loads(rest)
            elif kind == "result":
                results[current] = json.loads(rest)
                current = None
        crash = {"crashed": f"the child died (exit {proc.returncode}):\n{proc.stderr[-3000:]}"}
        if started is None:  # before the first case: none of them can run
            return results | dict.fromkeys(waiting, crash)
        if current is not None or proc.returncode != 0:
            results[current or started] = crash
        waiting = [i for i in waiting if i not in results]
    return results


def expected(case):
    """What ``run`` must report for the case, as far as the case pins it; nothing on stderr."""
    return {
        "error": None if case.error is None else case.error.__name__,
        "message": case.message,
        "stderr": "",
    }


def reported(case, result):
    """The part of what ``run`` reported that the case pins."""
    if "crashed" in result:
        return result
    message = result["message"] if case.message is not None else None
    return {"error": result["error"], "message": message, "stderr": result["stderr"]}
