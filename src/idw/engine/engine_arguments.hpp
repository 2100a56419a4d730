// The engine's arguments: binding a fast call to the parameters, the scalars
// and the three kinds of matrix, each checked with a message that names the
// function and the argument. A matrix is held through a buffer view for the
// whole call, so that no other thread can resize or free it while the
// computation reads it without the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw::engine {

// Every parameter any engine function has, in the order of the widest
// signature: (xt, yt, x, p, *, threads, scaled).
enum Parameter : int { kXt, kYt, kX, kP, kThreads, kScaled, kParameterCount };

// The parameters' names as text, indexed by Parameter.
extern const char* const kParameterTexts[kParameterCount];

// The interned names, created once per module (its state holds them).
struct ParameterNames {
    PyObject* names[kParameterCount] = {};
};

// Binds args[0 .. nargs) and the keywords named by kwnames (their values follow
// the positional ones) to the parameters of a function that takes xt, yt (when
// with_outputs), x and p by position or keyword and threads and scaled by
// keyword only. bound[] receives borrowed references, null where nothing was
// given. 0, or -1 with the parser's TypeError set.
int bind_arguments(const char* function, bool with_outputs, const ParameterNames& names, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject* bound[kParameterCount]);

// An exported view of a 2-D, C-contiguous, aligned float64 array; released by
// the destructor (with the interpreter lock held).
class MatrixView {
public:
    MatrixView() = default;
    MatrixView(const MatrixView&) = delete;
    MatrixView& operator=(const MatrixView&) = delete;
    ~MatrixView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    // Checks obj and takes the view; 0, or -1 with an exception set.
    int acquire(PyObject* obj, const char* function, const char* name);

    Py_ssize_t rows() const noexcept { return view_.shape[0]; }
    Py_ssize_t columns() const noexcept { return view_.shape[1]; }
    const double* data() const noexcept { return static_cast<const double*>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// p: anything float() of the C API accepts. 0 or -1.
int convert_power(PyObject* obj, const char* function, double& p);

// threads: an integer >= 1 (bool refused); values beyond Py_ssize_t saturate. 0 or -1.
int convert_threads(PyObject* obj, const char* function, Py_ssize_t& threads);

// scaled: True or False. 0 or -1.
int convert_scaled(PyObject* obj, const char* function, bool& scaled);

// The type's name as its tp_name reads ("list", "numpy.float64"); a new
// reference or NULL.
PyObject* type_name(PyObject* obj);

}  // namespace idw::engine
