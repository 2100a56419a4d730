"""scaled=True: finite predictions and gradients for finite inputs, whatever the power and the
units, against a high-precision reference; rows that stay in the normal range keep their bits."""

from __future__ import annotations

import mpmath
import numpy as np
import pytest
from test_engine_exact import POWERS, assert_all_match, engine_results, ordered_sums
from test_kernel_exact import assert_same_bits

mpmath.mp.dps = 60


@pytest.fixture(scope="module")
def engine():
    from pelmo.surrogate_models import _engine

    return _engine


def reference(xt, yt, x, p):
    """Weights, prediction, gradient and the gradient's scale at each point of x, to 60 digits.

    The gradient is sum_j dq_j/dx_k (y_j - y_h), h the point of the largest weight: the same
    sum as with y_j in exact arithmetic, since the dq_j sum to zero, without the cancellation
    of the dominant term that would need hundreds of digits. The scale is
    sum_j q_j (|a_jk| + |A_k|) |y_j|, the size of the terms the quotient rule (the unscaled
    formula) cancels: its error is a few eps times that.
    """
    mp = mpmath.mpf
    n, nx = x.shape
    nt, ny = yt.shape
    weights = np.empty((n, nt))
    prediction = np.empty((n, ny))
    gradient = np.empty((n, nx, ny))
    scale = np.zeros((n, nx, ny))
    for i in range(n):
        diffs = [[mp(float(x[i, k])) - mp(float(xt[j, k])) for k in range(nx)] for j in range(nt)]
        d2 = [mpmath.fsum(d * d for d in row) for row in diffs]
        if any(v == 0 for v in d2):
            hit = next(j for j, v in enumerate(d2) if v == 0)
            weights[i] = np.eye(nt)[hit]
            prediction[i] = yt[hit]
            gradient[i] = 0.0
            continue
        raw = [v ** (-mp(p) / 2) for v in d2]
        total = mpmath.fsum(raw)
        q = [w / total for w in raw]
        h = max(range(nt), key=lambda j: q[j])
        slopes = [[-mp(p) * diffs[j][k] / d2[j] for k in range(nx)] for j in range(nt)]
        mean_slope = [mpmath.fsum(q[j] * slopes[j][k] for j in range(nt)) for k in range(nx)]
        dq = [[q[j] * (slopes[j][k] - mean_slope[k]) for k in range(nx)] for j in range(nt)]
        weights[i] = [float(v) for v in q]
        for c in range(ny):
            ys = [mp(float(yt[j, c])) for j in range(nt)]
            prediction[i, c] = float(ys[h] + mpmath.fsum(q[j] * (ys[j] - ys[h]) for j in range(nt)))
            for k in range(nx):
                gradient[i, k, c] = float(mpmath.fsum(dq[j][k] * (ys[j] - ys[h]) for j in range(nt)))
                scale[i, k, c] = float(
                    mpmath.fsum(
                        q[j] * (abs(slopes[j][k]) + abs(mean_slope[k])) * abs(ys[j]) for j in range(nt)
                    )
                )
    return weights, prediction, gradient, scale


def assert_close(got, want, what, rtol=1e-12, floor=None):
    """Entry by entry within rtol of the reference, measured on the scale of its row (or on
    ``floor``, entry by entry, where that is larger)."""
    got = np.asarray(got).reshape(len(want), -1)
    want = np.asarray(want).reshape(len(want), -1)
    assert np.isfinite(got).all(), f"{what}: not finite: {got[~np.isfinite(got)][:5]}"
    scale = np.maximum(np.abs(want).max(axis=1, keepdims=True), np.finfo(float).tiny)
    if floor is not None:
        scale = np.maximum(scale, np.asarray(floor).reshape(want.shape))
    error = np.abs(got - want)
    bad = error > rtol * scale
    assert not bad.any(), f"{what}: {bad.sum()} entries off; worst {(error / scale).max():.3g} relative"


def scaled_outputs(engine, xt, yt, x, p, threads=1):
    prediction, gradient = engine.predict_with_gradient(xt, yt, x, p, threads=threads, scaled=True)
    return engine.weights(xt, x, p, threads=threads, scaled=True), prediction, gradient


