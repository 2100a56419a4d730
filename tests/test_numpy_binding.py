"""The NumPy compatibility gate and the type objects imported with size checks.

Import-time cases run in child interpreters with a fake ``numpy`` package first
on ``sys.path``. The fake's C-API table is built with ctypes: only the three
slots the gate reads (C ABI version, byte order, feature version) are filled,
every other slot is null, so a module that used any other part of NumPy's C
API would crash the child instead of passing.
"""

from __future__ import annotations

import array
import gc
import json
import os
import shutil
import sys
import textwrap
import types
import warnings
from pathlib import Path

import numpy
import pytest

from support import (
    BUILD_DIR,
    build_test_module,
    child_json,
    load_test_module,
    run_child,
)
from support.environments import index_environment

GATE_MESSAGE = "numpy.core.multiarray failed to import"
SIZE_MESSAGE = (
    "{}.{} size changed, may indicate binary incompatibility. Expected {} from C header, got {} from PyObject"
)

# Instance sizes the fake NumPy's types get by default: exactly the expected ones.
NUMPY_TYPE_SIZES = {
    "dtype": 32,
    "flatiter": 2632,
    "broadcast": 560,
    "ndarray": 96,
    "generic": 16,
    "number": 16,
    "integer": 16,
    "signedinteger": 16,
    "unsignedinteger": 16,
    "inexact": 16,
    "floating": 16,
    "complexfloating": 16,
    "flexible": 16,
    "character": 16,
    "ufunc": 232,
}

NUMPY_ABI = 0x02000000
FEATURE_1_23 = 0x10
LITTLE, BIG, UNKNOWN_ORDER = 1, 2, 0

# Written into the fake package as numpy/_fake_capi.py.
FAKE_CAPI = '''
import ctypes

calls = []
ready = []
_keep = []

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)


def table_capsule(abi, feature, order, name=None):
    """A capsule over a C-API table that reports the given versions and byte order."""
    def reporter(kind, fn_type, value):
        def report():
            calls.append(kind)
            return value
        return fn_type(report)

    abi_fn = reporter("abi", ctypes.CFUNCTYPE(ctypes.c_uint), abi)
    order_fn = reporter("order", ctypes.CFUNCTYPE(ctypes.c_int), order)
    feature_fn = reporter("feature", ctypes.CFUNCTYPE(ctypes.c_uint), feature)
    table = (ctypes.c_void_p * 212)()
    table[0] = ctypes.cast(abi_fn, ctypes.c_void_p)
    table[210] = ctypes.cast(order_fn, ctypes.c_void_p)
    table[211] = ctypes.cast(feature_fn, ctypes.c_void_p)
    _keep.extend([abi_fn, order_fn, feature_fn, table, name])
    return _capsule_new(ctypes.addressof(table), name, None)
'''

FAKE_INIT = '''
def sized(name, size, **namespace):
    """A class of the given instance size, made of pointer-sized slots."""
    assert size >= 16 and size % 8 == 0
    namespace.setdefault("__slots__", tuple(f"_s{i}" for i in range((size - 16) // 8)))
    return type(name, (), {"__module__": "numpy", "__qualname__": name, **namespace})


class _DoubleBuffer:
    """Instances view a double array through the buffer protocol."""
    def __init__(self, values):
        from array import array
        self._s0 = array("d", values)

    def __buffer__(self, flags):
        return memoryview(self._s0)


for _name, _size in @SIZES@.items():
    globals()[_name] = sized(_name, _size)
ndarray = sized("ndarray", 96, __init__=_DoubleBuffer.__init__, __buffer__=_DoubleBuffer.__buffer__)
'''

GOOD_CORE = f"from numpy._fake_capi import table_capsule\n_ARRAY_API = table_capsule({NUMPY_ABI}, {FEATURE_1_23}, {LITTLE})\n"


