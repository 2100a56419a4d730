"""The function objects behind PyIDW's methods: introspection (signatures, code
objects), the attribute rules, the instance check, and that every way of
calling arrives at the same entry point with the same arguments."""

import asyncio
import copy
import dis
import gc
import inspect
import pickle
import sys
import types
import warnings

import numpy as np
import pytest

from support import bits, child_json, run_child
from support.cases import ATTRIBUTE_WRITES, DELETE, SAME, write_id
from support.contract import FIRST_LINE, MODULE, MODULE_FILE, PARAMETERS, STRINGSOURCE, STUBS

# name, where it lives, parameters, first line, file name
FUNCTIONS = [
    *[
        (name, "type", ("self", *PARAMETERS[name]), FIRST_LINE[name], MODULE_FILE)
        for name in ("setup", "compute_jac", "compute_jac_derivs")
    ],
    *[
        (STUBS[name], "module", ("self", *PARAMETERS[name]), FIRST_LINE[STUBS[name]], STRINGSOURCE)
        for name in ("__reduce__", "__setstate__")
    ],
]
FUNCTION_IDS = [row[0] for row in FUNCTIONS]


def function_named(quelvin, name, where):
    return vars(quelvin.PyIDW)[name] if where == "type" else vars(quelvin)[name]


def bare_raise_code(name, params):
    """The code object the interpreter compiles for `def name(params): raise`."""
    namespace = {}
    exec(f"def {name}({', '.join(params)}):\n    raise\n", namespace)
    return namespace[name].__code__


@pytest.fixture
def trained(set_up):
    """A set-up instance (nx = 3, nt = 4) and two prediction points."""
    return set_up(3, 4, 1.75, seed=11, n=2)


# --- introspection ------------------------------------------------------------


@pytest.mark.parametrize("name, where, params, first_line, file_name", FUNCTIONS, ids=FUNCTION_IDS)
def test_identity_and_signature(quelvin, name, where, params, first_line, file_name):
    func = function_named(quelvin, name, where)
    assert type(func) is type(quelvin.PyIDW.setup)
    assert not isinstance(func, types.FunctionType)
    assert func.__name__ == name
    assert func.__qualname__ == f"PyIDW.{name}"
    assert func.__module__ == MODULE
    assert func.__doc__ is None
    assert func.__globals__ is vars(quelvin)
    assert func.__closure__ is None
    assert func.__defaults__ is None and func.__kwdefaults__ is None
    assert func._is_coroutine is False
    assert str(inspect.signature(func)) == f"({', '.join(params)})"
    assert repr(func) == f"<function PyIDW.{name} at {id(func):#x}>"


# The stack a bare `raise` compiles to, per interpreter version: none on 3.12; from 3.13 on
# every code object has at least one slot. A version missing here has not been checked.
BARE_RAISE_STACK_SIZE = {(3, 12): 0, (3, 13): 1}[sys.version_info[:2]]


@pytest.mark.parametrize("name, where, params, first_line, file_name", FUNCTIONS, ids=FUNCTION_IDS)
def test_code_object(quelvin, name, where, params, first_line, file_name):
    code = function_named(quelvin, name, where).__code__
    assert isinstance(code, types.CodeType)
    assert code is function_named(quelvin, name, where).__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (len(params), 0, 0)
    assert code.co_varnames == params and code.co_nlocals == len(params)
    assert code.co_firstlineno == first_line
    assert code.co_filename == file_name
    assert code.co_flags == 3 == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_name == code.co_qualname == name
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    assert code.co_stacksize == BARE_RAISE_STACK_SIZE
    assert code.co_exceptiontable == b""
    # The instructions are those the interpreter compiles for a bare `raise` as
    # the whole body: valid for it, and needing no stack, constant or name.
    reference = bare_raise_code(name, params)
    assert (
        reference.co_stacksize == BARE_RAISE_STACK_SIZE
        and reference.co_names == ()
        and reference.co_exceptiontable == b""
    )
    assert code.co_code == reference.co_code
    assert [(i.opname, i.arg) for i in dis.get_instructions(code)] == [("RESUME", 0), ("RAISE_VARARGS", 0)]

    positions = list(code.co_positions())
    assert len(positions) == len(code.co_code) // 2
    assert positions[0] == (first_line, first_line, None, None)
    for line, end_line, column, end_column in positions[1:]:
        assert line == end_line == first_line + 1
        assert isinstance(column, int) and isinstance(end_column, int) and 0 <= column < end_column
    lines = list(code.co_lines())
    assert lines[0][:1] == (0,) and lines[-1][1] == len(code.co_code)
    assert [line for _, _, line in lines] == [first_line, first_line + 1]


