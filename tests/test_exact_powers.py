"""The kernel's powers of squared distances (pow(d2, e) and pow(d2, e - 1) for
the common p) against the C library's pow, bit for bit, and the steps of their
proof against exact arithmetic.

A form f stands for the power d^-(f/2); RawWeightPowers(p) takes the weights
with form p and the slopes with form p + 2. The inputs concentrate where a
shortcut and the library can disagree: powers at or near a rounding midpoint
(on both sides of the edges of the two bands that fall back to the library),
powers of two, the edges of the ranges, subnormal, zero, huge, negative,
infinite and NaN values; then millions of random inputs.
"""

from __future__ import annotations

import functools
import math
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from support import build_test_module, reference
from support.bits import NAN_PATTERNS, bits, from_bits
from support.pow_variants import check_under_other_pow_variant

FORMS = [1, 2, 3, 4, 5, 6, 7, 8]
NARROW_BAND = 1 / 32
WIDE_BAND = 1 / 8
# The bound of step 1 of the proof, relative to the power: 37 u^2 for every form
# but d^-7/2, which takes one product more (H * (R * R^2)), and 59 u^2.
APPROXIMATION_BOUND = Fraction(37, 2**106)
WIDEST_APPROXIMATION_BOUND = Fraction(59, 2**106)


def load_probe():
    folder = str(build_test_module("exact_powers_probe"))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import exact_powers_probe

    return exact_powers_probe


@pytest.fixture(scope="module")
def probe():
    return load_probe()


def fast_path_here(probe):
    return probe.has_avx2_fma()


def library(probe, e, d):
    out = np.empty_like(d)
    probe.library(e, d, out)
    return out


def steps(probe, form, d):
    """The proof's steps for d^-(form/2): hi, lo, q, t and the lanes left to the library."""
    d = np.ascontiguousarray(d, dtype=np.float64)
    hi, lo, q, t, open_ = (np.empty_like(d) for _ in range(5))
    probe.proof_steps(form, d, hi, lo, q, t, open_)
    return hi, lo, q, t, open_ == 1.0


def midpoint_distance(q, t):
    """How far v = q + t lies from the rounding midpoint on its side of q, in ulp(v)."""
    with np.errstate(all="ignore"):
        gap = np.where(t >= 0, np.nextafter(q, np.inf) - q, q - np.nextafter(q, 0.0))
        return 0.5 - np.abs(t) / gap


# ---------------------------------------------------------------------------
# Inputs


def with_exponents(rng, count, low, high):
    """Random significands times 2^k, k uniform in [low, high) (normal doubles)."""
    k = rng.integers(low, high, size=count, dtype=np.int64)
    u = rng.integers(0, 1 << 52, size=count, dtype=np.uint64) | (
        (k + 1023).astype(np.uint64) << np.uint64(52)
    )
    return from_bits(u)


def neighbours(d, steps_):
    """d moved by -steps_..steps_ units in the last place, d itself included."""
    u = bits(d)
    return np.concatenate(
        [from_bits(u + np.uint64(k) if k >= 0 else u - np.uint64(-k)) for k in range(-steps_, steps_ + 1)]
    )


def near_distance(probe, form, rng, target, width, exponent_ranges, count):
    """Inputs from the exponent ranges whose powers lie within width of the
    distance target from a rounding midpoint (as the proof's steps measure it)."""
    found, total = [], 0
    while total < count:
        parts = [with_exponents(rng, 1 << 18, low, high) for low, high in exponent_ranges]
        d = np.concatenate(parts)
        _, _, q, t, _ = steps(probe, form, d)
        keep = d[np.abs(midpoint_distance(q, t) - target) <= width]
        found.append(keep)
        total += keep.size
    return np.concatenate(found)[:count]


def wide_only(form, probe):
    narrow, wide = probe.ranges(form)
    return [(-wide, -narrow), (narrow, wide)]


def narrow_only(form, probe):
    narrow, _ = probe.ranges(form)
    return [(-narrow, narrow)]


def close_to_midpoints(probe, form, rng):
    """Within the library's error bound of a midpoint (0.0151 and 0.0354 ulp)."""
    return np.concatenate(
        [
            near_distance(probe, form, rng, 0.0, 1 / 64, narrow_only(form, probe), 80_000),
            near_distance(probe, form, rng, 0.0, 1 / 28, wide_only(form, probe), 30_000),
        ]
    )


def narrow_band_edge(probe, form, rng):
    return near_distance(probe, form, rng, NARROW_BAND, 1 / 512, narrow_only(form, probe), 60_000)