def write_fake_numpy(
    root: Path,
    *,
    core: str | None = GOOD_CORE,
    old_core: str | None = None,
    init_extra: str = "",
    init: str | None = None,
) -> Path:
    """Writes a fake ``numpy`` package under ``root``.

    ``core`` is the source of numpy._core._multiarray_umath and ``old_core`` that
    of numpy.core._multiarray_umath; None leaves the module out.
    """
    package = root / "numpy"
    package.mkdir(parents=True)
    (package / "_fake_capi.py").write_text(FAKE_CAPI)
    source = FAKE_INIT.replace("@SIZES@", repr(NUMPY_TYPE_SIZES)) if init is None else init
    (package / "__init__.py").write_text(source + textwrap.dedent(init_extra))
    for folder, text in (("_core", core), ("core", old_core)):
        if text is not None:
            (package / folder).mkdir()
            (package / folder / "__init__.py").write_text("")
            (package / folder / "_multiarray_umath.py").write_text(textwrap.dedent(text))
    return root


CHILD = """
import json, sys, warnings
{before}
report = {{"raised": None}}
with warnings.catch_warnings(record=True) as caught:
    if not sys.warnoptions:
        warnings.simplefilter("always")
    try:
        import pelmo.surrogate_models.quelvin as quelvin
    except BaseException as exc:
        report.update(raised=type(exc).__name__, message=str(exc),
                      context=repr(exc.__context__), cause=repr(exc.__cause__))
report["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
_fake_capi = sys.modules.get("numpy._fake_capi")
# The checks reached, in order (a failing check may read its slot again for its message).
report["calls"] = list(dict.fromkeys(_fake_capi.calls)) if _fake_capi else []
report["ready"] = _fake_capi.ready if _fake_capi else []
report["modules"] = sorted(m for m in sys.modules if m.startswith("numpy"))
{after}
print(json.dumps(report))
"""


def import_module(root: Path, *, before: str = "", after: str = "", args=(), path=()) -> dict:
    """Imports the module in a child with the fake NumPy at ``root``; returns the child's report."""
    code = CHILD.format(before=textwrap.dedent(before), after=textwrap.dedent(after))
    return child_json(code, path_first=(root, *path), args=args)


def assert_gate_refused(report: dict) -> None:
    assert report["raised"] == "ImportError"
    assert report["message"].startswith(GATE_MESSAGE)
    # The failing check's own exception is replaced, not chained.
    assert report["context"] == "None" and report["cause"] == "None"


def assert_imported_silently(report: dict) -> None:
    assert report["raised"] is None, report
    assert report["warnings"] == []


# --- the C-API gate -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "abi, feature, order, calls",
    [
        pytest.param(NUMPY_ABI + 1, FEATURE_1_23, LITTLE, ["abi"], id="newer-abi"),
        # Compared unsigned: a signed comparison would let this one through.
        pytest.param(0x80000000, FEATURE_1_23, LITTLE, ["abi"], id="abi-with-top-bit"),
        pytest.param(NUMPY_ABI, FEATURE_1_23 - 1, LITTLE, ["abi", "feature"], id="feature-below-1.23"),
        pytest.param(NUMPY_ABI, FEATURE_1_23, BIG, ["abi", "feature", "order"], id="big-endian"),
        pytest.param(
            NUMPY_ABI, FEATURE_1_23, UNKNOWN_ORDER, ["abi", "feature", "order"], id="order-undetermined"
        ),
        pytest.param(NUMPY_ABI, FEATURE_1_23, 3, ["abi", "feature", "order"], id="order-unknown-value"),
    ],
)
def test_gate_refuses_incompatible_tables_checking_in_order(tmp_path, abi, feature, order, calls):
    core = (
        f"from numpy._fake_capi import table_capsule\n_ARRAY_API = table_capsule({abi}, {feature}, {order})\n"
    )
    report = import_module(write_fake_numpy(tmp_path, core=core))
    assert_gate_refused(report)
    assert report["calls"] == calls


@pytest.mark.parametrize(
    "abi, feature",
    [
        pytest.param(NUMPY_ABI, FEATURE_1_23, id="2.0-abi-1.23-features"),
        pytest.param(0x01000009, FEATURE_1_23, id="1.x-abi"),
        pytest.param(0, FEATURE_1_23, id="abi-zero"),
        pytest.param(NUMPY_ABI, 0x16, id="newer-features"),
    ],
)
def test_gate_admits_compatible_tables(tmp_path, abi, feature):
    core = f"from numpy._fake_capi import table_capsule\n_ARRAY_API = table_capsule({abi}, {feature}, {LITTLE})\n"
    report = import_module(write_fake_numpy(tmp_path, core=core), args=("-W", "error"))
    assert_imported_silently(report)
    assert report["calls"] == ["abi", "feature", "order"]


