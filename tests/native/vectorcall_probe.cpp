// Test-only module: calls an object through the fast calling convention with
// any keyword-names tuple, including names that Python code cannot produce.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// call(callable, values, kwnames): values is a tuple whose last len(kwnames)
// items are the keyword values; kwnames is a tuple (delivered as is) or None.
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyTuple_Check(args[1]) || (args[2] != Py_None && !PyTuple_Check(args[2]))) {
        PyErr_SetString(PyExc_TypeError, "call(callable, values: tuple, kwnames: tuple | None)");
        return nullptr;
    }
    PyObject* values = args[1];
    PyObject* kwnames = args[2] == Py_None ? nullptr : args[2];
    const Py_ssize_t n_values = PyTuple_GET_SIZE(values);
    const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (n_keywords > n_values) {
        PyErr_SetString(PyExc_ValueError, "more keyword names than values");
        return nullptr;
    }
    // A tuple's items are one contiguous array of object pointers.
    PyObject* const* items = &PyTuple_GET_ITEM(values, 0);
    return PyObject_Vectorcall(args[0], items, static_cast<size_t>(n_values - n_keywords), kwnames);
}

PyMethodDef methods[] = {
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vectorcall_probe",
    .m_size = 0,
    .m_methods = methods,
};

}  // namespace

PyMODINIT_FUNC PyInit_vectorcall_probe() {
    return PyModuleDef_Init(&module_def);
}
