// The engine's functions of the local model (local_rows.cpp): a search tree over
// the training inputs, held by a capsule, and predictions and gradients over
// each point's nearest training points.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw::engine {

PyObject* local_tree(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* local_neighbors(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* local_predict(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* local_predict_gradient(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace idw::engine
