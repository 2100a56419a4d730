"""Native builds for the tests: the presets of CMakePresets.json, each configured once into
build/presets/<preset>/ and built by target (incrementally, by Ninja).

``build_preset(preset, *targets)`` builds the targets (all when none are named) and returns the
preset's build folder; ``build_test_module(name)`` builds the test-only module tests/native/<name>.cpp
and returns the folder holding it: the release preset's, or in the sanitized test run
(QUELVIN_SANITIZED=1) the sanitized preset's, whose modules carry the same instrumentation as the
extension under test.
"""

from __future__ import annotations

import fcntl
import importlib
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from support.paths import BUILD_DIR, ROOT
from support.sanitized import SANITIZED

PRESETS_DIR = BUILD_DIR / "presets"
PRESETS_FILE = ROOT / "CMakePresets.json"
TEST_MODULE_PRESET = "sanitized" if SANITIZED else "release"
MODULE_BUILD_DIR = PRESETS_DIR / TEST_MODULE_PRESET / "test-modules"

# The targets this process has built already.
_built: set[tuple[str, str]] = set()


def _tool(name: str) -> str:
    # The venv's bin directory, without resolving the interpreter's symlink.
    candidate = Path(sys.executable).parent / name
    if candidate.exists():
        return str(candidate)
    found = shutil.which(name)
    if found is None:
        raise RuntimeError(f"{name} was found neither beside {sys.executable} nor on PATH")
    return found


def _run(cmd: list[str]) -> None:
    # A sanitizer runtime preloaded into the test processes is no business of the
    # compilers and build tools they start.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"build step failed ({proc.returncode}): {shlex.join(cmd)}\n{proc.stdout[-6000:]}")


def build_preset(preset: str, *targets: str, cache: dict[str, str] | None = None) -> Path:
    """Builds ``targets`` of ``preset`` (every target when none are named) and returns its build folder.

    The preset is configured when it has no build folder yet, CMakePresets.json changed since, or
    ``cache`` gives cache variables to set; after that CMake itself notices changes of the build
    files. Several processes may build at once.
    """
    binary = PRESETS_DIR / preset
    binary.mkdir(parents=True, exist_ok=True)
    with (binary / ".lock").open("w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        cache_file = binary / "CMakeCache.txt"
        stale = not cache_file.exists() or cache_file.stat().st_mtime < PRESETS_FILE.stat().st_mtime
        if stale or cache:
            _run(
                [
                    _tool("cmake"),
                    "--preset",
                    preset,
                    "-B",
                    str(binary),
                    f"-DPython_EXECUTABLE={sys.executable}",
                    f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}",
                    *(f"-D{name}={value}" for name, value in (cache or {}).items()),
                ]
            )
        _run([_tool("cmake"), "--build", str(binary), *(["--target", *targets] if targets else [])])
    return binary


def build_test_module(name: str) -> Path:
    """Builds the test-only module tests/native/<name>.cpp (a target of CMakeLists.txt) and returns
    the folder holding it; within one process it is built once."""
    if (TEST_MODULE_PRESET, name) not in _built:
        build_preset(TEST_MODULE_PRESET, name)
        _built.add((TEST_MODULE_PRESET, name))
    return MODULE_BUILD_DIR


def load_test_module(name: str):
    """Builds the module (see ``build_test_module``) and imports it into this process."""
    folder = str(build_test_module(name))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(name)
