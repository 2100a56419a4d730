"""Long sweep of the kernel's exact square against the C library's pow(d, 2.0).

Runs --total inputs (default 2*10^8) spread over several distributions through
both functions and counts the inputs whose bits differ (must be 0); then a
quarter as many squares summed into squared distances by each of the kernel's
paths (the lanes, the settling of every point, one by one, four prediction
points at once) against sums of
library squares (NaN matching any NaN), with the share of points the lanes
leave to be settled apart, and the library's squares where d*d rounds to 0
(must all be 0 or the smallest subnormal, as the lanes assume). It also
shows how often the library's square is not the rounded product, how far from
the rounding midpoint such inputs lie (the fallback band must cover them with
room to spare) and how many inputs take the library fallback. Then it runs the
same sweep again with glibc's other pow variant (SSE2 instead of FMA), unless
--one-variant is given.

    .venv/bin/python benchmarks/sweep_exact_square.py [--total N] [--one-variant]
"""

from __future__ import annotations

import argparse
import math
import sys
import time

import numpy as np
from native_build import exact_square_probe
from sweep_exact_powers import sweep_other_variant, variant_name

MANTISSA = np.uint64((1 << 52) - 1)
IMPLICIT = np.uint64(1 << 52)
HALF = np.uint64(1 << 63)
WIDE_SQUARE = np.uint64(math.isqrt((1 << 105) - 1) + 1)
NARROW_BAND = 1 << 59
WIDE_BAND = 1 << 61
CHUNK = 1 << 22


def distance_from_midpoint(d):
    """|dropped fraction - 1/2| of the exact square, in 2^-64 ulp."""
    m = (d.view(np.uint64) & MANTISSA) | IMPLICIT
    dropped = (m * m) << np.where(m >= WIDE_SQUARE, np.uint64(11), np.uint64(12))
    return np.where(dropped >= HALF, dropped - HALF, HALF - dropped)


def fast_path(d):
    """Inputs the exact square answers without the library."""
    biased = (d.view(np.uint64) >> np.uint64(52)) & np.uint64(0x7FF)
    distance = distance_from_midpoint(d)
    narrow = (biased >= 959) & (biased < 1087) & (distance > NARROW_BAND)
    wide = (biased >= 512) & (biased < 1534) & (distance > WIDE_BAND)
    return narrow | wide | (d == 0.0)


def with_exponents(significands, rng, low, high):
    e = rng.integers(low, high, size=significands.size, dtype=np.int64) + 1023
    u = (significands.view(np.uint64) & MANTISSA) | (e.astype(np.uint64) << np.uint64(52))
    u |= rng.integers(0, 2, size=u.size, dtype=np.uint64) << np.uint64(63)
    return u.view(np.float64)


def random_bits(rng, count):
    return rng.integers(0, 2**64 - 1, size=count, dtype=np.uint64, endpoint=True).view(np.float64)


def near(rng, count, band, width, low, high):
    """Inputs whose squares lie within width of a band edge around the midpoint."""
    parts, total = [], 0
    while total < count:
        d = random_bits(rng, CHUNK)
        dist = distance_from_midpoint(d)
        keep = d[(dist >= np.uint64(max(band - width, 0))) & (dist <= np.uint64(band + width))]
        parts.append(keep)
        total += keep.size
    return with_exponents(np.concatenate(parts)[:count], rng, low, high)


DISTRIBUTIONS = {
    "normal(0, 1)": lambda rng, n: rng.standard_normal(n),
    "uniform(0,1) - uniform(0,1)": lambda rng, n: rng.uniform(size=n) - rng.uniform(size=n),
    "log-uniform 2^-80..2^80": lambda rng, n: with_exponents(random_bits(rng, n), rng, -80, 80),
    "all bit patterns": random_bits,
    "within 1/64 ulp of the midpoint": lambda rng, n: near(rng, n, 0, 1 << 58, -64, 64),
    "around the wide band, 2^-511..2^511": lambda rng, n: near(rng, n, WIDE_BAND, 1 << 59, -511, 511),
}


