"""The failure-path operations one by one, through a probe module compiled with
the module's own traceback_frames.cpp and python_primitives.cpp: exception
matching, raising, quiet attribute lookup, and the traceback frames with their
code-object cache."""

import abc
import builtins
import textwrap
import traceback
import types

import pytest

from support import build_test_module, child_json, load_test_module
from support.contract import REFUSAL


@pytest.fixture(scope="module")
def probe():
    return load_test_module("failure_paths_probe")


def run_probe_script(code):
    """Runs code in a child with a fresh cache; the code prints one JSON value."""
    code = "import failure_paths_probe as probe\n" + textwrap.dedent(code)
    return child_json(code, path_first=[build_test_module("failure_paths_probe")])


# --------------------------------------------------------------------------
# exception_matches


class VirtualBase(Exception, metaclass=abc.ABCMeta):
    pass


class Registered(Exception):
    pass


VirtualBase.register(Registered)


class Both(KeyError, ValueError):
    pass


MATCH_CASES = [
    (ValueError, ValueError, True),
    (UnicodeDecodeError, ValueError, True),
    (ValueError, UnicodeError, False),
    (Both, ValueError, True),
    (Both, LookupError, True),
    (KeyboardInterrupt, Exception, False),
    (KeyboardInterrupt, BaseException, True),
    # except clauses ignore virtual subclasses
    (Registered, VirtualBase, False),
    (KeyError, (TypeError, LookupError), True),
    (KeyError, (TypeError, (OSError, (LookupError,))), True),
    (KeyError, (TypeError, OSError), False),
    (KeyError, (), False),
    (KeyError, (1, "x", KeyError), True),
    (ValueError("x"), ValueError, True),
    (ValueError("x"), (OSError, ValueError), True),
    (ValueError("x"), KeyError, False),
    (ValueError, int, False),
    (int, int, True),
    (int, object, False),
    (ValueError, "ValueError", False),
    (None, ValueError, False),
]


@pytest.mark.parametrize("cls, target, expected", MATCH_CASES)
def test_exception_matches_answers_as_an_except_clause(probe, cls, target, expected):
    assert probe.exception_matches(cls, target) is expected
    assert probe.given_matches(cls, target) is expected


def test_exception_matches_agrees_with_the_interpreter_over_the_builtin_hierarchy(probe):
    classes = [c for c in vars(builtins).values() if isinstance(c, type) and issubclass(c, BaseException)]
    assert len(classes) > 60
    for cls in classes:
        for target in classes:
            assert probe.exception_matches(cls, target) == probe.given_matches(cls, target), (cls, target)


# --------------------------------------------------------------------------
# raise_exception


class OddError(Exception):
    def __new__(cls, *args):
        return 42


class InitRefused(Exception):
    def __init__(self, *args):
        raise RuntimeError("init refused")


class CheckRaises(type):
    def __subclasscheck__(cls, sub):
        raise ZeroDivisionError("subclass check refused")


class Guarded(Exception, metaclass=CheckRaises):
    pass


def raised_by(probe, *args):
    with pytest.raises(BaseException) as info:
        probe.raise_exception(*args)
    return info.value


@pytest.mark.parametrize(
    "args, expected_type, expected_args",
    [
        ((ValueError,), ValueError, ()),
        ((ValueError, None), ValueError, ()),
        ((ValueError, "msg"), ValueError, ("msg",)),
        ((ValueError, (1, 2)), ValueError, (1, 2)),
        ((ValueError, ()), ValueError, ()),
        ((ValueError, ["a"]), ValueError, (["a"],)),
        ((TypeError, REFUSAL), TypeError, (REFUSAL,)),
        ((KeyError, 0), KeyError, (0,)),
    ],
)
def test_raise_exception_calls_the_class_with_the_value(probe, args, expected_type, expected_args):
    exc = raised_by(probe, *args)
    assert type(exc) is expected_type
    assert exc.args == expected_args


def test_raise_exception_with_a_foreign_exception_value_wraps_it(probe):
    value = KeyError("k")
    exc = raised_by(probe, ValueError, value)
    assert type(exc) is ValueError
    assert exc.args == (value,)


@pytest.mark.parametrize(
    "cls, value", [(LookupError, KeyError("k")), (KeyError, KeyError("k")), (Exception, Both("b"))]
)
def test_raise_exception_raises_an_instance_of_the_class_itself(probe, cls, value):
    assert raised_by(probe, cls, value) is value


def test_raise_exception_raises_an_instance_as_given(probe):
    value = Both("b")
    assert raised_by(probe, value) is value
    assert raised_by(probe, value, None) is value


@pytest.mark.parametrize(
    "args, message",
    [
        ((ValueError("a"), "b"), "instance exception may not have a separate value"),
        ((int, "x"), "raise: exception class must be a subclass of BaseException"),
        ((5,), "raise: exception class must be a subclass of BaseException"),
        ((None,), "raise: exception class must be a subclass of BaseException"),
        (
            (OddError, "x"),
            f"calling {OddError!r} should have returned an instance of BaseException, not <class 'int'>",
        ),
    ],
)
def test_raise_exception_refusals(probe, args, message):
    exc = raised_by(probe, *args)
    assert type(exc) is TypeError
    assert str(exc) == message


