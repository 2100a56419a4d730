"""PyIDW's weights and derivatives, bit for bit against the reference, and their edge cases."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pytest

from support import assert_same_bits, reference, same_bits
from support.reference import libm_pow

SENTINEL = -7.25
KNOWN_SQUARE_UNLIKE_PRODUCT = float.fromhex("0x1.096e4a972b7b5p+148")


def as_buffer(values) -> np.ndarray:
    """A flat contiguous float64 array of the values; one sentinel when there are none."""
    flat = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
    return flat.copy() if flat.size else np.array([SENTINEL])


def trained(quelvin, nx, nt, p, xt):
    model = quelvin.PyIDW()
    model.setup(nx, nt, p, as_buffer(xt))
    return model


def weights(model, nt, x, n=None):
    n = len(x) if n is None else n
    jac = np.full(max(n * nt, 1), SENTINEL)
    model.compute_jac(n, as_buffer(x), jac)
    return jac


def derivatives(model, nt, kx, x, n=None):
    n = len(x) if n is None else n
    jac = np.full(max(n * nt, 1), SENTINEL)
    model.compute_jac_derivs(n, kx, as_buffer(x), jac)
    return jac


def differing_entries(got, want) -> np.ndarray:
    """Flat indices where the bit patterns differ; any NaN matches any NaN."""
    got = np.asarray(got, dtype=np.float64).reshape(-1)
    want = np.asarray(want, dtype=np.float64).reshape(-1)
    assert got.shape == want.shape, f"{got.shape} != {want.shape}"
    return np.flatnonzero(~same_bits(got, want))


# ---------------------------------------------------------------------------
# Random problems of many shapes and powers


@dataclass(frozen=True)
class Problem:
    name: str
    nx: int
    nt: int
    n: int
    p: float
    grid: bool = False
    scale: float | None = None
    seed: int = 0

    def data(self):
        """Training and prediction points with duplicates, exact hits and shared coordinates."""
        rng = np.random.default_rng(self.seed)
        nx, nt, n = self.nx, self.nt, self.n
        scale = self.scale if self.scale is not None else 10.0 ** rng.uniform(-3, 3)
        if self.grid:
            xt = rng.integers(-2, 3, size=(nt, nx)) * scale
            x = rng.integers(-2, 3, size=(n, nx)) * scale
        else:
            xt = rng.standard_normal((nt, nx)) * scale
            x = rng.standard_normal((n, nx)) * scale
        if nt >= 2:
            count = max(1, nt // 10)
            xt[rng.choice(nt, count)] = xt[rng.choice(nt, count)]
        if nt >= 1 and n >= 2:
            count = max(1, n // 8)
            rows = rng.choice(n, count, replace=False)
            x[rows] = xt[rng.choice(nt, count)]
            if nx >= 1:
                rows = rng.choice(n, count, replace=False)
                x[rows] = xt[rng.choice(nt, count)]
                x[rows, rng.integers(0, nx, count)] = rng.standard_normal(count) * scale
        return xt, x

    def kxs(self):
        return sorted({0, self.nx - 1}) if self.nx else []


PROBLEMS = [
    Problem("no-coordinates", 0, 7, 9, 2.0, seed=1),
    Problem("line", 1, 300, 200, 2.0, seed=2),
    Problem("line-grid", 1, 40, 120, 2.5, grid=True, seed=3),
    Problem("plane", 2, 150, 150, 2.5, seed=4),
    Problem("plane-grid", 2, 60, 150, -1.5, grid=True, seed=5),
    Problem("space", 3, 200, 120, 1.0, seed=6),
    Problem("space-grid-p0", 3, 50, 80, 0.0, grid=True, seed=7),
    Problem("five-p0", 5, 60, 80, 0.0, seed=8),
    Problem("eight-negative", 8, 100, 60, -2.0, seed=9),
    Problem("seventeen-fractional", 17, 40, 30, 0.7, seed=10),
    Problem("thirty", 30, 120, 40, 3.3, seed=11),
    Problem("thirty-negative-fractional", 30, 50, 20, -0.5, seed=12),
    Problem("one-training-point", 4, 1, 25, 2.0, seed=13),
    Problem("large-power", 2, 80, 50, 40.0, seed=14),
    Problem("subnormal-squares", 2, 30, 30, 2.0, scale=1e-155, seed=15),
    Problem("overflowing-squares", 3, 30, 30, 1.0, scale=1e150, seed=16),
    Problem("plane-p4", 2, 150, 150, 4.0, seed=17),
    Problem("space-grid-p4", 3, 50, 80, 4.0, grid=True, seed=18),
    Problem("line-p3", 1, 300, 200, 3.0, seed=19),
    Problem("six-p6", 6, 80, 60, 6.0, seed=20),
    Problem("plane-grid-p1", 2, 60, 150, 1.0, grid=True, seed=21),
    Problem("tiny-scale-p4", 2, 40, 40, 4.0, scale=1e-25, seed=22),
    Problem("huge-scale-p6", 3, 40, 40, 6.0, scale=1e25, seed=23),
    Problem("seven-p5", 7, 90, 40, 5.0, seed=24),
]


@pytest.mark.parametrize("problem", PROBLEMS, ids=lambda pr: pr.name)
def test_random_problems_match_reference_bit_for_bit(quelvin, problem):
    xt, x = problem.data()
    nx, nt, n, p = problem.nx, problem.nt, problem.n, problem.p
    model = trained(quelvin, nx, nt, p, xt)
    assert_same_bits(weights(model, nt, x), reference.compute_jac(nx, nt, p, xt, n, x), "weights")
    for kx in problem.kxs():
        assert_same_bits(
            derivatives(model, nt, kx, x),
            reference.compute_jac_derivs(nx, nt, p, xt, n, kx, x),
            f"derivatives along {kx}",
        )


def test_random_problems_would_catch_squaring_by_product(quelvin):
    """The suite above is large enough that a kernel computing x*x for pow(x, 2.0) fails it."""
    squares = 0
    caught_weights = caught_derivs = 0
    for problem in PROBLEMS:
        xt, x = problem.data()
        nx, nt, n, p = problem.nx, problem.nt, problem.n, problem.p
        squares += n * nt * nx
        model = trained(quelvin, nx, nt, p, xt)
        wrong = reference.compute_jac(nx, nt, p, xt, n, x, power=reference.pow_by_product_for_squares)
        caught_weights += differing_entries(weights(model, nt, x), wrong).size
        if problem.nx:
            kx = problem.nx - 1
            wrong = reference.compute_jac_derivs(
                nx, nt, p, xt, n, kx, x, power=reference.pow_by_product_for_squares
            )
            caught_derivs += differing_entries(derivatives(model, nt, kx, x), wrong).size
    assert squares >= 100_000
    assert caught_weights > 0, "no weight tells pow(x, 2.0) from x*x"
    assert caught_derivs > 0, "no derivative tells pow(x, 2.0) from x*x"


# ---------------------------------------------------------------------------
# Inputs whose squares the library's pow rounds differently from a product


def search(count, draw, unlike_product):
    rng = np.random.default_rng(2024)
    found = []
    for _ in range(2_000_000):
        if len(found) == count:
            return found
        candidate = draw(rng)
        if unlike_product(candidate):
            found.append(candidate)
    pytest.fail(f"found only {len(found)} of {count} inputs whose pow(v, 2.0) differs from v*v")


@pytest.fixture(scope="module")
def coordinates_unlike_products():
    """Differences d whose square by the library's pow differs from d*d."""
    return [KNOWN_SQUARE_UNLIKE_PRODUCT] + search(
        40,
        lambda rng: float(rng.uniform(1.0, 2.0)) * 2.0 ** int(rng.integers(-30, 31)),
        lambda d: libm_pow(d, 2.0) != d * d,
    )


