"""The vectorised general power (pow(x, e) for any finite exponent) against the C library's pow,
bit for bit, and the steps of its proof against exact arithmetic (mpmath).

The inputs concentrate where the path and the library can disagree: powers close to a rounding
midpoint (on both sides of the rounding test's edge), exact powers, x next to 1, the edges of the
range the proof covers, zero, subnormal, huge, negative, infinite and NaN values, then random ones.
"""

from __future__ import annotations

import functools
import math
import sys
from pathlib import Path

import mpmath
import numpy as np
import pytest

from support import build_test_module
from support import general_pow_constants as constants
from support.bits import NAN_PATTERNS, bits, from_bits
from support.pow_variants import check_under_other_pow_variant

# Weight exponents e = -p/2 of the powers users reach without a shortcut, and some others.
EXPONENTS = [-0.85, -1.25, -2.5, -3.5, -5.0, -6.0, -8.0, -0.0005, -20.0, 1.65, 0.3, -0.75, 7.0, -97.25]
# The library's error bound, in ulp of v, as a function of |ln v|.
ETA_BASE = 0.011
ETA_SLOPE = 1.5 * 2.0**-15
LOG_BOUND = 2.0**-67.1
EXP_BOUND = 2.0**-66.45
# The exp's error grows with the size of z (the rounding of E2's b, low parts as large as the log's).
EXP_SLOPE = 2.0**-104
LOW_PART = 2.0**-51.9


def load_probe():
    folder = str(build_test_module("general_pow_probe"))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import general_pow_probe

    return general_pow_probe


def load_powers_probe():
    folder = str(build_test_module("exact_powers_probe"))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import exact_powers_probe

    return exact_powers_probe


@pytest.fixture(scope="module")
def probe():
    return load_probe()


@pytest.fixture(scope="module")
def fast(probe):
    if not probe.has_fast_path():
        pytest.skip("the vectorised path needs AVX2 and FMA")
    return probe


def library(probe, e, d):
    out = np.empty_like(d)
    probe.library(e, d, out)
    return out


def steps(probe, e, d):
    d = np.ascontiguousarray(d, dtype=np.float64)
    zh, zl, q, t, scale, settled = (np.empty_like(d) for _ in range(6))
    probe.steps(e, d, zh, zl, q, t, scale, settled)
    return zh, zl, q, t, scale, settled == 1.0


def midpoint_distance(q, t):
    """How far V = q + t lies from the rounding midpoint on its side of q, in spacings."""
    with np.errstate(all="ignore"):
        gap = np.where(t >= 0, np.nextafter(q, np.inf) - q, q - np.nextafter(q, 0.0))
        return 0.5 - np.abs(t) / gap


def eta(log_v):
    return ETA_BASE + ETA_SLOPE * np.abs(log_v)


# ---------------------------------------------------------------------------
# Inputs


def with_exponents(rng, count, low, high):
    k = rng.integers(low, high, size=count, dtype=np.int64)
    u = rng.integers(0, 1 << 52, size=count, dtype=np.uint64) | (
        (k + 1023).astype(np.uint64) << np.uint64(52)
    )
    return from_bits(u)


def neighbours(d, steps_):
    u = bits(d)
    return np.concatenate(
        [from_bits(u + np.uint64(k) if k >= 0 else u - np.uint64(-k)) for k in range(-steps_, steps_ + 1)]
    )


def near_distance(probe, e, rng, low, high, count, exponent_range=(-40, 40)):
    """Inputs whose powers lie between low and high (in spacings, ahead of the library's bound)
    from a rounding midpoint, as the path measures it."""
    found, total = [], 0
    for _ in range(200):
        d = with_exponents(rng, 1 << 17, *exponent_range)
        zh, _, q, t, _, _ = steps(probe, e, d)
        distance = midpoint_distance(q, t) - 2 * eta(zh)
        keep = d[(distance >= low) & (distance <= high) & (np.abs(zh) <= 708)]
        found.append(keep)
        total += keep.size
        if total >= count:
            break
    return np.concatenate(found)[:count]


