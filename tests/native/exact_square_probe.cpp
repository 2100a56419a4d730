// Test-only module: the kernel's exact squares and squared distances next to
// the same computations with the C library's pow, over buffers of doubles, so
// that they can be compared bit for bit on millions of inputs. Built with
// -fno-builtin-pow so that every library call is a real call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <initializer_list>

#include "squared_distance_paths.hpp"
#include "squared_distances.hpp"
#include "probe_module.hpp"

namespace {

namespace paths = idw::distance_paths;

using Views = probe::DoubleViews<4>;
using probe::expect;

// The function applied to each element is a template argument, so every instantiation is a
// separate function with the fastcall signature that the method table can point to. The first
// buffer is read, the second is written, and both must have the same length.
template <double (*square)(double)>
PyObject* squares(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!expect(nargs, 2)) {
        return nullptr;
    }
    Views views;
    const double* in = views.get(args[0], false);
    // The second buffer is requested only once the first has been obtained, so one null test
    // covers both and the first failure is the one reported.
    double* out = in ? views.get(args[1], true) : nullptr;
    if (out == nullptr) {
        return nullptr;
    }
    if (views.length(0) != views.length(1)) {
        PyErr_SetString(PyExc_ValueError, "lengths differ");
        return nullptr;
    }
    const Py_ssize_t count = views.length(0);
    // The loop touches only raw doubles and no Python objects, so it can run without the GIL. The
    // two macros open and close a brace block, so a return between them would leave the thread
    // without the GIL.
    Py_BEGIN_ALLOW_THREADS for (Py_ssize_t i = 0; i < count; ++i) out[i] = square(in[i]);
    Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

// Makes one accumulation step per element rather than a running total: with acc[i] = 1.0 and in[i]
// = 3.0, out[i] is 10.0, and the next element starts from its own acc value.
template <double (*add_square)(double, double)>
PyObject* sums(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!expect(nargs, 3)) {
        return nullptr;
    }
    Views views;
    const double* acc = views.get(args[0], false);
    const double* in = acc ? views.get(args[1], false) : nullptr;
    double* out = in ? views.get(args[2], true) : nullptr;
    if (out == nullptr) {
        return nullptr;
    }
    if (views.length(0) != views.length(1) || views.length(1) != views.length(2)) {
        PyErr_SetString(PyExc_ValueError, "lengths differ");
        return nullptr;
    }
    const Py_ssize_t count = views.length(0);
    for (Py_ssize_t i = 0; i < count; ++i) {
        out[i] = add_square(acc[i], in[i]);
    }
    Py_RETURN_NONE;
}

// distances(x, xt, d2): d2[j] for the one point x (nx = len(x)) and len(d2) training points.
template <void (*distances)(const double*, const double*, int32_t, int32_t, double*)>
PyObject* distances_of(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The number of training points comes from the length of d2, not from a division of len(xt),
    // so an empty x needs no special case. With 2 values in x and 3 in d2, xt must hold 6.
    if (!expect(nargs, 3)) {
        return nullptr;
    }
    Views views;
    const double* x = views.get(args[0], false);
    const double* xt = x ? views.get(args[1], false) : nullptr;
    double* d2 = xt ? views.get(args[2], true) : nullptr;
    if (d2 == nullptr) {
        return nullptr;
    }
    const Py_ssize_t nx = views.length(0);
    const Py_ssize_t nt = views.length(2);
    // The order of the tests matters: the product is formed only after both factors are known to
    // fit in 32 bits, which keeps it below 2^62 and makes the casts in the call below lossless.
    if (nx > INT32_MAX || nt > INT32_MAX || views.length(1) != nx * nt) {
        PyErr_SetString(PyExc_ValueError, "xt must hold len(x) * len(d2) values");
        return nullptr;
    }
    distances(x, xt, static_cast<int32_t>(nx), static_cast<int32_t>(nt), d2);
    Py_RETURN_NONE;
}

// distances_of_points(nx, x, xt, d2): the squared distances of the len(x) / nx
// points of x against the len(xt) / nx training points, row by row into d2.
PyObject* distances_of_points(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!expect(nargs, 4)) {
        return nullptr;
    }
    // PyLong_AsLong returns -1 both for an error and for a real -1, so the pending exception
    // decides. A real -1 goes on and is rejected by the range test below.
    const long nx = PyLong_AsLong(args[0]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Views views;
    const double* x = views.get(args[1], false);
    const double* xt = x ? views.get(args[2], false) : nullptr;
    double* d2 = xt ? views.get(args[3], true) : nullptr;
    if (d2 == nullptr) {
        return nullptr;
    }
    // nx < 1 is tested first, so that neither remainder can divide by zero.
    if (nx < 1 || views.length(0) % nx != 0 || views.length(1) % nx != 0) {
        PyErr_SetString(PyExc_ValueError, "nx >= 1 must divide len(x) and len(xt)");
        return nullptr;
    }
    // For nx = 2, 6 values in x and 4 in xt, this gives n = 3 points and nt = 2 training points,
    // so d2 must hold 6 values.
    const Py_ssize_t n = views.length(0) / nx;
    const Py_ssize_t nt = views.length(1) / nx;
    if (nx > INT32_MAX || n > INT32_MAX || nt > INT32_MAX || views.length(2) != n * nt) {
        PyErr_SetString(PyExc_ValueError, "d2 must hold len(x) / nx * len(xt) / nx values");
        return nullptr;
    }
    idw::squared_distances_of_points(x, static_cast<int32_t>(n), xt, static_cast<int32_t>(nx), static_cast<int32_t>(nt),
                                     d2);
    Py_RETURN_NONE;
}

