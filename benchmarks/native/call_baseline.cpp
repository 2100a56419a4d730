// Benchmark-only module: the least a method taking (n, x, jac) must do per
// call, a fast-call function that views its two arrays (the way the module
// does, PyBUF_STRIDES | PyBUF_FORMAT) and releases them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* view_two(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "view_two(n, x, jac)");
        return nullptr;
    }
    Py_buffer x;
    if (PyObject_GetBuffer(args[1], &x, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        return nullptr;
    }
    Py_buffer jac;
    if (PyObject_GetBuffer(args[2], &jac, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyBuffer_Release(&x);
        return nullptr;
    }
    PyBuffer_Release(&jac);
    PyBuffer_Release(&x);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"view_two", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&view_two)), METH_FASTCALL,
     "view_two(n, x, jac): view both arrays and release them"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "call_baseline", "Per-call baseline.", -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_call_baseline() {
    return PyModule_Create(&module);
}
