"""What the engine accepts and what it refuses: every refusal names the function and the
argument, and leaves every array as it was; repeated calls keep no reference, view or memory."""

from __future__ import annotations

import json

import numpy as np
import pytest

from support import run_python


@pytest.fixture(scope="module")
def engine():
    from pelmo.surrogate_models import _engine

    return _engine


def unaligned(shape, offset=4):
    count = int(np.prod(shape))
    raw = np.zeros(8 * count + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 8 + offset
    return raw[start : start + 8 * count].view(np.float64).reshape(shape)


class FloatExportsBytes(np.ndarray):
    """A float64 array whose buffer says otherwise: the engine must read the view, not the array."""

    def __buffer__(self, flags):
        return memoryview(bytearray(8 * self.size)).cast("B").cast("f", (self.shape[0], 2 * self.shape[1]))


class OneDimensionalView(np.ndarray):
    def __buffer__(self, flags):
        return memoryview(np.zeros(self.size))


class PowerLike:
    def __float__(self):
        return 2.0


class IndexLike:
    def __index__(self):
        return 3


XT = np.arange(6.0).reshape(3, 2) / 7
X = np.arange(8.0).reshape(4, 2) / 5
YT = np.arange(3.0).reshape(3, 1)

# (function, arguments, keywords, exception, message fragment)
REFUSALS = [
    ("weights", (XT, X), {}, TypeError, "weights() missing required argument 'p' (pos 3)"),
    ("weights", (XT, X, 2.0, 3), {}, TypeError, "weights() takes at most 3 positional arguments (4 given)"),
    (
        "derivatives",
        (XT, X, 2.0),
        {"q": 1},
        TypeError,
        "'q' is an invalid keyword argument for derivatives()",
    ),
    ("predict", (XT, X, 2.0), {}, TypeError, "predict() missing required argument 'p' (pos 4)"),
    (
        "predict",
        (XT, YT),
        {"yt": YT, "q": 1},
        TypeError,
        "predict() missing required argument 'x' (pos 3)",
    ),
    (
        "weights",
        (XT, X, 2.0),
        {"xt": XT},
        TypeError,
        "argument for weights() given by name ('xt') and position (1)",
    ),
    (
        "weights",
        (XT, X, 2.0),
        {"x": X, "q": 1},
        TypeError,
        "argument for weights() given by name ('x') and position (2)",
    ),
    (
        "weights",
        (),
        {"xt": XT, "x": X, "p": 2.0, "threads": 1, "scaled": False, "q": 1},
        TypeError,
        "weights() takes at most 5 keyword arguments (6 given)",
    ),
    ("weights", (XT, X, 2.0), {"scaled": 1}, TypeError, "weights(): scaled must be True or False, got int"),
    (
        "weights",
        ([[0.0, 1.0]], X, 2.0),
        {},
        TypeError,
        "weights(): array 'xt' must be a numpy.ndarray, got list",
    ),
    (
        "predict",
        (XT, (1.0,), X, 2.0),
        {},
        TypeError,
        "predict(): array 'yt' must be a numpy.ndarray, got tuple",
    ),
    (
        "weights",
        (XT, X.astype(np.float32), 2.0),
        {},
        TypeError,
        "array 'x' must hold float64 values in native byte order, got dtype float32",
    ),
    (
        "weights",
        (XT.astype(">f8"), X, 2.0),
        {},
        TypeError,
        "array 'xt' must hold float64 values in native byte order, got dtype >f8",
    ),
    ("weights", (XT, X.astype(np.int64), 2.0), {}, TypeError, "got dtype int64"),
    # Structures: one float64 field at offset 0 and nothing else, in native order.
    ("weights", (XT.view([("a", ">f8")]), X, 2.0), {}, TypeError, "got dtype [('a', '>f8')]"),
    (
        "weights",
        (np.zeros((3, 1), dtype=[("a", "<f8"), ("b", "<f8")]), X, 2.0),
        {},
        TypeError,
        "array 'xt' must hold float64 values in native byte order, got dtype [('a', '<f8'), ('b', '<f8')]",
    ),
    (
        "weights",
        (XT, np.zeros((4, 1), dtype=[("a", "<f8", (2,))]), 2.0),
        {},
        TypeError,
        "array 'x' must hold",
    ),
    (
        "weights",
        (XT, X, 2.0),
        {"threads": np.float64(1)},
        TypeError,
        "threads must be an integer, got numpy.float64",
    ),
    ("weights", (XT, X.astype(object), 2.0), {}, TypeError, "got dtype object"),
    (
        "weights",
        (XT.view(FloatExportsBytes), X, 2.0),
        {},
        TypeError,
        "weights(): array 'xt' exports items of format 'f' and size 4, not float64",
    ),
    ("weights", (XT, X, "2"), {}, TypeError, "weights(): p must be a real number, got str"),
    ("weights", (XT, X, 2**2000), {}, OverflowError, "weights(): p is too large to convert to float"),
    ("weights", (XT, X, 2.0), {"threads": 0}, ValueError, "weights(): threads must be at least 1, got 0"),
    (
        "weights",
        (XT, X, 2.0),
        {"threads": -(2**70)},
        ValueError,
        "threads must be at least 1, got -1180591620717411303424",
    ),
    (
        "weights",
        (XT, X, 2.0),
        {"threads": 1.0},
        TypeError,
        "weights(): threads must be an integer, got float",
    ),
    (
        "weights",
        (XT, X, 2.0),
        {"threads": True},
        TypeError,
        "weights(): threads must be an integer, got bool",
    ),
    ("weights", (XT.reshape(-1), X, 2.0), {}, ValueError, "weights(): array 'xt' must be 2-D, got 1-D"),
    ("predict", (XT, YT.reshape(-1), X, 2.0), {}, ValueError, "predict(): array 'yt' must be 2-D, got 1-D"),
    ("weights", (XT, X.reshape(2, 2, 2), 2.0), {}, ValueError, "weights(): array 'x' must be 2-D, got 3-D"),
    (
        "weights",
        (XT.view(OneDimensionalView), X, 2.0),
        {},
        ValueError,
        "weights(): array 'xt' must be 2-D, got 1-D",
    ),
    (
        "weights",
        (XT, np.asfortranarray(np.ones((3, 2))), 2.0),
        {},
        ValueError,
        "weights(): array 'x' must be C-contiguous (its strides are (8, 24) bytes, expected (16, 8))",
    ),
    (
        "weights",
        (XT, np.ones((4, 4))[:, ::2], 2.0),
        {},
        ValueError,
        "array 'x' must be C-contiguous (its strides are (32, 16) bytes",
    ),
    (
        "weights",
        (XT[::-1], X, 2.0),
        {},
        ValueError,
        "array 'xt' must be C-contiguous (its strides are (-16, 8) bytes",
    ),
    (
        "weights",
        (unaligned((3, 2)), X, 2.0),
        {},
        ValueError,
        "weights(): array 'xt' must be aligned to 8 bytes (its data address is 4 past a multiple of 8)",
    ),
    (
        "predict",
        (XT, unaligned((3, 1), 1), X, 2.0),
        {},
        ValueError,
        "array 'yt' must be aligned to 8 bytes (its data address is 1 past",
    ),
    (
        "weights",
        (XT, X[:, :1].copy(), 2.0),
        {},
        ValueError,
        "weights(): array 'x' has 1 coordinates per point but array 'xt' has 2",
    ),
    (
        "predict",
        (XT, YT[:2], X, 2.0),
        {},
        ValueError,
        "predict(): array 'yt' has 2 rows but array 'xt' has 3 (one per training point)",
    ),
    (
        "weights",
        (np.empty((2**31, 0)), np.empty((1, 0)), 2.0),
        {},
        ValueError,
        "weights(): array 'xt' has shape (2147483648, 0); at most 2147483647 training points of at most 2147483647 coordinates",
    ),
    (
        "predict_gradient",
        (np.empty((0, 2**31)), np.empty((0, 1)), np.empty((0, 2**31)), 2.0),
        {},
        ValueError,
        "array 'xt' has shape (0, 2147483648)",
    ),
]


@pytest.mark.parametrize(
    "name, args, kwargs, error, message", REFUSALS, ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)]
)
def test_refusals(engine, name, args, kwargs, error, message):
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    before = [np.array(a, copy=True) for a in arrays]
    with pytest.raises(error) as caught:
        getattr(engine, name)(*args, **kwargs)
    assert message in str(caught.value)
    for a, b in zip(arrays, before):
        assert np.asarray(a).tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "xt, x, p, threads",
    [
        (XT, X, 2, 1),  # an int power
        (XT, X, np.float32(2.5), 2**70),  # a NumPy scalar; a thread count beyond any machine
        (XT, X, PowerLike(), IndexLike()),
        (XT.view(np.matrix), X, 2.0, 1),  # ndarray subclasses read through their own buffer
        (np.require(XT, requirements=["C"]).copy(), X[:1], True, 1),  # p = True is float(True) = 1.0
        (XT[:, :1].copy(), np.ones((1, 4))[:, :1], 2.0, 1),  # a one-column slice is contiguous
    ],
)
def test_accepted_argument_kinds(engine, xt, x, p, threads):
    got = engine.weights(xt, x, p, threads=threads)
    assert type(got) is np.ndarray and got.dtype == np.float64 and got.flags.c_contiguous
    assert got.shape == (np.asarray(x).shape[0], np.asarray(xt).shape[0])
    assert np.allclose(got.sum(axis=1), 1.0)


