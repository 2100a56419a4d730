"""Builds the test-only module that is compiled together with the array-argument validation."""

from __future__ import annotations

import sysconfig

from support import MODULE_BUILD_DIR, ROOT, build_test_module

PROBE = "array_argument_probe"
PROBE_DEPENDENCIES = (
    ROOT / "src" / "idw" / "array_arguments.cpp",
    ROOT / "src" / "idw" / "array_arguments.hpp",
)


def build_array_argument_probe():
    """Returns the folder holding the probe module, rebuilt when its sources change."""
    target = MODULE_BUILD_DIR / f"{PROBE}{sysconfig.get_config_var('EXT_SUFFIX')}"
    if target.exists():
        built = target.stat().st_mtime
        if any(dep.stat().st_mtime > built for dep in PROBE_DEPENDENCIES):
            target.unlink()
    return build_test_module(PROBE, extra_flags=[f"-I{ROOT / 'src' / 'idw'}"])
