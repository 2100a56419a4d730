"""The engine's stub matches the built module, and user code type-checks against it."""

import subprocess
import sys

import pytest

from support import ROOT
from support.sanitized import TYPE_CHECKERS, not_sanitized

pytestmark = not_sanitized(TYPE_CHECKERS)

pytest.importorskip("mypy", reason="mypy is not installed (it comes with requirements-dev.txt)")

WORK_DIR = ROOT / "build" / "typing"

USER_CODE = """\
import numpy as np
import pelmo.surrogate_models._engine as _engine

xt = np.zeros((3, 2))
prediction, gradient = _engine.predict_with_gradient(xt, np.zeros((3, 1)), np.zeros((4, 2)), 2.5, threads=4)
reveal_type(_engine.weights(xt, xt, 2.0))  # expect: dtype[numpy.float64]]"
_engine.derivatives(xt, xt, 2.0, 4)  # expect: Too many positional arguments for "derivatives"
_engine.predict(xt, xt, xt, 2.0, threads="4")  # expect: Argument "threads" to "predict" has incompatible type "str"
"""


def run_mypy_module(*args):
    WORK_DIR.mkdir(parents=True, exist_ok=True)
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, cwd=str(WORK_DIR), timeout=240
    )


def test_stub_matches_the_built_engine():
    proc = run_mypy_module("mypy.stubtest", "--concise", "pelmo.surrogate_models._engine")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_user_code_reads_the_engine_stub(tmp_path):
    source = tmp_path / "engine_user.py"
    source.write_text(USER_CODE)
    proc = run_mypy_module(
        "mypy", "--strict", "--no-error-summary", "--hide-error-context", "--no-pretty", str(source)
    )
    expected = {
        number: line.split("# expect: ", 1)[1]
        for number, line in enumerate(USER_CODE.splitlines(), start=1)
        if "# expect: " in line
    }
    reported = {}
    for line in proc.stdout.splitlines():
        _, number, message = line.split(":", 2)
        reported.setdefault(int(number), []).append(message)
    assert sorted(reported) == sorted(expected), proc.stdout + proc.stderr
    for number, text in expected.items():
        assert any(text in message for message in reported[number]), (number, reported[number])
