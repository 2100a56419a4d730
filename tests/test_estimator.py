"""IDWRegressor: predictions and gradients built on PyIDW, validation, pickling."""

import copy
import pickle

import numpy as np
import pytest

from support import bits, run_python

from pelmo.surrogate_models import IDWRegressor, NotFittedError
from pelmo.surrogate_models.quelvin import PyIDW



def sequential_products(matrix, outputs):
    """sum_j matrix[i, j] * outputs[j, c] in increasing j from +0.0, in Python floats."""
    n, nt = matrix.shape
    result = np.empty((n, outputs.shape[1]))
    for i in range(n):
        for c in range(outputs.shape[1]):
            total = 0.0
            for j in range(nt):
                total = total + float(matrix[i, j]) * float(outputs[j, c])
            result[i, c] = total
    return result


def native_matrix(xt, p, x, kx=None):
    """The weight matrix (or its derivative along kx) straight from PyIDW."""
    nt, nx = xt.shape
    model = PyIDW()
    model.setup(nx, nt, p, np.ascontiguousarray(xt).reshape(-1))
    jac = np.empty(len(x) * nt)
    if kx is None:
        model.compute_jac(len(x), np.ascontiguousarray(x).reshape(-1), jac)
    else:
        model.compute_jac_derivs(len(x), kx, np.ascontiguousarray(x).reshape(-1), jac)
    return jac.reshape(len(x), nt)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20240611)
    xt = rng.uniform(-2.0, 2.0, size=(15, 3))
    x = np.vstack([rng.uniform(-2.5, 2.5, size=(17, 3)), xt[[4, 0, 9]]])
    y = rng.normal(size=(15, 2)) * [1.0, 1e6]
    return xt, x, y


@pytest.mark.parametrize("p", [2.0, 1.5, 0.5, 7.0])
@pytest.mark.parametrize("outputs", ["1-D", "2-D"])
def test_predictions_are_the_weight_matrix_times_the_outputs(data, p, outputs):
    xt, x, y = data
    y_fit = y[:, 0] if outputs == "1-D" else y
    estimator = IDWRegressor(p=p).fit(xt, y_fit)
    expected = sequential_products(native_matrix(xt, p, x), y_fit.reshape(len(xt), -1))
    predicted = estimator.predict(x)
    assert predicted.shape == ((len(x),) if outputs == "1-D" else (len(x), 2))
    assert predicted.dtype == np.float64
    assert np.array_equal(bits(predicted.reshape(len(x), -1)), bits(expected))


@pytest.mark.parametrize("p", [2.0, 3.5])
@pytest.mark.parametrize("outputs", ["1-D", "2-D"])
def test_gradient_is_the_derivative_matrices_times_the_outputs(data, p, outputs):
    xt, x, y = data
    y_fit = y[:, 0] if outputs == "1-D" else y
    estimator = IDWRegressor(p=p).fit(xt, y_fit)
    gradient = estimator.predict_gradient(x)
    assert gradient.shape == ((len(x), 3) if outputs == "1-D" else (len(x), 3, 2))
    gradient = gradient.reshape(len(x), 3, -1)
    for kx in range(3):
        expected = sequential_products(native_matrix(xt, p, x, kx), y_fit.reshape(len(xt), -1))
        assert np.array_equal(bits(gradient[:, kx]), bits(expected)), kx


def test_gradient_is_the_slope_of_the_predictions(data):
    xt, x, y = data
    estimator = IDWRegressor(p=2.5).fit(xt, y)
    points = x[:5]
    gradient = estimator.predict_gradient(points)
    step = 1e-6
    for kx in range(3):
        shift = np.zeros(3)
        shift[kx] = step
        slope = (estimator.predict(points + shift) - estimator.predict(points - shift)) / (2 * step)
        np.testing.assert_allclose(gradient[:, kx], slope, rtol=1e-5, atol=1e-6 * np.abs(y).max())


