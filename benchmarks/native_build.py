"""The benchmarks' native modules: targets of CMakeLists.txt (benchmarks/native/*.cpp, and the
tests' probes of the exact square and powers), built on demand by the release preset
(CMakePresets.json) into build/presets/release/ and imported."""

from __future__ import annotations

import importlib
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
KERNEL_DIR = ROOT / "src" / "idw" / "kernel"

sys.path.insert(0, str(ROOT / "tests"))
from support.native import build_preset, build_test_module  # noqa: E402

PRESET = "release"


def _imported(folder: Path, name: str):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    return importlib.import_module(name)


def bench_module(name: str, preset: str = PRESET):
    """Builds the benchmarks' module ``name`` (a target of ``preset``) and imports it."""
    return _imported(build_preset(preset, name) / "bench-modules", name)


def exact_square_probe():
    """The tests' probe of the exact square, built as the kernel is."""
    return _imported(build_test_module("exact_square_probe"), "exact_square_probe")


def exact_powers_probe():
    """The tests' probe of the kernel's powers of squared distances, built as the kernel is."""
    return _imported(build_test_module("exact_powers_probe"), "exact_powers_probe")
