// The methods of PyIDW and every traceback frame the module adds, in one table.
// This is the only place where a method's names, parameters and frame lines
// are written; the enums, the method-table entries, the parameter lists, the
// binding counts, the code objects and the frames are all made from it. Every
// name and number here is observable (src/idw/README.md lists what pins them).
//
// Each method reads like a two-line function of its file: a header line (the
// first line of its code object) and a body line right after it. Failures
// while binding the arguments or viewing the arrays are reported on the header
// line; failures of the checks after that, of the kernel call and the
// refusals on the body line. The code objects' location tables place their
// two code units on the same two lines.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>

#define IDW_MODULE_PATH "pelmo.surrogate_models.quelvin"

// clang-format off

// X(file, text): the files that frames and code objects name.
#define IDW_SOURCE_FILES(X)                   \
    X(module, "pelmo/src/idw/quelvin")        \
    X(string_source, "<stringsource>")

// X(parameter, text): every parameter name of the methods.
#define IDW_PARAMETERS(X)                     \
    X(self, "self")                           \
    X(nx, "nx")                               \
    X(nt, "nt")                               \
    X(p, "p")                                 \
    X(xt, "xt")                               \
    X(n, "n")                                 \
    X(x, "x")                                 \
    X(jac, "jac")                             \
    X(kx, "kx")                               \
    X(vorn_state, "__vorn_state")

// X(method, Python name, file, header line, home of its function object,
//   parameters after self ...), in the order of the type's method table.
#define IDW_METHODS(X)                                                                                 \
    X(setup,              "setup",               module,        22, type_dict,                          \
      Param::nx, Param::nt, Param::p, Param::xt)                                                       \
    X(compute_jac,        "compute_jac",         module,        24, type_dict,                          \
      Param::n, Param::x, Param::jac)                                                                  \
    X(compute_jac_derivs, "compute_jac_derivs",  module,        26, type_dict,                          \
      Param::n, Param::kx, Param::x, Param::jac)                                                       \
    X(reduce_fernic,      "__reduce_fernic__",   string_source,  1, module_namespace)                   \
    X(setstate_fernic,    "__setstate_fernic__", string_source,  3, module_namespace,                   \
      Param::vorn_state)

// X(site, method, line): where each step of a method reports its failure,
// on the method's header or body line. `arguments`: binding and converting;
// `views`: viewing the arrays and their layout; `checks`: extents, counts,
// sizes and the kernel's state; `kernel`: the kernel call itself.
#define IDW_METHOD_SITES(X)                                                  \
    X(setup_arguments,              setup,              header)              \
    X(setup_views,                  setup,              header)              \
    X(setup_checks,                 setup,              body)                \
    X(setup_kernel,                 setup,              body)                \
    X(compute_jac_arguments,        compute_jac,        header)              \
    X(compute_jac_views,            compute_jac,        header)              \
    X(compute_jac_checks,           compute_jac,        body)                \
    X(compute_jac_derivs_arguments, compute_jac_derivs, header)              \
    X(compute_jac_derivs_views,     compute_jac_derivs, header)              \
    X(compute_jac_derivs_checks,    compute_jac_derivs, body)                \
    X(reduce_fernic_refusal,        reduce_fernic,      body)                \
    X(setstate_fernic_arguments,    setstate_fernic,    header)              \
    X(setstate_fernic_refusal,      setstate_fernic,    body)

// X(site, function, file, line): the frames that belong to no method: the
// kernel's construction, and module execution (its steps from the NumPy
// binding on, and the import of numpy). Installing each method's function
// object adds a frame at the method's header line (init_<method>_function).
#define IDW_OTHER_SITES(X)                                                   \
    X(cinit,             IDW_MODULE_PATH ".PyIDW.__cinit__", module, 19)      \
    X(init_steps,        "init " IDW_MODULE_PATH,            module,  1)      \
    X(init_numpy_import, "init " IDW_MODULE_PATH,            module,  3)

// clang-format on

namespace idw {

enum class SourceFile : int {
#define IDW_ENUMERATOR(id, ...) id,
    IDW_SOURCE_FILES(IDW_ENUMERATOR)
};

enum class Param : int { IDW_PARAMETERS(IDW_ENUMERATOR) };

enum class Method : int { IDW_METHODS(IDW_ENUMERATOR) };

#define IDW_INIT_FUNCTION_ENUMERATOR(method, ...) init_##method##_function,
enum class Site : int {
    IDW_METHOD_SITES(IDW_ENUMERATOR) IDW_OTHER_SITES(IDW_ENUMERATOR) IDW_METHODS(IDW_INIT_FUNCTION_ENUMERATOR)
};
#undef IDW_INIT_FUNCTION_ENUMERATOR
#undef IDW_ENUMERATOR

// Where module initialisation stores a method's function object.
enum class Home { type_dict, module_namespace };

// The two lines of a method.
enum class Line { header, body };

constexpr const char* source_file_text(SourceFile file) {
#define IDW_TEXT(id, text) text,
    constexpr const char* texts[] = {IDW_SOURCE_FILES(IDW_TEXT)};
    return texts[static_cast<int>(file)];
}

constexpr const char* parameter_text(Param param) {
    constexpr const char* texts[] = {IDW_PARAMETERS(IDW_TEXT)};
    return texts[static_cast<int>(param)];
#undef IDW_TEXT
}

// The most parameters of a method, self included.
inline constexpr int kMaxParameters = 5;

struct MethodRow {
    const char* name;            // __name__, the code object's name, and the name in messages
    const char* qualname;        // __qualname__
    const char* frame_function;  // the function name of its traceback frames
    SourceFile file;
    int header_line;
    Home home;
    int parameter_count = 0;  // self included
    Param parameters[kMaxParameters] = {};