double exact(double d) {
    return idw::square_as_library_pow(d);
}
double library(double d) {
    return ::pow(d, 2.0);
}
double exact_sum(double acc, double d) {
    return idw::add_square_as_library_pow(acc, d);
}
// pow rounds the square to a double before the addition rounds again. This is the two-step result
// that exact_sum is compared with.
double library_sum(double acc, double d) {
    return acc + ::pow(d, 2.0);
}

// The reference for the other distance paths. Coordinates are added in ascending k from 0.0;
// floating-point addition is not associative, so another order could change the last bits.
void library_distances(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) {
    for (int32_t j = 0; j < nt; ++j) {
        double sum = 0.0;
        for (int32_t k = 0; k < nx; ++k) {
            // The index is widened before the multiplication because j * nx can exceed 32 bits
            // even when both factors fit: 70000 * 40000 is 2800000000, above 2147483647.
            sum = sum + ::pow(x[k] - xt[static_cast<std::ptrdiff_t>(j) * nx + k], 2.0);
        }
        d2[j] = sum;
    }
}

// Takes this path whatever the CPU offers, so it can also be compared with the others on a machine
// that has AVX2 and FMA.
void one_by_one(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) {
    paths::distances_one_by_one(x, xt, nx, nt, d2);
}

// The CPU is tested at run time because AVX2 code stops with an illegal instruction where it is
// unsupported. After the fallback, a comparison with one_by_one compares that path with itself.
void by_lanes(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) {
    if (idw::cpu_has_avx2_and_fma()) {
        paths::distances_by_lanes(x, xt, nx, nt, d2);
    } else {
        paths::distances_one_by_one(x, xt, nx, nt, d2);
    }
}

// Every point through the path for points whose bounds did not meet, four at a time.
void settled(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) {
    if (!idw::cpu_has_avx2_and_fma()) {
        paths::distances_one_by_one(x, xt, nx, nt, d2);
        return;
    }
    int32_t which[4];
    for (int32_t j = 0; j < nt; j += 4) {
        // The last group may be short: for nt = 6 the second pass has count = 2 and sets only
        // which[0] = 4 and which[1] = 5. The remaining entries hold no valid index, so count must
        // go along with the array.
        const int32_t count = nt - j < 4 ? nt - j : 4;
        for (int32_t l = 0; l < count; ++l) {
            which[l] = j + l;
        }
        paths::settle_four(x, xt, nx, which, count, d2);
    }
}

// Goes through the kernel's own entry point, leaving the choice of path to it.
void chosen(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) {
    idw::squared_distances(x, xt, nx, nt, d2);
}

// The lanes' two candidates for each square, four at a time.
IDW_TARGET_AVX2_FMA void lane_candidates(const double* d, Py_ssize_t count, double* low, double* high) {
    for (Py_ssize_t i = 0; i < count; i += 4) {
        // A short last block is padded with zeros, so the vector load never reads past d. The
        // 32-byte alignment is required by _mm256_load_pd, and likewise by the stores below.
        alignas(32) double in[4] = {0.0, 0.0, 0.0, 0.0};
        for (Py_ssize_t l = 0; l < 4 && i + l < count; ++l) {
            in[l] = d[i + l];
        }
        // hi is an output that the call must be given; only the two candidates are passed on.
        __m256d hi, lower, upper;
        paths::candidates(_mm256_load_pd(in), hi, lower, upper);
        alignas(32) double out_low[4], out_high[4];
        _mm256_store_pd(out_low, lower);
        _mm256_store_pd(out_high, upper);
        // Only lanes backed by input are copied out. With count = 6 the second block writes
        // indices 4 and 5 and drops the two padded lanes.
        for (Py_ssize_t l = 0; l < 4 && i + l < count; ++l) {
            low[i + l] = out_low[l];
            high[i + l] = out_high[l];
        }
    }
}

