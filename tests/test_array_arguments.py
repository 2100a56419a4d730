"""Array arguments: which buffer views are accepted as one-dimensional arrays of
native doubles, with which refusal, and that every export is given back.

Views come from the test exporter (tests/native/buffer_exporter.hpp), which exports any layout and
format bytes. They are acquired in two ways, each in a child interpreter so that a crash is a failed
case: directly through the probe module, which is compiled with the validation and shows the view
field by field, and through PyIDW, whose arrays are numpy.ndarray subclasses handing the exporter's
view over with __buffer__. (Refusals of views made from NumPy arrays are rows of the table of calls,
support/cases.py, groups view and extent.)
"""

from __future__ import annotations

import ctypes
import random

import pytest

from support import build_test_module, child_json, run_child
from support.contract import (
    BIG_ENDIAN,
    EMPTY,
    EXPECTED_BRACE,
    GROUP_AFTER_END,
    GROUP_END,
    LIMIT,
    NAME_END,
    OFFSET_OVERFLOW,
    REPEATED_ARRAYS,
    REQUEST_FLAGS,
    STRAY_BRACE,
    TOO_DEEP,
    TOO_LARGE,
    TOO_OFTEN,
    after_end,
    item_size,
    mismatch,
    offset,
    unknown,
    wrong_ndim,
)

LONG_DOUBLE_SIZE = ctypes.sizeof(ctypes.c_longdouble)
LONG_DOUBLE_ALIGNMENT = ctypes.alignment(ctypes.c_longdouble)

# A native long double is not the 8-byte double here (16 bytes on x86-64 Linux).
NATIVE_LONG_DOUBLE = None if LONG_DOUBLE_SIZE == 8 else mismatch("'long double'")

# Format bytes and the refusal of a one-dimensional view with 8-byte items (None: accepted).
FORMAT_TABLE = [
    (b"d", None),
    (b"@d", None),
    (b"=d", None),
    (b"<d", None),
    (b"^d", None),
    (b"1d", None),
    (b" d\n", None),
    (b"g", NATIVE_LONG_DOUBLE),
    (b"^g", NATIVE_LONG_DOUBLE),
    (b"=g", mismatch("'long double'")),
    (b"<g", mismatch("'long double'")),
    (b"f", mismatch("'float'")),
    (b"q", mismatch("'long long'")),
    (b"O", mismatch("Python object")),
    (b"s", mismatch("a string")),
    (b"Zd", mismatch("'complex double'")),
    (b"Zx", "Unexpected format string character: 'Z'"),
    (b"2d", after_end("'double'")),
    (b"dd", after_end("'double'")),
    (b"d d", after_end("'double'")),
    (b"", mismatch("end")),
    (b">d", BIG_ENDIAN),
    (b"!d", BIG_ENDIAN),
    (b"d>", BIG_ENDIAN),
    (b"T{d}", None),
    (b"T{d:value:}", None),
    (b"d:value:", None),
    (b"T(d)", EXPECTED_BRACE),
    (b"T{}", mismatch("end")),
    (b"xd", offset(8)),
    (b"=xd", offset(1)),
    (b"^xd", offset(1)),
    (b"dx", None),
    (b"d7x", None),
    (b"()d", None),
    (b"( )d", None),
    (b"(2)d", "Expected 0 dimension(s), got 1"),
    (b"2(2)d", REPEATED_ARRAYS),
    (b"(2;)d", "Expected a comma in format string, got ';'"),
    (b"(", GROUP_END),
    (b"e", unknown("e")),
    (b"P", unknown("P")),
    (b"{d}", unknown("{")),
    (b"\td", unknown("\t")),
    (b"df", after_end("'float'")),
    (b"dfd", after_end("'float'")),
    (b"T{d:a:f:b:}", after_end("'float'")),
    (b"T{d}T{d}", after_end("'double'")),
    (b"2T{d}", after_end("'double'")),
    (b"T{d}d", after_end("'double'")),
    (b"()cc,", mismatch("'char'")),
]

