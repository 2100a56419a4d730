"""Surrogate models; ``quelvin`` is the native core of the inverse-distance-weighting model.

``IDWRegressor`` (from ``pelmo.surrogate_models.idw``) is imported on first use, so that
importing this package, or only the native module, stays cheap.
"""

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .idw import IDWRegressor, NotFittedError

__all__ = ["IDWRegressor", "NotFittedError"]


def __getattr__(name: str) -> Any:
    if name in __all__:
        from . import idw

        return getattr(idw, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
