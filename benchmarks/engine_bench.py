"""The estimator's operations by every contender: the batch engine, the core
(PyIDW plus the estimator's sums), numba peers and the NumPy peer; single
thread first, then the engine and numba's prange over threads.

Called by run.py. Each contender of an operation gets as many prediction rows
as fill about one target time per call on one thread (calibrated on a probe);
a threaded call on t threads gets t times as many, so that each thread has
about the target's work at every count and a call's fixed costs (waking the
threads, the last blocks) weigh alike. Its time is the best of the rounds,
each round running every contender of the operation in turn.
"""

from __future__ import annotations

import math
import os
import time
from dataclasses import dataclass, field

import numba_peers
import numpy as np
import numpy_peer

from pelmo.surrogate_models.quelvin import PyIDW

# W: the weight matrix; D: all nx derivative matrices; y: the prediction;
# g: its gradient along every coordinate; yg: both from one call.
OPS = ("W", "D", "y", "g", "yg")
OP_NAMES = {
    "W": "weights",
    "D": "derivatives",
    "y": "predict",
    "g": "predict_gradient",
    "yg": "predict_with_gradient",
}
ENGINE_FUNCTIONS = tuple(OP_NAMES.values())
IMPLS = ("engine", "numba", "core", "NumPy")
THREADED_OPS = ("W", "D", "y", "g")
MEMORY_PER_RESULT = 64 << 20  # bytes: caps the rows of one result array
THREADED_MEMORY_PER_RESULT = 256 << 20  # the same for a threaded call


def weighted_sums(matrix: np.ndarray, outputs: np.ndarray, out: np.ndarray) -> None:
    """out[i, c] = sum_j matrix[i, j] * outputs[j, c], summed in order of j.

    The estimator's ordered sum in NumPy, as it was computed before the batch engine;
    the core contender forms its results with it. ``matrix`` is
    overwritten. ``np.add.accumulate`` is a running sum by definition
    (r[j] = r[j - 1] + a[j]), so its last column is the single-accumulator sum in
    increasing j; adding +0.0 gives the sum that starts from +0.0 (it turns a sum of
    negative zeros into +0.0 and changes nothing else).
    """
    if outputs.shape[1] == 1:
        np.multiply(matrix, outputs[:, 0], out=matrix)
        np.add.accumulate(matrix, axis=1, out=matrix)
        np.add(matrix[:, -1], 0.0, out=out[:, 0])
        return
    products = np.empty_like(matrix)
    for c in range(outputs.shape[1]):
        np.multiply(matrix, outputs[:, c], out=products)
        np.add.accumulate(products, axis=1, out=products)
        np.add(products[:, -1], 0.0, out=out[:, c])


def load_engine():
    """The batch engine module, or None and why not."""
    try:
        from pelmo.surrogate_models import _engine
    except ImportError as error:
        return None, f"pelmo.surrogate_models._engine cannot be imported ({error})"
    missing = [name for name in ENGINE_FUNCTIONS if not callable(getattr(_engine, name, None))]
    if missing:
        return None, f"pelmo.surrogate_models._engine lacks {', '.join(missing)}"
    return _engine, ""


def all_threads():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def thread_counts(wanted):
    top = all_threads()
    if numba_peers.AVAILABLE:
        top = min(top, numba_peers.numba.config.NUMBA_NUM_THREADS)
    counts = sorted({top if t == "all" else int(t) for t in wanted})
    return [t for t in counts if 1 <= t <= top]


def best_of(rounds, contenders, warm=False):
    """Best time (seconds) of each contender over rounds, taken in turn. With
    warm, each timed call follows an untimed one of the same contender, so that
    a thread team left idle by the previous contender is awake again."""
    best = [math.inf] * len(contenders)
    for _ in range(rounds):
        for i, run in enumerate(contenders):
            if warm:
                run()
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def differ(a, b, axis=0):
    """Share of entries whose bit patterns differ, over the rows (along axis) both hold."""
    rows = min(a.shape[axis], b.shape[axis])
    a = np.ascontiguousarray(np.take(a, range(rows), axis=axis))
    b = np.ascontiguousarray(np.take(b, range(rows), axis=axis))
    return np.count_nonzero(a.view(np.uint64) != b.view(np.uint64)) / max(1, a.size)


