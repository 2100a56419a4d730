// The local model in the engine. A tree is built once per training set (the
// estimator's fit) and kept in a capsule with its own copy of the points; a
// prediction call takes it with the outputs, the points and the model's
// parameters, checks everything before any row is computed, and runs the rows
// in blocks over the calling thread and the pool's helpers without the
// interpreter lock. Each row depends on its point alone, so the results are the
// same for every thread count and every split of the points.
#include "local_rows.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "engine_arguments.hpp"
#include "engine_numpy.hpp"
#include "neighbors/kd_tree.hpp"
#include "neighbors/local_row.hpp"
#include "caller_mode.hpp"
#include "pace.hpp"
#include "thread_pool.hpp"

namespace idw::engine {

namespace {

// The tree counts points and coordinates in int32_t; local_tree() checks both against this before
// it narrows them.
constexpr Py_ssize_t kLargestCount = INT32_MAX;
// A capsule stores this pointer without copying the text, so it must have static storage. The name
// also serves as the type check: tree_of() and destroy_tree() get the pointer only under this
// name.
constexpr const char* kTreeName = "pelmo.surrogate_models._engine.local_tree";
// Blocks of about this many neighbour visits: small enough for an even split
// over the threads and a prompt stop, large enough that claiming one costs nothing.
constexpr std::ptrdiff_t kWorkPerBlock = std::ptrdiff_t{1} << 15;
// For small batches this many blocks per thread are aimed at, so that a slow thread delays the end
// by a small share of the work.
constexpr std::ptrdiff_t kBlocksPerThread = 16;
// Used twice: as the least time between two runs of the signal handlers, and as the longest single
// wait for helpers before forks and signals are looked at again.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
using Clock = std::chrono::steady_clock;

// Python calls this when the last reference to the capsule goes, which is the only place a tree
// owned by a capsule is deleted.
void destroy_tree(PyObject* capsule) {
    delete static_cast<KdTree*>(PyCapsule_GetPointer(capsule, kTreeName));
}

// The tree of a capsule made by local_tree(), or null with a TypeError.
const KdTree* tree_of(PyObject* obj, const char* function) {
    if (!PyCapsule_CheckExact(obj) || !PyCapsule_IsValid(obj, kTreeName)) {
        // type_name() can fail as well; its exception is then the one the caller sees.
        PyObject* type = type_name(obj);
        if (type != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s(): tree must be a tree made by local_tree(), got %U", function, type);
            Py_DECREF(type);
        }
        return nullptr;
    }
    return static_cast<const KdTree*>(PyCapsule_GetPointer(obj, kTreeName));
}

// k: an integer >= 1 (bool refused); values beyond int32 saturate, as every
// count beyond the training points means all of them. 0 or -1.
int convert_neighbors(PyObject* obj, const char* function, int32_t& k) {
    // bool is a subclass of int and would pass the index test, so it is refused first.
    // PyIndex_Check lets in NumPy integers and refuses floats such as 3.0.
    if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
        PyObject* type = type_name(obj);
        if (type != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s(): k must be an integer, got %U", function, type);
            Py_DECREF(type);
        }
        return -1;
    }
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) {
        return -1;
    }
    int overflow = 0;
    // Sets overflow to 1 or -1, without an exception, for values outside long long, and returns -1
    // then. Since -1 is also a legal value, a real error is recognised by the pending exception.
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    // k = 0 and k = -2**70 both end here, the first by its value and the second by overflow < 0.
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        PyObject* text = PyObject_Str(obj);
        if (text != nullptr) {
            PyErr_Format(PyExc_ValueError, "%s(): k must be at least 1, got %U", function, text);
            Py_DECREF(text);
        }
        return -1;
    }
    // k = 3000000000 and k = 2**70 both become INT32_MAX. The callers then take the smaller of k
    // and the number of points.
    k = overflow > 0 || value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    return 0;
}

// An argument that was not given arrives as null and leaves flag at the caller's default. Only the
// two Python bool objects are accepted, so 1, None and NumPy booleans raise TypeError.
int convert_flag(PyObject* obj, const char* function, const char* name, bool& flag) {
    if (obj == nullptr) {
        return 0;
    }
    if (!PyBool_Check(obj)) {
        PyObject* type = type_name(obj);
        if (type != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s(): %s must be True or False, got %U", function, name, type);
            Py_DECREF(type);
        }
        return -1;
    }
    flag = obj == Py_True;
    return 0;
}