    constexpr int line(Line which) const { return which == Line::header ? header_line : header_line + 1; }
    // Parameters bound from a call: all but self.
    constexpr int arity() const { return parameter_count - 1; }
    // Position among the bound parameters, or -1.
    constexpr int bound_index(Param param) const {
        for (int i = 1; i < parameter_count; ++i) {
            if (parameters[i] == param) {
                return i - 1;
            }
        }
        return -1;
    }
};

constexpr MethodRow method_row(const char* name, const char* qualname, const char* frame_function, SourceFile file,
                               int header_line, Home home, std::initializer_list<Param> parameters) {
    MethodRow row{name, qualname, frame_function, file, header_line, home};
    // More than kMaxParameters fails the constant evaluation.
    for (Param param : parameters) {
        row.parameters[row.parameter_count++] = param;
    }
    return row;
}

#define IDW_METHOD_ROW(method, name, file, line, home, ...)                                                            \
    method_row(name, "PyIDW." name, IDW_MODULE_PATH ".PyIDW." name, SourceFile::file, line, Home::home,                \
               {Param::self __VA_OPT__(, ) __VA_ARGS__}),
inline constexpr MethodRow kMethodRows[] = {IDW_METHODS(IDW_METHOD_ROW)};
#undef IDW_METHOD_ROW

inline constexpr int kMethodCount = static_cast<int>(std::size(kMethodRows));

constexpr const MethodRow& method_row(Method method) {
    return kMethodRows[static_cast<int>(method)];
}

struct Frame {
    const char* function;
    SourceFile file;
    int line;
};

#define IDW_METHOD_SITE_FRAME(site, method, which)                                                                     \
    {method_row(Method::method).frame_function, method_row(Method::method).file,                                       \
     method_row(Method::method).line(Line::which)},
#define IDW_OTHER_SITE_FRAME(site, function, file, line) {function, SourceFile::file, line},
#define IDW_INIT_FUNCTION_FRAME(method, ...)                                                                           \
    {"init " IDW_MODULE_PATH, method_row(Method::method).file, method_row(Method::method).header_line},
// Indexed by Site.
inline constexpr Frame kFrames[] = {IDW_METHOD_SITES(IDW_METHOD_SITE_FRAME) IDW_OTHER_SITES(IDW_OTHER_SITE_FRAME)
                                        IDW_METHODS(IDW_INIT_FUNCTION_FRAME)};
#undef IDW_METHOD_SITE_FRAME
#undef IDW_OTHER_SITE_FRAME
#undef IDW_INIT_FUNCTION_FRAME

inline constexpr int kSiteCount = static_cast<int>(std::size(kFrames));

constexpr const Frame& frame_of(Site site) {
    return kFrames[static_cast<int>(site)];
}

// The frame of module execution while it installs the method's function object.
constexpr Site init_function_site(Method method) {
#define IDW_INIT_FUNCTION_SITE(method, ...) Site::init_##method##_function,
    constexpr Site sites[] = {IDW_METHODS(IDW_INIT_FUNCTION_SITE)};
#undef IDW_INIT_FUNCTION_SITE
    return sites[static_cast<int>(method)];
}

namespace method_table_checks {

// Two methods of one file may not share a line, and the frames that belong to
// no method may not fall on a method's lines: each line of a file stands for
// one place of its source.
constexpr bool on_lines_of(const MethodRow& row, SourceFile file, int line) {
    return row.file == file && (line == row.line(Line::header) || line == row.line(Line::body));
}

constexpr bool methods_keep_to_their_lines() {
    for (int a = 0; a < kMethodCount; ++a) {
        for (int b = 0; b < kMethodCount; ++b) {
            const MethodRow& other = kMethodRows[b];
            if (a != b && (on_lines_of(kMethodRows[a], other.file, other.line(Line::header)) ||
                           on_lines_of(kMethodRows[a], other.file, other.line(Line::body)))) {
                return false;
            }
        }
    }
#define IDW_OTHER_SITE_CLEAR(site, function, file, line)                                                               \
    for (const MethodRow& row : kMethodRows) {                                                                         \
        if (on_lines_of(row, SourceFile::file, line)) {                                                                \
            return false;                                                                                              \
        }                                                                                                              \
    }
    IDW_OTHER_SITES(IDW_OTHER_SITE_CLEAR)
#undef IDW_OTHER_SITE_CLEAR
    return true;
}

constexpr bool parameters_are_distinct() {
    for (const MethodRow& row : kMethodRows) {
        for (int i = 0; i < row.parameter_count; ++i) {
            for (int j = i + 1; j < row.parameter_count; ++j) {
                if (row.parameters[i] == row.parameters[j]) {
                    return false;
                }
            }
        }
    }
    return true;
}

constexpr bool lines_are_positive() {
    for (const Frame& frame : kFrames) {
        if (frame.line < 1) {
            return false;
        }
    }
    return true;
}

static_assert(methods_keep_to_their_lines(), "two places of the table share a line of one file");
static_assert(parameters_are_distinct(), "a method names one parameter twice");
static_assert(lines_are_positive(), "line 0 means no frame to the code-object cache");

}  // namespace method_table_checks

}  // namespace idw
