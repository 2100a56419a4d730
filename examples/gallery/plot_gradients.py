"""
Gradients as arrows
===================

``predict_gradient`` gives the exact derivative of each prediction with respect to each
input coordinate, in one pass with the prediction itself. Drawn as arrows over the
surrogate of a function of two variables, the gradients point uphill, and they vanish
at every training point, where the surrogate is flat.
"""

import matplotlib.pyplot as plt
import numpy as np

from pelmo.surrogate_models import IDWRegressor

rng = np.random.default_rng(3)
X_train = rng.uniform(-1.0, 1.0, (25, 2))
y_train = np.exp(-2 * (X_train**2).sum(axis=1)) + 0.3 * X_train[:, 0]
model = IDWRegressor(p=3.0).fit(X_train, y_train)

fine = np.linspace(-1.0, 1.0, 200)
gx, gy = np.meshgrid(fine, fine)
surface = model.predict(np.column_stack([gx.ravel(), gy.ravel()])).reshape(gx.shape)

coarse = np.linspace(-0.95, 0.95, 17)
ax_, ay_ = np.meshgrid(coarse, coarse)
arrows_at = np.column_stack([ax_.ravel(), ay_.ravel()])
gradient = model.predict_gradient(arrows_at)  # shape (n_points, 2)

fig, ax = plt.subplots(figsize=(7, 6), layout="constrained")
filled = ax.contourf(gx, gy, surface, levels=30, cmap="viridis")
fig.colorbar(filled, ax=ax, label="prediction")
ax.quiver(arrows_at[:, 0], arrows_at[:, 1], gradient[:, 0], gradient[:, 1], color="white", width=0.003)
ax.scatter(X_train[:, 0], X_train[:, 1], color="tab:red", edgecolors="k", zorder=3, label="training points")
ax.set(xlabel="x1", ylabel="x2", title="The surrogate (colour) and its gradient (arrows)", aspect="equal")
ax.legend(loc="lower left")
plt.show()

# %%
# At the training points themselves the gradient is zero:
print(np.abs(model.predict_gradient(X_train)).max())
