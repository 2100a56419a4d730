"""Builds the test-only extension that links the NumPy binding source itself.

``support.build_test_module`` compiles a single test source; this probe also
compiles ``src/idw/numpy_binding.cpp`` against NumPy's headers with the
module's own definitions, and is rebuilt whenever either source or a header of
``src/idw`` changes.
"""

from __future__ import annotations

import os
import subprocess
import sysconfig
from pathlib import Path

import numpy

from support import MODULE_BUILD_DIR, NATIVE_DIR, ROOT

NAME = "numpy_binding_probe"
SOURCES = (NATIVE_DIR / f"{NAME}.cpp", ROOT / "src" / "idw" / "numpy_binding.cpp")
DEFINES = ("-DNPY_NO_DEPRECATED_API=NPY_1_23_API_VERSION", "-DNPY_TARGET_VERSION=NPY_1_23_API_VERSION")


def build_numpy_binding_probe() -> Path:
    """Returns the folder holding the probe module, building it when stale."""
    MODULE_BUILD_DIR.mkdir(parents=True, exist_ok=True)
    target = MODULE_BUILD_DIR / f"{NAME}{sysconfig.get_config_var('EXT_SUFFIX')}"
    inputs = [*SOURCES, *(ROOT / "src" / "idw").glob("*.hpp")]
    newest = max(p.stat().st_mtime for p in inputs)
    if not target.exists() or target.stat().st_mtime < newest:
        cxx = os.environ.get("CXX", "g++")
        flags = os.environ.get("QUELVIN_TEST_MODULE_FLAGS", "").split()
        cmd = [
            cxx, "-std=c++20", "-O1", "-g", "-shared", "-fPIC", "-Wall",
            f"-I{sysconfig.get_paths()['include']}",
            f"-I{numpy.get_include()}",
            f"-I{ROOT / 'src' / 'idw'}",
            *DEFINES, *flags,
            *(str(s) for s in SOURCES), "-o", str(target),
        ]
        subprocess.run(cmd, check=True)
    return MODULE_BUILD_DIR
