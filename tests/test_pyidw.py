"""PyIDW end to end: construction, the working methods' order of checks, the
safety refusals in front of the kernel, and the pickling refusals."""

import abc
import copy
import gc
import json
import pickle
import subprocess
import sys
import weakref

import numpy as np
import pytest

from sanitized import OUT_OF_MEMORY, not_sanitized
from support import TESTS_DIR, bits, run_python

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"



@pytest.fixture
def trained(PyIDW):
    """A set-up instance (nx = 2, nt = 3) and prediction points for it."""
    rng = np.random.default_rng(7)
    model = PyIDW()
    model.setup(2, 3, 2.5, rng.normal(size=6))
    return model, rng.normal(size=8)


def weights(model, n, x, nt):
    jac = np.empty(n * nt)
    model.compute_jac(n, x, jac)
    return jac



# --- construction -------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"k": 3}), ((1, 2), {"k": 3})])
def test_construction_ignores_arguments(PyIDW, args, kwargs):
    a, b = PyIDW(*args, **kwargs), PyIDW(*args, **kwargs)
    assert type(a) is PyIDW and a is not b


def test_subclass_with_own_init(PyIDW):
    class Model(PyIDW):
        def __init__(self, power):
            self.power = power

    m = Model(2.0)
    m.setup(1, 2, m.power, np.array([0.0, 3.0]))
    jac = np.empty(2)
    m.compute_jac(1, np.array([1.0]), jac)
    assert jac.tolist() == [0.8, 0.2]


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {"k": 3})])
def test_abstract_subclass_is_refused_by_object(PyIDW, args, kwargs):
    class Abstract(PyIDW, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def f(self): ...

    # object's creation routine sees no arguments, so it reports the abstract class
    with pytest.raises(TypeError, match="^Can't instantiate abstract class Abstract"):
        Abstract(*args, **kwargs)


def test_type_properties(PyIDW, quelvin):
    assert PyIDW.__module__ == "pelmo.surrogate_models.quelvin"
    assert PyIDW.__name__ == PyIDW.__qualname__ == "PyIDW"
    assert PyIDW.__doc__ is None
    # the object header and the kernel pointer, nothing else
    assert (PyIDW.__basicsize__, PyIDW.__itemsize__) == (object.__basicsize__ + 8, 0)
    m = PyIDW()
    assert not gc.is_tracked(m)
    with pytest.raises(AttributeError):
        m.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(m)
    assert not hasattr(m, "__dict__")


def test_dealloc_keeps_the_exception_being_handled(PyIDW):
    try:
        raise KeyError("being handled")
    except KeyError as exc:
        m = PyIDW()
        m.setup(1, 1, 2.0, np.ones(1))
        del m
        assert sys.exc_info()[1] is exc


# --- pickling refusals ----------------------------------------------------------

@pytest.mark.parametrize(
    "action",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda m: m.__reduce__(), lambda m: m.__reduce_ex__(2),
     lambda m: m.__setstate__({})],
    ids=["pickle", "copy", "deepcopy", "reduce", "reduce_ex", "setstate"],
)
def test_pickling_and_copying_are_refused(PyIDW, action):
    with pytest.raises(TypeError) as info:
        action(PyIDW())
    assert str(info.value) == REFUSAL


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.__reduce__(1), "__reduce_fernic__() takes exactly 0 positional arguments (1 given)"),
        (lambda m: m.__reduce__(1, 2), "__reduce_fernic__() takes exactly 0 positional arguments (2 given)"),
        (lambda m: m.__reduce__(protocol=2), "__reduce_fernic__() got an unexpected keyword argument 'protocol'"),
        (lambda m: m.__setstate__(), "__setstate_fernic__() takes exactly 1 positional argument (0 given)"),
        (lambda m: m.__setstate__(1, 2), "__setstate_fernic__() takes exactly 1 positional argument (2 given)"),
        (lambda m: m.__setstate__(__vorn_state=1), REFUSAL),
    ],
)
def test_pickling_stub_argument_rules(PyIDW, call, message):
    with pytest.raises(TypeError) as info:
        call(PyIDW())
    assert str(info.value) == message