// Returns null on failure instead of throwing, as it is called without the interpreter lock from
// noexcept code. A size whose byte count would not fit into size_t is treated as a failed
// allocation. The elements are not initialised.
std::unique_ptr<double[]> allocate_scratch(std::size_t size) noexcept {
    if (size > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        return nullptr;
    }
    return std::unique_ptr<double[]>(new (std::nothrow) double[std::max<std::size_t>(size, 1)]);
}

// All that is needed to compute rows, without any Python object. The pointers are borrowed from
// the arrays of the running call. predict_local() sets one of prediction and gradient and leaves
// the other null.
struct LocalBatch {
    LocalRows rows;
    const double* x;
    std::ptrdiff_t n;
    std::ptrdiff_t nx;
    std::ptrdiff_t ny;
    double* prediction;  // (n, ny) or null
    double* gradient;    // (n, nx, ny) or null

    // Computes rows first to end - 1. Row i reads and writes only at its own offsets: with nx = 2
    // and ny = 3, row 4 starts at x + 8, prediction + 12 and gradient + 24. Threads with disjoint
    // ranges therefore need no lock, but each needs its own scratch.
    void run(std::ptrdiff_t first, std::ptrdiff_t end, double* scratch) const noexcept {
        for (std::ptrdiff_t i = first; i < end; ++i) {
            rows.run(x + i * nx, scratch, prediction == nullptr ? nullptr : prediction + i * ny,
                     gradient == nullptr ? nullptr : gradient + i * nx * ny);
        }
    }
};

// Rows claimed a block at a time by whichever thread is free, each at its own
// pace (pace.hpp). A helper that cannot get its scratch leaves its rows to the
// others and the caller; the caller keeps the job until no helper holds it.
class LocalJob final : public PoolJob {
public:
    // Built on the calling thread, which is also where mode_ is constructed. The batch is copied,
    // so helpers read the job's own copy.
    LocalJob(const LocalBatch& batch, std::ptrdiff_t block_rows) : batch_(batch), block_rows_(block_rows) {}

    // The entry point of a helper thread. It takes blocks until none are left or the job is
    // stopped. Without scratch it claims no row, so nothing is left half done.
    void help(HelperMemory& memory) noexcept override {
        if (stopped_.load(std::memory_order_relaxed)) {
            return;
        }
        // Puts the caller's mode into force on this thread until the scope ends; it has to
        // surround the row computations.
        const CallerMode::Scope mode(mode_);
        if (double* scratch = memory.scratch(batch_.rows.scratch_size())) {
            Pace own = pace();
            while (run_next_block(scratch, own)) {
            }
        }
        memory.trim();
    }

    // Gives each helper a Pace of its own, with the same starting values as the one used by serial
    // in run_local_batch().
    Pace pace() const noexcept { return Pace(block_rows_, block_rows_, 1, 1); }

    // Claims and computes one block; returns false when the job is stopped or no row is left. The
    // stop flag is read only between blocks, so a claimed block is always completed.
    bool run_next_block(double* scratch, Pace& pace) noexcept {
        if (stopped_.load(std::memory_order_relaxed)) {
            return false;
        }
        // The addition is the claim: no two threads can receive the same first. With n = 100,
        // next_row_ at 96 and a pace of 8, this thread gets rows 96 to 99, and the next one gets
        // 104 and leaves.
        const std::ptrdiff_t first = next_row_.fetch_add(pace.rows(), std::memory_order_relaxed);
        if (first >= batch_.n) {
            return false;
        }
        // pace.rows() must still be the number that was claimed above, so took() may be called
        // only after this line.
        const std::ptrdiff_t end = std::min(first + pace.rows(), batch_.n);
        const auto start = thread_time();
        batch_.run(first, end, scratch);
        pace.took(thread_time() - start);
        // The release order pairs with the acquire in finished(), so a caller that sees the full
        // count also sees the results written by the other threads.
        finished_rows_.fetch_add(end - first, std::memory_order_release);
        return true;
    }

    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    // Ends are clamped to n and rows are claimed once, so the sum reaches exactly n when every row
    // has been computed and cannot pass it.
    bool finished() const noexcept { return finished_rows_.load(std::memory_order_acquire) == batch_.n; }

private:
    const LocalBatch batch_;
    const CallerMode mode_;
    const std::ptrdiff_t block_rows_;
    // May run past n, since each thread's last, failed claim still adds to it. It tells which rows
    // are claimed, not which are computed.
    std::atomic<std::ptrdiff_t> next_row_{0};
    std::atomic<std::ptrdiff_t> finished_rows_{0};
    std::atomic<bool> stopped_{false};
};

