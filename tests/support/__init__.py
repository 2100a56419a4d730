"""What the tests share, in one package (tests/ is on the path of the tests, their child
interpreters, the scripts' helper programs and the call fuzzer's embedded interpreter):

- paths: where the project's parts are;
- bits: comparisons to the last bit, values from bit patterns, NaNs of every kind;
- child: the one way to run code in a child interpreter, and the heap reading of leak checks;
- environments: virtual environments with other releases of the dependencies;
- pow_variants: glibc's other pow, run in a child;
- typecheck: mypy on the package's stubs and on user code;
- native: the presets' builds, and the test-only extension modules of tests/native among them;
- variants: the presets' builds of the extension (sanitizers, test switches) for child interpreters;
- sanitized: the mark of tests that the sanitized run leaves out;
- contract: the module's fixed texts, names, frame lines and limits;
- hostile: argument objects that put the conversions and checks to the test;
- pool: labelled arguments, keyword names and receivers, shared with the call fuzzer;
- cases: the table of calls, their outcomes and the runners' common parts;
- frames: the module's frames in a traceback;
- reference: the weight matrix and its derivative, to the last bit.

The names below are the ones almost every test module needs.
"""

from support.bits import assert_same_bits, bits, same_bits
from support.child import child_json, run_child, run_python
from support.native import MODULE_BUILD_DIR, build_test_module, load_test_module
from support.paths import BUILD_DIR, NATIVE_DIR, ROOT, SOURCE_DIR, TESTS_DIR

__all__ = [
    "BUILD_DIR",
    "MODULE_BUILD_DIR",
    "NATIVE_DIR",
    "ROOT",
    "SOURCE_DIR",
    "TESTS_DIR",
    "assert_same_bits",
    "bits",
    "build_test_module",
    "child_json",
    "load_test_module",
    "run_child",
    "run_python",
    "same_bits",
]