def test_training_points_reproduce_their_outputs_with_zero_gradient(data):
    xt, _, y = data
    estimator = IDWRegressor().fit(xt, y)
    assert np.array_equal(bits(estimator.predict(xt)), bits(y))
    assert np.array_equal(bits(estimator.predict_gradient(xt)), bits(np.zeros((15, 3, 2))))


def test_sum_of_negative_zero_products_is_positive_zero():
    # The sum starts from +0.0; a running sum started from the first product would give -0.0.
    estimator = IDWRegressor().fit([[0.0], [1.0]], [-0.0, -0.0])
    assert bits(estimator.predict([[0.25]])).tolist() == bits([0.0]).tolist()


@pytest.mark.parametrize("chunk_size", [1, 2, 7, 19, 20, 1000, None])
def test_chunking_never_changes_a_bit(data, chunk_size):
    xt, x, y = data
    many = np.vstack([x] * 6)
    whole = IDWRegressor(p=2.0, chunk_size=len(many)).fit(xt, y)
    chunked = IDWRegressor(p=2.0, chunk_size=chunk_size).fit(xt, y)
    assert np.array_equal(bits(chunked.predict(many)), bits(whole.predict(many)))
    assert np.array_equal(bits(chunked.predict_gradient(many)), bits(whole.predict_gradient(many)))
    assert np.array_equal(bits(whole.predict(many[7:8])), bits(whole.predict(many)[7:8]))


def test_inputs_are_converted_to_float64_once_and_compared_as_values(data):
    xt, x, y = data
    reference = IDWRegressor().fit(xt, y)
    fortran = IDWRegressor().fit(np.asfortranarray(xt), np.asfortranarray(y))
    strided = np.zeros((len(x), 6))
    strided[:, ::2] = x
    for prediction in (fortran.predict(x), reference.predict(strided[:, ::2]), reference.predict(x.tolist())):
        assert np.array_equal(bits(prediction), bits(reference.predict(x)))
    ints = IDWRegressor().fit(np.array([[0, 1], [2, 3], [5, 1]]), [1, 2, 3])
    floats = IDWRegressor().fit([[0.0, 1.0], [2.0, 3.0], [5.0, 1.0]], [1.0, 2.0, 3.0])
    query = np.array([[1, 1], [4, 2]], dtype=np.int32)
    assert np.array_equal(bits(ints.predict(query)), bits(floats.predict(query.astype(float))))


def test_fit_keeps_private_read_only_copies(data):
    xt, x, y = data
    inputs, outputs = xt.copy(), y.copy()
    estimator = IDWRegressor().fit(inputs, outputs)
    before = estimator.predict(x)
    inputs += 1.0
    outputs *= 2.0
    assert np.array_equal(bits(estimator.predict(x)), bits(before))
    assert estimator.n_features_in_ == 3 and estimator.n_outputs_ == 2
    for attribute in (estimator.training_inputs_, estimator.training_outputs_):
        with pytest.raises(ValueError, match="read-only"):
            attribute[0] = 0.0


def test_empty_prediction_inputs_give_empty_results(data):
    xt, _, y = data
    one = IDWRegressor().fit(xt, y[:, 0])
    two = IDWRegressor().fit(xt, y)
    empty = np.zeros((0, 3))
    assert one.predict(empty).shape == (0,)
    assert two.predict(empty).shape == (0, 2)
    assert one.predict_gradient(empty).shape == (0, 3)
    assert two.predict_gradient(empty).shape == (0, 3, 2)


