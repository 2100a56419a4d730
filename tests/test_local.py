"""The local model: the search tree's neighbours, the local rows of the engine and the
estimator's n_neighbors, taper, sample weights and merged duplicates."""

import gc
import pickle
import sys
import warnings

import numpy as np
import pytest
import sklearn
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

from pelmo.surrogate_models import IDWRegressor, _engine
from support import bits
from support.reference import _RawWeights, libm_pow


def kernel_distances(xt, x):
    """The kernel's squared distances, (n, nt), through the library's pow."""
    n, nx = x.shape
    return _RawWeights(nx, xt.shape[0], 2.0, xt, n, x, libm_pow).d2


def reference_neighbors(xt, x, k):
    """The k first training points of each point by (distance, index), NaN last, in index order."""
    d2 = kernel_distances(xt, x)
    key = np.where(np.isnan(d2), np.inf, d2)
    nan_last = np.isnan(d2).astype(int)
    rows = []
    for i in range(x.shape[0]):
        order = np.lexsort((np.arange(xt.shape[0]), key[i], nan_last[i]))
        rows.append(np.sort(order[: min(k, xt.shape[0])]))
    return np.array(rows, dtype=np.float64).reshape(x.shape[0], -1)


def grid(count, nx):
    axes = np.meshgrid(*[np.arange(count, dtype=float)] * nx, indexing="ij")
    return np.column_stack([a.ravel() for a in axes])


rng = np.random.default_rng(2024)
NEIGHBOR_CASES = {
    # Sizes around the leaves and their splits.
    "one point": (rng.uniform(size=(1, 2)), rng.uniform(size=(5, 2)), 3),
    "a leaf": (rng.uniform(size=(16, 3)), rng.uniform(size=(20, 3)), 5),
    "two leaves": (rng.uniform(size=(17, 3)), rng.uniform(size=(20, 3)), 5),
    "many points, 2-D": (rng.uniform(size=(3000, 2)), rng.uniform(-0.1, 1.1, size=(200, 2)), 8),
    "many points, 6-D": (rng.normal(size=(2000, 6)), rng.normal(size=(100, 6)), 32),
    "k beyond nt": (rng.uniform(size=(40, 2)), rng.uniform(size=(10, 2)), 100),
    # More neighbours than an answer keeps in order: a heap, sorted at the end.
    "k = 50": (rng.uniform(size=(1000, 3)), rng.uniform(size=(30, 3)), 50),
    # Ties at the k-th distance: the lowest indices win, wherever they lie in the tree.
    "a grid": (grid(12, 2), rng.integers(0, 12, size=(60, 2)) + 0.5, 3),
    "a grid's own points": (grid(7, 3), grid(7, 3)[::5], 7),
    "repeated points": (np.repeat(rng.uniform(size=(30, 2)), 7, axis=0), rng.uniform(size=(40, 2)), 9),
    "one coordinate only": (
        np.column_stack([rng.integers(0, 3, 500) * 1.0, np.zeros(500)]),
        rng.uniform(size=(20, 2)),
        17,
    ),  # fmt: skip
    # Values the kernel gives NaN or infinite distances for.
    "NaN and infinite inputs": (
        np.vstack(
            [
                rng.uniform(size=(200, 2)),
                [[np.nan, 0.0], [np.inf, 0.0], [0.0, -np.inf], [np.nan, np.nan]] * 10,
            ]
        ),
        np.vstack([rng.uniform(size=(10, 2)), [[np.nan, 0.5], [np.inf, 0.5], [1e308, -1e308]]]),
        12,
    ),
    "subnormal differences": (rng.uniform(size=(100, 2)) * 1e-310, rng.uniform(size=(10, 2)) * 1e-310, 4),
}


@pytest.mark.parametrize("xt, x, k", NEIGHBOR_CASES.values(), ids=NEIGHBOR_CASES.keys())
def test_the_tree_finds_the_first_points_by_distance_and_index(xt, x, k):
    tree = _engine.local_tree(np.ascontiguousarray(xt))
    with np.errstate(all="ignore"):
        want = reference_neighbors(xt, x, k)
    assert np.array_equal(_engine.local_neighbors(tree, np.ascontiguousarray(x), k), want)