def test_raise_exception_keeps_errors_of_the_class_call_and_of_the_subclass_test(probe):
    exc = raised_by(probe, InitRefused, "x")
    assert type(exc) is RuntimeError and str(exc) == "init refused"
    exc = raised_by(probe, Guarded, ValueError("v"))
    assert type(exc) is ZeroDivisionError and str(exc) == "subclass check refused"


# --------------------------------------------------------------------------
# get_attribute_quiet


class Plain:
    present = "here"

    @property
    def missing_by_property(self):
        raise AttributeError("property says missing")

    @property
    def broken_property(self):
        raise ValueError("property broke")


class CustomAttributeError(AttributeError):
    pass


class Dynamic:
    def __getattr__(self, name):
        if name == "made":
            return "made up"
        if name == "custom":
            raise CustomAttributeError(name)
        if name == "broken":
            raise KeyError(name)
        raise AttributeError(name)


class Guarding:
    def __getattribute__(self, name):
        if name == "broken":
            raise LookupError(name)
        return object.__getattribute__(self, name)


def module_with_getattr():
    module = types.ModuleType("probe_target")
    module.present = 1

    def __getattr__(name):
        if name == "broken":
            raise OSError(name)
        raise AttributeError(name)

    module.__getattr__ = __getattr__
    return module


@pytest.mark.parametrize(
    "obj, name, expected",
    [
        (Plain(), "present", (True, "here")),
        (Plain(), "absent", (False, None)),
        (Plain(), "missing_by_property", (False, None)),
        (Dynamic(), "made", (True, "made up")),
        (Dynamic(), "absent", (False, None)),
        (Dynamic(), "custom", (False, None)),
        (Guarding(), "absent", (False, None)),
        (module_with_getattr(), "present", (True, 1)),
        (module_with_getattr(), "absent", (False, None)),
        (types.ModuleType("bare"), "absent", (False, None)),
        (int, "absent", (False, None)),
        (int, "__name__", (True, "int")),
        ({}, "absent", (False, None)),
    ],
)
def test_get_attribute_quiet_reports_absence_without_an_exception(probe, obj, name, expected):
    assert probe.get_attribute_quiet(obj, name) == expected


@pytest.mark.parametrize(
    "obj, name, error",
    [
        (Plain(), "broken_property", ValueError),
        (Dynamic(), "broken", KeyError),
        (Guarding(), "broken", LookupError),
        (module_with_getattr(), "broken", OSError),
    ],
)
def test_get_attribute_quiet_passes_other_errors_on(probe, obj, name, error):
    with pytest.raises(error):
        probe.get_attribute_quiet(obj, name)


# --------------------------------------------------------------------------
# add_traceback_frame


def test_frame_names_function_file_and_line(probe):
    original = RuntimeError("boom")
    exc = probe.add_frame(b"pkg.mod.Cls.method", 22, b"pkg/src/mod", original)
    assert exc is original
    tb = exc.__traceback__
    assert tb.tb_next is None
    code = tb.tb_frame.f_code
    assert (code.co_name, code.co_filename, code.co_firstlineno) == ("pkg.mod.Cls.method", "pkg/src/mod", 22)
    assert tb.tb_lineno == 22 and tb.tb_frame.f_lineno == 22
    assert tb.tb_frame.f_globals is probe.__dict__
    (entry,) = traceback.extract_tb(tb)
    assert (entry.name, entry.filename, entry.lineno) == ("pkg.mod.Cls.method", "pkg/src/mod", 22)
    assert 'File "pkg/src/mod", line 22, in pkg.mod.Cls.method' in "".join(traceback.format_exception(exc))


@pytest.mark.parametrize("line", [1, 3, 27, 4096, 2**31 - 1])
def test_frame_shows_exactly_the_given_line(probe, line):
    exc = probe.add_frame(b"f", line, b"file", KeyError("k"))
    tb = exc.__traceback__
    assert tb.tb_lineno == line
    assert tb.tb_frame.f_lineno == line
    assert traceback.extract_tb(tb)[-1].lineno == line


def test_frame_goes_in_front_of_an_existing_traceback(probe):
    try:
        raise LookupError("deep")
    except LookupError as caught:
        original = caught
    inner = original.__traceback__
    exc = probe.add_frame(b"outer.function", 5, b"outer/file", original)
    assert exc.__traceback__.tb_next is inner
    assert traceback.extract_tb(exc.__traceback__)[0].name == "outer.function"


def test_frame_without_a_pending_exception_does_nothing(probe):
    assert probe.add_frame(b"f", 9, b"file", None) is None


def test_failing_code_object_creation_replaces_the_exception(probe):
    before = probe.cache_state()
    exc = probe.add_frame(b"bad\xffname", 41, b"file", KeyError("k"))
    assert type(exc) is UnicodeDecodeError
    assert exc.__traceback__ is None
    assert probe.cache_state() == before


