"""Virtual environments with other releases of the dependencies, kept under build/ between runs."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

# What pip prints when the package index cannot be reached or does not offer the release: the
# tests that need such an environment are skipped then, rather than failed.
UNREACHABLE_INDEX_SIGNS = (
    "No matching distribution found",
    "Could not find a version",
    "NewConnectionError",
    "Temporary failure in name resolution",
    "Network is unreachable",
    "ConnectTimeout",
    "ReadTimeout",
    "ProxyError",
    "SSLError",
)


def index_environment(venv: Path, requirements: list[str]) -> Path:
    """The Python of the virtual environment ``venv`` holding ``requirements`` (binary releases from
    the package index) and nothing of this project. It is made, or topped up, unless its stamp says
    that it holds these requirements already."""
    python = venv / "bin" / "python"
    stamp = venv / ".installed"
    wanted = " ".join(requirements)
    if stamp.exists() and stamp.read_text() == wanted:
        return python
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    proc = subprocess.run(
        [
            str(python),
            "-m",
            "pip",
            "install",
            "-q",
            "--disable-pip-version-check",
            "--retries",
            "1",
            "--timeout",
            "20",
            "--only-binary",
            ":all:",
            *requirements,
        ],
        capture_output=True,
        text=True,
        timeout=280,
    )
    if proc.returncode != 0:
        output = proc.stdout + proc.stderr
        if any(sign in output for sign in UNREACHABLE_INDEX_SIGNS):
            last = output.strip().splitlines()[-1] if output.strip() else ""
            pytest.skip(f"pip could not get {wanted} from the package index: {last}")
        raise AssertionError(f"installing {wanted} failed:\n{output}")
    stamp.write_text(wanted)
    return python
