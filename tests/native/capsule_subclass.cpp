// Test-only extension: instances of a subclass of the capsule type, which
// Python code cannot make (the capsule type is not an acceptable base).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "probe_module.hpp"

namespace {

PyTypeObject CapsuleSubclass_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "capsule_subclass.CapsuleSubclass",
    .tp_flags = Py_TPFLAGS_DEFAULT,
};

// as_subclass(capsule): a new capsule with the same pointer, name and context,
// retyped to the subclass. The layout is the capsule's own, so the inherited
// deallocation applies unchanged.
PyObject* as_subclass(PyObject*, PyObject* capsule) {
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_SetString(PyExc_TypeError, "expected a capsule");
        return nullptr;
    }
    const char* name = PyCapsule_GetName(capsule);
    if (name == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    void* pointer = PyCapsule_GetPointer(capsule, name);
    if (pointer == nullptr) {
        return nullptr;
    }
    PyObject* copy = PyCapsule_New(pointer, name, nullptr);
    if (copy == nullptr) {
        return nullptr;
    }
    Py_SET_TYPE(copy, &CapsuleSubclass_Type);
    return copy;
}

PyMethodDef methods[] = {
    {"as_subclass", as_subclass, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = probe::module_def("capsule_subclass", methods);

}  // namespace

PyMODINIT_FUNC PyInit_capsule_subclass() {
    CapsuleSubclass_Type.tp_base = &PyCapsule_Type;
    CapsuleSubclass_Type.tp_basicsize = PyCapsule_Type.tp_basicsize;
    return probe::module_with_type(&module_def, "CapsuleSubclass", &CapsuleSubclass_Type);
}