# The rules behind the table, one by one.
RULE_TABLE = [
    # every type character and its description
    *[
        (t.encode(), mismatch(text))
        for t, text in [
            ("?", "'bool'"),
            ("c", "'char'"),
            ("b", "'signed char'"),
            ("B", "'unsigned char'"),
            ("h", "'short'"),
            ("H", "'unsigned short'"),
            ("i", "'int'"),
            ("I", "'unsigned int'"),
            ("l", "'long'"),
            ("L", "'unsigned long'"),
            ("Q", "'unsigned long long'"),
            ("p", "a string"),
            ("Zf", "'complex float'"),
            ("Zg", "'complex long double'"),
            ("=Zd", "'complex double'"),
            ("=q", "'long long'"),
        ]
    ],
    (b"Z", "Unexpected format string character: 'Z'"),
    (b"Zdd", mismatch("'complex double'")),
    # runs: like elements in the same mode extend a run, anything else matches it first
    (b"0d", after_end("'double'")),
    (b"d\r\n d", after_end("'double'")),
    (b"d=d", after_end("'double'")),
    (b"=dd", after_end("'double'")),
    (b"d2d", after_end("'double'")),
    (b"dZd", after_end("'complex double'")),
    (b"fd", mismatch("'float'")),
    (b"d:n:d", after_end("'double'")),
    (b"d3", None),
    (b"3@d", after_end("'double'")),
    (b"ss", mismatch("a string")),
    (b"ds", after_end("a string")),
    (b"3s(", mismatch("a string")),
    (b"dO", after_end("Python object")),
    (b"d^g", after_end("'long double'")),
    # pad bytes and alignment
    (b"0xd", None),
    (b"@7xd", offset(8)),
    (b"9xd", offset(16)),
    (b"=7xd", offset(7)),
    (b"x=d", offset(1)),
    (b"^8xd", offset(8)),
    (b"8x=d", offset(8)),
    (b"xx^d", offset(2)),
    (b"dxxxxxxxxxxxxxxxx", None),
    # byte order anywhere in the text
    (b"d!", BIG_ENDIAN),
    (b"T{d}>", BIG_ENDIAN),
    (b"(>)d", unknown(">")),
    # structures
    (b"T{d}}", STRAY_BRACE),
    (b"}", STRAY_BRACE),
    (b"0T{d}", STRAY_BRACE),
    (b"T{0T{d}}", STRAY_BRACE),
    (b"0T{}d", STRAY_BRACE),
    (b"T{d", None),
    (b"T{", mismatch("end")),
    (b"T{T{d}}", None),
    (b"T{()d}", None),
    (b"T{=xd}", offset(1)),
    (b"T{x}d", offset(8)),
    (b"T{=x}d", offset(1)),
    (b"T{=}xd", offset(1)),
    (b"T{x}=d", offset(1)),
    (b"T{T{d}d}", after_end("'double'")),
    (b"T", EXPECTED_BRACE),
    (b"fT(", EXPECTED_BRACE),
    (b"fT{d}", mismatch("'float'")),
    (b"2T{d}d", after_end("'double'")),
    (b"T{2d}", after_end("'double'")),
    (b"T{d3}", None),
    (b"2T{d3}", after_end("'double'")),
    (b"T{:a:d:b:}", None),
    # field names
    (b"d:abc", NAME_END),
    (b":", NAME_END),
    (b"T{d:ab}", NAME_END),
    (b"::d", None),
    (b":}{)(>!:d", None),
    # dimension groups
    (b"(\t\n\v\f\r )d", None),
    (b"( 2)d", "Expected 0 dimension(s), got 1"),
    (b"(2,3)d", "Expected 0 dimension(s), got 2"),
    (b"(2,)d", "Expected 0 dimension(s), got 1"),
    (b"(2", "Expected 0 dimension(s), got 1"),
    (b"(2 )d", "Expected a comma in format string, got ' '"),
    (b"(2x)d", "Expected a comma in format string, got 'x'"),
    (b"(,)d", unknown(",")),
    (b"(a)d", unknown("a")),
    (b"( ", GROUP_END),
    (b"0()d", REPEATED_ARRAYS),
    (b"(2147483648)d", TOO_LARGE),
    (b"()dd", after_end("'double'")),
    (b"()d()", GROUP_AFTER_END),
    (b"d()", GROUP_AFTER_END),
    (b"d(2)d", GROUP_AFTER_END),
    (b"T{d}()", GROUP_AFTER_END),
    (b"dd()", after_end("'double'")),
    (b"d2()", REPEATED_ARRAYS),
    (b"f()", mismatch("'float'")),
    # counts
    (b"2147483647d", after_end("'double'")),
    (b"2147483648d", TOO_LARGE),
    (b"99999999999999999999d", TOO_LARGE),
    (b"0000000000000000000001d", None),
    (b"12 1d", None),
    # the text ends at its first zero byte
    (b"d\x00f", None),
    (b"\x00d", mismatch("end")),
    # characters named by their byte value
    (b"\x01", unknown("\x01")),
    (b"\x7f", unknown("\x7f")),
    (b"\xe9d", unknown("\xe9")),
    (b"d\xff", unknown("\xff")),
    (b"\vd", unknown("\v")),
    (b"\fd", unknown("\f")),
    (b"(\x80)", unknown("\x80")),
    (b"(1\xfe)", "Expected a comma in format string, got '\xfe'"),
    # huge repeats take no time, with the outcome of walking every repetition
    (b"1000000000T{d}", after_end("'double'")),
    (b"2147483647T{}d", None),
    (b"2147483647T{:n: ()}d", None),
    (b"d2147483647T{}", None),
    (b"2147483647T{x}d", offset(2147483648)),
    (b"=2147483647T{x}d", offset(2147483647)),
    (b"2147483647T{2147483647T{x}}=d", offset(2147483647**2)),
    (b"2147483647T{2147483647T{2147483647T{x}}}=d", OFFSET_OVERFLOW),
    (b"3T{T{}0}", mismatch("end")),
    (b"4T{T{}0}", STRAY_BRACE),
    (b"2147483647T{T{}0}", mismatch("end")),
    (b"2147483646T{T{}0}", STRAY_BRACE),
    (b"2147483647T{2x}d", offset(4294967296)),
    (b"2147483647T{x3}=d", offset(3 * 2147483646 + 1)),
    (b"2147483647T{()}(", GROUP_END),
    (b"2147483647T{2(}", REPEATED_ARRAYS),
    # nesting
    (b"T{" * 64 + b"d" + b"}" * 64, None),
    (b"T{" * 65 + b"d" + b"}" * 65, TOO_DEEP),
    (b"0T{" * 1000 + b"d", None),
]


