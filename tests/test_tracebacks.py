"""Traceback frames that failures inside the module add, and the translation of
native exceptions raised while an instance's kernel is constructed."""

import copy
import os
import json
import pickle
import sys
import textwrap
import traceback

import numpy as np
import pytest

from sanitized import OUT_OF_MEMORY, not_sanitized
from support import run_python
from variant_build import build_variant

MODULE_FILE = "pelmo/src/idw/quelvin"
STRINGSOURCE = "<stringsource>"
QUALIFIED = "pelmo.surrogate_models.quelvin.PyIDW."
INIT = "init pelmo.surrogate_models.quelvin"
REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def module_frames(exc):
    """(function, file, line) of every frame of the module in the traceback."""
    return [
        (s.name, s.filename, s.lineno)
        for s in traceback.extract_tb(exc.__traceback__)
        if s.filename in (MODULE_FILE, STRINGSOURCE)
    ]


def assert_last_frame(exc, function, file, line):
    tb = last_entry(exc)
    code = tb.tb_frame.f_code
    assert (code.co_name, code.co_filename, tb.tb_lineno) == (function, file, line)
    last = traceback.extract_tb(exc.__traceback__)[-1]
    assert (last.name, last.filename, last.lineno) == (function, file, line)
    # One failing function adds one frame.
    assert module_frames(exc) == [(function, file, line)]


def failure_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def doubles(*values):
    return np.array(values, dtype=np.float64)


@pytest.fixture
def model(quelvin):
    m = quelvin.PyIDW()
    m.setup(2, 3, 2.0, doubles(0, 0, 1, 0, 0, 1))
    return m


def readonly(array):
    array.setflags(write=False)
    return array


def twice(array):
    return array, array


# (description, call on a set-up model, exception type, function, line); file is the module's.
METHOD_ROWS = [
    ("setup: nx not an integer", lambda m: m.setup("2", 3, 2.0, doubles(1)), TypeError, "setup", 22),
    ("setup: nt out of range", lambda m: m.setup(2, 2**40, 2.0, doubles(1)), OverflowError, "setup", 22),
    ("setup: p not a number", lambda m: m.setup(2, 3, "p", doubles(1)), TypeError, "setup", 22),
    ("setup: missing argument", lambda m: m.setup(2, 3, 2.0), TypeError, "setup", 22),
    ("setup: unknown keyword", lambda m: m.setup(2, 3, 2.0, xt=doubles(1), q=1), TypeError, "setup", 22),
    ("setup: xt of float32", lambda m: m.setup(1, 1, 2.0, np.ones(1, np.float32)), ValueError, "setup", 22),
    ("setup: xt two-dimensional", lambda m: m.setup(1, 1, 2.0, np.ones((1, 1))), ValueError, "setup", 22),
    ("setup: xt with a step", lambda m: m.setup(1, 2, 2.0, np.ones(4)[::2]), ValueError, "setup", 22),
    ("setup: xt empty", lambda m: m.setup(1, 1, 2.0, np.empty(0)), IndexError, "setup", 23),
    ("setup: xt None", lambda m: m.setup(1, 1, 2.0, None), IndexError, "setup", 23),
    ("setup: negative nx", lambda m: m.setup(-1, 1, 2.0, doubles(1)), ValueError, "setup", 23),
    ("setup: xt too short", lambda m: m.setup(2, 2, 2.0, doubles(1, 2)), ValueError, "setup", 23),
    ("compute_jac: n a string", lambda m: m.compute_jac("1", doubles(0, 0), np.zeros(3)), TypeError,
     "compute_jac", 24),
    ("compute_jac: too many arguments", lambda m: m.compute_jac(1, None, None, None), TypeError,
     "compute_jac", 24),
    ("compute_jac: x of int64", lambda m: m.compute_jac(1, np.zeros(2, np.int64), np.zeros(3)), ValueError,
     "compute_jac", 24),
    ("compute_jac: jac read-only", lambda m: m.compute_jac(1, doubles(0, 0), readonly(np.zeros(3))),
     ValueError, "compute_jac", 24),
    ("compute_jac: x is jac", lambda m: m.compute_jac(1, *twice(np.zeros(3))), ValueError, "compute_jac", 24),
    ("compute_jac: x None", lambda m: m.compute_jac(1, None, np.zeros(3)), IndexError, "compute_jac", 25),
    ("compute_jac: jac empty", lambda m: m.compute_jac(1, doubles(0, 0), np.empty(0)), IndexError,
     "compute_jac", 25),
    ("compute_jac: jac too short", lambda m: m.compute_jac(2, doubles(0, 0, 1, 1), np.zeros(3)), ValueError,
     "compute_jac", 25),
    ("compute_jac_derivs: kx a string", lambda m: m.compute_jac_derivs(1, "0", doubles(0, 0), np.zeros(3)),
     TypeError, "compute_jac_derivs", 26),
    ("compute_jac_derivs: n too large", lambda m: m.compute_jac_derivs(2**31, 0, doubles(0, 0), np.zeros(3)),
     OverflowError, "compute_jac_derivs", 26),
    ("compute_jac_derivs: jac of float32",
     lambda m: m.compute_jac_derivs(1, 0, doubles(0, 0), np.zeros(3, np.float32)), ValueError,
     "compute_jac_derivs", 26),
    ("compute_jac_derivs: x is jac", lambda m: m.compute_jac_derivs(1, 0, *twice(np.zeros(3))), ValueError,
     "compute_jac_derivs", 26),
    ("compute_jac_derivs: x None", lambda m: m.compute_jac_derivs(1, 0, None, np.zeros(3)), IndexError,
     "compute_jac_derivs", 27),
    ("compute_jac_derivs: kx outside nx", lambda m: m.compute_jac_derivs(1, 2, doubles(0, 0), np.zeros(3)),
     ValueError, "compute_jac_derivs", 27),
]