def test_the_tree_does_not_depend_on_the_row_order_beyond_the_indices():
    xt = np.repeat(grid(6, 2), 3, axis=0)
    x = rng.uniform(-1, 6, size=(300, 2))
    order = rng.permutation(xt.shape[0])
    tree = _engine.local_tree(xt)
    shuffled = _engine.local_tree(np.ascontiguousarray(xt[order]))
    found = _engine.local_neighbors(shuffled, x, 5).astype(int)
    # The same points, the ties resolved by the new indices.
    assert np.array_equal(np.sort(found, axis=1), found)
    assert np.array_equal(
        kernel_distances(xt[order], x)[np.arange(300)[:, None], found].max(axis=1),
        kernel_distances(xt, x)[np.arange(300)[:, None], _engine.local_neighbors(tree, x, 5).astype(int)].max(
            axis=1
        ),
    )


_PLAIN_SCAN_CHILD = """
import test_local as t
from pelmo.surrogate_models import _engine
for xt, x, k in t.NEIGHBOR_CASES.values():
    t.test_the_tree_finds_the_first_points_by_distance_and_index(xt, x, k)
for xt, p, k, scale in t.EXACT_CASES.values():
    for gradient in (False, True):
        t.test_k_nearest_rows_have_the_bits_of_the_global_model_on_the_k_points(xt, p, k, scale, gradient)
print("same answers", _engine.__file__)
"""


def test_without_the_exact_shortcuts_the_leaves_are_scanned_square_by_square_with_the_same_answers():
    # Built as for another C library, the tree skips the kernel's lane bounds and takes every
    # square from pow; its answers and rows must stay those of the tests above.
    import os
    import subprocess
    from pathlib import Path

    from support.native import build_preset

    binary = build_preset("other-library", "quelvin", "_engine")
    tests = Path(__file__).resolve().parent
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    child = subprocess.run(
        [sys.executable, "-c", _PLAIN_SCAN_CHILD],
        capture_output=True,
        text=True,
        cwd=binary,
        env=dict(env, PYTHONPATH=os.pathsep.join([str(binary / "site"), str(tests)])),
    )
    assert child.returncode == 0 and "same answers" in child.stdout, child.stdout + child.stderr
    assert str(binary / "site") in child.stdout, child.stdout


# --- the k nearest rows are the global model's rows on the k points -------------------------------


def global_on_neighbors(xt, yt, x, p, k, gradient):
    tree = _engine.local_tree(xt)
    found = _engine.local_neighbors(tree, x, k).astype(int)
    function = _engine.predict_gradient if gradient else _engine.predict
    rows = [
        function(
            np.ascontiguousarray(xt[found[i]]),
            np.ascontiguousarray(yt[found[i]]),
            x[i : i + 1],
            p,
            scaled=True,
        )
        for i in range(x.shape[0])
    ]
    return np.concatenate(rows)


EXACT_CASES = {
    "p = 2": (rng.uniform(size=(500, 2)), 2.0, 8, 1.0),
    "p = 2.5, 3-D": (rng.uniform(size=(400, 3)), 2.5, 5, 1.0),
    "p = 1, k = 1": (rng.uniform(size=(300, 2)), 1.0, 1, 1.0),
    "p = -1": (rng.uniform(size=(300, 2)), -1.0, 6, 1.0),
    # Scaled rows: weights beyond the range of doubles.
    "p = 400": (rng.uniform(size=(300, 2)), 400.0, 6, 1.0),
    "tiny coordinates": (rng.uniform(size=(300, 2)), 2.0, 6, 1e-200),
}


@pytest.mark.parametrize("gradient", [False, True], ids=["predict", "gradient"])
@pytest.mark.parametrize("xt, p, k, scale", EXACT_CASES.values(), ids=EXACT_CASES.keys())
def test_k_nearest_rows_have_the_bits_of_the_global_model_on_the_k_points(xt, p, k, scale, gradient):
    xt = xt * scale
    yt = np.column_stack([np.sin(5 * xt[:, 0] / scale), np.cos(3 * xt[:, 1] / scale)])
    # Points near and on training points give hit rows.
    x = np.vstack([rng.uniform(size=(60, xt.shape[1])) * scale, xt[::37]])
    function = _engine.local_predict_gradient if gradient else _engine.local_predict
    got = function(_engine.local_tree(xt), yt, x, p, k, scaled=True)
    assert np.array_equal(bits(got), bits(global_on_neighbors(xt, yt, x, p, k, gradient)))
    assert np.isfinite(got).all()


