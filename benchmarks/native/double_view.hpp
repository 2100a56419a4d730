// A view of a C-contiguous buffer of native doubles, for the benchmarks' modules;
// released when it goes out of scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace bench {

struct View {
    Py_buffer buffer{};
    bool held = false;
    ~View() {
        if (held) {
            PyBuffer_Release(&buffer);
        }
    }
    double* get(PyObject* object, bool writable) {
        if (PyObject_GetBuffer(object, &buffer, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0)) <
            0) {
            return nullptr;
        }
        held = true;
        if (buffer.itemsize != 8 || buffer.format == nullptr || buffer.format[0] != 'd') {
            PyErr_SetString(PyExc_TypeError, "buffers must hold native doubles");
            return nullptr;
        }
        return static_cast<double*>(buffer.buf);
    }
    Py_ssize_t length() const { return buffer.len / 8; }
};

}  // namespace bench
