// Test-only module: the vectorised general power next to the C library's pow,
// over buffers of doubles, and the steps of its proof (the double-double log,
// the product with the exponent, the double-double exp with its rounding test)
// one by one, so that they can be checked bit for bit on millions of inputs and
// against exact arithmetic. Built as the kernel is (-fno-builtin-pow, no
// contraction).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>

#include "general_pow.hpp"
#include "general_pow_steps.hpp"
#include "probe_module.hpp"

namespace {

namespace detail = idw::general_pow_detail;

using Views = probe::DoubleViews<8>;
using probe::expect;

// PyFloat_AsDouble returns -1.0 both for a real -1.0 and for failure, so only -1.0 with an
// exception pending counts as failure. An exponent of -1.0 therefore passes.
bool number(PyObject* object, double& value) {
    value = PyFloat_AsDouble(object);
    return !(value == -1.0 && PyErr_Occurred());
}

// Must come before any call of the block functions below: they are compiled for AVX2 and FMA,
// whatever the processor at hand. powers and pairs do without it, since they report a path not
// taken as False instead of raising.
bool fast_path_here() {
    if (!idw::general_powers_available()) {
        PyErr_SetString(PyExc_RuntimeError, "the vectorised path does not run here");
        return false;
    }
    return true;
}

// Views of args[first...first + N - 1], the first read-only, all of one length.
template <int N>
bool views_of(Views& views, PyObject* const* args, int first, double* (&out)[N]) {
    for (int i = 0; i < N; ++i) {
        // Views already taken when a later one fails are released by the destructor of the
        // caller's Views, so there is nothing to undo here.
        if ((out[i] = views.get(args[first + i], i != 0)) == nullptr) {
            return false;
        }
    }
    // Compares from view 0 of the whole set, not from args[first], so views has to be empty when
    // this function is entered.
    return views.same_lengths(0);
}

// powers(e, d2, w) -> whether the path took it (else w is untouched).
PyObject* powers(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double e;
    if (!expect(nargs, 3) || !number(args[0], e)) {
        return nullptr;
    }
    Views views;
    // With the same object given twice, one writable view serves as both input and output and the
    // two pointers are equal. Otherwise d2 is asked for read-only, so an immutable buffer will do.
    const bool in_place = args[1] == args[2];
    double* d2 = views.get(args[1], in_place);
    // w stays null once d2 has failed, so no second buffer is requested while an exception is
    // pending.
    double* w = d2 == nullptr ? nullptr : in_place ? d2 : views.get(args[2], true);
    if (w == nullptr || !views.same_lengths(0)) {
        return nullptr;
    }
    bool taken;
    Py_BEGIN_ALLOW_THREADS;
    // The narrowing is lossless because same_lengths has refused more than INT32_MAX doubles. The
    // buffers stay exported through views while the interpreter lock is released.
    taken = idw::general_powers(d2, w, static_cast<int32_t>(views.length(0)), e);
    Py_END_ALLOW_THREADS;
    return PyBool_FromLong(taken);
}

// pairs(e, e1, d2, w, g) -> whether the path took it.
PyObject* pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double e, e1;
    if (!expect(nargs, 5) || !number(args[0], e) || !number(args[1], e1)) {
        return nullptr;
    }
    Views views;
    const bool in_place = args[2] == args[3];
    double* d2 = views.get(args[2], in_place);
    double* w = d2 == nullptr ? nullptr : in_place ? d2 : views.get(args[3], true);
    double* g = w == nullptr ? nullptr : views.get(args[4], true);
    if (g == nullptr || !views.same_lengths(0)) {
        return nullptr;
    }
    // The two results need separate arrays: with g at w one power would overwrite the other. Start
    // addresses are compared rather than objects, so two different views that begin at the same
    // double are refused too.
    if (g == d2 || g == w) {
        PyErr_SetString(PyExc_ValueError, "g must be a buffer of its own");
        return nullptr;
    }
    bool taken;
    Py_BEGIN_ALLOW_THREADS;
    taken = idw::general_power_pairs(d2, w, g, static_cast<int32_t>(views.length(0)), e, e1);
    Py_END_ALLOW_THREADS;
    return PyBool_FromLong(taken);
}