def test_pickling_hooks_replace_the_dunders(PyIDW):
    assert PyIDW.__reduce__.__name__ == "__reduce_fernic__"
    assert PyIDW.__setstate__.__name__ == "__setstate_fernic__"
    assert "__reduce__" in PyIDW.__dict__ and "__setstate__" in PyIDW.__dict__
    assert "__reduce_fernic__" not in PyIDW.__dict__
    assert "__setstate_fernic__" not in PyIDW.__dict__


# The hooks run again on every import after a failed one. Between a failure in
# the numpy import (after the hooks ran) and the next import, each case below
# rewrites the type's dict; the next import then runs the hooks on that state.
# restore() puts the dict back as it was before the hooks first ran.
HOOK_RUN_CHILD = """
import gc, json, sys, traceback
import numpy
spec = numpy.__spec__
spec._initializing = numpy.array([1, 2])  # its truth test raises: the numpy import fails

def frames(exc):
    return [[s.name, s.filename, s.lineno] for s in traceback.extract_tb(exc.__traceback__)
            if s.filename == "pelmo/src/idw/quelvin"]

def try_import():
    sys.modules.pop("pelmo.surrogate_models.quelvin", None)
    try:
        import pelmo.surrogate_models.quelvin
    except Exception as exc:
        return exc

failure = try_import()
tb = failure.__traceback__
while tb.tb_frame.f_code.co_filename != "pelmo/src/idw/quelvin":
    tb = tb.tb_next
PyIDW = tb.tb_frame.f_globals["PyIDW"]
raw = gc.get_referents(PyIDW.__dict__)[0]

def restore():
    raw["__reduce_fernic__"] = raw.pop("__reduce__")
    raw["__setstate_fernic__"] = raw.pop("__setstate__")

class Labelled:
    label = "own"

class NameRaises(Labelled):
    @property
    def __name__(self):
        raise ValueError("no name")

set_name_calls = []

class Recorder(Labelled):
    label = "recorder"
    def __set_name__(self, owner, name):
        set_name_calls.append([owner is PyIDW, name])

class SetNameRaises(Labelled):
    def __set_name__(self, owner, name):
        raise LookupError("from __set_name__")

class GetRaises(Labelled):
    def __get__(self, obj, owner):
        raise KeyError("from __get__")

# the case's rewrite
sys._clear_type_cache()
del spec._initializing
exc = try_import()
outcome = "imported" if exc is None else [type(exc).__name__, str(exc), frames(exc)]
keys = ("__getstate__", "__reduce_ex__", "__reduce__", "__setstate__", "__reduce_fernic__", "__setstate_fernic__")
state = {k: getattr(type(raw[k]), "label", None) or raw[k].__name__ for k in keys if k in raw}
print(json.dumps({"outcome": outcome, "state": state, "set_name_calls": set_name_calls}))
"""

INSTALLED = {"__reduce__": "__reduce_fernic__", "__setstate__": "__setstate_fernic__"}
UNTOUCHED = {"__reduce_fernic__": "__reduce_fernic__", "__setstate_fernic__": "__setstate_fernic__"}
UNABLE = ["RuntimeError", "Unable to initialize pickling for pelmo.surrogate_models.quelvin.PyIDW",
          [["init pelmo.surrogate_models.quelvin", "pelmo/src/idw/quelvin", 1]]]


def run_hook_case(rewrite):
    proc = run_python(HOOK_RUN_CHILD.replace("# the case's rewrite\n", rewrite + "\n"))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def failed(error, message):
    return [error, message, UNABLE[2]]


