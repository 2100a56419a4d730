// Test-only: drives an extension module's multi-phase initialisation by hand,
// with any spec object and any module object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

// Loads an extension from its path, calls its init function and treats the result as a module
// definition, on which create and execute each run one phase of initialisation. The two are
// separate so that a test can pass any spec to the first and any object to the second.
static PyModuleDef* definition_of(PyObject* path, PyObject* init_name) {
    const char* file = PyUnicode_AsUTF8(path);
    const char* symbol = PyUnicode_AsUTF8(init_name);
    if (file == nullptr || symbol == nullptr) {
        return nullptr;
    }
    // RTLD_NOW makes unresolved symbols fail here, as an OSError. The handle stays open because
    // the returned definition lives inside the library.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        PyErr_SetString(PyExc_OSError, dlerror());
        return nullptr;
    }
    auto init = reinterpret_cast<PyObject* (*)()>(dlsym(handle, symbol));
    if (init == nullptr) {
        PyErr_SetString(PyExc_OSError, dlerror());
        return nullptr;
    }
    PyObject* def = init();
    if (def == nullptr) {
        return nullptr;
    }
    // The cast holds only for extensions with multi-phase initialisation, whose init function
    // returns its definition and not a finished module.
    return reinterpret_cast<PyModuleDef*>(def);
}

// create(path, init_name, spec) -> the module object the create slot returns
static PyObject* create(PyObject*, PyObject* args) {
    PyObject *path, *init_name, *spec;
    if (!PyArg_ParseTuple(args, "UUO", &path, &init_name, &spec)) {
        return nullptr;
    }
    PyModuleDef* def = definition_of(path, init_name);
    if (def == nullptr) {
        return nullptr;
    }
    // Does not run the exec slots; the module stays unexecuted until it is passed to execute.
    return PyModule_FromDefAndSpec(def, spec);
}

// execute(path, init_name, module) -> None; runs the exec slot on any module object
static PyObject* execute(PyObject*, PyObject* args) {
    PyObject *path, *init_name, *module;
    if (!PyArg_ParseTuple(args, "UUO", &path, &init_name, &module)) {
        return nullptr;
    }
    PyModuleDef* def = definition_of(path, init_name);
    if (def == nullptr) {
        return nullptr;
    }
    if (PyModule_ExecDef(module, def) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"create", create, METH_VARARGS, nullptr},
    {"execute", execute, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "module_driver", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_module_driver(void) {
    return PyModule_Create(&module_def);
}
