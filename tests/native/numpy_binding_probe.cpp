// Test-only extension linked with the NumPy binding source: exposes its three
// operations and the record they fill, so that they can be driven with crafted
// modules and types without going through module initialisation.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module_globals.hpp"
#include "numpy_binding.hpp"
#include "probe_module.hpp"

namespace idw {
ModuleGlobals module_globals;
}

namespace {

PyObject* probe_bind_numpy_c_api(PyObject*, PyObject*) {
    if (idw::bind_numpy_c_api() < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* probe_import_numpy_types(PyObject*, PyObject*) {
    if (idw::import_numpy_types() < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// import_type_checked(module, module_name, type_name, expected_size, warn)
PyObject* probe_import_type_checked(PyObject*, PyObject* args) {
    PyObject* module;
    const char* module_name;
    const char* type_name;
    Py_ssize_t expected_size;
    int warn;
    if (!PyArg_ParseTuple(args, "Ossnp", &module, &module_name, &type_name, &expected_size, &warn)) {
        return nullptr;
    }
    return idw::import_type_checked(module, module_name, type_name, expected_size,
                                    warn ? idw::SizeCheck::warn : idw::SizeCheck::accept);
}

// The record's fields in table order, None where a field is still null.
PyObject* probe_binding(PyObject*, PyObject*) {
    const auto& b = idw::module_globals.numpy_binding;
    PyTypeObject* const fields[] = {
        b.type_type,
        b.bool_type,
        b.complex_type,
        b.array_type,
        b.dtype_type,
        b.flatiter_type,
        b.broadcast_type,
        b.ndarray_type,
        b.generic_type,
        b.number_type,
        b.integer_type,
        b.signedinteger_type,
        b.unsignedinteger_type,
        b.inexact_type,
        b.floating_type,
        b.complexfloating_type,
        b.flexible_type,
        b.character_type,
        b.ufunc_type,
    };
    constexpr Py_ssize_t count = sizeof(fields) / sizeof(fields[0]);
    PyObject* result = PyTuple_New(count);
    if (result == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = fields[i] != nullptr ? reinterpret_cast<PyObject*>(fields[i]) : Py_None;
        PyTuple_SET_ITEM(result, i, Py_NewRef(item));
    }
    return result;
}

PyMethodDef probe_methods[] = {
    {"bind_numpy_c_api", probe_bind_numpy_c_api, METH_NOARGS, nullptr},
    {"import_numpy_types", probe_import_numpy_types, METH_NOARGS, nullptr},
    {"import_type_checked", probe_import_type_checked, METH_VARARGS, nullptr},
    {"binding", probe_binding, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PROBE_MODULE(numpy_binding_probe, probe_methods, nullptr)
