// The PyIDW extension type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kernel/idw_kernel.hpp"
#include "method_table.hpp"

namespace idw {

struct PyIDWObject {
    PyObject_HEAD IDWKernel* kernel;
};

extern PyTypeObject PyIDW_Type;

// The type's method table: one entry per Method, in its order, and a null entry.
extern PyMethodDef pyidw_methods[kMethodCount + 1];

// Replaces __reduce__/__setstate__ by the refusing methods. 0, or -1 with an exception set.
int install_pickling_hooks(PyTypeObject* type);

// Sets type.__dict__[name] = value, tells the interpreter the type changed and
// calls value.__set_name__(type, name) when present. 0, or -1 with an exception set.
int store_in_type_dict(PyTypeObject* type, PyObject* name, PyObject* value);

}  // namespace idw