def wide_band_edge(probe, form, rng):
    return near_distance(probe, form, rng, WIDE_BAND, 1 / 256, wide_only(form, probe), 40_000)


def powers_of_two(probe, form, rng):
    """Every power of two and every double next to sqrt(2) times one, with
    their close neighbours."""
    powers = np.ldexp(1.0, np.arange(-1074, 1024))
    roots = np.ldexp(math.sqrt(2.0), np.arange(-1074, 1024))
    centre = np.concatenate([powers, roots[np.isfinite(roots) & (roots > 0)]])
    d = neighbours(centre, 4)
    return d[np.isfinite(d) & (d > 0)]


def range_edges(probe, form, rng):
    """Both sides of 2^-L and 2^L for the narrow and the wide range."""
    parts = []
    for edge in probe.ranges(form):
        for k in (edge, -edge):
            parts.append(neighbours(np.array([2.0**k]), 64))
            parts.append(with_exponents(rng, 20_000, k - 1, k + 1))
    return np.concatenate(parts)


def tiny_and_huge(probe, form, rng):
    """Subnormal inputs, normal ones beyond the wide range (powers that
    overflow or turn subnormal among them) and the extremes."""
    _, wide = probe.ranges(form)
    sub = from_bits(rng.integers(1, 1 << 52, size=30_000, dtype=np.uint64))
    small = with_exponents(rng, 30_000, -1022, -wide)
    large = with_exponents(rng, 30_000, wide, 1024)
    extremes = neighbours(np.array([sys.float_info.min, sys.float_info.max / 2, 5e-324 * 4]), 16)
    return np.concatenate([sub, small, large, extremes, [sys.float_info.max, 5e-324]])


def special_values(probe, form, rng):
    """Zeros, infinities, NaNs, and negative values of every size."""
    nans = from_bits(np.array(NAN_PATTERNS, dtype=np.uint64))
    negative = -np.concatenate(
        [
            with_exponents(rng, 20_000, -1022, 1024),
            from_bits(rng.integers(1, 1 << 52, size=2000, dtype=np.uint64)),
        ]
    )
    fixed = [
        0.0,
        -0.0,
        math.inf,
        -math.inf,
        1.0,
        -1.0,
        4.0,
        -4.0,
        0.25,
        -0.5,
        5e-324,
        -5e-324,
        sys.float_info.max,
        -sys.float_info.max,
    ]
    return np.concatenate([nans, negative, fixed])


def random_sample(probe, form, rng):
    _, wide = probe.ranges(form)
    points = rng.uniform(size=(1_000_000, 3)) - rng.uniform(size=(1_000_000, 3))
    squares = points * points
    return np.concatenate(
        [
            with_exponents(rng, 1_000_000, -wide, wide),
            squares[:, 0] + squares[:, 1] + squares[:, 2],
            rng.standard_normal(1_000_000) ** 2,
            from_bits(rng.integers(0, 2**64 - 1, size=1_000_000, dtype=np.uint64, endpoint=True)),
        ]
    )


INPUT_FAMILIES = {
    "close to a midpoint": close_to_midpoints,
    "narrow band edge": narrow_band_edge,
    "wide band edge": wide_band_edge,
    "powers of two": powers_of_two,
    "range edges": range_edges,
    "tiny and huge": tiny_and_huge,
    "special values": special_values,
    "random sample": random_sample,
}


@functools.cache
def family_inputs(form, family):
    probe = load_probe()
    if not fast_path_here(probe) and family in ("close to a midpoint", "narrow band edge", "wide band edge"):
        # Without the fast path there is no measure of the distance; its ranges still apply.
        rng = np.random.default_rng(form)
        return with_exponents(rng, 100_000, -64, 64)
    rng = np.random.default_rng(FORMS.index(form) * 100 + list(INPUT_FAMILIES).index(family))
    return np.ascontiguousarray(INPUT_FAMILIES[family](probe, form, rng))


# ---------------------------------------------------------------------------
# Bit for bit against the library


def differences(d, ours, expected):
    """The first few inputs whose results differ in their bits, and how many do."""
    differ = bits(ours) != bits(expected)
    first = [
        (float(x).hex(), float(a).hex(), float(b).hex())
        for x, a, b in zip(d[differ][:5], ours[differ][:5], expected[differ][:5])
    ]
    return int(differ.sum()), first


def mismatches(probe, form, d):
    """Every way of asking for d^-(form/2) against the library: as the weight
    of p = form, and as the slope of p = form - 2 (whose weight comes along)."""
    e = -0.5 * form
    expected = library(probe, e, d)
    report = {}
    w = np.empty_like(d)
    probe.weights(float(form), d, w)
    report["weights"] = differences(d, w, expected)
    g = np.empty_like(d)
    probe.weights_and_slopes(float(form - 2), d, w, g)
    report["slopes"] = differences(d, g, expected)
    report["weights beside the slopes"] = differences(d, w, library(probe, e + 1.0, d))
    return {what: found for what, found in report.items() if found[0]}


