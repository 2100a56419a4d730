"""The kernel's exact squares and squared distances against the C library's
pow(d, 2.0), bit for bit.

The inputs concentrate where a product and the library can disagree: squares at
or near a rounding midpoint (on both sides of the fallback bands), squares next
to powers of two, the edges of the exponent ranges, subnormal and overflowing
squares, and the special values; then a bounded random sample. The squared
distances are checked on every path (four lanes at a time, one by one) with
coordinates built from the same inputs.
"""

from __future__ import annotations

import functools
import math
import sys
from fractions import Fraction

import numpy as np
import pytest

from support import bits, load_test_module, reference, same_bits
from support.bits import NAN_PATTERNS, from_bits
from support.pow_variants import check_under_other_pow_variant, cpu_has_fma_and_avx2

MANTISSA = np.uint64((1 << 52) - 1)
IMPLICIT = np.uint64(1 << 52)
HALF = 1 << 63
# Smallest 53-bit significand whose square has 106 bits.
WIDE_SQUARE = math.isqrt((1 << 105) - 1) + 1
# Bands around the midpoint (in 2^-64 ulp) that fall back to the library;
# the inputs below sit on both sides of their edges.
NARROW_BAND = 1 << 59
WIDE_BAND = 1 << 61


def load_probe():
    return load_test_module("exact_square_probe")


@pytest.fixture(scope="module")
def probe():
    return load_probe()


def dropped_fraction(d):
    """Bits of the exact square below the rounding point, as 2^-64 ulp (exact).

    The low 64 bits of the square of the significand are its wrapped uint64
    product; a 106-bit square drops 53 bits, a 105-bit one 52.
    """
    m = (bits(d) & MANTISSA) | IMPLICIT
    low = m * m
    shift = np.where(m >= np.uint64(WIDE_SQUARE), np.uint64(11), np.uint64(12))
    return low << shift


def with_exponents(d, rng, low, high):
    """d's significands with exponents drawn from [low, high) and random signs."""
    e = rng.integers(low, high, size=d.size, dtype=np.int64)
    u = (bits(np.abs(d)) & MANTISSA) | ((e + 1023).astype(np.uint64) << np.uint64(52))
    u |= rng.integers(0, 2, size=d.size, dtype=np.uint64) << np.uint64(63)
    return from_bits(u)


def random_significands(rng, count):
    return from_bits(rng.integers(0, 1 << 52, size=count, dtype=np.uint64) | np.uint64(1023 << 52))


def midpoint_squares(rng, count):
    """d = odd 27-bit integer times a power of two with d*d exactly halfway
    between two doubles (the odd square has 54 bits)."""
    o = rng.integers(math.isqrt(1 << 53) + 1, 1 << 27, size=count, dtype=np.int64) | 1
    return o.astype(np.float64) * 2.0**-26  # significand in [1, 2), exact


def neighbours(d, steps):
    """d moved by -steps..steps units in the last place (d itself included)."""
    u = bits(np.abs(d))
    sign = bits(d) & np.uint64(1 << 63)
    out = [
        from_bits((u + np.uint64(k) if k >= 0 else u - np.uint64(-k)) | sign)
        for k in range(-steps, steps + 1)
    ]
    return np.concatenate(out)


def near_band_edge(rng, band, low, high, count, width=1 << 56):
    """Inputs whose dropped fraction lies within width of a band edge, inside
    or outside, with exponents from [low, high)."""
    found = []
    total = 0
    while total < count:
        d = random_significands(rng, 1 << 20)
        offset = dropped_fraction(d)
        distance = np.where(offset >= np.uint64(HALF), offset - np.uint64(HALF), np.uint64(HALF) - offset)
        keep = (distance >= np.uint64(max(band - width, 0))) & (distance <= np.uint64(band + width))
        found.append(d[keep])
        total += int(keep.sum())
    d = np.concatenate(found)[:count]
    return with_exponents(d, rng, low, high)