@pytest.mark.parametrize("call, error, function, line", [row[1:] for row in METHOD_ROWS],
                         ids=[row[0] for row in METHOD_ROWS])
def test_method_failure_ends_with_its_frame(model, call, error, function, line):
    exc = failure_of(lambda: call(model))
    assert type(exc) is error
    assert_last_frame(exc, QUALIFIED + function, MODULE_FILE, line)


@pytest.mark.parametrize("method, line", [("compute_jac", 25), ("compute_jac_derivs", 27)])
def test_compute_before_setup_ends_with_the_extent_line(quelvin, method, line):
    m = quelvin.PyIDW()
    args = (1, doubles(0, 0), np.zeros(3)) if method == "compute_jac" else (1, 0, doubles(0, 0), np.zeros(3))
    exc = failure_of(lambda: getattr(m, method)(*args))
    assert type(exc) is RuntimeError
    assert_last_frame(exc, QUALIFIED + method, MODULE_FILE, line)


# Failures that add no frame of the module.
FRAMELESS = [
    ("compute_jac: x a list", lambda m: m.compute_jac(1, [0.0, 0.0], np.zeros(3))),
    ("compute_jac: jac a memoryview", lambda m: m.compute_jac(1, doubles(0, 0), memoryview(np.zeros(3)))),
    ("setup: xt a tuple", lambda m: m.setup(1, 1, 2.0, (1.0,))),
    ("compute_jac_derivs: jac a list", lambda m: m.compute_jac_derivs(1, 0, doubles(0, 0), [0.0] * 3)),
    ("__reduce__ with a positional argument", lambda m: m.__reduce__(1)),
    ("__reduce__ with a keyword", lambda m: m.__reduce__(protocol=2)),
    ("unbound setup without an instance", lambda m: type(m).setup(object(), 1, 1, 2.0, doubles(1))),
]


@pytest.mark.parametrize("call", [row[1] for row in FRAMELESS], ids=[row[0] for row in FRAMELESS])
def test_failures_outside_the_frame_table_add_no_frame(model, call):
    exc = failure_of(lambda: call(model))
    assert type(exc) is TypeError
    assert module_frames(exc) == []


@pytest.mark.parametrize(
    "refuse",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda m: m.__reduce__(), lambda m: m.__reduce_ex__(2)],
    ids=["pickle", "copy", "deepcopy", "__reduce__", "__reduce_ex__"],
)
def test_pickling_refusal_has_the_reduce_frame(model, refuse):
    exc = failure_of(lambda: refuse(model))
    assert type(exc) is TypeError
    assert exc.args == (REFUSAL,)
    assert_last_frame(exc, QUALIFIED + "__reduce_fernic__", STRINGSOURCE, 2)


@pytest.mark.parametrize(
    "args, line, message",
    [
        ((), 3, None),
        ((1, 2), 3, None),
        (({"state": 1},), 4, REFUSAL),
        ((None,), 4, REFUSAL),
    ],
)
def test_setstate_frames(model, args, line, message):
    exc = failure_of(lambda: model.__setstate__(*args))
    assert type(exc) is TypeError
    if message is not None:
        assert exc.args == (message,)
    assert_last_frame(exc, QUALIFIED + "__setstate_fernic__", STRINGSOURCE, line)


