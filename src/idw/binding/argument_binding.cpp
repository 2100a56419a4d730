// Matching a fast call's positional and keyword arguments to a parameter list,
// and converting scalar and array arguments. Stateless; allocates nothing on
// the success paths.
#include "argument_binding.hpp"

#include <cstring>

#include "py_ref.hpp"
#include "python_primitives.hpp"

namespace idw {

namespace {

// Parameter names are interned with their hash computed up front, so this
// normally reads the cached field; the fallback covers a name that was not.
Py_hash_t cached_str_hash(PyObject* str) noexcept {
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(str)->hash;
    return hash != -1 ? hash : PyObject_Hash(str);
}

// Two exact strs with the same hash are compared by length, character width
// and characters, cheapest first.
bool same_exact_str(PyObject* name, PyObject* key, Py_hash_t key_hash) noexcept {
    if (cached_str_hash(name) != key_hash) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    if (length != PyUnicode_GET_LENGTH(key) || kind != PyUnicode_KIND(key)) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(name), PyUnicode_DATA(key),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

void raise_multiple_values(const char* function_name, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function_name, key);
}

void raise_unexpected_keyword(const char* function_name, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_name, key);
}

void raise_keywords_must_be_strings(const char* function_name) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
}

// Stores value in the parameter's slot. A slot that is already bound can only
// be reached by keyword names that the interpreter would not deliver (two names
// equal to one parameter); refusing it keeps the earlier reference owned.
int bind_slot(const char* function_name, PyObject** slot, PyObject* key, PyObject* value) {
    if (*slot != nullptr) {
        raise_multiple_values(function_name, key);
        return -1;
    }
    *slot = Py_NewRef(value);
    return 0;
}

// Index of the name in [first, last) equal to key by Python equality, -1 for
// none, -2 with an exception set.
Py_ssize_t find_equal_name(PyObject* const* param_names, Py_ssize_t first, Py_ssize_t last, PyObject* key) {
    for (Py_ssize_t i = first; i < last; ++i) {
        const int equal = PyObject_RichCompareBool(param_names[i], key, Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return i;
        }
    }
    return -1;
}

int bind_keyword(const char* function_name, PyObject* const* param_names, Py_ssize_t n_params, Py_ssize_t nargs,
                 PyObject* key, PyObject* value, PyObject** slots) {
    for (Py_ssize_t i = nargs; i < n_params; ++i) {
        if (param_names[i] == key) {
            return bind_slot(function_name, &slots[i], key, value);
        }
    }

    if (PyUnicode_CheckExact(key)) {
        const Py_hash_t key_hash = PyObject_Hash(key);
        if (key_hash == -1) {
            return -1;
        }
        for (Py_ssize_t i = nargs; i < n_params; ++i) {
            if (same_exact_str(param_names[i], key, key_hash)) {
                return bind_slot(function_name, &slots[i], key, value);
            }
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (same_exact_str(param_names[i], key, key_hash)) {
                raise_multiple_values(function_name, key);
                return -1;
            }
        }
    } else if (PyUnicode_Check(key)) {
        Py_ssize_t found = find_equal_name(param_names, nargs, n_params, key);
        if (found == -2) {
            return -1;
        }
        if (found >= 0) {
            return bind_slot(function_name, &slots[found], key, value);
        }
        found = find_equal_name(param_names, 0, nargs, key);
        if (found == -2) {
            return -1;
        }
        if (found >= 0) {
            raise_multiple_values(function_name, key);
            return -1;
        }
    } else {
        raise_keywords_must_be_strings(function_name);
        return -1;
    }

    raise_unexpected_keyword(function_name, key);
    return -1;
}

int32_t long_to_int32(PyObject* integer) {
    const long value = PyLong_AsLong(integer);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

void raise_count_error(const char* function_name, Py_ssize_t n_params, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function_name,
                 "exactly", n_params, n_params == 1 ? "" : "s", given);
}

void reject_keywords(const char* function_name, PyObject* kwnames) {
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        PyErr_BadInternalCall();
        return;
    }
    PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
    // '%U' needs a str; a non-str name can only come from a hand-made call.
    if (!PyUnicode_Check(key)) {
        raise_keywords_must_be_strings(function_name);
        return;
    }
    raise_unexpected_keyword(function_name, key);
}

int bind_arguments(const char* function_name, PyObject* const* param_names, Py_ssize_t n_params, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    for (Py_ssize_t i = 0; i < n_params; ++i) {
        slots[i] = nullptr;
    }

    const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (n_keywords == 0) {
        if (nargs != n_params) {
            raise_count_error(function_name, n_params, nargs);
            return -1;
        }
        for (Py_ssize_t i = 0; i < n_params; ++i) {
            slots[i] = Py_NewRef(args[i]);
        }
        return 0;
    }

    if (nargs > n_params) {
        raise_count_error(function_name, n_params, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = Py_NewRef(args[i]);
    }
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        if (bind_keyword(function_name, param_names, n_params, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k],
                         slots) != 0) {
            return -1;
        }
    }
    for (Py_ssize_t i = nargs; i < n_params; ++i) {
        if (slots[i] == nullptr) {
            raise_count_error(function_name, n_params, i);
            return -1;
        }
    }
    return 0;
}

int32_t to_int32(PyObject* obj) {
    if (PyLong_Check(obj)) {
        return long_to_int32(obj);
    }

    // Only the integer-conversion slot: an object offering just __index__ is
    // not an integer here.
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    PyRef result = PyRef::steal(number->nb_int(obj));
    if (!result) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
        }
        return -1;
    }
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
            return -1;
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) != 0) {
            return -1;
        }
    }
    return long_to_int32(result.get());
}

double to_double(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) {
        return PyFloat_AS_DOUBLE(obj);
    }
    // -1.0 with the exception pending is the failure value callers test for.
    return PyFloat_AsDouble(obj);
}

bool check_array_type(PyObject* obj, PyTypeObject* expected, const char* param_name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (is_subtype(type, expected)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param_name,
                 expected->tp_name, type->tp_name);
    return false;
}

}  // namespace idw
