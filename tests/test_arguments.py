"""Argument binding of PyIDW's methods: matching positional and keyword arguments to
parameters, and the scalar conversions, observed through what the methods then compute.

The refusals (wrong counts, keywords, conversions and array types) are rows of the table of
calls, support/cases.py (groups binding, conversion and type), checked by test_pyidw.py."""

import fractions
import inspect
import re
import warnings

import numpy as np
import pytest

from support import bits, reference
from support.contract import NOT_STRINGS, non_int_warning
from support.hostile import EqualToAll, FloatGives, IndexOnly, IntGives, IntSub, StrSub, Sub, fresh

# Training and prediction data chosen so that every different reading of
# nx, nt, n, kx or p gives different weights.
XT_VALUES = (0.0, 0.5, 3.0, 1.0, -2.0, 4.0)
X_VALUES = (1.0, 2.0, 0.25, -1.0, 0.75, 5.0)


def xt_array():
    return np.array(XT_VALUES)


def x_array():
    return np.array(X_VALUES)


def reference_jac(nx, nt, p, n):
    return reference.compute_jac(nx, nt, p, XT_VALUES, n, X_VALUES).reshape(-1)


def weights_of(model, n, nt):
    """compute_jac for n points of X_VALUES; one extra row must stay untouched."""
    jac = np.full((n + 1) * nt, np.nan)
    assert model.compute_jac(n, x_array(), jac) is None
    return jac


@pytest.fixture(scope="module")
def vectorcall(test_module_path):
    return test_module_path("vectorcall_probe").call


# ------------------------------------------------------- keyword matching

XT, X, JAC = "xt", "x", "jac"  # stand for the arrays, made fresh for each call


def arrays(values, jac):
    made = {XT: xt_array(), X: x_array(), JAC: jac}
    if isinstance(values, dict):
        return {k: made.get(v, v) if isinstance(v, str) else v for k, v in values.items()}
    return tuple(made.get(v, v) if isinstance(v, str) else v for v in values)


# method, positional arguments, keywords, and the same call by position; keywords bind like
# positions, whatever the kind of name, and equality decides for str subclasses, scanning from the
# first parameter not given by position.
KEYWORD_CALLS = [
    ("setup", (), {"xt": XT, "p": 3.0, "nt": 3, "nx": 2}, (2, 3, 3.0, XT)),
    ("setup", (2,), {"xt": XT, "nt": 3, "p": 3.0}, (2, 3, 3.0, XT)),
    ("setup", (2, 3), {fresh("xt"): XT, fresh("p"): 3.0}, (2, 3, 3.0, XT)),
    ("setup", (2,), {StrSub("nt"): 3, StrSub("xt"): XT, "p": 3.0}, (2, 3, 3.0, XT)),
    ("setup", (2, 3), {EqualToAll("anything"): 3.0, "xt": XT}, (2, 3, 3.0, XT)),
    ("compute_jac", (), {"jac": JAC, "x": X, "n": 2}, (2, X, JAC)),
    ("compute_jac", (2,), {fresh("jac"): JAC, StrSub("x"): X}, (2, X, JAC)),
    ("compute_jac_derivs", (), {"jac": JAC, "kx": 1, "x": X, "n": 2}, (2, 1, X, JAC)),
    ("compute_jac_derivs", (2,), {StrSub("kx"): 1, fresh("x"): X, "jac": JAC}, (2, 1, X, JAC)),
]


def outcome(quelvin, method, args, kwargs):
    """The weights of two points after a setup call, or what a compute call writes (9 entries for 6)."""
    jac = np.full(9, np.nan)
    if method == "setup":
        model = quelvin.PyIDW()
        assert model.setup(*arrays(args, jac), **arrays(kwargs, jac)) is None
        return weights_of(model, 2, 3)
    model = quelvin.PyIDW()
    model.setup(2, 3, 2.0, xt_array())
    assert getattr(model, method)(*arrays(args, jac), **arrays(kwargs, jac)) is None
    return jac