FIT_REFUSALS = [
    ([1.0, 2.0], [1.0, 2.0], ValueError, "X must be a 2-D array"),
    ([[[1.0]]], [1.0], ValueError, "X must be a 2-D array"),
    (np.zeros((0, 2)), np.zeros(0), ValueError, "at least one sample and one feature"),
    (np.zeros((3, 0)), np.zeros(3), ValueError, "at least one sample and one feature"),
    (np.zeros((3, 2)), np.zeros(2), ValueError, r"y must have shape \(3,\) or \(3, n_outputs\)"),
    (np.zeros((3, 2)), np.zeros((3, 1, 1)), ValueError, r"y must have shape \(3,\)"),
    (np.zeros((3, 2)), np.zeros((3, 0)), ValueError, "at least one output column"),
    ([[0.0], [np.nan]], [1.0, 2.0], ValueError, "X contains NaN or infinity"),
    ([[0.0], [1.0]], [1.0, np.inf], ValueError, "y contains NaN or infinity"),
    ([["a"], ["b"]], [1.0, 2.0], TypeError, "X must hold real numbers, got an array of dtype <U1"),
    ([[0.0], [1.0]], [1j, 2.0], TypeError, "y must hold real numbers, got an array of dtype complex128"),
    ([[0.0], [None]], [1.0, 2.0], TypeError, "X must hold real numbers, got an array of dtype object"),
    ([[0.0], [1.0, 2.0]], [1.0, 2.0], ValueError, "X must be an array of real numbers"),
]


@pytest.mark.parametrize("X, y, error, message", FIT_REFUSALS)
def test_fit_refuses_unusable_training_data_and_keeps_the_previous_fit(data, X, y, error, message):
    xt, x, outputs = data
    estimator = IDWRegressor().fit(xt, outputs)
    before = estimator.predict(x)
    with pytest.raises(error, match=message):
        estimator.fit(X, y)
    assert np.array_equal(bits(estimator.predict(x)), bits(before))


PARAMETER_REFUSALS = [
    ({"p": "2"}, TypeError, "p must be a real number, got str"),
    ({"p": True}, TypeError, "p must be a real number, got bool"),
    ({"p": None}, TypeError, "p must be a real number, got NoneType"),
    ({"p": float("nan")}, ValueError, "p must be finite, got nan"),
    ({"p": -float("inf")}, ValueError, "p must be finite, got -inf"),
    ({"chunk_size": 0}, ValueError, "chunk_size must be a positive integer or None, got 0"),
    ({"chunk_size": -3}, ValueError, "chunk_size must be a positive integer or None, got -3"),
    ({"chunk_size": 2.5}, TypeError, "chunk_size must be a positive integer or None, got float"),
    ({"chunk_size": False}, TypeError, "chunk_size must be a positive integer or None, got bool"),
]


@pytest.mark.parametrize("params, error, message", PARAMETER_REFUSALS)
def test_bad_hyper_parameters_are_refused_when_used(data, params, error, message):
    xt, x, y = data
    estimator = IDWRegressor(**params)  # the constructor stores parameters unchecked
    assert estimator.get_params() == {"p": 2.0, "chunk_size": None} | params
    if "p" in params:
        with pytest.raises(error, match=message):
            estimator.fit(xt, y)
    fitted = IDWRegressor().fit(xt, y).set_params(**params)
    for method in (fitted.predict, fitted.predict_gradient):
        with pytest.raises(error, match=message):
            method(x)


PREDICT_REFUSALS = [
    (np.zeros(3), ValueError, r"X must be a 2-D array of shape \(n_samples, n_features\), got 1-D"),
    (np.zeros((2, 2)), ValueError, "X has 2 features, but IDWRegressor was fitted with 3"),
    (np.zeros((2, 4)), ValueError, "X has 4 features, but IDWRegressor was fitted with 3"),
    (np.full((2, 3), np.inf), ValueError, "X contains NaN or infinity"),
    (np.array([[0.0, 1.0, np.nan]]), ValueError, "X contains NaN or infinity"),
    (np.zeros((2, 3), dtype=complex), TypeError, "X must hold real numbers"),
    ("abc", TypeError, "X must hold real numbers"),
]


@pytest.mark.parametrize("X, error, message", PREDICT_REFUSALS)
def test_prediction_refuses_unusable_points(data, X, error, message):
    xt, _, y = data
    estimator = IDWRegressor().fit(xt, y)
    for method in (estimator.predict, estimator.predict_gradient):
        with pytest.raises(error, match=message):
            method(X)


