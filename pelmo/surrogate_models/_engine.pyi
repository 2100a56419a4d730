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
def thread_limit() -> int | None: ...

# The local model: a search tree (a capsule; not picklable) and rows over each point's
# nearest training points.
class _LocalTree: ...

def local_tree(xt: _Matrix) -> _LocalTree: ...
def local_neighbors(tree: _LocalTree, x: _Matrix, k: int) -> _Matrix: ...
def local_predict(
    tree: _LocalTree,
    yt: _Matrix,
    x: _Matrix,
    p: float,
    k: int,
    *,
    weights: _Matrix | None = None,
    taper: bool = False,
    threads: int = 1,
    scaled: bool = False,
) -> _Matrix: ...
def local_predict_gradient(
    tree: _LocalTree,
    yt: _Matrix,
    x: _Matrix,
    p: float,
    k: int,
    *,
    weights: _Matrix | None = None,
    taper: bool = False,
    threads: int = 1,
    scaled: bool = False,
) -> _Matrix: ...