def convoluted(depth):
    """Nested structures whose repetitions keep changing the walk state."""
    text = b""
    for _ in range(depth):
        text = b"2147483647T{T{" + text + b"}0}"
    return text


# --- running views in a child interpreter ---------------------------------------

CHILD_PRELUDE = r"""
import builtins, json, sys
import buffer_exporter

CASES = json.load(sys.stdin)

def make_exporter(case):
    kwargs = dict(case.get("kwargs", {}))
    if "refuse" in kwargs:
        name, text = kwargs.pop("refuse")
        kwargs["refuse"] = getattr(builtins, name)(text)
    return buffer_exporter.Exporter(bytes.fromhex(case["format"]), **kwargs)

def error_of(exc):
    return None if exc is None else [type(exc).__name__, str(exc)]
"""

PROBE_CHILD = r"""
import array_argument_probe as probe

def run(case):
    exporter = make_exporter(case)
    status, exc, view = probe.acquire(exporter)
    record = {
        "status": status, "error": error_of(exc), "flags": exporter.flags,
        "outstanding": exporter.outstanding, "buf_is_null": view.buf_is_null,
        "obj_is_null": view.obj_is_null, "suboffsets": view.suboffsets_state,
        "shape0": view.shape0 if status == 0 else None,
    }
    view.release()
    record["releases"] = exporter.releases
    record["suboffsets_after_release"] = view.suboffsets_state
    view.release()
    record["releases_after_second"] = exporter.releases
    record["outstanding_after"] = exporter.outstanding
    return record

print(json.dumps([run(case) for case in CASES]))
"""

PYIDW_CHILD = r"""
from pelmo.surrogate_models.quelvin import PyIDW
from support.hostile import exported

def run(case):
    exporter = make_exporter(case)
    xt = exported(exporter, record_requests=True)
    try:
        result, exc = PyIDW().setup(1, 1, 2.0, xt), None
    except Exception as e:
        result, exc = None, e
    return {"result": repr(result), "error": error_of(exc), "requests": xt.requests,
            "outstanding": exporter.outstanding}

print(json.dumps([run(case) for case in CASES]))
"""


@pytest.fixture(scope="module")
def module_dir():
    build_test_module("buffer_exporter")
    return build_test_module("array_argument_probe")


def case(fmt, **kwargs):
    return {"format": fmt.hex(), "kwargs": kwargs}


def run_cases(module_dir, child, cases):
    records = child_json(CHILD_PRELUDE + child, path_first=[module_dir], data=cases, timeout=240)
    assert len(records) == len(cases)
    return records


