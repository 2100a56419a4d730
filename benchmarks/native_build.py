"""Compiles the benchmarks' small native modules on the fly."""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
BUILD_DIR = ROOT / "build" / "bench-modules"
KERNEL_DIR = ROOT / "src" / "idw" / "kernel"

# Results must not depend on the compiler's view of pow or on contraction.
EXACT_FLAGS = ["-O2", "-fno-builtin-pow", "-ffp-contract=off"]


def build_module(name: str, source: Path, flags=(), depends=()) -> object:
    """Builds source into the extension module name (rebuilt when the source,
    a dependency or the flags change) and imports it."""
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    target = BUILD_DIR / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    cxx = os.environ.get("CXX", "g++")
    cmd = [
        cxx,
        "-std=c++20",
        "-shared",
        "-fPIC",
        "-Wall",
        f"-I{sysconfig.get_paths()['include']}",
        *flags,
        str(source),
        "-o",
        str(target),
    ]
    stamp = target.with_suffix(".cmd")
    inputs = [source, *depends]
    fresh = (
        target.exists()
        and stamp.exists()
        and stamp.read_text() == " ".join(cmd)
        and all(target.stat().st_mtime >= p.stat().st_mtime for p in inputs)
    )
    if not fresh:
        subprocess.run(cmd, check=True)
        stamp.write_text(" ".join(cmd))
    if str(BUILD_DIR) not in sys.path:
        sys.path.insert(0, str(BUILD_DIR))
    return __import__(name)


def exact_square_probe(opt="-O3"):
    """The tests' probe of the exact square, built as the kernel is (-O3)."""
    return build_module(
        "exact_square_probe",
        ROOT / "tests" / "native" / "exact_square_probe.cpp",
        flags=[opt, "-fno-builtin-pow", "-ffp-contract=off", f"-I{KERNEL_DIR}"],
        depends=[
            KERNEL_DIR / "exact_square.hpp",
            KERNEL_DIR / "squared_distances.hpp",
            KERNEL_DIR / "squared_distances.cpp",
        ],
    )


def exact_powers_probe(opt="-O3"):
    """The tests' probe of the kernel's powers of squared distances, built as the kernel is (-O3)."""
    return build_module(
        "exact_powers_probe",
        ROOT / "tests" / "native" / "exact_powers_probe.cpp",
        flags=[opt, "-fno-builtin-pow", "-ffp-contract=off", f"-I{KERNEL_DIR}"],
        depends=[KERNEL_DIR / "raw_weight_powers.hpp", KERNEL_DIR / "raw_weight_powers.cpp"],
    )
