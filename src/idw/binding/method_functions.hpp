// The module's own function objects behind the methods of PyIDW: callable like
// the method-table entry, introspectable like a Python function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw {

// Creates the function-object type on first use in the process and stores it
// in module_globals.function_type. 0, or -1 with an exception set.
int obtain_function_type();

// Creates the five code objects into module_globals.code_objects, in order.
// 0, or -1 with an exception set.
int create_code_objects();

// New reference to a function object calling def's entry point, or null.
PyObject* create_method_function(PyMethodDef* def, PyObject* qualname, PyObject* module_path, PyObject* globals,
                                 PyObject* code);

}  // namespace idw
