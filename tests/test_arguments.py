"""Argument binding of PyIDW's methods: matching positional and keyword
arguments to parameters, scalar conversions and the array type test."""

import ctypes
import ctypes.util
import fractions
import inspect
import re
import sys
import warnings

import numpy as np
import pytest

from support import bits, build_test_module, run_python

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = (ctypes.c_double, ctypes.c_double)

# Training and prediction data chosen so that every different reading of
# nx, nt, n, kx or p gives different weights.
XT_VALUES = (0.0, 0.5, 3.0, 1.0, -2.0, 4.0)
X_VALUES = (1.0, 2.0, 0.25, -1.0, 0.75, 5.0)


def xt_array():
    return np.array(XT_VALUES)


def x_array():
    return np.array(X_VALUES)


def reference_jac(nx, nt, p, xt, n, x):
    """The weight matrix, with the C library's pow, summed in index order."""
    jac = []
    for i in range(n):
        raw, smallest, hit = [], 1.0, 0
        for j in range(nt):
            d2 = 0.0
            for k in range(nx):
                d2 = d2 + _libm.pow(x[i * nx + k] - xt[j * nx + k], 2.0)
            if d2 < smallest:
                smallest, hit = d2, j
            raw.append(_libm.pow(d2, (-p) * 0.5))
        if smallest == 0.0:
            jac.extend(1.0 if j == hit else 0.0 for j in range(nt))
        else:
            total = 0.0
            for w in raw:
                total = total + w
            jac.extend(w / total for w in raw)
    return np.array(jac)



def weights_of(model, n, nt):
    """compute_jac for n points of X_VALUES; one extra row must stay untouched."""
    jac = np.full((n + 1) * nt, np.nan)
    assert model.compute_jac(n, x_array(), jac) is None
    return jac


@pytest.fixture
def model(quelvin):
    return quelvin.PyIDW()


@pytest.fixture
def ready(quelvin):
    """An instance set up with nx=2, nt=3, p=2.0."""
    m = quelvin.PyIDW()
    m.setup(2, 3, 2.0, xt_array())
    return m


@pytest.fixture(scope="module")
def vectorcall(test_module_path):
    return test_module_path("vectorcall_probe").call


class Str(str):
    pass


class RaisingEq(str):
    def __eq__(self, other):
        raise ZeroDivisionError("keyword comparison failed")

    __hash__ = str.__hash__


class EqualToAll(str):
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


def runtime_str(text):
    """An equal str that is not the interned constant: found by its characters."""
    made = "".join(list(text))
    assert made is not sys.intern(text)
    return made


A = object()  # a placeholder argument that the failing call never examines


# ---------------------------------------------------------------- counts

