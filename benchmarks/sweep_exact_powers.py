"""Long sweep of the kernel's powers of squared distances against the C library's pow.

For every exponent with a shortcut (d^-a for a = 1/2, 1, 3/2, 2, 5/2, 3, 7/2, 4:
the weights and slopes of p = 1, 2, 3, 4, 5, 6) it runs --total inputs (default
2*10^8 per exponent) spread over several distributions through the kernel's
two paths (RawWeightPowers.weights with p = 2a, and weights_and_slopes with
p = 2a - 2, whose weights are checked as well) and through pow, and counts:

  inputs        how many
  mismatches    inputs where a path's bits differ from pow's (must be 0)
  library       share of inputs the fast path leaves to pow
  edge          inputs the fast path answers although they lie closer than
                twice the band (1/32 or 1/8 ulp) to a rounding midpoint
  pow!=RN       inputs where pow is not the double nearest to the exact power
  widest        the farthest of those from a midpoint, in ulp (the library's
                actual error; the bands must exceed it with room to spare)

Then it runs the same sweep again under glibc's other pow variant (SSE2 instead
of FMA), unless --one-variant is given. Each exponent runs in a process of its
own, --jobs at a time.

    .venv/bin/python benchmarks/sweep_exact_powers.py [--total N] [--jobs J] [--one-variant] [--forms 5 7]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from native_build import exact_powers_probe

FORMS = (1, 2, 3, 4, 5, 6, 7, 8)
CHUNK = 1 << 21
NARROW_BAND = 1 / 32
WIDE_BAND = 1 / 8
OTHER_VARIANT = "glibc.cpu.hwcaps=-AVX2,-FMA"


def variant_name():
    """The pow variant this process runs."""
    masked = OTHER_VARIANT in os.environ.get("GLIBC_TUNABLES", "")
    return "SSE2 (FMA and AVX2 masked)" if masked else "chosen by the CPU"


def sweep_other_variant(script, args, options, bad):
    """Runs script again under the other pow variant (seed + 1, with options), unless --one-variant
    is given or this already is that run; returns whether either run found a mismatch."""
    if args.one_variant or OTHER_VARIANT in os.environ.get("GLIBC_TUNABLES", ""):
        return bad
    command = [
        sys.executable,
        script,
        "--total",
        str(args.total),
        "--seed",
        str(args.seed + 1),
        "--one-variant",
    ]
    child = subprocess.run([*command, *options], env=dict(os.environ, GLIBC_TUNABLES=OTHER_VARIANT))
    return bad or child.returncode


def with_exponents(rng, count, ranges):
    """Random significands times 2^k, k uniform over the union of [low, high) ranges."""
    widths = np.array([high - low for low, high in ranges])
    pick = rng.choice(len(ranges), size=count, p=widths / widths.sum())
    lows = np.array([low for low, _ in ranges])[pick]
    k = lows + (rng.random(count) * widths[pick]).astype(np.int64)
    u = rng.integers(0, 1 << 52, size=count, dtype=np.uint64) | (
        (k + 1023).astype(np.uint64) << np.uint64(52)
    )
    return u.view(np.float64)


def steps(probe, form, d):
    hi, lo, q, t, open_ = (np.empty_like(d) for _ in range(5))
    probe.proof_steps(form, d, hi, lo, q, t, open_)
    return q, t, open_ == 1.0


def midpoint_distance(q, t):
    with np.errstate(all="ignore"):
        gap = np.where(t >= 0, np.nextafter(q, np.inf) - q, q - np.nextafter(q, 0.0))
        return 0.5 - np.abs(t) / gap


def near(probe, form, rng, count, low, high, ranges):
    """Inputs whose powers lie between low and high ulp from a midpoint."""
    parts, total = [], 0
    while total < count:
        d = with_exponents(rng, CHUNK, ranges)
        q, t, _ = steps(probe, form, d)
        distance = midpoint_distance(q, t)
        keep = d[(distance >= low) & (distance <= high)]
        parts.append(keep)
        total += keep.size
    return np.concatenate(parts)[:count]


def distributions(probe, form):
    narrow, wide = probe.ranges(form)
    inner = [(-narrow, narrow)]
    outer = [(-wide, -narrow), (narrow, wide)]

    def squared_distances(rng, n):
        diff = rng.uniform(size=(n, 3)) - rng.uniform(size=(n, 3))
        squares = diff * diff
        return squares[:, 0] + squares[:, 1] + squares[:, 2]

    return {
        f"log-uniform 2^-{narrow}..2^{narrow}": lambda rng, n: with_exponents(rng, n, inner),
        f"log-uniform beyond, to 2^+-{wide}": lambda rng, n: with_exponents(rng, n, outer),
        "squared distances of 3 coordinates": squared_distances,
        "within 1/16 ulp of a midpoint": lambda rng, n: near(probe, form, rng, n, 0.0, 1 / 16, inner),
        "1/16..3/16 ulp, beyond": lambda rng, n: near(probe, form, rng, n, 1 / 16, 3 / 16, outer),
        "all bit patterns": lambda rng, n: rng.integers(
            0, 2**64 - 1, size=n, dtype=np.uint64, endpoint=True
        ).view(np.float64),
    }


def differ(a, b):
    return int(np.count_nonzero(a.view(np.uint64) != b.view(np.uint64)))


def sweep_form(form, total, seed):
    """The counts for one exponent, one row per distribution."""
    probe = exact_powers_probe()
    rng = np.random.default_rng([seed, form])
    narrow, wide = probe.ranges(form)
    e = -0.5 * form
    rows = []
    makers = distributions(probe, form)
    per = total // len(makers)
    for name, make in makers.items():
        counts = dict(inputs=0, mismatches=0, library=0, edge=0, unlike=0, widest=0.0, ours=0.0, pow=0.0)
        while counts["inputs"] < per:
            n = min(CHUNK, per - counts["inputs"])
            d = np.ascontiguousarray(make(rng, n))
            expected = np.empty_like(d)
            t0 = time.perf_counter()
            probe.library(e, d, expected)
            t1 = time.perf_counter()
            w = np.empty_like(d)
            probe.weights(float(form), d, w)
            t2 = time.perf_counter()
            counts["pow"] += t1 - t0
            counts["ours"] += t2 - t1
            mismatches = differ(w, expected)
            beside, g = np.empty_like(d), np.empty_like(d)
            probe.weights_and_slopes(float(form - 2), d, beside, g)
            mismatches += differ(g, expected)
            expected_beside = np.empty_like(d)
            probe.library(e + 1.0, d, expected_beside)
            mismatches += differ(beside, expected_beside)
            q, t, open_ = steps(probe, form, d)
            distance = midpoint_distance(q, t)
            in_narrow = (d >= 2.0**-narrow) & (d < 2.0**narrow)
            band = np.where(in_narrow, NARROW_BAND, WIDE_BAND)
            counts["mismatches"] += mismatches
            counts["library"] += int(np.count_nonzero(open_))
            counts["edge"] += int(np.count_nonzero(~open_ & (distance < 2 * band)))
            with np.errstate(all="ignore"):
                unlike = np.isfinite(expected) & (expected > 0) & (expected != q)
            unlike &= (d >= 2.0**-wide) & (d < 2.0**wide)
            counts["unlike"] += int(np.count_nonzero(unlike))
            if unlike.any():
                counts["widest"] = max(counts["widest"], float(distance[unlike].max()))
            counts["inputs"] += n
        rows.append((name, counts))
    return form, rows


def print_rows(form, rows):
    print(f"d^-{form}/2 (weights of p = {form}, slopes of p = {form - 2})")
    for name, c in rows:
        n = c["inputs"]
        widest = f"{c['widest']:.5f}" if c["unlike"] else "-"
        print(
            f"  {name:38s} {n:11d} {c['mismatches']:10d} {c['library'] / n:8.2%} {c['edge']:10d} "
            f"{c['unlike']:9d} {widest:>8s} {c['ours'] / n * 1e9:7.2f} {c['pow'] / n * 1e9:7.2f}",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--total", type=float, default=2e8, help="inputs per exponent and library variant")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--jobs", type=int, default=3, help="exponents swept at once")
    parser.add_argument("--one-variant", action="store_true", help="sweep only the variant this CPU selects")
    parser.add_argument(
        "--forms", type=int, nargs="+", default=list(FORMS), choices=FORMS, help="forms to sweep"
    )
    args = parser.parse_args()
    probe = exact_powers_probe()
    print(
        f"pow variant: {variant_name()}; "
        f"fast path {'on' if probe.has_avx2_fma() else 'off (no AVX2 and FMA)'}"
    )
    print(
        f"  {'distribution':38s} {'inputs':>11s} {'mismatches':>10s} {'library':>8s} {'edge':>10s} "
        f"{'pow!=RN':>9s} {'widest':>8s} {'ns ours':>7s} {'ns pow':>7s}"
    )
    start = time.perf_counter()
    totals = dict(inputs=0, mismatches=0, edge=0, unlike=0, widest=0.0)
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(sweep_form, form, int(args.total), args.seed) for form in args.forms]
        for future in futures:
            form, rows = future.result()
            print_rows(form, rows)
            for _, c in rows:
                for key in ("inputs", "mismatches", "edge", "unlike"):
                    totals[key] += c[key]
                totals["widest"] = max(totals["widest"], c["widest"])
    print(
        f"total: {totals['inputs']} inputs, {totals['mismatches']} mismatches, {totals['edge']} answered at the "
        f"edge, {totals['unlike']} with pow != RN(v), widest {totals['widest']:.5f} ulp from a midpoint; "
        f"bands 1/32 ulp (narrow range), 1/8 ulp (beyond); elapsed {time.perf_counter() - start:.0f} s\n",
        flush=True,
    )
    options = ["--jobs", str(args.jobs), "--forms", *map(str, args.forms)]
    bad = sweep_other_variant(__file__, args, options, totals["mismatches"])
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
