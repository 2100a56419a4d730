"""Objects the call fuzzer picks its arguments and keyword names from, and the
checks it runs around every call.

``POOL`` and ``NAMES`` are ordered tables of (label, factory); an input names an
entry by its index (modulo the table's length), so the order is part of the
seed format: add entries at the end. ``build()`` runs the factories inside the
fuzzer's interpreter, where the module ``fuzz_exporter`` exists.
"""

from __future__ import annotations

import math

import numpy as np

TRAINED_NX, TRAINED_NT, TRAINED_P = 2, 3, 2.5
TRAINED_XT = (0.0, 1.0, 3.0, -2.0, 0.5, 0.25)
PROBE_X = (0.5, 0.5, 1.0, -1.0, 0.0, 1.0)


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class RaisingEqStr(str):
    def __eq__(self, other):
        raise LookupError("keyword comparison refused")

    __hash__ = str.__hash__


class IntRaises:
    def __int__(self):
        raise ValueError("no int here")


class IntGivesBool:
    def __int__(self):
        return True


class IntGivesIntSub:
    def __int__(self):
        return IntSub(3)


class IntGivesStr:
    def __int__(self):
        return "3"


class IndexOnly:
    def __index__(self):
        return 2


class FloatGives:
    def __float__(self):
        return 2.0


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float here")


class FloatGivesStr:
    def __float__(self):
        return "2.0"


class Sub(np.ndarray):
    pass


class Exported(np.ndarray):
    """An ndarray whose buffer is the fuzz exporter's: the module sees its layout."""

    def __buffer__(self, flags):
        return memoryview(self.exporter)


class BufferRaises(np.ndarray):
    def __buffer__(self, flags):
        raise BufferError("no buffer today")


class BufferGivesBytes(np.ndarray):
    def __buffer__(self, flags):
        return b"12345678"


def exported(fmt=b"d", shape=(6,), strides=None, itemsize=8, readonly=False, suboffsets=None, refuse=False):
    def make():
        from fuzz_exporter import make_exporter

        a = np.zeros(1).view(Exported)
        a.exporter = make_exporter(fmt, tuple(shape), None if strides is None else tuple(strides), itemsize,
                                   readonly, None if suboffsets is None else tuple(suboffsets), refuse)
        return a
    return make


def fresh_int(text):
    return lambda: int(text)