def test_prediction_before_fit_is_refused():
    estimator = IDWRegressor()
    for method in (estimator.predict, estimator.predict_gradient):
        with pytest.raises(NotFittedError, match="IDWRegressor instance is not fitted yet") as info:
            method(np.zeros((1, 1)))
        assert isinstance(info.value, ValueError) and isinstance(info.value, AttributeError)


def test_parameters_follow_scikit_learn_conventions(data):
    xt, x, y = data
    estimator = IDWRegressor(p=3.0, chunk_size=4)
    assert repr(estimator) == "IDWRegressor(p=3.0, chunk_size=4)"
    assert estimator.get_params() == {"p": 3.0, "chunk_size": 4}
    assert type(estimator)(**estimator.get_params()).get_params() == estimator.get_params()
    with pytest.raises(ValueError, match="Invalid parameter 'q' for estimator IDWRegressor"):
        estimator.set_params(q=1)
    assert estimator.fit(xt, y) is estimator
    # A power changed after fit takes effect at once, as if the estimator had been refitted.
    assert estimator.set_params(p=1.25) is estimator
    refitted = IDWRegressor(p=1.25).fit(xt, y)
    assert np.array_equal(bits(estimator.predict(x)), bits(refitted.predict(x)))
    assert np.array_equal(bits(estimator.predict_gradient(x)), bits(refitted.predict_gradient(x)))


@pytest.mark.parametrize("outputs", ["1-D", "2-D"])
def test_pickling_rebuilds_an_identical_estimator(data, outputs):
    xt, x, y = data
    y_fit = y[:, 1] if outputs == "1-D" else y
    estimator = IDWRegressor(p=1.75, chunk_size=5).fit(xt, y_fit)
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(estimator._kernel)
    for clone in (
        pickle.loads(pickle.dumps(estimator, protocol=pickle.HIGHEST_PROTOCOL)),
        pickle.loads(pickle.dumps(estimator, protocol=2)),
        copy.deepcopy(estimator),
        copy.copy(estimator),
    ):
        assert clone._kernel is not estimator._kernel
        assert clone.get_params() == {"p": 1.75, "chunk_size": 5}
        assert clone.training_outputs_.shape == y_fit.shape
        assert np.array_equal(bits(clone.predict(x)), bits(estimator.predict(x)))
        assert np.array_equal(bits(clone.predict_gradient(x)), bits(estimator.predict_gradient(x)))


def test_pickled_state_is_the_parameters_and_the_training_data(data):
    xt, x, y = data
    estimator = IDWRegressor(p=2.5).fit(xt, y)
    state = estimator.__getstate__()
    assert set(state) == {"format", "p", "chunk_size", "training_inputs", "training_outputs", "fitted_power"}
    assert not any(isinstance(value, PyIDW) for value in state.values())
    unfitted = pickle.loads(pickle.dumps(IDWRegressor(p=4.0)))
    assert unfitted.get_params() == {"p": 4.0, "chunk_size": None}
    with pytest.raises(NotFittedError):
        unfitted.predict(x)
    with pytest.raises(ValueError, match="pickled in format 99"):
        IDWRegressor().__setstate__(state | {"format": 99})


def test_importing_the_package_loads_neither_numpy_nor_the_module():
    proc = run_python(
        """
        import sys
        import pelmo.surrogate_models as package
        assert "numpy" not in sys.modules, "numpy imported"
        assert "pelmo.surrogate_models.quelvin" not in sys.modules, "module imported"
        assert "IDWRegressor" in dir(package)
        from pelmo.surrogate_models import IDWRegressor
        assert IDWRegressor.__module__ == "pelmo.surrogate_models.idw"
        try:
            package.missing
        except AttributeError as error:
            print(error)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "module 'pelmo.surrogate_models' has no attribute 'missing'\n"
