# Type information for the native module; mypy's stubtest checks it against the
# built extension (tests/test_typing.py).
from typing import Any, NoReturn, Self

import numpy
import numpy.typing as npt
from typing_extensions import disjoint_base

np = numpy

__test__: dict[Any, Any]

# Instances carry a native field, so PyIDW cannot share a subclass with another such base.
@disjoint_base
class PyIDW:
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    def setup(self, nx: int, nt: int, p: float, xt: npt.NDArray[numpy.float64] | None) -> None: ...
    def compute_jac(
        self, n: int, x: npt.NDArray[numpy.float64] | None, jac: npt.NDArray[numpy.float64] | None
    ) -> None: ...
    def compute_jac_derivs(
        self,
        n: int,
        kx: int,
        x: npt.NDArray[numpy.float64] | None,
        jac: npt.NDArray[numpy.float64] | None,
    ) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __vorn_state: object) -> NoReturn: ...

def __reduce_fernic__(self: PyIDW) -> NoReturn: ...
def __setstate_fernic__(self: PyIDW, __vorn_state: object) -> NoReturn: ...
