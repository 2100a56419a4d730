"""Inverse-distance-weighting surrogate of a known function, built on PyIDW.

Trains on a few hundred random points of a smooth function of three variables,
predicts held-out points by multiplying the weight matrix with the training
outputs, checks the derivative of the weight matrix against central finite
differences, and, when matplotlib is available, plots the surrogate against the
true function along a line through the domain.

    python demo.py [--plot PATH] [--seed N] [--power P]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from pelmo.surrogate_models.quelvin import PyIDW

DEFAULT_PLOT = Path(__file__).resolve().parent / "output" / "surrogate.png"


def true_function(x: np.ndarray) -> np.ndarray:
    """A smooth function of three variables, on points given as rows."""
    return np.sin(2.0 * x[:, 0]) * np.cos(x[:, 1]) + 0.5 * x[:, 2] ** 2


class IDWSurrogate:
    """Predictions are weighted means of the training outputs, with IDW weights."""

    def __init__(self, power: float):
        self.power = power
        self.model = PyIDW()

    def fit(self, xt: np.ndarray, yt: np.ndarray) -> IDWSurrogate:
        self.nt, self.nx = xt.shape
        self.yt = yt.copy()
        self.model.setup(self.nx, self.nt, self.power, np.ascontiguousarray(xt).ravel())
        return self

    def weights(self, x: np.ndarray) -> np.ndarray:
        """n x nt matrix: row i holds the share of each training point in prediction i."""
        jac = np.empty(len(x) * self.nt)
        self.model.compute_jac(len(x), np.ascontiguousarray(x).ravel(), jac)
        return jac.reshape(len(x), self.nt)

    def weight_derivatives(self, x: np.ndarray, kx: int) -> np.ndarray:
        """Derivative of the weight matrix along coordinate kx of the prediction points."""
        jac = np.empty(len(x) * self.nt)
        self.model.compute_jac_derivs(len(x), kx, np.ascontiguousarray(x).ravel(), jac)
        return jac.reshape(len(x), self.nt)

    def predict(self, x: np.ndarray) -> np.ndarray:
        return self.weights(x) @ self.yt

    def predict_derivative(self, x: np.ndarray, kx: int) -> np.ndarray:
        return self.weight_derivatives(x, kx) @ self.yt


def check_derivatives(surrogate: IDWSurrogate, x: np.ndarray, step: float = 1e-6):
    """Largest deviation between the derivative matrix and central differences of the weights."""
    worst_absolute = worst_relative = 0.0
    for kx in range(surrogate.nx):
        ahead, behind = x.copy(), x.copy()
        ahead[:, kx] += step
        behind[:, kx] -= step
        width = (ahead[:, kx] - behind[:, kx])[:, None]
        central = (surrogate.weights(ahead) - surrogate.weights(behind)) / width
        analytic = surrogate.weight_derivatives(x, kx)
        deviation = np.abs(central - analytic)
        worst_absolute = max(worst_absolute, float(deviation.max()))
        worst_relative = max(
            worst_relative, float((deviation.max(axis=1) / np.abs(analytic).max(axis=1)).max())
        )
    return worst_absolute, worst_relative


def plot_slice(surrogate: IDWSurrogate, path: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    t = np.linspace(-1.0, 1.0, 400)
    line = np.column_stack([t, np.full_like(t, 0.3), np.full_like(t, -0.4)])
    figure, axes = plt.subplots(figsize=(7, 4))
    axes.plot(t, true_function(line), label="true function", color="black")
    axes.plot(t, surrogate.predict(line), label=f"IDW surrogate (p = {surrogate.power:g})", color="tab:blue")
    axes.set_xlabel("x0   (x1 = 0.3, x2 = -0.4)")
    axes.set_ylabel("f")
    axes.set_title(f"Surrogate from {surrogate.nt} training points in 3 dimensions")
    axes.legend()
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=120)
    plt.close(figure)
    return True


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--plot", type=Path, default=DEFAULT_PLOT, help=f"PNG to write (default {DEFAULT_PLOT})"
    )
    parser.add_argument("--seed", type=int, default=1, help="seed of the random points")
    parser.add_argument("--power", type=float, default=4.0, help="distance power p")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(args.seed)
    xt = rng.uniform(-1.0, 1.0, (400, 3))
    yt = true_function(xt)
    x = rng.uniform(-1.0, 1.0, (200, 3))
    y = true_function(x)

    surrogate = IDWSurrogate(args.power).fit(xt, yt)
    w = surrogate.weights(x)
    predicted = w @ yt
    rms = float(np.sqrt(np.mean((predicted - y) ** 2)))
    rms_of_mean = float(np.sqrt(np.mean((yt.mean() - y) ** 2)))
    at_training = surrogate.predict(xt[:50])

    print(f"trained on {len(xt)} points of f(x) = sin(2 x0) cos(x1) + x2^2 / 2 with p = {args.power:g}")
    print(f"held-out points:   {len(x)}; RMS error {rms:.4f} (predicting the mean: {rms_of_mean:.4f})")
    print(f"weight row sums:   largest |sum - 1| = {np.abs(w.sum(axis=1) - 1.0).max():.1e}")
    print(f"training points:   reproduced exactly: {np.array_equal(at_training, yt[:50])}")

    worst_absolute, worst_relative = check_derivatives(surrogate, x[:40])
    derivative_row_sums = max(
        float(np.abs(surrogate.weight_derivatives(x, k).sum(axis=1)).max()) for k in range(3)
    )
    print(
        f"derivative matrix: largest deviation from central differences {worst_absolute:.1e}"
        f" ({worst_relative:.1e} of the row's largest entry); largest |row sum| {derivative_row_sums:.1e}"
    )
    slope = surrogate.predict_derivative(x[:1], 0)[0]
    true_slope = 2.0 * np.cos(2.0 * x[0, 0]) * np.cos(x[0, 1])
    print(f"slope df/dx0 at {np.round(x[0], 3)}: surrogate {slope:.4f}, true function {true_slope:.4f}")

    if plot_slice(surrogate, args.plot):
        print(f"plot of a slice:   written to {args.plot}")
    else:
        print("plot of a slice:   skipped (matplotlib is not installed; scripts/demo installs it)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
