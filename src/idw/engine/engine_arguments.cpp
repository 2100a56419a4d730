/*
 * Turns the raw Python arguments of one call into checked C++ values. bind_arguments sorts
 * positional and keyword values into one array indexed by Parameter; an entry of it can then go to
 * MatrixView::acquire or to the converter for its scalar. These report failure alike, returning -1
 * with a Python exception set, so a caller only has to pass the failure on. The scalar converters
 * write their result on success only. Everything here calls the Python C API and so needs the
 * interpreter lock.
 */
#include "engine_arguments.hpp"

#include <cstdint>
#include <cstring>

#include "binding/py_ref.hpp"
#include "engine_numpy.hpp"

namespace idw::engine {

const char* const kParameterTexts[kParameterCount] = {"xt", "yt", "x", "p", "threads", "scaled"};

namespace {

// Position in the call maps to Parameter through these tables, and the two numbers can differ:
// without outputs, position 1 is x, stored at bound[kX], and bound[kYt] stays null.
constexpr Parameter kWithOutputs[] = {kXt, kYt, kX, kP};
constexpr Parameter kWithoutOutputs[] = {kXt, kX, kP};
// The name search in bind_arguments maps the first index past the positional ones to threads and
// any later one to scaled, so a change here needs a change there.
constexpr Py_ssize_t kKeywordOnlyCount = 2;  // threads, scaled

// PyUnicode_Compare returns -1 both for "less" and for an error, so an error reads as unequal
// here; the caller must look at PyErr_Occurred afterwards.
bool names_equal(PyObject* key, PyObject* name) {
    if (key == name) {
        return true;
    }
    // Keywords are usually interned, so identity decides; a key built at run
    // time is compared by value.
    return PyUnicode_Compare(key, name) == 0;
}

// NumPy's spelling of float64 items: "d" with an optional native or
// little-endian order mark, or a structure of one such field at offset 0
// ("T{d:name:}", nested to any depth).
bool is_double_format(const char* format) noexcept {
    if (format == nullptr) {
        return false;  // "B" by the protocol's rule
    }
    // Each round strips one structure layer by narrowing [format, end). "T{d:x:}" becomes "d";
    // "T{T{d:a:}:b:}" becomes "T{d:a:}", then "d". Two fields, "T{d:a:d:b:}", leave "d:a:d", which
    // the length test at the end refuses.
    const char* end = format + std::strlen(format);
    while (end - format >= 2 && format[0] == 'T' && format[1] == '{' && end[-1] == '}') {
        // T{<inner>:name:}: the name lies between the last two colons.
        const char* last_colon = end - 2;
        // Catches "T{}", where end - 2 falls on the opening brace, before the first inner
        // character.
        if (last_colon < format + 2 || *last_colon != ':') {
            return false;
        }
        const char* colon = last_colon - 1;
        while (colon >= format + 2 && *colon != ':') {
            --colon;
        }
        // Refuses a layer with a single colon or with an empty field name.
        if (colon < format + 2 || colon == last_colon - 1) {
            return false;
        }
        format += 2;
        end = colon;
    }
    const Py_ssize_t length = end - format;
    if (length == 2 && (format[0] == '@' || format[0] == '=' || format[0] == '<')) {
        return format[1] == 'd';
    }
    return length == 1 && format[0] == 'd';
}

}  // namespace

int bind_arguments(const char* function, bool with_outputs, const ParameterNames& names, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject* bound[kParameterCount]) {
    const Parameter* positional = with_outputs ? kWithOutputs : kWithoutOutputs;
    const Py_ssize_t positional_count = with_outputs ? 4 : 3;
    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    if (keyword_count < 0) {
        return -1;
    }
    // Cleared up front, since a null entry is how the checks below, and the caller, recognise an
    // argument that was not given.
    for (int i = 0; i < kParameterCount; ++i) {
        bound[i] = nullptr;
    }
    const Py_ssize_t most = positional_count + kKeywordOnlyCount;
    if (nargs + keyword_count > most) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd %sarguments (%zd given)", function, most,
                     nargs == 0 ? "keyword " : "", nargs + keyword_count);
        return -1;
    }
    // The total above also counts threads and scaled, so nargs alone may still exceed the
    // positional table; without this test the next loop would read past its end.
    if (nargs > positional_count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", function,
                     positional_count, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[positional[i]] = args[i];
    }
    // The parser's order of complaints: a missing argument, then one given
    // twice, then a keyword that is no string or names nothing.
    PyObject* unknown = nullptr;
    // An index into positional, not a Parameter; -1 means no argument was given twice.
    Py_ssize_t twice = -1;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        if (key == nullptr) {
            return -1;
        }
        if (!PyUnicode_Check(key)) {
            // Only the first bad key is kept, and the scan goes on, because a missing argument or
            // a duplicate found later takes precedence. The reference is borrowed from kwnames.
            if (unknown == nullptr) {
                unknown = key;
            }
            continue;
        }
        // Ends as -1 for no match, a Parameter to bind, or kParameterCount for a name already
        // filled by position. With one positional value and the keyword xt, i is 0, twice becomes
        // 0 and the keyword's value is not stored.
        int found = -1;
        for (Py_ssize_t i = 0; i < positional_count + kKeywordOnlyCount && found < 0; ++i) {
            const Parameter parameter =
                i < positional_count ? positional[i] : (i == positional_count ? kThreads : kScaled);
            if (names_equal(key, names.names[parameter])) {
                found = parameter;
                if (i < nargs) {
                    if (twice < 0) {
                        twice = i;
                    }
                    found = kParameterCount;  // stays bound by position
                }
            }
        }
        // Tells a failed comparison in names_equal from a name that merely differs.
        if (PyErr_Occurred()) {
            return -1;
        }
        if (found < 0) {
            if (unknown == nullptr) {
                unknown = key;
            }
        } else if (found < kParameterCount) {
            bound[found] = args[nargs + k];
        }
    }
    // Covers positional parameters only; threads and scaled may stay null, leaving their defaults
    // to the caller.
    for (Py_ssize_t i = 0; i < positional_count; ++i) {
        if (bound[positional[i]] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function,
                         kParameterTexts[positional[i]], i + 1);
            return -1;
        }
    }
    if (twice >= 0) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", function,
                     kParameterTexts[positional[twice]], twice + 1);
        return -1;
    }
    if (unknown != nullptr) {
        if (!PyUnicode_Check(unknown)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        } else {
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", unknown, function);
        }
        return -1;
    }
    return 0;
}

