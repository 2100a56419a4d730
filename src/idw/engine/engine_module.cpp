// pelmo.surrogate_models._engine: the batch engine beside the core. Each function
// computes everything it is asked for in one pass per prediction point, without
// the interpreter lock, on as many native threads as the caller allows.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "batch.hpp"
#include "engine_arguments.hpp"
#include "engine_numpy.hpp"
#include "kernel/row_pass.hpp"

namespace idw::engine {

namespace {

constexpr Py_ssize_t kLargestCount = INT32_MAX;

enum Asked : unsigned {
    kWeights = 1,
    kDerivatives = 2,
    kPrediction = 4,
    kGradient = 8,
};

struct Function {
    const char* name;
    unsigned asked;
    bool with_outputs;  // takes yt
};

constexpr Function kWeightsFunction{"weights", kWeights, false};
constexpr Function kDerivativesFunction{"derivatives", kDerivatives, false};
constexpr Function kPredictFunction{"predict", kPrediction, true};
constexpr Function kGradientFunction{"predict_gradient", kGradient, true};
constexpr Function kBothFunction{"predict_with_gradient", kPrediction | kGradient, true};

// Runs on the calling thread between blocks of rows, with the lock released:
// takes it, runs the signal handlers, releases it again.
struct SignalPoll {
    PyThreadState* saved;
};

bool signals_interrupt(void* context) {
    auto* poll = static_cast<SignalPoll*>(context);
    PyEval_RestoreThread(poll->saved);
    const bool raised = PyErr_CheckSignals() < 0;
    poll->saved = PyEval_SaveThread();
    return raised;
}

class Results {
public:
    Results() = default;
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;
    ~Results() {
        for (PyObject* array : arrays_) {
            Py_XDECREF(array);
        }
    }

    // 0, or -1 with an exception set.
    int add(unsigned which, int ndim, const Py_ssize_t* shape) {
        PyObject*& slot = arrays_[index(which)];
        slot = new_float64_array(ndim, shape);
        return slot == nullptr ? -1 : 0;
    }

    double* data(unsigned which) const noexcept {
        PyObject* array = arrays_[index(which)];
        return array == nullptr ? nullptr : float64_data(array);
    }