def test_weights_of_one_give_the_bits_of_the_unweighted_rows():
    xt = rng.uniform(size=(400, 3))
    yt = rng.normal(size=(400, 2))
    x = np.vstack([rng.uniform(size=(80, 3)), xt[:5]])
    tree = _engine.local_tree(xt)
    ones = np.ones((400, 1))
    for k in (7, 400):
        for function in (_engine.local_predict, _engine.local_predict_gradient):
            plain = function(tree, yt, x, 2.0, k, scaled=True)
            assert np.array_equal(bits(function(tree, yt, x, 2.0, k, weights=ones, scaled=True)), bits(plain))
    # With every point, the global model's own bits.
    assert np.array_equal(
        bits(_engine.local_predict(tree, yt, x, 2.0, 400, weights=ones)),
        bits(_engine.predict(xt, yt, x, 2.0)),
    )


@pytest.mark.parametrize("taper", [False, True])
@pytest.mark.parametrize("weighted", [False, True])
def test_threads_and_splits_of_the_points_leave_every_bit(taper, weighted):
    xt = rng.uniform(size=(2000, 3))
    yt = rng.normal(size=(2000, 2))
    x = rng.uniform(size=(3000, 3))
    tree = _engine.local_tree(xt)
    weights = rng.uniform(0.5, 2.0, size=(2000, 1)) if weighted else None
    for function in (_engine.local_predict, _engine.local_predict_gradient):
        one = function(tree, yt, x, 2.0, 12, weights=weights, taper=taper, threads=1, scaled=True)
        for threads in (2, 5, 16):
            many = function(tree, yt, x, 2.0, 12, weights=weights, taper=taper, threads=threads, scaled=True)
            assert np.array_equal(bits(many), bits(one))
        parts = [
            function(tree, yt, part, 2.0, 12, weights=weights, taper=taper) for part in np.array_split(x, 7)
        ]
        assert np.array_equal(bits(np.concatenate(parts)), bits(one))


# --- the taper -----------------------------------------------------------------------------------


def test_the_taper_is_continuous_where_the_neighbours_change():
    xt = rng.uniform(size=(60, 2))
    yt = np.sin(6 * xt[:, 0]) + 3 * (xt[:, 1] > 0.5)
    tree = _engine.local_tree(xt)
    # A line through the points, in steps small against the spacing of the points.
    t = np.linspace(0.0, 1.0, 200001)[:, None]
    line = np.ascontiguousarray(np.hstack([t, 0.3 + 0.4 * t]))
    step = np.linalg.norm(line[1] - line[0])
    sets = _engine.local_neighbors(tree, line, 5)
    changes = np.flatnonzero((sets[1:] != sets[:-1]).any(axis=1))
    assert len(changes) >= 10
    plain = _engine.local_predict(tree, yt[:, None], line, 2.0, 5)[:, 0]
    tapered = _engine.local_predict(tree, yt[:, None], line, 2.0, 5, taper=True)[:, 0]
    # The plain k nearest model jumps at changes; the tapered one moves by no more than
    # its slope allows anywhere, changes included.
    assert np.abs(plain[changes + 1] - plain[changes]).max() > 0.05
    gradient = _engine.local_predict_gradient(tree, yt[:, None], line, 2.0, 5, taper=True)[:, :, 0]
    slope = np.linalg.norm(gradient, axis=1).max()
    assert np.abs(np.diff(tapered)).max() <= 1.5 * slope * step


def test_the_taper_without_a_next_point_is_plain_inverse_distance_weighting():
    xt = rng.uniform(size=(10, 2))
    yt = rng.normal(size=(10, 1))
    x = rng.uniform(size=(20, 2))
    tree = _engine.local_tree(xt)
    tapered = _engine.local_predict(tree, yt, x, 2.0, 10, taper=True)
    np.testing.assert_allclose(tapered, _engine.predict(xt, yt, x, 2.0), rtol=1e-13)