def close_to_midpoints(probe, e, rng):
    """Within twice the library's bound of a midpoint: left to the library."""
    return near_distance(probe, e, rng, -1.0, 0.0, 20_000)


def at_the_edge(probe, e, rng):
    """Just either side of the rounding test's edge (twice the bound from a midpoint)."""
    return near_distance(probe, e, rng, -2e-4, 2e-4, 10_000)


def near_one(probe, e, rng):
    """x next to 1 (the c = 1 buckets and their neighbours) and 1 itself."""
    ones = neighbours(np.array([1.0]), 3000)
    return np.concatenate([ones, rng.uniform(0.99, 1.01, 30_000), 1 + rng.standard_normal(10_000) * 2.0**-30])


def exact_powers(probe, e, rng):
    """Powers of two and their neighbours, perfect squares and cubes (exact powers for some e)."""
    powers = np.ldexp(1.0, np.arange(-1022, 1024))
    squares = np.arange(1, 3000, dtype=np.float64) ** 2
    cubes = np.arange(1, 300, dtype=np.float64) ** 3
    return np.concatenate([neighbours(powers, 2), squares, cubes, 1 / squares])


def range_edges(probe, e, rng):
    """x around the ends of the range the proof covers: |e ln x| near 708 and 709."""
    parts = []
    for edge in (-708.0, 709.0):
        log_x = edge / e
        if abs(log_x) < 709:
            x = math.exp(log_x)
            parts.append(neighbours(np.array([x]), 200))
            parts.append(x * (1 + rng.uniform(-1e-3, 1e-3, 20_000)))
    parts.append(neighbours(np.array([sys.float_info.min, sys.float_info.max]), 50))
    d = np.concatenate(parts)
    return d[np.isfinite(d)]


def special_values(probe, e, rng):
    nans = from_bits(np.array(NAN_PATTERNS, dtype=np.uint64))
    negative = -with_exponents(rng, 20_000, -1022, 1024)
    subnormal = from_bits(rng.integers(1, 1 << 52, size=20_000, dtype=np.uint64))
    fixed = [
        0.0,
        -0.0,
        math.inf,
        -math.inf,
        1.0,
        -1.0,
        5e-324,
        -5e-324,
        sys.float_info.max,
        -sys.float_info.max,
    ]
    return np.concatenate([nans, negative, subnormal, -subnormal, fixed])


def random_sample(probe, e, rng):
    points = rng.uniform(size=(300_000, 3)) - rng.uniform(size=(300_000, 3))
    squares = points * points
    return np.concatenate(
        [
            with_exponents(rng, 300_000, -1022, 1024),
            squares[:, 0] + squares[:, 1] + squares[:, 2],
            from_bits(rng.integers(0, 2**64 - 1, size=300_000, dtype=np.uint64, endpoint=True)),
        ]
    )


INPUT_FAMILIES = {
    "close to a midpoint": close_to_midpoints,
    "at the test's edge": at_the_edge,
    "next to one": near_one,
    "exact powers": exact_powers,
    "range edges": range_edges,
    "special values": special_values,
    "random sample": random_sample,
}
NEEDS_FAST_PATH = ("close to a midpoint", "at the test's edge")


@functools.cache
def family_inputs(e, family):
    probe = load_probe()
    rng = np.random.default_rng([EXPONENTS.index(e), list(INPUT_FAMILIES).index(family)])
    if family in NEEDS_FAST_PATH and not probe.has_fast_path():
        return with_exponents(rng, 100_000, -64, 64)
    return np.ascontiguousarray(INPUT_FAMILIES[family](probe, e, rng))


# ---------------------------------------------------------------------------
# Bit for bit against the library


def differences(d, ours, expected):
    differ = bits(ours) != bits(expected)
    first = [
        (float(x).hex(), float(a).hex(), float(b).hex())
        for x, a, b in zip(d[differ][:5], ours[differ][:5], expected[differ][:5])
    ]
    return int(differ.sum()), first