@pytest.mark.parametrize(
    "dtype",
    [
        [("a", "<f8")],
        [("b", [("a", "=f8")])],
        np.dtype({"names": ["a"], "formats": ["<f8"], "titles": ["A"]}),
    ],
    ids=["one field", "nested", "titled"],
)
def test_one_field_structures_read_as_float64(engine, dtype):
    # The core takes the same arrays: their items are the doubles' bytes.
    yt = YT * 3
    plain = engine.predict_with_gradient(XT, yt, X, 2.5, threads=2)
    structured = engine.predict_with_gradient(XT.view(dtype), yt.view(dtype), X.view(dtype), 2.5, threads=2)
    assert all(a.view(np.uint64).tolist() == b.view(np.uint64).tolist() for a, b in zip(plain, structured))


def test_keywords_name_every_parameter(engine):
    by_position = engine.predict_with_gradient(XT, YT, X, 2.0, threads=2)
    by_name = engine.predict_with_gradient(p=2.0, x=X, yt=YT, xt=XT, threads=2)
    assert all(np.array_equal(a, b) for a, b in zip(by_position, by_name))
    read_only = XT.copy()
    read_only.flags.writeable = False
    assert np.array_equal(engine.weights(read_only, X, 2.0), engine.weights(XT, X, 2.0))