@pytest.mark.parametrize("p", POWERS)
def test_rows_in_the_normal_range_keep_their_bits(quelvin, engine, p):
    rng = np.random.default_rng(int(abs(p) * 100) + 1)
    xt = rng.standard_normal((60, 3))
    yt = rng.standard_normal((60, 2))
    x = rng.standard_normal((500, 3))
    x[::50] = xt[:10]
    for threads in (1, 4):
        plain = engine_results(engine, xt, yt, x, p, threads)
        scaled = {
            "weights": engine.weights(xt, x, p, threads=threads, scaled=True),
            "derivatives": engine.derivatives(xt, x, p, threads=threads, scaled=True),
            "predict": engine.predict(xt, yt, x, p, threads=threads, scaled=True),
            "predict_gradient": engine.predict_gradient(xt, yt, x, p, threads=threads, scaled=True),
        }
        for name, value in scaled.items():
            assert_same_bits(value, plain[name], f"{name}, scaled")


CASES = {
    # name: (xt, yt, x, p)
    "p=40, raw weights underflow": ([[0.0], [1e-9]], [[0.0], [1.0]], [[3e-10], [8e-10]], 40.0),
    "p=2, a point 1e-100 from a training point": (
        [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]],
        [[0.0], [1.0], [2.0]],
        [[1e-100, 0.0], [0.0, -1e-100]],
        2.0,
    ),
    "p=10, one ulp from a training point": (
        [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]],
        [[0.0], [1.0], [2.0]],
        [[np.nextafter(1.0, 2.0), 0.0]],
        10.0,
    ),
    "coordinates times 1e70": (
        [[0.0, 0.0], [1e70, 0.0], [0.0, 1e70]],
        [[0.0], [1.0], [2.0]],
        [[0.3e70, 0.4e70], [2e70, -1e70]],
        2.0,
    ),
    "p=1e3": ([[0.0], [1.0], [2.5]], [[1.0], [2.0], [4.0]], [[0.4], [1.6], [3.0]], 1e3),
    "p=-1e3": ([[0.0], [1.0], [2.5]], [[1.0], [2.0], [4.0]], [[0.4], [1.6], [3.0]], -1e3),
    "1e-300 spacings": ([[0.0], [1e-300], [3e-300]], [[1.0], [2.0], [4.0]], [[0.4e-300], [2e-300]], 2.5),
    "negative p overflows": (
        [[0.0, 1e3], [1e3, 0.0], [-1e3, 0.0]],
        [[1.0], [2.0], [3.0]],
        [[1.0, 2.0]],
        -300.0,
    ),
    "p=0 next to a training point": ([[0.0], [1.0]], [[1.0], [3.0]], [[1e-160], [1e-200]], 0.0),
}


@pytest.mark.parametrize("name", CASES)
def test_finite_and_close_to_the_high_precision_reference(engine, name):
    xt, yt, x, p = (np.array(v, dtype=np.float64) if i < 3 else v for i, v in enumerate(CASES[name]))
    weights, prediction, gradient = scaled_outputs(engine, xt, yt, x, p, threads=2)
    want = reference(xt, yt, x, p)
    assert_close(weights, want[0], "weights")
    assert_close(prediction, want[1], "prediction")
    assert_close(gradient, want[2], "gradient")
    derivatives = engine.derivatives(xt, x, p, scaled=True)
    assert np.isfinite(derivatives).all()
    # Each derivative row sums to zero up to rounding, as the weights sum to one.
    assert np.all(np.abs(derivatives.sum(axis=2)) <= 1e-12 * np.abs(derivatives).sum(axis=2) + 1e-300)


def test_the_cases_are_not_finite_without_scaling(engine):
    broken = 0
    for xt, yt, x, p in CASES.values():
        xt, yt, x = (np.array(v, dtype=np.float64) for v in (xt, yt, x))
        prediction, gradient = engine.predict_with_gradient(xt, yt, x, p)
        plain_bad = not (np.isfinite(prediction).all() and np.isfinite(gradient).all())
        zeroed = np.all(gradient == 0.0) and not np.all(reference(xt, yt, x, p)[2] == 0.0)
        broken += plain_bad or zeroed
    assert broken >= 7, "the table no longer shows what scaling is for"