def mismatches(probe, powers_probe, e, d):
    """Every way of asking for pow(d, e): the path alone, in pairs (as weight and as slope), and
    through the kernel's powers of squared distances with p = -2e (weight) and p = -2e - 2 (slope)."""
    expected = library(probe, e, d)
    report = {}
    w, g = np.empty_like(d), np.empty_like(d)
    if probe.powers(e, d, w):
        report["powers"] = differences(d, w, expected)
    if probe.pairs(e, e - 1.0, d, w, g):
        report["pair's weight"] = differences(d, w, expected)
        report["pair's slope"] = differences(d, g, library(probe, e - 1.0, d))
    if probe.pairs(e + 1.0, e, d, w, g):
        report["as a slope"] = differences(d, g, expected)
    p = -2.0 * e
    exponent, slope_exponent = powers_probe.exponents(p)
    powers_probe.weights(p, d, w)
    report["kernel weights"] = differences(d, w, library(probe, exponent, d))
    powers_probe.weights_and_slopes(p, d, w, g)
    report["kernel weights beside slopes"] = differences(d, w, library(probe, exponent, d))
    report["kernel slopes"] = differences(d, g, library(probe, slope_exponent, d))
    return {what: found for what, found in report.items() if found[0]}


@pytest.mark.parametrize("family", list(INPUT_FAMILIES))
@pytest.mark.parametrize("e", EXPONENTS)
def test_powers_match_library(probe, e, family):
    d = family_inputs(e, family)
    assert d.size > 0
    bad = mismatches(probe, load_powers_probe(), e, d)
    assert not bad, f"pow(d, {e}) differs from the library for {family} ({d.size} inputs): {bad}"


@pytest.mark.parametrize(
    "e",
    [
        0.0,
        -0.0,
        math.nan,
        math.inf,
        -math.inf,
        2.0**20,
        -(2.0**20) * 1.5,
        -1e300,
        5e-324,
        2.0**-280,
        -(2.0**-281),
    ],
)
def test_exponents_outside_the_path(probe, e):
    """The exponents the path declines (or takes at the edge of what it takes): the kernel
    still gives the library's bits, through the call."""
    rng = np.random.default_rng(5)
    d = np.concatenate([with_exponents(rng, 20_000, -60, 60), special_values(probe, -1.25, rng)])
    w = np.full_like(d, -7.5)
    taken = probe.powers(e, d, w)
    assert taken == (2.0**-280 <= abs(e) <= 2.0**20)
    if not taken:
        assert np.all(w == -7.5)
    else:
        assert differences(d, w, library(probe, e, d))[0] == 0
    powers_probe = load_powers_probe()
    exponent, slope_exponent = powers_probe.exponents(-2.0 * e)
    g = np.empty_like(d)
    powers_probe.weights_and_slopes(-2.0 * e, d, w, g)
    assert differences(d, w, library(probe, exponent, d))[0] == 0
    assert differences(d, g, library(probe, slope_exponent, d))[0] == 0


@pytest.mark.parametrize("count", [0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 255, 256, 257, 1031])
def test_in_place_any_length_and_nothing_beyond(probe, count):
    """w may be d itself; eights, chunks and the tail write only their own entries (the buffers
    start at an odd offset, sentinels around them); inputs mixed from every family."""
    rng = np.random.default_rng(count)
    e = -1.25
    pool = np.concatenate([family_inputs(e, family)[:3000] for family in INPUT_FAMILIES])
    d = rng.choice(pool, size=count)
    expected_w, expected_g = library(probe, e, d), library(probe, e - 1.0, d)
    sentinel = -7.25
    for how in ("powers", "pairs"):
        room, room_g = np.full(count + 9, sentinel), np.full(count + 9, sentinel)
        buffer, g = room[5 : 5 + count], room_g[5 : 5 + count]
        buffer[:] = d
        if how == "powers":
            taken = probe.powers(e, buffer, buffer)
        else:
            taken = probe.pairs(e, e - 1.0, buffer, buffer, g)
        if not taken:
            pytest.skip("the vectorised path does not run here")
        if how == "pairs":
            assert differences(d, g, expected_g)[0] == 0
            assert np.all(room_g[:5] == sentinel) and np.all(room_g[5 + count :] == sentinel)
        assert differences(d, buffer, expected_w)[0] == 0, how
        assert np.all(room[:5] == sentinel) and np.all(room[5 + count :] == sentinel), how


