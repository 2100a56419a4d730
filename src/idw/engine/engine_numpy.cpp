/*
 * Wraps the few NumPy calls the engine needs, so that the rest of it handles arrays as plain
 * PyObject pointers. bind_numpy() must succeed before any other function here is called, because
 * NumPy's macros go through the table it loads. The casts to PyArrayObject check nothing: callers
 * have to know, from is_ndarray() or from having made the array, that they hold one.
 */
#include "engine_numpy.hpp"

#include <numpy/arrayobject.h>

// A build against other headers stops here instead of failing at import.
static_assert(NPY_ABI_VERSION == 0x02000000, "built against NumPy 2 headers");
static_assert(NPY_BYTE_ORDER == NPY_LITTLE_ENDIAN, "the engine reads doubles in little-endian order");

namespace idw::engine {

int bind_numpy() {
    if (_import_array() < 0) {
        // Takes the first error out of the thread state, so that the new one can be raised and
        // then linked to it. PyException_SetCause and PyErr_SetRaisedException each take over the
        // reference they are given.
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_ImportError,
                        "pelmo.surrogate_models._engine cannot bind NumPy's C API "
                        "(NumPy is missing, broken, or older than 1.23 or newer than the headers it was built with)");
        if (cause != nullptr) {
            PyObject* error = PyErr_GetRaisedException();
            PyException_SetCause(error, cause);
            PyErr_SetRaisedException(error);
        }
        return -1;
    }
    return 0;
}

bool is_ndarray(PyObject* obj) noexcept {
    return PyArray_Check(obj);
}

namespace {

// A float64 in native order, or a structure whose one field is such an item at
// offset 0 with nothing around it: the core takes both, from the same bytes.
bool is_float64_descr(PyArray_Descr* descr, int depth) noexcept {
    if (descr->type_num == NPY_DOUBLE) {
        return PyArray_ISNBO(descr->byteorder);
    }
    // The size test rules out padding and further data: a lone "f8" field has 8 bytes, while "f8"
    // with "f4" has 12. The depth limit bounds the recursion.
    if (descr->type_num != NPY_VOID || !PyDataType_HASFIELDS(descr) || PyDataType_HASSUBARRAY(descr) ||
        PyDataType_ELSIZE(descr) != 8 || depth > 32) {
        return false;
    }
    PyObject* names = PyDataType_NAMES(descr);
    PyObject* fields = PyDataType_FIELDS(descr);
    if (names == nullptr || fields == nullptr || !PyTuple_Check(names) || PyTuple_Size(names) != 1 ||
        !PyDict_Check(fields)) {
        return false;
    }
    // The field, and the tuple items read from it, are borrowed references, so nothing is released
    // here.
    PyObject* field = PyDict_GetItemWithError(fields, PyTuple_GetItem(names, 0));  // (dtype, offset[, title])
    if (field == nullptr || !PyTuple_Check(field) || PyTuple_Size(field) < 2) {
        PyErr_Clear();
        return false;
    }
    PyObject* inner = PyTuple_GetItem(field, 0);
    // A failed conversion gives -1, which the offset test below rejects along with real non-zero
    // offsets.
    const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GetItem(field, 1));
    if (offset != 0 || inner == nullptr || !PyArray_DescrCheck(inner)) {
        PyErr_Clear();
        return false;
    }
    return is_float64_descr(reinterpret_cast<PyArray_Descr*>(inner), depth + 1);
}

}  // namespace

bool holds_native_float64(PyObject* array) noexcept {
    return is_float64_descr(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array)), 0);
}

PyObject* dtype_text(PyObject* array) {
    return PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array))));
}

PyObject* new_float64_array(int ndim, const Py_ssize_t* shape) {
    // NumPy leaves the elements uninitialised, so callers must fill them all.
    return PyArray_SimpleNew(ndim, const_cast<npy_intp*>(shape), NPY_DOUBLE);
}

double* float64_data(PyObject* array) noexcept {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

}  // namespace idw::engine