@pytest.mark.parametrize(
    "rewrite, outcome, state",
    [
        pytest.param("", "imported", INSTALLED, id="second run changes nothing"),
        pytest.param("restore()", "imported", INSTALLED, id="stubs back in place"),
        pytest.param("restore(); raw['__getstate__'] = Labelled()", "imported",
                     {"__getstate__": "own", **UNTOUCHED}, id="own __getstate__"),
        pytest.param("restore(); raw['__reduce_ex__'] = Labelled()", "imported",
                     {"__reduce_ex__": "own", **UNTOUCHED}, id="own __reduce_ex__"),
        pytest.param("restore(); raw['__reduce__'] = Labelled()", "imported",
                     {"__reduce__": "own", **UNTOUCHED}, id="own __reduce__"),
        pytest.param("restore(); raw['__reduce__'] = NameRaises()", "imported",
                     {"__reduce__": "own", **UNTOUCHED}, id="__reduce__ whose name raises"),
        pytest.param("restore(); raw['__setstate__'] = Labelled()", "imported",
                     {"__reduce__": "__reduce_fernic__", "__setstate__": "own",
                      "__setstate_fernic__": "__setstate_fernic__"}, id="own __setstate__"),
        pytest.param("del raw['__reduce__']", UNABLE, {"__setstate__": "__setstate_fernic__"},
                     id="object's __reduce__ without the stub"),
        pytest.param("del raw['__setstate__']", UNABLE, {"__reduce__": "__reduce_fernic__"},
                     id="no __setstate__ and no stub"),
        pytest.param("raw['__reduce_fernic__'] = GetRaises()", failed("KeyError", "'from __get__'"),
                     {**INSTALLED, "__reduce_fernic__": "own"}, id="getting the stub raises"),
        pytest.param("restore(); raw['__setstate__'] = GetRaises()", "imported", INSTALLED,
                     id="getting __setstate__ raises: absent"),
        pytest.param("restore(); raw['__setstate_fernic__'] = SetNameRaises()",
                     failed("LookupError", "from __set_name__"),
                     # stored, and the failure comes before the stub's deletion
                     {"__reduce__": "__reduce_fernic__", "__setstate__": "own", "__setstate_fernic__": "own"},
                     id="__set_name__ raises"),
    ],
)
def test_pickling_hooks_on_a_later_import(rewrite, outcome, state):
    result = run_hook_case(rewrite)
    assert result["outcome"] == outcome
    assert result["state"] == state
    assert result["set_name_calls"] == []


def test_storing_a_stub_calls_its_set_name():
    result = run_hook_case("restore(); raw['__reduce_fernic__'] = Recorder()")
    assert result["outcome"] == "imported"
    assert result["state"] == {"__reduce__": "recorder", "__setstate__": "__setstate_fernic__"}
    assert result["set_name_calls"] == [[True, "__reduce__"]]


# --- order of the checks ----------------------------------------------------------

@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.setup(2, 3, 2.0, None), IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda m: m.setup(2, 3, 2.0, np.zeros(0)), IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda m: m.setup(2, 3, 2.0, [0.0] * 6), TypeError,
         "Argument 'xt' has incorrect type (expected numpy.ndarray, got list)"),
        (lambda m: m.setup(2, 3, 2.0, np.zeros((2, 3))), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        # every view is made before the first extent check
        (lambda m: m.compute_jac(1, None, np.zeros((2, 2))), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda m: m.compute_jac(1, np.zeros(0), None), IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda m: m.compute_jac(1, np.zeros(2), None), IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda m: m.compute_jac_derivs(1, 0, np.zeros(2), np.zeros(0)), IndexError,
         "Out of bounds on buffer access (axis 0)"),
        (lambda m: m.compute_jac(1, np.zeros(2, dtype=np.float32), np.zeros(3)), ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'"),
        # the type tests come before any view
        (lambda m: m.compute_jac(1, np.zeros((2, 2)), [1.0]), TypeError,
         "Argument 'jac' has incorrect type (expected numpy.ndarray, got list)"),
    ],
)
def test_refusals_in_their_order(trained, call, error, message):
    model, _ = trained
    with pytest.raises(error) as info:
        call(model)
    assert str(info.value) == message


