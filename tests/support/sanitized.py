"""The mark for tests that cannot run in the sanitized test run (scripts/test-sanitized sets QUELVIN_SANITIZED=1)."""

import os

import pytest

SANITIZED = os.environ.get("QUELVIN_SANITIZED") == "1"

# AddressSanitizer's operator new reports exhausted memory and aborts instead of
# throwing std::bad_alloc, and its shadow memory does not fit a capped address space.
OUT_OF_MEMORY = "a real allocation failure aborts under AddressSanitizer instead of throwing std::bad_alloc"
# Tests whose subject is not the sanitized build, and that are slow under it.
RELEASE_WHEELS = (
    "builds and installs release wheels in new environments; the sanitized build is not under test"
)
TYPE_CHECKERS = "mypy and stubtest run slowly under AddressSanitizer and check the stub, not native behaviour"


def not_sanitized(reason: str):
    return pytest.mark.skipif(SANITIZED, reason=f"skipped under the sanitizers: {reason}")
