// pelmo.surrogate_models._engine: the batch engine beside the core. Each function
// computes everything it is asked for in one pass per prediction point, without
// the interpreter lock, on as many native threads as the caller allows.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "batch.hpp"
#include "binding/py_ref.hpp"
#include "engine_arguments.hpp"
#include "engine_numpy.hpp"
#include "kernel/row_pass.hpp"
#include "local_rows.hpp"

namespace idw::engine {

namespace {

// Both nt and nx are checked against this before compute() narrows them to int32_t; n and ny stay
// Py_ssize_t and have no such limit.
constexpr Py_ssize_t kLargestCount = INT32_MAX;

// The most threads "all cores" stands for (threadpoolctl sets it; 0: no limit
// set). Process-wide like the pool; the engine itself takes the `threads` it
// is given, and the estimator reads this for n_jobs < 0.
std::atomic<int> thread_limit{0};

// What each module object keeps: the interpreter's own objects, so that a
// module per interpreter needs nothing process-wide besides the pool.
struct EngineState {
    // Owned references, filled by engine_exec() and handed to bind_arguments() on each call.
    ParameterNames parameters;
    // The function itself is kept, not the thread it returns, because a fork can change which
    // thread is the main one.
    PyObject* main_thread = nullptr;  // threading.main_thread
};

// Python zero-fills this memory before engine_exec() runs and calls no constructor on it, so the
// fields of EngineState must be valid as all-zero bytes. Null comes back when the module has no
// state.
EngineState* engine_state(PyObject* module) {
    return static_cast<EngineState*>(PyModule_GetState(module));
}

// Only the main thread of the main interpreter runs signal handlers. After a
// fork from another thread that thread is the main one, as threading knows.
int on_main_thread(EngineState* state) {
    // Returns 1, 0, or -1 with an exception set. It calls into Python, so the caller must hold the
    // interpreter lock.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        return 0;  // the main interpreter's id is 0
    }
    // Asked anew on each call, so that the answer is right in a forked child too.
    PyRef thread = PyRef::steal(PyObject_CallNoArgs(state->main_thread));
    if (!thread) {
        return -1;
    }
    PyRef ident = PyRef::steal(PyObject_GetAttrString(thread.get(), "ident"));
    if (!ident) {
        return -1;
    }
    // The error value, all bits set, could also be a real identifier, so only the pending
    // exception tells the two apart.
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;  // None: a main thread that is gone runs no handlers
    }
    return main_ident == PyThread_get_thread_ident() ? 1 : 0;
}

// Each value is a single bit, so that requests combine with | and Results can turn a bit into its
// slot number. kPrediction | kGradient is 12, the one combination in use.
enum Asked : unsigned {
    kWeights = 1,
    kDerivatives = 2,
    kPrediction = 4,
    kGradient = 8,
};

// What sets one Python function apart from the others; compute() does the work for all of them. A
// record that asks for kPrediction or kGradient must also set with_outputs, or there would be no
// yt to sum over.
struct Function {
    const char* name;
    unsigned asked;
    bool with_outputs;  // takes yt
};

// These records have static storage and constant addresses, which lets entry<> take them as
// template arguments.
constexpr Function kWeightsFunction{"weights", kWeights, false};
constexpr Function kDerivativesFunction{"derivatives", kDerivatives, false};
constexpr Function kPredictFunction{"predict", kPrediction, true};
constexpr Function kGradientFunction{"predict_gradient", kGradient, true};
constexpr Function kBothFunction{"predict_with_gradient", kPrediction | kGradient, true};

// Runs on the calling thread between blocks of rows, with the lock released:
// takes it, runs the signal handlers, releases it again.
struct SignalPoll {
    // The thread state given back by the last PyEval_SaveThread(). It is rewritten at each poll,
    // so compute() must restore from this field and not from an earlier copy.
    PyThreadState* saved;
};

