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


# SIGINT at random moments of calls of about a second, on a table of shapes: the time
# from the signal to KeyboardInterrupt, the processor time used just after it (no thread
# may still compute) and whether the next call gives the bits of an uninterrupted one.
RANDOM_INTERRUPT_CHILD = r"""
import json, os, random, signal, sys, threading, time
import numpy as np
from pelmo.surrogate_models import _engine

function, nt, nx, n, p, threads, scaled, seed = json.loads(sys.argv[1])
rng = np.random.default_rng(seed)
xt = rng.uniform(-1.0, 1.0, (nt, nx))
yt = rng.standard_normal((nt, 2))
x = rng.uniform(-1.0, 1.0, (n, nx))
call = getattr(_engine, function)
args = (xt, x) if function in ("weights", "derivatives") else (xt, yt, x)
small = x[:40]
small_args = args[:-1] + (small,)
expected = call(*small_args, p, threads=threads, scaled=scaled)

def bits(result):
    return [r.view(np.uint64) for r in (result if isinstance(result, tuple) else (result,))]

start = time.monotonic()
call(*args, p, threads=threads, scaled=scaled)
duration = time.monotonic() - start
pick = random.Random(seed)
samples = []
for _ in range(3):
    sent = []
    def send(delay=pick.uniform(0.05, 0.5) * duration):
        time.sleep(delay)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    sender = threading.Thread(target=send)
    sender.start()
    returned = False
    try:
        call(*args, p, threads=threads, scaled=scaled)
        returned = True
        sender.join()
        time.sleep(0.5)  # the call ended first: the interrupt comes here
    except KeyboardInterrupt:
        pass
    latency = None if returned else time.monotonic() - sent[0]
    sender.join()
    before = time.process_time()
    time.sleep(0.2)
    idle_cpu = time.process_time() - before
    again = call(*small_args, p, threads=threads, scaled=scaled)
    same = all(bool((a == b).all()) for a, b in zip(bits(again), bits(expected)))
    samples.append({"latency": latency, "idle_cpu": idle_cpu, "same_after": same})
print(json.dumps({"duration": duration, "samples": samples}))
"""

# function, nt, nx, n, p, threads, scaled: calls of about a second whose rows each take
# well under a millisecond, plain or in scaled form (p = 300 makes most rows scaled).
INTERRUPTED_SHAPES = [
    ("predict_gradient", 2000, 3, 30_000, 2.5, 1, False),
    ("predict_with_gradient", 2000, 3, 60_000, 2.5, 4, True),
    ("predict", 2000, 3, 200_000, 2.5, 15, False),
    ("predict", 2000, 3, 8_000, 300.0, 4, True),
    ("predict_gradient", 500, 2, 10_000, 300.0, 15, True),
    ("predict", 300, 40, 80_000, 300.0, 1, True),
    ("weights", 1000, 8, 40_000, 1.5, 4, False),
]


