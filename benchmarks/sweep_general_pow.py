"""Long sweep of the vectorised general power against the C library's pow.

For every exponent of the table (the weights e = -p/2 of p = 1.7, 2.5, 5, 7, 10, 12, 16, 1e-3, 40
and -3.3, each with its slope e - 1) it runs --total inputs (default 2*10^8 per exponent) spread over
several distributions through the path alone (pow(d, e)), in pairs (pow(d, e) and pow(d, e - 1)
from one log) and, for a share of every chunk, with each input alone in one lane of the twelve the
path takes at once, and through pow, and counts:

  inputs        how many
  mismatches    inputs where a result's bits differ from pow's (must be 0)
  library       share of the weights the path leaves to pow
  edge          weights the path settles although they lie closer than twice the library's
                bound (0.011 + 1.5 * 2^-15 |ln v| ulp) to a rounding midpoint (must be 0)
  closest       the least distance from a midpoint of a weight the path settled, in units of
                the library's bound at that power (at least 2 by the rounding test)
  pow!=RN       weights where pow is not the double nearest to the exact power
  widest        the farthest of those from a midpoint, in ulp (the library's actual error), and
                that distance in units of its bound

Then it runs the same sweep again under glibc's other pow variant (SSE2 instead of FMA), unless
--one-variant is given. Each exponent runs in a process of its own, --jobs at a time.

    .venv/bin/python benchmarks/sweep_general_pow.py [--total N] [--jobs J] [--one-variant]
"""

from __future__ import annotations

import argparse
import importlib
import os
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from support.native import build_test_module  # noqa: E402

POWERS = (1.7, 2.5, 5.0, 7.0, 10.0, 12.0, 16.0, 1e-3, 40.0, -3.3)
CHUNK = 1 << 21
LANE_SHARE = 1 << 14
ETA_BASE = 0.011
ETA_SLOPE = 1.5 * 2.0**-15
OTHER_VARIANT = "glibc.cpu.hwcaps=-AVX2,-FMA"
FILLERS = (1.0, np.nan, 0.0, 0.7)


def probe_module():
    folder = str(build_test_module("general_pow_probe"))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module("general_pow_probe")


def variant_name():
    masked = OTHER_VARIANT in os.environ.get("GLIBC_TUNABLES", "")
    return "SSE2 (FMA and AVX2 masked)" if masked else "chosen by the CPU"


def with_exponents(rng, count, low, high):
    k = rng.integers(low, high, size=count, dtype=np.int64)
    u = rng.integers(0, 1 << 52, size=count, dtype=np.uint64) | (
        (k + 1023).astype(np.uint64) << np.uint64(52)
    )
    return u.view(np.float64)


def steps(probe, e, d):
    zh, zl, q, t, scale, settled = (np.empty_like(d) for _ in range(6))
    probe.steps(e, d, zh, zl, q, t, scale, settled)
    return zh, q, t, scale, settled == 1.0


def midpoint_distance(q, t):
    with np.errstate(all="ignore"):
        gap = np.where(t >= 0, np.nextafter(q, np.inf) - q, q - np.nextafter(q, 0.0))
        return 0.5 - np.abs(t) / gap


def eta(zh):
    return ETA_BASE + ETA_SLOPE * np.abs(zh)


def test_edge(probe, zh):
    """How far from a midpoint the rounding test's edge lies, in spacings (its band widens with
    |zh| for the evaluation's own error as well as the library's)."""
    tables = probe.tables()
    return 0.5 - (tables["accept_base"] - tables["accept_slope"] * np.abs(zh))


def near(probe, e, rng, count, low, high, exponents=(-40, 40), from_edge=False):
    """Inputs whose powers lie between low and high times the library's bound from a midpoint
    (from the rounding test's edge, with from_edge), from d = m 2^k with k in the exponents'
    range."""
    parts, total = [], 0
    while total < count:
        d = with_exponents(rng, CHUNK, *exponents)
        zh, q, t, _, _ = steps(probe, e, d)
        distance = midpoint_distance(q, t)
        ratio = (distance - test_edge(probe, zh) if from_edge else distance) / eta(zh)
        keep = d[(ratio >= low) & (ratio <= high) & (np.abs(zh) <= 708)]
        parts.append(keep)
        total += keep.size
    return np.concatenate(parts)[:count]


