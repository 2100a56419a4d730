// Test-only module: applies the kernel's exact square and the C library's
// pow(d, 2.0) elementwise over buffers of doubles, so that both can be compared
// bit for bit on millions of inputs. Built with -fno-builtin-pow so that the
// library call is a real call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <initializer_list>

#include "exact_square.hpp"

namespace {

// Views src (read) and dst (written), both C-contiguous doubles of one length.
struct BufferPair {
    Py_buffer src{};
    Py_buffer dst{};
    bool have_src = false;
    bool have_dst = false;

    ~BufferPair() {
        if (have_dst) PyBuffer_Release(&dst);
        if (have_src) PyBuffer_Release(&src);
    }

    int acquire(PyObject* const* args, Py_ssize_t nargs) {
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError, "expected (src, dst)");
            return -1;
        }
        if (PyObject_GetBuffer(args[0], &src, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return -1;
        have_src = true;
        if (PyObject_GetBuffer(args[1], &dst, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) return -1;
        have_dst = true;
        for (const Py_buffer* view : {&src, &dst}) {
            if (view->itemsize != 8 || view->format == nullptr || view->format[0] != 'd' || view->format[1] != '\0') {
                PyErr_SetString(PyExc_TypeError, "buffers must hold native doubles");
                return -1;
            }
        }
        if (src.len != dst.len) {
            PyErr_SetString(PyExc_ValueError, "src and dst differ in length");
            return -1;
        }
        return 0;
    }

    Py_ssize_t count() const { return src.len / 8; }
    const double* in() const { return static_cast<const double*>(src.buf); }
    double* out() const { return static_cast<double*>(dst.buf); }
};

template <double (*square)(double)>
PyObject* apply(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    BufferPair views;
    if (views.acquire(args, nargs) < 0) return nullptr;
    const double* in = views.in();
    double* out = views.out();
    const Py_ssize_t count = views.count();
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t i = 0; i < count; ++i) {
        out[i] = square(in[i]);
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

double exact(double d) { return idw::square_as_library_pow(d); }
double library(double d) { return ::pow(d, 2.0); }

PyMethodDef probe_methods[] = {
    {"square", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&apply<exact>)), METH_FASTCALL,
     "square(src, dst): dst[i] = the kernel's exact square of src[i]"},
    {"library_square", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&apply<library>)), METH_FASTCALL,
     "library_square(src, dst): dst[i] = pow(src[i], 2.0) from the C library"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    "exact_square_probe",
    "Elementwise exact square and library square over buffers of doubles.",
    -1,
    probe_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit_exact_square_probe() { return PyModule_Create(&probe_module); }
