// Switches that let the tests make native code fail for real. Only builds
// with QUELVIN_TEST_HOOKS defined include this header, and every call of a
// hook sits under the same condition: the release build carries nothing of it.
#pragma once

#ifndef QUELVIN_TEST_HOOKS
#error "test_hooks.hpp belongs to builds with QUELVIN_TEST_HOOKS only"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace idw::test_hooks {

// Thrown by the "non-standard" case: derived from nothing the mapping knows.
struct ForeignFailure {
    int code;
};

// Runs right before the kernel is constructed. QUELVIN_TEST_CONSTRUCTION_FAILURE
// names the native exception to throw there; unset or empty throws nothing.
// The message carries a non-ASCII character so that its decoding shows.
inline void before_kernel_construction() {
    const char* which = std::getenv("QUELVIN_TEST_CONSTRUCTION_FAILURE");
    if (which == nullptr || *which == '\0') {
        return;
    }
    const char* message = "construction refused \xc3\xa9 by the test hook";
    auto is = [which](const char* name) {
        return std::strcmp(which, name) == 0;
    };
    if (is("bad_alloc")) {
        throw std::bad_alloc();
    }
    if (is("bad_array_new_length")) {
        throw std::bad_array_new_length();
    }
    if (is("bad_cast")) {
        throw std::bad_cast();
    }
    if (is("bad_typeid")) {
        throw std::bad_typeid();
    }
    if (is("domain_error")) {
        throw std::domain_error(message);
    }
    if (is("invalid_argument")) {
        throw std::invalid_argument(message);
    }
    if (is("ios_base::failure")) {
        throw std::ios_base::failure(message);
    }
    if (is("out_of_range")) {
        throw std::out_of_range(message);
    }
    if (is("length_error")) {
        throw std::length_error(message);
    }
    if (is("logic_error")) {
        throw std::logic_error(message);
    }
    if (is("overflow_error")) {
        throw std::overflow_error(message);
    }
    if (is("range_error")) {
        throw std::range_error(message);
    }
    if (is("underflow_error")) {
        throw std::underflow_error(message);
    }
    if (is("runtime_error")) {
        throw std::runtime_error(message);
    }
    if (is("exception")) {
        throw std::exception();
    }
    if (is("int")) {
        throw 42;
    }
    if (is("foreign")) {
        throw ForeignFailure{7};
    }
    if (is("python-pending")) {
        PyErr_SetString(PyExc_LookupError, "set before the native failure");
        throw std::out_of_range(message);
    }
    throw std::invalid_argument("unknown QUELVIN_TEST_CONSTRUCTION_FAILURE value");
}

// The interpreter version that module initialisation compares with its own:
// QUELVIN_TEST_RUNTIME_VERSION (a number in Py_Version's layout, for example
// 0x030d00f0 for 3.13.0) when set, else the running interpreter's.
inline unsigned long runtime_version(unsigned long actual) {
    const char* text = std::getenv("QUELVIN_TEST_RUNTIME_VERSION");
    if (text == nullptr || *text == '\0') {
        return actual;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    return *end == '\0' ? value : actual;
}

}  // namespace idw::test_hooks