@pytest.mark.parametrize(
    "method, args, kwargs, positions",
    KEYWORD_CALLS,
    ids=[f"{m}-{i}" for i, (m, *_) in enumerate(KEYWORD_CALLS)],
)
def test_keywords_bind_like_positions(quelvin, method, args, kwargs, positions):
    got = outcome(quelvin, method, args, kwargs)
    assert np.array_equal(bits(got), bits(outcome(quelvin, method, positions, {})))
    assert np.isnan(got[6:]).all()
    if method != "compute_jac_derivs":
        assert np.array_equal(bits(got[:6]), bits(reference_jac(2, 3, 3.0 if method == "setup" else 2.0, 2)))
    else:
        # The data tell kx = 1 from kx = 0.
        assert not np.array_equal(bits(got), bits(outcome(quelvin, method, (2, 0, X, JAC), {})))


def test_non_str_keyword_through_a_dict_is_refused(quelvin):
    # The interpreter may refuse this itself before the method is reached.
    with pytest.raises(TypeError, match=rf"{NOT_STRINGS}$"):
        quelvin.PyIDW().setup(1, 2, 3.0, **{5: object()})


def test_fast_call_with_empty_keyword_names_binds_positions(quelvin, vectorcall):
    m = quelvin.PyIDW()
    assert vectorcall(m.setup, (2, 3, 2.0, xt_array()), ()) is None
    jac = weights_of(m, 2, 3)
    assert np.array_equal(bits(jac[:6]), bits(reference_jac(2, 3, 2.0, 2)))


# ------------------------------------------------------ integer conversion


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
        (IntSub(2), 2),
        (np.int64(2), 2),
        (np.float64(1.9), 1),
        (fractions.Fraction(5, 2), 2),
        (IntGives(2), 2),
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


@pytest.mark.parametrize("value", [-(2**31), -(2**30) - 1, -(2**30)])
def test_negative_integers_bind_their_value(quelvin, value):
    m = quelvin.PyIDW()
    with pytest.raises(ValueError) as info:
        m.setup(value, 1, 2.0, xt_array())
    assert str(value) in str(info.value)


@pytest.mark.parametrize("parameter", INT_PARAMETERS)
def test_int_returning_bool_warns_and_binds(quelvin, parameter):
    run = INT_PARAMETERS[parameter]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = run(quelvin, IntGives(True))
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, non_int_warning("bool"))]
    # Stack level 1: attributed to the line in run() that called the method.
    lines, first = inspect.getsourcelines(run)
    assert caught[0].filename == __file__
    assert first < caught[0].lineno < first + len(lines)
    assert np.array_equal(bits(got), bits(run(quelvin, 1)))


# ------------------------------------------------------- float conversion


@pytest.mark.parametrize(
    "value, expected",
    [
        (2, 2.0),
        (-1.0, -1.0),
        (FloatGives(-1.0), -1.0),
        (True, 1.0),
        (np.float32(0.5), 0.5),
        (fractions.Fraction(3, 4), 0.75),
        (IndexOnly(), 2.0),
        (2.2, 2.2),
        (np.float64(1.3), 1.3),
    ],
)
def test_float_conversion_binds(quelvin, value, expected):
    m = quelvin.PyIDW()
    assert m.setup(2, 3, value, xt_array()) is None
    jac = weights_of(m, 2, 3)
    assert np.array_equal(bits(jac[:6]), bits(reference_jac(2, 3, expected, 2)))


# --------------------------------------------------------- array type test


def sub(values):
    return np.array(values).view(Sub)


def test_ndarray_subclass_is_accepted_everywhere(quelvin):
    m = quelvin.PyIDW()
    m.setup(2, 3, 2.0, sub(XT_VALUES))
    x = sub(X_VALUES)
    jac = sub([np.nan] * 6)
    assert m.compute_jac(2, x, jac) is None
    assert np.array_equal(bits(jac), bits(reference_jac(2, 3, 2.0, 2)))
    derivs = sub([np.nan] * 6)
    assert m.compute_jac_derivs(2, 1, x, derivs) is None
    expected = np.full(6, np.nan)
    m.compute_jac_derivs(2, 1, x_array(), expected)
    assert np.array_equal(bits(derivs), bits(expected))