@pytest.mark.parametrize("shape", INTERRUPTED_SHAPES, ids=lambda s: f"{s[0]}-nt{s[1]}-p{s[4]}-t{s[5]}")
def test_sigint_at_random_moments_stops_every_thread_promptly(shape):
    seed = INTERRUPTED_SHAPES.index(shape)
    proc = run_python(
        RANDOM_INTERRUPT_CHILD.replace("sys.argv[1]", repr(json.dumps([*shape, seed]))), timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    latencies = [s["latency"] for s in report["samples"] if s["latency"] is not None]
    print(f"{shape}: call {report['duration']:.2f} s, latencies {[round(t * 1000, 1) for t in latencies]} ms")
    assert latencies, report  # at least one signal came during a call
    # Typically a few milliseconds (benchmarks/interrupt_latency.py); the bound only
    # keeps a loaded machine from failing the test.
    assert max(latencies) < 1.0, report
    assert all(s["idle_cpu"] < 0.1 and s["same_after"] for s in report["samples"]), report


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


# A fork at a moment of a parallel call given as a share of its duration: from a signal
# handler, which the call runs on its own thread (the child goes on with the call), or
# from another thread (the child, where the call's thread does not exist, makes a call).
FORK_DURING_CALL_CHILD = r"""
import json, os, signal, sys, threading, time
import numpy as np
from pelmo.surrogate_models import _engine

how, share, threads = json.loads(sys.argv[1])
rng = np.random.default_rng(3)
xt = rng.standard_normal((1000, 3))
yt = rng.standard_normal((1000, 2))
x = rng.standard_normal((60_000, 3))
expected = _engine.predict_with_gradient(xt, yt, x, 2.5, threads=threads)
start = time.monotonic()  # a second call: the first also started the pool's threads
_engine.predict_with_gradient(xt, yt, x, 2.5, threads=threads)
duration = time.monotonic() - start

def same(result):
    return all(bool((r.view(np.uint64) == e.view(np.uint64)).all()) for r, e in zip(result, expected))

forked = []
in_call = [False]
def fork_now(*_):
    # A handler that runs after the call (it ended sooner than the last one) forks not.
    if forked or (how == "handler" and not in_call[0]):
        return
    pid = os.fork()
    forked.append(pid)
    if pid == 0 and how == "thread":
        os._exit(0 if same(_engine.predict_with_gradient(xt, yt, x, 2.5, threads=threads)) else 3)

if how == "handler":
    signal.signal(signal.SIGALRM, fork_now)
# On a busy machine a call can end before its signal: then the next attempt aims at the share of
# the shortest call seen so far, a little earlier each time.
for attempt in range(30):
    if how == "handler":
        signal.setitimer(signal.ITIMER_REAL, share * duration)
    else:
        timer = threading.Timer(share * duration, fork_now)
        timer.start()
    in_call[0] = True
    began = time.monotonic()
    result = _engine.predict_with_gradient(xt, yt, x, 2.5, threads=threads)
    took = time.monotonic() - began
    in_call[0] = False
    if how == "thread":
        timer.join()
    time.sleep(0.05)
    if forked:
        break
    duration = min(duration, took) * 0.85
signal.setitimer(signal.ITIMER_REAL, 0)
pid = forked[0]
if pid == 0:
    os._exit(0 if same(result) else 3)
deadline = time.monotonic() + 120
while (waited := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
if waited[0] == 0:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    child = "hung"
else:
    child = os.waitstatus_to_exitcode(waited[1])
print(json.dumps({"child": child, "parent": same(result)}))
"""


@pytest.mark.parametrize(
    "how, share, threads",
    [
        ("handler", 0.05, 4),
        ("handler", 0.5, 4),
        ("handler", 0.8, 4),
        ("handler", 0.5, 15),
        ("thread", 0.5, 4),
    ],
)
def test_a_child_forked_during_a_parallel_call_finishes_it(how, share, threads):
    proc = run_python(
        FORK_DURING_CALL_CHILD.replace("sys.argv[1]", repr(json.dumps([how, share, threads]))), timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report == {"child": 0, "parent": True}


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
def same(result):
    return bool(all((r.view(np.uint64) == e.view(np.uint64)).all() for r, e in zip(result, expected)))

outcomes = []
for count, helpers_only, threads in json.loads(sys.argv[1]):
    _engine._fail_scratch_allocations(count, helpers_only)
    try:
        outcomes.append("same" if same(_engine.predict_with_gradient(xt, yt, x, 2.5, threads=threads)) else "wrong")
    except MemoryError:
        outcomes.append("MemoryError")
    _engine._fail_scratch_allocations(0, False)
print(json.dumps({"outcomes": outcomes, "same_after": same(_engine.predict_with_gradient(xt, yt, x, 2.5, threads=4))}))
"""

# (failing allocations, of helpers only, threads): what the call gives. The calling thread
# does the rows of helpers without scratch; without its own, it waits for the helpers and
# tries once more; only when that fails too is the call refused.
SCRATCH_FAILURES = [
    ((1, True, 4), "same"),
    ((3, True, 4), "same"),
    ((1, False, 1), "MemoryError"),
    ((1, False, 4), "same"),
    ((2, False, 4), "same"),
    ((5, False, 4), "MemoryError"),
]


@pytest.fixture(scope="module")
def hooks_site():
    return build_variant("engine-hooks")


def test_a_thread_without_scratch_leaves_its_rows_to_the_others(hooks_site):
    cases = [case for case, _ in SCRATCH_FAILURES]
    proc = run_python(
        MEMORY_CHILD.replace("sys.argv[1]", repr(json.dumps(cases))), path_first=[hooks_site], timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report == {"outcomes": [outcome for _, outcome in SCRATCH_FAILURES], "same_after": True}


ADDRESS_SPACE_CHILD = r"""
import json, resource
import numpy as np
from pelmo.surrogate_models import _engine

# 2**24 training points: each thread's scratch is over 512 MiB, beyond the cap.
xt = np.zeros((2**24, 1))
xt[:, 0] = np.arange(2**24)
yt = np.ones((2**24, 1))
x = np.full((64, 1), 0.5)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/status") as status:
    in_use = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (in_use + 2**28, hard))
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


# 2**21 training points: a thread's scratch is 64 MiB for predict_gradient, half that for
# predict, and the cap leaves room for one and a half of the larger. Every call can run on one thread, so none may
# fail because of how many it asked for, or because an earlier call grew the pool; the
# estimator, whose prediction methods ask for different scratch, no more than the engine.
CAPPED_POOL_CHILD = r"""
import json, os, resource, time
import numpy as np
from pelmo.surrogate_models import IDWRegressor, _engine

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(field + ":"))

rng = np.random.default_rng(9)
xt = rng.uniform(0.0, 1.0, (2**21, 1))
yt = rng.standard_normal((2**21, 1))
x = rng.uniform(0.0, 1.0, (64, 1))
model = IDWRegressor(p=2.0, n_jobs=4).fit(xt, yt[:, 0])
expected = {"engine": _engine.predict(xt, yt, x, 2.0, scaled=True), "predict": model.predict(x),
            "predict_gradient": model.predict_gradient(x)}
scratch = 8 * 8 * 2**21
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") * 1024 + scratch * 3 // 2, hard))
outcomes = []
for what, threads in [("engine", 16), ("engine", 4), ("predict", 4), ("predict_gradient", 4),
                      ("predict", 4), ("engine", 256), ("engine", 1)]:
    try:
        if what == "engine":
            result = _engine.predict(xt, yt, x, 2.0, threads=threads, scaled=True)
        else:
            result = getattr(model, what)(x)
        outcomes.append(bool((result.view(np.uint64) == expected[what].view(np.uint64)).all()))
    except MemoryError:
        outcomes.append("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps(outcomes))
"""


@not_sanitized(OUT_OF_MEMORY)
def test_a_call_that_one_thread_can_run_never_fails_for_its_threads():
    proc = run_python(CAPPED_POOL_CHILD, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [True] * 7


# The pool's threads and address space: a call asking for 256 threads starts no more
# helpers than the cores; the helpers hold little address space (small stacks, no heap
# arenas), and end after a few idle seconds, giving it back.
POOL_FOOTPRINT_CHILD = r"""
import json, os, time
import numpy as np
from pelmo.surrogate_models import _engine

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(field + ":"))

rng = np.random.default_rng(10)
xt = rng.standard_normal((300, 3))
yt = rng.standard_normal((300, 1))
x = rng.standard_normal((200_000, 3))
before = {"threads": status("Threads"), "vm": status("VmSize")}
_engine.predict(xt, yt, x, 2.0, threads=256)
after = {"threads": status("Threads"), "vm": status("VmSize")}
deadline = time.monotonic() + 30
while status("Threads") > before["threads"] and time.monotonic() < deadline:
    time.sleep(0.1)
idle = {"threads": status("Threads"), "vm": status("VmSize")}
print(json.dumps({"cores": len(os.sched_getaffinity(0)), "before": before, "after": after, "idle": idle}))
"""


def test_the_pool_takes_no_more_threads_than_cores_and_gives_them_back():
    proc = run_python(POOL_FOOTPRINT_CHILD, timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    before, after, idle = report["before"], report["after"], report["idle"]
    assert 1 < after["threads"] - before["threads"] <= report["cores"] - 1, report
    # Each helper used to hold some 72 MB (an 8 MiB stack and a heap arena).
    assert after["vm"] - before["vm"] < 2 * 1024 * report["cores"], report
    assert idle["threads"] == before["threads"], report
    assert idle["vm"] - before["vm"] < 64 * 1024, report


# Many coordinates and outputs: the gradient's accumulators would be nx * ny doubles a row
# in flight (some 37 GiB in all), the prediction's only ny. Under an address-space cap of a
# GiB, predict must run; predict_gradient cannot, and says so.
WIDE_CHILD = r"""
import json, resource
import numpy as np
from pelmo.surrogate_models import _engine

rng = np.random.default_rng(8)
nt, nx, ny = 10, 100_000, 10_000
xt = rng.standard_normal((nt, nx))
yt = rng.standard_normal((nt, ny))
x = rng.standard_normal((2, nx))
weights = _engine.weights(xt, x, 2.0)
expected = np.zeros((2, ny))
for j in range(nt):  # the ordered sum: +0.0, then each rounded product in turn
    expected = expected + weights[:, j : j + 1] * yt[j]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/status") as status:
    in_use = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (in_use + 2**30, hard))
outcomes = []
for function in ("predict", "predict_gradient", "predict"):
    try:
        result = getattr(_engine, function)(xt, yt, x, 2.0, threads=2)
        outcomes.append(bool((result.view(np.uint64) == expected.view(np.uint64)).all()))
    except MemoryError:
        outcomes.append("MemoryError")
print(json.dumps(outcomes))
"""


@not_sanitized(OUT_OF_MEMORY)
def test_predict_reserves_no_gradient_accumulators():
    proc = run_python(WIDE_CHILD, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [True, "MemoryError", True]


# What a call reserves and touches a thread: the values kLanes = 4 rows in flight keep
# from the first pass over the training points to the second, 4 doubles a training point,
# 8 with the slopes of a gradient, and little beyond. At p = 300 most rows are done again
# one at a time in scaled form, in that same room. The call runs under an address-space cap
# of that much a thread (and a MiB for each helper's stack and the rest), and its peak
# resident size (VmHWM, reset just before) grows by no more. Threads that ran are at most
# those asked for (and the cores).
SCRATCH_CHILD = r"""
import json, os, resource, sys
import numpy as np
from pelmo.surrogate_models import _engine

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))

function, p, threads, per_thread = json.loads(sys.argv[1])
rng = np.random.default_rng(11)
xt = rng.uniform(0.0, 1.0, (2**19, 2))
yt = rng.standard_normal((2**19, 1))
x = rng.uniform(0.0, 1.0, (8, 2))
threads = min(threads, len(os.sched_getaffinity(0)))
resident = status("VmRSS")
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + threads * (per_thread + 2**20) + 2**22, hard))
try:
    getattr(_engine, function)(xt, yt, x, p, threads=threads, scaled=True)
    outcome = "ran"
except MemoryError:
    outcome = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps({"outcome": outcome, "resident": status("VmHWM") - resident, "threads": threads}))
"""


@not_sanitized(OUT_OF_MEMORY)
@pytest.mark.parametrize("function, kept", [("predict", 4), ("predict_gradient", 8)])
@pytest.mark.parametrize("p", [2.0, 300.0])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_thread_reserves_what_its_rows_in_flight_keep(function, kept, p, threads):
    per_thread = int((kept + 0.25) * 8 * 2**19)
    child = SCRATCH_CHILD.replace("sys.argv[1]", repr(json.dumps([function, p, threads, per_thread])))
    proc = run_python(child, timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    # Before, a thread reserved some 10 doubles a training point (14 with a gradient), and
    # touched up to 9.4 where rows went scaled.
    assert report["outcome"] == "ran", report
    assert 0 < report["resident"] <= report["threads"] * (per_thread + 2**20), report


@not_sanitized(OUT_OF_MEMORY)
def test_exhausted_address_space_fails_the_call():
    proc = run_python(ADDRESS_SPACE_CHILD, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"outcomes": ["MemoryError", "MemoryError"], "finite_after": True}


# One row over millions of training points, interrupted once the call has used a tenth of
# the processor time an uninterrupted one takes: the signal is sent by processor time, not
# by the clock, and the call must stop long before its row is done.
LONG_ROW_CHILD = r"""
import json, os, signal, sys, threading, time
import numpy as np
from pelmo.surrogate_models import _engine

function, nt, p, scaled = json.loads(sys.argv[1])
rng = np.random.default_rng(5)
xt = rng.uniform(-1.0, 1.0, (nt, 1))
yt = rng.standard_normal((nt, 1))
x = rng.uniform(-1.0, 1.0, (1, 1))
call = getattr(_engine, function)
expected = call(xt, yt, x, p, scaled=scaled)
before = time.process_time()
call(xt, yt, x, p, scaled=scaled)
full = time.process_time() - before

def send(start):
    while time.process_time() - start < 0.1 * full:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)

start = time.process_time()
sender = threading.Thread(target=send, args=(start,))
sender.start()
try:
    call(xt, yt, x, p, scaled=scaled)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
used = time.process_time() - start
sender.join()
before = time.process_time()
time.sleep(0.2)
idle_cpu = time.process_time() - before
again = call(xt, yt, x, p, scaled=scaled)
print(json.dumps({
    "outcome": outcome, "full": full, "used": used, "idle_cpu": idle_cpu,
    "same_after": bool((again.view(np.uint64) == expected.view(np.uint64)).all()),
}))
"""


@pytest.mark.parametrize(
    "shape",
    [("predict_gradient", 4_000_000, 2.5, False), ("predict", 1_000_000, 300.0, True)],
    ids=["plain", "scaled-p300"],
)
def test_sigint_stops_inside_one_long_row(shape):
    proc = run_python(LONG_ROW_CHILD.replace("sys.argv[1]", repr(json.dumps(shape))), timeout=300)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    print(
        f"{shape}: row {report['full'] * 1000:.0f} ms of processor time, interrupted after {report['used'] * 1000:.0f}"
    )
    assert report["outcome"] == "KeyboardInterrupt", report
    # Signalled at a tenth of the row: stopping waited for no more than another two fifths.
    assert report["used"] < 0.5 * report["full"], report
    assert report["idle_cpu"] < 0.1, report
    assert report["same_after"], report


# A helper's large scratch outlives its call, handed back lazily (MADV_FREE): a loop of calls at
# many training points then finds its pages instead of having the system clear fresh ones each
# time. Under an address-space limit the mapping would count against the process: it goes at once.
KEPT_SCRATCH_CHILD = r"""
import json, resource, sys
import numpy as np
from pelmo.surrogate_models import _engine

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))

limited = json.loads(sys.argv[1])
xt = np.linspace(0.0, 1.0, 2**22).reshape(-1, 1)
yt = np.ones((2**22, 1))
x = np.full((4, 1), 0.25)
if limited:
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 2**30, hard))
faults, sizes = [], []
for _ in range(4):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    _engine.predict(xt, yt, x, 2.0, threads=1)
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    sizes.append(status("VmSize"))
print(json.dumps({"faults": faults, "sizes": sizes}))
"""


@not_sanitized(OUT_OF_MEMORY)
@pytest.mark.parametrize("limited", [False, True])
def test_a_loop_of_large_calls_finds_its_scratch_unless_address_space_is_limited(limited):
    proc = run_python(KEPT_SCRATCH_CHILD.replace("sys.argv[1]", repr(json.dumps(limited))), timeout=300)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    first, later = report["faults"][0], min(report["faults"][1:])
    # 128 MiB of kept weights: at least 64 faults even in huge pages.
    assert first >= 64, report
    if limited:
        assert later >= first // 2, report
        assert max(report["sizes"]) - min(report["sizes"]) < 2**26, report
    else:
        assert later * 4 <= first, report