@pytest.mark.parametrize("filler", [1.0, math.nan, 0.0, -3.0, 1e300, 0.7])
def test_each_lane_alone(fast, filler):
    """An input gives the same bits in every lane of those the path takes at once, whatever the
    other lanes hold (lanes the library takes, lanes the path settles)."""
    e = -2.5
    d = np.concatenate(
        [
            family_inputs(e, "close to a midpoint")[:1500],
            family_inputs(e, "at the test's edge")[:1500],
            family_inputs(e, "special values")[::40],
        ]
    )
    expected_w, expected_g = library(fast, e, d), library(fast, e - 1.0, d)
    w, g = np.empty_like(d), np.empty_like(d)
    for lane in range(fast.tables()["lanes"]):
        fast.one_lane(e, e - 1.0, d, w, g, lane, filler)
        assert differences(d, w, expected_w)[0] == 0, lane
        assert differences(d, g, expected_g)[0] == 0, lane


def test_library_rounds_some_powers_away_from_the_nearest(fast):
    """The rounding test is needed: close to a midpoint the library returns the other neighbour
    of v for some inputs, always within its error bound of the midpoint."""
    away_total = 0
    for e in (-1.25, -2.5, -8.0):
        d = family_inputs(e, "close to a midpoint")
        zh, _, q, t, scale, _ = steps(fast, e, d)
        with np.errstate(all="ignore"):
            away = library(fast, e, d) != q * scale
        distance = midpoint_distance(q, t)
        away_total += np.count_nonzero(away)
        assert np.all(distance[away] < eta(zh[away]))
    assert away_total > 50


# ---------------------------------------------------------------------------
# The constants and the steps of the proof against exact arithmetic


def test_constants_match_exact_arithmetic(fast):
    tables = fast.tables()
    named = constants.constants()
    for name, value in named.items():
        assert bits(np.array([tables[name]]))[0] == bits(np.array([value]))[0], name
    assert tables["kLogOffset"] == constants.LOG_OFFSET
    assert tables["kLogIndexShift"] == constants.LOG_INDEX_SHIFT
    log_rows = np.array(tables["log_table"]).reshape(-1, 4)
    expected = np.array([(c, hi, lo, 0.0) for c, hi, lo in constants.log_table()])
    assert np.array_equal(bits(log_rows), bits(expected))
    exp_rows = np.array(tables["exp_table"]).reshape(-1, 2)
    assert np.array_equal(bits(exp_rows), bits(np.array(constants.exp_table())))


def significant_bits(x):
    m, _ = math.frexp(abs(x))
    n = 0
    while m != int(m):
        m *= 2
        n += 1
    return n


def test_constants_have_the_properties_the_proof_uses():
    """The sizes and accuracies of the constants that steps L2, L4, E2 and E4 rely on."""
    mpmath.mp.prec = 300
    named = constants.constants()
    ln2 = mpmath.log(2)
    assert significant_bits(named["kLn2Hi"]) <= 42
    assert abs(ln2 - mpmath.mpf(named["kLn2Hi"]) - mpmath.mpf(named["kLn2Lo"])) <= mpmath.mpf(2) ** -97
    step = ln2 / 64
    # E2's a is exact in one FMA with the nearest double to ln2/64.
    assert named["kLn2StepHi"] == float(step)
    assert (
        abs(step - mpmath.mpf(named["kLn2StepHi"]) - mpmath.mpf(named["kLn2StepLo"])) <= mpmath.mpf(2) ** -116
    )
    for i, (c, hi, lo) in enumerate(constants.log_table()):
        assert significant_bits(c) <= 9 and (
            c * 2**8 == int(c * 2**8) if c > 1 else c * 2**9 == int(c * 2**9)
        )
        assert constants.worst_residual(i, c) < 2.0**-8, i
        assert abs(-mpmath.log(c) - mpmath.mpf(hi) - mpmath.mpf(lo)) <= mpmath.mpf(2) ** -107, i
        low, high = constants.bucket_ends(i)
        if low <= 1.0 <= high or i in constants.UNIT_BUCKETS:
            assert c == 1.0
        else:
            # L4's second Fast2Sum: -ln c is never smaller than B = r - r^2/2.
            assert abs(hi) >= 1.97 * constants.worst_residual(i, c), i
    for j, (hi, lo) in enumerate(constants.exp_table()):
        exact = mpmath.mpf(2) ** (mpmath.mpf(j) / 64)
        assert abs(exact - mpmath.mpf(hi) - mpmath.mpf(lo)) <= exact * mpmath.mpf(2) ** -106
    # The buckets tile [0.707.., 1.414..) with the c = 1 buckets around 1.
    assert constants.bucket_ends(0)[0] == 0.70703125
    assert constants.bucket_ends(149)[1] < 1.0 == constants.bucket_ends(150)[0]