def test_frames_have_the_module_namespace_as_globals(quelvin, model):
    for call in (lambda: model.setup("x", 1, 1.0, None), lambda: pickle.dumps(model)):
        assert last_entry(failure_of(call)).tb_frame.f_globals is quelvin.__dict__


def test_failures_on_one_row_share_one_code_object(quelvin, model):
    other = quelvin.PyIDW()
    codes = [
        last_entry(failure_of(call)).tb_frame.f_code
        for call in (
            lambda: model.setup("2", 3, 2.0, None),
            lambda: model.setup(2, 3, 2.0),
            lambda: other.setup(2, 3, 2.0, np.ones(1, np.int8)),
        )
    ]
    assert codes[0] is codes[1] is codes[2]
    extent = last_entry(failure_of(lambda: model.setup(1, 1, 2.0, None))).tb_frame.f_code
    assert extent is not codes[0]
    assert extent.co_name == codes[0].co_name


def test_subclass_instances_get_the_same_frames(quelvin):
    class Derived(quelvin.PyIDW):
        pass

    d = Derived()
    assert_last_frame(failure_of(lambda: d.compute_jac(1, None, None)), QUALIFIED + "compute_jac", MODULE_FILE, 25)
    assert_last_frame(failure_of(lambda: pickle.dumps(d)), QUALIFIED + "__reduce_fernic__", STRINGSOURCE, 2)


def test_repeated_failures_do_not_leak(model):
    x = doubles(0, 0)
    jac = readonly(np.zeros(3))
    before = [sys.getrefcount(o) for o in (x, jac)]
    for _ in range(200):
        failure_of(lambda: model.compute_jac(1, x, jac))
        failure_of(lambda: pickle.dumps(model))
    assert [sys.getrefcount(o) for o in (x, jac)] == before


@not_sanitized(OUT_OF_MEMORY)
def test_setup_out_of_memory_becomes_memory_error_with_the_setup_frame():
    # A real allocation failure in the release build: the address space is
    # capped just above what the process uses, then setup copies 160 MB.
    proc = run_python("""
        import json, resource, traceback
        import numpy as np
        from pelmo.surrogate_models import quelvin
        m = quelvin.PyIDW()
        xt = np.ones(20_000_000)
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + 64 * 2**20, hard))
        try:
            m.setup(1, 20_000_000, 2.0, xt)
        except MemoryError as e:
            exc = e
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        last = traceback.extract_tb(exc.__traceback__)[-1]
        try:
            m.compute_jac(1, np.zeros(1), np.zeros(1))
        except RuntimeError as e:
            after = type(e).__name__
        print(json.dumps([type(exc).__name__, str(exc), last.name, last.filename, last.lineno, after]))
    """)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [
        "MemoryError", "std::bad_alloc", QUALIFIED + "setup", MODULE_FILE, 23, "RuntimeError"]


# --------------------------------------------------------------------------
# Module initialisation, in child interpreters

CHILD_HELPERS = """
import json, sys, traceback
MODULE_FILES = ("pelmo/src/idw/quelvin", "<stringsource>")

def frames(exc):
    return [[s.name, s.filename, s.lineno] for s in traceback.extract_tb(exc.__traceback__)
            if s.filename in MODULE_FILES]

def last_code(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code

def module_code(exc):
    tb = exc.__traceback__
    codes = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in MODULE_FILES:
            codes.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    (code,) = codes
    return code

def import_failure():
    sys.modules.pop("pelmo.surrogate_models.quelvin", None)
    try:
        import pelmo.surrogate_models.quelvin
    except BaseException as exc:
        return exc
    raise AssertionError("the import succeeded")
"""


def run_child(code, **kwargs):
    proc = run_python(CHILD_HELPERS + textwrap.dedent(code), **kwargs)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture
def fake_numpy(tmp_path):
    package = tmp_path / "numpy"
    package.mkdir()
    (package / "__init__.py").write_text("")
    return tmp_path


