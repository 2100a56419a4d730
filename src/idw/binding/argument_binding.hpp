// Matching a fast call's positional and keyword arguments to a parameter list,
// and converting scalar and array arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace idw {

// param_names: n_params interned str objects followed by a null entry.
// slots: n_params entries; set to null first, so they need no initialisation.
// On return every slot bound so far holds a new reference, which the caller
// releases on success and failure alike. Returns 0, or -1 with an exception set.
int bind_arguments(const char* function_name, PyObject* const* param_names, Py_ssize_t n_params, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// TypeError naming the first keyword of kwnames (a non-empty tuple) as unexpected.
void reject_keywords(const char* function_name, PyObject* kwnames);

// TypeError "<f>() takes exactly N positional argument(s) (G given)".
void raise_count_error(const char* function_name, Py_ssize_t n_params, Py_ssize_t given);

// -1 with an exception pending on failure (-1 is also a valid result).
int32_t to_int32(PyObject* obj);

// -1.0 with an exception pending on failure (-1.0 is also a valid result).
double to_double(PyObject* obj);

// True when obj is an instance of expected (or a subclass); false with TypeError set.
// Callers let None and exact instances pass without calling it.
bool check_array_type(PyObject* obj, PyTypeObject* expected, const char* param_name);

}  // namespace idw
