"""The engine's stub matches the built module, and user code type-checks against it."""

import pytest

from support.sanitized import TYPE_CHECKERS, not_sanitized
from support.typecheck import assert_mypy_reports_expected, run_mypy_module

pytestmark = not_sanitized(TYPE_CHECKERS)

pytest.importorskip("mypy", reason="mypy is not installed (it comes with requirements-dev.txt)")

USER_CODE = """\
import numpy as np
import pelmo.surrogate_models._engine as _engine

xt = np.zeros((3, 2))
prediction, gradient = _engine.predict_with_gradient(xt, np.zeros((3, 1)), np.zeros((4, 2)), 2.5, threads=4)
reveal_type(_engine.weights(xt, xt, 2.0))  # expect: dtype[numpy.float64]]"
_engine.derivatives(xt, xt, 2.0, 4)  # expect: Too many positional arguments for "derivatives"
_engine.predict(xt, xt, xt, 2.0, threads="4")  # expect: Argument "threads" to "predict" has incompatible type "str"
"""


def test_stub_matches_the_built_engine():
    proc = run_mypy_module("mypy.stubtest", "--concise", "pelmo.surrogate_models._engine")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_user_code_reads_the_engine_stub(tmp_path):
    assert_mypy_reports_expected(USER_CODE, tmp_path / "engine_user.py")