// candidates(d, low, high): the lanes' lower and upper candidates for the square of each d.
PyObject* candidates(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!expect(nargs, 3)) {
        return nullptr;
    }
    // Raises an error instead of falling back as by_lanes does, since lane_candidates has no
    // scalar counterpart here.
    if (!idw::cpu_has_avx2_and_fma()) {
        PyErr_SetString(PyExc_RuntimeError, "the lanes need AVX2 and FMA");
        return nullptr;
    }
    Views views;
    const double* d = views.get(args[0], false);
    double* low = d ? views.get(args[1], true) : nullptr;
    double* high = low ? views.get(args[2], true) : nullptr;
    if (high == nullptr) {
        return nullptr;
    }
    if (views.length(0) != views.length(1) || views.length(1) != views.length(2)) {
        PyErr_SetString(PyExc_ValueError, "lengths differ");
        return nullptr;
    }
    lane_candidates(d, views.length(0), low, high);
    Py_RETURN_NONE;
}

// flags[j] = 1.0 where the lane path leaves point j to be settled apart, else 0.0.
IDW_TARGET_AVX2_FMA void flag_open_points(const double* x, const double* xt, int32_t nx, int32_t nt, double* flags) {
    for (int32_t j = 0; j < nt; j += 8) {
        const int32_t valid = nt - j < 8 ? nt - j : 8;
        const double* rows[8];
        for (int32_t l = 0; l < 8; ++l) {
            // A short last group repeats its final row, so all eight pointers refer to real data.
            // For nt = 10 the second group holds row 8 once and row 9 seven times.
            rows[l] = xt + static_cast<std::ptrdiff_t>(l < valid ? j + l : j + valid - 1) * nx;
        }
        const int open = paths::open_points(paths::group_bounds(x, rows, nx, valid == 8));
        for (int32_t l = 0; l < valid; ++l) {
            // The shift binds tighter than the mask, so this tests bit l, which belongs to point j
            // + l. If open is 5, the first and third points of the group are flagged. Bits of
            // repeated rows are not looked at.
            flags[j + l] = (open >> l & 1) ? 1.0 : 0.0;
        }
    }
}

// Has the signature of a distance function so that distances_of can wrap it, with the flags
// written where distances would go. When the lanes cannot run, or there are no coordinates, every
// point is reported as open.
void open_points(const double* x, const double* xt, int32_t nx, int32_t nt, double* flags) {
    if (nx >= 1 && idw::cpu_has_avx2_and_fma()) {
        flag_open_points(x, xt, nx, nt, flags);
    } else {
        for (int32_t j = 0; j < nt; ++j) {
            flags[j] = 1.0;
        }
    }
}

// Lets a test tell whether the lane entries run their own path or the fallback, and whether
// candidates can be called at all.
PyObject* has_avx2_fma(PyObject*, PyObject*) {
    return PyBool_FromLong(idw::cpu_has_avx2_and_fma());
}

// Entries built from one template differ only in the function they wrap, so another path needs
// just a matching signature and a row here. The null entry must stay last, because CPython reads
// the table until it meets a null name.
PyMethodDef probe_methods[] = {
    PROBE_FASTCALL("square", squares<exact>, "square(src, dst): dst[i] = the exact square of src[i]"),
    PROBE_FASTCALL("library_square", squares<library>, "library_square(src, dst): dst[i] = pow(src[i], 2.0)"),
    PROBE_FASTCALL("add_square", sums<exact_sum>,
                   "add_square(acc, src, dst): dst[i] = acc[i] + exact square of src[i]"),
    PROBE_FASTCALL("library_add_square", sums<library_sum>,
                   "library_add_square(acc, src, dst): acc[i] + pow(src[i], 2.0)"),
    PROBE_FASTCALL("distances", distances_of<chosen>, "distances(x, xt, d2): the kernel's squared distances"),
    PROBE_FASTCALL("distances_by_lanes", distances_of<by_lanes>, "the lane path (one by one without AVX2 and FMA)"),
    PROBE_FASTCALL("distances_settled", distances_of<settled>,
                   "every point settled four at a time (one by one without AVX2 and FMA)"),
    PROBE_FASTCALL("distances_one_by_one", distances_of<one_by_one>, "the path for CPUs without AVX2 and FMA"),
    PROBE_FASTCALL("library_distances", distances_of<library_distances>, "squared distances with pow for every square"),
    PROBE_FASTCALL("distances_of_points", distances_of_points,
                   "distances_of_points(nx, x, xt, d2): several points at once"),
    PROBE_FASTCALL("candidates", candidates, "candidates(d, low, high): the lanes' two candidates for each square"),
    PROBE_FASTCALL("open_points", distances_of<open_points>,
                   "open_points(x, xt, flags): 1.0 where the lane path leaves a point open"),
    {"has_avx2_fma", has_avx2_fma, METH_NOARGS, "whether the lane paths run here"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PROBE_MODULE(exact_square_probe, probe_methods,
             "Exact squares and squared distances next to the library's, over buffers of doubles.")
