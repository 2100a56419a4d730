// Test-only module around the array-argument validation, linked with it so
// that views can be inspected field by field.
//
//   acquire(obj) -> (status, exception or None, View)
//   acquire_null() -> (status, exception or None, View)   (a null object)
//
// View: buf_is_null, obj_is_null, ndim, itemsize, shape0, data_address,
// shape_is_shared_zeros, strides_is_shared_zeros, suboffsets_state ("null",
// "shared" when it is the shared array of -1, "exporter" otherwise),
// shared_values() (the 8 values of both shared arrays), release() (any number
// of times; also done at deallocation).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "array_arguments.hpp"
#include "probe_module.hpp"

namespace {

// Holds the view that one acquire call filled, so that Python can inspect it through getters that
// read the raw fields. acquire_into_new_view poisons the buffer, runs the validation and returns
// the holder together with the status and any exception, on refusal too. The holder owns the
// export: an explicit release() or deallocation gives it back, and both may happen to the same
// view.
struct ViewObject {
    PyObject_HEAD Py_buffer view;
};

// The export goes back before the memory that holds the Py_buffer is freed. After an explicit
// release() this is a repeated release, which must have no further effect.
void view_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<ViewObject*>(op);
    idw::release_array_argument(&self->view);
    Py_TYPE(op)->tp_free(op);
}

PyObject* view_release(PyObject* op, PyObject*) {
    idw::release_array_argument(&reinterpret_cast<ViewObject*>(op)->view);
    Py_RETURN_NONE;
}

// Slots 0-7 take the zeros and slots 8-15 the -1 values, so i = 3 fills slots 3 and 11. The values
// are read afresh on each call, which lets a test notice a write to either array.
PyObject* view_shared_values(PyObject*, PyObject*) {
    PyObject* result = PyTuple_New(16);
    if (result == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < 8; ++i) {
        PyObject* zero = PyLong_FromSsize_t(idw::shared_zeros[i]);
        PyObject* minus_one = PyLong_FromSsize_t(idw::shared_minus_ones[i]);
        // Either number may be missing, hence the null-tolerant decrements. Numbers stored in
        // earlier rounds belong to the tuple and go with it.
        if (zero == nullptr || minus_one == nullptr) {
            Py_XDECREF(zero);
            Py_XDECREF(minus_one);
            Py_DECREF(result);
            return nullptr;
        }
        PyTuple_SET_ITEM(result, i, zero);
        PyTuple_SET_ITEM(result, 8 + i, minus_one);
    }
    return result;
}

// Returns a reference into the object, valid only while op is alive.
Py_buffer& view_of(PyObject* op) {
    return reinterpret_cast<ViewObject*>(op)->view;
}

PyObject* get_buf_is_null(PyObject* op, void*) {
    return PyBool_FromLong(view_of(op).buf == nullptr);
}
PyObject* get_obj_is_null(PyObject* op, void*) {
    return PyBool_FromLong(view_of(op).obj == nullptr);
}
PyObject* get_ndim(PyObject* op, void*) {
    return PyLong_FromLong(view_of(op).ndim);
}
PyObject* get_itemsize(PyObject* op, void*) {
    return PyLong_FromSsize_t(view_of(op).itemsize);
}
// Reads the first entry whatever ndim says, so shape must point to at least one entry by then, as
// shared_zeros does.
PyObject* get_shape0(PyObject* op, void*) {
    return PyLong_FromSsize_t(view_of(op).shape[0]);
}
PyObject* get_data_address(PyObject* op, void*) {
    return PyLong_FromVoidPtr(view_of(op).buf);
}
// Compares addresses, so an exporter's own shape that happens to contain zeros gives False.
PyObject* get_shape_is_shared_zeros(PyObject* op, void*) {
    return PyBool_FromLong(view_of(op).shape == idw::shared_zeros);
}
PyObject* get_strides_is_shared_zeros(PyObject* op, void*) {
    return PyBool_FromLong(view_of(op).strides == idw::shared_zeros);
}
// Looks at the pointer only and never reads through it; "exporter" stands for any address that is
// neither null nor the shared array.
PyObject* get_suboffsets_state(PyObject* op, void*) {
    const Py_ssize_t* suboffsets = view_of(op).suboffsets;
    return PyUnicode_FromString(suboffsets == nullptr                  ? "null"
                                : suboffsets == idw::shared_minus_ones ? "shared"
                                                                       : "exporter");
}

