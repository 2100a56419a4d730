// Small owners for the binding: every exit path releases what it took.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw {

// An owned strong reference. The two named constructors make each transfer of
// ownership visible where it happens.
class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }
    ~PyRef() { Py_XDECREF(obj_); }
    PyRef(PyRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }

private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// Holds the pending exception aside for its lifetime and puts it back at the
// end, discarding anything raised in between.
class PendingExceptionAside {
public:
    PendingExceptionAside() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~PendingExceptionAside() { PyErr_SetRaisedException(exc_); }
    PendingExceptionAside(const PendingExceptionAside&) = delete;
    PendingExceptionAside& operator=(const PendingExceptionAside&) = delete;

private:
    PyObject* exc_;
};

}  // namespace idw