@pytest.fixture(scope="module")
def capsule_subclass_path():
    return build_test_module("capsule_subclass")


CAPSULE_CASES = {
    "missing": "",
    "not-a-capsule": "_ARRAY_API = object()\n",
    "named-capsule": (
        "from numpy._fake_capi import table_capsule\n"
        f"_ARRAY_API = table_capsule({NUMPY_ABI}, {FEATURE_1_23}, {LITTLE}, b'numpy._core._multiarray_umath._ARRAY_API')\n"
    ),
    # A capsule subclass cannot be made from Python (the capsule type is not an
    # acceptable base); a test extension retypes a good capsule to one.
    "capsule-subclass": (
        "import capsule_subclass\n"
        "from numpy._fake_capi import table_capsule\n"
        f"_ARRAY_API = capsule_subclass.as_subclass(table_capsule({NUMPY_ABI}, {FEATURE_1_23}, {LITTLE}))\n"
        "from numpy._fake_capi import _capsule_new\n"
        "capsule = type(_capsule_new(1, None, None))\n"
        "assert type(_ARRAY_API) is not capsule and isinstance(_ARRAY_API, capsule)\n"
    ),
    # A capsule cannot be created over a null pointer; clear the pointer of a
    # good one in place.
    "null-table": (
        "import ctypes\n"
        "from numpy._fake_capi import table_capsule\n"
        f"_ARRAY_API = table_capsule({NUMPY_ABI}, {FEATURE_1_23}, {LITTLE})\n"
        "get = ctypes.pythonapi.PyCapsule_GetPointer\n"
        "get.restype, get.argtypes = ctypes.c_void_p, (ctypes.py_object, ctypes.c_char_p)\n"
        "pointer = ctypes.c_void_p.from_address(id(_ARRAY_API) + 16)\n"
        "assert pointer.value == get(_ARRAY_API, None)\n"
        "pointer.value = None\n"
    ),
}


@pytest.mark.parametrize("case", list(CAPSULE_CASES))
def test_gate_refuses_a_missing_or_wrong_array_api(tmp_path, capsule_subclass_path, case):
    core = CAPSULE_CASES[case] + "from numpy import _fake_capi\n_fake_capi.ready.append(__name__)\n"
    report = import_module(write_fake_numpy(tmp_path, core=core), path=(capsule_subclass_path,))
    assert report["ready"] == ["numpy._core._multiarray_umath"]
    assert_gate_refused(report)
    assert report["calls"] == []


def test_gate_falls_back_to_the_old_core_name_when_the_new_one_is_absent(tmp_path):
    report = import_module(write_fake_numpy(tmp_path, core=None, old_core=GOOD_CORE), args=("-W", "error"))
    assert_imported_silently(report)
    assert "numpy.core._multiarray_umath" in report["modules"]
    assert "numpy._core" not in report["modules"]


@pytest.mark.parametrize(
    "raising",
    [
        "raise ModuleNotFoundError('no new core', name='numpy._core._multiarray_umath')",
        "class Missing(ModuleNotFoundError): pass\nraise Missing('no new core')",
    ],
    ids=["ModuleNotFoundError", "subclass"],
)
def test_gate_falls_back_after_module_not_found_raised_by_the_new_core(tmp_path, raising):
    report = import_module(write_fake_numpy(tmp_path, core=raising, old_core=GOOD_CORE))
    assert_imported_silently(report)
    assert "numpy.core._multiarray_umath" in report["modules"]


@pytest.mark.parametrize(
    "raising",
    ["raise ImportError('broken new core')", "raise RuntimeError('broken new core')"],
    ids=["ImportError", "RuntimeError"],
)
def test_gate_does_not_retry_after_another_failure_of_the_new_core(tmp_path, raising):
    report = import_module(write_fake_numpy(tmp_path, core=raising, old_core=GOOD_CORE))
    assert_gate_refused(report)
    assert "broken" not in report["message"]
    assert "numpy.core._multiarray_umath" not in report["modules"]
    assert report["calls"] == []


def test_gate_refuses_when_no_core_module_exists(tmp_path):
    assert_gate_refused(import_module(write_fake_numpy(tmp_path, core=None, old_core=None)))


def test_gate_refuses_a_numpy_package_that_fails_to_import(tmp_path):
    root = write_fake_numpy(tmp_path, init="raise RuntimeError('numpy is broken')\n")
    assert_gate_refused(import_module(root))


