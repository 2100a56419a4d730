"""The three models on one line: every training point, the k nearest, and the k nearest
with the taper, drawn with their gradients.

Run: python examples/local_model.py [--plot PATH]   (default docs/local_model.png; needs matplotlib)
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from pelmo.surrogate_models import IDWRegressor


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--plot", type=Path, default=Path(__file__).resolve().parent.parent / "docs" / "local_model.png"
    )
    args = parser.parse_args()

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(5)
    xt = np.sort(rng.uniform(0.0, 1.0, 14))[:, None]
    yt = np.sin(2 * np.pi * xt[:, 0]) + 0.5 * xt[:, 0]
    x = np.linspace(-0.05, 1.05, 2001)[:, None]
    models = {
        "every point (n_neighbors=None)": IDWRegressor(p=2.0),
        "3 nearest (n_neighbors=3)": IDWRegressor(p=2.0, n_neighbors=3),
        "3 nearest, tapered (taper=True)": IDWRegressor(p=2.0, n_neighbors=3, taper=True),
    }
    figure, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    for (label, model), style in zip(models.items(), ["-", "--", "-"]):
        model.fit(xt, yt)
        top.plot(x[:, 0], model.predict(x), style, label=label, linewidth=1.4)
        bottom.plot(x[:, 0], model.predict_gradient(x)[:, 0], style, linewidth=1.0)
    top.plot(xt[:, 0], yt, "ko", markersize=4, label="training points")
    top.set_ylabel("prediction")
    top.legend(fontsize=8)
    bottom.set_ylabel("predict_gradient")
    bottom.set_xlabel("x")
    bottom.set_ylim(-25, 25)
    figure.suptitle("The plain k nearest model jumps where its neighbours change; the taper does not")
    figure.tight_layout()
    args.plot.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(args.plot, dpi=110)
    print(args.plot)


if __name__ == "__main__":
    main()
