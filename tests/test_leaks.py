"""No path through the module keeps what it took: every case of the table of calls,
support/cases.py (each failing path of every method and the successful ones), is repeated many
times in a child interpreter, and afterwards the reference counts of the
argument objects are what they were, no export of the test exporter is
outstanding, and the interpreter's allocated blocks, the memory traced by
tracemalloc and the C heap's bytes in use have not grown."""

import pytest

from support import MODULE_BUILD_DIR, build_test_module, child_json
from support.cases import CASES, GROUPS

WARM_UP = 200
REPEATS = 2000
TRACED_WARM_UP = 200
TRACED_REPEATS = 1000
EXPORT_REPEATS = 100

# Allowed growth over a whole round, far below one block or 16 bytes per call:
# what is left is caches filling up (free lists, dict resizes), not per-call loss.
MAX_BLOCKS = 32
MAX_TRACED_BYTES = 4096
MAX_HEAP_BYTES = 8192

CHILD = r"""
import gc, json, sys, tracemalloc
import buffer_exporter, call_probe, vectorcall_probe
from pelmo.surrogate_models import quelvin
from support import cases
from support.child import heap_in_use

WARM_UP, REPEATS, TRACED_WARM_UP, TRACED_REPEATS, EXPORT_REPEATS = (
    {warm_up}, {repeats}, {traced_warm_up}, {traced_repeats}, {export_repeats})

env = cases.Env(quelvin, buffer_exporter, vectorcall_probe, call_probe)
IMMORTAL = 2**30
# What exists by now is no garbage: frozen, the collector no longer walks it, and settling is quick.
gc.collect()
gc.freeze()

def settle():
    # The interpreter's type attribute cache keeps a reference to every name it
    # was asked for, slotted by the name's address: pickling by reference looks
    # up fresh strings and fills up to 4096 slots. Emptied, it holds nothing.
    gc.collect()
    sys._clear_type_cache()

def run(case):
    env.begin(persistent_views=True)
    fn, args, kwargs = case.make(env)
    watched = [("the callable", fn), *((f"argument {{i}}", a) for i, a in enumerate(args)),
               *((f"keyword name {{k!r}}", k) for k in kwargs), *((f"keyword {{k!r}}", v) for k, v in kwargs.items())]
    receiver = getattr(fn, "__self__", None)
    if receiver is not None:
        watched.append(("the instance", receiver))
    watched = [(label, o) for label, o in watched if sys.getrefcount(o) < IMMORTAL]

    def repeat(times):
        for _ in range(times):
            problem = cases.attempt(case, fn, args, kwargs)
            if problem is not None:
                return problem
        return None

    result = {{"id": case.id, "calls": WARM_UP + REPEATS + TRACED_WARM_UP + TRACED_REPEATS}}
    problem = repeat(WARM_UP)
    settle()
    counts = [sys.getrefcount(o) for _, o in watched]
    blocks, heap = sys.getallocatedblocks(), heap_in_use()
    problem = problem or repeat(REPEATS)
    settle()
    result["refcounts"] = {{label: sys.getrefcount(o) - before for (label, o), before in zip(watched, counts)
                           if sys.getrefcount(o) != before}}
    result["blocks"] = sys.getallocatedblocks() - blocks
    result["heap"] = heap_in_use() - heap
    tracemalloc.start()
    problem = problem or repeat(TRACED_WARM_UP)
    settle()
    traced = tracemalloc.get_traced_memory()[0]
    problem = problem or repeat(TRACED_REPEATS)
    settle()
    result["traced"] = tracemalloc.get_traced_memory()[0] - traced
    tracemalloc.stop()
    result["problem"] = problem
    result["outstanding"] = env.outstanding()
    del fn, args, kwargs

    # Once more with a new request to the exporter per call: each one given back.
    env.begin(persistent_views=False)
    fn, args, kwargs = case.make(env)
    problem = repeat(EXPORT_REPEATS)
    result["problem"] = result["problem"] or problem
    result["outstanding"] += env.outstanding()
    result["calls"] += EXPORT_REPEATS
    return result

group = {group!r}
print(json.dumps([run(case) for case in cases.CASES if case.group == group]))
"""


@pytest.fixture(scope="module")
def probes():
    for name in ("buffer_exporter", "vectorcall_probe", "call_probe"):
        build_test_module(name)
    return MODULE_BUILD_DIR


def test_every_group_has_cases():
    assert set(GROUPS) >= {
        "binding",
        "conversion",
        "type",
        "view",
        "extent",
        "safety",
        "pickling",
        "function",
        "success",
    }
    assert len({c.id for c in CASES}) == len(CASES)


@pytest.mark.parametrize("group", GROUPS)
def test_repeated_calls_keep_nothing(probes, group):
    code = CHILD.format(
        warm_up=WARM_UP,
        repeats=REPEATS,
        traced_warm_up=TRACED_WARM_UP,
        traced_repeats=TRACED_REPEATS,
        export_repeats=EXPORT_REPEATS,
        group=group,
    )
    results = child_json(code, path_first=[probes], timeout=600)
    assert len(results) == sum(c.group == group for c in CASES)
    bad = []
    for r in results:
        faults = []
        if r["problem"] is not None:
            faults.append(r["problem"])
        for label, change in r["refcounts"].items():
            faults.append(f"reference count of {label} changed by {change:+d}")
        if r["outstanding"]:
            faults.append(f"{r['outstanding']} exports outstanding")
        if r["blocks"] > MAX_BLOCKS:
            faults.append(f"{r['blocks']} more allocated blocks")
        if r["traced"] > MAX_TRACED_BYTES:
            faults.append(f"{r['traced']} more bytes traced")
        if r["heap"] > MAX_HEAP_BYTES:
            faults.append(f"{r['heap']} more heap bytes in use")
        if faults:
            bad.append(f"{r['id']} ({r['calls']} calls): " + "; ".join(faults))
    assert not bad, "\n".join(bad)