def table_params(table):
    return [pytest.param(fmt, expected, id=repr(fmt)[:60]) for fmt, expected in table]


@pytest.fixture(scope="module")
def probe_table(module_dir):
    formats = [fmt for fmt, _ in FORMAT_TABLE + RULE_TABLE] + [convoluted(20)]
    records = run_cases(module_dir, PROBE_CHILD, [case(fmt) for fmt in formats])
    return dict(zip(formats, records))


@pytest.fixture(scope="module")
def pyidw_table(module_dir):
    formats = [fmt for fmt, _ in FORMAT_TABLE]
    records = run_cases(module_dir, PYIDW_CHILD, [case(fmt) for fmt in formats])
    return dict(zip(formats, records))


def assert_given_back_at_once(record, error):
    """A refused view: exception set, -1, view given back by the routine itself."""
    assert (record["status"], record["error"]) == (-1, error)
    assert record["flags"] == [REQUEST_FLAGS]
    assert record["outstanding"] == 0
    assert not record["buf_is_null"] and record["obj_is_null"]
    # The exporter got back the view it gave, sub-offsets untouched; a second release changes nothing.
    assert record["releases"] == record["releases_after_second"] == [None]
    assert record["outstanding_after"] == 0


def assert_accepted(record):
    assert (record["status"], record["error"]) == (0, None)
    assert record["flags"] == [REQUEST_FLAGS]
    assert record["outstanding"] == 1 and not record["buf_is_null"] and not record["obj_is_null"]
    assert record["suboffsets"] == "shared"
    # Sub-offsets are null again when the exporter gets the view back.
    assert record["releases"] == record["releases_after_second"] == [None]
    assert record["suboffsets_after_release"] == "null"
    assert record["outstanding_after"] == 0


# --- the format walk -------------------------------------------------------------


@pytest.mark.parametrize("fmt, expected", table_params(FORMAT_TABLE + RULE_TABLE))
def test_format(probe_table, fmt, expected):
    record = probe_table[fmt]
    if expected is None:
        assert_accepted(record)
        assert record["shape0"] == 1
    else:
        assert_given_back_at_once(record, ["ValueError", expected])


def test_convoluted_repetitions_are_refused_not_walked(probe_table):
    assert_given_back_at_once(probe_table[convoluted(20)], ["ValueError", TOO_OFTEN])


@pytest.mark.parametrize("fmt, expected", table_params(FORMAT_TABLE))
def test_format_through_pyidw(pyidw_table, fmt, expected):
    record = pyidw_table[fmt]
    assert record["requests"] == [REQUEST_FLAGS]
    assert record["outstanding"] == 0
    if expected is None:
        assert (record["result"], record["error"]) == ("None", None)
    else:
        assert record["error"] == ["ValueError", expected]


# --- dimensions, item size and their order ---------------------------------------

LAYOUT_CASES = [
    # wrong dimensions whatever the format
    *[
        (fmt, {"ndim": ndim}, wrong_ndim(ndim))
        for ndim in (0, 2, 3)
        for fmt in (b"d", b"q", b">d", b"\xff", b"")
    ],
    (b"d", {"ndim": 2, "itemsize": 4}, wrong_ndim(2)),
    # item size, once the format is accepted
    (b"d", {"itemsize": 4}, item_size(4)),
    (b"d", {"itemsize": 1}, item_size(1)),
    (b"d", {"itemsize": 0}, item_size(0)),
    (b"d", {"itemsize": 16}, item_size(16)),
    (b"dxx", {"itemsize": 10}, item_size(10)),
    (b"dx", {"itemsize": 9}, item_size(9)),
    (b"d7x", {"itemsize": 15}, item_size(15)),
    (b"f", {"itemsize": 4}, mismatch("'float'")),
    (b"q", {"itemsize": 1}, mismatch("'long long'")),
    # other extents and strides are for the callers to judge
    (b"d", {"shape": [5], "strides": [8]}, None),
    (b"d", {"shape": [0]}, None),
    (b"d", {"shape": [3], "strides": [-8], "readonly": True}, None),
]


def layout_params():
    return [
        pytest.param(index, fmt, kwargs, expected, id=f"{fmt!r}-{kwargs}")
        for index, (fmt, kwargs, expected) in enumerate(LAYOUT_CASES)
    ]


