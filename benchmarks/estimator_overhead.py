"""What ``IDWRegressor.predict`` costs beyond the native core, for one point.

Times, on the same fitted model and the same point: the bare core call
(``PyIDW.compute_jac`` on a set-up kernel), scikit-learn's input validation alone
(``validate_data(estimator, X, reset=False)``), and ``predict`` itself, each for a
float64 array and for a list (which ``predict`` hands to ``validate_data``). The overhead
of ``predict`` is its time less that of the core call.

    python benchmarks/estimator_overhead.py [--training 10] [--features 3] [--repeat 10] [--number 5000]
"""

import argparse
import timeit

import numpy as np
import sklearn
from sklearn.utils.validation import validate_data

from pelmo.surrogate_models import IDWRegressor
from pelmo.surrogate_models.quelvin import PyIDW


def per_call_us(statements, namespace, number, repeat):
    """Best time per call of each statement; the rounds interleave the statements, so a
    busy machine slows all of them alike."""
    timers = [timeit.Timer(stmt, globals=namespace) for stmt in statements]
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return [t / number * 1e6 for t in best]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--training", type=int, default=10)
    parser.add_argument("--features", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--number", type=int, default=5_000)
    options = parser.parse_args()

    rng = np.random.default_rng(1)
    xt = rng.uniform(size=(options.training, options.features))
    yt = rng.normal(size=options.training)
    estimator = IDWRegressor().fit(xt, yt)
    point = rng.uniform(size=(1, options.features))
    kernel = PyIDW()
    kernel.setup(options.features, options.training, 2.0, xt.reshape(-1).copy())
    namespace = {
        "estimator": estimator,
        "validate_data": validate_data,
        "kernel": kernel,
        "point": point,
        "flat": point.reshape(-1),
        "as_list": point.tolist(),
        "jac": np.empty(options.training),
    }
    cases = [
        ("core call   kernel.compute_jac(1, x, jac)", "kernel.compute_jac(1, flat, jac)"),
        (
            "validation  validate_data(estimator, X, reset=False), X a float64 array",
            "validate_data(estimator, point, reset=False)",
        ),
        (
            "validation  validate_data(estimator, X, reset=False), X a list",
            "validate_data(estimator, as_list, reset=False)",
        ),
        ("predict     estimator.predict(X), X a float64 array", "estimator.predict(point)"),
        ("predict     estimator.predict(X), X a list", "estimator.predict(as_list)"),
    ]
    timings = per_call_us([stmt for _, stmt in cases], namespace, options.number, options.repeat)
    core, validation, list_validation, array, listed = timings
    print(
        f"scikit-learn {sklearn.__version__}, NumPy {np.__version__}; one point, "
        f"{options.training} training points, {options.features} features"
    )
    width = max(len(label) for label, _ in cases)
    for (label, _), value in zip(cases, timings):
        print(f"{label:<{width}}  {value:8.2f} us")
    print(
        f"overhead of predict (array): {array - core:.2f} us = {(array - core) / validation:.2f} x "
        f"validate_data of the array, {array / core:.1f} x the core call"
    )
    print(
        f"overhead of predict (list):  {listed - core:.2f} us = {(listed - core) / list_validation:.2f} x "
        f"validate_data of the list"
    )


if __name__ == "__main__":
    main()
