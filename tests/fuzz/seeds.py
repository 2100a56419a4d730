"""Writes the seed inputs of the two fuzzers: ``python seeds.py FORMAT_DIR CALL_DIR`` (with
tests/ on the path).

Format seeds are every text of the array-argument tests' format tables over a
plain one-dimensional layout, and "d" over every layout the header can name.
Call seeds are every call of the table of calls (support/cases.py), then the
good calls in every calling style and on every receiver, and every refused
value of the table in every argument position. Their encoding is the one read
by call_fuzzer.cpp and format_fuzzer.cpp.
"""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path

from support import cases, pool
from support.contract import PARAMETERS

# --- format fuzzer ------------------------------------------------------------

PLAIN_LAYOUT = bytes([0, 0, 3, 0])  # 1-D, 8-byte items, 3 items, contiguous, writable


def format_texts():
    texts = [
        b"d",
        b"<d",
        b"T{d}",
        b"dd",
        b"(2)d",
        b"d:abc",
        b"T{d}}",
        b"2147483648d",
        b"2147483647T{}d",
        b"T{T{T{d}}}",
        b"3T{T{}0}",
        b"Zd",
        b"g",
        b"xd",
        b"=xd",
        b"()d",
        b"(",
        b"d()",
        b"\x00d",
    ]
    try:
        import test_array_arguments as table

        for name in ("FORMAT_TABLE", "RULE_TABLE"):
            texts += [fmt for fmt, _ in getattr(table, name, ())]
    except Exception as exc:  # the tables are a bonus; the fixed texts above still seed the run
        print(f"seeds: format tables not read ({exc})", file=sys.stderr)
    return list(dict.fromkeys(texts))


def format_seeds():
    seeds = [PLAIN_LAYOUT + t for t in format_texts()]
    for ndim in range(8):
        seeds.append(bytes([ndim, 0, 3, 0]) + b"d")
    for itemsize in range(16):
        seeds.append(bytes([0, itemsize, 3, 0]) + b"d")
    for extent in range(8):
        for stride in range(5):
            seeds.append(bytes([0, 0, extent | stride << 3, 0]) + b"d")
    for flags in (1, 2, 6, 8, 16, 0x20, 0x40):
        seeds.append(bytes([0, 0, 3, flags]) + b"d")
    return seeds


# --- call fuzzer --------------------------------------------------------------

METHODS = {"setup": 0, "compute_jac": 1, "compute_jac_derivs": 2, "__reduce__": 3, "__setstate__": 4}
RECEIVERS = {
    "trained": 0,
    "no-points": 2,
    "fresh": 3,
    "subclass": 4,
    "foreign": 5,
    "no-self": 6,
    "no-coords": 7,
}
STYLES = {"unbound": 0, "bound": 1, "unbound-dict": 2, "bound-dict": 3}


def encode(call):
    head = METHODS[call.method] | RECEIVERS[call.receiver] << 3 | STYLES[call.style] << 6
    out = [head, len(call.args) | (8 if call.warnings == "error" else 0)]
    out += [pool.POOL_INDEX[a] for a in call.args]
    out.append(len(call.kwargs))
    for name, value in call.kwargs:
        label, kind = name if isinstance(name, tuple) else (name, "interned")
        out += [pool.name_index(label, kind), pool.POOL_INDEX[value]]
    return bytes(out)


def array_labels():
    """Every value that a row of the table puts where an array goes."""
    labels = []
    for case in cases.CASES:
        if case.call is not None and case.call.method in cases.GOOD:
            params = PARAMETERS[case.call.method]
            labels += [
                label for param, label in zip(params, case.call.args) if param in cases.ARRAY_POSITIONS
            ]
    return list(dict.fromkeys(labels))


def call_seeds():
    calls = [case.call for case in cases.CASES if case.call is not None]
    arrays = array_labels()
    for method, good in cases.GOOD.items():
        params = PARAMETERS[method]
        for style in STYLES:
            for receiver in ("trained", "subclass", "fresh"):
                calls.append(cases.Call(method, good, receiver=receiver, style=style))
            calls.append(cases.Call(method, (), tuple(zip(params, good)), style=style))
            calls.append(cases.Call(method, good[:1], tuple(zip(params[1:], good[1:]))[::-1], style=style))
        for kind in ("fresh", "subclass"):
            calls.append(cases.Call(method, (), tuple(((p, kind), v) for p, v in zip(params, good))))
        # counts, keyword names and the function objects' own checks
        last = params[-1]
        calls += [
            cases.Call(method, good[:-1]),
            cases.Call(method, (*good, "1")),
            cases.Call(method, good, ((params[0], "1"),)),
            cases.Call(method, good[:-1], (("q", good[-1]),)),
            cases.Call(method, good[:-1], (("#1", good[-1]),)),
            cases.Call(method, good[:-1], ((("zz", "raising"), good[-1]),)),
            cases.Call(method, good[:-1], ((("jac", "raising"), good[-1]),)),
            cases.Call(method, good[:-1], (((last, "subclass"), good[-1]),)),
            cases.Call(method, good, receiver="no-self", style="unbound"),
            cases.Call(method, good, receiver="foreign", style="unbound"),
            cases.Call(method, (), receiver="no-self", style="unbound"),
            cases.Call(method, good[:-1], (("#1", good[-1]),), style="unbound-dict"),
        ]
        # the table's refused values in every position
        for i, param in enumerate(params):
            if param in cases.ARRAY_POSITIONS:
                values = arrays
            elif param == "p":
                values = [label for label, _, _ in cases.FLOAT_REFUSALS]
            else:
                values = [label for label, _, _ in cases.INT_REFUSALS]
            calls += [cases.Call(method, cases.with_argument(method, i, label)) for label in values]
            calls += [
                cases.Call(method, cases.with_argument(method, i, label), warnings="error")
                for label in ("IntGivesBool", "IntGivesIntSub")
            ]
    for method in ("__reduce__", "__setstate__"):
        calls += [
            cases.Call(method, receiver="fresh", style="bound"),
            cases.Call(method, receiver="foreign", style="unbound"),
            cases.Call(method, ("None",), receiver="no-self", style="unbound"),
        ]
    return list(dict.fromkeys(encode(call) for call in calls))


def write(seeds, folder: Path):
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for seed in seeds:
        (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    return len(seeds)


if __name__ == "__main__":
    formats, calls = map(Path, sys.argv[1:3])
    print(f"seeds: {write(format_seeds(), formats)} format inputs, {write(call_seeds(), calls)} call inputs")