def around_powers_of_two(rng):
    """Every power of two, every double nearest to sqrt(2) times a power of
    two, and their close neighbours, over the whole exponent range."""
    j = np.arange(-1074, 1024)
    powers = np.ldexp(1.0, j)
    roots = np.ldexp(math.sqrt(2.0), np.arange(-1074, 1024))
    centre = np.concatenate([powers, roots[np.isfinite(roots) & (roots > 0)]])
    d = neighbours(centre[centre > 0], 4)
    d = d[np.isfinite(d)]
    return np.concatenate([d, -d])


def exponent_edges(rng):
    """Random significands in the binades on both sides of every exponent
    where the handling changes, and the extreme values of those binades."""
    parts = []
    for edge in (-537, -511, -64, 64, 511, 512):
        d = random_significands(rng, 20_000)
        parts.append(with_exponents(d, rng, edge - 1, edge + 1))
        parts.append(neighbours(np.array([2.0**edge, -(2.0**edge)]), 64))
    return np.concatenate(parts)


def tiny_and_huge(rng):
    """Subnormal inputs, normal inputs with subnormal or zero squares, and
    inputs whose squares overflow or come close to the largest double."""
    max_root = math.sqrt(sys.float_info.max)
    min_root = math.sqrt(sys.float_info.min)
    sub = from_bits(rng.integers(1, 1 << 52, size=50_000, dtype=np.uint64))
    tiny = with_exponents(random_significands(rng, 50_000), rng, -1022, -511)
    huge = with_exponents(random_significands(rng, 50_000), rng, 511, 1024)
    edges = neighbours(
        np.array([max_root, min_root, 2.0**-537, 2.0**-537 * math.sqrt(2.0), 5e-324, sys.float_info.max]), 256
    )
    d = np.concatenate([sub, tiny, huge, edges])
    return np.concatenate([d, -d])


def special_values():
    values = from_bits(np.array(NAN_PATTERNS, dtype=np.uint64))
    return np.concatenate(
        [
            values,
            [
                0.0,
                -0.0,
                math.inf,
                -math.inf,
                5e-324,
                -5e-324,
                sys.float_info.max,
                -sys.float_info.max,
                1.0,
                -1.0,
                2.0,
                3.0,
                0.5,
            ],
        ]
    )


def random_sample(rng):
    u = rng.uniform(0.0, 1.0, size=1_000_000)
    v = rng.uniform(0.0, 1.0, size=1_000_000)
    return np.concatenate(
        [
            rng.standard_normal(1_000_000),
            u - v,
            with_exponents(random_significands(rng, 1_000_000), rng, -80, 80),
            from_bits(rng.integers(0, 2**64 - 1, size=1_000_000, dtype=np.uint64, endpoint=True)),
        ]
    )


INPUT_FAMILIES = {
    "midpoint squares": lambda rng: with_exponents(midpoint_squares(rng, 300_000), rng, -540, 540),
    "neighbours of midpoint squares": lambda rng: neighbours(
        with_exponents(midpoint_squares(rng, 20_000), rng, -540, 540), 8
    ),
    "narrow band edge": lambda rng: near_band_edge(rng, NARROW_BAND, -64, 64, 300_000),
    "narrow band edge, closest": lambda rng: near_band_edge(rng, NARROW_BAND, -64, 64, 4_000, width=1 << 50),
    "narrow band edge, extreme exponents": lambda rng: np.concatenate(
        [near_band_edge(rng, NARROW_BAND, -64, -62, 50_000), near_band_edge(rng, NARROW_BAND, 62, 64, 50_000)]
    ),
    "wide band edge": lambda rng: near_band_edge(rng, WIDE_BAND, -511, 511, 300_000),
    "wide band edge, closest": lambda rng: near_band_edge(rng, WIDE_BAND, -511, 511, 4_000, width=1 << 50),
    "wide band edge, extreme exponents": lambda rng: np.concatenate(
        [near_band_edge(rng, WIDE_BAND, -511, -505, 50_000), near_band_edge(rng, WIDE_BAND, 505, 511, 50_000)]
    ),
    "close to the midpoint": lambda rng: near_band_edge(rng, 0, -540, 540, 100_000, width=1 << 56),
    "around powers of two": around_powers_of_two,
    "exponent edges": exponent_edges,
    "subnormal and overflowing squares": tiny_and_huge,
    "special values": lambda rng: special_values(),
    "random sample": random_sample,
}