def test_keyword_call_matches_positional_and_leaves_x_alone(trained):
    model, x = trained
    x_before = x.copy()
    a, b, c, d = np.empty(12), np.empty(12), np.empty(12), np.empty(12)
    assert model.compute_jac(4, x, a) is None
    assert model.compute_jac(n=4, x=x, jac=b) is None
    assert model.compute_jac_derivs(4, 1, x, c) is None
    assert model.compute_jac_derivs(jac=d, x=x, kx=1, n=4) is None
    assert bits(a).tolist() == bits(b).tolist()
    assert bits(c).tolist() == bits(d).tolist()
    assert bits(x).tolist() == bits(x_before).tolist()
    assert model.setup(nx=2, nt=3, p=2.5, xt=np.zeros(6)) is None


def test_failing_setup_keeps_previous_training_data(trained):
    model, x = trained
    before = weights(model, 4, x, 3)
    failing = [
        lambda: model.setup(2, 3, 2.0, None),
        lambda: model.setup(2, 3, 2.0, np.zeros(0)),
        lambda: model.setup(2, 3, "p", np.zeros(6)),
        lambda: model.setup(2, 3, 2.0, np.zeros(5)),
        lambda: model.setup(-1, 3, 2.0, np.zeros(6)),
        lambda: model.setup(2, 3, 2.0, np.zeros(12)[::2]),
        lambda: model.setup(2, 3, 2.0, np.zeros(6, dtype=np.int64)),
        lambda: model.setup(2, 3, 2.0),
    ]
    for call in failing:
        with pytest.raises((TypeError, ValueError, IndexError)):
            call()
    assert bits(weights(model, 4, x, 3)).tolist() == bits(before).tolist()


# --- safety refusals in front of the kernel ------------------------------------------
#
# Each case runs in one child interpreter, so that a build which let such a call
# through to the kernel shows up as a crashed case instead of a lost test run.

