"""An inverse-distance-weighting surrogate of a known function, with IDWRegressor.

Fits the estimator to 60 samples of a smooth function of two variables (8 of them on
the line that the plot follows), predicts
held-out points, checks ``predict_gradient`` against central differences of
``predict``, scores the fit (R^2) and picks the power p by a small grid search
with cross-validation. With matplotlib it draws one figure: the training points,
the surrogate against the true function along a line, and the gradient check.
The last part shows the same weights from the low-level core, ``PyIDW``.

    python demo.py [--plot PATH] [--seed N]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from sklearn.model_selection import GridSearchCV

from pelmo.surrogate_models import IDWRegressor

DEFAULT_PLOT = Path(__file__).resolve().parent / "output" / "surrogate.png"
SLICE_X2 = 0.5  # the line x2 = 0.5 that the plot follows


def true_function(X: np.ndarray) -> np.ndarray:
    """A smooth function of two variables on [0, 1]^2, points as rows."""
    return np.sin(4.0 * X[:, 0]) + 0.5 * np.cos(3.0 * X[:, 1]) + X[:, 0] * X[:, 1]


def central_differences(model: IDWRegressor, X: np.ndarray, step: float = 1e-6) -> np.ndarray:
    """The gradient of model.predict at X by central differences, shape (n, n_features)."""
    columns = []
    for k in range(X.shape[1]):
        ahead, behind = X.copy(), X.copy()
        ahead[:, k] += step
        behind[:, k] -= step
        columns.append((model.predict(ahead) - model.predict(behind)) / (ahead[:, k] - behind[:, k]))
    return np.column_stack(columns)


def slice_points(count: int = 400) -> np.ndarray:
    return np.column_stack([np.linspace(0.0, 1.0, count), np.full(count, SLICE_X2)])


def plot(model: IDWRegressor, X_train: np.ndarray, y_train: np.ndarray, path: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    line = slice_points()
    gradient = model.predict_gradient(line)[:, 0]
    checked = line[::20]
    figure, (plane, along, slope) = plt.subplots(1, 3, figsize=(15, 4.4), layout="constrained")

    drawn = plane.scatter(X_train[:, 0], X_train[:, 1], c=y_train, cmap="viridis", edgecolors="k")
    plane.axhline(SLICE_X2, color="tab:red", linestyle="--", label=f"the line x2 = {SLICE_X2}")
    plane.set(title="60 training points, coloured by output", xlabel="x1", ylabel="x2")
    plane.legend(loc="upper right")
    figure.colorbar(drawn, ax=plane, label="output")

    along.plot(line[:, 0], true_function(line), color="k", label="true function")
    along.plot(line[:, 0], model.predict(line), color="tab:blue", label=f"surrogate, p = {model.p:g}")
    on = X_train[:, 1] == SLICE_X2
    along.scatter(
        X_train[on, 0], y_train[on], color="tab:orange", zorder=3, label="training points on the line"
    )
    along.set(title="Along the line: through each training point, flat there", xlabel="x1", ylabel="y")
    along.legend(fontsize="small")

    slope.plot(line[:, 0], gradient, color="tab:blue", label="predict_gradient, d/dx1")
    slope.plot(checked[:, 0], central_differences(model, checked)[:, 0], "o", color="tab:green",
               label="central differences of predict")  # fmt: skip
    slope.scatter(X_train[on, 0], np.zeros(on.sum()), color="tab:orange", marker="x", s=60, zorder=3,
                  label="training points on the line")  # fmt: skip
    slope.axhline(0.0, color="0.7", linewidth=0.8)
    slope.set(title="Gradient check: zero at training points", xlabel="x1", ylabel="dy/dx1")
    slope.legend(fontsize="small")

    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return True


def low_level_core(X_train: np.ndarray, X: np.ndarray, p: float) -> np.ndarray:
    """The weight matrix of PyIDW, the core under the estimator: flat arrays, explicit counts."""
    from pelmo.surrogate_models.quelvin import PyIDW

    nt, nx = X_train.shape
    core = PyIDW()
    core.setup(nx, nt, p, np.ascontiguousarray(X_train).ravel())
    weights = np.empty(len(X) * nt)
    core.compute_jac(len(X), np.ascontiguousarray(X).ravel(), weights)
    return weights.reshape(len(X), nt)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--plot", type=Path, default=DEFAULT_PLOT, help=f"where to write the figure ({DEFAULT_PLOT})"
    )
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    on_line = np.column_stack([np.linspace(0.05, 0.95, 8), np.full(8, SLICE_X2)])
    X_train = np.vstack([rng.uniform(0.0, 1.0, (52, 2)), on_line])
    y_train = true_function(X_train)
    X_test = rng.uniform(0.0, 1.0, (500, 2))
    y_test = true_function(X_test)

    search = GridSearchCV(IDWRegressor(), {"p": [1.0, 2.0, 3.0, 4.0, 6.0, 8.0]}, cv=5).fit(X_train, y_train)
    model = search.best_estimator_
    print(f"grid search over p:  best p = {model.p:g} (mean R^2 over 5 folds {search.best_score_:.3f})")
    for p, score in zip(search.cv_results_["param_p"], search.cv_results_["mean_test_score"]):
        print(f"    p = {p:<4g} R^2 {score:.3f}")

    error = model.predict(X_test) - y_test
    print(
        f"held-out points:     RMS error {np.sqrt(np.mean(error**2)):.4f}, R^2 {model.score(X_test, y_test):.4f}"
    )
    print(f"training points:     reproduced exactly: {bool(np.array_equal(model.predict(X_train), y_train))}")

    analytic = model.predict_gradient(X_test)
    numeric = central_differences(model, X_test)
    deviation = np.abs(analytic - numeric).max() / np.abs(analytic).max()
    print(f"predict_gradient:    largest deviation from central differences {deviation:.1e} (relative)")

    weights = low_level_core(X_train, X_test[:5], model.p)
    from_core = weights @ y_train
    print(
        "PyIDW, the core:     weight rows sum to 1: "
        f"{bool(np.allclose(weights.sum(axis=1), 1.0))}; their products with y match predict "
        f"to {np.abs(from_core - model.predict(X_test[:5])).max():.0e}"
    )

    if plot(model, X_train, y_train, args.plot):
        print(f"plot:                written to {args.plot}")
    else:
        print("plot:                skipped (matplotlib is not installed: pip install matplotlib)")


if __name__ == "__main__":
    main()