# Runs every code object as a function of its own, with no exception being
# handled, inside an except clause, and traced, beside the function compiled
# from the same source; prints one JSON value. A crash fails the test.
RUN_CODE_OBJECTS = """
import json, sys, types
from pelmo.surrogate_models import quelvin
from test_method_functions import FUNCTIONS, bare_raise_code, function_named

def run(code):
    try:
        types.FunctionType(code, {})(*range(code.co_argcount))
    except BaseException as exc:
        return exc
    return None

def outcome(code):
    exc = run(code)
    unhandled = [type(exc).__name__, str(exc)]
    try:
        raise LookupError("being handled")
    except LookupError as being_handled:
        exc = run(code)
        handled = [exc is being_handled, sys.exc_info()[1] is being_handled]
    events = []
    def trace(frame, event, arg):
        if frame.f_code is code:
            events.append([event, frame.f_lineno - code.co_firstlineno])
        return trace
    sys.settrace(trace)
    exc = run(code)
    sys.settrace(None)
    return {"unhandled": unhandled, "handled": handled, "traced": [type(exc).__name__, events]}

print(json.dumps({
    name: [outcome(function_named(quelvin, name, where).__code__), outcome(bare_raise_code(name, params))]
    for name, where, params, _, _ in FUNCTIONS
}))
"""


def test_code_objects_run_safely():
    results = child_json(RUN_CODE_OBJECTS)
    assert sorted(results) == sorted(FUNCTION_IDS)
    for name, (ours, compiled) in results.items():
        assert ours == compiled, name
        assert ours["unhandled"] == ["RuntimeError", "No active exception to reraise"], name
        assert ours["handled"] == [True, True], name
        # called on the header line, raising on the body line
        assert ours["traced"] == [
            "RuntimeError",
            [["call", 0], ["line", 1], ["exception", 1], ["return", 1]],
        ], name


def test_bound_signatures_drop_the_instance(PyIDW):
    model = PyIDW()
    assert str(inspect.signature(model.setup)) == "(nx, nt, p, xt)"
    assert str(inspect.signature(model.compute_jac)) == "(n, x, jac)"
    assert str(inspect.signature(model.compute_jac_derivs)) == "(n, kx, x, jac)"


@pytest.mark.parametrize("name", ["setup", "compute_jac", "compute_jac_derivs"])
def test_binding_through_instance_and_class(PyIDW, name):
    func = vars(PyIDW)[name]
    model = PyIDW()
    assert getattr(PyIDW, name) is func
    assert func.__get__(None, PyIDW) is func
    bound = getattr(model, name)
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is func and bound.__self__ is model
    assert func.__get__(model, PyIDW) == bound


@pytest.mark.parametrize("name, where", [(r[0], r[1]) for r in FUNCTIONS], ids=FUNCTION_IDS)
def test_not_coroutine_functions(quelvin, name, where):
    func = function_named(quelvin, name, where)
    model = quelvin.PyIDW()
    for candidate in (func, func.__get__(model, quelvin.PyIDW)):
        assert not asyncio.iscoroutinefunction(candidate)
        assert not inspect.iscoroutinefunction(candidate)