def test_cache_keeps_one_sorted_entry_per_function_file_and_line():
    result = run_probe_script("""
        import json
        rows = [(b"f", 5, b"a"), (b"f", 3, b"a"), (b"f", 9, b"a"), (b"g", 3, b"a"),
                (b"f", 3, b"b"), (b"f", 1, b"a"), (b"f", 7, b"a")]
        first = [probe.add_frame(*row, KeyError(0)).__traceback__.tb_frame.f_code for row in rows]
        again = [probe.add_frame(*row, KeyError(0)).__traceback__.tb_frame.f_code for row in reversed(rows)]
        count, capacity, entries = probe.cache_state()
        print(json.dumps({
            "count": count, "capacity": capacity,
            "lines": [line for line, code in entries],
            "line_matches_code": all(code.co_firstlineno == line for line, code in entries),
            "reused": all(a is b for a, b in zip(first, reversed(again))),
            "distinct": len({id(c) for c in first}),
            "keys": sorted((c.co_name, c.co_firstlineno, c.co_filename) for c in first),
            "cached": sorted(id(code) for _, code in entries) == sorted(id(c) for c in first),
        }))
    """)
    assert result == {
        "count": 7,
        "capacity": 64,
        "lines": [1, 3, 3, 3, 5, 7, 9],
        "line_matches_code": True,
        "reused": True,
        "distinct": 7,
        "cached": True,
        "keys": [
            ["f", 1, "a"],
            ["f", 3, "a"],
            ["f", 3, "b"],
            ["f", 5, "a"],
            ["f", 7, "a"],
            ["f", 9, "a"],
            ["g", 3, "a"],
        ],
    }


def test_line_zero_is_never_cached():
    result = run_probe_script("""
        import json
        a = probe.add_frame(b"f", 0, b"file", KeyError(0)).__traceback__
        b = probe.add_frame(b"f", 0, b"file", KeyError(0)).__traceback__
        print(json.dumps([a.tb_lineno, a.tb_frame.f_code is b.tb_frame.f_code, probe.cache_state()[0]]))
    """)
    assert result == [0, False, 0]


def test_cache_grows_in_steps_of_64_and_finds_every_entry():
    result = run_probe_script("""
        import json, random
        rng = random.Random(7)
        keys = [(b"fn%d" % (i % 3), 1 + i // 3, b"file") for i in range(150)]
        rng.shuffle(keys)
        capacities = []
        codes = {}
        for key in keys:
            codes[key] = probe.add_frame(*key, KeyError(0)).__traceback__.tb_frame.f_code
            capacities.append(probe.cache_state()[1])
        hits = all(probe.add_frame(*key, KeyError(0)).__traceback__.tb_frame.f_code is codes[key]
                   for key in keys)
        count, capacity, entries = probe.cache_state()
        lines = [line for line, _ in entries]
        print(json.dumps({"count": count, "capacity": capacity, "sorted": lines == sorted(lines),
                          "steps": sorted(set(capacities)), "hits": hits,
                          "at_65": capacities[64], "at_64": capacities[63]}))
    """)
    assert result == {
        "count": 150,
        "capacity": 192,
        "sorted": True,
        "steps": [64, 128, 192],
        "hits": True,
        "at_64": 64,
        "at_65": 128,
    }


def test_cache_allocation_failures_are_silent():
    result = run_probe_script("""
        import json
        size = probe.ENTRY_SIZE
        # The first allocation of the entry array fails: the frame is still added.
        probe.refuse_allocations((64 * size,))
        first = probe.add_frame(b"f", 1, b"file", KeyError(0))
        refused_first = probe.refuse_allocations()
        state_after_refusal = probe.cache_state()[:2]
        second = probe.add_frame(b"f", 1, b"file", KeyError(0))
        rebuilt = second.__traceback__.tb_frame.f_code is not first.__traceback__.tb_frame.f_code
        for line in range(2, 65):
            probe.add_frame(b"f", line, b"file", KeyError(0))
        full = probe.cache_state()[:2]
        # Growing the full array fails: the old entries stay and are still found.
        probe.refuse_allocations((128 * size,))
        grown = probe.add_frame(b"f", 65, b"file", KeyError(0))
        refused_growth = probe.refuse_allocations()
        state_after_growth_refusal = probe.cache_state()[:2]
        kept = probe.add_frame(b"f", 1, b"file", KeyError(0)).__traceback__.tb_frame.f_code \
            is second.__traceback__.tb_frame.f_code
        probe.add_frame(b"f", 65, b"file", KeyError(0))
        print(json.dumps({
            "first": [type(first).__name__, first.__traceback__.tb_lineno, refused_first],
            "after_refusal": state_after_refusal, "rebuilt": rebuilt, "full": full,
            "grown": [type(grown).__name__, grown.__traceback__.tb_lineno, refused_growth],
            "after_growth_refusal": state_after_growth_refusal, "kept": kept,
            "final": probe.cache_state()[:2],
        }))
    """)
    assert result == {
        "first": ["KeyError", 1, 1],
        "after_refusal": [0, 0],
        "rebuilt": True,
        "full": [64, 64],
        "grown": ["KeyError", 65, 1],
        "after_growth_refusal": [64, 64],
        "kept": True,
        "final": [65, 128],
    }