enum class Status { done, interrupted, out_of_memory };

// Whether this is the main thread of the main interpreter, the only one that
// runs signal handlers (after a fork from another thread, that thread, as
// threading knows). 1, 0, or -1 with an exception set.
int on_main_thread() {
    // Must run before SignalPoll releases the lock, because it imports a module and calls Python
    // code.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        return 0;
    }
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) {
        return -1;
    }
    // The thread is looked up on each call, as a fork may have changed it.
    PyObject* thread = PyObject_CallMethod(threading, "main_thread", nullptr);
    Py_DECREF(threading);
    if (thread == nullptr) {
        return -1;
    }
    PyObject* ident = PyObject_GetAttrString(thread, "ident");
    Py_DECREF(thread);
    if (ident == nullptr) {
        return -1;
    }
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident);
    Py_DECREF(ident);
    if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;  // None: a main thread that is gone runs no handlers
    }
    return main_ident == PyThread_get_thread_ident() ? 1 : 0;
}

// The calling thread, between its blocks, takes the interpreter lock at most
// every kPollInterval to run the signal handlers (on the main thread only).
class SignalPoll {
public:
    // Constructing the object releases the interpreter lock and destroying it takes the lock back.
    // The members are initialised in the order of their declaration, so the first interval starts
    // after the release.
    explicit SignalPoll(bool main) noexcept : main_(main), saved_(PyEval_SaveThread()), last_(Clock::now()) {}
    ~SignalPoll() { PyEval_RestoreThread(saved_); }
    SignalPoll(const SignalPoll&) = delete;
    SignalPoll& operator=(const SignalPoll&) = delete;

    // Once it has returned true it keeps doing so without running handlers again, which leaves the
    // first exception pending as it was. Off the main thread it returns false at no cost.
    bool interrupted() noexcept {
        if (!main_ || interrupted_) {
            return interrupted_;
        }
        if (Clock::now() - last_ < kPollInterval) {
            return false;
        }
        PyEval_RestoreThread(saved_);
        // An exception raised by a handler stays in this thread's state after the lock is released
        // again, and surfaces when predict_local() returns null.
        interrupted_ = PyErr_CheckSignals() < 0;
        saved_ = PyEval_SaveThread();
        // Read after the handlers have run, so that a slow handler does not use up the next
        // interval.
        last_ = Clock::now();
        return interrupted_;
    }

private:
    bool main_;
    PyThreadState* saved_;
    Clock::time_point last_;
    bool interrupted_ = false;
};

