/*
 * Turns the Python arguments of an engine call into values that plain C++ can use: a held view of
 * a contiguous float64 matrix, a double power and a thread count of at least 1. Each conversion
 * returns 0, or -1 with a Python exception pending, and the two scalar ones write their output
 * only on success. All of it calls the Python C API, so the interpreter lock must be held.
 */
#include "engine_arguments.hpp"

#include <cstdint>
#include <cstring>

#include "engine_numpy.hpp"

namespace idw::engine {

namespace {

// At most one prefix is skipped and the rest must be exactly "d": "d" and "<d" pass, ">d" and "2d"
// do not.
bool is_double_format(const char* format) noexcept {
    if (format == nullptr) {
        return false;  // "B" by the protocol's rule
    }
    if (format[0] == '@' || format[0] == '=' || format[0] == '<') {
        ++format;
    }
    return std::strcmp(format, "d") == 0;
}

}  // namespace

// A failure after held_ is set leaves the buffer acquired, so held_, not the return value, tells
// whether there is a view to release.
int MatrixView::acquire(PyObject* obj, const char* function, const char* name) {
    if (!is_ndarray(obj)) {
        PyErr_Format(PyExc_TypeError, "%s(): %s must be a numpy.ndarray, got %.200s", function, name,
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (!holds_native_float64(obj)) {
        PyObject* text = dtype_text(obj);
        if (text == nullptr) {
            return -1;
        }
        PyErr_Format(PyExc_TypeError, "%s(): %s must hold float64 values in native byte order, got dtype %U", function,
                     name, text);
        Py_DECREF(text);
        return -1;
    }
    // Writable memory is not requested, so read-only arrays are accepted. Asking for strides lets
    // a non-contiguous array through to the check below, which names its strides.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        return -1;
    }
    held_ = true;
    // An ndarray subclass may export another object's buffer: the view, not the
    // array, is what the computation reads, so every check is made on the view.
    if (!is_double_format(view_.format) || view_.itemsize != 8) {
        PyErr_Format(PyExc_TypeError, "%s(): %s exports items of format '%.50s' and size %zd, not float64", function,
                     name, view_.format == nullptr ? "B" : view_.format, view_.itemsize);
        return -1;
    }
    if (view_.ndim != 2) {
        PyErr_Format(PyExc_ValueError, "%s(): %s must be 2-D, got %d-D", function, name, view_.ndim);
        return -1;
    }
    const Py_ssize_t rows = view_.shape[0];
    const Py_ssize_t columns = view_.shape[1];
    if (rows == 0 || columns == 0) {
        return 0;  // nothing is read of an empty matrix
    }
    // The stride of a dimension of length 1 is never stepped over, so it is not tested. A 3 by 4
    // matrix needs strides (32, 8); in Fortran order it has (8, 24) and is refused.
    if (view_.suboffsets != nullptr || (columns > 1 && view_.strides[1] != 8) ||
        (rows > 1 && view_.strides[0] != 8 * columns)) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): %s must be C-contiguous (its strides are (%zd, %zd) bytes, expected (%zd, 8))", function,
                     name, view_.strides[0], view_.strides[1], 8 * columns);
        return -1;
    }
    const auto misalignment = reinterpret_cast<std::uintptr_t>(view_.buf) % 8;
    if (misalignment != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): %s must be aligned to 8 bytes (its data address is %d past a multiple of 8)", function,
                     name, static_cast<int>(misalignment));
        return -1;
    }
    return 0;
}

int convert_power(PyObject* obj, const char* function, double& p) {
    const double value = PyFloat_AsDouble(obj);
    // -1.0 is also a valid power, so only a pending exception marks failure. Errors of other types
    // pass through unchanged.
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "%s(): p must be a real number, got %.200s", function, Py_TYPE(obj)->tp_name);
        } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Format(PyExc_OverflowError, "%s(): p is too large to convert to float", function);
        }
        return -1;
    }
    p = value;
    return 0;
}

int convert_threads(PyObject* obj, const char* function, Py_ssize_t& threads) {
    // bool is a subclass of int and would pass the index check, so it is excluded by name.
    if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s(): threads must be an integer, got %.200s", function, Py_TYPE(obj)->tp_name);
        return -1;
    }
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) {
        return -1;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    // On overflow the value is -1 with no exception set, so the sign of overflow decides: -10**30
    // is refused here, like 0.
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        PyObject* text = PyObject_Str(obj);
        if (text != nullptr) {
            PyErr_Format(PyExc_ValueError, "%s(): threads must be at least 1, got %U", function, text);
            Py_DECREF(text);
        }
        return -1;
    }
    // Counts too large for the type are capped, not refused: 10**30 becomes PY_SSIZE_T_MAX.
    threads = overflow > 0 || value > PY_SSIZE_T_MAX ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(value);
    return 0;
}

}  // namespace idw::engine