    // The one result, or a tuple of the prediction and the gradient.
    PyObject* release(unsigned asked) {
        if (asked == (kPrediction | kGradient)) {
            PyObject* pair = PyTuple_Pack(2, arrays_[index(kPrediction)], arrays_[index(kGradient)]);
            return pair;
        }
        PyObject*& slot = arrays_[index(asked)];
        PyObject* result = slot;
        slot = nullptr;
        return result;
    }

private:
    static int index(unsigned which) noexcept { return __builtin_ctz(which); }
    PyObject* arrays_[4] = {nullptr, nullptr, nullptr, nullptr};
};

PyObject* compute(const Function& f, PyObject* args, PyObject* kwargs) {
    static const char* with_outputs_keywords[] = {"xt", "yt", "x", "p", "threads", "scaled", nullptr};
    static const char* keywords[] = {"xt", "x", "p", "threads", "scaled", nullptr};
    PyObject* xt_obj = nullptr;
    PyObject* yt_obj = nullptr;
    PyObject* x_obj = nullptr;
    PyObject* p_obj = nullptr;
    PyObject* threads_obj = nullptr;
    PyObject* scaled_obj = nullptr;
    // The format names the function in the parser's own messages.
    char format[64];
    PyOS_snprintf(format, sizeof format, "%s|$OO:%s", f.with_outputs ? "OOOO" : "OOO", f.name);
    const int parsed =
        f.with_outputs ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(with_outputs_keywords),
                                                     &xt_obj, &yt_obj, &x_obj, &p_obj, &threads_obj, &scaled_obj)
                       : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &xt_obj,
                                                     &x_obj, &p_obj, &threads_obj, &scaled_obj);
    if (!parsed) {
        return nullptr;
    }
    double p = 0.0;
    Py_ssize_t threads = 1;
    if (convert_power(p_obj, f.name, p) < 0 ||
        (threads_obj != nullptr && convert_threads(threads_obj, f.name, threads) < 0)) {
        return nullptr;
    }
    if (scaled_obj != nullptr && !PyBool_Check(scaled_obj)) {
        PyErr_Format(PyExc_TypeError, "%s(): scaled must be True or False, got %.200s", f.name,
                     Py_TYPE(scaled_obj)->tp_name);
        return nullptr;
    }
    const bool scaled = scaled_obj == Py_True;
    MatrixView xt;
    MatrixView yt;
    MatrixView x;
    if (xt.acquire(xt_obj, f.name, "xt") < 0 || (f.with_outputs && yt.acquire(yt_obj, f.name, "yt") < 0) ||
        x.acquire(x_obj, f.name, "x") < 0) {
        return nullptr;
    }
    const Py_ssize_t nt = xt.rows();
    const Py_ssize_t nx = xt.columns();
    const Py_ssize_t n = x.rows();
    const Py_ssize_t ny = f.with_outputs ? yt.columns() : 0;
    if (x.columns() != nx) {
        PyErr_Format(PyExc_ValueError, "%s(): x has %zd coordinates per point but xt has %zd", f.name, x.columns(), nx);
        return nullptr;
    }
    if (f.with_outputs && yt.rows() != nt) {
        PyErr_Format(PyExc_ValueError, "%s(): yt has %zd rows but xt has %zd (one per training point)", f.name,
                     yt.rows(), nt);
        return nullptr;
    }
    if (nt > kLargestCount || nx > kLargestCount) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): xt has shape (%zd, %zd); at most %zd training points of at most %zd coordinates are "
                     "supported",
                     f.name, nt, nx, kLargestCount, kLargestCount);
        return nullptr;
    }

    Results results;
    const Py_ssize_t weights_shape[2] = {n, nt};
    const Py_ssize_t derivatives_shape[3] = {nx, n, nt};
    const Py_ssize_t prediction_shape[2] = {n, ny};
    const Py_ssize_t gradient_shape[3] = {n, nx, ny};
    if (((f.asked & kWeights) && results.add(kWeights, 2, weights_shape) < 0) ||
        ((f.asked & kDerivatives) && results.add(kDerivatives, 3, derivatives_shape) < 0) ||
        ((f.asked & kPrediction) && results.add(kPrediction, 2, prediction_shape) < 0) ||
        ((f.asked & kGradient) && results.add(kGradient, 3, gradient_shape) < 0)) {
        return nullptr;
    }
    // Nothing to write (say, derivatives without coordinates): no row is visited.
    const bool some_output =
        n > 0 && (((f.asked & kWeights) && nt > 0) || ((f.asked & kDerivatives) && nx > 0 && nt > 0) ||
                  ((f.asked & kPrediction) && ny > 0) || ((f.asked & kGradient) && nx > 0 && ny > 0));
    if (!some_output) {
        return results.release(f.asked);
    }
    const auto nt32 = static_cast<int32_t>(nt);
    const auto nx32 = static_cast<int32_t>(nx);
    const RowPass pass(xt.data(), f.with_outputs ? yt.data() : nullptr, nx32, nt32, ny, p,
                       (f.asked & (kDerivatives | kGradient)) != 0, scaled);
    const BatchShape shape{n, nx32, nt32, ny, scaled};
    BatchOutputs out;
    out.weights = results.data(kWeights);
    out.derivatives = results.data(kDerivatives);
    out.prediction = results.data(kPrediction);
    out.gradient = results.data(kGradient);

    // Only the main thread runs signal handlers; elsewhere there is nothing to look for.
    const bool main_thread = _PyOS_IsMainThread() != 0;
    SignalPoll poll{PyEval_SaveThread()};
    const BatchStatus status =
        run_batch(pass, shape, x.data(), out, threads, InterruptPoll{main_thread ? signals_interrupt : nullptr, &poll});
    PyEval_RestoreThread(poll.saved);
    switch (status) {
    case BatchStatus::done:
        return results.release(f.asked);
    case BatchStatus::interrupted:
        return nullptr;  // the handler's exception is pending
    case BatchStatus::out_of_memory:
        return PyErr_NoMemory();
    }
    return nullptr;
}

PyObject* weights(PyObject*, PyObject* args, PyObject* kwargs) {
    return compute(kWeightsFunction, args, kwargs);
}
PyObject* derivatives(PyObject*, PyObject* args, PyObject* kwargs) {
    return compute(kDerivativesFunction, args, kwargs);
}
PyObject* predict(PyObject*, PyObject* args, PyObject* kwargs) {
    return compute(kPredictFunction, args, kwargs);
}
PyObject* predict_gradient(PyObject*, PyObject* args, PyObject* kwargs) {
    return compute(kGradientFunction, args, kwargs);
}
PyObject* predict_with_gradient(PyObject*, PyObject* args, PyObject* kwargs) {
    return compute(kBothFunction, args, kwargs);
}