def test_failed_numpy_binding_has_the_init_frame_at_line_1_across_failed_imports(fake_numpy):
    # A numpy without its core module fails the C-API gate; a real numpy
    # without ndarray fails the type imports: the same row both times.
    result = run_child(f"""
        first = import_failure()
        for name in [n for n in sys.modules if n == "numpy" or n.startswith("numpy.")]:
            del sys.modules[name]
        sys.path.remove({str(fake_numpy)!r})
        import numpy
        ndarray = numpy.ndarray
        del numpy.ndarray
        second = import_failure()
        numpy.ndarray = ndarray
        import pelmo.surrogate_models.quelvin as q
        m = q.PyIDW()
        try:
            m.setup(1, 1, 1.0, None)
        except IndexError as e:
            later = e
        print(json.dumps({{
            "first": [type(first).__name__, frames(first)], "second": [type(second).__name__, frames(second)],
            "same_code": module_code(first) is module_code(second),
            "later": frames(later), "later_code_differs": module_code(later) is not module_code(first),
            "first_is_last": last_code(first).co_name,
        }}))
    """, path_first=[fake_numpy])
    init_frame = [[INIT, MODULE_FILE, 1]]
    assert result["first"][1] == init_frame
    assert result["second"] == ["AttributeError", init_frame]
    assert result["first_is_last"] == INIT
    assert result["same_code"] is True
    assert result["later"] == [[QUALIFIED + "setup", MODULE_FILE, 23]]
    assert result["later_code_differs"] is True


STEP_17_FAILURE = """
    import numpy
    spec = numpy.__spec__
    # The truth test of this flag raises. The import system takes such an error
    # as "not initialising" (so the type imports still find numpy); the module's
    # own check of the already loaded numpy fails on it.
    spec._initializing = numpy.array([1, 2])
"""


def test_failed_numpy_import_has_the_init_frame_at_line_3_and_a_later_row_keeps_its_names():
    result = run_child(textwrap.dedent(STEP_17_FAILURE) + textwrap.dedent("""
        first = import_failure()
        second = import_failure()
        del spec._initializing
        import pelmo.surrogate_models.quelvin as q
        m = q.PyIDW()
        try:
            m.__setstate__()
        except TypeError as e:
            later = e
        print(json.dumps({
            "first": [type(first).__name__, frames(first)], "second": frames(second),
            "same_code": last_code(first) is last_code(second),
            "later": frames(later), "later_is_last": last_code(later).co_name,
            "later_code_differs": last_code(later) is not last_code(first),
        }))
    """))
    assert result["first"] == ["ValueError", [[INIT, MODULE_FILE, 3]]]
    assert result["second"] == [[INIT, MODULE_FILE, 3]]
    assert result["same_code"] is True
    # Line 3 is cached for the initialisation; __setstate_fernic__ at line 3 still names itself.
    assert result["later"] == [[QUALIFIED + "__setstate_fernic__", STRINGSOURCE, 3]]
    assert result["later_is_last"] == QUALIFIED + "__setstate_fernic__"
    assert result["later_code_differs"] is True


# Steps 18 to 20 fail when storing the function object in the type's dict calls
# a __set_name__ that raises; the function-object type gets one after a first
# failed import (which created the type) and loses it before the last import.
SET_NAME_FAILURE = """
    import gc, numpy
    spec = numpy.__spec__
    spec._initializing = numpy.array([1, 2])  # the numpy import fails: step 17
    import_failure()
    del spec._initializing
    (function_type,) = [t for t in object.__subclasses__()
                        if t.__module__ == "pelmo.surrogate_models.quelvin" and t.__name__ != "PyIDW"]
    raw = gc.get_referents(function_type.__dict__)[0]

    def refuse(self, owner, name):
        if name == {method!r}:
            raise LookupError("refused " + name)

    raw["__set_name__"] = refuse
    sys._clear_type_cache()
    first = import_failure()
    del raw["__set_name__"]
    sys._clear_type_cache()
    import pelmo.surrogate_models.quelvin as q
    try:
        getattr(q.PyIDW(), {method!r})()
    except TypeError as e:
        later = e
    print(json.dumps({{
        "first": [type(first).__name__, str(first), frames(first)],
        "later": frames(later), "later_code_differs": last_code(later) is not module_code(first),
    }}))
"""


@pytest.mark.parametrize("method, line", [("setup", 22), ("compute_jac", 24), ("compute_jac_derivs", 26)])
def test_failed_method_function_step_has_its_init_frame_and_the_method_keeps_its_name(method, line):
    result = run_child(textwrap.dedent(SET_NAME_FAILURE).format(method=method))
    assert result["first"] == ["LookupError", "refused " + method, [[INIT, MODULE_FILE, line]]]
    # The line is cached for the initialisation; the method's own failure there names itself.
    assert result["later"] == [[QUALIFIED + method, MODULE_FILE, line]]
    assert result["later_code_differs"] is True


