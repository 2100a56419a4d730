// Raising, quiet attribute lookup, exception matching and the subtype test,
// as the interpreter does them in its own C code.
#include "python_primitives.hpp"

#include "py_ref.hpp"

namespace idw {

// Both arguments are borrowed. Each path returns with an exception pending: the requested one, or
// the error that kept it from being built.
void raise_exception(PyObject* type, PyObject* value) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
        return;
    }
    if (!PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
        return;
    }
    // A value that is already an exception is raised as it is when its class derives from `type`:
    // LookupError with a KeyError instance raises that KeyError. Otherwise it becomes a
    // constructor argument below, so ValueError with a KeyError instance gives
    // ValueError(KeyError(...)).
    if (value != nullptr && PyExceptionInstance_Check(value)) {
        const int is_subclass = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), type);
        // The subclass test can run Python code and fail; its own error then stays pending in
        // place of the requested one.
        if (is_subclass < 0) {
            return;
        }
        if (is_subclass) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
            return;
        }
    }
    PyRef instance;
    if (value == nullptr) {
        instance = PyRef::steal(PyObject_CallNoArgs(type));
    } else if (PyTuple_Check(value)) {
        instance = PyRef::steal(PyObject_Call(type, value, nullptr));
    } else {
        instance = PyRef::steal(PyObject_CallOneArg(type, value));
    }
    if (!instance) {
        return;
    }
    // Calling a class may return an object of another kind, which must not be set as the
    // exception.
    if (!PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", type,
                     reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
        return;
    }
    PyErr_SetObject(type, instance.get());
}

PyObject* get_attribute_quiet(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* result = type->tp_getattro != nullptr ? type->tp_getattro(obj, name) : PyObject_GetAttr(obj, name);
    if (result == nullptr) {
        PyObject* pending = PyErr_Occurred();
        // Subclasses of AttributeError are cleared too. Any other error stays pending, so callers
        // must check PyErr_Occurred() to tell failure from absence.
        if (pending != nullptr && exception_matches(pending, PyExc_AttributeError)) {
            PyErr_Clear();
        }
    }
    return result;
}

PyObject* lookup_in_type(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) {
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    // The order runs from the type itself towards object, so the first hit is the overriding
    // definition.
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The namespace of a static built-in type lives with the interpreter,
        // not in tp_dict; PyType_GetDict finds it either way.
        PyRef dict = PyRef::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (!dict) {
            PyErr_Clear();
            continue;
        }
        PyObject* found = PyDict_GetItemWithError(dict.get(), name);
        if (found != nullptr) {
            return found;  // the type's namespace keeps it alive
        }
        // Null means either a missing key or a failed lookup. A failure ends the search, since
        // going on could return a base's entry that this class overrides.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

bool is_subtype(PyTypeObject* derived, PyTypeObject* base) {
    PyObject* mro = derived->tp_mro;
    if (mro != nullptr) {
        const Py_ssize_t n = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject*>(base)) {
                return true;
            }
        }
        // Once a resolution order exists its answer is final, and tp_base is not consulted.
        return false;
    }
    // A type that is not ready yet has no method resolution order.
    for (PyTypeObject* t = derived; t != nullptr; t = t->tp_base) {
        if (t == base) {
            return true;
        }
    }
    return base == &PyBaseObject_Type;
}

bool exception_matches(PyObject* exception_class, PyObject* target) {
    if (exception_class == nullptr || target == nullptr) {
        return false;
    }
    if (exception_class == target) {
        return true;
    }
    if (PyExceptionClass_Check(exception_class) && PyExceptionClass_Check(target)) {
        return is_subtype(reinterpret_cast<PyTypeObject*>(exception_class), reinterpret_cast<PyTypeObject*>(target));
    }
    if (PyTuple_Check(target)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(target);
        // Identity is tried over the whole tuple first, which spares walking resolution orders
        // when the class is listed itself.
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyTuple_GET_ITEM(target, i) == exception_class) {
                return true;
            }
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The recursion also handles nested tuples, such as (KeyError, (OSError, ValueError)).
            if (exception_matches(exception_class, PyTuple_GET_ITEM(target, i))) {
                return true;
            }
        }
        return false;
    }
    return PyErr_GivenExceptionMatches(exception_class, target) != 0;
}

}  // namespace idw
