// Compatibility gate towards the running NumPy, and the type objects imported
// with size checks at module execution.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw {

// One strong reference per row of the type table, in table order; null until
// its row has been imported.
struct NumpyBinding {
    PyTypeObject* type_type = nullptr;
    PyTypeObject* bool_type = nullptr;
    PyTypeObject* complex_type = nullptr;
    PyTypeObject* array_type = nullptr;
    PyTypeObject* dtype_type = nullptr;
    PyTypeObject* flatiter_type = nullptr;
    PyTypeObject* broadcast_type = nullptr;
    PyTypeObject* ndarray_type = nullptr;
    PyTypeObject* generic_type = nullptr;
    PyTypeObject* number_type = nullptr;
    PyTypeObject* integer_type = nullptr;
    PyTypeObject* signedinteger_type = nullptr;
    PyTypeObject* unsignedinteger_type = nullptr;
    PyTypeObject* inexact_type = nullptr;
    PyTypeObject* floating_type = nullptr;
    PyTypeObject* complexfloating_type = nullptr;
    PyTypeObject* flexible_type = nullptr;
    PyTypeObject* character_type = nullptr;
    PyTypeObject* ufunc_type = nullptr;
};

enum class SizeCheck { warn, accept };

// NumPy's C-API import step; 0, or -1 with ImportError set.
int bind_numpy_c_api();

// Fills module_globals.numpy_binding; 0, or -1 with an exception set.
int import_numpy_types();

// New reference to module.type_name after the size rule, or null with an exception set.
PyObject* import_type_checked(PyObject* module, const char* module_name, const char* type_name,
                              Py_ssize_t expected_size, SizeCheck size_check);

}  // namespace idw
