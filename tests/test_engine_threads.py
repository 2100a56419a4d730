"""The engine off the interpreter lock: interrupts, worker failures, fork, concurrent callers,
and the views it holds on its arguments while it computes."""

from __future__ import annotations

import json
import threading
import time

import numpy as np
import pytest
from test_kernel_exact import assert_same_bits

from support import run_python
from support.sanitized import OUT_OF_MEMORY, not_sanitized
from support.variants import build_variant


@pytest.fixture(scope="module")
def engine():
    from pelmo.surrogate_models import _engine

    return _engine


def problem(seed=0, nt=300, nx=3, n=4000, ny=2):
    rng = np.random.default_rng(seed)
    xt = rng.standard_normal((nt, nx))
    x = rng.standard_normal((n, nx))
    x[::41] = xt[: len(x[::41])]
    return xt, rng.standard_normal((nt, ny)), x


# A call of several seconds on one thread, interrupted by SIGINT after it started.
INTERRUPT_CHILD = r"""
import json, os, signal, sys, threading, time
import numpy as np
from pelmo.surrogate_models import _engine

# A process started in the background by a shell without job control inherits SIGINT ignored,
# and Python then leaves it so: the handler is put in place here, whatever the parent did.
signal.signal(signal.SIGINT, signal.default_int_handler)
threads = int(sys.argv[1])
rng = np.random.default_rng(1)
xt = rng.standard_normal((2000, 3))
yt = rng.standard_normal((2000, 1))
x = rng.standard_normal((400_000, 3))
small = x[:50]
expected = _engine.predict_gradient(xt, yt, small, 2.5)

def send():
    time.sleep(0.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

# The processor time of the whole call, from a 40th of its rows: a call that ran to the end
# (and was only then interrupted) would have spent about that much, however busy the machine.
start = time.process_time()
_engine.predict_gradient(xt, yt, x[: len(x) // 40], 2.5)
whole_call = 40 * (time.process_time() - start)

sent = []
sender = threading.Thread(target=send)
sender.start()
start = time.process_time()
try:
    _engine.predict_gradient(xt, yt, x, 2.5, threads=threads)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
caught = time.monotonic()
spent = time.process_time() - start
sender.join()
before = os.times()
time.sleep(0.5)
after = os.times()
again = _engine.predict_gradient(xt, yt, small, 2.5, threads=threads)
print(json.dumps({
    "outcome": outcome,
    "latency": caught - sent[0],
    "spent": spent,
    "whole_call": whole_call,
    "cpu_while_idle": (after.user - before.user) + (after.system - before.system),
    "same_after": bool((again.view(np.uint64) == expected.view(np.uint64)).all()),
}))
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_sigint_interrupts_a_long_call_and_leaves_nothing_running(threads):
    proc = run_python(INTERRUPT_CHILD.replace("sys.argv[1]", repr(str(threads))), timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    print(f"threads={threads}: KeyboardInterrupt {report['latency'] * 1000:.1f} ms after SIGINT")
    assert report["outcome"] == "KeyboardInterrupt"
    # The call would take seconds of processor time; it stopped after a small part of that.
    assert report["spent"] < report["whole_call"] / 2, report
    # No thread still computes once the call has raised.
    assert report["cpu_while_idle"] < 0.2, report
    assert report["same_after"]


FORK_CHILD = r"""
import json, os, sys
import multiprocessing
import numpy as np
from pelmo.surrogate_models import _engine

rng = np.random.default_rng(2)
xt = rng.standard_normal((300, 3))
yt = rng.standard_normal((300, 2))
x = rng.standard_normal((5000, 3))
first = _engine.predict_with_gradient(xt, yt, x, 2.5, threads=4)

def same(a, b):
    return bool((a.view(np.uint64) == b.view(np.uint64)).all())

def again(_=None):
    p, g = _engine.predict_with_gradient(xt, yt, x, 2.5, threads=4)
    return same(p, first[0]) and same(g, first[1])

pid = os.fork()
if pid == 0:
    os._exit(0 if again() else 3)
_, status = os.waitpid(pid, 0)
with multiprocessing.get_context("fork").Pool(2) as pool:
    pooled = pool.map(again, range(4))