@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("setup", (1, 2, 3.0), {}, "setup() takes exactly 4 positional arguments (3 given)"),
        ("setup", (), {}, "setup() takes exactly 4 positional arguments (0 given)"),
        ("setup", (1, 2, 3.0, A, 5), {}, "setup() takes exactly 4 positional arguments (5 given)"),
        # Too many positionals fail before any keyword is looked at: nx would
        # otherwise be a multiple value, and 5 a keyword that is not a str.
        ("setup", (1, 2, 3.0, A, 5), {"nx": 1},
         "setup() takes exactly 4 positional arguments (5 given)"),
        ("compute_jac", (1, A, A, A), {},
         "compute_jac() takes exactly 3 positional arguments (4 given)"),
        # A parameter left unbound reports how many leading ones are bound.
        ("setup", (1, 2), {"p": 3.0}, "setup() takes exactly 4 positional arguments (3 given)"),
        ("setup", (1,), {"p": 3.0, "xt": A},
         "setup() takes exactly 4 positional arguments (1 given)"),
        ("compute_jac", (), {"x": A, "jac": A},
         "compute_jac() takes exactly 3 positional arguments (0 given)"),
        ("compute_jac", (1,), {"jac": A},
         "compute_jac() takes exactly 3 positional arguments (1 given)"),
        ("compute_jac_derivs", (), {"n": 1, "x": A, "jac": A},
         "compute_jac_derivs() takes exactly 4 positional arguments (1 given)"),
        ("compute_jac", (1,), {"x": A},
         "compute_jac() takes exactly 3 positional arguments (2 given)"),
        ("__setstate__", (), {}, "__setstate_fernic__() takes exactly 1 positional argument (0 given)"),
        ("__reduce__", (1, 2), {},
         "__reduce_fernic__() takes exactly 0 positional arguments (2 given)"),
        ("__reduce__", (1,), {"protocol": 2},
         "__reduce_fernic__() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_argument_count_errors(model, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(model, method)(*args, **kwargs)
    assert str(info.value) == message


# ------------------------------------------------------- keyword matching

@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"xt": "xt", "p": 3.0, "nt": 3, "nx": 2}),
        ((2,), {"xt": "xt", "nt": 3, "p": 3.0}),
        ((2, 3), {runtime_str("xt"): "xt", runtime_str("p"): 3.0}),
        ((2,), {Str("nt"): 3, Str("xt"): "xt", "p": 3.0}),
        # Equality decides for str subclasses, scanning from the first
        # parameter not given by position.
        ((2, 3), {EqualToAll("anything"): 3.0, "xt": "xt"}),
    ],
    ids=["all-keywords-reordered", "mixed", "non-interned-names", "str-subclass-names",
         "first-equal-parameter"],
)
def test_setup_keywords_bind_like_positions(quelvin, args, kwargs):
    kwargs = {k: (xt_array() if v == "xt" else v) for k, v in kwargs.items()}
    m = quelvin.PyIDW()
    assert m.setup(*args, **kwargs) is None
    jac = weights_of(m, 2, 3)
    assert np.array_equal(bits(jac[:6]), bits(reference_jac(2, 3, 3.0, XT_VALUES, 2, X_VALUES)))
    assert np.isnan(jac[6:]).all()


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x, jac: m.compute_jac(2, x, jac),
        lambda m, x, jac: m.compute_jac(jac=jac, x=x, n=2),
        lambda m, x, jac: m.compute_jac(2, **{runtime_str("jac"): jac, Str("x"): x}),
    ],
    ids=["positional", "keywords-reordered", "non-interned-and-subclass"],
)
def test_compute_jac_keywords_bind_like_positions(ready, call):
    x, jac = x_array(), np.full(9, np.nan)
    assert call(ready, x, jac) is None
    assert np.array_equal(bits(jac[:6]), bits(reference_jac(2, 3, 2.0, XT_VALUES, 2, X_VALUES)))
    assert np.isnan(jac[6:]).all()
    assert np.array_equal(x, x_array())


