// Benchmark-only module: the least work the kernel's operations must do, for
// comparison. Per (prediction, training) pair: nx terms of the squared
// distance, each a difference, a product and an addition chained through one
// accumulator, then the library pow calls the results need (one for the weight
// matrix, two for its derivative). Built with -fno-builtin-pow so that the
// powers are real library calls.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstddef>

#include "double_view.hpp"

namespace {

using bench::View;

// floor(nx, nt, n, p, x, xt, out, powers): powers is 1 (weights) or 2 (derivatives).
PyObject* floor_work(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 8) {
        PyErr_SetString(PyExc_TypeError, "floor(nx, nt, n, p, x, xt, out, powers)");
        return nullptr;
    }
    const long nx = PyLong_AsLong(args[0]);
    const long nt = PyLong_AsLong(args[1]);
    const long n = PyLong_AsLong(args[2]);
    const double p = PyFloat_AsDouble(args[3]);
    const long powers = PyLong_AsLong(args[7]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    View xv, xtv, outv;
    const double* x = xv.get(args[4], false);
    const double* xt = x ? xtv.get(args[5], false) : nullptr;
    double* out = xt ? outv.get(args[6], true) : nullptr;
    if (out == nullptr) {
        return nullptr;
    }
    if (xv.length() < n * nx || xtv.length() < nt * nx || outv.length() < 2 * nt) {
        PyErr_SetString(PyExc_ValueError, "arrays too short");
        return nullptr;
    }
    const double e = (-p) * 0.5;
    const double e1 = e - 1.0;
    for (long i = 0; i < n; ++i) {
        const double* xi = x + i * nx;
        for (long j = 0; j < nt; ++j) {
            const double* tj = xt + j * nx;
            double d2 = 0.0;
            for (long k = 0; k < nx; ++k) {
                const double diff = xi[k] - tj[k];
                d2 = d2 + diff * diff;
            }
            out[j] = ::pow(d2, e);
            if (powers == 2) {
                out[nt + j] = ::pow(d2, e1);
            }
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"floor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&floor_work)), METH_FASTCALL,
     "floor(nx, nt, n, p, x, xt, out, powers): the least work per pair"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_probe", "The least work of the kernel's operations.", -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_floor_probe() {
    return PyModule_Create(&module);
}