def log_inputs(rng):
    """Every bucket at both ends and inside, next to 1, next to powers of two, all sizes."""
    ends = []
    for i in range(constants.LOG_BUCKETS):
        low = constants.LOG_OFFSET + (i << constants.LOG_INDEX_SHIFT)
        ends += [low, low + 1, low + (1 << constants.LOG_INDEX_SHIFT) - 1, low + (1 << 43)]
    z = from_bits(np.array(ends, dtype=np.uint64))
    return np.concatenate(
        [
            z,
            z * 2.0**-1000,
            z * 2.0**1000,
            z * 2.0,
            z * 0.5,
            neighbours(np.array([1.0, 2.0, 0.5, math.sqrt(2.0), math.sqrt(0.5)]), 100),
            1 + rng.standard_normal(2000) * 2.0**-20,
            with_exponents(rng, 4000, -1022, 1024),
            rng.uniform(0.7, 1.42, 4000),
        ]
    )


def test_log_within_its_bound(fast):
    """L1 to L4: |Lh + Ll - ln x| <= 2^-67.1 |ln x|."""
    mpmath.mp.prec = 250
    x = log_inputs(np.random.default_rng(9))
    hi, lo = np.empty_like(x), np.empty_like(x)
    fast.log(x, hi, lo)
    # Renormalised: E2's bound on |rh| needs a low part this small.
    assert np.all(np.abs(lo) <= 2.0**-53 * np.abs(hi))
    worst = mpmath.mpf(0)
    for xv, h, low in zip(x, hi, lo):
        exact = mpmath.log(mpmath.mpf(float(xv)))
        err = abs(mpmath.mpf(float(h)) + mpmath.mpf(float(low)) - exact)
        if exact == 0:
            assert err == 0
            continue
        worst = max(worst, err / abs(exact))
    assert worst <= LOG_BOUND, float(mpmath.log(worst, 2))


def test_exp_within_its_bound_and_test_sound(fast):
    """E1 to E4: 2^n (q + t) within 2^-66.45 + 2^-104 |zh| of exp(zh + zl), relative (the second
    term for low parts as large as the log's); and the rounding test
    (R1, R2) accepts a candidate only where it lies at least twice the library's bound plus the
    approximation's error from a midpoint."""
    mpmath.mp.prec = 250
    rng = np.random.default_rng(11)
    zh = np.concatenate(
        [
            rng.uniform(-708, 709, 6000),
            rng.uniform(-1, 1, 2000),
            np.array([-708.0, 709.0, 0.0, -0.0, 1e-300, math.log(2) / 128, -math.log(2) / 128]),
            np.arange(-65470, 65471, 997) * (math.log(2) / 64),
        ]
    )
    zh = zh[(zh >= -708) & (zh <= 709)]
    # Low parts as large as the log's leaves them and as small as rounding.
    zl = zh * np.where(rng.random(zh.size) < 0.5, 2.0**-53, LOW_PART) * rng.uniform(-1, 1, zh.size)
    q, t, scale, accepted = (np.empty_like(zh) for _ in range(4))
    fast.exp(zh, zl, q, t, scale, accepted)
    worst = mpmath.mpf(0)
    for i in range(zh.size):
        exact = mpmath.exp(mpmath.mpf(float(zh[i])) + mpmath.mpf(float(zl[i])))
        ours = (mpmath.mpf(float(q[i])) + mpmath.mpf(float(t[i]))) * mpmath.mpf(float(scale[i]))
        allowed = EXP_BOUND + EXP_SLOPE * abs(float(zh[i]))
        worst = max(worst, abs(ours - exact) / exact / allowed)
        if accepted[i] == 1.0:
            assert accepted_clear(exact, float(q[i]) * float(scale[i]), float(zh[i]), allowed), i
    assert worst <= 1, float(worst)


