"""Writes the seed inputs of the two fuzzers: ``python seeds.py FORMAT_DIR CALL_DIR``.

Format seeds are every text of the array-argument tests' format tables over a
plain one-dimensional layout, and "d" over every layout the header can name.
Call seeds are one call per path through the methods: successes, and every kind
of refusal in every argument position. Their encoding is the one read by
call_fuzzer.cpp and format_fuzzer.cpp.
"""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent)]

import call_pool  # noqa: E402

# --- format fuzzer ------------------------------------------------------------

PLAIN_LAYOUT = bytes([0, 0, 3, 0])  # 1-D, 8-byte items, 3 items, contiguous, writable


def format_texts():
    texts = [b"d", b"<d", b"T{d}", b"dd", b"(2)d", b"d:abc", b"T{d}}", b"2147483648d", b"2147483647T{}d",
             b"T{T{T{d}}}", b"3T{T{}0}", b"Zd", b"g", b"xd", b"=xd", b"()d", b"(", b"d()", b"\x00d"]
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
RECEIVERS = {"trained": 0, "no-points": 2, "fresh": 3, "subclass": 4, "foreign": 5, "no-self": 6, "no-coords": 7}
STYLES = {"unbound": 0, "bound": 1, "unbound-dict": 2, "bound-dict": 3}
POOL_INDEX = {label: i for i, (label, _) in enumerate(call_pool.POOL)}


def name_index(label, variant=0):
    """The name labelled ``label``: 0 the interned name, 1 a fresh copy, 2 a str subclass (where there is one)."""
    matches = [i for i, (l, _) in enumerate(call_pool.NAMES) if l == label]
    return matches[min(variant, len(matches) - 1)]


def encode(method, args=(), kwargs=(), receiver="trained", style="unbound", warnings_error=False):
    head = METHODS[method] | RECEIVERS[receiver] << 3 | STYLES[style] << 6
    out = [head, len(args) | (8 if warnings_error else 0)]
    out += [POOL_INDEX[a] for a in args]
    out.append(len(kwargs))
    for name, value in kwargs:
        label, variant = name if isinstance(name, tuple) else (name, 0)
        out += [name_index(label, variant), POOL_INDEX[value]]
    return bytes(out)


GOOD = {
    "setup": ["2", "3", "2.0", "arange(6)"],
    "compute_jac": ["3", "arange(6)", "arange(9)"],
    "compute_jac_derivs": ["3", "1", "arange(6)", "arange(9)"],
}
PARAMS = {"setup": ["nx", "nt", "p", "xt"], "compute_jac": ["n", "x", "jac"],
          "compute_jac_derivs": ["n", "kx", "x", "jac"]}
INT_REFUSALS = ["2**31", "-2**31-1", "2**70", "'3'", "None", "nan", "inf", "IntRaises", "IntGivesStr",
                "IndexOnly", "IntGivesIntSub", "IntGivesBool", "[1.0]"]
ARRAY_REFUSALS = ["None", "zeros(0)", "[1.0]", "(1.0,)", "2.0", "memoryview", "2-D", "0-D", "float32", "int64",
                  "complex", "structured", "big-endian", "longdouble", "step-2", "reversed", "read-only",
                  "broadcast", "fortran-2-D", "BufferRaises", "BufferGivesBytes", "ones(1)", "exp-f", "exp-g",
                  "exp-Zd", "exp-d:abc", "exp-(2)d", "exp-xd", "exp-dd", "exp-}", "exp-huge-count",
                  "exp-stride-16", "exp-stride-0", "exp-stride-neg", "exp-read-only", "exp-suboffsets",
                  "exp-refuses", "exp-itemsize-4", "exp-2-D", "exp-0-D", "exp-dx-16", "exp-d-0", "unaligned-6",
                  "unaligned-9", "unaligned-1"]
ARRAY_PARAMS = {"xt", "x", "jac"}


