"""PyIDW end to end: every call of the table of calls (support/cases.py) in a child interpreter,
construction, the pickling hooks, and that a failing call changes nothing."""

import abc
import gc
import sys
import weakref

import numpy as np
import pytest

from support import bits, cases, child_json, run_child
from support.contract import INIT, MODULE, MODULE_FILE
from support.sanitized import OUT_OF_MEMORY, not_sanitized


@pytest.fixture
def trained(set_up):
    """A set-up instance (nx = 2, nt = 3) and four prediction points for it."""
    return set_up(2, 3, 2.5, seed=7, n=4)


def weights(model, n, x, nt):
    jac = np.empty(n * nt)
    model.compute_jac(n, x, jac)
    return jac


# --- every call of the table ----------------------------------------------------------------------
#
# All of them run in one child interpreter, so that a build which let a call through to the kernel
# shows up as a crashed case instead of a lost test run.


@pytest.mark.parametrize("case", cases.CASES, ids=lambda case: case.id)
def test_call_goes_as_its_row_says(case_outcomes, case):
    assert cases.reported(case, case_outcomes[case.id]) == cases.expected(case)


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
    assert PyIDW.__module__ == MODULE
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


# --- pickling hooks ----------------------------------------------------------------------------


def test_pickling_hooks_replace_the_dunders(PyIDW):
    assert PyIDW.__reduce__.__name__ == "__reduce_fernic__"
    assert PyIDW.__setstate__.__name__ == "__setstate_fernic__"
    assert "__reduce__" in PyIDW.__dict__ and "__setstate__" in PyIDW.__dict__
    assert "__reduce_fernic__" not in PyIDW.__dict__
    assert "__setstate_fernic__" not in PyIDW.__dict__


# The hooks run again on every import after a failed one. Between a failure in
# the import of NumPy's types (after the hooks ran) and the next import, each case below
# rewrites the type's dict; the next import then runs the hooks on that state.
# restore() puts the dict back as it was before the hooks first ran.
HOOK_RUN_CHILD = """
import gc, json, sys
import numpy
from support.frames import frames
from support.contract import MODULE_FILE
ufunc = numpy.ufunc
numpy.ufunc = None  # no type: the type imports after the hooks fail

def try_import():
    sys.modules.pop("pelmo.surrogate_models.quelvin", None)
    try:
        import pelmo.surrogate_models.quelvin
    except Exception as exc:
        return exc

failure = try_import()
tb = failure.__traceback__
while tb.tb_frame.f_code.co_filename != MODULE_FILE:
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
numpy.ufunc = ufunc
exc = try_import()
outcome = "imported" if exc is None else [type(exc).__name__, str(exc), frames(exc)]
keys = ("__getstate__", "__reduce_ex__", "__reduce__", "__setstate__", "__reduce_fernic__", "__setstate_fernic__")
state = {k: getattr(type(raw[k]), "label", None) or raw[k].__name__ for k in keys if k in raw}
print(json.dumps({"outcome": outcome, "state": state, "set_name_calls": set_name_calls}))
"""

INSTALLED = {"__reduce__": "__reduce_fernic__", "__setstate__": "__setstate_fernic__"}
UNTOUCHED = {"__reduce_fernic__": "__reduce_fernic__", "__setstate_fernic__": "__setstate_fernic__"}
UNABLE = ["RuntimeError", f"Unable to initialize pickling for {MODULE}.PyIDW", [[INIT, MODULE_FILE, 1]]]


def run_hook_case(rewrite):
    return child_json(HOOK_RUN_CHILD.replace("# the case's rewrite\n", rewrite + "\n"))


def failed(error, message):
    return [error, message, UNABLE[2]]


@pytest.mark.parametrize(
    "rewrite, outcome, state",
    [
        pytest.param("", "imported", INSTALLED, id="second run changes nothing"),
        pytest.param("restore()", "imported", INSTALLED, id="stubs back in place"),
        pytest.param(
            "restore(); raw['__getstate__'] = Labelled()",
            "imported",
            {"__getstate__": "own", **UNTOUCHED},
            id="own __getstate__",
        ),
        pytest.param(
            "restore(); raw['__reduce_ex__'] = Labelled()",
            "imported",
            {"__reduce_ex__": "own", **UNTOUCHED},
            id="own __reduce_ex__",
        ),
        pytest.param(
            "restore(); raw['__reduce__'] = Labelled()",
            "imported",
            {"__reduce__": "own", **UNTOUCHED},
            id="own __reduce__",
        ),
        pytest.param(
            "restore(); raw['__reduce__'] = NameRaises()",
            "imported",
            {"__reduce__": "own", **UNTOUCHED},
            id="__reduce__ whose name raises",
        ),
        pytest.param(
            "restore(); raw['__setstate__'] = Labelled()",
            "imported",
            {
                "__reduce__": "__reduce_fernic__",
                "__setstate__": "own",
                "__setstate_fernic__": "__setstate_fernic__",
            },
            id="own __setstate__",
        ),
        pytest.param(
            "del raw['__reduce__']",
            UNABLE,
            {"__setstate__": "__setstate_fernic__"},
            id="object's __reduce__ without the stub",
        ),
        pytest.param(
            "del raw['__setstate__']",
            UNABLE,
            {"__reduce__": "__reduce_fernic__"},
            id="no __setstate__ and no stub",
        ),
        pytest.param(
            "raw['__reduce_fernic__'] = GetRaises()",
            failed("KeyError", "'from __get__'"),
            {**INSTALLED, "__reduce_fernic__": "own"},
            id="getting the stub raises",
        ),
        pytest.param(
            "restore(); raw['__setstate__'] = GetRaises()",
            "imported",
            INSTALLED,
            id="getting __setstate__ raises: absent",
        ),
        pytest.param(
            "restore(); raw['__setstate_fernic__'] = SetNameRaises()",
            failed("LookupError", "from __set_name__"),
            # stored, and the failure comes before the stub's deletion
            {"__reduce__": "__reduce_fernic__", "__setstate__": "own", "__setstate_fernic__": "own"},
            id="__set_name__ raises",
        ),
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


# --- keywords, and a failing call changes nothing -------------------------------------------------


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
@pytest.mark.parametrize(
    "layout, overlapping", ONE_BUFFER_LAYOUTS, ids=[str(r[0]) for r in ONE_BUFFER_LAYOUTS]
)
def test_x_and_jac_may_share_a_buffer_but_not_the_values_read_and_written(
    trained, method, layout, overlapping
):
    model, points = trained
    x_start, x_length, jac_start, jac_length = layout
    buffer = np.arange(10.0) / 3 - 1
    buffer[x_start : x_start + 4] = points[:4]
    before = buffer.copy()
    x, jac = buffer[x_start : x_start + x_length], buffer[jac_start : jac_start + jac_length]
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
        outside[jac_start : jac_start + 6] = False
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
    proc = run_child(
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
    assert proc.stdout.splitlines() == [
        "MemoryError: std::bad_alloc",
        "compute_jac() called on a PyIDW instance that was never set up",
        "[0.8, 0.2]",
    ]