# --- the type table at import --------------------------------------------------------------------


def test_fake_numpy_with_expected_sizes_imports_silently_and_ndarray_is_the_array_type(tmp_path):
    after = """
        from array import array
        import numpy
        model = quelvin.PyIDW()
        model.setup(1, 2, 2.0, numpy.ndarray([0.0, 1.0]))
        jac = numpy.ndarray([0.0, 0.0])
        model.compute_jac(1, numpy.ndarray([1.0]), jac)
        report["jac"] = list(jac._s0)
        try:
            model.compute_jac(1, array("d", [1.0]), jac)
        except TypeError as exc:
            report["refused"] = str(exc)
    """
    report = import_module(write_fake_numpy(tmp_path), after=after, args=("-W", "error"))
    assert_imported_silently(report)
    # The one-hot row of a prediction point on training point 1.
    assert report["jac"] == [0.0, 1.0]
    assert report["refused"].startswith("Argument 'x' has incorrect type")


@pytest.mark.parametrize(
    "change, error, message",
    [
        ("del ufunc", "AttributeError", "module 'numpy' has no attribute 'ufunc'"),
        ("ufunc = 3", "TypeError", "numpy.ufunc is not a type object"),
        ("ndarray = sized('ndarray', 88)", "ValueError", SIZE_MESSAGE.format("numpy", "ndarray", 96, 88)),
        (
            "flatiter = sized('flatiter', 2624)",
            "ValueError",
            SIZE_MESSAGE.format("numpy", "flatiter", 2632, 2624),
        ),
        # The first refused row ends the import: dtype (row 5) before ufunc (row 19).
        ("del dtype\nufunc = 3", "AttributeError", "module 'numpy' has no attribute 'dtype'"),
    ],
    ids=["missing", "not-a-type", "ndarray-too-small", "flatiter-too-small", "first-failure-wins"],
)
def test_refused_numpy_types_fail_the_import(tmp_path, change, error, message):
    report = import_module(write_fake_numpy(tmp_path, init_extra=change))
    assert (report["raised"], report["message"]) == (error, message)


@pytest.mark.parametrize(
    "name, size", [("ndarray", 104), ("dtype", 88), ("broadcast", 816), ("ufunc", 240), ("flatiter", 2640)]
)
def test_larger_types_in_accept_rows_are_silent(tmp_path, name, size):
    report = import_module(
        write_fake_numpy(tmp_path, init_extra=f"{name} = sized({name!r}, {size})"), args=("-W", "error")
    )
    assert_imported_silently(report)


@pytest.mark.parametrize("name", ["generic", "number", "floating", "character"])
def test_larger_types_in_warn_rows_warn_and_fail_when_warnings_are_errors(tmp_path, name):
    root = write_fake_numpy(tmp_path, init_extra=f"{name} = sized({name!r}, 24)")
    message = SIZE_MESSAGE.format("numpy", name, 16, 24)
    report = import_module(root)
    assert report["raised"] is None
    assert report["warnings"] == [["RuntimeWarning", message]]
    report = import_module(root, args=("-W", "error"))
    assert (report["raised"], report["message"]) == ("RuntimeWarning", message)