@pytest.fixture(scope="module")
def layout_records(module_dir):
    cases = [case(fmt, **kwargs) for fmt, kwargs, _ in LAYOUT_CASES]
    return (run_cases(module_dir, PROBE_CHILD, cases), run_cases(module_dir, PYIDW_CHILD, cases))


@pytest.mark.parametrize("index, fmt, kwargs, expected", layout_params())
def test_dimensions_then_format_then_item_size(layout_records, index, fmt, kwargs, expected):
    probe_record, pyidw_record = layout_records[0][index], layout_records[1][index]
    if expected is None:
        assert_accepted(probe_record)
        assert probe_record["shape0"] == kwargs["shape"][0]
    else:
        assert_given_back_at_once(probe_record, ["ValueError", expected])
        assert pyidw_record["error"] == ["ValueError", expected]
    assert pyidw_record["requests"] == [REQUEST_FLAGS] and pyidw_record["outstanding"] == 0


# --- views field by field ----------------------------------------------------------


def test_empty_view_for_none_and_null(module_dir):
    proc = run_child(
        """
        import array_argument_probe as probe
        for status, exc, view in (probe.acquire(None), probe.acquire_null()):
            print(status, exc, view.buf_is_null, view.obj_is_null, view.shape0,
                  view.shape_is_shared_zeros, view.strides_is_shared_zeros, view.suboffsets_state)
            view.release(); view.release()
            print(view.buf_is_null, view.suboffsets_state, view.shared_values() == (0,) * 8 + (-1,) * 8)
        """,
        path_first=[module_dir],
    )
    assert proc.stdout.splitlines() == ["0 None True True 0 True True shared", "True shared True"] * 2


def test_refused_requests_leave_the_empty_view(module_dir):
    proc = run_child(
        """
        import buffer_exporter, array_argument_probe as probe

        class Mine(Exception):
            pass

        refusing = buffer_exporter.Exporter(b"d", refuse=Mine("not today"))
        for obj in (refusing, 42, "text"):
            status, exc, view = probe.acquire(obj)
            print(status, type(exc).__name__, exc, view.buf_is_null, view.obj_is_null,
                  view.shape0, view.shape_is_shared_zeros, view.strides_is_shared_zeros,
                  view.suboffsets_state)
            view.release(); view.release()
        print(refusing.flags, refusing.outstanding, refusing.releases)
        """,
        path_first=[module_dir],
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == "-1 Mine not today True True 0 True True shared"
    assert lines[1] == "-1 TypeError a bytes-like object is required, not 'int' True True 0 True True shared"
    assert lines[2].startswith("-1 TypeError a bytes-like object is required, not 'str' True True 0 True")
    assert lines[3] == "[28] 0 []"


def test_exporter_suboffsets_are_kept(module_dir):
    [with_own, indirect] = run_cases(
        module_dir,
        PROBE_CHILD,
        [
            case(b"d", suboffsets=[-1]),
            case(b"d", suboffsets=[0], shape=[2]),
        ],
    )
    for record in (with_own, indirect):
        assert (record["status"], record["suboffsets"]) == (0, "exporter")
        assert record["releases"] == record["releases_after_second"] == ["own"]
        assert record["outstanding_after"] == 0


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"no_format": True}, mismatch("'unsigned char'")),  # a missing format means unsigned bytes
        ({"no_shape": True}, "Buffer exporter gave no shape for a one-dimensional view"),
        ({"no_buf": True}, "Buffer exporter gave no data pointer"),
    ],
)
def test_exporters_that_break_the_protocol(module_dir, kwargs, error):
    [record] = run_cases(module_dir, PROBE_CHILD, [case(b"d", **kwargs)])
    assert (record["status"], record["error"], record["flags"]) == (-1, ["ValueError", error], [28])
    assert record["obj_is_null"] and record["outstanding"] == 0
    assert record["releases"] == record["releases_after_second"] == [None]


def test_refusals_keep_reference_counts(module_dir):
    proc = run_child(
        """
        import sys
        import buffer_exporter, array_argument_probe as probe
        exporters = [buffer_exporter.Exporter(f) for f in (b"d", b"q", b"2T{d}", b"(2)d", b"d:x")]
        exporters.append(buffer_exporter.Exporter(b"d", refuse=BufferError("no")))
        exporters.append(buffer_exporter.Exporter(b"d", ndim=2))
        before = [sys.getrefcount(e) for e in exporters]
        for _ in range(200):
            for e in exporters:
                status, exc, view = probe.acquire(e)
                view.release()
                del exc, view
        del e
        print([sys.getrefcount(e) for e in exporters] == before, [e.outstanding for e in exporters])
        """,
        path_first=[module_dir],
    )
    assert proc.stdout.split() == ["True", "[0,", "0,", "0,", "0,", "0,", "0,", "0]"]


