"""Child processes of the benchmarks that compare builds: a script run by this interpreter,
with an earlier build's site directory first on its path when one is given."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile


def run_child(code: str, argument: str, site: str | None, timeout: float) -> subprocess.CompletedProcess:
    """Runs ``code`` with ``argument`` as sys.argv[1]; its output is captured as text."""
    env = dict(os.environ)
    if site is not None:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run(
        [sys.executable, "-c", code, argument],
        capture_output=True,
        text=True,
        env=env,
        cwd=tempfile.gettempdir(),  # not the clone, whose pelmo has no built modules
        timeout=timeout,
        check=False,
    )
