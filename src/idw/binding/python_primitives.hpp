// Small operations on Python objects that the interpreter offers only
// privately or not at all: raising a class with a value, a quiet attribute
// lookup, except-clause matching, and the subtype test by method resolution
// order behind it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace idw {

// Sets a pending exception from a class or instance and an optional value.
void raise_exception(PyObject* type, PyObject* value);

// New reference, or null: without a pending exception the attribute is absent.
PyObject* get_attribute_quiet(PyObject* obj, PyObject* name);

// What the type's method resolution order gives for name, looked up in the
// namespaces alone (no descriptor is called): borrowed, or null without an
// exception when no class defines it.
PyObject* lookup_in_type(PyTypeObject* type, PyObject* name);

// As an except clause would match exception_class against target.
bool exception_matches(PyObject* exception_class, PyObject* target);

// Whether derived is base or derives from it, by derived's method resolution
// order, or by its chain of bases (which ends at object) while it has none.
bool is_subtype(PyTypeObject* derived, PyTypeObject* base);

}  // namespace idw
