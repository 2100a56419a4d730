// What the fuzz harnesses share, with the headers they all need (Python's and
// the test exporter's): reporting a finding, starting the embedded interpreter
// with the exporter built in, taking its objects apart, and reading an input
// byte by byte.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "buffer_exporter.hpp"

namespace fuzz {

[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    if (PyErr_Occurred()) {
        PyErr_Print();
    }
    std::fflush(stderr);
    std::abort();
}

// An interpreter whose every allocation goes through malloc, so that the sanitizers see Python
// objects too; its path comes from PYTHONPATH.
inline void start_interpreter() {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
}

// An attribute that must be there (a new reference); its absence is a finding.
inline PyObject* attr(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (value == nullptr) {
        finding(name);
    }
    return value;
}

// New references to the items of a list.
inline std::vector<PyObject*> list_items(PyObject* list) {
    std::vector<PyObject*> items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        items.push_back(Py_NewRef(PyList_GET_ITEM(list, i)));
    }
    return items;
}

// Starts the interpreter, with the test exporter built in as buffer_exporter, and
// returns what build() of the module pool_module (on PYTHONPATH) made.
inline PyObject* start_with_pool(const char* pool_module) {
    if (PyImport_AppendInittab("buffer_exporter", buffer_exporter::init_module) < 0) {
        finding("cannot add buffer_exporter to the built-in modules");
    }
    start_interpreter();
    PyObject* module = PyImport_ImportModule(pool_module);
    if (module == nullptr) {
        finding((std::string("cannot import ") + pool_module + " (are tests and tests/fuzz on PYTHONPATH?)").c_str());
    }
    PyObject* build = attr(module, "build");
    PyObject* built = PyObject_CallNoArgs(build);
    if (built == nullptr) {
        finding((std::string(pool_module) + ".build() failed").c_str());
    }
    Py_DECREF(build);
    Py_DECREF(module);
    return built;
}

// The input, one byte at a time; bytes past its end read as 0.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t next() { return pos < size ? data[pos++] : 0; }
};

}  // namespace fuzz
