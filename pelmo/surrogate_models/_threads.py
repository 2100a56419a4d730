"""How many threads "all cores" stands for in the batch engine, and the engine's place among
threadpoolctl's libraries.

The engine runs the ``threads`` it is given. What ``n_jobs=-1`` (and -k) of the estimator
resolve to is the engine's share of the machine: joblib's count of the cores (CPU affinity and
container quotas included), at most ``OMP_NUM_THREADS`` where that is set (loky sets it in its
workers to their share of the cores), and at most the limit of ``threadpoolctl.threadpool_limits``
while one is in force. An explicit positive ``n_jobs`` is taken as it is.
"""

from __future__ import annotations

import ctypes
import functools
import os

from threadpoolctl import LibController, register  # type: ignore[import-untyped]

from . import _engine


@functools.cache
def _cpu_count() -> int:
    # joblib reads the system each time; once a process is enough.
    import joblib  # type: ignore[import-untyped]

    return int(joblib.cpu_count())


def _environment_limit() -> int | None:
    # OpenMP's form: a list of counts for nested levels, the first one for the outermost.
    text = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    try:
        value = int(text)
    except ValueError:
        return None
    return value if value > 0 else None


def _unlimited() -> int:
    cores = _cpu_count()
    environment = _environment_limit()
    return min(cores, environment) if environment is not None else cores


def all_cores() -> int:
    """The number of threads ``n_jobs=-1`` stands for in this process at this moment."""
    limit = _engine.thread_limit()
    return limit if limit is not None else _unlimited()


class EngineController(LibController):  # type: ignore[misc]
    """threadpoolctl's view of the batch engine: ``threadpool_info()`` lists it and
    ``threadpool_limits(n)`` caps what ``n_jobs < 0`` resolves to."""

    user_api = "quelvin"
    internal_api = "quelvin_engine"
    filename_prefixes = ("_engine",)
    check_symbols = ("quelvin_engine_get_thread_limit", "quelvin_engine_set_thread_limit")

    def get_num_threads(self) -> int:
        return all_cores()

    def set_num_threads(self, num_threads: int) -> None:
        # threadpoolctl restores a limit by setting the count it read before; the count of no
        # limit at all is stored as no limit, so that the environment counts again afterwards.
        limit = int(num_threads)
        self.dynlib.quelvin_engine_set_thread_limit(ctypes.c_int(0 if limit == _unlimited() else limit))

    def get_version(self) -> str | None:
        from importlib.metadata import PackageNotFoundError, version

        try:
            return version("pelmo-quelvin")
        except PackageNotFoundError:
            return None


register(EngineController)