@pytest.mark.parametrize("family", list(INPUT_FAMILIES))
@pytest.mark.parametrize("form", FORMS)
def test_powers_match_library(probe, form, family):
    d = family_inputs(form, family)
    assert d.size > 0
    bad = mismatches(probe, form, d)
    assert not bad, f"d^-{form}/2 differs from the library for {family} ({d.size} inputs): {bad}"


@pytest.mark.parametrize("p", [2.5, 0.0, -0.0, -1.0, -2.0, 5.0, 7.0, 8.0, 1e300, -1e300, math.inf, math.nan])
def test_other_powers_match_library(probe, p):
    """Powers with one shortcut (p = 0, -1: slopes; p = 7, 8: weights) or none, and p = 5 with both."""
    rng = np.random.default_rng(12)
    d = np.concatenate(
        [
            with_exponents(rng, 200_000, -80, 80),
            family_inputs(2, "close to a midpoint")[:20_000],
            special_values(probe, 2, rng),
            tiny_and_huge(probe, 2, rng)[::20],
        ]
    )
    e, e1 = probe.exponents(p)  # for p = NaN the compiler's sign of -p * 0.5
    w, g = np.empty_like(d), np.empty_like(d)
    probe.weights_and_slopes(p, d, w, g)
    assert differences(d, w, library(probe, e, d))[0] == 0
    assert differences(d, g, library(probe, e1, d))[0] == 0
    probe.weights(p, d, w)
    assert differences(d, w, library(probe, e, d))[0] == 0


@pytest.fixture(scope="module")
def mixed_pool():
    """Near-midpoint, random and special inputs in one pool, shuffled."""
    rng = np.random.default_rng(3)
    pool = np.concatenate(
        [family_inputs(form, "close to a midpoint")[:3000] for form in FORMS]
        + [family_inputs(2, "special values")[:2000], with_exponents(rng, 5000, -300, 300)]
    )
    rng.shuffle(pool)
    return pool


@pytest.mark.parametrize("count", [0, 1, 2, 3, 4, 5, 7, 255, 256, 257, 1025])
@pytest.mark.parametrize("p", [1.0, 2.0, 4.0, 5.0, 0.0, 2.5])
def test_in_place_any_length_and_nothing_beyond(probe, mixed_pool, p, count):
    """w may be d2 itself; blocks of four, chunks and the tail write only their
    own entries (the buffers start at an odd offset, sentinels around them)."""
    rng = np.random.default_rng(count)
    d = rng.choice(mixed_pool, size=count)
    e = (-p) * 0.5
    expected_w, expected_g = library(probe, e, d), library(probe, e - 1.0, d)
    sentinel = -7.25
    for how in ("weights", "weights_and_slopes"):
        room = np.full(count + 9, sentinel)
        room_g = np.full(count + 9, sentinel)
        buffer, g = room[5 : 5 + count], room_g[5 : 5 + count]
        buffer[:] = d
        if how == "weights":
            probe.weights(p, buffer, buffer)
        else:
            probe.weights_and_slopes(p, buffer, buffer, g)
            assert differences(d, g, expected_g)[0] == 0
            assert np.all(room_g[:5] == sentinel) and np.all(room_g[5 + count :] == sentinel)
        assert differences(d, buffer, expected_w)[0] == 0, how
        assert np.all(room[:5] == sentinel) and np.all(room[5 + count :] == sentinel), how


@pytest.mark.parametrize("p", [1.0, 2.0, 3.0, 4.0, 6.0, 5.0, 0.0, 2.5])
def test_single_values_match_library(probe, mixed_pool, p):
    d = mixed_pool[:20_000].copy()
    w, g = np.empty_like(d), np.empty_like(d)
    probe.single(p, d, w, g)
    e = (-p) * 0.5
    assert differences(d, w, library(probe, e, d))[0] == 0
    assert differences(d, g, library(probe, e - 1.0, d))[0] == 0


# ---------------------------------------------------------------------------
# The steps of the proof against exact arithmetic


def exact(x):
    return Fraction(float(x))


def power_exceeds(d, form, y):
    """Whether d^-(form/2) > y, exactly, for d > 0 and y >= 0: d^form y^2 < 1."""
    return d**form * y * y < 1


def ulp_of(x):
    return Fraction(math.ulp(float(x)))