# --- through PyIDW: exporters that refuse, None, several arrays -------------------------


def test_pyidw_passes_exporter_exceptions_and_none(module_dir):
    proc = run_child(
        """
        import buffer_exporter
        import numpy as np
        from pelmo.surrogate_models.quelvin import PyIDW
        from support.hostile import exported

        class Mine(Exception):
            pass

        class Refusing(np.ndarray):
            def __buffer__(self, flags):
                self.requests.append(flags)
                raise Mine(f"refused {flags}")

        def attempt(call):
            try:
                call()
            except Exception as e:
                return f"{type(e).__name__}: {e}"

        refusing = np.zeros(1).view(Refusing)
        refusing.requests = []
        print(attempt(lambda: PyIDW().setup(1, 1, 2.0, refusing)), refusing.requests)

        inner = buffer_exporter.Exporter(b"d", refuse=BufferError("inner refusal"))
        xt = exported(inner, record_requests=True)
        print(attempt(lambda: PyIDW().setup(1, 1, 2.0, xt)), xt.requests, inner.outstanding)

        print(attempt(lambda: PyIDW().setup(1, 1, 2.0, None)))

        # compute_jac: x accepted and held while jac is refused; both given back.
        model = PyIDW()
        model.setup(1, 1, 2.0, np.zeros(1))
        x = exported(buffer_exporter.Exporter(b"d"), record_requests=True)
        jac = exported(buffer_exporter.Exporter(b"dd"), record_requests=True)
        print(attempt(lambda: model.compute_jac(1, x, jac)), x.requests, jac.requests,
              x.exporter.outstanding, jac.exporter.outstanding)
        jac.exporter = buffer_exporter.Exporter(b"T{d}")
        print(attempt(lambda: model.compute_jac(1, x, jac)), x.exporter.outstanding, jac.exporter.outstanding)
        """,
        path_first=[module_dir],
    )
    assert proc.stdout.splitlines() == [
        "Mine: refused 28 [28]",
        "BufferError: inner refusal [28] 0",
        f"IndexError: {EMPTY}",
        f"ValueError: {after_end("'double'")} [28] [28] 0 0",
        "None 0 0",
    ]


# --- random and malformed texts --------------------------------------------------


class Refusal(Exception):
    pass


class TooMuchWork(Exception):
    pass


MODEL_TYPE_NAMES = {
    "?": "'bool'",
    "c": "'char'",
    "b": "'signed char'",
    "B": "'unsigned char'",
    "h": "'short'",
    "H": "'unsigned short'",
    "i": "'int'",
    "I": "'unsigned int'",
    "l": "'long'",
    "L": "'unsigned long'",
    "q": "'long long'",
    "Q": "'unsigned long long'",
    "f": "'float'",
    "d": "'double'",
    "g": "'long double'",
    "O": "Python object",
    "s": "a string",
    "p": "a string",
}


def model_describe(type_char, is_complex):
    name = MODEL_TYPE_NAMES[type_char]
    return "'complex " + name[1:] if is_complex else name