def sweep(total, seed):
    probe = exact_square_probe()
    rng = np.random.default_rng(seed)
    per = total // len(DISTRIBUTIONS)
    print(
        f"{'distribution':38s} {'inputs':>11s} {'mismatches':>10s} {'pow != d*d':>11s} "
        f"{'widest pow!=d*d':>16s} {'fallbacks':>9s} {'ns exact':>8s} {'ns pow':>7s}"
    )
    grand = {"inputs": 0, "mismatches": 0, "seconds": 0.0, "ours": 0.0, "library": 0.0}
    for name, make in DISTRIBUTIONS.items():
        inputs = mismatches = misrounded = fallbacks = 0
        widest = 0
        spent_ours = spent_library = 0.0
        done = 0
        while done < per:
            n = min(CHUNK, per - done)
            d = np.ascontiguousarray(make(rng, n))
            ours = np.empty_like(d)
            library = np.empty_like(d)
            t0 = time.perf_counter()
            probe.square(d, ours)
            t1 = time.perf_counter()
            probe.library_square(d, library)
            t2 = time.perf_counter()
            spent_ours += t1 - t0
            spent_library += t2 - t1
            mismatches += int(np.count_nonzero(ours.view(np.uint64) != library.view(np.uint64)))
            with np.errstate(all="ignore"):
                product = d * d
            normal = np.isfinite(library) & (np.abs(library) >= np.finfo(np.float64).tiny)
            off = normal & (library != product)
            misrounded += int(off.sum())
            if off.any():
                widest = max(widest, int(distance_from_midpoint(d[off]).max()))
            fallbacks += int(np.count_nonzero(~fast_path(d)))
            inputs += n
            done += n
            grand["seconds"] += time.perf_counter() - t0
        widest_ulp = f"{widest / 2**64:.2e} ulp" if misrounded else "-"
        print(
            f"{name:38s} {inputs:11d} {mismatches:10d} {misrounded:11d} {widest_ulp:>16s} "
            f"{fallbacks / inputs:9.2%} {spent_ours / inputs * 1e9:8.2f} {spent_library / inputs * 1e9:7.2f}",
            flush=True,
        )
        grand["ours"] += spent_ours
        grand["library"] += spent_library
        grand["inputs"] += inputs
        grand["mismatches"] += mismatches
    n = grand["inputs"]
    print(
        f"total: {n} inputs, {grand['mismatches']} mismatches; {n / grand['seconds']:.3g} inputs/s compared "
        f"(generation included); ns per input streamed over fresh arrays (page faults included)"
    )
    print("fallback bands: 1/32 ulp for |d| in [2^-64, 2^64), 1/8 ulp up to [2^-511, 2^511)")
    return grand["mismatches"]