def test_compute_jac_derivs_keywords_bind_like_positions(ready):
    by_position = np.full(6, np.nan)
    ready.compute_jac_derivs(2, 1, x_array(), by_position)
    by_keyword = np.full(6, np.nan)
    assert ready.compute_jac_derivs(jac=by_keyword, kx=1, x=x_array(), n=2) is None
    other_kx = np.full(6, np.nan)
    ready.compute_jac_derivs(2, 0, x_array(), other_kx)
    assert np.array_equal(bits(by_keyword), bits(by_position))
    assert not np.array_equal(bits(other_kx), bits(by_position))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3.0, A), {"nx": 1}, "setup() got multiple values for keyword argument 'nx'"),
        ((1, 2), {"p": 3.0, "nt": 5, "xt": A},
         "setup() got multiple values for keyword argument 'nt'"),
        ((1, 2), {runtime_str("nx"): 1}, "setup() got multiple values for keyword argument 'nx'"),
        ((1, 2), {Str("nt"): 1}, "setup() got multiple values for keyword argument 'nt'"),
        # Keywords are taken in order: the first failing one is reported.
        ((1, 2), {"nx": 5, "q": 1}, "setup() got multiple values for keyword argument 'nx'"),
        ((1, 2), {"q": 1, "nx": 5}, "setup() got an unexpected keyword argument 'q'"),
        ((1, 2, 3.0), {"xt": A, "q": 1}, "setup() got an unexpected keyword argument 'q'"),
        ((1, 2, 3.0), {Str("q"): A}, "setup() got an unexpected keyword argument 'q'"),
        ((1, 2, 3.0), {"NX": A}, "setup() got an unexpected keyword argument 'NX'"),
        ((1, 2, 3.0), {"x\u0165": A}, "setup() got an unexpected keyword argument 'x\u0165'"),
        # A keyword error comes before a parameter found missing.
        ((1,), {"q": 1}, "setup() got an unexpected keyword argument 'q'"),
        # Two keyword names equal to the same parameter: the second is refused.
        ((1, 2, 3.0), {EqualToAll("a"): A, EqualToAll("b"): A},
         "setup() got multiple values for keyword argument 'b'"),
    ],
)
def test_setup_keyword_errors(model, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        model.setup(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("compute_jac", (1, A), {"n": 1},
         "compute_jac() got multiple values for keyword argument 'n'"),
        ("compute_jac", (1, A, A), {"jac": A},
         "compute_jac() got multiple values for keyword argument 'jac'"),
        ("compute_jac_derivs", (1, 0, A, A), {"k": 0},
         "compute_jac_derivs() got an unexpected keyword argument 'k'"),
        ("__setstate__", (), {"_": 1},
         "__setstate_fernic__() got an unexpected keyword argument '_'"),
        ("__setstate__", (1,), {"_": 1},
         "__setstate_fernic__() got an unexpected keyword argument '_'"),
        # Without parameters, the first keyword is the one reported.
        ("__reduce__", (), {"protocol": 2, "q": 1},
         "__reduce_fernic__() got an unexpected keyword argument 'protocol'"),
        ("__reduce__", (), {Str("q"): 1},
         "__reduce_fernic__() got an unexpected keyword argument 'q'"),
    ],
)
def test_keyword_errors_of_other_methods(model, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(model, method)(*args, **kwargs)
    assert str(info.value) == message


def test_keyword_comparison_error_passes_through(model):
    with pytest.raises(ZeroDivisionError, match="keyword comparison failed"):
        model.setup(1, 2, 3.0, **{RaisingEq("xt"): A})


def test_non_str_keyword_through_a_dict_is_refused(model):
    # The interpreter may refuse this itself before the method is reached.
    with pytest.raises(TypeError, match=r"keywords must be strings$"):
        model.setup(1, 2, 3.0, **{5: A})


# Formatting a name that is not a str as one would crash, so these run in a
# child interpreter.
@pytest.mark.parametrize(
    "method, values, kwnames, message",
    [
        ("setup", (1, 2, 3.0, None), (5,), "setup() keywords must be strings"),
        ("setup", (1, 2, 3.0, None), (b"xt",), "setup() keywords must be strings"),
        # Keywords are taken in order: a valid one first binds, then the refusal.
        ("setup", (1, 2, 3.0, None), ("p", None), "setup() keywords must be strings"),
        ("setup", (1, 2, 3.0, None), (None, "q"), "setup() keywords must be strings"),
        ("setup", (1, 2, 3.0, None), ("q", None), "setup() got an unexpected keyword argument 'q'"),
        ("compute_jac", (1, None, None), (1,), "compute_jac() keywords must be strings"),
        ("__setstate__", (1,), (1,), "__setstate_fernic__() keywords must be strings"),
        ("__reduce__", (1,), (1,), "__reduce_fernic__() keywords must be strings"),
        # Positional count first: the non-str name is never looked at.
        ("setup", (1, 2, 3.0, None, 5, 6), (7,),
         "setup() takes exactly 4 positional arguments (5 given)"),
    ],
)
def test_non_str_keyword_names_in_a_fast_call(quelvin, method, values, kwnames, message):
    folder = build_test_module("vectorcall_probe")
    proc = run_python(
        f"""
        from vectorcall_probe import call
        from pelmo.surrogate_models.quelvin import PyIDW
        try:
            call(getattr(PyIDW(), {method!r}), {values!r}, {kwnames!r})
        except TypeError as error:
            print(str(error))
        """,
        path_first=[folder],
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, message + "\n", "")


def test_fast_call_with_empty_keyword_names_binds_positions(quelvin, vectorcall):
    m = quelvin.PyIDW()
    assert vectorcall(m.setup, (2, 3, 2.0, xt_array()), ()) is None
    jac = weights_of(m, 2, 3)
    assert np.array_equal(bits(jac[:6]), bits(reference_jac(2, 3, 2.0, XT_VALUES, 2, X_VALUES)))


# ------------------------------------------------------ integer conversion

class IntResult:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class IndexOnly:
    def __index__(self):
        return 1


class IntRaises:
    def __int__(self):
        raise KeyError("from __int__")


class IntSubclass(int):
    pass


# Each integer parameter, observed through what the method then computes.
def run_nx(quelvin, value):
    m = quelvin.PyIDW()
    m.setup(value, 2, 2.0, xt_array())
    return weights_of(m, 1, 2)


def run_nt(quelvin, value):
    m = quelvin.PyIDW()
    m.setup(1, value, 2.0, xt_array())
    return weights_of(m, 2, 4)


def run_n(quelvin, value):
    m = quelvin.PyIDW()
    m.setup(1, 3, 2.0, xt_array())
    jac = np.full(9, np.nan)
    m.compute_jac(value, x_array(), jac)
    return jac


def run_kx(quelvin, value):
    m = quelvin.PyIDW()
    m.setup(3, 2, 2.0, xt_array())
    jac = np.full(4, np.nan)
    m.compute_jac_derivs(2, value, x_array(), jac)
    return jac


INT_PARAMETERS = {"nx": run_nx, "nt": run_nt, "n": run_n, "kx": run_kx}


@pytest.mark.parametrize("parameter", INT_PARAMETERS)
@pytest.mark.parametrize(
    "value, expected",
    [
        (2.9, 2),
        (1.1, 1),
        (True, 1),
        (IntSubclass(2), 2),
        (np.int64(2), 2),
        (np.float64(1.9), 1),
        (fractions.Fraction(5, 2), 2),
        (IntResult(2), 2),
    ],
)
def test_integer_conversion_binds(quelvin, parameter, value, expected):
    run = INT_PARAMETERS[parameter]
    got = run(quelvin, value)
    assert np.array_equal(bits(got), bits(run(quelvin, expected)))
    # The data tells neighbouring values apart.
    assert not np.array_equal(bits(got), bits(run(quelvin, expected - 1)))


def test_negative_float_truncates_toward_zero(quelvin):
    # kx = -2 is refused with its number; -3 would be the floor.
    m = quelvin.PyIDW()
    m.setup(3, 2, 2.0, xt_array())
    with pytest.raises(ValueError) as info:
        m.compute_jac_derivs(1, -2.9, x_array(), np.zeros(2))
    assert re.search(r"(?<![\d.])-2(?![\d.])", str(info.value))


@pytest.mark.parametrize("value", [2**30 - 1, 2**30, 2**31 - 1])
def test_large_integers_bind_their_value(quelvin, value):
    # Too large for the data, so refused with the number that was bound.
    m = quelvin.PyIDW()
    with pytest.raises(ValueError) as info:
        m.setup(value, 1, 2.0, xt_array())
    assert str(value) in str(info.value)
    m.setup(3, 2, 2.0, xt_array())
    with pytest.raises(ValueError) as info:
        m.compute_jac_derivs(1, value, x_array(), np.zeros(2))
    assert str(value) in str(info.value)


@pytest.mark.parametrize("value", [-2**31, -2**30 - 1, -2**30])
def test_negative_integers_bind_their_value(quelvin, value):
    m = quelvin.PyIDW()
    with pytest.raises(ValueError) as info:
        m.setup(value, 1, 2.0, xt_array())
    assert str(value) in str(info.value)


@pytest.mark.parametrize("parameter", INT_PARAMETERS)
@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**31, OverflowError, "value too large to convert to int"),
        (-2**31 - 1, OverflowError, "value too large to convert to int"),
        (IntSubclass(2**31), OverflowError, "value too large to convert to int"),
        (1e10, OverflowError, "value too large to convert to int"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        ("3", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (IndexOnly(), TypeError, "an integer is required"),
        (IntResult(2.0), TypeError, "__int__ returned non-int (type float)"),
        (IntResult(None), TypeError, "__int__ returned non-int (type NoneType)"),
        (IntResult(2**31), OverflowError, "value too large to convert to int"),
        (IntRaises(), KeyError, "'from __int__'"),
    ],
)
def test_integer_conversion_errors(quelvin, parameter, value, error, message):
    with pytest.raises(error) as info:
        INT_PARAMETERS[parameter](quelvin, value)
    assert str(info.value) == message