class FormatModel:
    """The walk for one expected native double, stated plainly: every repetition
    is walked, byte positions are exact integers."""

    ELEMENTS = set("?BHILOQbcdfghilpq")
    SPACE = b" \t\n\v\f\r"

    def __init__(self, text, max_steps=200_000):
        self.text = text.split(b"\0", 1)[0]
        self.steps_left = max_steps
        self.matched = False
        self.byte_pos = 0
        self.next_count = 1
        self.run = None  # (type, complex, count, mode)
        self.next_mode = "@"
        self.dims_given = False

    def outcome(self):
        try:
            self.walk(0, 0)
        except Refusal as refusal:
            return str(refusal)
        return None

    def char(self, i):
        return chr(self.text[i]) if i < len(self.text) else ""

    def advance(self, n):
        self.byte_pos += n
        if self.byte_pos > 2**63 - 1:
            raise Refusal(OFFSET_OVERFLOW)

    def number(self, i):
        j = i
        while self.char(j).isdigit() and self.char(j).isascii():
            j += 1
        value = int(self.text[i:j])
        if value > LIMIT:
            raise Refusal(TOO_LARGE)
        return value, j

    def match(self):
        if self.run is None:
            return
        type_char, is_complex, count, mode = self.run
        got = model_describe(type_char, is_complex)
        if self.matched:
            raise Refusal(after_end(got))
        if mode == "@" and type_char in "dg":
            alignment = 8 if type_char == "d" else LONG_DOUBLE_ALIGNMENT
            self.advance(-self.byte_pos % alignment)
        size = {"d": 8, "g": LONG_DOUBLE_SIZE if mode != "=" else None}.get(type_char)
        if is_complex or size != 8:
            raise Refusal(mismatch(got))
        if self.byte_pos != 0:
            raise Refusal(offset(self.byte_pos))
        self.advance(8)
        self.matched = True
        if count != 1:
            raise Refusal(after_end(got))
        self.run = None

    def element(self, type_char, is_complex):
        run = self.run
        if run and run[:2] == (type_char, is_complex) and run[3] == self.next_mode and not self.dims_given:
            self.run = (type_char, is_complex, run[2] + self.next_count, run[3])
        else:
            self.match()
            self.run = (type_char, is_complex, self.next_count, self.next_mode)
        self.next_count = 1

    def group(self, i):
        if self.next_count != 1:
            raise Refusal(REPEATED_ARRAYS)
        self.match()
        if self.matched:
            raise Refusal(GROUP_AFTER_END)
        j, dims = i + 1, 0
        while j < len(self.text) and self.char(j) != ")":
            if self.text[j] in self.SPACE:
                j += 1
                continue
            if not ("0" <= self.char(j) <= "9"):
                raise Refusal(unknown(self.char(j)))
            _, j = self.number(j)
            dims += 1
            if self.char(j) == ",":
                j += 1
            elif self.char(j) not in ("", ")"):
                raise Refusal(f"Expected a comma in format string, got '{self.char(j)}'")
        if dims != 0:
            raise Refusal(f"Expected 0 dimension(s), got {dims}")
        if j >= len(self.text):
            raise Refusal(GROUP_END)
        self.dims_given = True
        self.next_count = 1
        return j + 1

    def walk(self, i, depth):
        while True:
            self.steps_left -= 1
            if self.steps_left < 0:
                raise TooMuchWork
            c = self.char(i)
            if c == "":
                self.match()
                if not self.matched:
                    raise Refusal(mismatch("end"))
                return i
            if c in " \n\r":
                i += 1
            elif c in "@=^<":
                self.next_mode = "=" if c == "<" else c
                i += 1
            elif c in ">!":
                raise Refusal(BIG_ENDIAN)
            elif "0" <= c <= "9":
                self.next_count, i = self.number(i)
            elif c in self.ELEMENTS:
                self.element(c, False)
                i += 1
            elif c == "Z":
                if self.char(i + 1) not in ("f", "d", "g"):
                    raise Refusal("Unexpected format string character: 'Z'")
                self.element(self.char(i + 1), True)
                i += 2
            elif c == "s":
                self.match()
                self.run = ("s", False, self.next_count, self.next_mode)
                self.next_count = 1
                i += 1
            elif c == "x":
                self.match()
                self.advance(self.next_count)
                self.next_count = 1
                self.run = None
                i += 1
            elif c == ":":
                closing = self.text.find(b":", i + 1)
                if closing < 0:
                    raise Refusal(NAME_END)
                i = closing + 1
            elif c == "T":
                repeat, self.next_count = self.next_count, 1
                if self.char(i + 1) != "{":
                    raise Refusal(EXPECTED_BRACE)
                self.match()
                self.run = None
                end = i + 2
                if repeat and depth >= 64:
                    raise Refusal(TOO_DEEP)
                for _ in range(repeat):
                    end = self.walk(i + 2, depth + 1)
                i = end
            elif c == "}":
                if depth == 0:
                    raise Refusal(STRAY_BRACE)
                self.match()
                self.run = None
                return i + 1
            elif c == "(":
                i = self.group(i)
            else:
                raise Refusal(unknown(c))