def test_large_power_on_data_like_a_standardised_regression_set(engine):
    # Ten standardised features (columns of norm 1, as in scikit-learn's diabetes set) and p = 300.
    rng = np.random.default_rng(11)
    data = rng.standard_normal((442, 10))
    data -= data.mean(axis=0)
    data /= np.linalg.norm(data, axis=0)
    target = rng.uniform(25.0, 346.0, (442, 1))
    xt, yt, x = data[:300], target[:300], data[300:]
    plain = engine.predict(xt, yt, x, 300.0)
    assert np.isnan(plain).sum() > 30
    scaled = engine.predict(xt, yt, x, 300.0, scaled=True, threads=3)
    assert np.isfinite(scaled).all()
    want = reference(xt, yt, x[:12], 300.0)[1]
    assert_close(scaled[:12], want, "prediction")
    # Large p tends to the nearest training point.
    nearest = ((x[:, None, :] - xt[None, :, :]) ** 2).sum(axis=2).argmin(axis=1)
    near = np.abs(engine.predict(xt, yt, x, 1e4, scaled=True)[:, 0] - yt[nearest, 0])
    assert np.median(near) < 1e-6 * yt.max()


@pytest.mark.parametrize("p", [2.0, 2.5, 1.0, 3.3, 40.0, -1.5])
def test_gradient_scales_inversely_with_the_units(engine, p):
    # Rows that stay in the normal range keep the quotient rule's bits, whose error is a few
    # eps times the terms it cancels (the reference's scale), not eps times the gradient;
    # scaled rows are accurate to the gradient itself.
    rng = np.random.default_rng(int(p * 10) + 50)
    for trial in range(4):
        nx = int(rng.integers(1, 5))
        xt = rng.standard_normal((int(rng.integers(2, 30)), nx))
        yt = rng.standard_normal((len(xt), 2))
        x = rng.standard_normal((12, nx))
        _, want_prediction, want, scale = reference(xt, yt, x, p)
        for exponent in rng.uniform(-100, 100, 6).tolist() + [-100.0, 0.0, 100.0]:
            c = 10.0**exponent
            gradient = engine.predict_gradient(xt * c, yt, x * c, p, scaled=True, threads=2)
            prediction = engine.predict(xt * c, yt, x * c, p, scaled=True)
            what = f"trial {trial}, c = {c:.3g}"
            assert_close(gradient * c, want, f"gradient, {what}", rtol=1e-9, floor=1e-4 * scale)
            assert_close(prediction, want_prediction, f"prediction, {what}", rtol=1e-9)


def test_refuses_a_scaled_that_is_no_bool(engine):
    xt = np.zeros((2, 1))
    with pytest.raises(TypeError, match=r"weights\(\): scaled must be True or False, got int"):
        engine.weights(xt, xt, 2.0, scaled=1)


def test_every_thread_count_gives_the_same_scaled_bits(engine):
    rng = np.random.default_rng(12)
    xt = rng.standard_normal((300, 3)) * 1e-120
    yt = rng.standard_normal((300, 2))
    x = rng.standard_normal((2000, 3)) * 1e-120
    x[::7] *= 1e150  # a mix of scaled and plain rows
    want = engine.predict_with_gradient(xt, yt, x, 2.5, scaled=True)
    assert np.isfinite(want[0]).all() and np.isfinite(want[1]).all()
    for threads in (2, 3, 8):
        got = engine.predict_with_gradient(xt, yt, x, 2.5, scaled=True, threads=threads)
        assert_all_match(
            {"predict": got[0], "predict_gradient": got[1]},
            {"predict": want[0], "predict_gradient": want[1], "weights": None, "derivatives": None},
        )