BOOL_RESULT_WARNING = (
    "__int__ returned non-int (type bool).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python."
)


@pytest.mark.parametrize("parameter", INT_PARAMETERS)
def test_int_returning_bool_warns_and_binds(quelvin, parameter):
    run = INT_PARAMETERS[parameter]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = run(quelvin, IntResult(True))
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, BOOL_RESULT_WARNING)]
    # Stack level 1: attributed to the line in run() that called the method.
    lines, first = inspect.getsourcelines(run)
    assert caught[0].filename == __file__
    assert first < caught[0].lineno < first + len(lines)
    assert np.array_equal(bits(got), bits(run(quelvin, 1)))


@pytest.mark.parametrize("parameter", INT_PARAMETERS)
def test_int_returning_bool_fails_when_warnings_are_errors(quelvin, parameter):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            INT_PARAMETERS[parameter](quelvin, IntResult(False))
    assert str(info.value) == BOOL_RESULT_WARNING


# ------------------------------------------------------- float conversion

class FloatResult:
    def __init__(self, result):
        self.result = result

    def __float__(self):
        return self.result


@pytest.mark.parametrize(
    "value, expected",
    [
        (2, 2.0),
        (-1.0, -1.0),
        (FloatResult(-1.0), -1.0),
        (True, 1.0),
        (np.float32(0.5), 0.5),
        (fractions.Fraction(3, 4), 0.75),
        (IndexOnly(), 1.0),
        (2.2, 2.2),
        (np.float64(1.3), 1.3),
    ],
)
def test_float_conversion_binds(quelvin, value, expected):
    m = quelvin.PyIDW()
    assert m.setup(2, 3, value, xt_array()) is None
    jac = weights_of(m, 2, 3)
    assert np.array_equal(bits(jac[:6]),
                          bits(reference_jac(2, 3, expected, XT_VALUES, 2, X_VALUES)))