// A heap type's tp_name carries no module, so its bare name is already the full answer.
PyObject* type_name(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0) {
        return PyType_GetName(type);
    }
    // A static type's tp_name is "module.name", save the built-ins'.
    PyRef qualname = PyRef::steal(PyType_GetQualName(type));
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!qualname) {
        return nullptr;
    }
    // A failed or odd __module__ lookup is not reported: its exception is cleared and the bare
    // name returned.
    if (!module || !PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) {
        PyErr_Clear();
        return qualname.release();
    }
    return PyUnicode_FromFormat("%U.%U", module.get(), qualname.get());
}

// Call once per MatrixView, since a second call would overwrite view_ without releasing it.
// rows(), columns() and data() are meaningful only after a return of 0.
int MatrixView::acquire(PyObject* obj, const char* function, const char* name) {
    if (!is_ndarray(obj)) {
        PyRef type = PyRef::steal(type_name(obj));
        if (type) {
            PyErr_Format(PyExc_TypeError, "%s(): array '%s' must be a numpy.ndarray, got %U", function, name,
                         type.get());
        }
        return -1;
    }
    if (!holds_native_float64(obj)) {
        PyRef text = PyRef::steal(dtype_text(obj));
        if (text) {
            PyErr_Format(PyExc_TypeError,
                         "%s(): array '%s' must hold float64 values in native byte order, got dtype %U", function, name,
                         text.get());
        }
        return -1;
    }
    // Asking for strides lets a non-contiguous array through to the check below, with its own
    // message. Write access is not requested, so read-only arrays are accepted.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        return -1;
    }
    // Set before the remaining checks, so that the destructor releases the view even when one of
    // them fails.
    held_ = true;
    // An ndarray subclass may export another object's buffer: the view, not the
    // array, is what the computation reads, so every check is made on the view.
    if (!is_double_format(view_.format) || view_.itemsize != 8) {
        PyErr_Format(PyExc_TypeError, "%s(): array '%s' exports items of format '%.50s' and size %zd, not float64",
                     function, name, view_.format == nullptr ? "B" : view_.format, view_.itemsize);
        return -1;
    }
    if (view_.ndim != 2) {
        PyErr_Format(PyExc_ValueError, "%s(): array '%s' must be 2-D, got %d-D", function, name, view_.ndim);
        return -1;
    }
    const Py_ssize_t rows = view_.shape[0];
    const Py_ssize_t columns = view_.shape[1];
    if (rows == 0 || columns == 0) {
        return 0;  // nothing is read of an empty matrix
    }
    // The stride of an axis of length 1 is never stepped over, so any value passes. A 3 by 4
    // matrix needs strides (32, 8); a 1 by 4 one needs only the 8.
    if (view_.suboffsets != nullptr || (columns > 1 && view_.strides[1] != 8) ||
        (rows > 1 && view_.strides[0] != 8 * columns)) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): array '%s' must be C-contiguous (its strides are (%zd, %zd) bytes, expected (%zd, 8))",
                     function, name, view_.strides[0], view_.strides[1], 8 * columns);
        return -1;
    }
    const auto misalignment = reinterpret_cast<std::uintptr_t>(view_.buf) % 8;
    if (misalignment != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): array '%s' must be aligned to 8 bytes (its data address is %d past a multiple of 8)",
                     function, name, static_cast<int>(misalignment));
        return -1;
    }
    return 0;
}