def test_neighbours_tied_with_the_next_point_fall_back_to_their_untapered_weights():
    # Four points at the same distance from the centre, k = 3: every tapered weight is 0.
    xt = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
    yt = np.array([[1.0], [2.0], [4.0], [8.0]])
    tree = _engine.local_tree(xt)
    got = _engine.local_predict(tree, yt, np.zeros((1, 2)), 2.0, 3, taper=True)
    assert got[0, 0] == pytest.approx(7.0 / 3.0, rel=1e-15)


# --- gradients against finite differences, every mode --------------------------------------------

MODES = {
    "global": {},
    "k nearest": {"n_neighbors": 6},
    "tapered": {"n_neighbors": 6, "taper": True},
    "tapered, p = 1.5": {"n_neighbors": 9, "taper": True, "p": 1.5},
    "k nearest, p = 3": {"n_neighbors": 4, "p": 3.0},
}


@pytest.mark.parametrize("weighting", ["none", "weights", "duplicates"])
@pytest.mark.parametrize("params", MODES.values(), ids=MODES.keys())
def test_gradients_match_finite_differences(params, weighting):
    xt = rng.uniform(size=(200, 3))
    y = np.column_stack([np.sin(4 * xt[:, 0]) * xt[:, 1], np.exp(xt[:, 2])])
    sample_weight = rng.uniform(0.2, 3.0, size=200) if weighting == "weights" else None
    if weighting == "duplicates":
        xt = np.vstack([xt, xt[:40]])
        y = np.vstack([y, y[:40] + 1.0])
    model = IDWRegressor(**params).fit(xt, y, sample_weight=sample_weight)
    x = rng.uniform(0.05, 0.95, size=(40, 3))
    h = 1e-6
    central = np.stack(
        [
            (model.predict(x + h * np.eye(3)[k]) - model.predict(x - h * np.eye(3)[k])) / (2 * h)
            for k in range(3)
        ],
        axis=1,
    )
    gradient = model.predict_gradient(x)
    # A step that crosses a change of the neighbours is not a derivative of one model.
    same = np.ones(40, dtype=bool)
    if model._fitted.local is not None:
        tree, k = model._fitted.local.tree, model._fitted.local.k
        around = _engine.local_neighbors(tree, x, k + 1)
        for sign in (-1, 1):
            for axis in range(3):
                moved = np.ascontiguousarray(x + sign * h * np.eye(3)[axis])
                same &= (_engine.local_neighbors(tree, moved, k + 1) == around).all(axis=1)
    assert same.sum() >= 30
    scale = np.abs(gradient[same]).max()
    np.testing.assert_allclose(gradient[same], central[same], atol=1e-6 * scale, rtol=1e-5)


# --- refusals of the engine's local functions ----------------------------------------------------

