// Benchmark-only module: the kernel's squared distances, timed in C over many
// prediction points, next to the same sums with the library's pow for every
// square and with plain products (not the kernel's bits; the floor of the work).
// Built once per kernel source tree, with DISTANCE_TERMS_MODULE naming the
// module, so that trees of two revisions can be timed in one process.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "squared_distances.hpp"

#include "double_view.hpp"

#ifndef DISTANCE_TERMS_MODULE
#error "DISTANCE_TERMS_MODULE must name the module"
#endif
#define DISTANCE_TERMS_STRING2(name) #name
#define DISTANCE_TERMS_STRING(name) DISTANCE_TERMS_STRING2(name)
#define DISTANCE_TERMS_INIT2(name) PyInit_##name
#define DISTANCE_TERMS_INIT(name) DISTANCE_TERMS_INIT2(name)

namespace {

using Distances = void (*)(const double*, const double*, int32_t, int32_t, double*);

void library_distances(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) noexcept {
    for (int32_t j = 0; j < nt; ++j) {
        double sum = 0.0;
        for (int32_t k = 0; k < nx; ++k) {
            sum = sum + ::pow(x[k] - xt[static_cast<std::ptrdiff_t>(j) * nx + k], 2.0);
        }
        d2[j] = sum;
    }
}

void product_distances(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) noexcept {
    for (int32_t j = 0; j < nt; ++j) {
        double sum = 0.0;
        for (int32_t k = 0; k < nx; ++k) {
            const double d = x[k] - xt[static_cast<std::ptrdiff_t>(j) * nx + k];
            sum = sum + d * d;
        }
        d2[j] = sum;
    }
}

using bench::View;

// The time of `run` for each prediction point of x, or (which == 3) of the
// points-at-once form over all of them.
double time_points(long which, const double* x, Py_ssize_t points, const double* xt, int32_t nx, int32_t nt,
                   double* d2) noexcept {
    const Distances run = which == 0 ? idw::squared_distances : which == 1 ? library_distances : product_distances;
    const auto start = std::chrono::steady_clock::now();
    if (which == 3) {
#ifdef DISTANCE_TERMS_POINTS
        idw::squared_distances_of_points(x, static_cast<int32_t>(points), xt, nx, nt, d2);
#endif
    } else {
        for (Py_ssize_t i = 0; i < points; ++i) {
            run(x + i * nx, xt, nx, nt, d2);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// seconds(which, nx, x, xt, d2): one call per prediction point of x (len(x) / nx
// of them) against the rows of xt (len(xt) / nx); which is 0 for the kernel, 1
// for the library's pow, 2 for plain products, d2 holding a row; 3 (with
// DISTANCE_TERMS_POINTS, for a kernel that has it) for squared_distances_of_points
// over all the points at once, d2 holding a row per point.
PyObject* seconds(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "seconds(which, nx, x, xt, d2)");
        return nullptr;
    }
    const long which = PyLong_AsLong(args[0]);
    const long nx = PyLong_AsLong(args[1]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    View xv, xtv, d2v;
    const double* x = xv.get(args[2], false);
    const double* xt = x ? xtv.get(args[3], false) : nullptr;
    double* d2 = xt ? d2v.get(args[4], true) : nullptr;
    if (d2 == nullptr) {
        return nullptr;
    }
#ifdef DISTANCE_TERMS_POINTS
    const long kinds = 4;
#else
    const long kinds = 3;
#endif
    if (which < 0 || which >= kinds || nx < 1 || nx > INT32_MAX || xv.length() % nx != 0 || xtv.length() % nx != 0) {
        PyErr_SetString(PyExc_ValueError, "which in 0..2 (3 where built), nx >= 1 dividing len(x) and len(xt)");
        return nullptr;
    }
    const Py_ssize_t points = xv.length() / nx;
    const Py_ssize_t nt = xtv.length() / nx;
    if (nt > INT32_MAX || points > INT32_MAX || d2v.length() != (which == 3 ? points * nt : nt)) {
        PyErr_SetString(PyExc_ValueError, "d2 must hold a row of len(xt) / nx (a row per point for 3)");
        return nullptr;
    }
    PyThreadState* state = PyEval_SaveThread();
    const double spent = time_points(which, x, points, xt, static_cast<int32_t>(nx), static_cast<int32_t>(nt), d2);
    PyEval_RestoreThread(state);
    return PyFloat_FromDouble(spent);
}

PyMethodDef methods[] = {
    {"seconds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&seconds)), METH_FASTCALL,
     "seconds(which, nx, x, xt, d2): time of the squared distances of every point of x (0 kernel, 1 pow, 2 products)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, DISTANCE_TERMS_STRING(DISTANCE_TERMS_MODULE),
                      "The kernel's squared distances, timed.", -1, methods};

}  // namespace

PyMODINIT_FUNC DISTANCE_TERMS_INIT(DISTANCE_TERMS_MODULE)() {
    return PyModule_Create(&module);
}