def large_powers(e):
    """The exponents k of d = m 2^k whose powers have |ln v| between 300 and 708 (None if none)."""
    scale = abs(e) * np.log(2.0)
    low, high = int(np.ceil(300 / scale)), min(int(708 / scale) - 1, 1021)
    return (low, high) if low < high else None


def distributions(probe, e):
    """The distributions by name, with their shares of the inputs: the crafted ones (at the
    rounding test's edge, at small and at large |ln v|, and within it) are costly to find."""

    def squared_distances(rng, n):
        diff = rng.uniform(size=(n, 3)) - rng.uniform(size=(n, 3))
        squares = diff * diff
        return squares[:, 0] + squares[:, 1] + squares[:, 2]

    crafted = 0.01
    far = large_powers(e)
    edge_far = {}
    if far is not None:
        k = far

        def at_large_powers(rng, n):
            exponents = (-k[1], -k[0]) if rng.random() < 0.5 else k
            return near(probe, e, rng, n, -0.1, 0.1, exponents, from_edge=True)

        edge_far = {"test's edge +-0.1 bounds, |ln v| 300..708": (at_large_powers, crafted)}
    cheap = (1 - crafted * (3 + len(edge_far))) / 4
    return {
        "squared distances of 3 coordinates": (squared_distances, cheap),
        "log-uniform 2^-40..2^40": (lambda rng, n: with_exponents(rng, n, -40, 40), cheap),
        "next to 1 (1 +- 2^-7)": (lambda rng, n: 1.0 + rng.uniform(-(2.0**-7), 2.0**-7, n), cheap),
        "test's edge +-0.1 bounds": (
            lambda rng, n: near(probe, e, rng, n, -0.1, 0.1, from_edge=True),
            crafted,
        ),
        "test's edge +-0.1 bounds, |ln v| < 1": (
            lambda rng, n: near(probe, e, rng, n, -0.1, 0.1, small_powers(e), from_edge=True),
            crafted,
        ),
        **edge_far,
        "0..2 bounds (left to pow)": (lambda rng, n: near(probe, e, rng, n, 0.0, 2.0), crafted),
        "all bit patterns": (
            lambda rng, n: rng.integers(0, 2**64 - 1, size=n, dtype=np.uint64, endpoint=True).view(
                np.float64
            ),
            cheap,
        ),
    }


def small_powers(e):
    """The exponents k of d = m 2^k whose powers have |ln v| below 1 (k = 0 at least)."""
    k = max(0, int(1 / (abs(e) * np.log(2.0))) - 1)
    return (-k, k + 1)


def differ(a, b):
    return int(np.count_nonzero(a.view(np.uint64) != b.view(np.uint64)))


def sweep_power(p, total, seed):
    probe = probe_module()
    e = (-p) * 0.5
    e1 = e - 1.0
    rng = np.random.default_rng([seed, int(abs(p) * 1000)])
    lanes = probe.tables()["lanes"]
    rows = []
    chunk_index = 0
    for name, (make, share) in distributions(probe, e).items():
        per = int(total * share) + 1
        c = dict(
            inputs=0, mismatches=0, library=0, edge=0, closest=np.inf, unlike=0, widest=0.0, widest_eta=0.0
        )
        while c["inputs"] < per:
            n = min(CHUNK, per - c["inputs"])
            d = np.ascontiguousarray(make(rng, n))
            expected, expected_g = np.empty_like(d), np.empty_like(d)
            probe.library(e, d, expected)
            probe.library(e1, d, expected_g)
            w, g = np.empty_like(d), np.empty_like(d)
            probe.powers(e, d, w)
            bad = differ(w, expected)
            probe.pairs(e, e1, d, w, g)
            bad += differ(w, expected) + differ(g, expected_g)
            lane = chunk_index % lanes
            part = np.ascontiguousarray(d[:LANE_SHARE])
            wl, gl = np.empty_like(part), np.empty_like(part)
            probe.one_lane(e, e1, part, wl, gl, lane, FILLERS[chunk_index % len(FILLERS)])
            bad += differ(wl, expected[:LANE_SHARE]) + differ(gl, expected_g[:LANE_SHARE])
            chunk_index += 1
            zh, q, t, scale, settled = steps(probe, e, d)
            distance = midpoint_distance(q, t)
            bound = eta(zh)
            c["mismatches"] += bad
            c["library"] += int(np.count_nonzero(~settled))
            c["edge"] += int(np.count_nonzero(settled & (distance < 2 * bound)))
            if settled.any():
                c["closest"] = min(c["closest"], float((distance[settled] / bound[settled]).min()))
            with np.errstate(all="ignore"):
                candidate = q * scale
                covered = (np.abs(zh) <= 708) & (d >= 2.0**-1022) & (d <= np.finfo(np.float64).max)
                unlike = covered & (expected != candidate)
            c["unlike"] += int(np.count_nonzero(unlike))
            if unlike.any():
                c["widest"] = max(c["widest"], float(distance[unlike].max()))
                c["widest_eta"] = max(c["widest_eta"], float((distance[unlike] / bound[unlike]).max()))
            c["inputs"] += n
        rows.append((name, c))
    return p, rows


