// Test-only module: the kernel's powers of squared distances next to the C
// library's pow, over buffers of doubles, and the steps of their proof (the
// approximation hi + lo, the candidate q with its distance t, the lanes left to
// the library), so that they can be checked bit for bit on millions of inputs
// and against exact arithmetic. Built with -fno-builtin-pow so that every
// library call is a real call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>

#include "raw_weight_power_steps.hpp"
#include "raw_weight_powers.hpp"
#include "probe_module.hpp"

namespace {

namespace detail = idw::exact_powers_detail;

using Views = probe::DoubleViews<6>;
using probe::expect;

bool number(PyObject* object, double& value) {
    value = PyFloat_AsDouble(object);
    return !(value == -1.0 && PyErr_Occurred());
}

bool form_argument(PyObject* object, int& form) {
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (value < 0 || value > 8 || idw::RawWeightPowers::form_of(-0.5 * static_cast<double>(value)) != value ||
        value == 0) {
        PyErr_SetString(PyExc_ValueError, "not a form with a shortcut");
        return false;
    }
    form = static_cast<int>(value);
    return true;
}

// weights(p, d2, w): RawWeightPowers(p).weights; w may be d2 itself.
PyObject* weights(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double p;
    if (!expect(nargs, 3) || !number(args[0], p)) {
        return nullptr;
    }
    Views views;
    const bool in_place = args[1] == args[2];
    double* d2 = views.get(args[1], in_place);
    double* w = d2 == nullptr ? nullptr : in_place ? d2 : views.get(args[2], true);
    if (w == nullptr || !views.same_lengths(0)) {
        return nullptr;
    }
    const idw::RawWeightPowers powers(p);
    const int32_t count = views.length(0);
    Py_BEGIN_ALLOW_THREADS;
    powers.weights(d2, w, count);
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

// weights_and_slopes(p, d2, w, g); w may be d2 itself.
PyObject* weights_and_slopes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double p;
    if (!expect(nargs, 4) || !number(args[0], p)) {
        return nullptr;
    }
    Views views;
    const bool in_place = args[1] == args[2];
    double* d2 = views.get(args[1], in_place);
    double* w = d2 == nullptr ? nullptr : in_place ? d2 : views.get(args[2], true);
    double* g = w == nullptr ? nullptr : views.get(args[3], true);
    if (g == nullptr || !views.same_lengths(0)) {
        return nullptr;
    }
    if (g == d2 || g == w) {
        PyErr_SetString(PyExc_ValueError, "g must be a buffer of its own");
        return nullptr;
    }
    const idw::RawWeightPowers powers(p);
    const int32_t count = views.length(0);
    Py_BEGIN_ALLOW_THREADS;
    powers.weights_and_slopes(d2, w, g, count);
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

// single(p, d2, w, g): weight() and slope() one value at a time.
PyObject* single(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double p;
    if (!expect(nargs, 4) || !number(args[0], p)) {
        return nullptr;
    }
    Views views;
    const double* d2 = views.get(args[1], false);
    double* w = d2 == nullptr ? nullptr : views.get(args[2], true);
    double* g = w == nullptr ? nullptr : views.get(args[3], true);
    if (g == nullptr || !views.same_lengths(0)) {
        return nullptr;
    }
    const idw::RawWeightPowers powers(p);
    const int32_t count = views.length(0);
    for (int32_t j = 0; j < count; ++j) {
        w[j] = powers.weight(d2[j]);
        g[j] = powers.slope(d2[j]);
    }
    Py_RETURN_NONE;
}

// library(e, d2, out): out[j] = pow(d2[j], e).
PyObject* library(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double e;
    if (!expect(nargs, 3) || !number(args[0], e)) {
        return nullptr;
    }
    Views views;
    const double* d2 = views.get(args[1], false);
    double* out = d2 == nullptr ? nullptr : views.get(args[2], true);
    if (out == nullptr || !views.same_lengths(0)) {
        return nullptr;
    }
    const int32_t count = views.length(0);
    Py_BEGIN_ALLOW_THREADS;
    for (int32_t j = 0; j < count; ++j) {
        out[j] = ::pow(d2[j], e);
    }
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

// The steps for one block of four d of the given form: the approximation
// (hi, lo) of step 1, the candidate (q, t) of step 2, and whether the fast path
// leaves the lane to the library.
struct Steps {
    double hi[4], lo[4], q[4], t[4];
    bool open[4];
};

template <int Form>
__attribute__((target("avx2,fma"))) void steps_of(const double* in, Steps& s) {
    const __m256d d = _mm256_loadu_pd(in);
    const detail::Bases4 b = detail::bases<Form, 0>(d);
    detail::Pair4 a;
    if constexpr (Form == 1) {
        a = b.h;
    } else if constexpr (Form == 2) {
        a = b.r;
    } else if constexpr (Form == 3) {
        a = detail::product(b.h, b.r);
    } else if constexpr (Form == 4) {
        a = b.r2;
    } else if constexpr (Form == 5) {
        a = detail::product(b.h, b.r2);
    } else if constexpr (Form == 6) {
        a = detail::product(b.r, b.r2);
    } else if constexpr (Form == 7) {
        a = detail::product(b.h, detail::product(b.r, b.r2));
    } else {
        a = detail::square(b.r2);
    }
    const detail::Pair4 c = detail::candidate<Form>(b);
    _mm256_storeu_pd(s.hi, a.hi);
    _mm256_storeu_pd(s.lo, a.lo);
    _mm256_storeu_pd(s.q, c.hi);
    _mm256_storeu_pd(s.t, c.lo);
    double w[4];
    const int open = detail::block<Form, 0>(in, w, nullptr);
    for (int lane = 0; lane < 4; ++lane) {
        s.open[lane] = (open >> lane) & 1;
    }
}

void steps(int form, const double* in, Steps& s) {
    switch (form) {
    case 1:
        return steps_of<1>(in, s);
    case 2:
        return steps_of<2>(in, s);
    case 3:
        return steps_of<3>(in, s);
    case 4:
        return steps_of<4>(in, s);
    case 5:
        return steps_of<5>(in, s);
    case 6:
        return steps_of<6>(in, s);
    case 7:
        return steps_of<7>(in, s);
    default:
        return steps_of<8>(in, s);
    }
}

// proof_steps(form, d, hi, lo, q, t, open): the steps for d^-(form/2); open is
// 1.0 where the fast path leaves d to the library, else 0.0. Needs AVX2 and FMA.
PyObject* proof_steps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!expect(nargs, 7)) {
        return nullptr;
    }
    int form;
    if (!form_argument(args[0], form)) {
        return nullptr;
    }
    if (!idw::cpu_has_avx2_and_fma()) {
        PyErr_SetString(PyExc_RuntimeError, "the fast path needs AVX2 and FMA");
        return nullptr;
    }
    Views views;
    const double* d = views.get(args[1], false);
    double* out[5] = {};
    for (int i = 0; i < 5 && d != nullptr; ++i) {
        if ((out[i] = views.get(args[2 + i], true)) == nullptr) {
            return nullptr;
        }
    }
    if (d == nullptr || !views.same_lengths(0)) {
        return nullptr;
    }
    const int32_t count = views.length(0);
    for (int32_t j = 0; j < count; j += 4) {
        double block[4] = {1.0, 1.0, 1.0, 1.0};
        const int32_t lanes = count - j < 4 ? count - j : 4;
        for (int32_t k = 0; k < lanes; ++k) {
            block[k] = d[j + k];
        }
        Steps s;
        steps(form, block, s);
        for (int32_t k = 0; k < lanes; ++k) {
            out[0][j + k] = s.hi[k];
            out[1][j + k] = s.lo[k];
            out[2][j + k] = s.q[k];
            out[3][j + k] = s.t[k];
            out[4][j + k] = s.open[k] ? 1.0 : 0.0;
        }
    }
    Py_RETURN_NONE;
}

// exponents(p): (e, e - 1) as RawWeightPowers(p) has them.
PyObject* exponents(PyObject*, PyObject* arg) {
    double p;
    if (!number(arg, p)) {
        return nullptr;
    }
    const idw::RawWeightPowers powers(p);
    return Py_BuildValue("(dd)", powers.exponent(), powers.slope_exponent());
}

PyObject* has_avx2_fma(PyObject*, PyObject*) {
    return PyBool_FromLong(idw::cpu_has_avx2_and_fma());
}

// The ranges of d (2^-L to 2^L) of the narrow and the wide band for a form.
PyObject* ranges(PyObject*, PyObject* arg) {
    int form;
    if (!form_argument(arg, form)) {
        return nullptr;
    }
    int narrow = 0;
    int wide = 0;
    switch (form) {
    case 1:
        narrow = detail::Range<1>::narrow, wide = detail::Range<1>::wide;
        break;
    case 2:
        narrow = detail::Range<2>::narrow, wide = detail::Range<2>::wide;
        break;
    case 3:
        narrow = detail::Range<3>::narrow, wide = detail::Range<3>::wide;
        break;
    case 4:
        narrow = detail::Range<4>::narrow, wide = detail::Range<4>::wide;
        break;
    case 5:
        narrow = detail::Range<5>::narrow, wide = detail::Range<5>::wide;
        break;
    case 6:
        narrow = detail::Range<6>::narrow, wide = detail::Range<6>::wide;
        break;
    case 7:
        narrow = detail::Range<7>::narrow, wide = detail::Range<7>::wide;
        break;
    default:
        narrow = detail::Range<8>::narrow, wide = detail::Range<8>::wide;
        break;
    }
    return Py_BuildValue("(ii)", narrow, wide);
}

PyMethodDef probe_methods[] = {
    PROBE_FASTCALL("weights", weights, "weights(p, d2, w): RawWeightPowers(p).weights (w may be d2)"),
    PROBE_FASTCALL("weights_and_slopes", weights_and_slopes, "weights_and_slopes(p, d2, w, g) (w may be d2)"),
    PROBE_FASTCALL("single", single, "single(p, d2, w, g): weight() and slope() value by value"),
    PROBE_FASTCALL("library", library, "library(e, d2, out): out[j] = pow(d2[j], e)"),
    PROBE_FASTCALL("proof_steps", proof_steps, "proof_steps(form, d, hi, lo, q, t, open): the steps of the proof"),
    {"exponents", exponents, METH_O, "exponents(p): (e, e - 1) of RawWeightPowers(p)"},
    {"has_avx2_fma", has_avx2_fma, METH_NOARGS, "whether the fast path runs here"},
    {"ranges", ranges, METH_O, "ranges(form): L of the narrow and the wide band"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PROBE_MODULE(exact_powers_probe, probe_methods,
             "The kernel's powers of squared distances next to the library's, over buffers of doubles.")