// Returns true when a handler raised. The exception stays pending in this thread's state while the
// lock is released again, and compute() hands it on by returning null. The lock is given up on
// both outcomes, as the batch expects to run without it.
bool signals_interrupt(void* context) {
    auto* poll = static_cast<SignalPoll*>(context);
    PyEval_RestoreThread(poll->saved);
    const bool raised = PyErr_CheckSignals() < 0;
    poll->saved = PyEval_SaveThread();
    return raised;
}

// Owns the result arrays of one call, one slot per Asked bit. Slots that were not asked for stay
// empty, and data() gives null for them. An early return from compute() drops whatever was
// allocated so far, so the object must be destroyed with the interpreter lock held.
class Results {
public:
    // 0, or -1 with an exception set.
    int add(unsigned which, int ndim, const Py_ssize_t* shape) {
        // The array's contents are not initialised here; the batch has to write every element
        // before the array is handed out.
        PyRef& slot = arrays_[index(which)];
        slot = PyRef::steal(new_float64_array(ndim, shape));
        return slot ? 0 : -1;
    }

    double* data(unsigned which) const noexcept {
        const PyRef& array = arrays_[index(which)];
        return array ? float64_data(array.get()) : nullptr;
    }

    // The one result, or a tuple of the prediction and the gradient.
    PyObject* release(unsigned asked) {
        // PyTuple_Pack takes references of its own and the slots drop theirs later, so the counts
        // balance even when packing fails. Both arrays must have been added.
        if (asked == (kPrediction | kGradient)) {
            return PyTuple_Pack(2, arrays_[index(kPrediction)].get(), arrays_[index(kGradient)].get());
        }
        // Ownership moves to the caller. Here asked must be a single bit: with 12, index() would
        // give 2 and return the prediction alone.
        return arrays_[index(asked)].release();
    }

private:
    // The number of trailing zero bits: 1, 2, 4 and 8 give slots 0, 1, 2 and 3. The builtin is
    // undefined for 0, so which must have a bit set.
    static int index(unsigned which) noexcept { return __builtin_ctz(which); }
    PyRef arrays_[4];
};