def test_pickling_stubs_live_in_the_module_namespace(quelvin, PyIDW):
    # (Called, they refuse: see the pickling rows of the table of calls.)
    for name in STUBS.values():
        assert name in vars(quelvin) and name not in vars(PyIDW)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_by_reference(PyIDW, protocol):
    func = PyIDW.setup
    assert func.__reduce__() == "PyIDW.setup"
    data = pickle.dumps(func, protocol)
    # A reference: the module path and the qualified name (dotted from protocol 4 on,
    # a getattr chain before), nothing of the object itself.
    assert MODULE.encode() in data
    assert (b"PyIDW.setup" in data) if protocol >= 4 else (b"PyIDW" in data and b"setup" in data)
    assert pickle.loads(data) is func


def test_copies_are_the_function_itself(PyIDW):
    assert copy.copy(PyIDW.compute_jac) is PyIDW.compute_jac
    assert copy.deepcopy(PyIDW.compute_jac) is PyIDW.compute_jac


def test_garbage_collector_sees_what_it_holds(quelvin, PyIDW):
    func = PyIDW.compute_jac
    assert gc.is_tracked(func)
    referents = gc.get_referents(func)
    for held in (vars(quelvin), func.__code__, func.__qualname__):
        assert any(r is held for r in referents)


def test_type_is_closed(PyIDW):
    kind = type(PyIDW.setup)
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        type("Derived", (kind,), {})


# --- attribute rules ----------------------------------------------------------

RESTORED = [
    "__name__",
    "__qualname__",
    "__module__",
    "__doc__",
    "__dict__",
    "__defaults__",
    "__kwdefaults__",
    "__annotations__",
]


@pytest.fixture
def scratch_function(PyIDW):
    """PyIDW.compute_jac, with its writable attributes put back afterwards."""
    func = PyIDW.compute_jac
    saved = {name: getattr(func, name) for name in RESTORED}
    saved["__dict__"] = dict(saved["__dict__"])
    yield func
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, value in saved.items():
            setattr(func, name, value)


@pytest.mark.parametrize(
    "attribute, value, outcome, warning",
    ATTRIBUTE_WRITES,
    ids=[write_id(a, v) for a, v, _, _ in ATTRIBUTE_WRITES],
)
def test_attribute_writes(scratch_function, attribute, value, outcome, warning):
    func = scratch_function
    before = getattr(func, attribute)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if isinstance(outcome, tuple):
            error, message = outcome
            with pytest.raises(error) as info:
                if value is DELETE:
                    delattr(func, attribute)
                else:
                    setattr(func, attribute, value)
            if message is not None:
                assert str(info.value) == message
            after = getattr(func, attribute)
            assert after is before or after == before
        else:
            if value is DELETE:
                delattr(func, attribute)
            else:
                setattr(func, attribute, value)
            expected = value if outcome is SAME else outcome
            after = getattr(func, attribute)
            assert after is expected if outcome is SAME else after == expected
    categories = [w.category for w in caught]
    assert categories == ([warning] if warning else [])
    if warning:
        assert caught[0].filename == __file__


def test_lazily_created_dicts_persist(scratch_function):
    func = scratch_function
    func.__annotations__["n"] = int
    assert func.__annotations__ == {"n": int}
    func.custom_tag = "kept"
    assert func.__dict__["custom_tag"] == "kept"
    assert func.__dict__ is func.__dict__


def test_defaults_as_error_are_not_stored(scratch_function):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            scratch_function.__defaults__ = (None,)
        with pytest.raises(RuntimeWarning):
            scratch_function.__kwdefaults__ = {"jac": None}
    assert scratch_function.__defaults__ is None and scratch_function.__kwdefaults__ is None


def test_stored_defaults_do_not_change_binding(scratch_function, trained):
    model, x = trained
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scratch_function.__defaults__ = (np.zeros(8),)
        scratch_function.__kwdefaults__ = {"jac": np.zeros(8)}
    for call in (lambda: model.compute_jac(2, x), lambda: type(model).compute_jac(model, 2, x)):
        with pytest.raises(TypeError) as info:
            call()
        assert "compute_jac()" in str(info.value) and "3 positional arguments (2 given)" in str(info.value)