def check_exactly(form, d, hi, lo, q, t, open_, narrow):
    """The claims of steps 1 to 3 for one input; returns a complaint or None."""
    fd, fh, fl, fq, ft = (exact(v) for v in (d, hi, lo, q, t))
    approx = fh + fl
    # Step 1: hi + lo within the bound of v, i.e. (hi + lo)^2 d^form in [(1-b)^2, (1+b)^2].
    scaled = approx * approx * fd**form
    bound = WIDEST_APPROXIMATION_BOUND if form == 7 else APPROXIMATION_BOUND
    if not (1 - bound) ** 2 <= scaled <= (1 + bound) ** 2:
        return f"approximation off by {float(scaled - 1) / 2:.3g}"
    if open_:
        return None
    # Step 2: t is exactly hi + lo - q.
    if approx - fq != ft:
        return "t is not exact"
    # Step 3: v at least the band from the midpoints around q.
    band = Fraction(1, 32) if narrow else Fraction(1, 8)
    above = Fraction(math.nextafter(float(q), math.inf)) - fq
    below = fq - Fraction(math.nextafter(float(q), 0.0))
    upper = fq + (Fraction(1, 2) - band) * above
    lower = fq - (Fraction(1, 2) - band) * below
    if power_exceeds(fd, form, upper) or not power_exceeds(fd, form, lower) and lower * lower * fd**form != 1:
        return "accepted within the band"
    return None


@pytest.mark.parametrize("form", FORMS)
def test_proof_steps_hold_exactly(probe, form):
    """Step 1's bound (checked over the wide range), Fast2Sum's exactness, and
    that every accepted input lies in the wide range and at least the band
    (1/32 or 1/8) from the midpoints: the library's error bound then does the rest."""
    if not fast_path_here(probe):
        pytest.skip("the fast path needs AVX2 and FMA")
    narrow_bits, wide_bits = probe.ranges(form)
    rng = np.random.default_rng(form + 50)
    samples = [
        family_inputs(form, name) for name in ("close to a midpoint", "narrow band edge", "wide band edge")
    ]
    d = np.concatenate(
        [s[:1500] for s in samples]
        + [
            rng.choice(family_inputs(form, "powers of two"), 1500),
            rng.choice(family_inputs(form, "range edges"), 1500),
            with_exponents(rng, 1500, -wide_bits, wide_bits),
        ]
    )
    d = d[(d >= 2.0**-wide_bits) & (d < 2.0**wide_bits)]
    hi, lo, q, t, open_ = steps(probe, form, d)
    narrow = (d >= 2.0**-narrow_bits) & (d < 2.0**narrow_bits)
    complaints = []
    for i in range(d.size):
        complaint = check_exactly(form, d[i], hi[i], lo[i], q[i], t[i], open_[i], narrow[i])
        if complaint:
            complaints.append((float(d[i]).hex(), complaint))
    assert not complaints, complaints[:5]
    # Both sides of both band edges were there.
    distance = midpoint_distance(q, t)
    for band, where in ((NARROW_BAND, narrow), (WIDE_BAND, ~narrow)):
        near = where & (np.abs(distance - band) < 1 / 512)
        assert np.any(near & open_) and np.any(near & ~open_), band


@pytest.mark.parametrize("form", FORMS)
def test_fast_path_leaves_the_rest_to_the_library(probe, form):
    """Outside the wide range, and for zero, negative, infinite and NaN d,
    every lane goes to the library."""
    if not fast_path_here(probe):
        pytest.skip("the fast path needs AVX2 and FMA")
    _, wide_bits = probe.ranges(form)
    d = np.concatenate(
        [
            family_inputs(form, "tiny and huge"),
            family_inputs(form, "special values"),
            family_inputs(form, "range edges"),
        ]
    )
    outside = ~((d >= 2.0**-wide_bits) & (d < 2.0**wide_bits))
    *_, open_ = steps(probe, form, d)
    assert np.all(open_[outside])
    assert np.any(~open_)


def constructed_midpoints(count):
    """d = (2^53 - x) 2^-52 for odd x: since (2^53 - x)(2^53 + x) = 2^106 - x^2,
    1/d = m / (1 - x^2 2^-106) lies just above the midpoint m = (2^53 + x) 2^-54,
    less than 2^-16 ulp away for x < 2^19."""
    x = np.arange(1, 2 * count, 2, dtype=np.int64)
    return (2.0**53 - x.astype(np.float64)) * 2.0**-52


