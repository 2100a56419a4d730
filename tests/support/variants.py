"""Builds variants of the extension (test switches, sanitizers) for child interpreters.

``build_variant(name, flags)`` compiles the extension with extra compile and link
flags into ``build/variants/<name>/`` and lays out an importable package there::

    build/variants/<name>/cmake/      CMake build tree (Ninja, incremental)
    build/variants/<name>/site/pelmo/...      the package's files, as in the source tree
    build/variants/<name>/site/pelmo/surrogate_models/quelvin.<EXT_SUFFIX>
    build/variants/<name>/site/pelmo/surrogate_models/_engine.<EXT_SUFFIX>

A child interpreter with ``site`` first on ``sys.path`` imports the variant as
``pelmo.surrogate_models.quelvin`` (and the engine as ``pelmo.surrogate_models._engine``). Nothing is rebuilt while the sources, the
flags and the toolchain stay the same.

When QUELVIN_VARIANT_FLAGS is set (the sanitized test run sets it), its flags
are added to every variant built under it, which then lives
apart from the plain one, so both kinds of build stay cached side by side.

From the command line, ``python -m support.variants NAME [FLAG ...]`` (with tests/
on the path) builds one variant and prints its package folder.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from support.paths import BUILD_DIR, ROOT

VARIANTS_DIR = BUILD_DIR / "variants"

# The sanitized build: AddressSanitizer and UndefinedBehaviorSanitizer, every
# finding fatal, frames kept for readable reports.
SANITIZER_FLAGS = (
    "-fsanitize=address,undefined",
    "-fno-omit-frame-pointer",
    "-fno-sanitize-recover=undefined",
    "-g",
)

EXTRA_FLAGS_ENV = "QUELVIN_VARIANT_FLAGS"

# The extension modules a variant lays out.
_MODULES = ("quelvin", "_engine")

# Everything whose change must trigger a rebuild.
_SOURCE_GLOBS = ("src/**/*", "CMakeLists.txt", "pelmo/**/*")


def _package_files() -> list[Path]:
    # The package's own files (modules, stubs, markers), without build leftovers.
    return sorted(
        p.relative_to(ROOT)
        for p in (ROOT / "pelmo").rglob("*")
        if p.is_file()
        and "__pycache__" not in p.parts
        and not any(p.name.startswith(f"{m}.cpython") for m in _MODULES)
        and p.suffix != ".so"
    )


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
    for part in (
        flags,
        build_type,
        *cmake_args,
        sys.executable,
        sys.version,
        sysconfig.get_config_var("EXT_SUFFIX") or "",
    ):
        digest.update(part.encode())
        digest.update(b"\0")
    files = sorted(
        {
            p
            for pattern in _SOURCE_GLOBS
            for p in ROOT.glob(pattern)
            if p.is_file() and "__pycache__" not in p.parts
        }
    )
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


def _extra_flags() -> str:
    return os.environ.get(EXTRA_FLAGS_ENV, "").strip()


def _extra_suffix(extra: str) -> str:
    return "-" + hashlib.sha256(extra.encode()).hexdigest()[:8]


def _tool_env() -> dict[str, str]:
    # A sanitizer runtime preloaded into the test processes is no business of the
    # compilers and build tools they start.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _run(cmd: list[str], log: Path) -> None:
    with log.open("a") as out:
        out.write("$ " + shlex.join(cmd) + "\n")
        out.flush()
        proc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=_tool_env())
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
    extra = _extra_flags()
    if extra:
        flags = f"{flags} {extra}".strip()
        name += _extra_suffix(extra)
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
        _run(
            [
                _tool("cmake"),
                "-S",
                str(ROOT),
                "-B",
                str(build_dir),
                "-G",
                "Ninja",
                f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}",
                f"-DCMAKE_BUILD_TYPE={build_type}",
                f"-DPython_EXECUTABLE={sys.executable}",
                f"-DQUELVIN_EXTRA_FLAGS={flags}",
                *cmake_args,
            ],
            log,
        )
        _run([_tool("cmake"), "--build", str(build_dir), "--target", *_MODULES], log)

        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = [build_dir / f"{module}{suffix}" for module in _MODULES]
        for path in built:
            if not path.exists():
                raise RuntimeError(f"the variant build produced no {path.name} in {build_dir}")

        package = site / "pelmo" / "surrogate_models"
        package.mkdir(parents=True, exist_ok=True)
        for relative in _package_files():
            (site / relative).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(ROOT / relative, site / relative)
        for module in _MODULES:
            for stale in package.glob(f"{module}*.so"):
                stale.unlink()
        for path in built:
            shutil.copy2(path, package / path.name)
        stamp.write_text(
            json.dumps(
                {
                    "fingerprint": fingerprint,
                    "flags": flags,
                    "build_type": build_type,
                    "cmake_args": list(cmake_args),
                }
            )
        )
        return site


def _main(argv: list[str]) -> int:
    import argparse

    parser = argparse.ArgumentParser(
        description="Builds a variant of the extension and prints its package folder."
    )
    parser.add_argument("--build-type", default="Release")
    parser.add_argument("--cmake-arg", action="append", default=[], help="passed to the configure step")
    parser.add_argument("--sanitizers", action="store_true", help="add the sanitizer flags")
    parser.add_argument("name")
    parser.add_argument(
        "flags", nargs=argparse.REMAINDER, help="extra compile and link flags (after the name)"
    )
    args = parser.parse_args(argv)
    flags = [*args.flags, *(SANITIZER_FLAGS if args.sanitizers else ())]
    print(build_variant(args.name, flags, build_type=args.build_type, cmake_args=args.cmake_arg))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
