"""
The effect of the power p
=========================

A prediction is the mean of the training outputs weighted by (distance)^-p. A small
p lets far points count, so the surrogate is smooth but pulled towards the mean of all
outputs; a large p makes it local, close to the nearest training point's output, with
flat steps around each training point. Whatever p is, the surrogate goes through every
training point. Here: eight samples of a function of one variable.
"""

import matplotlib.pyplot as plt
import numpy as np

from pelmo.surrogate_models import IDWRegressor


def f(x):
    return np.sin(2 * np.pi * x) + 0.5 * x


X_train = np.array([[0.0], [0.12], [0.3], [0.41], [0.55], [0.7], [0.86], [1.0]])
y_train = f(X_train[:, 0])
line = np.linspace(-0.1, 1.1, 600)[:, None]

fig, ax = plt.subplots(figsize=(9, 4.5), layout="constrained")
ax.plot(line, f(line[:, 0]), color="k", linewidth=2, label="true function")
for p in (0.5, 1.0, 2.0, 4.0, 16.0):
    model = IDWRegressor(p=p).fit(X_train, y_train)
    ax.plot(line, model.predict(line), label=f"p = {p:g}")
ax.scatter(X_train, y_train, color="k", zorder=3, label="training points")
ax.set(xlabel="x", ylabel="y", title="IDW surrogates of one function for several p")
ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small")
plt.show()

# %%
# The score on points between the training points is best for a moderate p here; a grid
# search picks it (see the estimator's page). The mean squared error along the line:
for p in (0.5, 1.0, 2.0, 4.0, 16.0):
    model = IDWRegressor(p=p).fit(X_train, y_train)
    error = model.predict(line) - f(line[:, 0])
    print(f"p = {p:<4g} mean squared error {np.mean(error**2):.4f}")
