"""What ``IDWRegressor.predict`` costs beyond the batch engine, for one point.

Times, on the same fitted model and the same point: the bare engine call that
``predict`` makes (``_engine.predict`` on the training data, one thread, scaled rows),
scikit-learn's input validation alone (``validate_data(estimator, X, reset=False)``), and
``predict`` itself, each for a float64 array and for a list. The overhead of ``predict``
is its time less that of the engine call.

    python benchmarks/estimator_overhead.py [--training 10] [--features 3] [--repeat 10] [--number 5000]
"""

import argparse
import timeit

import numpy as np
import sklearn
from sklearn.utils.validation import validate_data

from pelmo.surrogate_models import IDWRegressor, _engine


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
    namespace = {
        "estimator": estimator,
        "validate_data": validate_data,
        "engine": _engine,
        "xt": xt,
        "yt": yt.reshape(-1, 1).copy(),
        "point": point,
        "as_list": point.tolist(),
    }
    cases = [
        (
            "engine call _engine.predict(xt, yt, X, 2.0, threads=1, scaled=True)",
            "engine.predict(xt, yt, point, 2.0, threads=1, scaled=True)",
        ),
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
    engine, validation, list_validation, array, listed = timings
    print(
        f"scikit-learn {sklearn.__version__}, NumPy {np.__version__}; one point, "
        f"{options.training} training points, {options.features} features"
    )
    width = max(len(label) for label, _ in cases)
    for (label, _), value in zip(cases, timings):
        print(f"{label:<{width}}  {value:8.2f} us")
    print(
        f"overhead of predict (array): {array - engine:.2f} us = {(array - engine) / validation:.2f} x "
        f"validate_data of the array, {array / engine:.1f} x the engine call"
    )
    print(
        f"overhead of predict (list):  {listed - engine:.2f} us = {(listed - engine) / list_validation:.2f} x "
        f"validate_data of the list"
    )


if __name__ == "__main__":
    main()
