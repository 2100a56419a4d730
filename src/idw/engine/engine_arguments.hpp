// The engine's arguments: the scalars and the three kinds of matrix, each
// checked with a message that names the function and the argument. A matrix is
// held through a buffer view for the whole call, so that no other thread can
// resize or free it while the computation reads it without the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw::engine {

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

}  // namespace idw::engine