SAFETY_CASES = {
    # name: (call, exception, message)
    "setup negative nx": ("m.setup(-1, 2, 2.0, z(4))", "ValueError",
                          "setup(): nx and nt must not be negative (got nx = -1, nt = 2)"),
    "setup negative nt": ("m.setup(2, -3, 2.0, z(4))", "ValueError",
                          "setup(): nx and nt must not be negative (got nx = 2, nt = -3)"),
    "setup nx*nt beyond int32": ("m.setup(65536, 32768, 2.0, z(4))", "ValueError",
                                 "setup(): nx * nt = 2147483648 exceeds the limit of 2147483647"),
    "setup xt one short": ("m.setup(2, 3, 2.0, z(5))", "ValueError",
                           "setup(): array 'xt' holds 5 values, fewer than nx * nt = 6"),
    "setup xt strided": ("m.setup(2, 3, 2.0, z(12)[::2])", "ValueError",
                         "setup(): array 'xt' must be contiguous (its items are 16 bytes apart, expected 8)"),
    "setup xt reversed": ("m.setup(2, 3, 2.0, z(6)[::-1])", "ValueError",
                          "setup(): array 'xt' must be contiguous (its items are -8 bytes apart, expected 8)"),
    "jac before setup": ("PyIDW().compute_jac(1, z(2), z(3))", "RuntimeError",
                         "compute_jac() called on a PyIDW instance that was never set up"),
    "derivs before setup": ("PyIDW().compute_jac_derivs(1, 0, z(2), z(3))", "RuntimeError",
                            "compute_jac_derivs() called on a PyIDW instance that was never set up"),
    "jac x one short": ("t.compute_jac(2, z(3), z(6))", "ValueError",
                        "compute_jac(): array 'x' holds 3 values, fewer than n * nx = 4"),
    "jac jac one short": ("t.compute_jac(2, z(4), z(5))", "ValueError",
                          "compute_jac(): array 'jac' holds 5 values, fewer than n * nt = 6"),
    "jac x strided": ("t.compute_jac(2, z(8)[::2], z(6))", "ValueError",
                      "compute_jac(): array 'x' must be contiguous (its items are 16 bytes apart, expected 8)"),
    "jac jac strided": ("t.compute_jac(2, z(4), z(12)[::2])", "ValueError",
                        "compute_jac(): array 'jac' must be contiguous (its items are 16 bytes apart, expected 8)"),
    "jac jac read-only": ("t.compute_jac(2, z(4), ro(6))", "ValueError", "compute_jac(): array 'jac' is read-only"),
    "jac n*nx beyond int32": ("t.compute_jac(2**30, z(4), z(6))", "ValueError",
                              "compute_jac(): n * nx = 2147483648 exceeds the limit of 2147483647"),
    "jac n*nt beyond int32": ("w.compute_jac(2**30 - 1, z(4), z(6))", "ValueError",
                              "compute_jac(): n * nt = 3221225469 exceeds the limit of 2147483647"),
    "derivs kx negative": ("t.compute_jac_derivs(2, -1, z(4), z(6))", "ValueError",
                           "compute_jac_derivs(): kx = -1 is outside 0 ... nx - 1 (nx = 2)"),
    "derivs kx equal nx": ("t.compute_jac_derivs(2, 2, z(4), z(6))", "ValueError",
                           "compute_jac_derivs(): kx = 2 is outside 0 ... nx - 1 (nx = 2)"),
    "derivs jac one short": ("t.compute_jac_derivs(2, 0, z(4), z(5))", "ValueError",
                             "compute_jac_derivs(): array 'jac' holds 5 values, fewer than n * nt = 6"),
    "derivs jac read-only": ("t.compute_jac_derivs(2, 0, z(4), ro(6))", "ValueError",
                             "compute_jac_derivs(): array 'jac' is read-only"),
    "derivs x reversed": ("t.compute_jac_derivs(2, 0, z(4)[::-1], z(6))", "ValueError",
                          "compute_jac_derivs(): array 'x' must be contiguous (its items are -8 bytes apart, expected 8)"),
    "setup xt unaligned": ("m.setup(2, 3, 2.0, ua(6, 1))", "ValueError",
                           "setup(): array 'xt' must be aligned to 8 bytes (its data address is 1 past a multiple of 8)"),
    "jac x unaligned": ("t.compute_jac(2, ua(4, 4), z(6))", "ValueError",
                        "compute_jac(): array 'x' must be aligned to 8 bytes (its data address is 4 past a multiple of 8)"),
    "derivs jac unaligned": ("t.compute_jac_derivs(2, 0, z(4), ua(6, 7))", "ValueError",
                             "compute_jac_derivs(): array 'jac' must be aligned to 8 bytes "
                             "(its data address is 7 past a multiple of 8)"),
    "jac single unaligned item": ("w.compute_jac(1, ua(1, 3), z(3))", "ValueError",
                                  "compute_jac(): array 'x' must be aligned to 8 bytes "
                                  "(its data address is 3 past a multiple of 8)"),
    "derivs x is jac": ("t.compute_jac_derivs(2, 0, *same(6))", "ValueError",
                        "compute_jac_derivs(): arrays 'x' and 'jac' overlap in memory"),
    # the overlap is a layout refusal: after read-only and the kernel's state, before sizes and kx
    "read-only before overlap": ("t.compute_jac(2, *same(6, ro))", "ValueError",
                                 "compute_jac(): array 'jac' is read-only"),
    "set up before overlap": ("PyIDW().compute_jac(1, *same(3))", "RuntimeError",
                              "compute_jac() called on a PyIDW instance that was never set up"),
    "overlap before sizes": ("t.compute_jac(2, *same(3))", "ValueError",
                             "compute_jac(): arrays 'x' and 'jac' overlap in memory"),
    "overlap before kx": ("t.compute_jac_derivs(2, 5, *same(6))", "ValueError",
                          "compute_jac_derivs(): arrays 'x' and 'jac' overlap in memory"),
    # what n would read past the end of a short x is no overlap: the size check refuses it
    "x short, jac right after it": ("t.compute_jac(2, *split(9, 3))", "ValueError",
                                    "compute_jac(): array 'x' holds 3 values, fewer than n * nx = 4"),
    # accepted: nothing beyond element 0 is needed when the kernel touches nothing
    "n zero": ("t.compute_jac(0, z(1), z(1))", None, None),
    "n negative": ("t.compute_jac_derivs(-5, 99, z(1), z(1))", None, None),
    "no training points, any kx": ("e.compute_jac_derivs(3, 7, z(6), z(1))", None, None),
    "read-only xt": ("m.setup(2, 3, 2.0, ro(6))", None, None),
    "single item with a stride": ("w.compute_jac(1, z(4)[::2][:1], z(3))", None, None),
    # nothing read or nothing written: no overlap
    "n zero, x is jac": ("t.compute_jac(0, *same(1))", None, None),
    "no training points, x is jac": ("e.compute_jac_derivs(3, 0, *same(6))", None, None),
    "no coordinates, x is jac": ("w.compute_jac(1, *same(3))", None, None),
}

