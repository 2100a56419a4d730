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


def main():
    env = cases.Env(quelvin, buffer_exporter, vectorcall_probe, call_probe)
    problems = []
    if not weights_check():
        problems.append("weights of the reference case are wrong")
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
