"""Helpers shared by the tests: child interpreters and test-only extension modules."""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent
ROOT = TESTS_DIR.parent
NATIVE_DIR = TESTS_DIR / "native"
MODULE_BUILD_DIR = ROOT / "build" / "test-modules"


def run_python(code: str, *, path_first=(), args=(), env=None, timeout=120, check=False):
    """Runs ``code`` in a fresh interpreter and returns the completed process.

    ``path_first`` directories go in front of ``sys.path`` (a fake package there
    shadows the real one); ``args`` go before ``-c`` (for example ``-W error``).
    """
    child_env = dict(os.environ if env is None else env)
    extra = [str(p) for p in path_first]
    if extra:
        old = child_env.get("PYTHONPATH")
        child_env["PYTHONPATH"] = os.pathsep.join(extra + ([old] if old else []))
    proc = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=child_env,
        timeout=timeout,
        cwd=str(TESTS_DIR),
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"child exited with {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        )
    return proc


def build_test_module(name: str, extra_flags=()) -> Path:
    """Compiles tests/native/<name>.cpp into an extension module for the tests.

    Rebuilt only when the source is newer than the module. Returns the folder
    holding it, which callers put on ``sys.path``.
    """
    source = NATIVE_DIR / f"{name}.cpp"
    MODULE_BUILD_DIR.mkdir(parents=True, exist_ok=True)
    target = MODULE_BUILD_DIR / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        cxx = os.environ.get("CXX", "g++")
        flags = os.environ.get("QUELVIN_TEST_MODULE_FLAGS", "").split()
        cmd = [
            cxx, "-std=c++20", "-O1", "-g", "-shared", "-fPIC", "-Wall",
            f"-I{sysconfig.get_paths()['include']}",
            *flags, *extra_flags,
            str(source), "-o", str(target),
        ]
        subprocess.run(cmd, check=True)
    return MODULE_BUILD_DIR