TREE = _engine.local_tree(rng.uniform(size=(20, 2)))
YT = np.ones((20, 1))
X = np.zeros((3, 2))
LOCAL_REFUSALS = [
    (
        (object(), YT, X, 2.0, 3),
        {},
        TypeError,
        r"local_predict\(\): tree must be a tree made by local_tree\(\)",
    ),
    ((np.zeros((20, 2)), YT, X, 2.0, 3), {}, TypeError, "tree must be a tree made by local_tree"),
    ((TREE, YT, X, 2.0, 0), {}, ValueError, "k must be at least 1, got 0"),
    ((TREE, YT, X, 2.0, -(2**70)), {}, ValueError, "k must be at least 1"),
    ((TREE, YT, X, 2.0, True), {}, TypeError, "k must be an integer, got bool"),
    ((TREE, YT, X, 2.0, 2.0), {}, TypeError, "k must be an integer, got float"),
    ((TREE, YT, X, "2", 3), {}, TypeError, "p must be a real number, got str"),
    ((TREE, YT, X, 0.0, 3), {"taper": True}, ValueError, r"taper needs p > 0, got 0.0"),
    ((TREE, YT, X, 2.0, 3), {"taper": 1}, TypeError, "taper must be True or False, got int"),
    ((TREE, YT, X, 2.0, 3), {"threads": 0}, ValueError, "threads must be at least 1, got 0"),
    ((TREE, YT, X, 2.0, 3), {"scaled": None}, TypeError, "scaled must be True or False"),
    (
        (TREE, np.ones((19, 1)), X, 2.0, 3),
        {},
        ValueError,
        "array 'yt' has 19 rows but the tree has 20 points",
    ),
    (
        (TREE, YT, np.zeros((3, 3)), 2.0, 3),
        {},
        ValueError,
        "array 'x' has 3 coordinates per point but the tree's points have 2",
    ),
    ((TREE, YT, np.zeros((3, 2), np.float32), 2.0, 3), {}, TypeError, "array 'x' must hold float64 values"),
    ((TREE, YT, np.zeros((4, 2))[::2], 2.0, 3), {}, ValueError, "array 'x' must be C-contiguous"),
    ((TREE, YT, X, 2.0, 3), {"weights": np.ones(20)}, ValueError, "array 'weights' must be 2-D, got 1-D"),
    (
        (TREE, YT, X, 2.0, 3),
        {"weights": np.ones((20, 2))},
        ValueError,
        r"array 'weights' has shape \(20, 2\), expected",
    ),
    ((TREE, YT, X, 2.0, 3), {"weights": [1.0] * 20}, TypeError, "array 'weights' must be a numpy.ndarray"),
    ((TREE, YT, X, 2.0, 3), {"k": 3}, TypeError, "argument for local_predict"),
]


@pytest.mark.parametrize("args, kwargs, error, message", LOCAL_REFUSALS)
def test_local_functions_refuse_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        _engine.local_predict(*args, **kwargs)
    gradient_message = message.replace("local_predict", "local_predict_gradient")
    with pytest.raises(error, match=gradient_message):
        _engine.local_predict_gradient(*args, **kwargs)


def test_tree_refusals_and_the_capsule():
    with pytest.raises(ValueError, match=r"local_tree\(\): array 'xt' must be 2-D, got 1-D"):
        _engine.local_tree(np.zeros(3))
    with pytest.raises(TypeError, match="array 'xt' must hold float64 values"):
        _engine.local_tree(np.zeros((3, 2), dtype=np.int64))
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(TREE)
    with pytest.raises(ValueError, match="array 'x' has 3 coordinates"):
        _engine.local_neighbors(TREE, np.zeros((1, 3)), 2)
    # An empty training set predicts the sums of nothing.
    empty = _engine.local_tree(np.zeros((0, 2)))
    assert _engine.local_neighbors(empty, X, 3).shape == (3, 0)
    assert np.array_equal(
        bits(_engine.local_predict(empty, np.zeros((0, 1)), X, 2.0, 3)), bits(np.zeros((3, 1)))
    )


def test_repeated_calls_keep_no_references_and_no_memory():
    import tracemalloc

    xt = rng.uniform(size=(300, 2))
    yt = rng.normal(size=(300, 2))
    x = rng.uniform(size=(50, 2))
    weights = np.ones((300, 1))

    def calls():
        tree = _engine.local_tree(xt)
        _engine.local_predict(tree, yt, x, 2.0, 5, weights=weights, taper=True)
        _engine.local_predict_gradient(tree, yt, x, 2.0, 5, threads=3)
        _engine.local_neighbors(tree, x, 5)
        for args, kwargs, error, _ in LOCAL_REFUSALS:
            try:
                _engine.local_predict(*args, **kwargs)
            except error:
                pass

    watched = [xt, yt, x, weights, TREE, YT, X]
    # Warm-up: the interpreter's and NumPy's caches (type names, messages) fill first.
    for _ in range(50):
        calls()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    # Caches may still settle for a while (more slowly with the C allocator): a leak
    # shows in every window, settling in the first ones only.
    tracemalloc.start()
    growths = []
    for _ in range(3):
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(200):
            calls()
        gc.collect()
        growths.append(tracemalloc.get_traced_memory()[0] - start)
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    # One leaked result a round (a 50 x 2 array) would be over 180 kB a window.
    assert min(growths) < 32 * 1024, growths