// The common body of the five batch functions. It binds and converts the arguments, checks every
// shape and allocates the results with the interpreter lock held, then releases the lock for
// run_batch() alone. All errors about arguments are therefore raised before a row is computed. The
// matrix views live in this frame, so they outlast the batch that reads through them.
PyObject* compute(const Function& f, PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    EngineState* state = engine_state(module);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject* bound[kParameterCount];
    if (bind_arguments(f.name, f.with_outputs, state->parameters, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    // These are the defaults of the keywords: threads and scaled keep them when bind_arguments()
    // leaves their entry null. p has no such test, because it is required.
    double p = 0.0;
    Py_ssize_t threads = 1;
    bool scaled = false;
    // The || chain stops at the first failure, so one exception is set and it belongs to the first
    // bad argument in this order.
    if (convert_power(bound[kP], f.name, p) < 0 ||
        (bound[kThreads] != nullptr && convert_threads(bound[kThreads], f.name, threads) < 0) ||
        (bound[kScaled] != nullptr && convert_scaled(bound[kScaled], f.name, scaled) < 0)) {
        return nullptr;
    }
    PyObject* const xt_obj = bound[kXt];
    PyObject* const yt_obj = bound[kYt];
    PyObject* const x_obj = bound[kX];
    MatrixView xt;
    MatrixView yt;
    MatrixView x;
    // Without outputs yt is not acquired; below, ny is then 0 and the pass gets a null pointer
    // instead of yt.data().
    if (xt.acquire(xt_obj, f.name, "xt") < 0 || (f.with_outputs && yt.acquire(yt_obj, f.name, "yt") < 0) ||
        x.acquire(x_obj, f.name, "x") < 0) {
        return nullptr;
    }
    const Py_ssize_t nt = xt.rows();
    const Py_ssize_t nx = xt.columns();
    const Py_ssize_t n = x.rows();
    const Py_ssize_t ny = f.with_outputs ? yt.columns() : 0;
    if (x.columns() != nx) {
        PyErr_Format(PyExc_ValueError, "%s(): array 'x' has %zd coordinates per point but array 'xt' has %zd", f.name,
                     x.columns(), nx);
        return nullptr;
    }
    if (f.with_outputs && yt.rows() != nt) {
        PyErr_Format(PyExc_ValueError, "%s(): array 'yt' has %zd rows but array 'xt' has %zd (one per training point)",
                     f.name, yt.rows(), nt);
        return nullptr;
    }
    // Must come before the casts to int32_t below: nt = 2147483648 would not fit. Since x has been
    // found to have nx columns as well, the check covers both arrays.
    if (nt > kLargestCount || nx > kLargestCount) {
        PyErr_Format(
            PyExc_ValueError,
            "%s(): array 'xt' has shape (%zd, %zd); at most %zd training points of at most %zd coordinates are "
            "supported",
            f.name, nt, nx, kLargestCount, kLargestCount);
        return nullptr;
    }

    Results results;
    // All four shapes are built, but only those in f.asked are allocated. The coordinate axis
    // comes first in the derivatives and in the middle of the gradient: for nx = 2, n = 5, nt = 7,
    // ny = 3 they are (2, 5, 7) and (5, 2, 3).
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
    // The flag before scaled asks for slopes: it is true for derivatives and for a gradient, and
    // false when only weights or predictions are wanted. The pass is built once and then used for
    // all rows of the batch.
    const RowPass pass(xt.data(), f.with_outputs ? yt.data() : nullptr, nx32, nt32, ny, p,
                       (f.asked & (kDerivatives | kGradient)) != 0, scaled);
    const BatchShape shape{n, nx32, nt32, ny, scaled};
    BatchResults out;
    // Results that were not asked for are null here, which is how the batch is told what to write.
    out.weights = results.data(kWeights);
    out.derivatives = results.data(kDerivatives);
    out.prediction = results.data(kPrediction);
    out.gradient = results.data(kGradient);

    // Elsewhere than on the main thread there are no handlers to run.
    const int main_thread = on_main_thread(state);
    if (main_thread < 0) {
        return nullptr;
    }
    // From here to PyEval_RestoreThread() no Python object may be touched, except inside
    // signals_interrupt(), which takes the lock first.
    SignalPoll poll{PyEval_SaveThread()};
    // With a null callback the batch has nothing to poll, so a call from another thread does not
    // take the lock until it has ended.
    const BatchStatus status = run_batch(pass, shape, x.data(), out, threads,
                                         InterruptPoll{main_thread == 1 ? signals_interrupt : nullptr, &poll});
    // poll.saved may differ from the value it started with, as each poll stores a new one. The
    // lock must be back before results is used or destroyed.
    PyEval_RestoreThread(poll.saved);
    switch (status) {
    case BatchStatus::done:
        return results.release(f.asked);
    case BatchStatus::interrupted:
        // The arrays, perhaps partly written, are dropped with results when the function returns.
        return nullptr;  // the handler's exception is pending
    case BatchStatus::out_of_memory:
        return PyErr_NoMemory();
    }
    return nullptr;
}

// Makes a separate C function for each record, because a method table entry has no room for extra
// data. The signature is that of METH_FASTCALL | METH_KEYWORDS: args holds nargs positional values
// followed by the values of the keywords named in kwnames.
template <const Function& F>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return compute(F, module, args, nargs, kwnames);
}

// The limit "all cores" stands for, or None while threadpoolctl has set none.
PyObject* get_thread_limit(PyObject*, PyObject*) {
    // Relaxed order is enough, since the number stands alone and no other data is published with
    // it.
    const int limit = thread_limit.load(std::memory_order_relaxed);
    if (limit <= 0) {
        Py_RETURN_NONE;
    }
    return PyLong_FromLong(limit);
}

#ifdef QUELVIN_ENGINE_TEST_HOOKS
// Takes an int and a truth value; the "p" format stores 0 or 1 into an int, hence the comparison
// below.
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

// One row per function: its Function record, its signature and its doc.
#define ENGINE_FUNCTION(function, signature, doc)                                                                      \
    {function.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<function>)),                      \
     METH_FASTCALL | METH_KEYWORDS, signature "\n--\n\n" doc}