LEAK_CHILD = r"""
import gc, json, sys, tracemalloc
import numpy as np
from pelmo.surrogate_models import _engine
from support.child import heap_in_use

rng = np.random.default_rng(8)
xt = rng.standard_normal((50, 3))
yt = rng.standard_normal((50, 2))
x = rng.standard_normal((400, 3))
bad = x[:, :2].copy()
x32 = x.astype(np.float32)
calls = [
    ("weights", lambda: _engine.weights(xt, x, 2.5, threads=3)),
    ("derivatives", lambda: _engine.derivatives(xt, x, 2.5)),
    ("predict", lambda: _engine.predict(xt, yt, x, 2.5, threads=2)),
    ("both", lambda: _engine.predict_with_gradient(xt, yt, x, 2.5, threads=4)),
    ("mismatch", lambda: _engine.predict_gradient(xt, yt, bad, 2.5)),
    ("dtype", lambda: _engine.weights(xt, x32, 2.5)),
    ("threads", lambda: _engine.weights(xt, x, 2.5, threads=0)),
    ("keyword", lambda: _engine.weights(xt, x, 2.5, q=1)),
]
watched = [xt, yt, x, bad, x32]
results = {}
for name, call in calls:
    def repeat(times):
        for _ in range(times):
            try:
                call()
            except (TypeError, ValueError):
                pass
    repeat(300)
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    blocks, in_use = sys.getallocatedblocks(), heap_in_use()
    repeat(3000)
    gc.collect()
    tracemalloc.start()
    # Under the sanitizers the dtype.name strings of a dtype refusal's message stay alive for
    # a thousand or so later calls before they are freed (a bounded set: the count levels off);
    # those from before tracing started are not counted when freed, so traced memory climbs
    # until traced ones have replaced them all.
    repeat(3000)
    # Two windows: a loss per call grows in both.
    windows = []
    for _ in range(2):
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0]
        repeat(1000)
        gc.collect()
        windows.append(tracemalloc.get_traced_memory()[0] - traced)
    traced = min(windows)
    tracemalloc.stop()
    after = [sys.getrefcount(o) for o in watched]
    results[name] = {
        "refcounts": [a - c for a, c in zip(after, counts)],
        "blocks": sys.getallocatedblocks() - blocks,
        "heap": heap_in_use() - in_use,
        "traced": traced,
    }
print(json.dumps(results))
"""


def test_repeated_calls_keep_nothing():
    proc = run_python(LEAK_CHILD, timeout=600)
    assert proc.returncode == 0, proc.stderr
    # Each call is repeated 5,200 times after the first count, so a block lost per call shows as
    # thousands; a few dozen come and go with the interpreter's own caches on a loaded machine.
    bad = {
        name: r
        for name, r in json.loads(proc.stdout).items()
        if any(r["refcounts"]) or r["blocks"] > 512 or r["heap"] > 8192 or r["traced"] > 4096
    }
    assert bad == {}
