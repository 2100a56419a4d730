"""The one way the tests run code in a child interpreter.

Calls that could crash an unsafe build and import-time behaviour run in a fresh interpreter, so
that a crash is a failed case rather than a lost test run. The child runs in tests/, so it imports
the support package and the tests' own modules as the tests do; children that look for leaks
read the C heap with ``heap_in_use``.
"""

from __future__ import annotations

import ctypes
import json
import os
import subprocess
import sys
import textwrap

from support.paths import TESTS_DIR


def run_python(
    code: str,
    *,
    path_first=(),
    args=(),
    env=None,
    data=None,
    timeout=120,
    check=False,
    python=sys.executable,
    cwd=TESTS_DIR,
):
    """Runs ``code`` (dedented) in a fresh interpreter and returns the completed process.

    ``path_first`` directories go in front of ``sys.path`` (a fake package there shadows the real
    one); ``args`` go before ``-c`` (for example ``-W error``); ``data`` is sent as JSON on the
    child's standard input; ``python`` is the interpreter (another environment's, say) and ``cwd``
    its folder. With ``check``, an exit status other than 0 fails the test with the child's output.
    """
    child_env = dict(os.environ if env is None else env)
    extra = [str(p) for p in path_first]
    if extra:
        old = child_env.get("PYTHONPATH")
        child_env["PYTHONPATH"] = os.pathsep.join(extra + ([old] if old else []))
    proc = subprocess.run(
        [str(python), *args, "-c", textwrap.dedent(code)],
        input=None if data is None else json.dumps(data),
        capture_output=True,
        text=True,
        env=child_env,
        timeout=timeout,
        cwd=str(cwd),
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"child exited with {proc.returncode}\nstdout:\n{proc.stdout[-3000:]}\nstderr:\n{proc.stderr[-6000:]}"
        )
    return proc


def run_child(code: str, **kwargs):
    """``run_python`` that fails the test unless the child exits with 0."""
    return run_python(code, check=True, **kwargs)


def child_json(code: str, **kwargs):
    """Runs ``code`` like ``run_child`` and returns the JSON value its last line of output holds."""
    proc = run_child(code, **kwargs)
    lines = proc.stdout.strip().splitlines()
    assert lines, f"the child printed nothing\nstderr:\n{proc.stderr[-3000:]}"
    return json.loads(lines[-1])


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2


def heap_in_use():
    """The bytes of the C heap in use. Without glibc's mallinfo2, or with an allocator that
    replaces it, this reads 0."""
    return _mallinfo2().uordblks if _mallinfo2 is not None else 0
