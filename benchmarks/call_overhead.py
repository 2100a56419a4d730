"""Per-call cost of reaching a PyIDW entry point through its method function
object, against the interpreter's own method descriptor for the same kind of
entry.

The pickling refusal `__setstate_fernic__` exists twice after import: as the
interpreter's method descriptor `PyIDW.__setstate__` (from the method table) and
as the function object `quelvin.__setstate_fernic__`. Both end in the same entry
point, which raises the same TypeError, so the difference between them is the
difference in call overhead. The working methods are then timed on the smallest
real problem (nx = nt = n = 1) by every call path.

    python benchmarks/call_overhead.py [--repeat 25] [--number 50000]
"""

import argparse
import timeit

import numpy as np

from pelmo.surrogate_models import quelvin


def per_call_ns(statements, namespace, number, repeat):
    """Best time per call of each statement. The rounds interleave the
    statements, so a busy machine slows all of them alike."""
    timers = [timeit.Timer(stmt, globals=namespace) for stmt in statements]
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return [t / number * 1e9 for t in best]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=25)
    parser.add_argument("--number", type=int, default=50_000)
    options = parser.parse_args()

    PyIDW = quelvin.PyIDW
    model = PyIDW()
    model.setup(1, 1, 2.0, np.array([0.25]))
    func = PyIDW.compute_jac
    namespace = {
        "model": model,
        "PyIDW": PyIDW,
        "descriptor": vars(PyIDW)["__setstate__"],
        "function": quelvin.__setstate_fernic__,
        "func": func,
        "bound": model.compute_jac,
        "call": type(func).__call__,
        "x": np.array([0.5]),
        "jac": np.empty(1),
    }
    refusal = "try:\n    {}\nexcept TypeError:\n    pass"
    cases = [
        ("same entry, raising", None),
        ("  method descriptor, model.__setstate__(None)", refusal.format("model.__setstate__(None)")),
        ("  method descriptor, PyIDW.__setstate__(model, None)", refusal.format("descriptor(model, None)")),
        ("  function object, __setstate_fernic__(model, None)", refusal.format("function(model, None)")),
        ("compute_jac, nx = nt = n = 1", None),
        ("  model.compute_jac(1, x, jac)", "model.compute_jac(1, x, jac)"),
        ("  PyIDW.compute_jac(model, 1, x, jac)", "func(model, 1, x, jac)"),
        ("  bound method m(1, x, jac)", "bound(1, x, jac)"),
        ("  model.compute_jac(n=1, x=x, jac=jac)", "model.compute_jac(n=1, x=x, jac=jac)"),
        ("  tuple and dict, __call__(f, model, 1, x=x, jac=jac)", "call(func, model, 1, x=x, jac=jac)"),
    ]
    timings = iter(
        per_call_ns([stmt for _, stmt in cases if stmt], namespace, options.number, options.repeat)
    )
    width = max(len(label) for label, _ in cases)
    for label, stmt in cases:
        print(label if stmt is None else f"{label:<{width}}  {next(timings):8.1f} ns")


if __name__ == "__main__":
    main()
