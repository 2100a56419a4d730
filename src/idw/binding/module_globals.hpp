// The process-wide record of everything module initialisation builds. Nothing
// in it is ever released: the module lives until the process ends.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "method_table.hpp"
#include "names.hpp"
#include "numpy_binding.hpp"

namespace idw {

struct ModuleGlobals {
    PyObject* module = nullptr;
    PyObject* module_dict = nullptr;
    PyObject* builtins = nullptr;
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    // Nothing reads empty_str, builtin_MemoryError or builtin_ImportError after
    // initialisation; they stay because making them is one of its steps, and
    // a builtins module without MemoryError or ImportError fails the import.
    PyObject* empty_str = nullptr;
    PyObject* names[NAME_COUNT] = {};
    PyTypeObject* function_type = nullptr;
    PyObject* builtin_TypeError = nullptr;
    PyObject* builtin_MemoryError = nullptr;
    PyObject* builtin_ImportError = nullptr;
    PyObject* code_objects[kMethodCount] = {};  // indexed by Method
    PyTypeObject* pyidw_type = nullptr;
    NumpyBinding numpy_binding;
    int64_t main_interpreter_id = -1;
};

extern ModuleGlobals module_globals;

inline PyObject* name_constant(NameId id) noexcept {
    return module_globals.names[id];
}

}  // namespace idw