def mismatches(probe, d):
    d = np.ascontiguousarray(d, dtype=np.float64)
    ours = np.empty_like(d)
    library = np.empty_like(d)
    probe.square(d, ours)
    probe.library_square(d, library)
    differ = bits(ours) != bits(library)
    return [
        (float.hex(float(x)), float.hex(float(a)), float.hex(float(b)))
        for x, a, b in zip(d[differ][:5], ours[differ][:5], library[differ][:5])
    ], int(differ.sum())


@pytest.mark.parametrize("family", list(INPUT_FAMILIES))
def test_exact_square_matches_library_pow(probe, family):
    rng = np.random.default_rng(list(INPUT_FAMILIES).index(family) + 2024)
    d = INPUT_FAMILIES[family](rng)
    assert d.size > 0
    first, count = mismatches(probe, d)
    assert count == 0, f"{count} of {d.size} inputs differ from the library, first (d, ours, pow): {first}"


def test_inputs_reach_both_sides_of_the_midpoint_rule(probe):
    """The construction is what it claims: midpoint squares are exact ties of
    the product, and the library really does round some near-midpoint squares
    differently from the product (else the fallback would never matter)."""
    rng = np.random.default_rng(7)
    d = midpoint_squares(rng, 10_000)
    assert np.all(dropped_fraction(d) == np.uint64(HALF))
    near = near_band_edge(rng, 0, -64, 64, 50_000)
    library = np.empty_like(near)
    probe.library_square(near, library)
    assert np.count_nonzero(library != near * near) > 0


def test_library_reference_is_the_c_library():
    """The probe's library square is the same function as libm's pow seen
    through ctypes (no compiler folding of pow(d, 2.0) into a product)."""
    probe = load_probe()
    d = np.array([float.fromhex("0x1.096e4a972b7b5p+148")])
    out = np.empty_like(d)
    probe.library_square(d, out)
    assert out[0] == reference.libm_pow(d[0], 2.0)
    assert out[0] != d[0] * d[0]


def test_other_library_variant(tmp_path):
    """Squares, squared distances of every path and squares rounding to zero agree with glibc's
    SSE2 pow (no FMA) as well; the sample compared with this process's is squares near the band's
    edge."""
    load_probe()
    sample = tmp_path / "squares.npy"
    code = f"""
        import numpy as np
        import test_exact_square as t
        from support import same_bits
        probe = t.load_probe()
        rng = np.random.default_rng(11)
        for family in ["midpoint squares", "narrow band edge", "wide band edge", "close to the midpoint",
                       "around powers of two", "subnormal and overflowing squares", "special values"]:
            first, count = t.mismatches(probe, t.INPUT_FAMILIES[family](rng))
            assert count == 0, (family, count, first)
        for nx, nt in [(1, 4000), (3, 1001), (10, 300), (30, 200)]:
            for points in ["near midpoints", "mixed magnitudes and specials"]:
                x, xt = t.POINT_SETS[points](rng, nx, nt)
                library = np.empty(nt)
                probe.library_distances(x, xt, library)
                for path in t.PATHS:
                    ours = np.empty(nt)
                    getattr(probe, path)(x, xt, ours)
                    assert same_bits(ours, library).all(), (nx, nt, points, path)
            own, xt = t.near_midpoint_points(rng, nx, nt)
            x = np.concatenate([own if i % 3 == 0 else rng.uniform(-1, 1, size=nx) for i in range(6)])
            ours = np.empty((6, nt))
            probe.distances_of_points(nx, x, xt, ours)
            assert same_bits(ours, t.library_distances_of_points(probe, nx, x, xt)).all(), (nx, nt, "points")
        t.check_squares_rounding_to_zero(probe)
        d = t.near_band_edge(np.random.default_rng(3), 0, -64, 64, 20_000)
        out = np.empty_like(d)
        probe.library_square(d, out)
        np.save({str(sample)!r}, out)
        print("ok")
    """

    def here():
        d = near_band_edge(np.random.default_rng(3), 0, -64, 64, 20_000)
        out = np.empty_like(d)
        load_probe().library_square(d, out)
        return out

    check_under_other_pow_variant(code, sample, here, timeout=300)


