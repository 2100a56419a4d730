"""The labelled arguments, keyword names and receivers that calls on PyIDW are made of: the
vocabulary of the table of calls (support.cases), of the call fuzzer (tests/fuzz) and of its seeds.

``POOL`` and ``NAMES`` are ordered tables of (label, maker). The call fuzzer names an entry by its
index (modulo the table's length), so the order is part of its input format: add entries at the
end. A maker is a class or a function that makes a new object on each call, a plain value (an
int, float, str, bytes, None or complex number) used as it is, or an ``ExporterLayout``: an ndarray
whose buffer is a test exporter's with that layout, made by whoever turns labels into objects
(see ``make``).
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from support.hostile import (
    BufferGivesBytes,
    BufferRaises,
    FloatGives,
    FloatRaises,
    FloatSub,
    IndexOnly,
    IntGives,
    IntRaises,
    IntSub,
    RaisingEqStr,
    StrSub,
    Sub,
    read_only,
    unaligned,
)


@dataclasses.dataclass(frozen=True)
class ExporterLayout:
    format: bytes = b"d"
    shape: tuple = (6,)
    strides: tuple | None = None
    itemsize: int = 8
    readonly: bool = False
    suboffsets: tuple | None = None
    refuse: bool = False

    def exporter_arguments(self):
        """The arguments of buffer_exporter.Exporter for this layout: strict (a misuse of a view
        aborts at once), and without records, which would grow with every call."""
        return (self.format,), {
            "shape": self.shape,
            "strides": self.strides,
            "itemsize": self.itemsize,
            "readonly": self.readonly,
            "suboffsets": self.suboffsets,
            "refuse": "the exporter refuses" if self.refuse else None,
            "strict": True,
            "record": False,
        }


def exporter(format=b"d", **layout):
    return ExporterLayout(format, **layout)


POOL = [
    ("0", 0),
    ("1", 1),
    ("2", 2),
    ("3", 3),
    ("6", 6),
    ("-1", -1),
    ("-5", -5),
    ("2**30", 2**30),
    ("2**31-1", 2**31 - 1),
    ("2**31", 2**31),
    ("-2**31", -(2**31)),
    ("-2**31-1", -(2**31) - 1),
    ("2**40", 2**40),
    ("2**70", 2**70),
    ("-2**70", -(2**70)),
    ("True", True),
    ("IntSub(2)", lambda: IntSub(2)),
    ("0.0", 0.0),
    ("2.0", 2.0),
    ("2.9", 2.9),
    ("-2.9", -2.9),
    ("-1.0", -1.0),
    ("nan", math.nan),
    ("inf", math.inf),
    ("1e300", 1e300),
    ("5e-324", 5e-324),
    ("FloatSub(2.0)", lambda: FloatSub(2.0)),
    ("IntRaises", IntRaises),
    ("IntGivesBool", lambda: IntGives(True)),
    ("IntGivesIntSub", lambda: IntGives(IntSub(3))),
    ("IntGivesStr", lambda: IntGives("3")),
    ("IndexOnly", IndexOnly),
    ("FloatGives", lambda: FloatGives(2.0)),
    ("FloatRaises", FloatRaises),
    ("FloatGivesStr", lambda: FloatGives("2.0")),
    ("'3'", "3"),
    ("b'3'", b"3"),
    ("None", None),
    ("object()", object),
    ("[1.0]", lambda: [1.0]),
    ("(1.0,)", lambda: (1.0,)),
    ("memoryview", lambda: memoryview(bytearray(48))),
    ("1j", 1j),
    ("np.float64(2)", lambda: np.float64(2.0)),
    ("np.int32(2)", lambda: np.int32(2)),
    # float64 arrays of several lengths
    ("zeros(0)", lambda: np.zeros(0)),
    ("ones(1)", lambda: np.ones(1)),
    ("arange(2)", lambda: np.arange(2.0)),
    ("arange(3)", lambda: np.arange(3.0)),
    ("arange(6)", lambda: np.arange(6.0) / 7),
    ("zeros(6)", lambda: np.zeros(6)),
    ("arange(9)", lambda: np.arange(9.0) - 4),
    ("arange(12)", lambda: np.arange(12.0) / 3),
    ("zeros(100)", lambda: np.zeros(100)),
    # layouts and dtypes the module refuses, or accepts with care
    ("2-D", lambda: np.zeros((2, 3))),
    ("0-D", lambda: np.array(1.0)),
    ("float32", lambda: np.zeros(6, np.float32)),
    ("int64", lambda: np.arange(6)),
    ("complex", lambda: np.zeros(3, complex)),
    ("bool", lambda: np.ones(6, bool)),
    ("object-array", lambda: np.array([1.0, 2.0], dtype=object)),
    ("structured", lambda: np.zeros(3, dtype=[("a", "f8"), ("b", "f4")])),
    ("big-endian", lambda: np.arange(6, dtype=">f8")),
    ("longdouble", lambda: np.zeros(6, np.longdouble)),
    ("step-2", lambda: (np.arange(12.0))[::2]),
    ("reversed", lambda: np.arange(6.0)[::-1]),
    ("one-strided", lambda: np.arange(4.0)[::4]),
    ("broadcast", lambda: np.broadcast_to(1.0, (6,))),
    ("read-only", lambda: read_only(np.arange(6.0))),
    ("read-only-1", lambda: read_only(np.ones(1))),
    ("fortran-2-D", lambda: np.asfortranarray(np.zeros((3, 2)))),
    ("empty-2-D", lambda: np.zeros((0, 3))),
    ("Sub(6)", lambda: np.arange(6.0).view(Sub)),
    ("Sub(3)", lambda: np.zeros(3).view(Sub)),
    ("BufferRaises", lambda: np.zeros(6).view(BufferRaises)),
    ("BufferGivesBytes", lambda: np.zeros(6).view(BufferGivesBytes)),
    # exporter-backed arrays: the module sees exactly these layouts
    ("exp-d", exporter()),
    ("exp-<d", exporter(b"<d")),
    ("exp-T{d}", exporter(b"T{d:v:}")),
    ("exp-d-3", exporter(shape=(3,))),
    ("exp-d-1", exporter(shape=(1,))),
    ("exp-d-0", exporter(shape=(0,))),
    ("exp-f", exporter(b"f")),
    ("exp-g", exporter(b"g")),
    ("exp-Zd", exporter(b"Zd")),
    ("exp-d:abc", exporter(b"d:abc")),
    ("exp-(2)d", exporter(b"(2)d")),
    ("exp-xd", exporter(b"xd")),
    ("exp-dd", exporter(b"dd")),
    ("exp-}", exporter(b"T{d}}")),
    ("exp-huge-count", exporter(b"99999999999d")),
    ("exp-stride-16", exporter(strides=(16,))),
    ("exp-stride-0", exporter(strides=(0,))),
    ("exp-stride-neg", exporter(strides=(-8,))),
    ("exp-read-only", exporter(readonly=True)),
    ("exp-suboffsets", exporter(suboffsets=(0,))),
    ("exp-suboffsets-neg", exporter(suboffsets=(-1,))),
    ("exp-refuses", exporter(refuse=True)),
    ("exp-itemsize-4", exporter(itemsize=4)),
    ("exp-2-D", exporter(shape=(2, 3), strides=(24, 8))),
    ("exp-0-D", exporter(shape=())),
    ("exp-dx-16", exporter(b"dx", itemsize=16, strides=(16,))),
    ("exp-d-large", exporter(shape=(40,))),
    # doubles that do not start on an 8-byte boundary, as unpickled arrays may not
    ("unaligned-6", lambda: unaligned(6, 4)),
    ("unaligned-9", lambda: unaligned(9, 1)),
    ("unaligned-1", lambda: unaligned(1, 7)),
    # one short of the counts of the tables' calls, and the count whose product with 3 is just too large
    ("zeros(4)", lambda: np.zeros(4)),
    ("zeros(5)", lambda: np.zeros(5)),
    ("2**30-1", 2**30 - 1),
    # more texts the format walk refuses
    ("exp-Zx", exporter(b"Zx")),
    ("exp-T(d)", exporter(b"T(d)")),
    ("exp-2(2)d", exporter(b"2(2)d")),
    ("exp-(2;)d", exporter(b"(2;)d")),
    ("exp-(", exporter(b"(")),
    ("exp-e", exporter(b"e")),
    ("exp-no-text", exporter(b"")),
    ("exp-d()", exporter(b"d()")),
    ("exp-many-T{d}", exporter(b"1000000000T{d}")),
    ("exp-2147483648d", exporter(b"2147483648d")),
    # more values that are no integer or no float
    ("IntSub(2**31)", lambda: IntSub(2**31)),
    ("1e10", 1e10),
    ("IntGivesFloat", lambda: IntGives(2.0)),
    ("IntGivesNone", lambda: IntGives(None)),
    ("IntGivesLarge", lambda: IntGives(2**31)),
    ("2**1024", 2**1024),
    ("FloatGivesInt", lambda: FloatGives(1)),
    ("bytearray", lambda: bytearray(48)),
]

# Keyword names: (label, kind, maker). The label says which parameter a name equals (a name whose
# label is not a parameter's matches none); names of one label never meet in one call, since the
# interpreter never passes equal keyword names twice. The kind: "interned" (the constant, matched
# by identity), "fresh" (an equal str made at run time), "subclass" (a str subclass instance),
# "raising" (its comparison raises) or "other" (not a parameter's, or not a str at all).
NAMES = [
    *[(p, "interned", p) for p in ("nx", "nt", "p", "xt", "n", "x", "jac", "kx", "__vorn_state")],
    *[(p, "fresh", (lambda p=p: "".join(list(p)))) for p in ("nx", "nt", "p", "xt", "n", "x", "jac", "kx")],
    *[(p, "subclass", (lambda p=p: StrSub(p))) for p in ("nx", "xt", "n", "x", "jac", "kx", "__vorn_state")],
    ("jac", "raising", lambda: RaisingEqStr("jac")),
    ("zz", "raising", lambda: RaisingEqStr("zz")),
    ("q", "other", "q"),
    ("protocol", "other", "protocol"),
    ("", "other", ""),
    ("nẋ", "other", "nẋ"),
    ("x😀", "other", "x😀"),
    ("nx ", "other", "nx "),
    ("#1", "other", 1),
    ("#b", "other", b"nx"),
    ("#None", "other", None),
    ("q", "subclass", lambda: StrSub("q")),
    ("nt", "subclass", lambda: StrSub("nt")),
    ("p", "subclass", lambda: StrSub("p")),
    ("NX", "other", "NX"),
    ("k", "other", "k"),
]


def name_index(label, kind="interned"):
    """The index of the name labelled ``label`` of ``kind``; an interned name may also be one of
    no parameter (kind "other"), such as "q"."""
    kinds = (kind, "other") if kind == "interned" else (kind,)
    for i, (name_label, name_kind, _) in enumerate(NAMES):
        if name_label == label and name_kind in kinds:
            return i
    raise KeyError(f"no {kind} name {label!r}")


POOL_INDEX = {label: i for i, (label, _) in enumerate(POOL)}
assert len(POOL_INDEX) == len(POOL), "pool labels must be unique"

# The instances calls are made on. The fuzzer sets them up once, the table of calls once per case.
TRAINED_NX, TRAINED_NT, TRAINED_P = 2, 3, 2.5
TRAINED_XT = (0.0, 1.0, 3.0, -2.0, 0.5, 0.25)
# (nx, nt) of the instances set up with nothing to compute: no training points, no coordinates.
EMPTY_SHAPES = {"no-points": (2, 0), "no-coords": (0, 3)}


def set_up(model, kind):
    """Gives a receiver of ``kind`` its training data (again, after a call replaced them)."""
    if kind in EMPTY_SHAPES:
        nx, nt = EMPTY_SHAPES[kind]
        model.setup(nx, nt, TRAINED_P, np.zeros(1))
    elif kind in ("trained", "subclass"):
        model.setup(TRAINED_NX, TRAINED_NT, TRAINED_P, np.array(TRAINED_XT))
    return model


def receiver(kind, PyIDW):
    """A new receiver of ``kind``: a PyIDW set up as above, one never set up ("fresh"), a subclass
    instance with its own __init__, a foreign object, or none at all ("no-self")."""
    if kind == "foreign":
        return np.zeros(3)
    if kind == "no-self":
        return None
    if kind == "subclass":

        class Model(PyIDW):
            def __init__(self, tag):
                self.tag = tag

        return set_up(Model("tag"), kind)
    return set_up(PyIDW(), kind)


def make(maker, exported, value=lambda v: v):
    """The object of a pool or name entry's maker. ``exported(layout)`` makes the arrays over
    exporters; ``value`` may replace plain values (by fresh objects that can be counted)."""
    if isinstance(maker, ExporterLayout):
        return exported(maker)
    if callable(maker):
        return maker()
    return value(maker)
