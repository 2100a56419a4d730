"""pelmo: surrogate models. The inverse-distance-weighting model is
``pelmo.surrogate_models.IDWRegressor``; its native core is ``pelmo.surrogate_models.quelvin``.

``__version__`` is the installed distribution's version, read from its metadata on first
use so that importing the core stays as cheap as it was.
"""


def __getattr__(name: "str") -> "str":
    if name == "__version__":
        from importlib.metadata import version

        value = version("pelmo-quelvin")
        globals()["__version__"] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
