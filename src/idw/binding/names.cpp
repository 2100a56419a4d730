// Creation of the name constants and of the parameter lists made from them.
#include "names.hpp"

#include <cstring>

#include "module_globals.hpp"

namespace idw {

namespace {

// Per method: the bound parameters' names and a null entry. Borrowed from
// module_globals.names, which keeps them for the life of the process.
PyObject* parameter_lists[kMethodCount][kMaxParameters];

void fill_parameter_lists() {
    for (int m = 0; m < kMethodCount; ++m) {
        const MethodRow& row = kMethodRows[m];
        for (int i = 0; i < row.arity(); ++i) {
            parameter_lists[m][i] = name_constant(name_id(row.parameters[i + 1]));
        }
        parameter_lists[m][row.arity()] = nullptr;
    }
}

}  // namespace

int create_name_constants() {
    for (int i = 0; i < NAME_COUNT; ++i) {
        const NameSpec& spec = kNameTable[i];
        PyObject* text = PyUnicode_FromStringAndSize(spec.text, static_cast<Py_ssize_t>(std::strlen(spec.text)));
        if (text == nullptr) {
            return -1;
        }
        if (spec.intern) {
            PyUnicode_InternInPlace(&text);
        }
        if (PyObject_Hash(text) == -1) {
            Py_DECREF(text);
            return -1;
        }
        // A failed earlier initialisation may have left a constant here.
        Py_XSETREF(module_globals.names[i], text);
    }
    fill_parameter_lists();
    return 0;
}

PyObject* const* binding_parameters(Method method) {
    return parameter_lists[static_cast<int>(method)];
}

}  // namespace idw