// library(e, d2, out): out[j] = pow(d2[j], e).
PyObject* library(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double e;
    if (!expect(nargs, 3) || !number(args[0], e)) {
        return nullptr;
    }
    Views views;
    double* v[2];
    if (!views_of<2>(views, args, 1, v)) {
        return nullptr;
    }
    const Py_ssize_t count = views.length(0);
    Py_BEGIN_ALLOW_THREADS;
    for (Py_ssize_t j = 0; j < count; ++j) {
        // Element by element with no filter on d2, so zeros, negatives and NaNs also get the C
        // library's own answer.
        v[1][j] = ::pow(v[0][j], e);
    }
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

// Block j of four inputs into block, the last padded with pad; the lanes in use.
Py_ssize_t load_block(Py_ssize_t count, const double* in, Py_ssize_t j, double pad, double* block) {
    // Needs j < count. With count 10 and j 8, two lanes are in use and lanes 2 and 3 receive pad,
    // so nothing is read beyond the input.
    const Py_ssize_t lanes = count - j < 4 ? count - j : 4;
    for (Py_ssize_t k = 0; k < 4; ++k) {
        block[k] = k < lanes ? in[j + k] : pad;
    }
    return lanes;
}

// log(x, hi, lo): the double-double log of positive normal finite x.
__attribute__((target("avx2,fma"))) void log_blocks(Py_ssize_t count, double* const* v) {
    for (Py_ssize_t j = 0; j < count; j += 4) {
        // The aligned loads and stores need 32-byte alignment, which the callers' buffers need not
        // have; hence the local arrays.
        alignas(32) double block[4];
        // The padding is 1.0 because log_dd takes positive normal values only; zeros in the unused
        // lanes would break that.
        const Py_ssize_t lanes = load_block(count, v[0], j, 1.0, block);
        const detail::Dd4 l = detail::log_dd(_mm256_load_pd(block));
        alignas(32) double hi[4], lo[4];
        _mm256_store_pd(hi, l.hi);
        _mm256_store_pd(lo, l.lo);
        // Copies the lanes in use only, so a last partial block doesn't write beyond the ends of
        // hi and lo.
        for (Py_ssize_t k = 0; k < lanes; ++k) {
            v[1][j + k] = hi[k];
            v[2][j + k] = lo[k];
        }
    }
}

// Hides the C library's log inside this unnamed namespace, as exp below hides its namesake, so the
// unqualified name in the method table means this function. x is not checked for being positive
// and normal: that is up to the test.
PyObject* log(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    Views views;
    double* v[3];
    if (!expect(nargs, 3) || !fast_path_here() || !views_of<3>(views, args, 0, v)) {
        return nullptr;
    }
    log_blocks(views.length(0), v);
    Py_RETURN_NONE;
}

// exp(zh, zl, q, t, scale, accepted): the candidate of exp(zh + zl) for |zh| <= 709.
__attribute__((target("avx2,fma"))) void exp_blocks(Py_ssize_t count, double* const* v) {
    for (Py_ssize_t j = 0; j < count; j += 4) {
        alignas(32) double zh[4], zl[4];
        const Py_ssize_t lanes = load_block(count, v[0], j, 0.0, zh);
        // The lane count is the same as for zh, so the result is dropped. A padded lane holds the
        // pair (0, 0), which lies within the permitted range of zh.
        load_block(count, v[1], j, 0.0, zl);
        const detail::Candidate4 c = detail::exp_candidate({_mm256_load_pd(zh), _mm256_load_pd(zl)});
        alignas(32) double out[4][4];
        _mm256_store_pd(out[0], c.q);
        _mm256_store_pd(out[1], c.t);
        _mm256_store_pd(out[2], detail::scale_of(c));
        // The comparison mask is all ones or all zeros in a lane. Masking the bits of 1.0 with it
        // yields 1.0 or 0.0, whereas an all-ones lane stored as it is would read as a NaN.
        _mm256_store_pd(out[3], _mm256_and_pd(c.accepted, _mm256_set1_pd(1.0)));
        for (Py_ssize_t k = 0; k < lanes; ++k) {
            for (int i = 0; i < 4; ++i) {
                // The rows of out follow the order of the output arguments: row 0 (q) goes to
                // v[2], row 3 (accepted) to v[5].
                v[2 + i][j + k] = out[i][k];
            }
        }
    }
}

PyObject* exp(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    Views views;
    double* v[6];
    // views_of takes only the first buffer read-only, so zl has to be writable although it is just
    // an input.
    if (!expect(nargs, 6) || !fast_path_here() || !views_of<6>(views, args, 0, v)) {
        return nullptr;
    }
    exp_blocks(views.length(0), v);
    Py_RETURN_NONE;
}

// steps(e, d, zh, zl, q, t, scale, settled): z = e ln d as the path has it,
// the candidate of its exp and whether the path settles the lane itself (1.0)
// or leaves it to the library (0.0); for any d.
__attribute__((target("avx2,fma"))) void step_blocks(double e, Py_ssize_t count, double* const* v) {
    const __m256d y = _mm256_set1_pd(e);
    for (Py_ssize_t j = 0; j < count; j += 4) {
        alignas(32) double block[4];
        const Py_ssize_t lanes = load_block(count, v[0], j, 1.0, block);
        const __m256d d = _mm256_load_pd(block);
        const __m256d usable_x = detail::normal_positive(d);
        // Lanes whose d is not usable take the log of 1.0 instead, which keeps log_dd within its
        // domain for any d. The zh and zl reported for such a lane thus belong to 1.0, not to d.
        const detail::Dd4 l = detail::log_dd(_mm256_blendv_pd(_mm256_set1_pd(1.0), d, usable_x));
        const detail::Dd4 z = detail::scaled(y, l);
        // A lane goes on to the exp with its own z only if d is usable and z.hi is covered; the
        // others enter exp_candidate as (0, 0), so their q, t and scale are those of exp(0).
        const __m256d usable = _mm256_and_pd(usable_x, detail::covered(z.hi));
        const __m256d zero = _mm256_setzero_pd();
        const detail::Candidate4 c =
            detail::exp_candidate({_mm256_blendv_pd(zero, z.hi, usable), _mm256_blendv_pd(zero, z.lo, usable)});
        // Only settled is used from here. It comes from the path's own function, given the same
        // log and mask, while z and c are worked out above to make the intermediate values
        // visible.
        const detail::Power4 p = detail::power_from_log(l, usable_x, y);
        alignas(32) double out[6][4];
        _mm256_store_pd(out[0], z.hi);
        _mm256_store_pd(out[1], z.lo);
        _mm256_store_pd(out[2], c.q);
        _mm256_store_pd(out[3], c.t);
        _mm256_store_pd(out[4], detail::scale_of(c));
        _mm256_store_pd(out[5], _mm256_and_pd(p.settled, _mm256_set1_pd(1.0)));
        for (Py_ssize_t k = 0; k < lanes; ++k) {
            for (int i = 0; i < 6; ++i) {
                v[1 + i][j + k] = out[i][k];
            }
        }
    }
}

PyObject* steps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double e;
    Views views;
    double* v[7];
    // e is args[0], so the seven buffers start at args[1]: d lands in v[0] and the six outputs in
    // v[1] to v[6], as step_blocks expects.
    if (!expect(nargs, 8) || !number(args[0], e) || !fast_path_here() || !views_of<7>(views, args, 1, v)) {
        return nullptr;
    }
    step_blocks(e, views.length(0), v);
    Py_RETURN_NONE;
}