@pytest.fixture(scope="module")
def integer_pairs_with_sum_unlike_product():
    """Integers a, b below 2**26 (exact squares and exact sum) with pow(S, 2.0) != S*S, S = a*a + b*b."""

    def unlike(pair):
        s = float(pair[0] ** 2 + pair[1] ** 2)
        return libm_pow(s, 2.0) != s * s

    return search(20, lambda rng: tuple(int(v) for v in rng.integers(1, 2**26, 2)), unlike)


def check_against_both_powers(got, expected, what):
    """Asserts agreement with the reference; tells whether squaring by product would differ."""
    assert_same_bits(got, expected(libm_pow), what)
    return differing_entries(got, expected(reference.pow_by_product_for_squares)).size > 0


@pytest.mark.parametrize("p", [-2.0, 2.0, 1.5])
def test_coordinate_squares_unlike_products(quelvin, coordinates_unlike_products, p):
    # The point (d, 0) sees training point (0, 0) at squared distance pow(d, 2.0)
    # and (d, 1) at exactly 1, so the square's last bit reaches the row.
    caught = 0
    for d in coordinates_unlike_products:
        xt = [[0.0, 0.0], [d, 1.0]]
        x = [[d, 0.0]]
        model = trained(quelvin, 2, 2, p, xt)
        caught += check_against_both_powers(
            weights(model, 2, x),
            lambda power, xt=xt, x=x: reference.compute_jac(2, 2, p, xt, 1, x, power=power),
            f"weights, d = {d.hex()}",
        )
        for kx in (0, 1):
            caught += check_against_both_powers(
                derivatives(model, 2, kx, x),
                lambda power, xt=xt, x=x, kx=kx: reference.compute_jac_derivs(
                    2, 2, p, xt, 1, kx, x, power=power
                ),
                f"derivatives along {kx}, d = {d.hex()}",
            )
    assert caught > 0, "no crafted input tells pow(d, 2.0) from d*d"


