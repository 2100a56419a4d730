"""Where the project's parts are, seen from the tests."""

from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent.parent
ROOT = TESTS_DIR.parent
NATIVE_DIR = TESTS_DIR / "native"
SOURCE_DIR = ROOT / "src" / "idw"
BUILD_DIR = ROOT / "build"
