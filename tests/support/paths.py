"""Where the project's parts are, seen from the tests."""

import os
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent.parent
ROOT = TESTS_DIR.parent
NATIVE_DIR = TESTS_DIR / "native"
SOURCE_DIR = ROOT / "src" / "idw"
# Another Python's run (scripts/test-versions) builds its presets apart, in a folder of its own.
BUILD_DIR = Path(os.environ["QUELVIN_BUILD_DIR"]) if os.environ.get("QUELVIN_BUILD_DIR") else ROOT / "build"