// Runs all rows and reports how it ended. It must be entered with the interpreter lock held: poll,
// declared first, releases it here and, being destroyed last, takes it back after the job and the
// scratch are gone.
Status run_local_batch(const LocalBatch& batch, std::ptrdiff_t threads, std::ptrdiff_t work_per_row,
                       bool main_thread) noexcept {
    SignalPoll poll(main_thread);
    // For 144 units of work per row this is 32768 / 144 = 227 rows. A batch no larger than one
    // such block stays on the calling thread.
    const std::ptrdiff_t plain_rows =
        std::max<std::ptrdiff_t>(1, kWorkPerBlock / std::max<std::ptrdiff_t>(work_per_row, 1));
    std::ptrdiff_t block_rows = plain_rows;
    if (batch.n <= plain_rows) {
        threads = 1;
    }
    threads = std::min(threads, static_cast<std::ptrdiff_t>(kMaximumThreads));
    if (threads > 1) {
        // Shrinks the blocks when the batch would otherwise give too few of them: 1000 rows on 4
        // threads give 1000 / 64 = 15 rows per block, which makes 67 blocks.
        block_rows = std::min(block_rows, std::max<std::ptrdiff_t>(1, batch.n / (threads * kBlocksPerThread)));
    }
    const std::ptrdiff_t blocks = (batch.n + block_rows - 1) / block_rows;
    // A thread beyond the number of blocks would find nothing to claim.
    threads = std::min(threads, blocks);

    std::unique_ptr<LocalJob> job;
    if (threads > 1) {
        // A failed allocation leaves job null, and the batch then runs on the calling thread
        // instead of failing.
        job.reset(new (std::nothrow) LocalJob(batch, block_rows));
    }
    // Computes every row from 0 on the calling thread. It relies on nothing done before, so it
    // also serves as the fresh start after a fork.
    const auto serial = [&]() noexcept {
        auto scratch = allocate_scratch(batch.rows.scratch_size());
        if (!scratch) {
            return Status::out_of_memory;
        }
        Pace pace(block_rows, block_rows, 1, 1);
        for (std::ptrdiff_t first = 0; first < batch.n;) {
            const std::ptrdiff_t end = std::min(first + pace.rows(), batch.n);
            const auto start = thread_time();
            batch.run(first, end, scratch.get());
            pace.took(thread_time() - start);
            first = end;
            if (poll.interrupted()) {
                return Status::interrupted;
            }
        }
        return Status::done;
    };
    if (!job) {
        return serial();
    }
    // Read before the job is submitted, so that a fork in any handler run by a later poll shows as
    // a changed number.
    const std::uint64_t generation = fork_generation();
    // The calling thread is one of the threads, hence one helper fewer.
    submit_to_pool(*job, static_cast<std::size_t>(threads - 1));
    bool interrupted = false;
    // If the caller gets no scratch it computes nothing itself, but the helpers may still finish
    // all the rows; the last line of the function decides.
    if (auto scratch = allocate_scratch(batch.rows.scratch_size())) {
        Pace own = job->pace();
        while (job->run_next_block(scratch.get(), own)) {
            if (poll.interrupted()) {
                interrupted = true;
                job->stop();
                break;
            }
        }
    }
    // Comes before the wait, when the caller has no more blocks to run and needs no further
    // helpers.
    withdraw_from_pool(*job);
    // The job must not be destroyed while a helper still uses it, so even an interrupted call
    // waits here. The timeout lets the loop look for forks and signals in between.
    while (!job->wait_released(kPollInterval)) {
        if (fork_generation() != generation) {
            // A signal handler forked: this child has none of the helpers that
            // hold the job, so it leaves the job alone and computes every row.
            static_cast<void>(job.release());
            return interrupted ? Status::interrupted : serial();
        }
        if (!interrupted && poll.interrupted()) {
            interrupted = true;
            job->stop();
        }
    }
    if (interrupted) {
        return Status::interrupted;
    }
    // Reached with no interruption. Rows can be missing only when the caller had no scratch and
    // the helpers did not do all the work either.
    return job->finished() ? Status::done : Status::out_of_memory;
}

// Takes over the reference to result: it is passed on when the rows are done and dropped
// otherwise, so partly written arrays do not reach Python. Needs the interpreter lock.
PyObject* status_result(Status status, PyObject* result) {
    switch (status) {
    case Status::done:
        return result;
    case Status::interrupted:
        break;  // the handler's exception is pending
    case Status::out_of_memory:
        PyErr_NoMemory();
        break;
    }
    Py_DECREF(result);
    return nullptr;
}

struct Call {
    const char* name;
    bool gradient;
};