def call_seeds():
    seeds = []
    for method, good in GOOD.items():
        params = PARAMS[method]
        for style in STYLES:
            for receiver in ("trained", "subclass", "fresh"):
                seeds.append(encode(method, good, receiver=receiver, style=style))
            seeds.append(encode(method, (), list(zip(params, good)), style=style))
            seeds.append(encode(method, good[:1], list(zip(params[1:], good[1:]))[::-1], style=style))
        for variant in (1, 2):
            seeds.append(encode(method, (), [((p, variant), v) for p, v in zip(params, good)]))
        # counts, keywords and the function objects' own checks
        seeds += [encode(method, good[:-1]), encode(method, good + ["1"]), encode(method, good, [(params[0], "1")]),
                  encode(method, good[:-1], [("q", good[-1])]), encode(method, good[:-1], [("#1", good[-1])]),
                  encode(method, good[:-1], [("zz", good[-1])]), encode(method, good[:-1], [("jac", good[-1])]),
                  encode(method, good, receiver="no-self"), encode(method, good, receiver="foreign"),
                  encode(method, (), receiver="no-self"), encode(method, good[:-1], [("#1", good[-1])],
                                                                   style="unbound-dict")]
        for i, param in enumerate(params):
            refusals = ARRAY_REFUSALS if param in ARRAY_PARAMS else (
                INT_REFUSALS if param != "p" else ["'3'", "None", "FloatRaises", "FloatGivesStr", "1j"])
            for bad in refusals:
                args = list(good)
                args[i] = bad
                seeds.append(encode(method, args))
            seeds.append(encode(method, [*good[:i], "IntGivesBool", *good[i + 1:]], warnings_error=True))
    # safety refusals in front of the kernel
    seeds += [
        encode("setup", ["-1", "3", "2.0", "arange(6)"]), encode("setup", ["2", "-5", "2.0", "arange(6)"]),
        encode("setup", ["2**30", "6", "2.0", "arange(6)"]), encode("setup", ["3", "3", "2.0", "arange(6)"]),
        encode("setup", ["0", "3", "2.0", "ones(1)"]), encode("setup", ["2", "0", "2.0", "ones(1)"]),
        encode("compute_jac", ["6", "arange(6)", "arange(9)"]), encode("compute_jac", ["3", "arange(3)", "arange(9)"]),
        encode("compute_jac", ["0", "ones(1)", "ones(1)"]), encode("compute_jac", ["-5", "ones(1)", "ones(1)"]),
        encode("compute_jac", ["2**31-1", "arange(6)", "arange(9)"]),
        encode("compute_jac", ["3", "arange(6)", "arange(6)"]), encode("compute_jac", ["3", "arange(9)", "arange(9)"]),
        encode("compute_jac_derivs", ["3", "2", "arange(6)", "arange(9)"]),
        encode("compute_jac_derivs", ["3", "-1", "arange(6)", "arange(9)"]),
        encode("compute_jac_derivs", ["0", "6", "ones(1)", "ones(1)"]),
        encode("compute_jac", ["3", "exp-d", "exp-d-large"]), encode("compute_jac", ["1", "exp-<d", "exp-T{d}"]),
        encode("compute_jac", ["3", "Sub(6)", "arange(9)"]), encode("compute_jac", ["1", "one-strided", "arange(3)"]),
        encode("compute_jac", ["1", "arange(2)", "exp-d-3"]),
        encode("compute_jac", ["1", "arange(2)", "exp-d-3"], receiver="fresh"),
        encode("compute_jac_derivs", ["1", "0", "arange(2)", "arange(3)"], receiver="fresh"),
        # receivers with nothing to compute: any kx, the smallest arrays
        encode("compute_jac_derivs", ["3", "6", "ones(1)", "ones(1)"], receiver="no-points"),
        encode("compute_jac_derivs", ["3", "2**31-1", "arange(6)", "ones(1)"], receiver="no-points"),
        encode("compute_jac", ["3", "ones(1)", "ones(1)"], receiver="no-points"),
        encode("compute_jac_derivs", ["3", "0", "ones(1)", "arange(9)"], receiver="no-coords"),
        encode("compute_jac", ["3", "ones(1)", "arange(9)"], receiver="no-coords"),
        encode("setup", GOOD["setup"], receiver="no-points"),
    ]
    # pickling refusals
    seeds += [encode("__reduce__"), encode("__reduce__", ["1"]), encode("__reduce__", (), [("protocol", "2")]),
              encode("__setstate__"), encode("__setstate__", ["1"]), encode("__setstate__", ["1", "2"]),
              encode("__setstate__", (), [("__vorn_state", "1")]), encode("__setstate__", (), [("q", "1")]),
              encode("__reduce__", receiver="fresh", style="bound"), encode("__reduce__", receiver="foreign")]
    return list(dict.fromkeys(seeds))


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
