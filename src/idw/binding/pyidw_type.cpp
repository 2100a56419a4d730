// The PyIDW type: construction of an instance and its kernel, deallocation,
// and the hooks that make pickling and copying refuse.
#include "exception_translation.hpp"
#include "kernel/idw_kernel.hpp"
#include "method_table.hpp"
#include "module_globals.hpp"
#include "names.hpp"
#include "py_ref.hpp"
#include "pyidw.hpp"
#include "python_primitives.hpp"
#include "traceback_frames.hpp"

#ifdef QUELVIN_TEST_HOOKS
#include "test_hooks.hpp"
#endif

namespace idw {

namespace {

int pyidw_cinit(PyObject* self, PyObject* /*args*/, PyObject* /*kwds*/) {
    bool failed = false;
    try {
#ifdef QUELVIN_TEST_HOOKS
        test_hooks::before_kernel_construction();
#endif
        reinterpret_cast<PyIDWObject*>(self)->kernel = new IDWKernel();
    } catch (...) {
        translate_native_exception();
        failed = true;
    }
    if (failed) {
        add_traceback_frame(Site::cinit);
        return -1;
    }
    return 0;
}

PyObject* pyidw_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwds*/) {
    PyObject* self;
    if (!(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
        self = type->tp_alloc(type, 0);
    } else {
        self = PyBaseObject_Type.tp_new(type, module_globals.empty_tuple, nullptr);
    }
    if (self == nullptr) {
        return nullptr;
    }
    if (pyidw_cinit(self, module_globals.empty_tuple, nullptr) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void pyidw_dealloc(PyObject* self) {
    {
        PendingExceptionAside aside;
        // The extra reference keeps anything run while the kernel is destroyed
        // from starting a second deallocation.
        Py_SET_REFCNT(self, Py_REFCNT(self) + 1);
        auto* obj = reinterpret_cast<PyIDWObject*>(self);
        delete obj->kernel;
        obj->kernel = nullptr;
        Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    }  // the exception is back before the memory goes
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

// clang-format off: the head macro ends with its own comma.
PyTypeObject PyIDW_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = IDW_MODULE_PATH ".PyIDW",
    .tp_basicsize = sizeof(PyIDWObject),
    .tp_itemsize = 0,
    .tp_dealloc = pyidw_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = nullptr,
    .tp_methods = pyidw_methods,
    .tp_new = pyidw_new,
};
// clang-format on

int store_in_type_dict(PyTypeObject* type, PyObject* name, PyObject* value) {
    if (PyDict_SetItem(type->tp_dict, name, value) < 0) {
        return -1;
    }
    PyType_Modified(type);
    PyRef set_name = PyRef::steal(get_attribute_quiet(value, name_constant(NAME_set_name)));
    if (!set_name) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyRef result =
        PyRef::steal(PyObject_CallFunctionObjArgs(set_name.get(), reinterpret_cast<PyObject*>(type), name, nullptr));
    return result ? 0 : -1;
}

namespace {

// Moves a refusing method, found on the type as `hook`, from its own name to
// the name pickling looks up.
int rename_in_type_dict(PyTypeObject* type, Method method, NameId public_name, PyObject* hook) {
    if (store_in_type_dict(type, name_constant(public_name), hook) < 0) {
        return -1;
    }
    if (PyDict_DelItem(type->tp_dict, name_constant(method_name_id(method))) < 0) {
        return -1;
    }
    PyType_Modified(type);
    return 0;
}

// Ordinary attribute access on the type; an AttributeError means absence.
PyRef get_from_type(PyTypeObject* type, NameId name) {
    return PyRef::steal(get_attribute_quiet(reinterpret_cast<PyObject*>(type), name_constant(name)));
}

// Whether obj.__name__ equals the given name constant; any error counts as unequal.
bool has_name(PyObject* obj, NameId expected) {
    PyRef name = PyRef::steal(PyObject_GetAttr(obj, name_constant(NAME_name)));
    int equal = 0;
    if (name) {
        equal = PyObject_RichCompareBool(name.get(), name_constant(expected), Py_EQ);
    }
    if (!name || equal < 0) {
        PyErr_Clear();
        return false;
    }
    return equal == 1;
}

// What object defines under `name` (looked up without descriptors; absent is
// a failure) and what the type gives for it. 0, or -1.
int get_as_object_and_type(PyTypeObject* type, NameId name, PyObject*& on_object, PyRef& on_type) {
    on_object = lookup_in_type(&PyBaseObject_Type, name_constant(name));
    if (on_object == nullptr) {
        return -1;
    }
    on_type = PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name_constant(name)));
    return on_type ? 0 : -1;
}

int install_pickling_hooks_steps(PyTypeObject* type) {
    PyTypeObject* object_type = &PyBaseObject_Type;
    PyObject* type_obj = reinterpret_cast<PyObject*>(type);

    PyObject* getstate = lookup_in_type(type, name_constant(NAME_getstate));
    if (getstate != nullptr && getstate != lookup_in_type(object_type, name_constant(NAME_getstate))) {
        return 0;
    }

    PyObject* object_reduce_ex = nullptr;
    PyRef reduce_ex;
    if (get_as_object_and_type(type, NAME_reduce_ex, object_reduce_ex, reduce_ex) < 0) {
        return -1;
    }
    if (reduce_ex.get() != object_reduce_ex) {
        return 0;
    }

    PyObject* object_reduce = nullptr;
    PyRef reduce;
    if (get_as_object_and_type(type, NAME_reduce, object_reduce, reduce) < 0) {
        return -1;
    }
    const bool reduce_is_objects = reduce.get() == object_reduce;
    if (!reduce_is_objects && !has_name(reduce.get(), method_name_id(Method::reduce_fernic))) {
        return 0;
    }

    PyRef reduce_fernic = get_from_type(type, method_name_id(Method::reduce_fernic));
    if (reduce_fernic) {
        if (rename_in_type_dict(type, Method::reduce_fernic, NAME_reduce, reduce_fernic.get()) < 0) {
            return -1;
        }
    } else if (reduce_is_objects || PyErr_Occurred()) {
        return -1;
    }

    PyRef setstate = PyRef::steal(PyObject_GetAttr(type_obj, name_constant(NAME_setstate)));
    if (!setstate) {
        PyErr_Clear();
    }
    if (!setstate || has_name(setstate.get(), method_name_id(Method::setstate_fernic))) {
        PyRef setstate_fernic = get_from_type(type, method_name_id(Method::setstate_fernic));
        if (setstate_fernic) {
            if (rename_in_type_dict(type, Method::setstate_fernic, NAME_setstate, setstate_fernic.get()) < 0) {
                return -1;
            }
        } else if (!setstate || PyErr_Occurred()) {
            return -1;
        }
    }

    PyType_Modified(type);
    return 0;
}

}  // namespace

int install_pickling_hooks(PyTypeObject* type) {
    if (install_pickling_hooks_steps(type) == 0) {
        return 0;
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
    }
    return -1;
}

}  // namespace idw
