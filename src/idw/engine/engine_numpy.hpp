// The engine's only contact with NumPy's C API (its table pointer stays private
// to engine_numpy.cpp): binding the API at import, telling arrays and their
// element type apart, and allocating results.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw::engine {

// NumPy's own import step; on failure an ImportError that says what failed
// (the original error as its cause). 0 or -1.
int bind_numpy();

// Whether obj is a numpy.ndarray (or a subclass).
bool is_ndarray(PyObject* obj) noexcept;

// Whether the array's elements are float64 in the machine's byte order (or a
// structure of one such field at offset 0, to any depth).
bool holds_native_float64(PyObject* array) noexcept;

// The array's dtype as text (for messages); a new reference or NULL.
PyObject* dtype_text(PyObject* array);

// A new C-contiguous float64 array of the given shape, or NULL with an exception set.
PyObject* new_float64_array(int ndim, const Py_ssize_t* shape);

// Its first element (the array must come from new_float64_array).
double* float64_data(PyObject* array) noexcept;

}  // namespace idw::engine