# --- calls --------------------------------------------------------------------


@pytest.mark.parametrize("name, where", [(r[0], r[1]) for r in FUNCTIONS], ids=FUNCTION_IDS)
def test_a_call_needs_a_positional_argument(quelvin, name, where):
    func = function_named(quelvin, name, where)
    model = quelvin.PyIDW()
    for call in (lambda: func(), lambda: func(self=model), lambda: type(func).__call__(func)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"{name}() needs an argument"


def test_first_argument_must_be_an_instance():
    # Run apart: reaching the entry point with a foreign object would use its
    # memory as a PyIDW instance.
    proc = run_child(
        """
        import sys, numpy as np
        from pelmo.surrogate_models import quelvin
        P = quelvin.PyIDW

        class Spy:
            used = []
            def __index__(self):
                Spy.used.append("index")
                return 2
            def __float__(self):
                Spy.used.append("float")
                return 2.0

        class Sub(P):
            pass

        x, jac, spy = np.zeros(6), np.full(8, 7.0), Spy()
        counts = [sys.getrefcount(o) for o in (x, jac, spy)]
        funcs = [P.setup, P.compute_jac, P.compute_jac_derivs,
                 quelvin.__reduce_fernic__, quelvin.__setstate_fernic__]
        for func in funcs:
            for bad in (object(), None, P, 3, np.zeros(3), Spy()):
                for call in (lambda: func(bad, spy, spy, x, jac), lambda: func(bad, n=spy, x=x, jac=jac),
                             lambda: type(func).__call__(func, bad, spy, spy, x, jac)):
                    try:
                        call()
                    except TypeError as e:
                        assert func.__name__ in str(e) and type(bad).__name__ in str(e), str(e)
                    else:
                        raise AssertionError("accepted " + repr(bad))
        assert Spy.used == [], Spy.used
        assert (jac == 7.0).all()
        assert [sys.getrefcount(o) for o in (x, jac, spy)] == counts
        sub = Sub()
        assert P.setup(sub, 1, 2, 2.0, np.array([0.0, 1.0])) is None
        assert Spy.used == []
        print("ok")
        """
    )
    assert proc.stdout.split() == ["ok"]


def _paths(model, func):
    """Every way of calling `func` on `model`, each taking (args, kwargs)."""
    bound = func.__get__(model, type(model))
    name = func.__name__
    return {
        "instance": lambda a, k: getattr(model, name)(*a, **k),
        "class": lambda a, k: func(model, *a, **k),
        "bound method": lambda a, k: bound(*a, **k),
        "tp_call": lambda a, k: type(func).__call__(func, model, *a, **k),
        "call wrapper": lambda a, k: func.__call__(model, *a, **k),
        "descriptor": lambda a, k: type(func).__get__(func, model)(*a, **k),
    }


PARAMS = {"compute_jac": ("n", "x", "jac"), "compute_jac_derivs": ("n", "kx", "x", "jac")}

# method, how many leading parameters go by position (the rest by keyword), keywords reversed
JAC_CALLS = [
    ("compute_jac", 3, False),
    ("compute_jac", 1, False),
    ("compute_jac", 0, True),
    ("compute_jac_derivs", 4, False),
    ("compute_jac_derivs", 2, True),
    ("compute_jac_derivs", 0, True),
]


@pytest.mark.parametrize("name, n_positional, reverse", JAC_CALLS)
def test_every_call_path_gives_the_same_result(PyIDW, trained, name, n_positional, reverse):
    model, x = trained
    params = PARAMS[name]
    values = {"n": 2, "kx": 1, "x": x}
    reference = np.empty(8)
    getattr(model, name)(*[values.get(p, reference) for p in params])
    x_before = x.copy()
    for path, call in _paths(model, vars(PyIDW)[name]).items():
        jac = np.full(8, np.nan)
        values["jac"] = jac
        args = [values[p] for p in params[:n_positional]]
        keywords = list(params[n_positional:])
        if reverse:
            keywords.reverse()
        assert call(args, {k: values[k] for k in keywords}) is None, path
        assert np.array_equal(bits(jac), bits(reference)), path
    assert np.array_equal(bits(x), bits(x_before))


@pytest.mark.parametrize(
    "args, kwargs", [((1,), {}), ((1, None, None, None), {}), ((1,), {"x": None, "n": 1}), ((), {"bogus": 1})]
)
def test_binding_errors_read_the_same_on_every_path(PyIDW, args, kwargs):
    model = PyIDW()
    messages = set()
    for call in _paths(model, PyIDW.compute_jac).values():
        with pytest.raises(TypeError) as info:
            call(args, kwargs)
        messages.add(str(info.value))
    assert len(messages) == 1
    (message,) = messages
    assert message.startswith("compute_jac()") and "needs an argument" not in message


def test_keyword_dict_with_non_str_key_is_refused(PyIDW, trained, test_module_path):
    probe = test_module_path("call_probe")
    model, x = trained
    jac = np.full(8, 3.0)
    func = PyIDW.compute_jac
    calls = [
        lambda: probe.tp_call(func, (model, 2, x, jac), {1: 2}),
        lambda: probe.tp_call(func, (model, 2, x), {"jac": jac, 1: 2}),
        lambda: type(func).__call__(func, model, 2, x, jac, **{1: 2}),
        lambda: func(model, 2, x, jac, **{1: 2}),
    ]
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "keywords must be strings"
    assert (jac == 3.0).all()

    class Key(str):
        pass

    assert probe.tp_call(func, (model, 2, x), {Key("jac"): jac}) is None
    assert not (jac == 3.0).any()


def test_ordinary_call_from_c_reaches_the_method(PyIDW, trained, test_module_path):
    probe = test_module_path("call_probe")
    model, x = trained
    expected, jac = np.empty(8), np.empty(8)
    model.compute_jac(2, x, expected)
    assert probe.tp_call(PyIDW.compute_jac, (model, 2), {"x": x, "jac": jac}) is None
    assert np.array_equal(bits(jac), bits(expected))
    with pytest.raises(TypeError, match=r"^compute_jac\(\) needs an argument$"):
        probe.tp_call(PyIDW.compute_jac, (), None)


def test_vector_call_with_arguments_offset(PyIDW, trained, test_module_path):
    probe = test_module_path("call_probe")
    model, x = trained
    func = PyIDW.compute_jac_derivs
    assert probe.has_vectorcall(func)
    expected, jac = np.empty(8), np.empty(8)
    model.compute_jac_derivs(2, 0, x, expected)
    assert probe.vectorcall_with_offset(func, (model, 2, 0, x, jac), None) == (None, True)
    assert np.array_equal(bits(jac), bits(expected))
    jac[:] = 0
    assert probe.vectorcall_with_offset(func, (model, 2, x, jac, 0), ("x", "jac", "kx")) == (None, True)
    assert np.array_equal(bits(jac), bits(expected))
    with pytest.raises(TypeError, match=r"^compute_jac_derivs\(\) needs an argument$"):
        probe.vectorcall_with_offset(func, (), None)
    with pytest.raises(TypeError, match=r"^compute_jac_derivs\(\) needs an argument$"):
        probe.vectorcall_with_offset(func, (model, 2, 0, x, jac), ("self", "n", "kx", "x", "jac"))


def test_method_call_skips_the_bound_method(PyIDW):
    # The interpreter calls `obj.method(...)` straight through a descriptor
    # flagged as a method descriptor; without the flag it would build a bound
    # method per call.
    method_descriptor_flag = 1 << 17
    assert type(PyIDW.setup).__flags__ & method_descriptor_flag
