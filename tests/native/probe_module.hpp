// What the test-only modules share: their module definition, a module with a
// type of theirs in it, and (for the probes of the kernel's arithmetic) views
// of buffers of doubles and the check of a fast call's argument count.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace probe {

// A single-phase module without state: name, methods and doc.
constexpr PyModuleDef module_def(const char* name, PyMethodDef* methods, const char* doc = nullptr) {
    return {PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr};
}

// A new module of def with type (made ready first) added under name; null with
// an exception set on failure.
inline PyObject* module_with_type(PyModuleDef* def, const char* name, PyTypeObject* type) {
    if (PyType_Ready(type) < 0) {
        return nullptr;
    }
    PyObject* module = PyModule_Create(def);
    if (module == nullptr) {
        return nullptr;
    }
    if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Up to Most read-only or writable views of C-contiguous native doubles,
// released in reverse.
template <int Most>
class DoubleViews {
public:
    ~DoubleViews() {
        for (int i = count_ - 1; i >= 0; --i) {
            PyBuffer_Release(&views_[i]);
        }
    }

    double* get(PyObject* object, bool writable) {
        if (count_ == Most) {
            return nullptr;
        }
        Py_buffer& view = views_[count_];
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object, &view, flags) < 0) {
            return nullptr;
        }
        ++count_;
        if (view.itemsize != 8 || view.format == nullptr || view.format[0] != 'd' || view.format[1] != '\0') {
            PyErr_SetString(PyExc_TypeError, "buffers must hold native doubles");
            return nullptr;
        }
        return static_cast<double*>(view.buf);
    }

    // The views from `first` on all as long as view `first`, and short enough for int32_t.
    bool same_lengths(int first) const {
        for (int i = first + 1; i < count_; ++i) {
            if (views_[i].len != views_[first].len) {
                PyErr_SetString(PyExc_ValueError, "lengths differ");
                return false;
            }
        }
        if (views_[first].len / 8 > INT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "too long");
            return false;
        }
        return true;
    }

    Py_ssize_t length(int i) const { return views_[i].len / 8; }

private:
    Py_buffer views_[Most];
    int count_ = 0;
};

inline bool expect(Py_ssize_t nargs, Py_ssize_t wanted) {
    if (nargs == wanted) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "expected %zd arguments", wanted);
    return false;
}

}  // namespace probe

// A METH_FASTCALL entry of a method table.
#define PROBE_FASTCALL(name, function, doc)                                                                            \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function)), METH_FASTCALL, doc}

// The module definition of a test-only module without a type of its own, and
// its init function: PROBE_MODULE(name, methods, doc) at namespace scope.
#define PROBE_MODULE(name, methods, doc)                                                                               \
    namespace {                                                                                                        \
    PyModuleDef name##_definition = probe::module_def(#name, methods, doc);                                            \
    }                                                                                                                  \
    PyMODINIT_FUNC PyInit_##name() {                                                                                   \
        return PyModule_Create(&name##_definition);                                                                    \
    }