@dataclass
class Case:
    nx: int
    nt: int
    p: float
    ny: int
    max_rows: int
    rng: np.random.Generator
    xt: np.ndarray = field(init=False)
    yt: np.ndarray = field(init=False)
    x: np.ndarray = field(init=False)
    model: PyIDW = field(init=False)

    def __post_init__(self):
        self.xt = self.rng.uniform(0.0, 1.0, size=(self.nt, self.nx))
        self.yt = self.rng.standard_normal((self.nt, self.ny))
        self.x = self.rng.uniform(0.0, 1.0, size=(self.max_rows, self.nx))
        self.model = PyIDW()
        self.model.setup(self.nx, self.nt, self.p, self.xt.reshape(-1))

    def rows_cap(self, op, memory=MEMORY_PER_RESULT, most=None):
        # The largest array per row: the result, or the core's scratch row.
        per_row = self.nx * self.nt if op == "D" else self.nt
        return max(1, min(self.max_rows if most is None else most, memory // (8 * per_row)))

    def points(self, rows):
        """The first `rows` prediction points; beyond max_rows, the same points again."""
        return self.x[:rows] if rows <= self.max_rows else np.resize(self.x, (rows, self.nx))


class Runner:
    """run() computes the operation on the first `rows` points; result() is what it gave."""

    def __init__(self, run, result):
        self.run = run
        self.result = result


def core_runner(case, op, rows):
    model, nx, nt, yt = case.model, case.nx, case.nt, case.yt
    x = case.points(rows).reshape(-1)
    if op == "W":
        out = np.empty((rows, nt))
        return Runner(lambda: model.compute_jac(rows, x, out.reshape(-1)), lambda: out)
    if op == "D":
        out = np.empty((nx, rows, nt))

        def derivatives():
            for kx in range(nx):
                model.compute_jac_derivs(rows, kx, x, out[kx].reshape(-1))

        return Runner(derivatives, lambda: out)
    scratch = np.empty((rows, nt))
    if op == "y":
        out = np.empty((rows, case.ny))

        def predict():
            model.compute_jac(rows, x, scratch.reshape(-1))
            weighted_sums(scratch, yt, out)

        return Runner(predict, lambda: out)
    if op == "g":
        out = np.empty((rows, nx, case.ny))

        def gradient():
            for kx in range(nx):
                model.compute_jac_derivs(rows, kx, x, scratch.reshape(-1))
                weighted_sums(scratch, yt, out[:, kx])

        return Runner(gradient, lambda: out)
    return None


def engine_runner(engine, case, op, rows, threads):
    xt, yt, x, p = case.xt, case.yt, case.points(rows), case.p
    held = [None]
    calls = {
        "W": lambda: engine.weights(xt, x, p, threads=threads),
        "D": lambda: engine.derivatives(xt, x, p, threads=threads),
        "y": lambda: engine.predict(xt, yt, x, p, threads=threads),
        "g": lambda: engine.predict_gradient(xt, yt, x, p, threads=threads),
        "yg": lambda: engine.predict_with_gradient(xt, yt, x, p, threads=threads),
    }
    call = calls[op]

    def run():
        held[0] = call()

    return Runner(run, lambda: held[0])


def numba_runner(case, op, rows, threads=None):
    """The serial peer, or the prange peer on `threads` threads."""
    if op == "yg":
        return None
    peers = numba_peers.serial if threads is None else numba_peers.parallel
    xt, yt, x, p, nx, nt, ny = case.xt, case.yt, case.points(rows), case.p, case.nx, case.nt, case.ny
    shapes = {"W": (rows, nt), "D": (nx, rows, nt), "y": (rows, ny), "g": (rows, nx, ny)}
    out = np.empty(shapes[op])
    fn = getattr(peers, OP_NAMES[op])
    args = (xt, x, p, out) if op in ("W", "D") else (xt, yt, x, p, out)
    if threads is None:
        return Runner(lambda: fn(*args), lambda: out)
    set_threads = numba_peers.numba.set_num_threads

    def run():
        set_threads(threads)
        fn(*args)

    return Runner(run, lambda: out)


def numpy_runner(case, op, rows):
    xt, yt, x, p, nx, nt, ny = case.xt, case.yt, case.points(rows), case.p, case.nx, case.nt, case.ny
    if op == "W":
        out = np.empty((rows, nt))
        return Runner(lambda: numpy_peer.weights(xt, x, p, out), lambda: out)
    if op == "D":
        out = np.empty((nx, rows, nt))
        return Runner(lambda: numpy_peer.derivatives(xt, x, p, out), lambda: out)
    scratch = np.empty((rows, nt))
    if op == "y":
        out = np.empty((rows, ny))
        return Runner(lambda: numpy_peer.predict(xt, yt, x, p, out, scratch), lambda: out)
    if op == "g":
        out = np.empty((rows, nx, ny))
        return Runner(lambda: numpy_peer.predict_gradient(xt, yt, x, p, out, scratch), lambda: out)
    return None


def seconds_per_row(make, case, op):
    """Seconds a row of make(rows) takes, timed on a probe; None where there is no runner."""
    probe = max(1, min(case.rows_cap(op), 4000 // case.nt))
    runner = make(probe)
    if runner is None:
        return None
    runner.run()  # warm-up (and numba's compilation on first use)
    start = time.perf_counter()
    runner.run()
    return max(time.perf_counter() - start, 1e-7) / probe


def calibrated_rows(make, case, op, target):
    """Rows that make one call of make(rows) take about target seconds."""
    per_row = seconds_per_row(make, case, op)
    return 0 if per_row is None else min(case.rows_cap(op), math.ceil(target / per_row))


def single_thread(case, engine, rounds, target):
    """ns per pair of every contender of every operation, and the shares of
    their entries whose bits differ from the core's."""
    makers = {
        "core": lambda op: lambda rows: core_runner(case, op, rows),
        "engine": (lambda op: lambda rows: engine_runner(engine, case, op, rows, 1)) if engine else None,
        "numba": (lambda op: lambda rows: numba_runner(case, op, rows)) if numba_peers.AVAILABLE else None,
        "NumPy": lambda op: lambda rows: numpy_runner(case, op, rows),
    }
    ns, bits, ours = {}, {}, {}
    for op in OPS:
        runners, rows_of = {}, {}
        for impl in IMPLS:
            if makers[impl] is None:
                continue
            make = makers[impl](op)
            rows = calibrated_rows(make, case, op, target)
            if rows:
                runners[impl] = make(rows)
                rows_of[impl] = rows
        times = best_of(rounds, [r.run for r in runners.values()])
        for impl, t in zip(runners, times):
            ns[op, impl] = t / (rows_of[impl] * case.nt) * 1e9
        if "core" in runners:
            ours[op] = runners["core"].result()
        for impl, runner in runners.items():
            if impl == "core":
                continue
            value = runner.result()
            if op == "yg":
                y, g = value
                bits[op, impl] = (differ(y, ours["y"]) * y.size + differ(g, ours["g"]) * g.size) / (
                    y.size + g.size
                )
            else:
                bits[op, impl] = differ(value, ours[op], axis=1 if op == "D" else 0)
    return ns, bits


def threaded(case, engine, rounds, target, counts):
    """ns per pair of the engine and numba's prange peers at each thread count, and the
    rows of each count: t times the rows of target seconds on one thread, at least four
    a thread, the result at most THREADED_MEMORY_PER_RESULT (which leaves the largest
    derivatives with less work a thread)."""
    impls = []
    if engine:
        impls.append(("engine", lambda op, rows, t: engine_runner(engine, case, op, rows, t)))
    if numba_peers.AVAILABLE:
        impls.append(("numba", lambda op, rows, t: numba_runner(case, op, rows, t)))
    out = {}
    for op in THREADED_OPS:
        for impl, make in impls:
            per_row = seconds_per_row(lambda r, make=make, op=op: make(op, r, 1), case, op)
            cap = case.rows_cap(op, THREADED_MEMORY_PER_RESULT, most=math.inf)
            rows = [min(cap, max(4 * t, math.ceil(target * t / per_row))) for t in counts]
            runners = [make(op, r, t) for r, t in zip(rows, counts)]
            times = best_of(rounds, [r.run for r in runners], warm=True)
            out[op, impl] = (rows, [t / (r * case.nt) * 1e9 for t, r in zip(times, rows)])
    return out
