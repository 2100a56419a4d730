// Interim weak fallbacks so the module links and runs its common paths while the
// companion sources are being written; each full definition overrides its
// fallback at link time. This file goes away once all of them exist.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "argument_binding.hpp"
#include "array_arguments.hpp"
#include "failure_paths.hpp"
#include "method_functions.hpp"
#include "module_globals.hpp"
#include "numpy_binding.hpp"
#include "pyidw.hpp"

// A weak definition gives way to a normal one of the same name at link time, without a duplicate
// symbol error.
#define WEAK __attribute__((weak))

namespace idw {

// The plural ending is dropped for n = 1 alone, so zero reads "0 positional arguments".
WEAK void raise_count_error(const char* f, Py_ssize_t n, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f, "exactly", n,
                 n == 1 ? "" : "s", given);
}

WEAK void reject_keywords(const char* f, PyObject* kwnames) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f, PyTuple_GET_ITEM(kwnames, 0));
}

// Fills slots with new references, first by position and then by keyword name; keyword values
// follow the positional ones in args. Slots must be null on entry, since null marks a missing
// argument. Those already filled keep their references when -1 is returned.
WEAK int bind_arguments(const char* f, PyObject* const* names, Py_ssize_t n, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** slots) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Without keywords the count must match exactly. With keywords a shortfall is left to the last
    // loop, which knows which slots stayed empty.
    if (nargs > n || (nkw == 0 && nargs != n)) {
        raise_count_error(f, n, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = Py_NewRef(args[i]);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // The search starts after the positional arguments, so a keyword that repeats one of those
        // is reported as unexpected.
        Py_ssize_t i = nargs;
        while (i < n && PyObject_RichCompareBool(names[i], key, Py_EQ) != 1) ++i;
        if (i == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f, key);
            return -1;
        }
        slots[i] = Py_NewRef(args[nargs + k]);
    }
    // With n = 3, one positional argument and a keyword for the third, slot 1 is still empty and
    // the error reports 1 given.
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (!slots[i]) {
            raise_count_error(f, n, i);
            return -1;
        }
    }
    return 0;
}

WEAK int32_t to_int32(PyObject* obj) {
    long v = PyLong_AsLong(obj);
    // -1 is also a valid value, so only a pending exception tells failure apart. Callers of this
    // function have to make the same test.
    if (v == -1 && PyErr_Occurred()) return -1;
    // Matters where long has 64 bits; values beyond long have already raised OverflowError in
    // PyLong_AsLong.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return static_cast<int32_t>(v);
}

WEAK double to_double(PyObject* obj) { return PyFloat_AsDouble(obj); }

WEAK bool check_array_type(PyObject* obj, PyTypeObject* expected, const char* name) {
    if (PyObject_TypeCheck(obj, expected)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// Shared shape and strides for views without a buffer, so that reading their length gives 0
// instead of following a null pointer. Nothing may write to it.
static Py_ssize_t interim_zeros[8];

// Takes a view of a one-dimensional array of native doubles. None and null are accepted and give
// an empty view with a null buf. Returns 0, or -1 with an exception set.
WEAK int acquire_array_argument(Py_buffer* view, PyObject* obj, FormatStackEntry*) {
    if (obj == nullptr || obj == Py_None) {
        view->buf = nullptr;
        view->obj = nullptr;
        view->shape = interim_zeros;
        view->strides = interim_zeros;
        view->suboffsets = nullptr;
        return 0;
    }
    view->buf = nullptr;
    if (PyObject_GetBuffer(obj, view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        view->buf = nullptr;
        view->obj = nullptr;
        view->shape = interim_zeros;
        view->strides = interim_zeros;
        return -1;
    }
    if (view->ndim != 1 || view->itemsize != 8 || std::strcmp(view->format, "d") != 0) {
        PyErr_SetString(PyExc_ValueError, "Buffer dtype mismatch (interim check)");
        // PyBuffer_Release also clears view->obj, so calling release_array_argument() on this view
        // afterwards does nothing more.
        PyBuffer_Release(view);
        return -1;
    }
    return 0;
}

WEAK void release_array_argument(Py_buffer* view) {
    // A null buf marks a view that was never taken, as for None.
    if (view->buf != nullptr) PyBuffer_Release(view);
}

WEAK void translate_native_exception() {
    // An exception that is already pending is kept, so the more precise error reaches the caller.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "native failure (interim)");
}

WEAK void add_traceback_frame(const char*, int, const char*) {}

WEAK void raise_exception(PyObject* type, PyObject* value) { PyErr_SetObject(type, value); }

// Returns NULL without an exception when the attribute is missing, and NULL with one for any other
// error, so callers must check PyErr_Occurred() to tell them apart.
WEAK PyObject* get_attribute_quiet(PyObject* obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj, name);
    if (v == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return v;
}

WEAK bool exception_matches(PyObject* c, PyObject* t) { return PyErr_GivenExceptionMatches(c, t); }

WEAK int bind_numpy_c_api() {
    PyObject* m = PyImport_ImportModule("numpy");
    if (!m) return -1;
    Py_DECREF(m);
    return 0;
}

WEAK int import_numpy_types() {
    PyObject* m = PyImport_ImportModule("numpy");
    if (!m) return -1;
    PyObject* t = PyObject_GetAttrString(m, "ndarray");
    Py_DECREF(m);
    if (!t) return -1;
    // The reference from PyObject_GetAttrString is kept here, so the type stays alive after the
    // module reference is dropped.
    module_globals.numpy_binding.ndarray_type = reinterpret_cast<PyTypeObject*>(t);
    return 0;
}

// These two report success without creating anything, which lets module start-up go on.
WEAK int obtain_function_type() { return 0; }
WEAK int create_code_objects() { return 0; }

// Makes an ordinary method descriptor and ignores the other four arguments. pyidw_type must be set
// before the call, and def must outlive the descriptor, which keeps a pointer to it.
WEAK PyObject* create_method_function(PyMethodDef* def, PyObject*, PyObject*, PyObject*, PyObject*) {
    return PyDescr_NewMethod(module_globals.pyidw_type, def);
}

}  // namespace idw
