"""A plain CMake configuration (no preset, no build type) gives an optimised build, and the
sanitizer option takes every value its help offers."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import ROOT

TOOLS = Path(sys.executable).parent


def configure(build, *options):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "CMAKE_BUILD_TYPE")}
    proc = subprocess.run(
        [TOOLS / "cmake", "-S", ROOT, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={TOOLS / 'ninja'}",
         f"-DPython_EXECUTABLE={sys.executable}", *options],
        env=env, capture_output=True, text=True,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]


def module_compile_commands(build):
    # Ninja prints the commands of a target without running them.
    proc = subprocess.run(
        [TOOLS / "ninja", "-C", build, "-t", "commands", "quelvin"],
        capture_output=True,
        text=True,
        check=True,
    )
    return [line for line in proc.stdout.splitlines() if " -c " in line]


@pytest.mark.parametrize(
    "options, sanitizer_flag",
    [
        ((), None),
        (("-DQUELVIN_SANITIZERS=none",), None),
        (("-DQUELVIN_SANITIZERS=NONE",), None),
        (("-DQUELVIN_SANITIZERS=",), None),
        (("-DQUELVIN_SANITIZERS=address;undefined",), "-fsanitize=address,undefined"),
    ],
    ids=["default", "none", "NONE", "empty", "address-undefined"],
)
def test_a_plain_configuration_is_release_and_takes_the_sanitizer_values(tmp_path, options, sanitizer_flag):
    configure(tmp_path, *options)
    cache = (tmp_path / "CMakeCache.txt").read_text()
    assert "CMAKE_BUILD_TYPE:STRING=Release" in cache
    commands = module_compile_commands(tmp_path)
    assert commands and all(" -O3 " in c and "-DNDEBUG" in c for c in commands)
    sanitized = [c for c in commands if "-fsanitize" in c]
    if sanitizer_flag is None:
        assert sanitized == []
    else:
        assert len(sanitized) == len(commands) and all(sanitizer_flag in c for c in commands)


def test_a_build_type_given_is_kept(tmp_path):
    configure(tmp_path, "-DCMAKE_BUILD_TYPE=Debug")
    assert "CMAKE_BUILD_TYPE:STRING=Debug" in (tmp_path / "CMakeCache.txt").read_text()
    assert all(" -O3 " not in c for c in module_compile_commands(tmp_path))