def mixed_magnitudes(rng, n):
    """Differences of ordinary and near-midpoint magnitudes with one in 64 from
    all over the range: both sides of the lanes' range edges, squares that
    round to 0, subnormal, huge and special values."""
    rare = n // 64 + 1
    edges = np.array(
        [
            0.0,
            -0.0,
            2.0**-64,
            2.0**64,
            np.nextafter(2.0**-64, 1),
            np.nextafter(2.0**64, 0),
            -np.nextafter(2.0**-64, 0),
            2.0**-600,
            5e-324,
            np.inf,
            -np.inf,
            np.nan,
        ]
    )
    parts = [
        with_exponents(random_bits(rng, n // 2), rng, -60, 60),
        near(rng, n // 2, 0, 1 << 58, -60, 60),
        with_exponents(random_bits(rng, rare), rng, -1022, 1024),
        random_bits(rng, rare),
        rng.choice(edges, size=rare),
    ]
    d = rng.permutation(np.concatenate(parts))
    return d[:n]


def sweep_distances(total, seed):
    """The kernel's squared distances (every path it has here) against sums of
    library squares, on uniform coordinates, on near-midpoint differences and
    on differences of all magnitudes; with the share of points the lanes leave
    to be settled apart."""
    probe = exact_square_probe()
    rng = np.random.default_rng(seed)
    paths = ["distances", "distances_by_lanes", "distances_settled", "distances_one_by_one"]
    nt = 4096
    print(
        f"{'squared distances':38s} {'terms':>11s} {'mismatches':>10s} {'left open':>9s}   "
        f"(per path: {', '.join(paths)}, points at once)"
    )
    bad = 0
    pool = near(rng, 1 << 22, 0, 1 << 57, -64, 64)
    distributions = ("uniform(-1, 1) coordinates", "near-midpoint differences", "all magnitudes")
    sizes = (1, 3, 10, 30)
    for nx in sizes:
        for name in distributions:
            terms = opened = 0
            per_path = dict.fromkeys([*paths, "points at once"], 0)
            per = total // (len(sizes) * len(distributions))
            while terms < per:
                if name.startswith("uniform"):
                    x = rng.uniform(-1, 1, size=nx)
                    xt = rng.uniform(-1, 1, size=nx * nt)
                else:
                    x = np.zeros(nx)
                    xt = -(
                        rng.choice(pool, size=nx * nt)
                        if name.startswith("near")
                        else mixed_magnitudes(rng, nx * nt)
                    )
                library = np.empty(nt)
                probe.library_distances(x, xt, library)
                for path in paths:
                    ours = np.empty(nt)
                    getattr(probe, path)(x, xt, ours)
                    same = (ours.view(np.uint64) == library.view(np.uint64)) | (
                        np.isnan(ours) & np.isnan(library)
                    )
                    per_path[path] += int(np.count_nonzero(~same))
                # Four prediction points at once: this one (against the library) and three others (against
                # the scalar one-by-one path, which shares no code with the vectors).
                block = np.concatenate([x, rng.uniform(-1, 1, size=3 * nx)])
                ours = np.empty((4, nt))
                probe.distances_of_points(nx, block, xt, ours)
                expected = np.empty((4, nt))
                expected[0] = library
                for i in range(1, 4):
                    probe.distances_one_by_one(block[i * nx : (i + 1) * nx], xt, expected[i])
                same = (ours.view(np.uint64) == expected.view(np.uint64)) | (
                    np.isnan(ours) & np.isnan(expected)
                )
                per_path["points at once"] += int(np.count_nonzero(~same))
                flags = np.empty(nt)
                probe.open_points(x, xt, flags)
                opened += int(flags.sum())
                terms += nx * nt
            mismatches = sum(per_path.values())
            counts = " ".join(str(v) for v in per_path.values())
            print(
                f"{f'nx={nx:<3d}' + name:38s} {terms:11d} {mismatches:10d} {opened / (terms // nx):9.2%}   ({counts})",
                flush=True,
            )
            bad += mismatches
    return bad


def sweep_zero_squares(total, seed):
    """What the lanes assume where d*d rounds to 0 for d != 0: the library's
    square is 0 or the smallest subnormal (all the proof needs: below 2^-212)."""
    probe = exact_square_probe()
    rng = np.random.default_rng(seed)
    largest = 2.0**-537.5
    while largest * largest != 0.0:
        largest = np.nextafter(largest, 0.0)
    done = other = 0
    while done < total:
        n = min(CHUNK, total - done)
        signs = rng.choice([-1.0, 1.0], size=n)
        d = signs * np.concatenate(
            [
                np.ldexp(rng.uniform(1.0, 2.0, size=n // 2), rng.integers(-1074, -538, size=n // 2)),
                largest - rng.integers(0, 1 << 20, size=n - n // 2).astype(np.float64) * 2.0**-590,
            ]
        )
        d = d[(d != 0.0) & (d * d == 0.0)]
        out = np.empty_like(d)
        probe.library_square(d, out)
        other += int(np.count_nonzero(~np.isin(out, [0.0, 5e-324])))
        done += d.size
    print(
        f"{'squares rounding to 0 (d != 0)':38s} {done:11d} {other:10d}   (library square not 0 or 2^-1074)"
    )
    return other


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--total", type=float, default=2e8, help="inputs per library variant")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--one-variant", action="store_true", help="sweep only the variant this CPU selects")
    parser.add_argument("--no-distances", action="store_true", help="skip the squared-distance sweep")
    parser.add_argument("--no-squares", action="store_true", help="skip the sweep of single squares")
    args = parser.parse_args()
    print(f"pow variant: {variant_name()}")
    start = time.perf_counter()
    bad = 0 if args.no_squares else sweep(int(args.total), args.seed)
    if not args.no_distances:
        print()
        bad += sweep_distances(int(args.total) // 4, args.seed + 7)
        bad += sweep_zero_squares(int(args.total) // 100, args.seed + 11)
    print(f"elapsed {time.perf_counter() - start:.1f} s\n", flush=True)
    options = (["--no-distances"] if args.no_distances else []) + (
        ["--no-squares"] if args.no_squares else []
    )
    bad = sweep_other_variant(__file__, args, options, bad)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
