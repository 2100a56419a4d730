"""Traceback frames that failures inside the module add, and the translation of
native exceptions raised while an instance's kernel is constructed.

The frame of every failing call of the table of calls (support/cases.py) is checked here; the
tests below cover what the table cannot show: the frames' globals and code objects, the out-of-memory
path, module initialisation and the construction of the kernel."""

import os
import pickle
import sys
import textwrap

import numpy as np
import pytest

from support import cases, child_json, hostile
from support.contract import FIRST_LINE, INIT, MODULE, MODULE_FILE, QUALIFIED, method_frame
from support.frames import MODULE_FILES
from support.sanitized import OUT_OF_MEMORY, not_sanitized


def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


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


@pytest.mark.parametrize("case", [c for c in cases.CASES if c.frame is not None], ids=lambda case: case.id)
def test_failure_carries_the_frame_of_its_row(case_outcomes, case):
    """One failing function adds one frame, the last entry of the traceback (seen through the
    frame's code object and through extract_tb), unless the error came from Python code the
    module called (a hostile object's __int__, __eq__ or __buffer__)."""
    result = case_outcomes[case.id]
    assert "crashed" not in result, result
    assert result["frames"] == ([list(case.frame)] if case.frame else [])
    if case.frame:
        innermost = result["last"][0]
        if innermost[1] in MODULE_FILES:
            assert result["last"] == [list(case.frame)] * 2
        else:
            assert innermost[1] == hostile.__file__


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


@not_sanitized(OUT_OF_MEMORY)
def test_setup_out_of_memory_becomes_memory_error_with_the_setup_frame():
    # A real allocation failure in the release build: the address space is
    # capped just above what the process uses, then setup copies 160 MB.
    result = child_json("""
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
    assert result == ["MemoryError", "std::bad_alloc", *method_frame("setup", later=True), "RuntimeError"]


# --------------------------------------------------------------------------
# Module initialisation, in child interpreters

CHILD_HELPERS = """
import json, sys
from support.frames import MODULE_FILES, frames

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
    return child_json(CHILD_HELPERS + textwrap.dedent(code), **kwargs)


@pytest.fixture
def fake_numpy(tmp_path):
    package = tmp_path / "numpy"
    package.mkdir()
    (package / "__init__.py").write_text("")
    return tmp_path


def test_failed_numpy_binding_has_the_init_frame_at_line_1_across_failed_imports(fake_numpy):
    # A numpy without its core module fails the C-API gate; a real numpy
    # without ndarray fails the type imports: the same row both times.
    result = run_child(
        f"""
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
    """,
        path_first=[fake_numpy],
    )
    init_frame = [[INIT, MODULE_FILE, 1]]
    assert result["first"][1] == init_frame
    assert result["second"] == ["AttributeError", init_frame]
    assert result["first_is_last"] == INIT
    assert result["same_code"] is True
    assert result["later"] == [list(method_frame("setup", later=True))]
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
    result = run_child(
        textwrap.dedent(STEP_17_FAILURE)
        + textwrap.dedent("""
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
    """)
    )
    # From 3.13 on the import system itself raises the flag's error for a loaded module (3.12
    # takes it as "not initialising"), so the first import of numpy, in the NumPy binding at
    # line 1, fails with the binding's ImportError.
    error, line = {(3, 12): ("ValueError", 3), (3, 13): ("ImportError", 1)}[sys.version_info[:2]]
    assert result["first"] == [error, [[INIT, MODULE_FILE, line]]]
    assert result["second"] == [[INIT, MODULE_FILE, line]]
    assert result["same_code"] is True
    # The line is cached for the initialisation; __setstate_fernic__ (at line 3) still names itself.
    assert result["later"] == [list(method_frame("__setstate__"))]
    assert result["later_is_last"] == QUALIFIED + "__setstate_fernic__"
    assert result["later_code_differs"] is True


# Steps 18 to 20 fail when storing the function object in the type's dict calls
# a __set_name__ that raises; the function-object type gets one after a first
# failed import (which created the type) and loses it before the last import.
SET_NAME_FAILURE = """
    import builtins, gc, numpy
    memory_error = builtins.MemoryError
    del builtins.MemoryError  # the lookups in builtins fail, after the type's creation
    import_failure()
    builtins.MemoryError = memory_error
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


@pytest.mark.parametrize("method", ["setup", "compute_jac", "compute_jac_derivs"])
def test_failed_method_function_step_has_its_init_frame_and_the_method_keeps_its_name(method):
    line = FIRST_LINE[method]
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


def test_native_exceptions_during_construction_are_translated(hooks_build):
    kinds = [kind for kind, _, _ in TRANSLATIONS]
    result = run_child(
        f"""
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
    """,
        path_first=[hooks_build],
    )
    cinit = [QUALIFIED + "__cinit__", MODULE_FILE, FIRST_LINE["__cinit__"]]
    for kind, error, message in TRANSLATIONS:
        expected = [error, message, [cinit], cinit]
        assert result[kind] == {"each": [expected] * 3, "same_code": True, "no_instance_kept": True}, kind
    assert result["unset"] == "PyIDW"


def test_version_warning_as_error_carries_no_frame(hooks_build):
    result = run_child(
        """
        import warnings
        exc = import_failure()
        print(json.dumps([type(exc).__name__, str(exc), frames(exc)]))
    """,
        path_first=[hooks_build],
        args=["-W", "error::RuntimeWarning"],
        env=dict(os.environ, QUELVIN_TEST_RUNTIME_VERSION=f"0x03{sys.version_info.minor + 1:02x}00f0"),
    )
    built = f"3.{sys.version_info.minor}"
    assert result == [
        "RuntimeWarning",
        f"compile time Python version {built} of module '{MODULE}' does not match runtime version 3.{sys.version_info.minor + 1}",
        [],
    ]


def test_the_release_build_has_no_test_switches():
    env = dict(
        os.environ, QUELVIN_TEST_CONSTRUCTION_FAILURE="bad_alloc", QUELVIN_TEST_RUNTIME_VERSION="0x030d00f0"
    )
    result = run_child(
        """
        import warnings
        warnings.simplefilter("error")
        from pelmo.surrogate_models import quelvin
        print(json.dumps(type(quelvin.PyIDW()).__name__))
    """,
        env=env,
    )
    assert result == "PyIDW"