FUZZ_TOKENS = [
    "d",
    "d",
    "d",
    "g",
    "f",
    "q",
    "c",
    "O",
    "s",
    "p",
    "x",
    "x",
    "Z",
    "Zd",
    "Zf",
    "T{",
    "T{",
    "}",
    "}",
    "(",
    ")",
    "(1)",
    "(2,3)",
    ",",
    ";",
    ":",
    ":n:",
    "T",
    "0",
    "1",
    "2",
    "3",
    "@",
    "=",
    "^",
    "<",
    ">",
    " ",
    "\t",
    "\v",
    "e",
    "{",
]


def random_text(rng, max_tokens):
    tokens = [rng.choice(FUZZ_TOKENS) for _ in range(rng.randint(0, max_tokens))]
    if rng.random() < 0.1:
        tokens.insert(rng.randint(0, len(tokens)), chr(rng.randint(1, 255)))
    return "".join(tokens).encode("latin-1")


NEAR_VALID_TOKENS = [
    " ",
    "\n",
    ":n:",
    "()",
    "( )",
    "0x",
    "@",
    "^",
    "=",
    "<",
    "1",
    "T{",
    "}",
    "0T{",
    "2T{",
    "x",
    "3",
]


def near_valid_text(rng):
    """One double among tokens that mostly keep it acceptable, then one random edit."""
    before = [rng.choice(NEAR_VALID_TOKENS) for _ in range(rng.randint(0, 5))]
    after = [rng.choice(NEAR_VALID_TOKENS) for _ in range(rng.randint(0, 4))]
    tokens = before + [rng.choice(["d", "d", "Zd", "g", "^g"])] + after
    edit = rng.random()
    if edit < 0.3:
        tokens.insert(rng.randint(0, len(tokens)), rng.choice(FUZZ_TOKENS))
    elif edit < 0.45:
        tokens.pop(rng.randrange(len(tokens)))
    return "".join(tokens).encode()


def random_bytes(rng, length):
    return bytes(rng.randint(1, 255) for _ in range(length))


def test_random_texts_match_the_plain_walk(module_dir):
    rng = random.Random(20240617)
    texts = [random_text(rng, 12) for _ in range(4000)] + [near_valid_text(rng) for _ in range(4000)]
    texts = list(dict.fromkeys(texts))
    expected = {}
    for text in texts:
        try:
            expected[text] = FormatModel(text).outcome()
        except TooMuchWork:
            pass
    texts = [t for t in texts if t in expected]
    records = run_cases(module_dir, PROBE_CHILD, [case(t) for t in texts])
    differences = []
    for text, record in zip(texts, records):
        want = expected[text]
        got = None if record["status"] == 0 else record["error"][1]
        if (
            record["status"] not in (0, -1)
            or (record["error"] and record["error"][0] != "ValueError")
            or got != want
        ):
            differences.append((text, want, record["error"]))
        elif record["outstanding_after"] != 0 or record["flags"] != [28]:
            differences.append((text, "export outstanding", record))
    assert not differences, differences[:10]
    assert len(texts) > 5000
    assert sum(expected[t] is None for t in texts) > 200  # accepted texts are part of the sample


def test_long_and_malformed_texts_are_accepted_or_refused(module_dir):
    rng = random.Random(77)
    texts = [random_bytes(rng, rng.choice([1, 3, 10, 100, 5000])) for _ in range(300)]
    texts += [random_text(rng, 400) for _ in range(300)]
    huge = ["2147483647", "1000000000", "65536", "0", "2"]
    for _ in range(300):
        tokens = [
            rng.choice(FUZZ_TOKENS + ["T{", "x", "()", f"{rng.choice(huge)}T{{"])
            for _ in range(rng.randint(1, 60))
        ]
        texts.append("".join(tokens).encode())
    texts += [
        b"T{" * 100000,
        b"(" + b"1," * 100000,
        b":" + b"a" * 100000,
        b"d" * 100000,
        b" " * 100000 + b"d",
        b"2147483647T{" * 64 + b"}" * 64,
        convoluted(64),
        convoluted(64) + b"d",
        b"2147483647T{" * 63 + b"d",
    ]
    records = run_cases(module_dir, PROBE_CHILD, [case(t) for t in texts])
    outcomes = {(r["status"], None if r["error"] is None else r["error"][0]) for r in records}
    assert outcomes <= {(0, None), (-1, "ValueError")}
    assert all(r["outstanding_after"] == 0 for r in records)
    assert records[-9]["error"] == ["ValueError", TOO_DEEP]
    assert records[-5]["status"] == 0 and records[-1]["error"] == ["ValueError", after_end("'double'")]
