// Test-only: calls an object through the C-level entries Python code cannot
// reach directly (the type's tp_call with any keyword dict, the vector call
// with the arguments-offset flag and a guarded slot in front of the arguments).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

// tp_call(callable, args, kwargs): the ordinary call exactly as C code makes it.
static PyObject* tp_call(PyObject*, PyObject* args) {
    PyObject *callable, *call_args, *kwargs;
    if (!PyArg_ParseTuple(args, "OO!O", &callable, &PyTuple_Type, &call_args, &kwargs)) {
        return nullptr;
    }
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        PyErr_SetString(PyExc_TypeError, "no tp_call");
        return nullptr;
    }
    return call(callable, call_args, kwargs == Py_None ? nullptr : kwargs);
}

// vectorcall_with_offset(callable, args, kwnames) -> (result, front slot intact)
// `args` holds the positional values followed by the keyword values.
static PyObject* vectorcall_with_offset(PyObject*, PyObject* args) {
    PyObject *callable, *values, *kwnames;
    if (!PyArg_ParseTuple(args, "OO!O", &callable, &PyTuple_Type, &values, &kwnames)) {
        return nullptr;
    }
    if (kwnames == Py_None) {
        kwnames = nullptr;
    }
    const Py_ssize_t total = PyTuple_GET_SIZE(values);
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > total) {
        PyErr_SetString(PyExc_ValueError, "more keyword names than values");
        return nullptr;
    }
    PyObject* sentinel = PyUnicode_FromString("front slot");
    if (sentinel == nullptr) {
        return nullptr;
    }
    std::vector<PyObject*> slots(static_cast<size_t>(total) + 1);
    slots[0] = sentinel;
    for (Py_ssize_t i = 0; i < total; ++i) {
        slots[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(values, i);
    }
    const size_t nargsf = static_cast<size_t>(total - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject* result = PyObject_Vectorcall(callable, slots.data() + 1, nargsf, kwnames);
    const bool intact = slots[0] == sentinel;
    Py_DECREF(sentinel);
    if (result == nullptr) {
        return nullptr;
    }
    return Py_BuildValue("(NO)", result, intact ? Py_True : Py_False);
}

static PyObject* has_vectorcall(PyObject*, PyObject* callable) {
    return PyBool_FromLong(PyVectorcall_Function(callable) != nullptr);
}

static PyMethodDef probe_methods[] = {
    {"tp_call", tp_call, METH_VARARGS, nullptr},
    {"vectorcall_with_offset", vectorcall_with_offset, METH_VARARGS, nullptr},
    {"has_vectorcall", has_vectorcall, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "call_probe", nullptr, 0, probe_methods, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_call_probe() {
    return PyModule_Create(&probe_module);
}
