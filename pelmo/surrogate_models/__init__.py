"""Surrogate models; ``quelvin`` is the native core of the inverse-distance-weighting model.

``IDWRegressor`` (from ``pelmo.surrogate_models.idw``) is imported on first use. This file
runs before every import of the native module, so it imports nothing and evaluates no
annotation: importing the native module alone stays cheap and sees the interpreter as
its caller left it.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .idw import IDWRegressor, NotFittedError

__all__ = ["IDWRegressor", "NotFittedError"]


def __getattr__(name: "str") -> "Any":
    if name in __all__:
        from . import idw

        return getattr(idw, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> "list[str]":
    return sorted(set(globals()) | set(__all__))
