"""Objects the engine fuzzer draws its arguments and keyword names from.

``POOL`` and ``NAMES`` are ordered tables of (label, factory); an input names an
entry by its index (modulo the table's length), so add entries at the end.
``build()`` runs the factories inside the fuzzer's interpreter, where the
module ``buffer_exporter`` is built in; the hostile objects come from the tests'
support package.
"""

from __future__ import annotations

import math

import numpy as np

from support.hostile import FloatGives, FloatRaises, IndexOnly, IndexRaises, exported, read_only, unaligned


def exported_layout(fmt=b"d", shape=(3, 2), strides=None, itemsize=8):
    def make():
        from buffer_exporter import Exporter

        exporter = Exporter(
            fmt,
            shape=tuple(shape),
            strides=None if strides is None else tuple(strides),
            itemsize=itemsize,
            record=False,
        )
        return exported(exporter)

    return make


def unaligned_grid(shape, offset):
    return unaligned(int(np.prod(shape)), offset).reshape(shape)


def grid(rows, columns, seed):
    return np.random.default_rng(seed).standard_normal((rows, columns))


POOL = [
    # training inputs, points and outputs that fit each other (nx = 2, nt = 3)
    ("xt(3,2)", lambda: grid(3, 2, 1)),
    ("x(4,2)", lambda: grid(4, 2, 2)),
    ("yt(3,1)", lambda: grid(3, 1, 3)),
    ("yt(3,2)", lambda: grid(3, 2, 4)),
    ("x(9,2)", lambda: grid(9, 2, 5)),
    ("x-hits", lambda: grid(3, 2, 1).copy()),
    ("x-nan", lambda: np.array([[np.nan, 0.0], [np.inf, 1.0]])),
    # empty extents
    ("(0,2)", lambda: np.zeros((0, 2))),
    ("(3,0)", lambda: np.zeros((3, 0))),
    ("(0,0)", lambda: np.zeros((0, 0))),
    ("(4,0)", lambda: np.zeros((4, 0))),
    ("(0,1)", lambda: np.zeros((0, 1))),
    # scalars: powers and thread counts
    ("2.0", lambda: 2.0),
    ("2.5", lambda: 2.5),
    ("0.0", lambda: 0.0),
    ("-1.5", lambda: -1.5),
    ("40.0", lambda: 40.0),
    ("nan", lambda: math.nan),
    ("inf", lambda: math.inf),
    ("1e300", lambda: 1e300),
    ("5e-324", lambda: 5e-324),
    ("1", lambda: 1),
    ("2", lambda: 2),
    ("4", lambda: 4),
    ("0", lambda: 0),
    ("-1", lambda: -1),
    ("2**70", lambda: 2**70),
    ("-2**70", lambda: -(2**70)),
    ("2**2000", lambda: 2**2000),
    ("True", lambda: True),
    ("1.5", lambda: 1.5),
    ("'2'", lambda: "2"),
    ("None", lambda: None),
    ("object()", object),
    ("FloatGives", lambda: FloatGives(2.0)),
    ("FloatRaises", FloatRaises),
    ("IndexOnly", IndexOnly),
    ("IndexRaises", IndexRaises),
    ("np.float32(2)", lambda: np.float32(2.0)),
    ("np.int64(3)", lambda: np.int64(3)),
    ("[[1.0, 2.0]]", lambda: [[1.0, 2.0]]),
    ("1j", lambda: 1j),
    # layouts and element types the engine refuses
    ("1-D", lambda: np.zeros(6)),
    ("3-D", lambda: np.zeros((3, 2, 1))),
    ("0-D", lambda: np.array(1.0)),
    ("float32", lambda: np.zeros((3, 2), np.float32)),
    ("int64", lambda: np.zeros((3, 2), np.int64)),
    ("big-endian", lambda: np.zeros((3, 2), ">f8")),
    ("object", lambda: np.zeros((3, 2), object)),
    ("complex", lambda: np.zeros((3, 2), complex)),
    ("fortran", lambda: np.asfortranarray(grid(3, 2, 6))),
    ("columns-step", lambda: grid(4, 4, 7)[:, ::2]),
    ("reversed", lambda: grid(3, 2, 8)[::-1]),
    ("rows-step", lambda: grid(6, 2, 9)[::2]),
    ("broadcast", lambda: np.broadcast_to(1.0, (3, 2))),
    ("unaligned(3,2)", lambda: unaligned_grid((3, 2), 4)),
    ("unaligned(4,2)", lambda: unaligned_grid((4, 2), 1)),
    ("read-only(3,2)", lambda: read_only(grid(3, 2, 10))),
    ("column", lambda: grid(4, 4, 11)[:, :1]),
    # exporter-backed arrays: the engine sees exactly these layouts
    ("exp-d", exported_layout()),
    ("exp-<d", exported_layout(b"<d")),
    ("exp-f", exported_layout(b"f", itemsize=4)),
    ("exp-d-itemsize-4", exported_layout(itemsize=4)),
    ("exp-1-D", exported_layout(shape=(6,))),
    ("exp-3-D", exported_layout(shape=(3, 2, 1), strides=(16, 8, 8))),
    ("exp-transposed", exported_layout(strides=(8, 24))),
    ("exp-zero-strides", exported_layout(strides=(0, 0))),
    ("exp-negative", exported_layout(strides=(-16, 8))),
    ("exp-(4,2)", exported_layout(shape=(4, 2))),
    ("exp-(3,1)", exported_layout(shape=(3, 1))),
    ("exp-huge-nt", exported_layout(shape=(2**31, 0), strides=(0, 8))),
    ("exp-dd", exported_layout(b"dd", itemsize=16, strides=(32, 16))),
    ("exp-B", exported_layout(b"B", itemsize=1, strides=(2, 1))),
]

NAMES = [(name, (lambda name=name: name)) for name in ("xt", "yt", "x", "p", "threads", "q", "")]


class Built:
    pass


def build():
    import pelmo.surrogate_models._engine as engine

    built = Built()
    built.engine = engine
    built.functions = [getattr(engine, name) for name in FUNCTIONS]
    built.pool = [make() for _, make in POOL]
    built.pool_labels = [label for label, _ in POOL]
    built.vast_index = built.pool_labels.index("exp-huge-nt")
    built.names = [make() for _, make in NAMES]
    built.snapshot = snapshot
    built.changed = changed
    built.outstanding = outstanding
    return built


FUNCTIONS = ("weights", "derivatives", "predict", "predict_gradient", "predict_with_gradient")


def _contents(obj):
    exporter = getattr(obj, "exporter", None)
    if exporter is not None:
        return exporter.contents()
    if isinstance(obj, np.ndarray):
        return obj.tobytes() if obj.dtype != object else repr(obj.tolist()).encode()
    return None


def snapshot(objs):
    return [_contents(o) for o in objs]


def changed(objs, before):
    return [i for i, (o, b) in enumerate(zip(objs, before)) if _contents(o) != b]


def outstanding(objs):
    return sum(o.exporter.outstanding for o in objs if getattr(o, "exporter", None) is not None)
