"""The mark for tests that cannot run in the sanitized test run (scripts/test-sanitized sets QUELVIN_SANITIZED=1)."""

import os

import pytest

SANITIZED = os.environ.get("QUELVIN_SANITIZED") == "1"

# AddressSanitizer's operator new reports exhausted memory and aborts instead of
# throwing std::bad_alloc, and its shadow memory does not fit a capped address space.
OUT_OF_MEMORY = "a real allocation failure aborts under AddressSanitizer instead of throwing std::bad_alloc"


def not_sanitized(reason: str):
    return pytest.mark.skipif(SANITIZED, reason=f"skipped under the sanitizers: {reason}")
