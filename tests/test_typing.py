"""The installed package carries type information that matches the built module."""

import pytest

from support.sanitized import TYPE_CHECKERS, not_sanitized
from support.typecheck import assert_mypy_reports_expected, run_mypy_module

pytestmark = not_sanitized(TYPE_CHECKERS)

pytest.importorskip("mypy", reason="mypy is not installed (it comes with requirements-dev.txt)")


def test_stub_matches_the_built_module():
    # Finds the stub through the installed package (py.typed), so this also shows that
    # the wheel ships quelvin.pyi and py.typed beside the extension.
    proc = run_mypy_module("mypy.stubtest", "--concise", "pelmo.surrogate_models.quelvin")
    assert proc.returncode == 0, proc.stdout + proc.stderr


# Each line that mypy must report ends with "# expect: " and the text it must report.
USER_CODE = """\
import numpy as np
from pelmo.surrogate_models import IDWRegressor
from pelmo.surrogate_models.quelvin import PyIDW

model = PyIDW()
xt = np.zeros(6)
model.setup(2, 3, 2.0, xt)
jac = np.empty(3)
model.compute_jac(1, np.zeros(2), jac)
model.compute_jac_derivs(n=1, kx=0, x=np.zeros(2), jac=jac)
model.setup(2, 3, 2.0, None)

estimator = IDWRegressor(p=3.0).fit(np.zeros((3, 2)), np.zeros(3))
reveal_type(estimator.predict(np.zeros((4, 2))))  # expect: dtype[numpy.float64]]"
reveal_type(estimator.predict_gradient([[0.0, 1.0]]))  # expect: dtype[numpy.float64]]"
reveal_type(model.setup(2, 3, 2.0, xt))  # expect: Revealed type is "None"
model.setup("2", 3, 2.0, xt)  # expect: Argument 1 to "setup" of "PyIDW" has incompatible type "str"
model.compute_jac(1, x=[0.0], jac=jac)  # expect: Argument "x" to "compute_jac" of "PyIDW"
model.compute_jac_derivs(1, 0, np.zeros(2), jac, 5)  # expect: Too many arguments for "compute_jac_derivs"
model.setup(nx=2, nt=3, p=2.0, x=xt)  # expect: Unexpected keyword argument "x" for "setup"
"""


def test_type_checker_reads_the_stub_and_the_estimator(tmp_path):
    assert_mypy_reports_expected(USER_CODE, tmp_path / "user_code.py")


def test_estimator_module_type_checks_strictly():
    proc = run_mypy_module("mypy", "--strict", "-p", "pelmo.surrogate_models")
    assert proc.returncode == 0, proc.stdout + proc.stderr