// one_lane(e, e1, d, w, g, lane, filler): pow(d[j], e) and pow(d[j], e1) with
// d[j] alone in the given lane (0 to tables()["lanes"] - 1) of those the path
// takes at once, the other lanes holding filler, settled as the path settles it.
__attribute__((target("avx2,fma"))) void one_lane_eights(double e, double e1, int lane, double filler, Py_ssize_t count,
                                                         double* const* v) {
    const __m256d y = _mm256_set1_pd(e);
    const __m256d y1 = _mm256_set1_pd(e1);
    for (Py_ssize_t j = 0; j < count; ++j) {
        alignas(32) double in[detail::kLanes];
        // Refilled for every j, so that no earlier d remains in a lane and the result depends on
        // d[j], lane and filler alone.
        for (double& x : in) {
            x = filler;
        }
        in[lane] = v[0][j];
        alignas(32) double w[detail::kLanes], g[detail::kLanes];
        // A set bit in open marks a result left to the library: bit lane for the power e, bit
        // kSlopeBits + lane for e1. For lane 3 those are bits 3 and kSlopeBits + 3; the bits of
        // the filler lanes are ignored.
        const int open = detail::lane_blocks<true>(in, w, g, y, y1);
        v[1][j] = (open >> lane) & 1 ? ::pow(v[0][j], e) : w[lane];
        v[2][j] = (open >> (detail::kSlopeBits + lane)) & 1 ? ::pow(v[0][j], e1) : g[lane];
    }
}