// The common body of local_predict() and local_predict_gradient(). Until result is allocated, each
// failure can simply return null; after that, every exit has to return result or drop it.
PyObject* predict_local(const Call& f, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"tree", "yt", "x", "p", "k", "weights", "taper", "threads", "scaled", nullptr};
    PyObject* tree_obj = nullptr;
    PyObject* yt_obj = nullptr;
    PyObject* x_obj = nullptr;
    PyObject* p_obj = nullptr;
    PyObject* k_obj = nullptr;
    // For weights, None means unweighted, so it is the default here. The other optional arguments
    // start as null, which means not given.
    PyObject* weights_obj = Py_None;
    PyObject* taper_obj = nullptr;
    PyObject* threads_obj = nullptr;
    PyObject* scaled_obj = nullptr;
    char format[64];
    // Five required arguments, then four optional ones that are keyword-only because of the $. The
    // name after the colon appears in Python's own messages; with the longer of the two names the
    // text has 34 characters, well within the buffer.
    PyOS_snprintf(format, sizeof format, "OOOOO|$OOOO:%s", f.name);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &tree_obj, &yt_obj, &x_obj,
                                     &p_obj, &k_obj, &weights_obj, &taper_obj, &threads_obj, &scaled_obj)) {
        return nullptr;
    }
    const KdTree* tree = tree_of(tree_obj, f.name);
    if (tree == nullptr) {
        return nullptr;
    }
    double p = 0.0;
    int32_t k = 1;
    Py_ssize_t threads = 1;
    bool taper = false;
    bool scaled = false;
    if (convert_power(p_obj, f.name, p) < 0 || convert_neighbors(k_obj, f.name, k) < 0 ||
        (threads_obj != nullptr && convert_threads(threads_obj, f.name, threads) < 0) ||
        convert_flag(taper_obj, f.name, "taper", taper) < 0 || convert_flag(scaled_obj, f.name, "scaled", scaled) < 0) {
        return nullptr;
    }
    // Written as a negation so that a NaN would be refused as well.
    if (taper && !(p > 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s(): taper needs p > 0, got %R", f.name, p_obj);
        return nullptr;
    }
    MatrixView yt;
    MatrixView x;
    MatrixView weights;
    const bool weighted = weights_obj != Py_None;
    if (yt.acquire(yt_obj, f.name, "yt") < 0 || x.acquire(x_obj, f.name, "x") < 0 ||
        (weighted && weights.acquire(weights_obj, f.name, "weights") < 0)) {
        return nullptr;
    }
    // nt and nx come from the tree's own copy of the points, so xt is not an argument, and the
    // arrays are checked against the tree.
    const Py_ssize_t nt = tree->size();
    const Py_ssize_t nx = tree->dimensions();
    const Py_ssize_t n = x.rows();
    const Py_ssize_t ny = yt.columns();
    if (x.columns() != nx) {
        PyErr_Format(PyExc_ValueError, "%s(): array 'x' has %zd coordinates per point but the tree's points have %zd",
                     f.name, x.columns(), nx);
        return nullptr;
    }
    if (yt.rows() != nt) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): array 'yt' has %zd rows but the tree has %zd points (one per training point)", f.name,
                     yt.rows(), nt);
        return nullptr;
    }
    // The weights must be a column: with nt = 50 the shape (50, 1) passes and (1, 50) does not.
    if (weighted && (weights.rows() != nt || weights.columns() != 1)) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): array 'weights' has shape (%zd, %zd), expected (%zd, 1): one per training point", f.name,
                     weights.rows(), weights.columns(), nt);
        return nullptr;
    }
    const Py_ssize_t prediction_shape[2] = {n, ny};
    const Py_ssize_t gradient_shape[3] = {n, nx, ny};
    PyObject* result = f.gradient ? new_float64_array(3, gradient_shape) : new_float64_array(2, prediction_shape);
    if (result == nullptr) {
        return nullptr;
    }
    // Nothing to fill, so the empty array is returned at once. A tree without points is not
    // handled here: the result then still has elements that the rows must write.
    if (n == 0 || ny == 0 || (f.gradient && nx == 0)) {
        return result;
    }
    // Holds plain pointers to the tree and to the data of the arrays, all of which stay in scope
    // until the batch has ended.
    const LocalModel model{tree, yt.data(), weighted ? weights.data() : nullptr, ny, p, k, taper, scaled};
    double* out = float64_data(result);
    const LocalBatch batch{LocalRows(model),          x.data(), n, nx, ny, f.gradient ? nullptr : out,
                           f.gradient ? out : nullptr};
    const int main_thread = on_main_thread();
    if (main_thread < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    const std::ptrdiff_t count = std::min<std::ptrdiff_t>(k, nt);
    // A rough measure of the work in one row, used only to choose block sizes; it does not change
    // results. With 10 neighbours, nx = 3 and ny = 1 a prediction counts 10 * (3 + 1 + 4) + 64 =
    // 144 and a gradient 10 * (3 + 1 + 3 + 4) + 64 = 174.
    const std::ptrdiff_t per_row = count * (nx + ny + (f.gradient ? nx * ny : 0) + 4) + 64;
    return status_result(run_local_batch(batch, threads, per_row, main_thread == 1), result);
}

}  // namespace