def test_derivative_divides_by_pow_of_the_sum(quelvin, integer_pairs_with_sum_unlike_product):
    # With p = -2 the raw weights are the exact squares a*a and b*b, so their
    # sum S is exact and only P = pow(S, 2.0) can tell the library from S*S.
    caught = 0
    for a, b in integer_pairs_with_sum_unlike_product:
        xt = [float(a), float(-b)]
        model = trained(quelvin, 1, 2, -2.0, xt)
        caught += check_against_both_powers(
            derivatives(model, 2, 0, [0.0], n=1),
            lambda power, xt=xt: reference.compute_jac_derivs(1, 2, -2.0, xt, 1, 0, [0.0], power=power),
            f"training points {a}, {-b}",
        )
    assert caught > 0, "no crafted sum tells pow(S, 2.0) from S*S"


# ---------------------------------------------------------------------------
# Worked examples and edge cases


def test_worked_examples(quelvin):
    model = trained(quelvin, 1, 2, 2.0, [0.0, 3.0])
    assert_same_bits(weights(model, 2, [[1.0]]), [0.8, 0.2], "weight row")
    assert_same_bits(derivatives(model, 2, 0, [[1.0]]), [-0.48, 0.48], "derivative row")
    assert_same_bits(reference.compute_jac(1, 2, 2.0, [0.0, 3.0], 1, [1.0]), [0.8, 0.2], "reference weights")
    assert_same_bits(
        reference.compute_jac_derivs(1, 2, 2.0, [0.0, 3.0], 1, 0, [1.0]),
        [-0.48, 0.48],
        "reference derivatives",
    )


@pytest.mark.parametrize("p", [2.0, 2.5, 0.0, -1.5, float("nan")])
def test_exact_hit_on_several_coinciding_points_takes_the_lowest(quelvin, p):
    rng = np.random.default_rng(5)
    xt = rng.standard_normal((8, 3))
    point = xt[7] + 0.5
    xt[2] = xt[5] = point
    x = np.array([point, point + 0.25])
    model = trained(quelvin, 3, 8, p, xt)
    got = weights(model, 8, x).reshape(2, 8)
    assert_same_bits(got[0], np.eye(8)[2], "hit row")
    assert_same_bits(got[1], reference.compute_jac(3, 8, p, xt, 1, x[1]), "row without a hit")
    for kx in range(3):
        got = derivatives(model, 8, kx, x).reshape(2, 8)
        assert_same_bits(got[0], np.zeros(8), f"hit row of the derivative along {kx}")
        assert_same_bits(got[1], reference.compute_jac_derivs(3, 8, p, xt, 1, kx, x[1]), "row without a hit")


