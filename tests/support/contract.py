"""The module's fixed texts and names that several tests pin: messages, frame files and lines,
parameter names and the size limit. A change of the contract is a change here."""

MODULE = "pelmo.surrogate_models.quelvin"
# The file names of the frames that failures add, and the functions those frames name.
MODULE_FILE = "pelmo/src/idw/quelvin"
STRINGSOURCE = "<stringsource>"
QUALIFIED = MODULE + ".PyIDW."
INIT = "init " + MODULE

# Counts and flat sizes are signed 32-bit integers.
LIMIT = 2147483647

# The methods' parameters, and the names the pickling refusals carry in messages and frames.
PARAMETERS = {
    "setup": ("nx", "nt", "p", "xt"),
    "compute_jac": ("n", "x", "jac"),
    "compute_jac_derivs": ("n", "kx", "x", "jac"),
    "__reduce__": (),
    "__setstate__": ("__vorn_state",),
}
STUBS = {"__reduce__": "__reduce_fernic__", "__setstate__": "__setstate_fernic__"}

# First line of each function's frames (and of the code objects of the method functions).
FIRST_LINE = {
    "__cinit__": 19,
    "setup": 22,
    "compute_jac": 24,
    "compute_jac_derivs": 26,
    "__reduce_fernic__": 1,
    "__setstate_fernic__": 3,
}


def method_frame(method, later=False):
    """(function, file, line) of the frame a failing method adds: its first line while the
    arguments are bound, converted and viewed, the next one for the checks after that (empty
    arrays, sizes, kx, an instance never set up; the pickling refusals themselves)."""
    function = STUBS.get(method, method)
    file = STRINGSOURCE if method in STUBS else MODULE_FILE
    return (QUALIFIED + function, file, FIRST_LINE[function] + later)


# The buffer request of every array argument: PyBUF_STRIDES | PyBUF_FORMAT.
REQUEST_FLAGS = 28

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"
EMPTY = "Out of bounds on buffer access (axis 0)"
NOT_STRINGS = "keywords must be strings"
INTEGER_REQUIRED = "an integer is required"
INT_OVERFLOW = "value too large to convert to int"


def positional_count(method, given):
    n = len(PARAMETERS[method])
    return f"{STUBS.get(method, method)}() takes exactly {n} positional argument{'s' if n != 1 else ''} ({given} given)"


def multiple_values(method, name):
    return f"{STUBS.get(method, method)}() got multiple values for keyword argument '{name}'"


def unexpected_keyword(method, name):
    return f"{STUBS.get(method, method)}() got an unexpected keyword argument '{name}'"


def non_int_warning(kind):
    """The DeprecationWarning of an __int__ that returns an instance of an int subclass."""
    return (
        f"__int__ returned non-int (type {kind}).  The ability to return an instance of a strict "
        "subclass of int is deprecated, and may be removed in a future version of Python."
    )


def incorrect_type(parameter, got):
    return f"Argument '{parameter}' has incorrect type (expected numpy.ndarray, got {got})"


# --- the buffer format walk --------------------------------------------------------------


def wrong_ndim(got):
    return f"Buffer has wrong number of dimensions (expected 1, got {got})"


def mismatch(got, expected="'double'"):
    return f"Buffer dtype mismatch, expected {expected} but got {got}"


def after_end(got):
    return mismatch(got, expected="end")


def unknown(char):
    return f"Does not understand character buffer dtype format string ('{char}')"


def offset(at):
    return f"Buffer dtype mismatch; next field is at offset {at} but 0 expected"


def item_size(size):
    return f"Item size of buffer ({size} byte{'s' if size > 1 else ''}) does not match size of 'double' (8 bytes)"


BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
EXPECTED_BRACE = "Buffer acquisition: Expected '{' after 'T'"
REPEATED_ARRAYS = "Cannot handle repeated arrays in format string"
GROUP_END = "Unexpected end of format string, expected ')'"
# Refusals of texts that would otherwise read past the end, misread the text or run without end.
NAME_END = "Unexpected end of format string, expected ':' closing a field name"
GROUP_AFTER_END = after_end("a dimension group")
STRAY_BRACE = "Unexpected '}' in format string: no structure is open here"
TOO_LARGE = f"Buffer format string has a count or dimension larger than {LIMIT}"
OFFSET_OVERFLOW = "Buffer format string places a field beyond the largest possible offset"
TOO_DEEP = "Buffer format string nests structures more than 64 deep"
TOO_OFTEN = "Buffer format string repeats its structures too often to be checked"
