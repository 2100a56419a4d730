// Failure paths: native-exception translation, traceback frames, and small
// exception primitives.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "method_table.hpp"

namespace idw {

// Only from inside a catch-all handler: leaves a Python exception pending.
void translate_native_exception();

// With an exception pending: appends one frame (function, file, line) to its
// traceback. Reports nothing of its own.
void add_traceback_frame(const char* function_name, int line, const char* file_name);

// The same for one of the module's own frames.
inline void add_traceback_frame(Site site) {
    const Frame& frame = frame_of(site);
    add_traceback_frame(frame.function, frame.line, source_file_text(frame.file));
}

// Sets a pending exception from a class or instance and an optional value.
void raise_exception(PyObject* type, PyObject* value);

// New reference, or null: without a pending exception the attribute is absent.
PyObject* get_attribute_quiet(PyObject* obj, PyObject* name);

// As an except clause would match exception_class against target.
bool exception_matches(PyObject* exception_class, PyObject* target);

}  // namespace idw
