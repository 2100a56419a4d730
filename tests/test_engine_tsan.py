"""The engine under ThreadSanitizer: concurrent callers, parallel calls (the batch and the local
rows) and a fork after them.

The interpreter and NumPy are not instrumented, so races inside them go unseen;
ThreadSanitizer still sees every lock and condition they use (it intercepts the
pthread calls of any caller), and so the interpreter lock's hand-overs, and it
checks every access of the engine and the kernel."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from support import run_python
from support.sanitized import SANITIZED
from support.variants import build_variant

TSAN_LIB = Path(
    subprocess.run(["g++", "-print-file-name=libtsan.so"], capture_output=True, text=True).stdout.strip()
)

pytestmark = [
    pytest.mark.skipif(SANITIZED, reason="ThreadSanitizer cannot be combined with AddressSanitizer"),
    pytest.mark.skipif(not TSAN_LIB.is_absolute() or not TSAN_LIB.exists(), reason="g++ has no libtsan"),
]

CHILD = r"""
import os, threading, warnings
import numpy as np
from pelmo.surrogate_models import _engine

assert _engine.__file__.startswith(os.environ["TSAN_SITE"]), _engine.__file__
rng = np.random.default_rng(0)
xt = rng.standard_normal((200, 3))
yt = rng.standard_normal((200, 2))
x = rng.standard_normal((3000, 3))
x[::17] = xt[:len(x[::17])]
want = _engine.predict_with_gradient(xt, yt, x, 2.5, threads=4)
want_d = _engine.derivatives(xt, x, -1.5, threads=1)
tree = _engine.local_tree(xt)
want_local = _engine.local_predict_gradient(tree, yt, x, 2.5, 7, taper=True, threads=1, scaled=True)

def work():
    for threads in (2, 3, 4):
        p, g = _engine.predict_with_gradient(xt, yt, x, 2.5, threads=threads)
        assert (p.view(np.uint64) == want[0].view(np.uint64)).all()
        assert (g.view(np.uint64) == want[1].view(np.uint64)).all()
        assert (_engine.derivatives(xt, x, -1.5, threads=threads).view(np.uint64) == want_d.view(np.uint64)).all()
        local = _engine.local_predict_gradient(tree, yt, x, 2.5, 7, taper=True, threads=threads, scaled=True)
        assert (local.view(np.uint64) == want_local.view(np.uint64)).all()

callers = [threading.Thread(target=work) for _ in range(4)]
for caller in callers:
    caller.start()
for caller in callers:
    caller.join()
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
pid = os.fork()
if pid == 0:
    work()
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
work()
print("done")
"""


def test_no_data_race_in_parallel_calls():
    site = build_variant("engine-tsan")
    env = dict(
        os.environ,
        LD_PRELOAD=str(TSAN_LIB),
        TSAN_SITE=str(site),
        TSAN_OPTIONS="halt_on_error=1 exitcode=66 die_after_fork=0",
    )
    proc = run_python(CHILD, path_first=[site], env=env, timeout=600)
    assert "ThreadSanitizer" not in proc.stderr, proc.stderr[-6000:]
    assert proc.returncode == 0 and proc.stdout.strip() == "done", proc.stderr[-6000:]