@pytest.mark.parametrize(
    "value, error, message",
    [
        (object(), TypeError, "must be real number, not object"),
        ("2.0", TypeError, "must be real number, not str"),
        (None, TypeError, "must be real number, not NoneType"),
        (2**1024, OverflowError, "int too large to convert to float"),
        (FloatResult(1), TypeError, "FloatResult.__float__ returned non-float (type int)"),
    ],
)
def test_float_conversion_errors(quelvin, value, error, message):
    m = quelvin.PyIDW()
    with pytest.raises(error) as info:
        m.setup(2, 3, value, xt_array())
    assert str(info.value) == message


# --------------------------------------------------------- array type test

class SubArray(np.ndarray):
    pass


def sub(values):
    return np.array(values).view(SubArray)


def test_ndarray_subclass_is_accepted_everywhere(quelvin):
    m = quelvin.PyIDW()
    m.setup(2, 3, 2.0, sub(XT_VALUES))
    x = sub(X_VALUES)
    jac = sub([np.nan] * 6)
    assert m.compute_jac(2, x, jac) is None
    assert np.array_equal(bits(jac), bits(reference_jac(2, 3, 2.0, XT_VALUES, 2, X_VALUES)))
    derivs = sub([np.nan] * 6)
    assert m.compute_jac_derivs(2, 1, x, derivs) is None
    expected = np.full(6, np.nan)
    m.compute_jac_derivs(2, 1, x_array(), expected)
    assert np.array_equal(bits(derivs), bits(expected))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.setup(2, 3, 2.0, list(XT_VALUES)),
         "Argument 'xt' has incorrect type (expected numpy.ndarray, got list)"),
        (lambda m: m.setup(2, 3, 2.0, xt=tuple(XT_VALUES)),
         "Argument 'xt' has incorrect type (expected numpy.ndarray, got tuple)"),
        (lambda m: m.compute_jac(1, 1.0, np.zeros(3)),
         "Argument 'x' has incorrect type (expected numpy.ndarray, got float)"),
        (lambda m: m.compute_jac(1, np.zeros(2), memoryview(np.zeros(3))),
         "Argument 'jac' has incorrect type (expected numpy.ndarray, got memoryview)"),
        (lambda m: m.compute_jac(1, np.float64(1.0), np.zeros(3)),
         "Argument 'x' has incorrect type (expected numpy.ndarray, got numpy.float64)"),
        # x is tested before jac.
        (lambda m: m.compute_jac_derivs(1, 0, [1.0], (1.0,)),
         "Argument 'x' has incorrect type (expected numpy.ndarray, got list)"),
        (lambda m: m.compute_jac_derivs(1, 0, np.zeros(2), bytearray(24)),
         "Argument 'jac' has incorrect type (expected numpy.ndarray, got bytearray)"),
    ],
)
def test_array_type_refusals(ready, call, message):
    with pytest.raises(TypeError) as info:
        call(ready)
    assert str(info.value) == message


