// One-dimensional views of native doubles over buffer-protocol exporters,
// validated by a walk of the exporter's format string.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw {

// Shape, strides and sub-offsets of the empty view, and the sub-offsets of an
// accepted view whose exporter gave none (array_arguments.cpp). Never written.
extern Py_ssize_t shared_zeros[8];
extern Py_ssize_t shared_minus_ones[8];

// 0 with the view filled (validated, or the empty view for None/null), or -1
// with an exception set; after -1 the view holds nothing or has been given back.
int acquire_array_argument(Py_buffer* view, PyObject* obj);

// Gives back a view that holds an export; no effect on an empty or given-back view.
void release_array_argument(Py_buffer* view);

}  // namespace idw
