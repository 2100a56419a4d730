"""A second interpreter in the same process, through the private module each CPython version has
for it: legacy ones (the main interpreter's lock and allocator, no check of single-phase
extensions), so that an import reaches the module's own create step."""

from __future__ import annotations

import sys

if sys.version_info >= (3, 13):
    import _interpreters as _impl

    def create() -> int:
        return _impl.create("legacy")

    def run(interpreter: int, code: str) -> None:
        """Runs ``code`` there; an exception it raises fails the caller with its traceback."""
        failure = _impl.run_string(interpreter, code)
        if failure is not None:
            raise RuntimeError(f"the sub-interpreter raised:\n{failure.errdisplay}")

else:
    import _xxsubinterpreters as _impl

    def create() -> int:
        return _impl.create(isolated=False)

    def run(interpreter: int, code: str) -> None:
        """Runs ``code`` there; an exception it raises fails the caller (RunFailedError)."""
        _impl.run_string(interpreter, code)


def destroy(interpreter: int) -> None:
    _impl.destroy(interpreter)
