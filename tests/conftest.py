import sys

import pytest

from support import build_test_module


@pytest.fixture(scope="session")
def quelvin():
    from pelmo.surrogate_models import quelvin as module

    return module


@pytest.fixture(scope="session")
def PyIDW(quelvin):
    return quelvin.PyIDW


@pytest.fixture(scope="session")
def test_module_path():
    """Makes a test-only extension module importable: test_module_path('name')."""

    def load(name):
        folder = str(build_test_module(name))
        if folder not in sys.path:
            sys.path.insert(0, folder)
        return __import__(name)

    return load
