"""Helpers shared by the tests: child interpreters and test-only extension modules."""

from __future__ import annotations

import fcntl
import hashlib
import os
import shlex
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent
ROOT = TESTS_DIR.parent
NATIVE_DIR = TESTS_DIR / "native"
SOURCE_DIR = ROOT / "src" / "idw"
MODULE_BUILD_DIR = ROOT / "build" / "test-modules"


def bits(values):
    """The bit patterns of float64 values, for comparisons to the last bit."""
    import numpy as np

    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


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


def build_test_module(name: str, extra_flags=(), *, sources=(), depends=()) -> Path:
    """Compiles tests/native/<name>.cpp (with any further ``sources``) into a
    test-only extension module and returns the folder holding it.

    ``src/idw`` is on the include path, so a probe may include the project's own
    sources. The module is rebuilt whenever the command, one of its sources or
    one of ``depends`` changes. Several test processes may build at once.
    """
    source = NATIVE_DIR / f"{name}.cpp"
    MODULE_BUILD_DIR.mkdir(parents=True, exist_ok=True)
    target = MODULE_BUILD_DIR / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    cmd = [
        os.environ.get("CXX", "g++"), "-std=c++20", "-O1", "-g", "-shared", "-fPIC", "-Wall",
        f"-I{sysconfig.get_paths()['include']}", f"-I{SOURCE_DIR}", f"-I{SOURCE_DIR / 'kernel'}", f"-I{SOURCE_DIR / 'binding'}",
        *os.environ.get("QUELVIN_TEST_MODULE_FLAGS", "").split(), *extra_flags,
        str(source), *(str(s) for s in sources), "-o", str(target),
    ]
    digest = hashlib.sha256(shlex.join(cmd).encode())
    for path in (source, *sources, *depends):
        digest.update(Path(path).read_bytes())
    stamp = MODULE_BUILD_DIR / f"{name}.stamp"
    with (MODULE_BUILD_DIR / f".{name}.lock").open("w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (target.exists() and stamp.exists() and stamp.read_text() == digest.hexdigest()):
            subprocess.run(cmd, check=True)
            stamp.write_text(digest.hexdigest())
    return MODULE_BUILD_DIR


def project_headers():
    return sorted(SOURCE_DIR.rglob("*.hpp"))