SUM_FAMILIES = [
    "midpoint squares",
    "close to the midpoint",
    "narrow band edge",
    "wide band edge",
    "around powers of two",
    "subnormal and overflowing squares",
    "special values",
    "random sample",
]


def accumulators(rng, d):
    """Partial sums to add a square to: from far below to far above it, the
    square's own negative (cancellation), zero and the special values."""
    with np.errstate(all="ignore"):
        square = d * d
        scaled = np.ldexp(
            np.where(np.isfinite(square) & (square > 0), square, 1.0), rng.integers(-60, 61, size=d.size)
        )
        choice = rng.integers(0, 8, size=d.size)
        acc = np.select(
            [choice < 4, choice == 4, choice == 5, choice == 6],
            [
                scaled,
                -square * (1 + rng.uniform(-1e-15, 1e-15, size=d.size)),
                np.zeros(d.size),
                rng.choice([math.inf, -math.inf, math.nan, -0.0], size=d.size),
            ],
            rng.uniform(0, 8, size=d.size),
        )
    return acc


@pytest.mark.parametrize("family", SUM_FAMILIES)
def test_sum_with_exact_square_matches_library(probe, family):
    rng = np.random.default_rng(SUM_FAMILIES.index(family) + 77)
    d = np.ascontiguousarray(INPUT_FAMILIES[family](rng))
    acc = accumulators(rng, d)
    ours = np.empty_like(d)
    library = np.empty_like(d)
    probe.add_square(acc, d, ours)
    probe.library_add_square(acc, d, library)
    differ = ~same_bits(ours, library)
    assert not differ.any(), [
        (float.hex(float(a)), float.hex(float(x))) for a, x in zip(acc[differ][:5], d[differ][:5])
    ]


def coordinates_from(differences, nx, nt, rng):
    """The origin and nt training points whose coordinate differences to it
    are the given values (cycled, shuffled)."""
    need = nx * nt
    values = np.resize(np.ascontiguousarray(differences), need)
    rng.shuffle(values)
    x = np.zeros(nx)
    xt = -values
    return x, np.ascontiguousarray(xt)


def uniform_points(rng, nx, nt):
    return rng.uniform(-1, 1, size=nx), rng.uniform(-1, 1, size=nx * nt)


@functools.cache
def near_midpoint_pool():
    rng = np.random.default_rng(31)
    return np.concatenate(
        [
            near_band_edge(rng, 0, -60, 60, 20_000),
            near_band_edge(rng, NARROW_BAND, -60, 60, 10_000),
            random_significands(rng, 10_000),
        ]
    )


@functools.cache
def mixed_magnitude_pool():
    rng = np.random.default_rng(37)
    return np.concatenate(
        [
            near_band_edge(rng, 0, -60, 60, 2000),
            tiny_and_huge(rng)[::50],
            special_values(),
            np.zeros(200),
            exponent_edges(rng)[::40],
            near_band_edge(rng, WIDE_BAND, -511, 511, 500),
        ]
    )


def near_midpoint_points(rng, nx, nt):
    return coordinates_from(rng.choice(near_midpoint_pool(), size=nx * nt), nx, nt, rng)


def grid_points(rng, nx, nt):
    grid = np.array([0.0, 0.25, 0.5, 1.0, 1.5, 3.0, 0.1, 0.3])
    return rng.choice(grid, size=nx), rng.choice(grid, size=nx * nt)


def mixed_magnitude_points(rng, nx, nt):
    return coordinates_from(rng.choice(mixed_magnitude_pool(), size=nx * nt), nx, nt, rng)


