"""The cost of the kernel's exact squared distances, now against an earlier
revision and against the library's pow for every square, in one run:

  - ns per coordinate term of squared_distances(x, xt, nx, nt, d2), timed in C
    over many prediction points (nt = 1000, uniform coordinates), with the same
    sums by pow and by plain products (not the kernel's bits) beside them;
  - ns per (prediction, training) pair of compute_jac at p = 2.5, nt = 1000,
    for three builds of the extension: the working tree, the earlier revision,
    and the working tree with -DQUELVIN_EXACT_SQUARE=OFF (pow for every square).
    Their weights are compared bit for bit.

    .venv/bin/python benchmarks/squared_distance_speed.py [--before REV] [--quick]

--before names the earlier revision (default: the merge base of HEAD and main);
its kernel and extension are built from git into build/ (the kernel's timing
module by the bench-before preset, the others by the presets release and
exact-square-off, and the earlier extension by its own tree). Times are the best of
several rounds, each round timing every contender in turn, so that a busy
machine slows them alike.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np
from native_build import ROOT, bench_module

from support.native import build_preset
from support.variants import build_variant

NX = (1, 3, 10, 30)
NT = 1000
P = 2.5
VARIANTS_DIR = ROOT / "build" / "bench-variants"
KERNEL_FILES = (
    "squared_distances.cpp",
    "squared_distances.hpp",
    "squared_distance_paths.hpp",
    "exact_square.hpp",
    "exact_build.hpp",
)


def git(*args: str) -> str:
    return subprocess.run(
        ["git", "-C", str(ROOT), *args], check=True, capture_output=True, text=True
    ).stdout.strip()


def tool(name: str) -> str:
    candidate = Path(sys.executable).parent / name
    return str(candidate) if candidate.exists() else shutil.which(name) or name


def distance_terms_before(kernel_dir: Path):
    """The timing module over the squared distances in kernel_dir (the bench-before preset)."""
    folder = build_preset(
        "bench-before", "distance_terms_before", cache={"QUELVIN_BEFORE_KERNEL_DIR": str(kernel_dir)}
    )
    sys.path.insert(0, str(folder / "bench-modules"))
    return __import__("distance_terms_before")


def kernel_of(rev: str) -> Path:
    folder = ROOT / "build" / f"kernel-{rev[:12]}"
    folder.mkdir(parents=True, exist_ok=True)
    present = set(git("ls-tree", "--name-only", rev, "src/idw/kernel/").split())
    for f in KERNEL_FILES:
        if f"src/idw/kernel/{f}" not in present:
            continue
        text = git("show", f"{rev}:src/idw/kernel/{f}") + "\n"
        path = folder / f
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
    return folder


def tree_of(rev: str) -> Path:
    folder = VARIANTS_DIR / f"tree-{rev[:12]}"
    if not (folder / "CMakeLists.txt").exists():
        folder.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", rev], check=True, capture_output=True
        ).stdout
        subprocess.run(["tar", "-x", "-C", str(folder)], input=archive, check=True)
    return folder


def module_of(site: Path) -> Path:
    return site / "pelmo" / "surrogate_models" / f"quelvin{sysconfig.get_config_var('EXT_SUFFIX')}"


def extension(name: str, source: Path) -> Path:
    """The extension of an earlier tree built by its own CMakeLists.txt (incrementally) into
    build/bench-variants/name."""
    build = VARIANTS_DIR / name
    log = build.with_suffix(".log")
    build.parent.mkdir(parents=True, exist_ok=True)
    with log.open("w") as out:
        subprocess.run(
            [
                tool("cmake"),
                "-S",
                str(source),
                "-B",
                str(build),
                "-G",
                "Ninja",
                f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
                "-DCMAKE_BUILD_TYPE=Release",
                f"-DPython_EXECUTABLE={sys.executable}",
            ],
            check=True,
            stdout=out,
            stderr=out,
        )
        subprocess.run(
            [tool("cmake"), "--build", str(build), "--target", "quelvin", "-j", "4"],
            check=True,
            stdout=out,
            stderr=out,
        )
    return build / f"quelvin{sysconfig.get_config_var('EXT_SUFFIX')}"


def load(path: Path):
    """An extension file as a module of its own (not entered in sys.modules)."""
    spec = importlib.util.spec_from_file_location("quelvin", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def best_of(rounds, contenders):
    best = [float("inf")] * len(contenders)
    for _ in range(rounds):
        for i, run in enumerate(contenders):
            best[i] = min(best[i], run())
    return best


def per_term(now, before, rounds, quick):
    print(f"ns per coordinate term, nt = {NT}, uniform coordinates, best of {rounds} rounds")
    print("now: squared_distances one point at a time; 4 at once: squared_distances_of_points")
    print(
        f"{'nx':>3} | {'now':>7} {'4 at once':>9} {'before':>7} {'pow':>7} {'product':>7} | {'now/before':>10}"
    )
    rng = np.random.default_rng(3)
    for nx in NX:
        points = max(20, (100_000 if quick else 600_000) // (nx * NT))
        points -= points % 4
        x = rng.uniform(0.0, 1.0, size=points * nx)
        xt = rng.uniform(0.0, 1.0, size=NT * nx)
        d2 = np.empty(NT)
        rows = np.empty(points * NT)
        few = x[: max(1, points // 10) * nx]

        def timed(module, which, xs, out=d2, nx=nx, xt=xt):
            return lambda: module.seconds(which, nx, xs, xt, out) / (xs.size * NT) * 1e9

        t_now, t_four, t_before, t_pow, t_product = best_of(
            rounds,
            [
                timed(now, 0, x),
                timed(now, 3, x, rows),
                timed(before, 0, x),
                timed(now, 1, few),
                timed(now, 2, x),
            ],
        )
        print(
            f"{nx:3d} | {t_now:7.3f} {t_four:9.3f} {t_before:7.3f} {t_pow:7.3f} {t_product:7.3f} |"
            f" {t_now / t_before:10.2f}",
            flush=True,
        )


def per_pair(variants, rounds, quick):
    names = list(variants)
    print(f"\nns per (prediction, training) pair of compute_jac, p = {P}, nt = {NT}, best of {rounds} rounds")
    print(f"{'nx':>3} | " + " ".join(f"{n:>8}" for n in names) + " | now/before | weights equal")
    rng = np.random.default_rng(4)
    n = 40 if quick else 200
    for nx in NX:
        xt = rng.uniform(0.0, 1.0, size=NT * nx)
        x = rng.uniform(0.0, 1.0, size=n * nx)
        jacs, runs = {}, []
        for name, module in variants.items():
            model = module.PyIDW()
            model.setup(nx, NT, P, xt)
            jac = jacs[name] = np.empty(n * NT)

            def run(model=model, jac=jac, x=x):
                start = time.perf_counter()
                model.compute_jac(n, x, jac)
                return (time.perf_counter() - start) / (n * NT) * 1e9

            runs.append(run)
        times = dict(zip(names, best_of(rounds, runs)))
        reference = jacs[names[-1]].view(np.uint64)
        equal = all(np.array_equal(j.view(np.uint64), reference) for j in jacs.values())
        print(
            f"{nx:3d} | "
            + " ".join(f"{times[m]:8.1f}" for m in names)
            + f" | {times['now'] / times['before']:10.2f} | {'yes' if equal else 'NO'}",
            flush=True,
        )
        if not equal:
            return False
    return True


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--before", default=None, help="the earlier revision (default: merge base of HEAD and main)"
    )
    parser.add_argument("--quick", action="store_true", help="fewer points and rounds")
    parser.add_argument("--no-extensions", action="store_true", help="only the per-term times")
    args = parser.parse_args()
    rounds = 5 if args.quick else 15
    before = git("rev-parse", args.before or git("merge-base", "HEAD", "main"))
    print(f"before: {before[:12]} ({git('log', '-1', '--format=%s', before)})")
    print(f"machine: {os.cpu_count()} CPUs; the paths the kernel takes depend on AVX2 and FMA\n")
    per_term(
        bench_module("distance_terms_now"),
        distance_terms_before(kernel_of(before)),
        rounds,
        args.quick,
    )
    if args.no_extensions:
        return 0
    print("\nbuilding the three extensions (build/presets/, build/bench-variants/) ...", flush=True)
    variants = {
        "now": load(module_of(build_variant("release"))),
        "before": load(extension(f"before-{before[:12]}", tree_of(before))),
        "pow": load(module_of(build_variant("exact-square-off"))),
    }
    return 0 if per_pair(variants, rounds, args.quick) else 1


if __name__ == "__main__":
    sys.exit(main())