SAFETY_CHILD = """
import json, sys
import numpy as np
from pelmo.surrogate_models.quelvin import PyIDW

def z(k):
    return np.zeros(k)

def ro(k):
    a = np.full(k, 7.0)
    a.flags.writeable = False
    return a

def same(k, make=z):
    # One array as both x and jac.
    a = make(k)
    return a, a

def split(k, at):
    # x and jac one after the other in one buffer.
    a = z(k)
    return a[:at], a[at:]

def ua(k, offset):
    # Writable doubles whose data starts `offset` bytes past an 8-byte boundary.
    raw = np.zeros(8 * k + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 8 + offset
    a = raw[start:start + 8 * k].view(np.float64)
    assert a.ctypes.data % 8 == offset and not a.flags.aligned
    return a

m = PyIDW()
t = PyIDW(); t.setup(2, 3, 2.0, np.arange(6.0))
w = PyIDW(); w.setup(0, 3, 2.0, np.zeros(1))
e = PyIDW(); e.setup(2, 0, 2.0, np.zeros(1))
cases = json.loads(sys.argv[1])
for name, code in cases.items():
    print("case", name, flush=True)
    try:
        eval(code)
        result = [None, None]
    except Exception as exc:
        result = [type(exc).__name__, str(exc)]
    print("result", json.dumps(result), flush=True)
"""


def test_safety_refusals():
    cases = {name: call for name, (call, _, _) in SAFETY_CASES.items()}
    proc = subprocess.run(
        [sys.executable, "-c", SAFETY_CHILD, json.dumps(cases)], capture_output=True, text=True, timeout=120,
        cwd=TESTS_DIR,
    )
    results = {}
    current = None
    for line in proc.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "case":
            current = rest
        elif kind == "result":
            results[current] = json.loads(rest)
    assert proc.returncode == 0, f"child died during case {current!r}:\n{proc.stderr}"
    for name, (_, error, message) in SAFETY_CASES.items():
        assert results[name] == [error, message], name


# x and jac as views of one buffer of 10 doubles: (x start, x length, jac start,
# jac length). With nx = 2, nt = 3 and n = 2 the kernel reads the first 4
# values of x and writes the first 6 of jac; only those ranges may not meet.
ONE_BUFFER_LAYOUTS = [
    ((0, 6, 0, 6), True),
    ((0, 4, 3, 6), True),  # jac starts on the last value read
    ((5, 4, 0, 6), True),  # x starts on the last value written
    ((0, 4, 4, 6), False),  # adjacent, either way round
    ((6, 4, 0, 6), False),
    ((0, 6, 4, 6), False),  # x goes on past what is read
    ((6, 4, 0, 8), False),  # jac goes on past what is written
]