// The local model's functions (local_rows.cpp) take their arguments as a tuple and a dict.
#define LOCAL_FUNCTION(name, signature, doc)                                                                           \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS,           \
     #name signature "\n--\n\n" doc}

// Python keeps pointers into this table, so it needs static storage, and the row of nulls marks
// its end. The text before "\n--\n\n" is what Python shows as the function's signature: it must
// begin with the function's name and match what the argument parsing accepts, as nothing checks
// the one against the other.
PyMethodDef engine_functions[] = {
    ENGINE_FUNCTION(kWeightsFunction, "weights($module, xt, x, p, *, threads=1, scaled=False)",
                    "The normalised weights, shape (n, nt): entry (i, j) as PyIDW.compute_jac gives it."),
    ENGINE_FUNCTION(kDerivativesFunction, "derivatives($module, xt, x, p, *, threads=1, scaled=False)",
                    "The derivatives of the weights, shape (nx, n, nt): [k] along coordinate k, each entry as\n"
                    "PyIDW.compute_jac_derivs gives it."),
    ENGINE_FUNCTION(kPredictFunction, "predict($module, xt, yt, x, p, *, threads=1, scaled=False)",
                    "The predictions, shape (n, ny): entry (i, c) is the sum over j, in order, of the\n"
                    "rounded products weight(i, j) * yt[j, c], from +0.0."),
    ENGINE_FUNCTION(kGradientFunction, "predict_gradient($module, xt, yt, x, p, *, threads=1, scaled=False)",
                    "The gradient of the predictions, shape (n, nx, ny): entry (i, k, c) is the sum over j,\n"
                    "in order, of the rounded products derivative_k(i, j) * yt[j, c], from +0.0."),
    ENGINE_FUNCTION(kBothFunction, "predict_with_gradient($module, xt, yt, x, p, *, threads=1, scaled=False)",
                    "predict() and predict_gradient() from one pass: a tuple of both results."),
    {"thread_limit", get_thread_limit, METH_NOARGS,
     "thread_limit($module, /)\n--\n\n"
     "The most threads that n_jobs < 0 of the estimator stands for, as threadpoolctl's limits set it;\n"
     "None while no limit is set. The functions take the `threads` they are given."},
    LOCAL_FUNCTION(local_tree, "($module, xt)",
                   "A search tree over the training inputs xt (nt, nx), with its own copy of them, for the\n"
                   "local_ functions; it cannot be pickled (build it again from the inputs)."),
    LOCAL_FUNCTION(local_neighbors, "($module, tree, x, k)",
                   "The min(k, nt) nearest training points of each point of x, shape (n, min(k, nt)): their\n"
                   "indices (as float64), in increasing order. Nearest by the kernel's squared distances, ties\n"
                   "by the lowest index, NaN distances last."),
    LOCAL_FUNCTION(local_predict, "($module, tree, yt, x, p, k, *, weights=None, taper=False, threads=1, scaled=False)",
                   "The predictions of the local model, shape (n, ny), over each point's k nearest training\n"
                   "points. Without weights and taper, the bits of predict() on those points in increasing\n"
                   "index; weights (nt, 1) multiply the raw weights; taper=True uses w_j (1/d_j - 1/R)^p, R the\n"
                   "distance of the (k+1)-th nearest point (infinite when there is none)."),
    LOCAL_FUNCTION(local_predict_gradient,
                   "($module, tree, yt, x, p, k, *, weights=None, taper=False, threads=1, scaled=False)",
                   "The gradient of local_predict(), shape (n, nx, ny); with the taper it includes the\n"
                   "movement of R."),
#ifdef QUELVIN_ENGINE_TEST_HOOKS
    {"_fail_scratch_allocations", fail_scratch_allocations, METH_VARARGS,
     "Test builds: the next `count` scratch allocations (of helper threads only, if asked) fail."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

#undef ENGINE_FUNCTION
#undef LOCAL_FUNCTION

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

// Runs once for each module object. On failure it returns -1 with the exception set and undoes
// nothing: engine_clear() later drops the references stored so far, and the fields not reached are
// still null.
int engine_exec(PyObject* module) {
    EngineState* state = engine_state(module);
    if (state == nullptr) {
        return -1;
    }
    // The order of kParameterTexts becomes the order of names, and so that of the indices such as
    // kXt and kP used on bound[].
    for (int i = 0; i < kParameterCount; ++i) {
        state->parameters.names[i] = PyUnicode_InternFromString(kParameterTexts[i]);
        if (state->parameters.names[i] == nullptr) {
            return -1;
        }
    }
    // Only a temporary reference to the module is held; the function fetched from it below is what
    // stays.
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    if (!threading) {
        return -1;
    }
    state->main_thread = PyObject_GetAttrString(threading.get(), "main_thread");
    if (state->main_thread == nullptr) {
        return -1;
    }
    // Sets its own ImportError, so its result can be passed on as it is.
    return bind_numpy();
}

// Shows the garbage collector the references held in the state. It must visit the same fields that
// engine_clear() drops; a new object field in EngineState has to be added to both.
int engine_traverse(PyObject* module, visitproc visit, void* arg) {
    EngineState* state = engine_state(module);
    if (state != nullptr) {
        for (PyObject* name : state->parameters.names) {
            Py_VISIT(name);
        }
        Py_VISIT(state->main_thread);
    }
    return 0;
}

// May run more than once, by the collector and again through engine_free(). Py_CLEAR sets each
// field to null before dropping the reference, so a second run finds nothing to do.
int engine_clear(PyObject* module) {
    EngineState* state = engine_state(module);
    if (state != nullptr) {
        // Bound by reference, so that Py_CLEAR nulls the field in the state and not a local copy.
        for (PyObject*& name : state->parameters.names) {
            Py_CLEAR(name);
        }
        Py_CLEAR(state->main_thread);
    }
    return 0;
}

// Needed because m_free takes a void*. Python frees the block of state itself; only the references
// in it are dropped here.
void engine_free(void* module) {
    engine_clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(engine_exec)},
    // Each interpreter gets a module of its own; NumPy, which every call
    // needs, still wants the interpreters to share one lock.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

// The positive m_size gives each module object its own EngineState. Python refers to this
// definition for as long as a module made from it exists, so it must be static.
PyModuleDef engine_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "pelmo.surrogate_models._engine",
    .m_doc = kModuleDoc,
    .m_size = sizeof(EngineState),
    .m_methods = engine_functions,
    .m_slots = engine_slots,
    .m_traverse = engine_traverse,
    .m_clear = engine_clear,
    .m_free = engine_free,
};

}  // namespace

}  // namespace idw::engine

// threadpoolctl's controller (pelmo.surrogate_models._threads) finds the engine
// among the loaded libraries by these two symbols and calls them through ctypes.
extern "C" __attribute__((visibility("default"))) int quelvin_engine_get_thread_limit() {
    // Returns 0 while no limit is set, where the Python function thread_limit() returns None. It
    // touches no Python object, so it can be called with or without the interpreter lock.
    return idw::engine::thread_limit.load(std::memory_order_relaxed);
}

// Zero and negative values all clear the limit: -3 is stored as 0. A call already running is not
// affected, because compute() does not read the limit.
extern "C" __attribute__((visibility("default"))) void quelvin_engine_set_thread_limit(int limit) {
    idw::engine::thread_limit.store(limit > 0 ? limit : 0, std::memory_order_relaxed);
}

// Returns only the definition. Python then creates the module and runs engine_exec() from the
// slots, once for each interpreter that imports it.
PyMODINIT_FUNC PyInit__engine() {
    return PyModuleDef_Init(&idw::engine::engine_module);
}
