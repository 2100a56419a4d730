// The module's name constants: every string it uses at run time as a name or
// a fixed message, created once at module execution with its hash computed.
// The parameter names, the method names, the qualified names and the file
// names come from the method table; the rest are listed here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "method_table.hpp"

// clang-format off

// X(name, text, interned): the names that are no parameter's, method's or file's.
#define IDW_OTHER_NAMES(X)                                                   \
    X(PyIDW, "PyIDW", true)                                                  \
    X(np, "np", true)                                                        \
    X(numpy, "numpy", true)                                                  \
    X(spec, "__spec__", true)                                                \
    X(initializing, "_initializing", true)                                   \
    X(test, "__test__", true)                                                \
    X(getstate, "__getstate__", true)                                        \
    X(reduce, "__reduce__", true)                                            \
    X(reduce_ex, "__reduce_ex__", true)                                      \
    X(setstate, "__setstate__", true)                                        \
    X(set_name, "__set_name__", true)                                        \
    X(name, "__name__", true)                                                \
    X(TypeError, "TypeError", true)                                          \
    X(MemoryError, "MemoryError", true)                                      \
    X(ImportError, "ImportError", true)                                      \
    X(msg_no_reduce, "no default __reduce__ due to non-trivial __cinit__", false)

// clang-format on

namespace idw {

// clang-format off
#define IDW_PARAMETER_NAME(param, text) NAME_param_##param,
#define IDW_METHOD_NAME(method, ...) NAME_method_##method,
#define IDW_QUALNAME(method, ...) NAME_qualname_##method,
#define IDW_FILE_NAME(file, text) NAME_file_##file,
#define IDW_OTHER_NAME(name, text, interned) NAME_##name,
enum NameId : int {
    IDW_PARAMETERS(IDW_PARAMETER_NAME)
    IDW_METHODS(IDW_METHOD_NAME)
    IDW_METHODS(IDW_QUALNAME)
    NAME_module_path,
    IDW_SOURCE_FILES(IDW_FILE_NAME)
    IDW_OTHER_NAMES(IDW_OTHER_NAME)
    NAME_COUNT
};

struct NameSpec {
    const char* text;
    bool intern;
};

// Indexed by NameId: the same expansions in the same order. Identifiers are
// interned, file names and messages are not.
#define IDW_PARAMETER_SPEC(param, text) {parameter_text(Param::param), true},
#define IDW_METHOD_NAME_SPEC(method, ...) {method_row(Method::method).name, true},
#define IDW_QUALNAME_SPEC(method, ...) {method_row(Method::method).qualname, true},
#define IDW_FILE_SPEC(file, text) {source_file_text(SourceFile::file), false},
#define IDW_OTHER_SPEC(name, text, interned) {text, interned},
inline constexpr NameSpec kNameTable[] = {
    IDW_PARAMETERS(IDW_PARAMETER_SPEC)
    IDW_METHODS(IDW_METHOD_NAME_SPEC)
    IDW_METHODS(IDW_QUALNAME_SPEC)
    {IDW_MODULE_PATH, true},
    IDW_SOURCE_FILES(IDW_FILE_SPEC)
    IDW_OTHER_NAMES(IDW_OTHER_SPEC)
};
// clang-format on
#undef IDW_PARAMETER_SPEC
#undef IDW_METHOD_NAME_SPEC
#undef IDW_QUALNAME_SPEC
#undef IDW_FILE_SPEC
#undef IDW_OTHER_SPEC

constexpr NameId name_id(Param param) {
    constexpr NameId ids[] = {IDW_PARAMETERS(IDW_PARAMETER_NAME)};
    return ids[static_cast<int>(param)];
}

constexpr NameId method_name_id(Method method) {
    constexpr NameId ids[] = {IDW_METHODS(IDW_METHOD_NAME)};
    return ids[static_cast<int>(method)];
}

constexpr NameId qualname_id(Method method) {
    constexpr NameId ids[] = {IDW_METHODS(IDW_QUALNAME)};
    return ids[static_cast<int>(method)];
}

constexpr NameId name_id(SourceFile file) {
    constexpr NameId ids[] = {IDW_SOURCE_FILES(IDW_FILE_NAME)};
    return ids[static_cast<int>(file)];
}
#undef IDW_PARAMETER_NAME
#undef IDW_METHOD_NAME
#undef IDW_QUALNAME
#undef IDW_FILE_NAME
#undef IDW_OTHER_NAME

namespace name_table_checks {

constexpr bool names_match_the_method_table() {
    auto text = [](NameId id) {
        return std::string_view(kNameTable[id].text);
    };
    for (int i = 0; i < kMethodCount; ++i) {
        const Method method = static_cast<Method>(i);
        const MethodRow& row = method_row(method);
        if (text(method_name_id(method)) != row.name || text(qualname_id(method)) != row.qualname) {
            return false;
        }
        for (int k = 0; k < row.parameter_count; ++k) {
            if (text(name_id(row.parameters[k])) != parameter_text(row.parameters[k])) {
                return false;
            }
        }
        if (text(name_id(row.file)) != source_file_text(row.file)) {
            return false;
        }
    }
    return true;
}

static_assert(std::size(kNameTable) == NAME_COUNT, "one text per name constant");
static_assert(names_match_the_method_table(), "the name ids are out of step with the name table");

}  // namespace name_table_checks

// At module initialisation: creates every name constant into module_globals.names and the
// methods' parameter lists from them. 0, or -1 with an exception set.
int create_name_constants();

// The interned names a call of the method binds (self excluded), followed by
// a null entry; valid once the name constants exist.
PyObject* const* binding_parameters(Method method);

}  // namespace idw