POINT_SETS = {
    "uniform": uniform_points,
    "near midpoints": near_midpoint_points,
    "grid": grid_points,
    "mixed magnitudes and specials": mixed_magnitude_points,
}
SHAPES = [
    (1, 1),
    (1, 4),
    (1, 21),
    (2, 5),
    (3, 103),
    (4, 64),
    (7, 33),
    (10, 257),
    (30, 45),
    (64, 9),
    (65, 9),
    (130, 7),
]
# distances_settled sends every point through the path for points the lanes leave open.
PATHS = ["distances", "distances_by_lanes", "distances_settled", "distances_one_by_one"]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("points", list(POINT_SETS))
def test_squared_distances_match_library(probe, path, points):
    rng = np.random.default_rng(list(POINT_SETS).index(points) * 10 + PATHS.index(path))
    compute = getattr(probe, path)
    failures = []
    for nx, nt in SHAPES:
        for _ in range(3):
            x, xt = POINT_SETS[points](rng, nx, nt)
            ours = np.empty(nt)
            library = np.empty(nt)
            compute(x, xt, ours)
            probe.library_distances(x, xt, library)
            bad = np.flatnonzero(~same_bits(ours, library))
            failures += [
                (nx, nt, int(j), float.hex(float(ours[j])), float.hex(float(library[j]))) for j in bad[:2]
            ]
    assert not failures, failures


def library_distances_of_points(probe, nx, x, xt):
    n, nt = x.size // nx, xt.size // nx
    library = np.empty((n, nt))
    for i in range(n):
        probe.library_distances(x[i * nx : (i + 1) * nx], xt, library[i])
    return library


@pytest.mark.parametrize("points", list(POINT_SETS))
def test_several_points_at_once_match_library(probe, points):
    """Four prediction points per vector, the rest one by one: the same bits
    as the library for every point, with whole blocks of four, remainders,
    and more coordinates than the block lays out."""
    rng = np.random.default_rng(list(POINT_SETS).index(points) + 300)
    failures = []
    for nx, nt in [(1, 21), (2, 5), (3, 103), (7, 33), (10, 257), (30, 45), (65, 9), (257, 3)]:
        for n in (4, 5, 11):
            # The set's own prediction point (the origin for the sets built from differences) in
            # every third point, in changing lanes, and other points between them.
            own, xt = POINT_SETS[points](rng, nx, nt)
            x = np.concatenate([own if i % 3 == 0 else rng.uniform(-1, 1, size=nx) for i in range(n)])
            ours = np.empty((n, nt))
            probe.distances_of_points(nx, x, xt, ours)
            library = library_distances_of_points(probe, nx, x, xt)
            bad = np.argwhere(~same_bits(ours, library))
            failures += [(nx, nt, n, int(i), int(j)) for i, j in bad[:2]]
    assert not failures, failures


def test_near_midpoint_points_leave_the_bounds_apart(probe):
    """The near-midpoint coordinates really reach the settling path: their
    library distances differ from sums of products, in about one point in
    ten, far more often than random data."""
    rng = np.random.default_rng(5)
    x, xt = near_midpoint_points(rng, 10, 2000)
    library = np.empty(2000)
    probe.library_distances(x, xt, library)
    differences = x[None, :] - xt.reshape(2000, 10)
    products = np.zeros(2000)
    for k in range(10):
        products = products + differences[:, k] * differences[:, k]
    assert np.count_nonzero(products != library) > 100


@pytest.mark.parametrize("p", [2.5, 2.0, -1.5])
def test_kernel_matches_reference_near_midpoints(quelvin, probe, p):
    """Through the module: training points whose differences to the origin
    square, by the library, to something else than their products, prediction
    points at the origin, at a training point (an exact hit) and at random places."""
    rng = np.random.default_rng(int(p * 10) + 100)
    nx, nt, n = 3, 41, 12
    near = near_band_edge(rng, 0, -3, 3, 20_000)
    library = np.empty_like(near)
    probe.library_square(near, library)
    _, xt = coordinates_from(near[library != near * near], nx, nt, rng)
    x = np.zeros(n * nx)
    x[nx : 2 * nx] = xt[5 * nx : 6 * nx]
    x[6 * nx :] = rng.uniform(-1, 1, size=(n - 6) * nx)
    model = quelvin.PyIDW()
    model.setup(nx, nt, p, xt)
    jac = np.empty(n * nt)
    model.compute_jac(n, x, jac)
    expected = reference.compute_jac(nx, nt, p, xt, n, x).reshape(-1)
    assert np.array_equal(bits(jac), bits(expected))
    by_product = reference.compute_jac(nx, nt, p, xt, n, x, power=reference.pow_by_product_for_squares)
    assert not np.array_equal(bits(by_product.reshape(-1)), bits(expected))
    model.compute_jac_derivs(n, 1, x, jac)
    expected = reference.compute_jac_derivs(nx, nt, p, xt, n, 1, x).reshape(-1)
    assert np.array_equal(bits(jac), bits(expected))


