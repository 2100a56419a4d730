"""Comparisons to the last bit: results are compared as bit patterns, NaN with NaN."""

from __future__ import annotations


def bits(values):
    """The bit patterns of float64 values."""
    import numpy as np

    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def from_bits(patterns):
    """The float64 values of bit patterns."""
    import numpy as np

    return np.ascontiguousarray(patterns, dtype=np.uint64).view(np.float64)


# NaNs of both signs, quiet and signalling, with the smallest and the largest payloads.
NAN_PATTERNS = [
    0x7FF8000000000000,
    0x7FF8000000000001,
    0x7FFFFFFFFFFFFFFF,
    0x7FF0000000000001,
    0x7FF4000000000000,
    0xFFF8000000000000,
    0xFFF0000000000001,
    0xFFFFFFFFFFFFFFFF,
]


def same_bits(got, want):
    """Per entry: the same bit pattern, or NaN on both sides (which NaN survives an operation on
    two NaN operands depends on the operand order the compiler picks)."""
    import numpy as np

    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    return (bits(got) == bits(want)).reshape(got.shape) | (np.isnan(got) & np.isnan(want))


def assert_same_bits(got, want, what):
    """Asserts that two arrays of the same size agree bit for bit, naming the first entry that does not."""
    import numpy as np

    got = np.asarray(got, dtype=np.float64).reshape(-1)
    want = np.asarray(want, dtype=np.float64).reshape(-1)
    assert got.shape == want.shape, f"{what}: {got.shape} != {want.shape}"
    bad = np.flatnonzero(~same_bits(got, want))
    if bad.size:
        first = bad[0]
        raise AssertionError(
            f"{what}: {bad.size} of {got.size} entries differ; first at flat index {first}: "
            f"{float(got[first]).hex()} != {float(want[first]).hex()}"
        )
