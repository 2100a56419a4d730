"""Builds variants of the extension (test switches, sanitizers) for child interpreters.

``build_variant(name, flags)`` compiles the extension with extra compile and link
flags into ``build/variants/<name>/`` and lays out an importable package there::

    build/variants/<name>/cmake/      CMake build tree (Ninja, incremental)
    build/variants/<name>/site/pelmo/__init__.py
    build/variants/<name>/site/pelmo/surrogate_models/__init__.py
    build/variants/<name>/site/pelmo/surrogate_models/quelvin.<EXT_SUFFIX>

A child interpreter with ``site`` first on ``sys.path`` imports the variant as
``pelmo.surrogate_models.quelvin``. Nothing is rebuilt while the sources, the
flags and the toolchain stay the same.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VARIANTS_DIR = ROOT / "build" / "variants"
PACKAGE_INIT_FILES = ("pelmo/__init__.py", "pelmo/surrogate_models/__init__.py")

# Everything whose change must trigger a rebuild.
_SOURCE_GLOBS = ("src/**/*", "CMakeLists.txt", "pelmo/**/*.py")


def _tool(name: str) -> str:
    # The venv's bin directory, without resolving the interpreter's symlink.
    candidate = Path(sys.executable).parent / name
    if candidate.exists():
        return str(candidate)
    found = shutil.which(name)
    if found is None:
        raise RuntimeError(f"{name} was found neither beside {sys.executable} nor on PATH")
    return found


def _fingerprint(flags: str, build_type: str, cmake_args: tuple[str, ...]) -> str:
    digest = hashlib.sha256()
    for part in (flags, build_type, *cmake_args, sys.executable, sys.version,
                 sysconfig.get_config_var("EXT_SUFFIX") or ""):
        digest.update(part.encode())
        digest.update(b"\0")
    files = sorted({p for pattern in _SOURCE_GLOBS for p in ROOT.glob(pattern) if p.is_file()})
    for path in files:
        digest.update(str(path.relative_to(ROOT)).encode())
        digest.update(b"\0")
        digest.update(path.read_bytes())
        digest.update(b"\0")
    try:
        import numpy

        digest.update(numpy.__version__.encode())
    except ImportError:
        pass
    return digest.hexdigest()


def _run(cmd: list[str], log: Path) -> None:
    with log.open("a") as out:
        out.write("$ " + shlex.join(cmd) + "\n")
        out.flush()
        proc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        tail = log.read_text()[-6000:]
        raise RuntimeError(f"variant build step failed ({proc.returncode}): {shlex.join(cmd)}\n{tail}")


def build_variant(name: str, flags="", *, build_type: str = "Release", cmake_args=()) -> Path:
    """Builds the variant ``name`` with ``flags`` and returns its package folder.

    ``flags`` (a string or a sequence of strings) become QUELVIN_EXTRA_FLAGS, added
    to the compile and link options of the extension and the kernel, for example
    ``"-DQUELVIN_TEST_HOOKS"`` or ``"-fsanitize=address -fno-omit-frame-pointer"``.
    ``cmake_args`` are passed to the configure step as they are.
    """
    if not name or "/" in name or name.startswith("."):
        raise ValueError(f"not a usable variant name: {name!r}")
    if not isinstance(flags, str):
        flags = shlex.join(flags)
    cmake_args = tuple(cmake_args)
    variant_dir = VARIANTS_DIR / name
    build_dir = variant_dir / "cmake"
    site = variant_dir / "site"
    stamp = variant_dir / "stamp.json"
    variant_dir.mkdir(parents=True, exist_ok=True)

    # Several test processes may ask for the same variant at once.
    with (variant_dir / ".lock").open("w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fingerprint = _fingerprint(flags, build_type, cmake_args)
        if stamp.exists() and json.loads(stamp.read_text()).get("fingerprint") == fingerprint:
            return site

        log = variant_dir / "build.log"
        log.write_text("")
        _run([
            _tool("cmake"), "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}",
            f"-DCMAKE_BUILD_TYPE={build_type}",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DQUELVIN_EXTRA_FLAGS={flags}",
            *cmake_args,
        ], log)
        _run([_tool("cmake"), "--build", str(build_dir), "--target", "quelvin"], log)

        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = build_dir / f"quelvin{suffix}"
        if not built.exists():
            raise RuntimeError(f"the variant build produced no {built.name} in {build_dir}")

        package = site / "pelmo" / "surrogate_models"
        package.mkdir(parents=True, exist_ok=True)
        for relative in PACKAGE_INIT_FILES:
            shutil.copyfile(ROOT / relative, site / relative)
        for stale in package.glob("quelvin*"):
            stale.unlink()
        shutil.copy2(built, package / built.name)
        stamp.write_text(json.dumps({"fingerprint": fingerprint, "flags": flags,
                                     "build_type": build_type, "cmake_args": list(cmake_args)}))
        return site
