"""Fixtures shared by the test modules; the helpers they share are in the support package."""

import numpy as np
import pytest

from support import cases, load_test_module
from support.variants import build_variant


@pytest.fixture(scope="session")
def quelvin():
    from pelmo.surrogate_models import quelvin as module

    return module


@pytest.fixture(scope="session")
def PyIDW(quelvin):
    return quelvin.PyIDW


@pytest.fixture(scope="session")
def test_module_path():
    """Imports a test-only extension module of tests/native, built on demand: test_module_path('name')."""
    return load_test_module


@pytest.fixture(scope="session")
def hooks_build():
    """The package folder of the build with the test switches (QUELVIN_TEST_HOOKS)."""
    return build_variant("test-hooks")


@pytest.fixture(scope="session")
def case_outcomes():
    """What every call of the table of calls did, run in one child interpreter."""
    return cases.outcomes(cases.CASES)


@pytest.fixture
def set_up(PyIDW):
    """set_up(nx, nt, p, seed, n): a PyIDW set up with random training points, and the
    coordinates of n random prediction points."""

    def make(nx, nt, p, seed, n):
        rng = np.random.default_rng(seed)
        model = PyIDW()
        model.setup(nx, nt, p, rng.normal(size=nx * nt))
        return model, rng.normal(size=n * nx)

    return make