int convert_power(PyObject* obj, const char* function, double& p) {
    const double value = PyFloat_AsDouble(obj);
    // -1.0 is also a valid power, so only a pending exception marks failure. Exceptions other than
    // the two reworded here pass through unchanged. The range of p is not checked.
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyRef type = PyRef::steal(type_name(obj));
            if (type) {
                PyErr_Format(PyExc_TypeError, "%s(): p must be a real number, got %U", function, type.get());
            }
        } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Format(PyExc_OverflowError, "%s(): p is too large to convert to float", function);
        }
        return -1;
    }
    p = value;
    return 0;
}

int convert_threads(PyObject* obj, const char* function, Py_ssize_t& threads) {
    // bool is a subclass of int and would pass as an index, so it is refused explicitly.
    if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
        PyRef type = PyRef::steal(type_name(obj));
        if (type) {
            PyErr_Format(PyExc_TypeError, "%s(): threads must be an integer, got %U", function, type.get());
        }
        return -1;
    }
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
        return -1;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    // On overflow value is -1 with no exception set, so the sign of overflow decides: 0 and -5 are
    // refused by value, -10**30 by overflow, while 10**30 goes on to saturate below.
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        PyRef text = PyRef::steal(PyObject_Str(obj));
        if (text) {
            PyErr_Format(PyExc_ValueError, "%s(): threads must be at least 1, got %U", function, text.get());
        }
        return -1;
    }
    threads = overflow > 0 || value > PY_SSIZE_T_MAX ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(value);
    return 0;
}

int convert_scaled(PyObject* obj, const char* function, bool& scaled) {
    if (!PyBool_Check(obj)) {
        PyRef type = PyRef::steal(type_name(obj));
        if (type) {
            PyErr_Format(PyExc_TypeError, "%s(): scaled must be True or False, got %U", function, type.get());
        }
        return -1;
    }
    // True and False are singletons, so once the type is known, comparing pointers is enough.
    scaled = obj == Py_True;
    return 0;
}

}  // namespace idw::engine
