"""mypy, run on the installed package's stubs and on user code written against them."""

from __future__ import annotations

import subprocess
import sys

from support.paths import BUILD_DIR

# mypy keeps its cache here, away from the sources and the tests.
WORK_DIR = BUILD_DIR / "typing"


def run_mypy_module(*args):
    """Runs ``python -m <args>`` (mypy or mypy.stubtest) in the cache folder; returns the process."""
    WORK_DIR.mkdir(parents=True, exist_ok=True)
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        cwd=str(WORK_DIR),
        timeout=240,
    )


def assert_mypy_reports_expected(user_code, source):
    """Writes ``user_code`` to ``source`` and checks it strictly: mypy reports on exactly the lines
    that end with ``# expect: <text>``, each report holding its line's text."""
    source.write_text(user_code)
    proc = run_mypy_module(
        "mypy",
        "--strict",
        "--no-error-summary",
        "--hide-error-context",
        "--no-pretty",
        str(source),
    )
    expected = {
        number: line.split("# expect: ", 1)[1]
        for number, line in enumerate(user_code.splitlines(), start=1)
        if "# expect: " in line
    }
    reported = {}
    for line in proc.stdout.splitlines():
        _, number, message = line.split(":", 2)
        reported.setdefault(int(number), []).append(message)
    assert sorted(reported) == sorted(expected), proc.stdout + proc.stderr
    for number, text in expected.items():
        assert any(text in message for message in reported[number]), (number, reported[number])