@pytest.mark.parametrize("p", [2.0, 0.5, -1.0])
def test_squares_underflowing_to_zero_count_as_a_hit(quelvin, p):
    tiny = 1e-170  # tiny**2 underflows to 0.0
    nearly = 1e-160  # nearly**2 is subnormal, not 0.0
    assert libm_pow(tiny, 2.0) == 0.0 and libm_pow(nearly, 2.0) > 0.0
    xt = [[1.0, 1.0], [tiny, -tiny], [0.0, 0.0], [nearly, 0.0]]
    model = trained(quelvin, 2, 4, p, xt)
    assert_same_bits(weights(model, 4, [[0.0, 0.0]]), [0.0, 1.0, 0.0, 0.0], "hit by underflow")
    assert_same_bits(derivatives(model, 4, 0, [[0.0, 0.0]]), np.zeros(4), "derivative at a hit by underflow")
    # Without the two points that coincide, the subnormal square is a plain distance.
    far = [xt[0], xt[3]]
    model = trained(quelvin, 2, 2, p, far)
    got = weights(model, 2, [[0.0, 0.0]])
    assert not np.array_equal(got, [0.0, 1.0]), "a subnormal squared distance taken for a hit"
    assert_same_bits(got, reference.compute_jac(2, 2, p, far, 1, [0.0, 0.0]), "subnormal squared distance")


@pytest.mark.parametrize("p", [2.0, 0.0, -3.0])
def test_no_coordinates_hits_training_point_zero(quelvin, p):
    model = trained(quelvin, 0, 4, p, [])
    assert_same_bits(weights(model, 4, [], n=3), np.tile([1.0, 0.0, 0.0, 0.0], 3), "rows")


def test_no_training_points_writes_nothing(quelvin):
    model = trained(quelvin, 2, 0, 2.0, [])
    x = np.arange(6.0)
    assert_same_bits(weights(model, 0, x, n=3), [SENTINEL], "weights")
    assert_same_bits(derivatives(model, 0, 0, x, n=3), [SENTINEL], "derivatives")


@pytest.mark.parametrize("n", [0, -1, -(2**31)])
def test_nonpositive_count_leaves_jac_untouched(quelvin, n):
    model = trained(quelvin, 2, 3, 2.0, np.arange(6.0))
    x = np.arange(6.0)
    for compute in (
        lambda jac: model.compute_jac(n, x, jac),
        lambda jac: model.compute_jac_derivs(n, 1, x, jac),
    ):
        jac = np.full(9, SENTINEL)
        compute(jac)
        assert_same_bits(jac, np.full(9, SENTINEL), f"n = {n}")


@pytest.mark.parametrize("p", [0.0, -0.0])
@pytest.mark.parametrize("nt", [1, 3, 7, 100])
def test_zero_power_weighs_every_point_alike(quelvin, p, nt):
    rng = np.random.default_rng(nt)
    xt = rng.standard_normal((nt, 2))
    x = rng.standard_normal((4, 2))
    x[3, 1] = np.nan  # pow(NaN, -0.0) is 1 as well
    model = trained(quelvin, 2, nt, p, xt)
    assert_same_bits(weights(model, nt, x), np.full(4 * nt, 1.0 / nt), "rows of 1/nt")
    for kx in (0, 1):
        got = derivatives(model, nt, kx, x).reshape(4, nt)
        assert np.all(got[:3] == 0.0), "derivative rows with finite coordinates"
        assert_same_bits(got, reference.compute_jac_derivs(2, nt, p, xt, 4, kx, x), "derivatives")


def test_negative_power_weighs_far_points_more(quelvin):
    xt = [0.0, 1.0, 2.0, 5.0, -4.0]
    model = trained(quelvin, 1, 5, -2.0, xt)
    row = weights(model, 5, [[0.5]])
    distances = np.abs(0.5 - np.array(xt))
    assert np.array_equal(np.argsort(row, kind="stable"), np.argsort(distances, kind="stable"))
    assert_same_bits(row, reference.compute_jac(1, 5, -2.0, xt, 1, [0.5]), "row")
    assert_same_bits(weights(model, 5, [[2.0]]), np.eye(5)[2], "exact hit")
    assert_same_bits(derivatives(model, 5, 0, [[2.0]]), np.zeros(5), "derivative at an exact hit")