// Returns a capsule that owns the tree. Nothing in it refers to xt after the call, so the caller
// may change or drop that array.
PyObject* local_tree(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"xt", nullptr};
    PyObject* xt_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:local_tree", const_cast<char**>(keywords), &xt_obj)) {
        return nullptr;
    }
    MatrixView xt;
    if (xt.acquire(xt_obj, "local_tree", "xt") < 0) {
        return nullptr;
    }
    if (xt.rows() > kLargestCount || xt.columns() > kLargestCount) {
        PyErr_Format(
            PyExc_ValueError,
            "local_tree(): array 'xt' has shape (%zd, %zd); at most %zd training points of at most %zd coordinates "
            "are supported",
            xt.rows(), xt.columns(), kLargestCount, kLargestCount);
        return nullptr;
    }
    KdTree* tree = nullptr;
    {
        // The lock is released while the tree is built. Every exception must be caught before the
        // restore, or it would leave this block with the lock still released and run on into
        // Python's C code; all of them are reported as MemoryError.
        PyThreadState* saved = PyEval_SaveThread();
        try {
            tree = new KdTree(xt.data(), static_cast<int32_t>(xt.columns()), static_cast<int32_t>(xt.rows()));
        } catch (...) {
            tree = nullptr;
        }
        PyEval_RestoreThread(saved);
    }
    if (tree == nullptr) {
        return PyErr_NoMemory();
    }
    PyObject* capsule = PyCapsule_New(tree, kTreeName, destroy_tree);
    // The destructor runs only for a capsule that exists, so until PyCapsule_New() succeeds the
    // tree has to be deleted by hand.
    if (capsule == nullptr) {
        delete tree;
    }
    return capsule;
}

// Finds the neighbours of all points on the calling thread, without the pool. It needs no outputs
// and no power, and shares the row code with the predictions, so both choose the same neighbours.
PyObject* local_neighbors(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"tree", "x", "k", nullptr};
    const char* name = "local_neighbors";
    PyObject* tree_obj = nullptr;
    PyObject* x_obj = nullptr;
    PyObject* k_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:local_neighbors", const_cast<char**>(keywords), &tree_obj,
                                     &x_obj, &k_obj)) {
        return nullptr;
    }
    const KdTree* tree = tree_of(tree_obj, name);
    int32_t k = 1;
    if (tree == nullptr || convert_neighbors(k_obj, name, k) < 0) {
        return nullptr;
    }
    MatrixView x;
    if (x.acquire(x_obj, name, "x") < 0) {
        return nullptr;
    }
    if (x.columns() != tree->dimensions()) {
        PyErr_Format(PyExc_ValueError, "%s(): array 'x' has %zd coordinates per point but the tree's points have %d",
                     name, x.columns(), tree->dimensions());
        return nullptr;
    }
    const Py_ssize_t n = x.rows();
    // Also the width of a row in the result: k = 10 on a tree of 4 points gives 4 columns.
    const Py_ssize_t count = std::min<Py_ssize_t>(k, tree->size());
    const Py_ssize_t shape[2] = {n, count};
    PyObject* result = new_float64_array(2, shape);
    if (result == nullptr || n == 0 || count == 0) {
        return result;
    }
    // Null outputs with ny = 0 are enough, because only rows.neighbors() is called on this model
    // and not rows.run().
    const LocalModel model{tree, nullptr, nullptr, 0, 2.0, k, false, false};
    const LocalRows rows(model);
    auto scratch = allocate_scratch(rows.scratch_size());
    // Allocated before the lock is released, so that a failure can be raised directly. The nothrow
    // form keeps a C++ exception from passing through Python's C code.
    std::unique_ptr<int32_t[]> index(new (std::nothrow) int32_t[count]);
    if (!scratch || !index) {
        Py_DECREF(result);
        return PyErr_NoMemory();
    }
    double* out = float64_data(result);
    PyThreadState* saved = PyEval_SaveThread();
    for (Py_ssize_t i = 0; i < n; ++i) {
        rows.neighbors(x.data() + i * tree->dimensions(), scratch.get(), index.get());
        for (Py_ssize_t j = 0; j < count; ++j) {
            // Each int32_t index is exactly representable as a double, so the conversion loses
            // nothing.
            out[i * count + j] = index[j];
        }
    }
    PyEval_RestoreThread(saved);
    return result;
}

PyObject* local_predict(PyObject*, PyObject* args, PyObject* kwargs) {
    return predict_local(Call{"local_predict", false}, args, kwargs);
}

PyObject* local_predict_gradient(PyObject*, PyObject* args, PyObject* kwargs) {
    return predict_local(Call{"local_predict_gradient", true}, args, kwargs);
}

}  // namespace idw::engine
