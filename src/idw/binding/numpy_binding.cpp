// The compatibility gate towards the running NumPy and the type objects the
// module imports with size checks. This is the only source that includes
// NumPy's headers, so the C-API table pointer stays private to it.
#include "numpy_binding.hpp"

#include <cstddef>
#include <iterator>

#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "module_globals.hpp"
#include "py_ref.hpp"

static_assert(NPY_ABI_VERSION == 0x02000000, "built against NumPy 2 headers");
static_assert(NPY_FEATURE_VERSION == 0x10, "targets the C-API feature level of NumPy 1.23");
static_assert(NPY_BYTE_ORDER == NPY_LITTLE_ENDIAN, "the gate admits a little-endian NumPy only");

namespace idw {

namespace {

// Instance sizes as the headers the module is built against declare them.
// array.array has no public header, so its size is a constant (64 bytes on
// CPython 3.12 and 3.13).
constexpr Py_ssize_t expected_type_size = sizeof(PyHeapTypeObject);
constexpr Py_ssize_t expected_bool_size = sizeof(PyLongObject);
constexpr Py_ssize_t expected_complex_size = sizeof(PyComplexObject);
constexpr Py_ssize_t expected_array_size = 64;
constexpr Py_ssize_t expected_dtype_size = sizeof(PyArray_Descr);
constexpr Py_ssize_t expected_flatiter_size = sizeof(PyArrayIterObject);
constexpr Py_ssize_t expected_broadcast_size = sizeof(PyArrayMultiIterObject);
constexpr Py_ssize_t expected_ndarray_size = sizeof(PyArrayObject_fields);
constexpr Py_ssize_t expected_scalar_size = sizeof(PyObject);  // the abstract scalar types add no fields
constexpr Py_ssize_t expected_ufunc_size = sizeof(PyUFuncObject);

// The heap type grew by one pointer in 3.13; the others kept their sizes.
static_assert(expected_type_size == (PY_VERSION_HEX >= 0x030D0000 ? 928 : 920));
static_assert(expected_bool_size == 32);
static_assert(expected_complex_size == 32);
static_assert(expected_dtype_size == 32);
static_assert(expected_flatiter_size == 2632);
static_assert(expected_broadcast_size == 560);
static_assert(expected_ndarray_size == 96);
static_assert(expected_scalar_size == 16);
static_assert(expected_ufunc_size == 232);

struct TypeRow {
    const char* type_name;
    Py_ssize_t expected_size;
    SizeCheck size_check;
    PyTypeObject* NumpyBinding::* field;
};

constexpr TypeRow builtins_rows[] = {
    {"type", expected_type_size, SizeCheck::warn, &NumpyBinding::type_type},
    {"bool", expected_bool_size, SizeCheck::warn, &NumpyBinding::bool_type},
    {"complex", expected_complex_size, SizeCheck::warn, &NumpyBinding::complex_type},
};

constexpr TypeRow array_row = {"array", expected_array_size, SizeCheck::warn, &NumpyBinding::array_type};

constexpr TypeRow numpy_rows[] = {
    {"dtype", expected_dtype_size, SizeCheck::accept, &NumpyBinding::dtype_type},
    {"flatiter", expected_flatiter_size, SizeCheck::accept, &NumpyBinding::flatiter_type},
    {"broadcast", expected_broadcast_size, SizeCheck::accept, &NumpyBinding::broadcast_type},
    {"ndarray", expected_ndarray_size, SizeCheck::accept, &NumpyBinding::ndarray_type},
    {"generic", expected_scalar_size, SizeCheck::warn, &NumpyBinding::generic_type},
    {"number", expected_scalar_size, SizeCheck::warn, &NumpyBinding::number_type},
    {"integer", expected_scalar_size, SizeCheck::warn, &NumpyBinding::integer_type},
    {"signedinteger", expected_scalar_size, SizeCheck::warn, &NumpyBinding::signedinteger_type},
    {"unsignedinteger", expected_scalar_size, SizeCheck::warn, &NumpyBinding::unsignedinteger_type},
    {"inexact", expected_scalar_size, SizeCheck::warn, &NumpyBinding::inexact_type},
    {"floating", expected_scalar_size, SizeCheck::warn, &NumpyBinding::floating_type},
    {"complexfloating", expected_scalar_size, SizeCheck::warn, &NumpyBinding::complexfloating_type},
    {"flexible", expected_scalar_size, SizeCheck::warn, &NumpyBinding::flexible_type},
    {"character", expected_scalar_size, SizeCheck::warn, &NumpyBinding::character_type},
    {"ufunc", expected_ufunc_size, SizeCheck::accept, &NumpyBinding::ufunc_type},
};

static_assert(std::size(builtins_rows) + 1 + std::size(numpy_rows) == sizeof(NumpyBinding) / sizeof(PyTypeObject*),
              "one row per field of NumpyBinding");

// Fetches one row from `module` and stores it in the process-wide record at
// once. A reference left there by an earlier, failed import is given back.
int import_row(PyObject* module, const char* module_name, const TypeRow& row) {
    PyObject* type = import_type_checked(module, module_name, row.type_name, row.expected_size, row.size_check);
    if (type == nullptr) {
        return -1;
    }
    Py_XSETREF(module_globals.numpy_binding.*row.field, reinterpret_cast<PyTypeObject*>(type));
    return 0;
}

int import_rows_from(const char* module_name, const TypeRow* rows, std::size_t count) {
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    if (!module) {
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (import_row(module.get(), module_name, rows[i]) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int bind_numpy_c_api() {
    // NumPy's own import step: core module (new name, then the old one after
    // ModuleNotFoundError), "_ARRAY_API" as an exact unnamed capsule with a
    // table, C ABI not newer than the headers', feature level not below the
    // target, and little-endian byte order.
    if (_import_array() < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import "
                                           "(NumPy's C API is bound while pelmo.surrogate_models.quelvin is imported)");
        return -1;
    }
    return 0;
}

int import_numpy_types() {
    for (const TypeRow& row : builtins_rows) {
        if (import_rows_from("builtins", &row, 1) < 0) {
            return -1;
        }
    }
    if (import_rows_from("array", &array_row, 1) < 0) {
        return -1;
    }
    return import_rows_from("numpy", numpy_rows, std::size(numpy_rows));
}

PyObject* import_type_checked(PyObject* module, const char* module_name, const char* type_name,
                              Py_ssize_t expected_size, SizeCheck size_check) {
    PyRef found = PyRef::steal(PyObject_GetAttrString(module, type_name));
    if (!found) {
        return nullptr;
    }
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(found.get());
    const Py_ssize_t basic_size = type->tp_basicsize;
    Py_ssize_t item_size = type->tp_itemsize;
    if (item_size != 0) {
        const Py_ssize_t remainder = expected_size % 8;
        const Py_ssize_t least_item_size = remainder != 0 ? remainder : 8;
        if (item_size < least_item_size) {
            item_size = least_item_size;
        }
    }
    if (basic_size + item_size < expected_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module_name, type_name, expected_size, basic_size + item_size);
        return nullptr;
    }
    if (size_check == SizeCheck::warn && basic_size > expected_size) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                             "%.200s.%.200s size changed, may indicate binary incompatibility. "
                             "Expected %zd from C header, got %zd from PyObject",
                             module_name, type_name, expected_size, basic_size) < 0) {
            return nullptr;
        }
    }
    return found.release();
}

}  // namespace idw
