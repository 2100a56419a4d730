"""Draws the README's plot of thread speed-ups from the threads table of the recorded run in
docs/development.md (the medians over the cases of benchmarks/run.py's grid).

    .venv/bin/python benchmarks/readme_plot.py [--out docs/images/threads.png]
"""

from __future__ import annotations

import argparse
import re
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
THREADS = (1, 2, 4, 8, 15)
ROW = re.compile(r"^\| `(\w+)` \| (engine|numba) \| [\d.]+ \| [\d.]+ \| (.+) \|$")


def speedups(guide: Path) -> dict[tuple[str, str], list[float]]:
    table = {}
    for line in guide.read_text().splitlines():
        found = ROW.match(line)
        if found:
            medians = [float(cell.split()[0]) for cell in found.group(3).split(" | ")]
            table[found.group(1), found.group(2)] = [1.0, *medians]
    return table


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=ROOT / "docs" / "images" / "threads.png")
    args = parser.parse_args()
    table = speedups(ROOT / "docs" / "development.md")
    figure, ax = plt.subplots(figsize=(7, 4), layout="constrained")
    ax.plot(THREADS, THREADS, color="0.6", linestyle="--", label="ideal")
    styles = {"engine": "-", "numba": ":"}
    for operation, colour in (("predict", "tab:blue"), ("predict_gradient", "tab:orange")):
        for contender in ("engine", "numba"):
            label = f"{operation}, {'this package' if contender == 'engine' else 'numba prange loops'}"
            ax.plot(
                THREADS, table[operation, contender], styles[contender], marker="o", color=colour, label=label
            )
    ax.set(xlabel="threads", ylabel="speed-up over one thread", xticks=THREADS,
           title="Median speed-up, about 25 ms of work per thread (15 cores)")  # fmt: skip
    ax.legend(fontsize="small")
    figure.savefig(args.out, dpi=90)
    print(f"written to {args.out}")


if __name__ == "__main__":
    main()