# Rows 1 to 4 come from the running interpreter; a child replaces them in place.
BUILTIN_ROW_CASES = {
    "type-too-small": (
        # Still usable as type() by the import system, but only 16 bytes large.
        "_type = builtins.type\n"
        "class FakeType:\n"
        "    def __new__(cls, *args):\n"
        "        return _type(*args)\n"
        "builtins.type = FakeType\n",
        "ValueError",
        SIZE_MESSAGE.format("builtins", "type", {(3, 12): 920, (3, 13): 928}[sys.version_info[:2]], 16),
    ),
    "bool-missing": ("del builtins.bool", "AttributeError", "module 'builtins' has no attribute 'bool'"),
    "complex-not-a-type": ("builtins.complex = 3j", "TypeError", "builtins.complex is not a type object"),
    "bool-too-small": (
        "builtins.bool = type('bool', (), {})",
        "ValueError",
        SIZE_MESSAGE.format("builtins", "bool", 32, 16),
    ),
    # Basic size 33, item size 1 counted as 8: large enough, and the warning
    # names the basic size alone.
    "bool-larger-with-items": (
        "class bool(bytes): pass\nbuiltins.bool = bool",
        "RuntimeWarning",
        SIZE_MESSAGE.format("builtins", "bool", 32, 33),
    ),
    "complex-larger": (
        "builtins.complex = type('complex', (), {'__slots__': ('re', 'im', 'extra')})",
        "RuntimeWarning",
        SIZE_MESSAGE.format("builtins", "complex", 32, 40),
    ),
    # Basic size 24, item size 8: exactly 32.
    "complex-with-items": ("class complex(tuple): pass\nbuiltins.complex = complex", None, None),
    "array-not-a-type": (
        "import array\narray.array = 'array'",
        "TypeError",
        "array.array is not a type object",
    ),
    "array-too-small": (
        "import array\narray.array = type('array', (), {'__slots__': tuple('abcde')})",
        "ValueError",
        SIZE_MESSAGE.format("array", "array", 64, 56),
    ),
    "array-larger": (
        "import array\nclass Bigger(array.array): __slots__ = ('extra',)\narray.array = Bigger",
        "RuntimeWarning",
        SIZE_MESSAGE.format("array", "array", 64, 72),
    ),
}


@pytest.mark.parametrize("case", list(BUILTIN_ROW_CASES))
def test_interpreter_type_rows(tmp_path, case):
    change, error, message = BUILTIN_ROW_CASES[case]
    report = import_module(
        write_fake_numpy(tmp_path), before="import builtins\n" + change, args=("-W", "error")
    )
    if error is None:
        assert_imported_silently(report)
    else:
        assert (report["raised"], report["message"]) == (error, message)


def test_type_modules_are_imported_through_the_import_system_row_by_row(tmp_path):
    before = """
        import builtins
        seen = []
        _import = builtins.__import__
        def recording_import(name, *args, **kwargs):
            seen.append(name)
            return _import(name, *args, **kwargs)
        builtins.__import__ = recording_import
    """
    after = """
        # From the gate's core-module import on; the modules' own imports are left out.
        seen = seen[seen.index("numpy._core._multiarray_umath"):]
        report["imports"] = [name for name in seen if name in {"numpy._core._multiarray_umath", "builtins", "array", "numpy"}]
    """
    report = import_module(write_fake_numpy(tmp_path), before=before, after=after)
    assert_imported_silently(report)
    assert report["imports"] == [
        "numpy._core._multiarray_umath",
        "builtins",
        "builtins",
        "builtins",
        "array",
        "numpy",
    ]


# --- the operations on their own, through the probe ----------------------------------------------


@pytest.fixture(scope="module")
def probe_path():
    return build_test_module("numpy_binding_probe")


@pytest.fixture(scope="module")
def probe(probe_path):
    return load_test_module("numpy_binding_probe")


def test_rows_are_stored_as_they_are_imported_and_kept_after_a_failure(tmp_path, probe_path):
    code = """
        import json, numpy, numpy_binding_probe as probe
        names = lambda: [getattr(t, "__name__", None) for t in probe.binding()]
        report = {"before": names()}
        probe.bind_numpy_c_api()
        try:
            probe.import_numpy_types()
        except AttributeError as exc:
            report["error"] = str(exc)
        report["after_failure"] = names()
        numpy.integer = numpy.sized("integer", 16)
        probe.import_numpy_types()
        report["after_retry"] = names()
        report["numpy_rows_are_numpy_attributes"] = all(t is getattr(numpy, t.__name__) for t in probe.binding()[4:])
        print(json.dumps(report))
    """
    root = write_fake_numpy(tmp_path, init_extra="del integer")
    report = child_json(code, path_first=(root, probe_path))
    rows = ["type", "bool", "complex", "array", *NUMPY_TYPE_SIZES]
    assert report["before"] == [None] * 19
    assert report["error"] == "module 'numpy' has no attribute 'integer'"
    assert report["after_failure"] == rows[:10] + [None] * 9
    assert report["after_retry"] == rows
    assert report["numpy_rows_are_numpy_attributes"]


class Slots32:
    __slots__ = ("a", "b")


assert (Slots32.__basicsize__, Slots32.__itemsize__) == (32, 0)
assert (bool.__basicsize__, bool.__itemsize__) == (24, 4)
assert (bytes.__basicsize__, bytes.__itemsize__) == (33, 1)
assert (tuple.__basicsize__, tuple.__itemsize__) == (24, 8)