@pytest.mark.parametrize(
    "p, offset",
    [
        (2.0, 1e200),  # squared distances overflow to inf, whose power is 0
        (700.0, 100.0),  # 1e4 ** -350 underflows to 0
        (-700.0, 1e-3),  # 1e-6 ** 350 underflows to 0
    ],
)
def test_rows_whose_raw_weights_all_underflow_are_nan(quelvin, p, offset):
    xt = [[offset, 0.0], [0.0, -offset], [-offset, offset]]
    x = [[0.0, 0.0], [offset / 2, offset / 4]]
    model = trained(quelvin, 2, 3, p, xt)
    got = weights(model, 3, x).reshape(2, 3)
    assert np.all(np.isnan(got[0])), f"weights {got[0]}"
    assert_same_bits(got, reference.compute_jac(2, 3, p, xt, 2, x), "weights")
    for kx in (0, 1):
        got = derivatives(model, 3, kx, x).reshape(2, 3)
        assert np.all(np.isnan(got[0])), f"derivatives {got[0]}"
        assert_same_bits(got, reference.compute_jac_derivs(2, 3, p, xt, 2, kx, x), "derivatives")


@pytest.mark.parametrize("p", [2.0, -1.0, 2.5])
def test_nan_coordinates(quelvin, p):
    xt = np.array([[0.0, 0.0], [1.0, 2.0], [3.0, -1.0]])
    x = np.array([[np.nan, 0.0], [0.0, 0.0], [1.0, 1.0]])  # row 1 would otherwise be a hit
    x[1, 1] = np.nan
    model = trained(quelvin, 2, 3, p, xt)
    got = weights(model, 3, x).reshape(3, 3)
    assert np.all(np.isnan(got[:2])) and not np.any(np.isnan(got[2]))
    assert_same_bits(got, reference.compute_jac(2, 3, p, xt, 3, x), "weights")
    # A NaN training coordinate spoils every row through the sum.
    xt[1, 0] = np.nan
    model = trained(quelvin, 2, 3, p, xt)
    assert np.all(np.isnan(weights(model, 3, x[2:])))
    for kx in (0, 1):
        got = derivatives(model, 3, kx, x).reshape(3, 3)
        assert np.all(np.isnan(got))
        assert_same_bits(got, reference.compute_jac_derivs(2, 3, p, xt, 3, kx, x), "derivatives")


def test_second_setup_replaces_everything(quelvin):
    rng = np.random.default_rng(7)
    first = rng.standard_normal((9, 2))
    second = rng.standard_normal((4, 3))
    x = rng.standard_normal((5, 3))
    model = trained(quelvin, 2, 9, 1.0, first)
    weights(model, 9, x[:, :2])
    model.setup(3, 4, 2.5, as_buffer(second))
    fresh = trained(quelvin, 3, 4, 2.5, second)

    jac = np.full(5 * 4 + 3, SENTINEL)  # room for more than the new n*nt
    model.compute_jac(5, as_buffer(x), jac)
    assert_same_bits(jac[20:], np.full(3, SENTINEL), "entries beyond n*nt")
    assert_same_bits(jac[:20], weights(fresh, 4, x), "weights against a fresh model")
    assert_same_bits(
        jac[:20], reference.compute_jac(3, 4, 2.5, second, 5, x), "weights against the reference"
    )
    jac = np.full(5 * 4 + 3, SENTINEL)
    model.compute_jac_derivs(5, 2, as_buffer(x), jac)
    assert_same_bits(jac[20:], np.full(3, SENTINEL), "entries beyond n*nt")
    assert_same_bits(jac[:20], reference.compute_jac_derivs(3, 4, 2.5, second, 5, 2, x), "derivatives")