# --- the estimator -------------------------------------------------------------------------------


@pytest.mark.parametrize("params", [{}, {"n_neighbors": 2}, {"n_neighbors": 2, "taper": True}], ids=str)
def test_duplicate_rows_are_one_point_with_their_mean(params):
    X = np.array([[0.0], [0.0], [1.0], [3.0]])
    y = np.array([0.0, 10.0, 1.0, 2.0])
    model = IDWRegressor(**params).fit(X, y)
    swapped = IDWRegressor(**params).fit(X[[1, 0, 2, 3]], y[[1, 0, 2, 3]])
    points = [[0.0], [1e-12], [-1e-12], [0.5], [1.0]]
    assert np.array_equal(bits(model.predict(points)), bits(swapped.predict(points)))
    assert model.predict([[0.0]])[0] == 5.0
    assert model.predict([[1e-9]])[0] == pytest.approx(5.0, abs=1e-6)
    # -0.0 and 0.0 are the same input.
    signed = IDWRegressor(**params).fit(np.array([[0.0], [-0.0], [1.0], [3.0]]), y)
    assert np.array_equal(bits(signed.predict(points)), bits(model.predict(points)))
    assert np.array_equal(model.training_inputs_, X)  # the attributes keep the rows as given


@pytest.mark.parametrize("params", [{}, {"n_neighbors": 5}, {"n_neighbors": 5, "taper": True}], ids=str)
def test_sample_weights_count_as_repeated_rows_and_zero_drops_a_row(params):
    X = rng.uniform(size=(50, 2))
    y = rng.normal(size=50)
    x = rng.uniform(size=(30, 2))
    weights = np.ones(50)
    weights[::3] = 2.0
    weights[1::7] = 0.0
    weighted = IDWRegressor(**params).fit(X, y, sample_weight=weights)
    repeated = np.concatenate([np.arange(50), np.arange(50)[::3]])
    repeated = repeated[weights[repeated] > 0]
    copies = IDWRegressor(**params).fit(X[repeated], y[repeated])
    assert np.array_equal(bits(weighted.predict(x)), bits(copies.predict(x)))
    assert np.array_equal(bits(weighted.predict_gradient(x)), bits(copies.predict_gradient(x)))
    kept = weights > 0
    dropped = IDWRegressor(**params).fit(X, y, sample_weight=np.where(kept, 1.0, 0.0))
    assert np.array_equal(
        bits(dropped.predict(x)), bits(IDWRegressor(**params).fit(X[kept], y[kept]).predict(x))
    )
    ones = IDWRegressor(**params).fit(X, y, sample_weight=np.ones(50))
    assert np.array_equal(bits(ones.predict(x)), bits(IDWRegressor(**params).fit(X, y).predict(x)))


def test_without_neighbours_weights_or_duplicates_the_model_stays_on_the_batch_engine():
    X = rng.uniform(size=(40, 3))
    y = rng.normal(size=(40, 2))
    x = rng.uniform(size=(25, 3))
    model = IDWRegressor(p=2.5).fit(X, y, sample_weight=np.ones(40))
    assert model._fitted.local is None
    assert np.array_equal(bits(model.predict(x)), bits(_engine.predict(X, y, x, 2.5, scaled=True)))
    local = IDWRegressor(p=2.5, n_neighbors=7).fit(X, y)
    assert np.array_equal(bits(local.predict(x)), bits(global_on_neighbors(X, y, x, 2.5, 7, False)))