# --------------------------------------------------------------------------
# The test-hooks build: native exceptions during kernel construction

TEXT = "construction refused \u00e9 by the test hook"

TRANSLATIONS = [
    ("bad_alloc", "MemoryError", "std::bad_alloc"),
    ("bad_array_new_length", "MemoryError", "std::bad_array_new_length"),
    ("bad_cast", "TypeError", "std::bad_cast"),
    ("bad_typeid", "TypeError", "std::bad_typeid"),
    ("domain_error", "ValueError", TEXT),
    ("invalid_argument", "ValueError", TEXT),
    # libstdc++ appends the error category to an ios_base::failure's text.
    ("ios_base::failure", "OSError", TEXT + ": iostream error"),
    ("out_of_range", "IndexError", TEXT),
    ("overflow_error", "OverflowError", TEXT),
    ("range_error", "ArithmeticError", TEXT),
    ("underflow_error", "ArithmeticError", TEXT),
    ("length_error", "RuntimeError", TEXT),
    ("logic_error", "RuntimeError", TEXT),
    ("runtime_error", "RuntimeError", TEXT),
    ("exception", "RuntimeError", "std::exception"),
    ("int", "RuntimeError", "Unknown exception"),
    ("foreign", "RuntimeError", "Unknown exception"),
    ("python-pending", "LookupError", "set before the native failure"),
]


@pytest.fixture(scope="module")
def hooks_build():
    return build_variant("test-hooks", "-DQUELVIN_TEST_HOOKS")


def test_native_exceptions_during_construction_are_translated(hooks_build):
    kinds = [kind for kind, _, _ in TRANSLATIONS]
    result = run_child(f"""
        import os
        from pelmo.surrogate_models import quelvin
        assert quelvin.__file__.startswith({str(hooks_build)!r})

        class Derived(quelvin.PyIDW):
            pass

        results = {{}}
        for kind in {kinds!r}:
            os.environ["QUELVIN_TEST_CONSTRUCTION_FAILURE"] = kind
            refs = sys.getrefcount(Derived)
            outcome = []
            for cls in (quelvin.PyIDW, Derived, quelvin.PyIDW):
                try:
                    made = cls(1, k=2)
                except BaseException as exc:
                    tb = exc.__traceback__
                    while tb.tb_next is not None:
                        tb = tb.tb_next
                    code = tb.tb_frame.f_code
                    outcome.append([type(exc).__name__, str(exc), frames(exc),
                                    [code.co_name, code.co_filename, tb.tb_lineno], code])
                else:
                    outcome.append(["returned", type(made).__name__])
            results[kind] = {{
                "each": [o[:4] for o in outcome],
                "same_code": outcome[0][4] is outcome[1][4] is outcome[2][4],
                "no_instance_kept": sys.getrefcount(Derived) == refs,
            }}
        os.environ["QUELVIN_TEST_CONSTRUCTION_FAILURE"] = ""
        results["unset"] = type(quelvin.PyIDW()).__name__
        print(json.dumps(results))
    """, path_first=[hooks_build])
    cinit = [QUALIFIED + "__cinit__", MODULE_FILE, 19]
    for kind, error, message in TRANSLATIONS:
        expected = [error, message, [cinit], cinit]
        assert result[kind] == {"each": [expected] * 3, "same_code": True, "no_instance_kept": True}, kind
    assert result["unset"] == "PyIDW"


def test_version_warning_as_error_carries_no_frame(hooks_build):
    result = run_child("""
        import warnings
        exc = import_failure()
        print(json.dumps([type(exc).__name__, str(exc), frames(exc)]))
    """, path_first=[hooks_build], args=["-W", "error::RuntimeWarning"],
        env=dict(os.environ, QUELVIN_TEST_RUNTIME_VERSION="0x030d00f0"))
    assert result == [
        "RuntimeWarning",
        "compile time Python version 3.12 of module 'pelmo.surrogate_models.quelvin' does not match runtime "
        "version 3.13",
        [],
    ]


def test_the_release_build_has_no_test_switches():
    env = dict(os.environ, QUELVIN_TEST_CONSTRUCTION_FAILURE="bad_alloc", QUELVIN_TEST_RUNTIME_VERSION="0x030d00f0")
    result = run_child("""
        import warnings
        warnings.simplefilter("error")
        from pelmo.surrogate_models import quelvin
        print(json.dumps(type(quelvin.PyIDW()).__name__))
    """, env=env)
    assert result == "PyIDW"