print(json.dumps({"child": os.waitstatus_to_exitcode(status), "parent": again(), "pool": pooled}))
"""


def test_fork_after_a_parallel_call_computes_in_child_and_parent():
    proc = run_python(FORK_CHILD, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"child": 0, "parent": True, "pool": [True] * 4}


def test_python_threads_calling_at_once_get_the_same_bits(engine):
    xt, yt, x = problem(3)
    want = engine.predict_with_gradient(xt, yt, x, 2.5)
    want_weights = engine.weights(xt, x, 2.5)
    failures = []

    def hammer(index):
        try:
            for round_ in range(6):
                threads = 1 + (index + round_) % 5
                prediction, gradient = engine.predict_with_gradient(xt, yt, x, 2.5, threads=threads)
                assert_same_bits(prediction, want[0], f"prediction, {threads} threads")
                assert_same_bits(gradient, want[1], f"gradient, {threads} threads")
                assert_same_bits(engine.weights(xt, x, 2.5, threads=threads), want_weights, "weights")
        except Exception as error:  # reported below, in the test's own thread
            failures.append(repr(error))

    callers = [threading.Thread(target=hammer, args=(i,)) for i in range(8)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    assert failures == []


class BackedByBytes(np.ndarray):
    """An ndarray whose buffer is a memoryview of a bytearray: its exports show on the bytearray."""

    def __buffer__(self, flags):
        return memoryview(self.backing).cast("d", self.shape)


def backed(values):
    values = np.ascontiguousarray(values, dtype=np.float64)
    backing = bytearray(values.tobytes())
    array = np.frombuffer(bytes(backing), dtype=np.float64).reshape(values.shape).view(BackedByBytes)
    array.backing = backing
    return array


def can_resize(backing):
    try:
        backing.extend(b"\0" * 8)
    except BufferError:
        return False
    del backing[-8:]
    return True


def test_arguments_stay_exported_for_the_whole_call(engine):
    xt, yt, x = problem(4, nt=2000, n=30_000)
    watched = backed(x)
    seen = []
    call = threading.Thread(
        target=lambda: seen.append(engine.predict_gradient(xt, yt, watched, 2.5, threads=2))
    )
    call.start()
    # Looked at once the calling thread has computed for 50 ms of its own processor time (of
    # about a second), however long the machine's load keeps it from starting.
    clock = time.pthread_getcpuclockid(call.ident)
    try:
        while time.clock_gettime(clock) < 0.05:
            time.sleep(0.001)
    except OSError:  # the thread is gone
        pass
    assert call.is_alive(), "the call ended before it had computed for 50 ms"
    resizable_during = can_resize(watched.backing)
    call.join()
    assert seen and seen[0].shape == (30_000, 3, 2)
    assert not resizable_during, "the view of x was given back before the call ended"
    assert can_resize(watched.backing), "a view of x is still held"
    assert_same_bits(seen[0], engine.predict_gradient(xt, yt, x, 2.5), "results through the exported view")


def test_refused_calls_give_their_views_back(engine):
    xt, yt, x = problem(5, nt=4, n=3)
    watched = backed(xt)
    with pytest.raises(ValueError, match="array 'yt' has 3 rows"):
        engine.predict(watched, yt[:3], x, 2.0)
    with pytest.raises(ValueError, match="array 'x' has 2 coordinates"):
        engine.weights(watched, x[:, :2].copy(), 2.0)
    assert can_resize(watched.backing)


MEMORY_CHILD = r"""
import json, sys
import numpy as np
from pelmo.surrogate_models import _engine

rng = np.random.default_rng(6)
xt = rng.standard_normal((300, 3))
yt = rng.standard_normal((300, 1))
x = rng.standard_normal((5000, 3))
expected = _engine.predict_with_gradient(xt, yt, x, 2.5)
outcomes = []
for count, helpers_only, threads in [(1, True, 4), (3, True, 4), (1, False, 1), (1, False, 4)]:
    _engine._fail_scratch_allocations(count, helpers_only)
    try:
        _engine.predict_with_gradient(xt, yt, x, 2.5, threads=threads)
        outcomes.append("returned")
    except MemoryError:
        outcomes.append("MemoryError")
    _engine._fail_scratch_allocations(0, False)
p, g = _engine.predict_with_gradient(xt, yt, x, 2.5, threads=4)
same = bool((p.view(np.uint64) == expected[0].view(np.uint64)).all() and (g.view(np.uint64) == expected[1].view(np.uint64)).all())
print(json.dumps({"outcomes": outcomes, "same_after": same}))
"""


@pytest.fixture(scope="module")
def hooks_site():
    return build_variant("engine-hooks")


def test_a_worker_that_runs_out_of_memory_fails_the_call(hooks_site):
    proc = run_python(MEMORY_CHILD, path_first=[hooks_site], timeout=300)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report == {"outcomes": ["MemoryError"] * 4, "same_after": True}


ADDRESS_SPACE_CHILD = r"""
import json, resource
import numpy as np
from pelmo.surrogate_models import _engine

# 2**24 training points: each thread's scratch is over a GiB, beyond the cap.
xt = np.zeros((2**24, 1))
xt[:, 0] = np.arange(2**24)
yt = np.ones((2**24, 1))
x = np.full((64, 1), 0.5)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/status") as status:
    in_use = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (in_use + 2**29, hard))
outcomes = []
for threads in (1, 4):
    try:
        _engine.predict(xt, yt, x, 2.0, threads=threads)
        outcomes.append("returned")
    except MemoryError:
        outcomes.append("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
small = _engine.predict(xt[:1000], yt[:1000], x, 2.0, threads=4)
print(json.dumps({"outcomes": outcomes, "finite_after": bool(np.isfinite(small).all())}))
"""


@not_sanitized(OUT_OF_MEMORY)
def test_exhausted_address_space_fails_the_call():
    proc = run_python(ADDRESS_SPACE_CHILD, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"outcomes": ["MemoryError", "MemoryError"], "finite_after": True}