def print_rows(p, rows):
    e = (-p) * 0.5
    print(f"p = {p:g}: pow(d, {e:g}) and pow(d, {e - 1.0:g})")
    for name, c in rows:
        n = c["inputs"]
        widest = f"{c['widest']:.5f} {c['widest_eta']:.3f}" if c["unlike"] else "-"
        closest = f"{c['closest']:.4f}" if np.isfinite(c["closest"]) else "-"
        print(
            f"  {name:41s} {n:11d} {c['mismatches']:10d} {c['library'] / n:8.2%} {c['edge']:6d} {closest:>8s} "
            f"{c['unlike']:9d} {widest:>14s}",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--total", type=float, default=2e8, help="inputs per exponent and library variant")
    parser.add_argument("--seed", type=int, default=20261231)
    parser.add_argument("--jobs", type=int, default=4, help="exponents swept at once")
    parser.add_argument("--one-variant", action="store_true", help="sweep only the variant this CPU selects")
    args = parser.parse_args()
    probe = probe_module()
    if not probe.has_fast_path():
        print("the vectorised path does not run here (no AVX2 and FMA)")
        sys.exit(1)
    print(f"pow variant: {variant_name()}")
    print(
        f"  {'distribution':41s} {'inputs':>11s} {'mismatches':>10s} {'library':>8s} {'edge':>6s} {'closest':>8s} "
        f"{'pow!=RN':>9s} {'widest (ulp, bounds)':>14s}"
    )
    start = time.perf_counter()
    totals = dict(inputs=0, mismatches=0, edge=0, unlike=0, closest=np.inf, widest=0.0, widest_eta=0.0)
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(sweep_power, p, int(args.total), args.seed) for p in POWERS]
        for future in futures:
            p, rows = future.result()
            print_rows(p, rows)
            for _, c in rows:
                for key in ("inputs", "mismatches", "edge", "unlike"):
                    totals[key] += c[key]
                totals["closest"] = min(totals["closest"], c["closest"])
                totals["widest"] = max(totals["widest"], c["widest"])
                totals["widest_eta"] = max(totals["widest_eta"], c["widest_eta"])
    print(
        f"total: {totals['inputs']} inputs, {totals['mismatches']} mismatches, {totals['edge']} settled at the edge, "
        f"closest settled {totals['closest']:.4f} bounds from a midpoint, {totals['unlike']} with pow != RN(v), "
        f"widest {totals['widest']:.5f} ulp ({totals['widest_eta']:.3f} bounds); "
        f"elapsed {time.perf_counter() - start:.0f} s\n",
        flush=True,
    )
    bad = totals["mismatches"] or totals["edge"]
    if not args.one_variant and OTHER_VARIANT not in os.environ.get("GLIBC_TUNABLES", ""):
        command = [
            sys.executable,
            __file__,
            "--total",
            str(args.total),
            "--seed",
            str(args.seed + 1),
            "--one-variant",
            "--jobs",
            str(args.jobs),
        ]
        child = subprocess.run(command, env=dict(os.environ, GLIBC_TUNABLES=OTHER_VARIANT))
        bad = bad or child.returncode
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