# ----------------------------------------------------------- references

def test_failing_calls_release_their_arguments(quelvin):
    m = quelvin.PyIDW()
    m.setup(2, 3, 2.0, xt_array())
    # Fresh mortal objects, so that their counts are ours alone.
    nx, nt, p = 2**40 + 1, 2**40 + 2, float("2.5")
    int_like = IntResult(True)
    array, values = np.zeros(6), list(XT_VALUES)
    key = runtime_str("xt")
    objects = (nx, nt, p, int_like, array, values, key)
    failing = [
        lambda: m.setup(nx, nt, p, array, q=values),
        lambda: m.setup(nx, nt, p, **{key: array}),
        lambda: m.setup(nx, nt, p, array, **{"p": values}),
        lambda: m.setup(nx, nt, p, xt=values),
        lambda: m.setup(int_like, 3, p, values),
        lambda: m.setup(2, 3, p, **{EqualToAll("a"): array, EqualToAll("b"): values}),
        lambda: m.compute_jac(nx, array, array),
        lambda: m.compute_jac(2, x=array, jac=values),
        lambda: m.compute_jac_derivs(1, p, array, array),
        lambda: m.__setstate__(values),
        lambda: m.__setstate__(array, q=values),
        lambda: m.__reduce__(values),
    ]
    before = [sys.getrefcount(o) for o in objects]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(200):
            for call in failing:
                with pytest.raises((TypeError, OverflowError, ValueError)):
                    call()
    after = [sys.getrefcount(o) for o in objects]
    assert after == before