def unaligned(n, offset):
    raw = np.zeros(8 * n + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 8 + offset
    return raw[start:start + 8 * n].view(np.float64)


def readonly(a):
    a.setflags(write=False)
    return a


POOL = [
    ("0", fresh_int("0")), ("1", fresh_int("1")), ("2", fresh_int("2")), ("3", fresh_int("3")),
    ("6", fresh_int("6")), ("-1", fresh_int("-1")), ("-5", fresh_int("-5")),
    ("2**30", lambda: 2**30), ("2**31-1", lambda: 2**31 - 1), ("2**31", lambda: 2**31),
    ("-2**31", lambda: -2**31), ("-2**31-1", lambda: -2**31 - 1), ("2**40", lambda: 2**40),
    ("2**70", lambda: 2**70), ("-2**70", lambda: -2**70), ("True", lambda: True), ("IntSub(2)", lambda: IntSub(2)),
    ("0.0", lambda: 0.0), ("2.0", lambda: 2.0), ("2.9", lambda: 2.9), ("-2.9", lambda: -2.9), ("-1.0", lambda: -1.0),
    ("nan", lambda: math.nan), ("inf", lambda: math.inf), ("1e300", lambda: 1e300), ("5e-324", lambda: 5e-324),
    ("FloatSub(2.0)", lambda: FloatSub(2.0)),
    ("IntRaises", IntRaises), ("IntGivesBool", IntGivesBool), ("IntGivesIntSub", IntGivesIntSub),
    ("IntGivesStr", IntGivesStr), ("IndexOnly", IndexOnly), ("FloatGives", FloatGives),
    ("FloatRaises", FloatRaises), ("FloatGivesStr", FloatGivesStr),
    ("'3'", lambda: "3"), ("b'3'", lambda: b"3"), ("None", lambda: None), ("object()", object),
    ("[1.0]", lambda: [1.0]), ("(1.0,)", lambda: (1.0,)), ("memoryview", lambda: memoryview(bytearray(48))),
    ("1j", lambda: 1j), ("np.float64(2)", lambda: np.float64(2.0)), ("np.int32(2)", lambda: np.int32(2)),
    # float64 arrays of several lengths
    ("zeros(0)", lambda: np.zeros(0)), ("ones(1)", lambda: np.ones(1)), ("arange(2)", lambda: np.arange(2.0)),
    ("arange(3)", lambda: np.arange(3.0)), ("arange(6)", lambda: np.arange(6.0) / 7),
    ("zeros(6)", lambda: np.zeros(6)), ("arange(9)", lambda: np.arange(9.0) - 4),
    ("arange(12)", lambda: np.arange(12.0) / 3), ("zeros(100)", lambda: np.zeros(100)),
    # layouts and dtypes the module refuses, or accepts with care
    ("2-D", lambda: np.zeros((2, 3))), ("0-D", lambda: np.array(1.0)), ("float32", lambda: np.zeros(6, np.float32)),
    ("int64", lambda: np.arange(6)), ("complex", lambda: np.zeros(3, complex)), ("bool", lambda: np.ones(6, bool)),
    ("object-array", lambda: np.array([1.0, 2.0], dtype=object)),
    ("structured", lambda: np.zeros(3, dtype=[("a", "f8"), ("b", "f4")])),
    ("big-endian", lambda: np.arange(6, dtype=">f8")), ("longdouble", lambda: np.zeros(6, np.longdouble)),
    ("step-2", lambda: (np.arange(12.0))[::2]), ("reversed", lambda: np.arange(6.0)[::-1]),
    ("one-strided", lambda: np.arange(4.0)[::4]), ("broadcast", lambda: np.broadcast_to(1.0, (6,))),
    ("read-only", lambda: readonly(np.arange(6.0))), ("read-only-1", lambda: readonly(np.ones(1))),
    ("fortran-2-D", lambda: np.asfortranarray(np.zeros((3, 2)))), ("empty-2-D", lambda: np.zeros((0, 3))),
    ("Sub(6)", lambda: np.arange(6.0).view(Sub)), ("Sub(3)", lambda: np.zeros(3).view(Sub)),
    ("BufferRaises", lambda: np.zeros(6).view(BufferRaises)),
    ("BufferGivesBytes", lambda: np.zeros(6).view(BufferGivesBytes)),
    # exporter-backed arrays: the module sees exactly these layouts
    ("exp-d", exported()), ("exp-<d", exported(b"<d")), ("exp-T{d}", exported(b"T{d:v:}")),
    ("exp-d-3", exported(shape=(3,))), ("exp-d-1", exported(shape=(1,))), ("exp-d-0", exported(shape=(0,))),
    ("exp-f", exported(b"f")), ("exp-g", exported(b"g")), ("exp-Zd", exported(b"Zd")),
    ("exp-d:abc", exported(b"d:abc")), ("exp-(2)d", exported(b"(2)d")), ("exp-xd", exported(b"xd")),
    ("exp-dd", exported(b"dd")), ("exp-}", exported(b"T{d}}")), ("exp-huge-count", exported(b"99999999999d")),
    ("exp-stride-16", exported(strides=(16,))), ("exp-stride-0", exported(strides=(0,))),
    ("exp-stride-neg", exported(strides=(-8,))), ("exp-read-only", exported(readonly=True)),
    ("exp-suboffsets", exported(suboffsets=(0,))), ("exp-suboffsets-neg", exported(suboffsets=(-1,))),
    ("exp-refuses", exported(refuse=True)), ("exp-itemsize-4", exported(itemsize=4)),
    ("exp-2-D", exported(shape=(2, 3), strides=(24, 8))), ("exp-0-D", exported(shape=())),
    ("exp-dx-16", exported(b"dx", itemsize=16, strides=(16,))),
    ("exp-d-large", exported(shape=(40,))),
    # doubles that do not start on an 8-byte boundary, as unpickled arrays may not
    ("unaligned-6", lambda: unaligned(6, 4)), ("unaligned-9", lambda: unaligned(9, 1)),
    ("unaligned-1", lambda: unaligned(1, 7)),
]

# Keyword names. The label says which parameter a name equals (a name whose
# label is not a parameter's matches none); names of one label never meet in
# one call, since the interpreter never passes equal keyword names twice.
NAMES = [
    *[(p, (lambda p=p: p)) for p in ("nx", "nt", "p", "xt", "n", "x", "jac", "kx", "__vorn_state")],
    *[(p, (lambda p=p: "".join(list(p)))) for p in ("nx", "nt", "p", "xt", "n", "x", "jac", "kx")],
    *[(p, (lambda p=p: StrSub(p))) for p in ("nx", "xt", "n", "x", "jac", "kx", "__vorn_state")],
    ("jac", lambda: RaisingEqStr("jac")), ("zz", lambda: RaisingEqStr("zz")),
    ("q", lambda: "q"), ("protocol", lambda: "protocol"), ("", lambda: ""), ("nẋ", lambda: "nẋ"),
    ("x😀", lambda: "x😀"), ("nx ", lambda: "nx "), ("#1", lambda: 1), ("#b", lambda: b"nx"), ("#None", lambda: None),
]


class Built:
    pass


Trainable = ()  # the PyIDW type, once the module is imported


# (nx, nt) of the receivers that are set up with nothing to compute.
EMPTY_SHAPES = {"no_points": (2, 0), "no_coords": (0, 3)}


def canonical_setup(model):
    """Gives a receiver its own training data back after a setup call replaced it."""
    shape = getattr(model, "_fuzz_shape", None)
    if shape is not None:
        model.setup(shape[0], shape[1], TRAINED_P, np.zeros(1))
    elif isinstance(model, Trainable):
        model.setup(TRAINED_NX, TRAINED_NT, TRAINED_P, np.array(TRAINED_XT))


def backing(obj):
    if isinstance(obj, Exported):
        return obj.exporter
    if isinstance(obj, np.ndarray):
        while isinstance(obj.base, np.ndarray):
            obj = obj.base
        return obj
    return None


def build():
    from fuzz_exporter import raw_bytes
    from pelmo.surrogate_models import quelvin

    global Trainable
    Trainable = quelvin.PyIDW
    b = Built()
    b.quelvin = quelvin
    b.pool = [make() for _, make in POOL]
    b.pool_labels = [label for label, _ in POOL]
    b.names = [make() for _, make in NAMES]
    b.name_labels = [label for label, _ in NAMES]
    b.originals = [None if backing(o) is None else _bytes_of(backing(o), raw_bytes) for o in b.pool]
    b.exporters = [o.exporter for o in b.pool if isinstance(o, Exported)]

    class Model(quelvin.PyIDW):
        def __init__(self, tag):
            self.tag = tag

    b.trained = quelvin.PyIDW()
    canonical_setup(b.trained)
    b.subclass = Model("fuzz")
    canonical_setup(b.subclass)
    b.foreign = np.zeros(3)

    class Empty(quelvin.PyIDW):
        pass

    for name, shape in EMPTY_SHAPES.items():
        model = Empty()
        model._fuzz_shape = shape
        canonical_setup(model)
        setattr(b, name, model)

    def snapshot(objs):
        return [None if backing(o) is None else _bytes_of(backing(o), raw_bytes) for o in objs]

    def changed(objs, before):
        return [i for i, (o, s) in enumerate(zip(objs, before)) if s is not None and _bytes_of(backing(o), raw_bytes) != s]

    probe_x = np.array(PROBE_X)

    def fingerprint(model):
        jac = np.empty(3 * TRAINED_NT)
        derivs = np.empty(3 * TRAINED_NT)
        model.compute_jac(3, probe_x, jac)
        model.compute_jac_derivs(3, 1, probe_x, derivs)
        return jac.tobytes() + derivs.tobytes()

    def restore(objs):
        # Successful calls write jac: give pool arrays their first contents back.
        for o in objs:
            for i, p in enumerate(b.pool):
                if p is o and b.originals[i] is not None and _bytes_of(backing(o), raw_bytes) != b.originals[i]:
                    _restore(backing(o), b.originals[i])

    def writable(obj):
        if isinstance(obj, Exported):
            return not obj.exporter.readonly
        return isinstance(obj, np.ndarray) and obj.flags.writeable

    def outstanding():
        return sum(e.outstanding for e in b.exporters)

    import warnings

    def warnings_as_errors(on):
        warnings.resetwarnings()
        warnings.simplefilter("error" if on else "ignore")

    b.snapshot, b.changed, b.fingerprint, b.restore = snapshot, changed, fingerprint, restore
    b.outstanding, b.canonical_setup, b.warnings_as_errors = outstanding, canonical_setup, warnings_as_errors
    b.writable = writable
    b.trained_fingerprint = fingerprint(b.trained)
    return b


def _bytes_of(obj, raw_bytes):
    if isinstance(obj, np.ndarray):
        return obj.tobytes()
    return raw_bytes(obj)


def _restore(obj, data):
    if isinstance(obj, np.ndarray):
        if obj.flags.writeable:
            obj[...] = np.frombuffer(data, dtype=obj.dtype).reshape(obj.shape)
        return
    from fuzz_exporter import set_raw_bytes

    set_raw_bytes(obj, data)