@pytest.mark.parametrize(
    "cls, expected, counted",
    [
        pytest.param(bool, 32, None, id="bool-24+4-counts-as-32"),
        pytest.param(bool, 30, None, id="item-size-raised-to-expected-mod-8"),
        pytest.param(bool, 31, None, id="item-size-raised-to-7"),
        pytest.param(bool, 33, 28, id="remainder-1-leaves-item-size"),
        pytest.param(bool, 37, 29, id="remainder-5"),
        pytest.param(bytes, 40, None, id="bytes-33+1-counts-as-41"),
        pytest.param(bytes, 42, 35, id="bytes-remainder-2"),
        pytest.param(tuple, 33, 32, id="larger-item-size-kept"),
        pytest.param(Slots32, 40, 32, id="no-items-nothing-added"),
        pytest.param(Slots32, 32, None, id="exact"),
    ],
)
def test_size_rule_counts_items_as_written(probe, cls, expected, counted):
    module = types.SimpleNamespace(T=cls)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if counted is None:
            assert probe.import_type_checked(module, "fakemod", "T", expected, True) is cls
        else:
            with pytest.raises(ValueError) as caught:
                probe.import_type_checked(module, "fakemod", "T", expected, True)
            assert str(caught.value) == SIZE_MESSAGE.format("fakemod", "T", expected, counted)