@pytest.mark.parametrize("scaled", [False, True])
def test_a_rows_weights_do_not_depend_on_the_rows_beside_it(engine, scaled):
    # Rows are computed in groups: exact hits, rows that need scaling and plain
    # rows side by side in a group must each get the bits they get alone.
    rng = np.random.default_rng(5)
    xt = rng.standard_normal((40, 2)) * 1e-130  # raw weights beyond the doubles at p = 2.5
    x = rng.standard_normal((23, 2)) * 1e-130
    x[1::3] *= 1e130
    xt[30:] *= 1e130
    x[[2, 7, 8]] = xt[[4, 0, 4]]
    batch = engine.weights(xt, x, 2.5, scaled=scaled)
    alone = np.concatenate([engine.weights(xt, x[i : i + 1], 2.5, scaled=scaled) for i in range(len(x))])
    assert_same_bits(batch, alone, f"weights, scaled={scaled}")
    assert np.isfinite(batch).all() == scaled


@pytest.mark.parametrize(
    "outputs", [[1.0, 2.0, np.inf], [1.0, 2.0, np.nan], [-np.inf, 2.0, 3.0], [1.0, 2.0, 3.0]]
)
@pytest.mark.parametrize("gap", [7.0, 1e-200])
@pytest.mark.parametrize("scaled", [False, True])
@pytest.mark.parametrize("rows", [1, 6])
def test_a_hit_gives_the_ordered_sums_of_its_weights_on_every_path(engine, outputs, gap, scaled, rows):
    # A point on training point 1, with training point 0 at `gap`: 7 away a plain hit, 1e-200
    # away a hit on point 0 as the squares see it (scaled rows look again). Whichever point the
    # weight 1 goes to, the prediction and gradient are the ordered sums of the row's weights
    # and derivatives with the outputs, alone or in a group of rows, with and without gradient.
    xt = np.array([[0.0, 0.0], [gap, 0.0], [3.0, 4.0]])
    yt = np.array(outputs)[:, None]
    x = np.tile(xt[1], (rows, 1))
    x[1:] += np.linspace(0.5, 1.5, rows - 1)[:, None]
    weights = engine.weights(xt, x, 2.5, scaled=scaled)
    derivatives = engine.derivatives(xt, x, 2.5, scaled=scaled)
    prediction = engine.predict(xt, yt, x, 2.5, scaled=scaled)
    gradient = engine.predict_gradient(xt, yt, x, 2.5, scaled=scaled)
    both = engine.predict_with_gradient(xt, yt, x, 2.5, scaled=scaled, threads=2)
    assert sorted(weights[0].tolist()) == [0.0, 0.0, 1.0]
    assert weights[0, 1] == 1.0 or (gap == 1e-200 and not scaled)
    assert not derivatives[:, 0].any()
    want_prediction = ordered_sums(weights, yt)
    assert_same_bits(prediction, want_prediction, "predict")
    assert_same_bits(both[0], want_prediction, "predict_with_gradient[0]")
    for k in range(2):
        assert_same_bits(gradient[:, k], ordered_sums(derivatives[k], yt), f"predict_gradient[:, {k}]")
        assert_same_bits(both[1][:, k], gradient[:, k], f"predict_with_gradient[1][:, {k}]")


@pytest.mark.parametrize("p", [2.0, 2.5, -1.5])
@pytest.mark.parametrize("subnormal", [5e-324, 2.0**-1050])
def test_a_subnormal_input_whose_values_stay_normal_keeps_the_ordered_sums(engine, p, subnormal):
    # A feature column holding one subnormal value for every point: its differences are 0,
    # every computed value stays normal, so no row goes to scaled form.
    rng = np.random.default_rng(31)
    xt = rng.standard_normal((50, 3))
    x = rng.standard_normal((200, 3))
    xt[:, 1] = subnormal
    x[:, 1] = subnormal
    x[::40] = xt[:5]
    yt = rng.standard_normal((50, 2))
    for threads in (1, 3):
        plain = engine.predict_with_gradient(xt, yt, x, p, threads=threads)
        scaled = engine.predict_with_gradient(xt, yt, x, p, threads=threads, scaled=True)
        assert_same_bits(scaled[0], plain[0], f"prediction, {threads} threads")
        assert_same_bits(scaled[1], plain[1], f"gradient, {threads} threads")
        assert_same_bits(
            engine.derivatives(xt, x, p, threads=threads, scaled=True),
            engine.derivatives(xt, x, p, threads=threads),
            f"derivatives, {threads} threads",
        )
