"""Variants of the extension (test switches, sanitizers) for child interpreters: the presets of
CMakePresets.json (``cmake --list-presets``).

``build_variant(preset)`` builds the preset's two modules and returns its package folder,
build/presets/<preset>/site/, a copy of the package with that build's modules in it: a child
interpreter with it first on ``sys.path`` imports the variant as ``pelmo.surrogate_models.quelvin``
(and the engine as ``pelmo.surrogate_models._engine``).

In the sanitized test run (QUELVIN_SANITIZED=1) a preset that has a sanitized counterpart
(``sanitized-<preset>``) is built as that one, so both kinds of build stay cached side by side.

From the command line, ``python -m support.variants PRESET [TARGET ...]`` (with tests/ on the path)
builds the targets of a preset (all of them when none are named) and prints its build folder.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

from support.native import PRESETS_FILE, build_preset
from support.sanitized import SANITIZED


def _presets() -> set[str]:
    return {
        p["name"] for p in json.loads(PRESETS_FILE.read_text())["configurePresets"] if not p.get("hidden")
    }


def build_variant(preset: str) -> Path:
    """Builds the preset's modules and returns its package folder."""
    if SANITIZED and f"sanitized-{preset}" in _presets():
        preset = f"sanitized-{preset}"
    return build_preset(preset, "quelvin", "_engine") / "site"


def _main(argv: list[str]) -> int:
    import argparse

    parser = argparse.ArgumentParser(description="Builds targets of a preset and prints its build folder.")
    parser.add_argument("preset", choices=sorted(_presets()))
    parser.add_argument("targets", nargs="*", help="targets to build (default: all)")
    args = parser.parse_args(argv)
    print(build_preset(args.preset, *args.targets))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