def accepted_clear(v, result, log_v, relative_error):
    """Whether the exact power v and every value within twice the library's bound of it (plus an
    approximation error) round to result: the claim of R1 and R2."""
    ulp_v = mpmath.mpf(2) ** (mpmath.floor(mpmath.log(v, 2)) - 52)
    reach = 2 * (ETA_BASE + ETA_SLOPE * abs(log_v)) * ulp_v + relative_error * v
    above = (mpmath.mpf(result) + mpmath.mpf(math.nextafter(result, math.inf))) / 2
    below = (mpmath.mpf(result) + mpmath.mpf(math.nextafter(result, 0.0))) / 2
    return below < v - reach and v + reach < above


@pytest.mark.parametrize("e", [-1.25, -0.85, -8.0, 1.65, -97.25])
def test_settled_lanes_clear_the_midpoints(fast, e):
    """Every lane the path settles itself, exactly: its result is the double nearest to the exact
    power x^e with room for twice the library's bound (the inputs at the test's edge, close to a
    midpoint, exact powers and random ones)."""
    mpmath.mp.prec = 300
    rng = np.random.default_rng(int(abs(e) * 100))
    d = np.concatenate(
        [
            family_inputs(e, "at the test's edge")[:600],
            family_inputs(e, "close to a midpoint")[:200],
            rng.choice(family_inputs(e, "exact powers"), 300),
            rng.choice(family_inputs(e, "range edges"), 300),
            with_exponents(rng, 600, -60, 60),
        ]
    )
    zh, _, q, t, scale, settled = steps(fast, e, d)
    assert np.any(settled)
    ee = mpmath.mpf(e)
    complaints = []
    for i in np.flatnonzero(settled):
        v = mpmath.power(mpmath.mpf(float(d[i])), ee)
        if not accepted_clear(v, float(q[i]) * float(scale[i]), float(zh[i]), 0.0):
            complaints.append(float(d[i]).hex())
    assert not complaints, complaints[:5]


def test_unsettled_where_the_proof_does_not_reach(fast):
    """Zero, negative, subnormal, infinite and NaN x and |e ln x| beyond the range: always the
    library's."""
    e = -2.5
    d = np.concatenate(
        [special_values(fast, e, np.random.default_rng(2)), [2.0**-600, 2.0**600, 1e-290, 1e290]]
    )
    zh, _, _, _, _, settled = steps(fast, e, d)
    outside = ~((d >= sys.float_info.min) & (d <= sys.float_info.max)) | (zh < -708) | (zh > 709)
    assert np.count_nonzero(outside) > 60_000
    assert not np.any(settled[outside])


# ---------------------------------------------------------------------------
# The other pow variant


def test_other_library_variant(tmp_path):
    """Every exponent and input family agrees with glibc's SSE2 pow (no FMA) as well; the sample
    compared with this process's is the library's powers close to a midpoint."""
    load_probe()
    load_powers_probe()
    sample = tmp_path / "powers.npy"
    code = f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import numpy as np
        import test_general_pow as t
        probe = t.load_probe()
        powers_probe = t.load_powers_probe()
        for e in t.EXPONENTS:
            for family in t.INPUT_FAMILIES:
                d = t.family_inputs(e, family)
                bad = t.mismatches(probe, powers_probe, e, d)
                assert not bad, (e, family, bad)
        d = t.family_inputs(-1.25, "close to a midpoint")
        np.save({str(sample)!r}, t.library(probe, -1.25, d))
        print("ok")
    """
    check_under_other_pow_variant(
        code,
        sample,
        lambda: library(load_probe(), -1.25, family_inputs(-1.25, "close to a midpoint")),
        timeout=900,
    )
