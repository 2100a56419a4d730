# Type information for the private batch engine; mypy's stubtest checks it
# against the built extension (tests/test_engine_typing.py).
import numpy
import numpy.typing as npt

_Matrix = npt.NDArray[numpy.float64]

def weights(xt: _Matrix, x: _Matrix, p: float, *, threads: int = 1, scaled: bool = False) -> _Matrix: ...
def derivatives(xt: _Matrix, x: _Matrix, p: float, *, threads: int = 1, scaled: bool = False) -> _Matrix: ...
def predict(
    xt: _Matrix, yt: _Matrix, x: _Matrix, p: float, *, threads: int = 1, scaled: bool = False
) -> _Matrix: ...
def predict_gradient(
    xt: _Matrix, yt: _Matrix, x: _Matrix, p: float, *, threads: int = 1, scaled: bool = False
) -> _Matrix: ...
def predict_with_gradient(
    xt: _Matrix, yt: _Matrix, x: _Matrix, p: float, *, threads: int = 1, scaled: bool = False
) -> tuple[_Matrix, _Matrix]: ...