PyGetSetDef view_getset[] = {
    {"buf_is_null", get_buf_is_null, nullptr, nullptr, nullptr},
    {"obj_is_null", get_obj_is_null, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"itemsize", get_itemsize, nullptr, nullptr, nullptr},
    {"shape0", get_shape0, nullptr, nullptr, nullptr},
    {"data_address", get_data_address, nullptr, nullptr, nullptr},
    {"shape_is_shared_zeros", get_shape_is_shared_zeros, nullptr, nullptr, nullptr},
    {"strides_is_shared_zeros", get_strides_is_shared_zeros, nullptr, nullptr, nullptr},
    {"suboffsets_state", get_suboffsets_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef view_methods[] = {
    {"release", view_release, METH_NOARGS, nullptr},
    {"shared_values", view_shared_values, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No tp_new is set, and a static type based directly on object does not inherit one, so Python
// code cannot create a View that skipped acquire_into_new_view.
PyTypeObject ViewType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "array_argument_probe.View",
    .tp_basicsize = sizeof(ViewObject),
    .tp_dealloc = view_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = view_methods,
    .tp_getset = view_getset,
};

PyObject* acquire_into_new_view(PyObject* obj) {
    auto* holder = PyObject_New(ViewObject, &ViewType);
    if (holder == nullptr) {
        return nullptr;
    }
    // Poisoned, so that fields the routine must set are seen to be set.
    std::memset(&holder->view, 0xA5, sizeof(holder->view));
    // These two are reset after the poisoning, so a null in either does not prove that the routine
    // wrote it; the other fields still show 0xA5 bytes if left untouched.
    holder->view.obj = nullptr;
    holder->view.buf = nullptr;
    const int status = idw::acquire_array_argument(&holder->view, obj);
    // Takes ownership of the exception and clears the error indicator, which must not be set when
    // a result is returned.
    PyObject* exc = status < 0 ? PyErr_GetRaisedException() : nullptr;
    // A broken status contract is reported as a string in the exception slot, so the test can tell
    // it from a real exception and still gets the view.
    if (status < 0 && exc == nullptr) {
        exc = PyUnicode_FromString("-1 returned without an exception");
    }
    if (status == 0 && PyErr_Occurred()) {
        exc = PyUnicode_FromString("0 returned with an exception pending");
        PyErr_Clear();
    }
    // "N" hands the references to exc and holder over to the tuple, so neither is released here. A
    // success without a pending error gives (0, None, view).
    return Py_BuildValue("(iNN)", status, exc != nullptr ? exc : Py_NewRef(Py_None), holder);
}

PyObject* probe_acquire(PyObject*, PyObject* obj) {
    return acquire_into_new_view(obj);
}
// Gives the validation a null object pointer, which no argument passed from Python to acquire
// could be.
PyObject* probe_acquire_null(PyObject*, PyObject*) {
    return acquire_into_new_view(nullptr);
}

PyMethodDef probe_methods[] = {
    {"acquire", probe_acquire, METH_O, nullptr},
    {"acquire_null", probe_acquire_null, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module =
    probe::module_def("array_argument_probe", probe_methods, "Test-only access to the array-argument validation.");

}  // namespace

PyMODINIT_FUNC PyInit_array_argument_probe() {
    return probe::module_with_type(&probe_module, "View", &ViewType);
}
