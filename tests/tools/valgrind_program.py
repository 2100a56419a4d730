"""A representative run of the module for memcheck and LeakSanitizer: the import, every method,
and every kind of refusal (every case of the table of calls, support/cases.py, each made a few
times), with the results checked. Exits 1 when any call does not go as its case says.

    PYTHONPATH=tests PYTHONMALLOC=malloc valgrind python tests/tools/valgrind_program.py
"""

import sys

import numpy as np

from support import MODULE_BUILD_DIR, cases

sys.path.insert(0, str(MODULE_BUILD_DIR))

import buffer_exporter  # noqa: E402
import call_probe  # noqa: E402
import vectorcall_probe  # noqa: E402

from pelmo.surrogate_models import quelvin  # noqa: E402
from support import reference  # noqa: E402

ATTEMPTS = 3


def weights_check():
    # One result checked by value, so that memcheck sees the kernel's real work.
    model = quelvin.PyIDW()
    model.setup(1, 2, 2.0, np.array([0.0, 3.0]))
    jac = np.empty(2)
    model.compute_jac(1, np.array([1.0]), jac)
    derivs = np.empty(2)
    model.compute_jac_derivs(1, 0, np.array([1.0]), derivs)
    return jac.tolist() == [0.8, 0.2] and np.isfinite(derivs).all()


def fast_powers_check():
    # The powers with shortcuts over blocks of four, the lanes they leave to
    # the library and a tail, against the reference to the last bit.
    rng = np.random.default_rng(4)
    nx, nt, n = 2, 203, 3
    xt = rng.uniform(-1.0, 1.0, nx * nt)
    x = rng.uniform(-1.0, 1.0, nx * n)
    model = quelvin.PyIDW()
    for p in (1.0, 2.0, 4.0):
        model.setup(nx, nt, p, xt)
        jac = np.empty(n * nt)
        model.compute_jac(n, x, jac)
        expected = reference.compute_jac(nx, nt, p, xt, n, x).reshape(-1)
        if not np.array_equal(jac.view(np.uint64), expected.view(np.uint64)):
            return False
        model.compute_jac_derivs(n, 1, x, jac)
        expected = reference.compute_jac_derivs(nx, nt, p, xt, n, 1, x).reshape(-1)
        if not np.array_equal(jac.view(np.uint64), expected.view(np.uint64)):
            return False
    return True


def main():
    env = cases.Env(quelvin, buffer_exporter, vectorcall_probe, call_probe)
    problems = []
    if not weights_check():
        problems.append("weights of the reference case are wrong")
    if not fast_powers_check():
        problems.append("weights or derivatives of the powers with shortcuts differ from the reference")
    calls = 0
    for case in cases.CASES:
        for persistent in (True, False):
            env.begin(persistent_views=persistent)
            fn, args, kwargs = case.make(env)
            for _ in range(ATTEMPTS):
                calls += 1
                problem = cases.attempt(case, fn, args, kwargs)
                if problem is not None:
                    problems.append(f"{case.id}: {problem}")
                    break
            del fn, args, kwargs
            if env.outstanding():
                problems.append(f"{case.id}: exports outstanding")
    print(f"{len(cases.CASES)} cases, {calls} calls, {len(problems)} problems")
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
