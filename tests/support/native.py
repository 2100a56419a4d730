"""Test-only extension modules: tests/native/<name>.cpp compiled into build/test-modules/."""

from __future__ import annotations

import fcntl
import hashlib
import importlib
import os
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

from support.paths import BUILD_DIR, NATIVE_DIR, SOURCE_DIR

MODULE_BUILD_DIR = BUILD_DIR / "test-modules"


def project_headers():
    return sorted(SOURCE_DIR.rglob("*.hpp"))


def build_test_module(name: str, extra_flags=(), *, sources=(), depends=()) -> Path:
    """Compiles tests/native/<name>.cpp (with any further ``sources``) into a
    test-only extension module and returns the folder holding it.

    ``src/idw`` is on the include path, so a probe may include the project's own
    sources. The module is rebuilt whenever the command, one of its sources, a
    header of tests/native or one of ``depends`` changes. Several test processes
    may build at once.
    """
    source = NATIVE_DIR / f"{name}.cpp"
    MODULE_BUILD_DIR.mkdir(parents=True, exist_ok=True)
    target = MODULE_BUILD_DIR / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    cmd = [
        os.environ.get("CXX", "g++"),
        "-std=c++20",
        "-O1",
        "-g",
        "-shared",
        "-fPIC",
        "-Wall",
        f"-I{sysconfig.get_paths()['include']}",
        f"-I{SOURCE_DIR}",
        f"-I{SOURCE_DIR / 'kernel'}",
        f"-I{SOURCE_DIR / 'binding'}",
        *os.environ.get("QUELVIN_TEST_MODULE_FLAGS", "").split(),
        *extra_flags,
        str(source),
        *(str(s) for s in sources),
        "-o",
        str(target),
    ]
    digest = hashlib.sha256(shlex.join(cmd).encode())
    for path in (source, *sources, *sorted(NATIVE_DIR.glob("*.hpp")), *depends):
        digest.update(Path(path).read_bytes())
    stamp = MODULE_BUILD_DIR / f"{name}.stamp"
    with (MODULE_BUILD_DIR / f".{name}.lock").open("w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (target.exists() and stamp.exists() and stamp.read_text() == digest.hexdigest()):
            subprocess.run(cmd, check=True)
            stamp.write_text(digest.hexdigest())
    return MODULE_BUILD_DIR


def load_test_module(name: str, extra_flags=(), *, sources=(), depends=()):
    """Builds the module (see ``build_test_module``) and imports it into this process."""
    folder = str(build_test_module(name, extra_flags, sources=sources, depends=depends))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(name)