@pytest.mark.parametrize("method", ["compute_jac", "compute_jac_derivs"])
@pytest.mark.parametrize("layout, overlapping", ONE_BUFFER_LAYOUTS, ids=[str(r[0]) for r in ONE_BUFFER_LAYOUTS])
def test_x_and_jac_may_share_a_buffer_but_not_the_values_read_and_written(trained, method, layout, overlapping):
    model, points = trained
    x_start, x_length, jac_start, jac_length = layout
    buffer = np.arange(10.0) / 3 - 1
    buffer[x_start:x_start + 4] = points[:4]
    before = buffer.copy()
    x, jac = buffer[x_start:x_start + x_length], buffer[jac_start:jac_start + jac_length]
    extra = (1,) if method == "compute_jac_derivs" else ()
    expected = np.empty(6)
    getattr(model, method)(2, *extra, points[:4].copy(), expected)
    if overlapping:
        with pytest.raises(ValueError) as info:
            getattr(model, method)(2, *extra, x, jac)
        assert str(info.value) == f"{method}(): arrays 'x' and 'jac' overlap in memory"
        assert bits(buffer).tolist() == bits(before).tolist()
    else:
        assert getattr(model, method)(2, *extra, x, jac) is None
        assert bits(jac[:6]).tolist() == bits(expected).tolist()
        outside = np.ones(10, bool)
        outside[jac_start:jac_start + 6] = False
        assert bits(buffer[outside]).tolist() == bits(before[outside]).tolist()


def test_failing_compute_leaves_jac_untouched(trained):
    model, x = trained
    jac = np.full(12, 7.0)
    failing = [
        lambda: model.compute_jac("4", x, jac),
        lambda: model.compute_jac(4, x[:7], jac),
        lambda: model.compute_jac(4, np.zeros(16)[::2], jac),
        lambda: model.compute_jac(4, x.astype(np.float32), jac),
        lambda: model.compute_jac(5, np.zeros(10), jac),
        lambda: model.compute_jac_derivs(4, 2, x, jac),
        lambda: model.compute_jac_derivs(4, 0, x, jac, 1),
        lambda: model.compute_jac_derivs(4, 0, None, jac),
    ]
    for call in failing:
        with pytest.raises((TypeError, ValueError, IndexError)):
            call()
    assert (jac == 7.0).all()


@not_sanitized(OUT_OF_MEMORY)
def test_out_of_memory_in_setup_leaves_an_empty_kernel():
    """An allocation failure inside the kernel's setup becomes MemoryError, and the
    instance behaves as if it had never been set up (and stays usable)."""
    proc = run_python(
        """
        import resource
        import numpy as np
        from pelmo.surrogate_models.quelvin import PyIDW

        nt = 20_000_000
        xt = np.ones(nt)
        m = PyIDW()
        m.setup(1, 1, 2.0, np.ones(1))

        def vm_bytes():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + 200 * 2**20, hard))
        try:
            m.setup(1, nt, 2.0, xt)
            outcome = "set up"
        except MemoryError as exc:
            outcome = "MemoryError: " + str(exc)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(outcome)
        try:
            m.compute_jac(1, np.ones(1), np.zeros(1))
        except RuntimeError as exc:
            print(exc)
        m.setup(1, 2, 2.0, np.array([0.0, 3.0]))
        jac = np.zeros(2)
        m.compute_jac(1, np.array([1.0]), jac)
        print(jac.tolist())
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "MemoryError: std::bad_alloc",
        "compute_jac() called on a PyIDW instance that was never set up",
        "[0.8, 0.2]",
    ]
