// Translation of native exceptions into Python exceptions, at the one
// boundary where native code that can throw is called under it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw {

// Only from inside a catch-all handler: leaves a Python exception pending.
void translate_native_exception();

}  // namespace idw