@pytest.mark.parametrize(
    "cls, expected, basic",
    [(Slots32, 24, 32), (bool, 16, 24), (bytes, 32, 33)],
    ids=["larger", "items-not-counted", "odd-basic-size"],
)
def test_larger_basic_size_warns_only_in_warn_rows(probe, cls, expected, basic):
    module = types.SimpleNamespace(T=cls)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert probe.import_type_checked(module, "fakemod", "T", expected, False) is cls
        assert caught == []
        assert probe.import_type_checked(module, "fakemod", "T", expected, True) is cls
    assert [(w.category, str(w.message)) for w in caught] == [
        (RuntimeWarning, SIZE_MESSAGE.format("fakemod", "T", expected, basic))
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^fakemod.T size changed"):
            probe.import_type_checked(module, "fakemod", "T", expected, True)


def test_lookup_failures_and_message_names(probe):
    module = types.SimpleNamespace(T=3, **{"t" * 300: 3})
    with pytest.raises(AttributeError, match="has no attribute 'U'"):
        probe.import_type_checked(module, "fakemod", "U", 16, True)
    with pytest.raises(TypeError) as caught:
        probe.import_type_checked(module, "fakemod", "T", 16, True)
    assert str(caught.value) == "fakemod.T is not a type object"
    # Names are cut at 200 characters; module_name is used for the message only.
    with pytest.raises(TypeError) as caught:
        probe.import_type_checked(module, "m" * 300, "t" * 300, 16, True)
    assert str(caught.value) == "m" * 200 + "." + "t" * 200 + " is not a type object"


def test_references_are_balanced_on_every_outcome(probe):
    module = types.SimpleNamespace(T=Slots32, N=3)
    calls = [("T", 32), ("T", 40), ("N", 16), ("missing", 16), ("T", 24)]
    # Cycles left by earlier tests (tracebacks of the pytest.raises above) may
    # hold the class; collected during the loop, they would read as a release.
    gc.collect()
    before = sys.getrefcount(Slots32), sys.getrefcount(module.N)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for _ in range(1000):
            for name, expected in calls:
                try:
                    probe.import_type_checked(module, "fakemod", name, expected, True)
                except (ValueError, TypeError, AttributeError, RuntimeWarning):
                    pass
    gc.collect()
    assert (sys.getrefcount(Slots32), sys.getrefcount(module.N)) == before


# --- the real NumPy --------------------------------------------------------------------------------

REAL_ROWS = (
    type,
    bool,
    complex,
    array.array,
    numpy.dtype,
    numpy.flatiter,
    numpy.broadcast,
    numpy.ndarray,
    numpy.generic,
    numpy.number,
    numpy.integer,
    numpy.signedinteger,
    numpy.unsignedinteger,
    numpy.inexact,
    numpy.floating,
    numpy.complexfloating,
    numpy.flexible,
    numpy.character,
    numpy.ufunc,
)


def test_real_numpy_binds_every_row_to_the_very_type_silently(probe):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert probe.bind_numpy_c_api() is None
        assert probe.import_numpy_types() is None
    bound = probe.binding()
    assert len(bound) == len(REAL_ROWS)
    assert all(got is want for got, want in zip(bound, REAL_ROWS)), bound


def test_real_numpy_module_import_is_silent_under_warnings_as_errors():
    proc = run_child(
        """
        import numpy, pelmo.surrogate_models.quelvin as quelvin
        model = quelvin.PyIDW()
        model.setup(1, 2, 2.0, numpy.array([0.0, 1.0]))
        jac = numpy.zeros(2)
        model.compute_jac(1, numpy.array([1.0]), jac)
        assert jac.tolist() == [0.0, 1.0], jac
        class Sub(numpy.ndarray):
            pass
        model.compute_jac(1, numpy.array([0.0]).view(Sub), jac)
        assert jac.tolist() == [1.0, 0.0], jac
        """,
        args=("-W", "error"),
    )
    assert (proc.stdout, proc.stderr) == ("", "")


# --- a real NumPy 1.26 in a second environment -----------------------------------------------------

NUMPY1_VENV = BUILD_DIR / "numpy-1.26-venv"
NUMPY1_REQUIREMENT = "numpy==1.26.*"


@pytest.fixture(scope="session")
def numpy1_python() -> Path:
    """The Python of a cached venv with NumPy 1.26 (and nothing of this project) installed."""
    return index_environment(NUMPY1_VENV, [NUMPY1_REQUIREMENT])


@pytest.fixture
def installed_package_only(tmp_path, quelvin) -> Path:
    """A folder holding a copy of the built package alone, without this environment's NumPy."""
    package = Path(quelvin.__file__).resolve().parents[1]
    assert package.name == "pelmo"
    target = tmp_path / "site"
    shutil.copytree(package, target / "pelmo", ignore=shutil.ignore_patterns("__pycache__"))
    return target


NUMPY1_CODE = """
import json, sys
{before}
import numpy
import pelmo.surrogate_models.quelvin as quelvin
xt = numpy.array([0.0, 0.0, 1.0, 0.5, 0.25, 2.0, 3.0, -1.0])
x = numpy.array([0.5, 0.5, 1.0, 0.5, -2.0, 0.125])
model = quelvin.PyIDW()
model.setup(2, 4, 1.5, xt)
jac = numpy.empty(12)
model.compute_jac(3, x, jac)
derivs = numpy.empty(12)
model.compute_jac_derivs(3, 1, x, derivs)
print(json.dumps({{
    "numpy": numpy.__version__,
    "np": quelvin.np is numpy,
    "core": sorted(m for m in sys.modules if m.endswith("_multiarray_umath")),
    "jac": jac.tobytes().hex(),
    "derivs": derivs.tobytes().hex(),
}}))
"""

# NumPy 1.26.4 ships a numpy._core stub that re-exports the old core module;
# earlier 1.x releases have the core under the old name only.
HIDE_NEW_CORE = """
class HideNewCore:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy._core" or name.startswith("numpy._core."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, HideNewCore())
"""


@pytest.fixture(scope="module")
def computed_with_numpy2():
    report = child_json(NUMPY1_CODE.format(before=""))
    assert report["numpy"].startswith("2.")
    return report


@pytest.mark.parametrize("layout", ["as-installed", "old-core-name-only"])
def test_runs_with_numpy_1_26(numpy1_python, installed_package_only, computed_with_numpy2, layout):
    code = NUMPY1_CODE.format(before=HIDE_NEW_CORE if layout == "old-core-name-only" else "")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    proc = run_child(
        code,
        python=numpy1_python,
        args=("-W", "error"),
        path_first=[installed_package_only],
        env=env,
        cwd=installed_package_only,
    )
    assert proc.stderr == ""
    report = json.loads(proc.stdout)
    assert report["numpy"].startswith("1.26.")
    assert report["np"]
    if layout == "old-core-name-only":
        assert report["core"] == ["numpy.core._multiarray_umath"]
    # The same computation with NumPy 2 gives the same bits.
    assert (report["jac"], report["derivs"]) == (computed_with_numpy2["jac"], computed_with_numpy2["derivs"])