PyObject* one_lane(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double e, e1, filler;
    if (!expect(nargs, 7) || !number(args[0], e) || !number(args[1], e1) || !number(args[6], filler) ||
        !fast_path_here()) {
        return nullptr;
    }
    // A genuine -1 gets past the error test, as no exception is pending, and is then refused by
    // the range check.
    const long lane = PyLong_AsLong(args[5]);
    if (lane == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    // lane indexes the arrays of kLanes doubles and is a shift count in one_lane_eights, so it has
    // to be in range before that call.
    if (lane < 0 || lane >= detail::kLanes) {
        PyErr_SetString(PyExc_ValueError, "lane out of range");
        return nullptr;
    }
    Views views;
    double* v[3];
    if (!views_of<3>(views, args, 2, v)) {
        return nullptr;
    }
    const Py_ssize_t count = views.length(0);
    Py_BEGIN_ALLOW_THREADS;
    one_lane_eights(e, e1, static_cast<int>(lane), filler, count, v);
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

PyObject* float_list(const double* values, Py_ssize_t count) {
    PyObject* list = PyList_New(count);
    for (Py_ssize_t i = 0; list != nullptr && i < count; ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) {
            // Dropping a partly filled list is fine, since PyList_New leaves the remaining slots
            // null. Py_CLEAR also nulls list, which ends up as the return value with the exception
            // still set.
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// Takes over the reference to value, on failure too; the dictionary holds its own. A null value
// counts as failure, so a constructor's result can be passed in directly and its exception
// survives.
bool set_item(PyObject* dict, const char* name, PyObject* value) {
    const bool ok = value != nullptr && PyDict_SetItemString(dict, name, value) == 0;
    Py_XDECREF(value);
    return ok;
}

// tables(): the kernel's constants, for the tests to check against exact arithmetic.
PyObject* tables(PyObject*, PyObject*) {
    struct Named {
        const char* name;
        double value;
    };
    const Named named[] = {
        {"kLn2Hi", detail::kLn2Hi},
        {"kLn2Lo", detail::kLn2Lo},
        {"kStepsPerLn2", detail::kStepsPerLn2},
        {"kLn2StepHi", detail::kLn2StepHi},
        {"kLn2StepLo", detail::kLn2StepLo},
        {"kLog1pTerm3", detail::kLog1pTerm3},
        {"kLog1pTerm4", detail::kLog1pTerm4},
        {"kLog1pTerm5", detail::kLog1pTerm5},
        {"kLog1pTerm6", detail::kLog1pTerm6},
        {"kLog1pTerm7", detail::kLog1pTerm7},
        {"kLog1pTerm8", detail::kLog1pTerm8},
        {"kLog1pTerm9", detail::kLog1pTerm9},
        {"kExpTerm3", detail::kExpTerm3},
        {"kExpTerm4", detail::kExpTerm4},
        {"kExpTerm5", detail::kExpTerm5},
        {"kExpTerm6", detail::kExpTerm6},
        {"kExpTerm7", detail::kExpTerm7},
        {"accept_base", detail::kAcceptBase},
        {"accept_slope", detail::kAcceptSlope},
        {"lowest_log_power", detail::kLowestLogPower},
        {"highest_log_power", detail::kHighestLogPower},
        {"largest_exponent", detail::kLargestExponent},
        {"smallest_exponent", detail::kSmallestExponent},
    };
    PyObject* dict = PyDict_New();
    bool ok = dict != nullptr;
    for (const Named& n : named) {
        // Once ok is false the right-hand side is no longer evaluated, so no further object is
        // created while an exception is pending.
        ok = ok && set_item(dict, n.name, PyFloat_FromDouble(n.value));
    }
    // Both tables are flattened row by row: with four doubles to a row of log_table, row 2, column
    // 3 is item 11; with two to a row of exp_table, row 5, column 1 is item 11.
    ok = ok && set_item(dict, "log_table", float_list(&detail::kLogTable[0][0], detail::kLogBuckets * 4)) &&
         set_item(dict, "exp_table", float_list(&detail::kExpTable[0][0], detail::kExpSteps * 2)) &&
         set_item(dict, "kLogOffset", PyLong_FromUnsignedLongLong(detail::kLogOffset)) &&
         set_item(dict, "kLogIndexShift", PyLong_FromLong(detail::kLogIndexShift)) &&
         set_item(dict, "lanes", PyLong_FromLong(detail::kLanes));
    if (!ok) {
        // dict may be null here, if PyDict_New itself failed, hence the X form.
        Py_XDECREF(dict);
        return nullptr;
    }
    return dict;
}

// Asks the same question as fast_path_here but answers False instead of raising.
PyObject* has_fast_path(PyObject*, PyObject*) {
    return PyBool_FromLong(idw::general_powers_available());
}

// The PROBE_FASTCALL entries receive a bare argument array and its count, so each of those
// functions must check the count with expect before it touches args. For the METH_NOARGS entries
// the interpreter does that.
PyMethodDef probe_methods[] = {
    PROBE_FASTCALL("powers", powers, "powers(e, d2, w) -> taken: the vectorised pow(d2, e) (w may be d2)"),
    PROBE_FASTCALL("pairs", pairs, "pairs(e, e1, d2, w, g) -> taken: pow(d2, e) and pow(d2, e1) from one log"),
    PROBE_FASTCALL("library", library, "library(e, d2, out): out[j] = pow(d2[j], e)"),
    PROBE_FASTCALL("log", log, "log(x, hi, lo): the double-double log"),
    PROBE_FASTCALL("exp", exp, "exp(zh, zl, q, t, scale, accepted): the exp's candidate and rounding test"),
    PROBE_FASTCALL("steps", steps, "steps(e, d, zh, zl, q, t, scale, settled): every step for pow(d, e)"),
    PROBE_FASTCALL("one_lane", one_lane, "one_lane(e, e1, d, w, g, lane, filler): each d alone in one lane of eight"),
    {"tables", tables, METH_NOARGS, "the constants of the vectorised path"},
    {"has_fast_path", has_fast_path, METH_NOARGS, "whether the vectorised path runs here"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Stands outside the unnamed namespace because it also defines PyInit_general_pow_probe, which
// needs external linkage for the import to find it.
PROBE_MODULE(general_pow_probe, probe_methods,
             "The vectorised general power next to the library's, and the steps of its proof.")
