/*
 * Wraps the few NumPy C API calls the engine needs behind plain functions on PyObject pointers.
 * bind_numpy() has to succeed once before the others are called, since they work through the table
 * it loads.
 */
#include "engine_numpy.hpp"

#include <numpy/arrayobject.h>

static_assert(NPY_ABI_VERSION == 0x02000000, "built against NumPy 2 headers");
static_assert(NPY_BYTE_ORDER == NPY_LITTLE_ENDIAN, "the engine reads doubles in little-endian order");

namespace idw::engine {

int bind_numpy() {
    // The function is called directly because the import_array macro would return from this
    // function by itself.
    if (_import_array() < 0) {
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_ImportError,
                        "pelmo.surrogate_models._engine cannot bind NumPy's C API "
                        "(NumPy is missing, broken, or older than 1.23 or newer than the headers it was built with)");
        if (cause != nullptr) {
            PyObject* error = PyErr_GetRaisedException();
            // PyException_SetCause and PyErr_SetRaisedException both take over the reference they
            // are given, so neither object is released here.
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

bool holds_native_float64(PyObject* array) noexcept {
    PyArray_Descr* descr = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array));
    // A float64 array in swapped byte order has the same type number, hence the second test.
    return descr->type_num == NPY_DOUBLE && PyArray_ISNBO(descr->byteorder);
}

PyObject* dtype_text(PyObject* array) {
    return PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array))));
}

PyObject* new_float64_array(int ndim, const Py_ssize_t* shape) {
    // The elements are left uninitialised.
    return PyArray_SimpleNew(ndim, const_cast<npy_intp*>(shape), NPY_DOUBLE);
}

double* float64_data(PyObject* array) noexcept {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

}  // namespace idw::engine