def test_training_points_are_copied(quelvin):
    rng = np.random.default_rng(8)
    original = rng.standard_normal(12)
    xt = original.copy()
    x = rng.standard_normal((3, 2))
    model = quelvin.PyIDW()
    model.setup(2, 6, 2.0, xt)
    xt[:] = 123.0
    del xt
    assert_same_bits(weights(model, 6, x), reference.compute_jac(2, 6, 2.0, original, 3, x), "weights")
    assert_same_bits(
        derivatives(model, 6, 1, x), reference.compute_jac_derivs(2, 6, 2.0, original, 3, 1, x), "derivatives"
    )


@pytest.mark.parametrize("p", [2.0, 2.5, 1.0, 3.3, -1.5])
def test_derivatives_match_central_differences(quelvin, p):
    rng = np.random.default_rng(9)
    nx, nt = 3, 25
    xt = rng.uniform(-1.0, 1.0, (nt, nx))
    x = rng.uniform(-1.0, 1.0, (200, nx))
    nearest = np.sqrt(((x[:, None, :] - xt[None, :, :]) ** 2).sum(axis=2)).min(axis=1)
    x = x[nearest > 0.15][:20]
    n = len(x)
    model = trained(quelvin, nx, nt, p, xt)
    for kx in range(nx):
        step = 1e-6
        ahead, behind = x.copy(), x.copy()
        ahead[:, kx] += step
        behind[:, kx] -= step
        width = (ahead[:, kx] - behind[:, kx])[:, None]
        central = (weights(model, nt, ahead) - weights(model, nt, behind)).reshape(n, nt) / width
        got = derivatives(model, nt, kx, x).reshape(n, nt)
        scale = np.abs(got).max(axis=1, keepdims=True)
        assert np.all(np.abs(central - got) <= 1e-6 * scale), f"along {kx}"
        assert np.all(np.abs(got.sum(axis=1)) <= 1e-12 * np.abs(got).sum(axis=1)), "rows sum to zero"


_OTHER_LIBRARY_CHILD = """
import sys
import numpy as np
from pelmo.surrogate_models import _engine, quelvin
from support import assert_same_bits, reference
rng = np.random.default_rng(4)
for p in (2.0, 4.0, 2.5):
    nx, nt, n = 3, 40, 9
    xt = rng.standard_normal((nt, nx))
    xt[5, 0] = {d!r}
    x = rng.standard_normal((n, nx))
    x[2] = xt[7]
    model = quelvin.PyIDW()
    model.setup(nx, nt, p, xt.reshape(-1))
    jac = np.empty(n * nt)
    model.compute_jac(n, x.reshape(-1), jac)
    assert_same_bits(jac, reference.compute_jac(nx, nt, p, xt, n, x), f"compute_jac, p = {{p}}")
    model.compute_jac_derivs(n, 1, x.reshape(-1), jac)
    assert_same_bits(jac, reference.compute_jac_derivs(nx, nt, p, xt, n, 1, x), f"compute_jac_derivs, p = {{p}}")
    assert_same_bits(_engine.weights(xt, x, p, threads=2), reference.compute_jac(nx, nt, p, xt, n, x), "weights")
print("same bits", quelvin.__file__, _engine.__file__)
"""


def test_a_build_for_another_c_library_takes_every_square_and_power_from_pow():
    # Built as where the C library is not glibc: the kernel test counts one pow call for every
    # square and power of a row, and the modules keep the reference's bits.
    import os
    import subprocess
    import sys
    from pathlib import Path

    from support.native import build_preset

    binary = build_preset("other-library", "kernel_test", "quelvin", "_engine")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    test = subprocess.run([str(binary / "kernel_test")], capture_output=True, text=True, env=env)
    assert test.returncode == 0, test.stdout + test.stderr
    tests = Path(__file__).resolve().parent
    child = subprocess.run(
        [sys.executable, "-c", _OTHER_LIBRARY_CHILD.format(d=KNOWN_SQUARE_UNLIKE_PRODUCT)],
        capture_output=True,
        text=True,
        cwd=binary,
        env=dict(env, PYTHONPATH=os.pathsep.join([str(binary / "site"), str(tests)])),
    )
    assert child.returncode == 0 and "same bits" in child.stdout, child.stdout + child.stderr
    assert child.stdout.count(str(binary / "site")) == 2, child.stdout
