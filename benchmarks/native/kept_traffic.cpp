// Benchmark-only module: the memory traffic of the values that a group of four
// rows keeps from the first pass over the training points to the second, with
// next to no arithmetic, on threads side by side. Each thread writes, for each
// of its groups, `kept` vectors of four doubles per training point past the
// caches (as the row pass does once they pass the shared cache), then reads
// them back in order with the training point's output. The time per pair and
// thread is what that traffic alone costs on this machine: the bound a call
// would meet if its arithmetic were free.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Arena {
    double* data = nullptr;
    explicit Arena(std::size_t doubles) {
        data = static_cast<double*>(std::aligned_alloc(64, (doubles * sizeof(double) + 63) / 64 * 64));
    }
    ~Arena() { std::free(data); }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
};

__attribute__((target("avx2"))) double one_thread(double* k, const double* yt, long nt, int kept, int groups,
                                                  double seed) {
    __m256d acc = _mm256_setzero_pd();
    for (int g = 0; g < groups; ++g) {
        __m256d v = _mm256_set1_pd(seed + g);
        const __m256d step = _mm256_set1_pd(1e-9);
        for (long j = 0; j < nt; ++j) {
            v = _mm256_add_pd(v, step);
            for (int q = 0; q < kept; ++q) {
                _mm256_stream_pd(k + (static_cast<std::ptrdiff_t>(q) * nt + j) * 4, v);
            }
        }
        _mm_sfence();
        for (long j = 0; j < nt; ++j) {
            __m256d w = _mm256_load_pd(k + j * 4);
            for (int q = 1; q < kept; ++q) {
                w = _mm256_add_pd(w, _mm256_load_pd(k + (static_cast<std::ptrdiff_t>(q) * nt + j) * 4));
            }
            acc = _mm256_add_pd(acc, _mm256_mul_pd(w, _mm256_set1_pd(yt[j])));
        }
    }
    alignas(32) double out[4];
    _mm256_store_pd(out, acc);
    return out[0] + out[1] + out[2] + out[3];
}

// traffic(threads, nt, kept, groups, rounds): ns per pair and thread, the best round.
PyObject* traffic(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "traffic(threads, nt, kept, groups, rounds)");
        return nullptr;
    }
    const long threads = PyLong_AsLong(args[0]);
    const long nt = PyLong_AsLong(args[1]);
    const long kept = PyLong_AsLong(args[2]);
    const long groups = PyLong_AsLong(args[3]);
    const long rounds = PyLong_AsLong(args[4]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    if (threads < 1 || threads > 1024 || nt < 1 || kept < 1 || kept > 2 || groups < 1 || rounds < 1) {
        PyErr_SetString(PyExc_ValueError, "threads 1-1024, nt, groups and rounds >= 1, kept 1 or 2");
        return nullptr;
    }
    std::vector<double> yt(static_cast<std::size_t>(nt), 0.5);
    std::vector<std::unique_ptr<Arena>> arenas;
    bool failed = false;
    for (long t = 0; t < threads; ++t) {
        arenas.push_back(std::make_unique<Arena>(static_cast<std::size_t>(4 * kept * nt)));
        failed = failed || arenas.back()->data == nullptr;
    }
    double best = 1e300;
    double sink = 0.0;
    if (!failed) {
        Py_BEGIN_ALLOW_THREADS;
        std::vector<double> sums(static_cast<std::size_t>(threads));
        // A first round touches every page, as a loop's earlier call would have.
        for (long r = 0; r <= rounds; ++r) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> running;
            for (long t = 0; t < threads; ++t) {
                running.emplace_back([&, t] {
                    sums[static_cast<std::size_t>(t)] =
                        one_thread(arenas[static_cast<std::size_t>(t)]->data, yt.data(), nt, static_cast<int>(kept),
                                   static_cast<int>(groups), static_cast<double>(t));
                });
            }
            for (auto& thread : running) {
                thread.join();
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (r > 0) {
                best = std::min(best, seconds);
            }
            for (double s : sums) {
                sink += s;
            }
        }
        Py_END_ALLOW_THREADS;
    }
    if (failed) {
        return PyErr_NoMemory();
    }
    static_cast<void>(sink);
    return PyFloat_FromDouble(best / (4.0 * static_cast<double>(groups) * static_cast<double>(nt)) * 1e9);
}

PyMethodDef methods[] = {
    {"traffic", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&traffic)), METH_FASTCALL,
     "traffic(threads, nt, kept, groups, rounds): ns per pair and thread of the kept values' traffic alone"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "kept_traffic", "The memory traffic of a row pass's kept values.", -1,
                      methods};

}  // namespace

PyMODINIT_FUNC PyInit_kept_traffic() {
    return PyModule_Create(&module);
}