FIT_REFUSALS = [
    ({"n_neighbors": 0}, {}, ValueError, r"n_neighbors must be None or an integer from 1 to the number of training points \(30\), got 0"),
    ({"n_neighbors": 31}, {}, ValueError, r"training points \(30\), got 31"),
    ({"n_neighbors": 2.0}, {}, TypeError, "n_neighbors must be an integer or None, got float"),
    ({"n_neighbors": True}, {}, TypeError, "n_neighbors must be an integer or None, got bool"),
    ({"taper": "yes"}, {}, TypeError, "taper must be True or False, got str"),
    ({"taper": True}, {}, ValueError, r"taper=True needs n_neighbors"),
    ({"taper": True, "n_neighbors": 3, "p": 0.0}, {}, ValueError, r"taper=True needs p > 0, got 0.0"),
    ({}, {"sample_weight": -np.ones(30)}, ValueError, "Negative values in data passed to `?sample_weight"),
    ({}, {"sample_weight": np.zeros(30)}, ValueError, "Sample weights must contain at least one non-zero number"),
    ({}, {"sample_weight": np.ones(29)}, ValueError, r"sample_weight.shape == \(29,\), expected \(30,\)"),
    ({}, {"sample_weight": np.full(30, np.nan)}, ValueError, "Input sample_weight contains NaN"),
]  # fmt: skip


@pytest.mark.parametrize("params, fit_params, error, message", FIT_REFUSALS)
def test_fit_refuses_bad_local_parameters_and_weights(params, fit_params, error, message):
    X = rng.uniform(size=(30, 2))
    estimator = IDWRegressor(**params)
    with pytest.raises(error, match=message):
        estimator.fit(X, X[:, 0], **fit_params)
    assert not hasattr(estimator, "n_features_in_")


def test_a_power_set_after_fit_is_checked_against_the_taper():
    X = rng.uniform(size=(30, 2))
    model = IDWRegressor(n_neighbors=3, taper=True).fit(X, X[:, 0]).set_params(p=-1.0)
    for method in (model.predict, model.predict_gradient):
        with pytest.raises(ValueError, match=r"taper=True needs p > 0, got -1.0"):
            method(X)


def test_sample_weight_is_routed_through_a_pipeline():
    X = rng.uniform(size=(80, 2))
    y = np.sin(3 * X[:, 0])
    weights = rng.uniform(0.5, 2.0, size=80)
    with sklearn.config_context(enable_metadata_routing=True):
        pipeline = make_pipeline(
            StandardScaler().set_fit_request(sample_weight=False),
            IDWRegressor(n_neighbors=6).set_fit_request(sample_weight=True),
        )
        pipeline.fit(X, y, sample_weight=weights)
    direct = IDWRegressor(n_neighbors=6).fit(StandardScaler().fit_transform(X), y, sample_weight=weights)
    assert np.array_equal(
        bits(pipeline[-1].predict(pipeline[0].transform(X))), bits(direct.predict(pipeline[0].transform(X)))
    )


@pytest.mark.parametrize(
    "estimator",
    [IDWRegressor(n_neighbors=1), IDWRegressor(n_neighbors=1, taper=True, p=1.5)],
    ids=["k nearest", "tapered"],
)
def test_check_estimator_passes_the_local_models_with_the_sample_weight_checks(estimator):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(estimator, on_fail=None)
    failed = [(r["check_name"], r["exception"]) for r in results if r["status"] == "failed"]
    assert failed == []
    passed = {r["check_name"] for r in results if r["status"] == "passed"}
    weight_checks = {"check_sample_weight_equivalence_on_dense_data", "check_sample_weights_not_overwritten",
                     "check_all_zero_sample_weights_error", "check_sample_weights_shape"}  # fmt: skip
    assert weight_checks <= passed


@pytest.mark.parametrize("params", [{"n_neighbors": 4}, {"n_neighbors": 4, "taper": True}], ids=str)
def test_a_pickled_local_model_rebuilds_its_tree(params):
    X = np.vstack([rng.uniform(size=(60, 2)), np.zeros((2, 2))])
    y = rng.normal(size=62)
    weights = rng.uniform(0.5, 2.0, size=62)
    model = IDWRegressor(**params).fit(X, y, sample_weight=weights)
    model.set_params(n_neighbors=None)  # the model of fit is what is pickled
    restored = pickle.loads(pickle.dumps(model))
    assert restored._fitted.local.tree is not model._fitted.local.tree
    x = rng.uniform(size=(40, 2))
    assert np.array_equal(bits(restored.predict(x)), bits(model.predict(x)))
    assert np.array_equal(bits(restored.predict_gradient(x)), bits(model.predict_gradient(x)))
    assert np.array_equal(restored._fitted.sample_weight, weights)