#ifdef QUELVIN_ENGINE_TEST_HOOKS
PyObject* fail_scratch_allocations(PyObject*, PyObject* args) {
    int count = 0;
    int helpers_only = 0;
    if (!PyArg_ParseTuple(args, "ip", &count, &helpers_only)) {
        return nullptr;
    }
    fail_next_scratch_allocations(count, helpers_only != 0);
    Py_RETURN_NONE;
}
#endif

#define ENGINE_FUNCTION(name, signature, doc)                                                                          \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS,           \
     #name signature "\n--\n\n" doc}

PyMethodDef engine_functions[] = {
    ENGINE_FUNCTION(weights, "($module, xt, x, p, *, threads=1, scaled=False)",
                    "The normalised weights, shape (n, nt): entry (i, j) as PyIDW.compute_jac gives it."),
    ENGINE_FUNCTION(derivatives, "($module, xt, x, p, *, threads=1, scaled=False)",
                    "The derivatives of the weights, shape (nx, n, nt): [k] along coordinate k, each entry as\n"
                    "PyIDW.compute_jac_derivs gives it."),
    ENGINE_FUNCTION(predict, "($module, xt, yt, x, p, *, threads=1, scaled=False)",
                    "The predictions, shape (n, ny): entry (i, c) is the sum over j, in order, of the\n"
                    "rounded products weight(i, j) * yt[j, c], from +0.0."),
    ENGINE_FUNCTION(predict_gradient, "($module, xt, yt, x, p, *, threads=1, scaled=False)",
                    "The gradient of the predictions, shape (n, nx, ny): entry (i, k, c) is the sum over j,\n"
                    "in order, of the rounded products derivative_k(i, j) * yt[j, c], from +0.0."),
    ENGINE_FUNCTION(predict_with_gradient, "($module, xt, yt, x, p, *, threads=1, scaled=False)",
                    "predict() and predict_gradient() from one pass: a tuple of both results."),
#ifdef QUELVIN_ENGINE_TEST_HOOKS
    {"_fail_scratch_allocations", fail_scratch_allocations, METH_VARARGS,
     "Test builds: the next `count` scratch allocations (of helper threads only, if asked) fail."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

#undef ENGINE_FUNCTION

const char kModuleDoc[] =
    "Batch engine of the inverse-distance-weighting core.\n"
    "\n"
    "Each function takes the training inputs xt (nt, nx), for predictions the training\n"
    "outputs yt (nt, ny), the prediction points x (n, nx), all 2-D C-contiguous aligned\n"
    "float64 arrays, the distance power p, and the keywords threads (>= 1) and scaled, and\n"
    "returns new arrays. The squared distances and the powers of each pair are computed once\n"
    "per call and shared by every result and coordinate; the interpreter lock is released\n"
    "while computing, and rows are split over up to `threads` native threads. Results are the\n"
    "same, bit for bit, for every thread count: weights and derivatives are those of\n"
    "PyIDW.compute_jac and compute_jac_derivs, and entry (i, c) of a prediction (or (i, k, c)\n"
    "of a gradient) is the sum over training points j in increasing order, from +0.0, of the\n"
    "rounded products weight * yt[j, c] (or derivative along k * yt[j, c]), one accumulator,\n"
    "no fused multiply-add.\n"
    "\n"
    "scaled=True: a row whose raw weights or slope powers are zero, subnormal or infinite, whose\n"
    "sums, products or derivatives overflow, underflow or go subnormal, or that is an exact hit\n"
    "only because its squares underflowed, is computed in scaled form, in extended precision:\n"
    "weights relative to the nearest training point h (the farthest for p < 0),\n"
    "u_j = (d2_j / d2_h)^(-p/2) in (0, 1], q_j = u_j / sum(u), and sums over outputs shifted by\n"
    "y_h: f = y_h + sum_{j != h} q_j (y_j - y_h), dq_j/dx_k = q_j (a_jk - A_k) with\n"
    "a_jk = -p (x_k - xt_jk) / d2_j and A_k = sum_i q_i a_ik, df/dx_k = sum_{j != h} dq_j/dx_k\n"
    "(y_j - y_h). Weights and prediction, derivatives and gradient are judged apart; rows that\n"
    "stay in the normal range keep the bits of scaled=False. Finite inputs give finite results,\n"
    "and scaling the inputs by c scales the gradient by 1/c up to rounding.\n";

PyModuleDef engine_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "pelmo.surrogate_models._engine",
    .m_doc = kModuleDoc,
    .m_size = -1,
    .m_methods = engine_functions,
};

}  // namespace

}  // namespace idw::engine

PyMODINIT_FUNC PyInit__engine() {
    if (idw::engine::bind_numpy() < 0) {
        return nullptr;
    }
    return PyModule_Create(&idw::engine::engine_module);
}