def test_constructed_midpoints_match_library(probe):
    d = constructed_midpoints(200_000)
    gaps = [
        Fraction(1) / exact(v) - Fraction(2**53 + int(x), 2**54) for v, x in zip(d[:50], range(1, 100, 2))
    ]
    assert all(0 < gap < Fraction(1, 2**66) for gap in gaps)
    for scale in (1.0, 2.0**-100, 2.0**90, 2.0**-600, 2.0**700):
        scaled = d * scale
        expected = library(probe, -1.0, scaled)
        w = np.empty_like(scaled)
        probe.weights(2.0, scaled, w)
        assert differences(scaled, w, expected)[0] == 0, scale


@pytest.mark.parametrize("form", FORMS)
def test_library_rounds_some_powers_away_from_the_nearest(probe, form):
    """The inputs reach both sides of the midpoint rule: close to a midpoint the
    library returns the other neighbour of v for some d (so the band is
    needed), all of them within the library's error bound of the midpoint."""
    if not fast_path_here(probe):
        pytest.skip("the fast path needs AVX2 and FMA")
    d = family_inputs(form, "close to a midpoint")
    _, _, q, t, _ = steps(probe, form, d)
    away = library(probe, -0.5 * form, d) != q
    narrow_bits, _ = probe.ranges(form)
    narrow = (d >= 2.0**-narrow_bits) & (d < 2.0**narrow_bits)
    distance = midpoint_distance(q, t)
    assert np.count_nonzero(away & narrow) > 100 and np.count_nonzero(away & ~narrow) > 10
    assert distance[away & narrow].max() < 0.0151
    assert distance[away & ~narrow].max() < 0.0354


# ---------------------------------------------------------------------------
# The other pow variant


def test_other_library_variant(tmp_path):
    """Every form and input family agrees with glibc's SSE2 pow (no FMA) as well; the sample
    compared with this process's is the library's powers close to a midpoint."""
    load_probe()
    sample = tmp_path / "powers.npy"
    code = f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import numpy as np
        import test_exact_powers as t
        probe = t.load_probe()
        for form in t.FORMS:
            for family in t.INPUT_FAMILIES:
                d = t.family_inputs(form, family)
                if family == "random sample":
                    d = np.ascontiguousarray(d[::4])
                bad = t.mismatches(probe, form, d)
                assert not bad, (form, family, bad)
        d = t.family_inputs(2, "close to a midpoint")
        np.save({str(sample)!r}, t.library(probe, -1.0, d))
        print("ok")
    """
    check_under_other_pow_variant(
        code,
        sample,
        lambda: library(load_probe(), -1.0, family_inputs(2, "close to a midpoint")),
        timeout=900,
    )


# ---------------------------------------------------------------------------
# Through the module


@pytest.mark.parametrize("p", [1.0, 2.0, 3.0, 4.0, 6.0])
def test_kernel_matches_reference_near_midpoints(quelvin, probe, p):
    """Training points whose squared distances to the origin have powers (the
    weight's or the slope's) that the library rounds away from the nearest
    double, or close to a midpoint on both sides of the narrow band's edge;
    prediction points at the origin, at a training point and at random places."""
    if not fast_path_here(probe):
        pytest.skip("the fast path needs AVX2 and FMA")
    rng = np.random.default_rng(int(p) + 200)
    nt, n = 64, 10
    coordinate = rng.uniform(0.5, 2.0, size=400_000)
    d2 = library(probe, 2.0, coordinate)
    chosen = []
    for form in (int(p), int(p) + 2):
        _, _, q, t, _ = steps(probe, form, d2)
        distance = midpoint_distance(q, t)
        unlike = library(probe, -0.5 * form, d2) != q
        chosen += [
            coordinate[unlike][:8],
            coordinate[distance < NARROW_BAND][:8],
            coordinate[(distance >= NARROW_BAND) & (distance < 3 / 64)][:16],
        ]
    xt = np.concatenate(chosen)
    assert xt.size == nt
    x = np.zeros(n)
    x[1] = xt[7]
    x[4:] = rng.uniform(-1, 1, size=n - 4)
    model = reference_model(quelvin, 1, nt, p, xt)
    jac = np.empty(n * nt)
    model.compute_jac(n, x, jac)
    assert np.array_equal(bits(jac), bits(reference.compute_jac(1, nt, p, xt, n, x).reshape(-1)))
    model.compute_jac_derivs(n, 0, x, jac)
    assert np.array_equal(bits(jac), bits(reference.compute_jac_derivs(1, nt, p, xt, n, 0, x).reshape(-1)))


def reference_model(quelvin, nx, nt, p, xt):
    model = quelvin.PyIDW()
    model.setup(nx, nt, p, np.ascontiguousarray(xt, dtype=np.float64))
    return model