def test_millions_of_terms_on_every_path(probe):
    """Long runs of near-midpoint and uniform coordinates at the sizes that
    matter, about a million terms per case, through every path."""
    rng = np.random.default_rng(99)
    failures = []
    for nx in (1, 3, 10, 30):
        nt = 1_000_000 // nx
        for points in ("near midpoints", "uniform"):
            x, xt = POINT_SETS[points](rng, nx, nt)
            library = np.empty(nt)
            probe.library_distances(x, xt, library)
            for path in PATHS:
                ours = np.empty(nt)
                getattr(probe, path)(x, xt, ours)
                bad = np.flatnonzero(~same_bits(ours, library))
                failures += [(nx, points, path, int(j), float.hex(float(ours[j]))) for j in bad[:2]]
            # Four prediction points at once: x and three others, against a quarter of the training points.
            block = np.concatenate([x, *(rng.uniform(-1, 1, size=nx) for _ in range(3))])
            quarter = xt[: nx * (nt // 4)]
            ours = np.empty((4, nt // 4))
            probe.distances_of_points(nx, block, quarter, ours)
            bad = np.argwhere(~same_bits(ours, library_distances_of_points(probe, nx, block, quarter)))
            failures += [(nx, points, "points at once", int(i), int(j)) for i, j in bad[:2]]
    assert not failures, failures


def clear_threshold():
    """The lanes take the product alone when the exact square lies more than
    s/2 - s/(2c) from the midpoint (c the double just above 16/15): that
    distance in units of 2^-64 ulp, rounded down."""
    c = Fraction(float.fromhex("0x1.1111111111112p+0"))
    return math.floor((1 << 63) * (1 - 1 / c))


def significand_squaring_to(r, rng):
    """A random 53-bit significand m >= WIDE_SQUARE (so that m*m has 106 bits)
    with m*m = r modulo 2^53, or None: r = 4^a * q with q = 1 modulo 8 has the
    roots 2^a * y + t * 2^(53 - a), y*y = q modulo 2^(53 - 2a)."""
    v = (r & -r).bit_length() - 1
    q = r >> v
    k = 53 - v
    if r == 0 or v % 2 or (k >= 3 and q % 8 != 1):
        return None
    a = v // 2
    y = 1
    for i in range(3, k):
        if (y * y - q) % (1 << (i + 1)):
            y += 1 << (i - 1)
    step = 1 << (53 - a)
    for root in (y, -y, y + (1 << (k - 1)), -y + (1 << (k - 1))):
        base = (root << a) % step
        low = max(0, -(-(WIDE_SQUARE - base) // step))
        high = ((1 << 53) - 1 - base) // step
        if low <= high:
            return base + int(rng.integers(low, high + 1)) * step
    return None


def squares_with_dropped_fractions(rng, targets, reach=64):
    """Significands in [1, 2) whose exact squares drop fractions of an ulp (in
    2^-64 units) as close to each target as squares allow: the nearest residue
    modulo 2^53 within reach (in units of 2^11) that has a root in range."""
    found = []
    for target in targets:
        r = int(target) >> 11
        for offset in sorted(range(-reach, reach + 1), key=abs):
            m = significand_squaring_to(r + offset, rng)
            if m is not None:
                found.append(m)
                break
    return np.array(found, dtype=np.float64) * 2.0**-52


@pytest.mark.skipif(not cpu_has_fma_and_avx2(), reason="the lanes need AVX2 and FMA")
def test_lane_candidates_on_both_sides_of_the_band(probe):
    """The lanes' candidates: the product alone beyond the band around the
    midpoint (just over 1/32 ulp), the product and its neighbour on the side
    of the exact square within it, checked against the exact square's dropped
    bits on both sides of the band's edge and at exact ties and exact squares."""
    rng = np.random.default_rng(41)
    edge = clear_threshold()
    assert (1 << 59) < edge < (1 << 59) + (1 << 12)  # just over 1/32 ulp
    # Exactly 1/32 ulp from the midpoint (within the band), and the squares nearest to the edge on both sides.
    targets = [HALF + side * (edge + (step << 11)) for side in (1, -1) for step in range(-64, 65)]
    at_edge = squares_with_dropped_fractions(rng, [HALF + (1 << 59)] * 50 + targets)
    d = np.concatenate(
        [
            near_band_edge(rng, edge, -60, 60, 50_000),
            near_band_edge(rng, edge, -60, 60, 2_000, width=1 << 50),
            with_exponents(at_edge, rng, -60, 60),
            with_exponents(midpoint_squares(rng, 2_000), rng, -60, 60),
            with_exponents(np.arange(1.0, 2000.0), rng, -20, 20),
            around_powers_of_two(rng)[:4000],
        ]
    )
    d = d[(np.abs(d) > 2.0**-64) & (np.abs(d) < 2.0**64)]
    low, high = np.empty_like(d), np.empty_like(d)
    probe.candidates(d, low, high)
    fraction = dropped_fraction(d)
    distance = np.where(fraction >= np.uint64(HALF), fraction - np.uint64(HALF), np.uint64(HALF) - fraction)
    clear = distance > np.uint64(edge)
    product = d * d
    # The exact square lies above the product when the dropped fraction is below 1/2; at a tie,
    # where the product went to even.
    above = fraction < np.uint64(HALF)
    for i in np.flatnonzero(fraction == np.uint64(HALF)):
        above[i] = Fraction(float(d[i])) ** 2 > Fraction(float(product[i]))
    neighbour = np.where(above, np.nextafter(product, np.inf), np.nextafter(product, 0.0))
    expected_low = np.where(clear, product, np.minimum(product, neighbour))
    expected_high = np.where(clear, product, np.maximum(product, neighbour))
    assert np.count_nonzero(clear) > 1000 and np.count_nonzero(~clear) > 1000
    near = np.abs(distance.astype(np.float64) - edge) <= 64 << 11
    assert np.count_nonzero(near & clear) > 50 and np.count_nonzero(near & ~clear) > 50
    assert np.array_equal(bits(low), bits(expected_low))
    assert np.array_equal(bits(high), bits(expected_high))


TWO_M64 = 2.0**-64
TWO_P64 = 2.0**64
# The range the lanes settle at once: |d| in (2^-64, 2^64), or a square that
# rounds to 0 beside one that does not. (name, difference, left open), each next to
# the difference 0.75 (an exact square) in a point of two coordinates.
RANGE_EDGES = [
    ("just above 2^-64", np.nextafter(TWO_M64, 1.0), False),
    ("2^-64", TWO_M64, True),
    ("just below 2^-64", np.nextafter(TWO_M64, 0.0), True),
    ("2^-100", 2.0**-100, True),
    ("square subnormal", 2.0**-530, True),
    ("largest whose square rounds to 0", "largest zero square", False),
    ("square rounds to 0", 2.0**-600, False),
    ("smallest subnormal", 5e-324, False),
    ("zero", 0.0, False),
    ("just below 2^64", np.nextafter(TWO_P64, 0.0), False),
    ("2^64", TWO_P64, True),
    ("2^200", 2.0**200, True),
    ("square overflows", 2.0**600, True),
    ("infinity", math.inf, True),
    ("NaN", math.nan, True),
]


def largest_zero_square():
    """The largest double whose product with itself rounds to 0."""
    d = 2.0**-537.5
    while d * d != 0.0:
        d = np.nextafter(d, 0.0)
    while np.nextafter(d, 1.0) ** 2 == 0.0:
        d = np.nextafter(d, 1.0)
    return float(d)


@pytest.mark.skipif(not cpu_has_fma_and_avx2(), reason="the lane path needs AVX2 and FMA")
@pytest.mark.parametrize("sign", [1.0, -1.0])
@pytest.mark.parametrize("first", [True, False], ids=["first coordinate", "second coordinate"])
def test_lanes_settle_only_the_proven_range(probe, sign, first):
    """Results cannot show a range edge (the library's error stays far below
    its bound), so the lanes' own verdict is checked on both sides of each
    edge: inside the range a point is settled at once, outside it is left to
    be settled apart. Every path still gives the library's bits."""
    values = [largest_zero_square() if v == "largest zero square" else float(v) for _, v, _ in RANGE_EDGES]
    filler = (0.75, 0.75)
    points, probed = [], []
    for i, v in enumerate(values):
        # Each case alone among fillers in a full group of eight and in a last
        # group of five, in a different lane each time.
        for size in (8, 5):
            group = [filler] * size
            group[i % size] = (sign * v, 0.75) if first else (0.75, sign * v)
            probed.append(len(points) + i % size)
            points += group
    nt = len(points)
    x = np.zeros(2)
    xt = np.ascontiguousarray(-np.array(points)).reshape(-1)
    flags = np.empty(nt)
    probe.open_points(x, xt, flags)
    wrong = [
        name
        for (name, _, open_), j in zip([c for c in RANGE_EDGES for _ in (8, 5)], probed)
        if bool(flags[j]) != open_
    ]
    assert wrong == []
    library = np.empty(nt)
    probe.library_distances(x, xt, library)
    for path in PATHS:
        ours = np.empty(nt)
        getattr(probe, path)(x, xt, ours)
        assert same_bits(ours, library).all(), path


@pytest.mark.skipif(not cpu_has_fma_and_avx2(), reason="the lane path needs AVX2 and FMA")
@pytest.mark.parametrize("nx", [1, 2, 3, 8])
def test_lanes_leave_open_points_whose_sum_stays_zero(probe, nx):
    """A point equal to the prediction point, or whose squares all round to 0,
    has a lower sum of +0: left open, and settled to the library's sum."""
    x = np.zeros(nx)
    tiny = largest_zero_square()
    alternate = np.arange(nx) % 2 == 0
    rows = [
        x,
        x + tiny,
        x - tiny,
        np.where(alternate, x, x - 2.0**-600),
        np.where(np.arange(nx) == nx - 1, x + 0.5, x - tiny),
    ]
    xt = np.ascontiguousarray(np.concatenate(rows * 3))
    nt = len(rows) * 3
    flags = np.empty(nt)
    probe.open_points(x, xt, flags)
    assert flags.tolist() == ([1.0] * 4 + [0.0]) * 3
    library = np.empty(nt)
    probe.library_distances(x, xt, library)
    for path in PATHS:
        ours = np.empty(nt)
        getattr(probe, path)(x, xt, ours)
        assert np.array_equal(bits(ours), bits(library)), path


def check_squares_rounding_to_zero(probe):
    """What the lanes assume of the library where d*d rounds to 0 for d != 0:
    its square is 0 or the smallest subnormal (all the proof needs is below
    2^-212)."""
    rng = np.random.default_rng(17)
    top = largest_zero_square()
    d = np.concatenate(
        [
            neighbours(np.array([top]), 64),
            from_bits(rng.integers(1, 1 << 52, size=10_000, dtype=np.uint64)),
            with_exponents(random_significands(rng, 20_000), rng, -1022, -538),
        ]
    )
    d = d[(d != 0.0) & (d * d == 0.0)]
    d = np.concatenate([d, -d])
    library = np.empty_like(d)
    probe.library_square(d, library)
    assert d.size > 20_000
    assert np.isin(library, [0.0, 5e-324]).all()


def test_library_squares_rounding_to_zero_stay_tiny(probe):
    check_squares_rounding_to_zero(probe)
