// The quelvin extension module: its definition, the create and exec steps
// of its multi-phase initialisation, and the process-wide record they fill.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "method_functions.hpp"
#include "method_table.hpp"
#include "module_globals.hpp"
#include "names.hpp"
#include "numpy_binding.hpp"
#include "py_ref.hpp"
#include "pyidw.hpp"
#include "python_primitives.hpp"
#include "traceback_frames.hpp"

#ifdef QUELVIN_TEST_HOOKS
#include "test_hooks.hpp"
#endif

namespace idw {

// Builds the extension module in two phases and keeps what it makes in one process-wide record.
// The import system calls module_create, which makes a module object from the import spec or
// returns the one already recorded, then module_exec, which runs the ordered steps of
// run_exec_steps once. A non-null module_globals.module marks initialisation as begun or done, and
// both phases test it; a failed run clears it again. Later steps read what earlier ones stored, so
// their order matters. Each step reports failure by an exception and -1, and a Site variable tells
// module_exec which traceback frame to add.
ModuleGlobals module_globals;

namespace {

// Copies spec.<attribute> into the module namespace; a missing attribute is
// skipped, and so is None where it may not be copied.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* attribute, const char* key, bool copy_none) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // The spec of a plain module has None for submodule_search_locations. Skipping it leaves
    // __path__ unset, which matters because the import system takes any module with a __path__ for
    // a package.
    if (value.get() == Py_None && !copy_none) {
        return 0;
    }
    return PyDict_SetItemString(dict, key, value.get());
}

// Returns a new reference, or null with an exception set. The first interpreter to get here is
// recorded for the life of the process, even if its import fails later. The interpreter check
// comes before the shared module is handed out, so a second interpreter gets ImportError and not
// objects belonging to the first.
PyObject* module_create(PyObject* spec, PyModuleDef* /*definition*/) {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        return nullptr;
    }
    if (module_globals.main_interpreter_id == -1) {
        module_globals.main_interpreter_id = id;
    } else if (module_globals.main_interpreter_id != id) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (module_globals.module != nullptr) {
        return Py_NewRef(module_globals.module);
    }

    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());
    if (dict == nullptr) {
        return nullptr;
    }
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

int check_runtime_version() {
    unsigned long runtime = Py_Version;
#ifdef QUELVIN_TEST_HOOKS
    runtime = test_hooks::runtime_version(runtime);
#endif
    // The file's name carries the version it was built for, so the import
    // system finds it only there; a copy without that tag, or one loaded by
    // path, can reach another interpreter.
    const int major = static_cast<int>((runtime >> 24) & 0xFF);
    const int minor = static_cast<int>((runtime >> 16) & 0xFF);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, IDW_MODULE_PATH, "does not match", major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// A null value without an exception means the name is absent, and becomes a NameError; any other
// exception passes through. On success the slot takes over the new reference, and on failure it
// keeps its old content.
int lookup_builtin(NameId name, PyObject*& slot) {
    PyObject* value = get_attribute_quiet(module_globals.builtins, name_constant(name));
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_constant(name));
        }
        return -1;
    }
    Py_XSETREF(slot, value);
    return 0;
}

// numpy from the registry when it is loaded and not still initialising,
// otherwise through the import system.
PyObject* import_numpy() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* numpy = PyDict_GetItemWithError(modules, name_constant(NAME_numpy));
    if (numpy == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    if (numpy != nullptr) {
        // The registry lookup gives a borrowed reference. The attribute lookups below can run
        // Python code that drops the entry, so the object is held until it is returned.
        PyRef keep = PyRef::borrow(numpy);
        bool initializing = false;
        PyRef spec = PyRef::steal(get_attribute_quiet(numpy, name_constant(NAME_spec)));
        if (spec) {
            PyRef flag = PyRef::steal(get_attribute_quiet(spec.get(), name_constant(NAME_initializing)));
            if (flag) {
                const int truth = PyObject_IsTrue(flag.get());
                if (truth < 0) {
                    return nullptr;
                }
                initializing = truth == 1;
            }
        }
        // Catches an exception from either lookup. A spec or flag that is merely missing sets
        // none, and numpy then counts as fully loaded.
        if (PyErr_Occurred()) {
            return nullptr;
        }
        if (!initializing) {
            return keep.release();
        }
    }
    PyRef locals = PyRef::steal(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    // Level 0 makes this an absolute import.
    return PyImport_ImportModuleLevelObject(name_constant(NAME_numpy), module_globals.module_dict, locals.get(),
                                            nullptr, 0);
}

// One index picks the method-table entry and the code object, so both arrays must follow the order
// of Method. Needs the name constants, the code objects and, for methods stored in the type,
// pyidw_type.
int install_method_function(Method method) {
    const int index = static_cast<int>(method);
    PyRef function = PyRef::steal(create_method_function(&pyidw_methods[index], name_constant(qualname_id(method)),
                                                         name_constant(NAME_module_path), module_globals.module_dict,
                                                         module_globals.code_objects[index]));
    if (!function) {
        return -1;
    }
    PyObject* name = name_constant(method_name_id(method));
    if (method_row(method).home == Home::type_dict) {
        return store_in_type_dict(module_globals.pyidw_type, name, function.get());
    }
    return PyDict_SetItem(module_globals.module_dict, name, function.get());
}

// The exec steps; returns 0, or -1 with an exception set and `frame` naming
// the frame to add, if any. Stores into module_globals go through Py_XSETREF,
// which releases what a failed earlier initialisation left in the slot.
int run_exec_steps(PyObject* module, std::optional<Site>& frame) {
    frame.reset();

    // Recorded before anything can fail, so an import of this module made while the steps run gets
    // this same object from module_create.
    Py_XSETREF(module_globals.module, Py_NewRef(module));
    PyObject* dict = PyModule_GetDict(module);
    if (dict == nullptr) {
        return -1;
    }
    Py_XSETREF(module_globals.module_dict, Py_NewRef(dict));

    PyObject* builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    Py_XSETREF(module_globals.builtins, builtins);
    // The name constants do not exist yet at this step.
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) {
        return -1;
    }

    if (check_runtime_version() < 0) {
        return -1;
    }

    PyObject* empty_tuple = PyTuple_New(0);
    if (empty_tuple == nullptr) {
        return -1;
    }
    Py_XSETREF(module_globals.empty_tuple, empty_tuple);
    PyObject* empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (empty_bytes == nullptr) {
        return -1;
    }
    Py_XSETREF(module_globals.empty_bytes, empty_bytes);
    PyObject* empty_str = PyUnicode_FromStringAndSize("", 0);
    if (empty_str == nullptr) {
        return -1;
    }
    Py_XSETREF(module_globals.empty_str, empty_str);

    if (create_name_constants() < 0) {
        return -1;
    }

    // From here on every failure carries a module-initialisation frame.
    frame = Site::init_steps;
    if (bind_numpy_c_api() < 0) {
        return -1;
    }
    if (obtain_function_type() < 0) {
        return -1;
    }

    PyObject* modules = PyImport_GetModuleDict();
    const int registered = PyDict_Contains(modules, name_constant(NAME_module_path));
    if (registered < 0) {
        return -1;
    }
    // An entry already registered under the full dotted path is left alone, even if it is another
    // object.
    if (!registered && PyDict_SetItem(modules, name_constant(NAME_module_path), module) < 0) {
        return -1;
    }

    if (lookup_builtin(NAME_TypeError, module_globals.builtin_TypeError) < 0 ||
        lookup_builtin(NAME_MemoryError, module_globals.builtin_MemoryError) < 0 ||
        lookup_builtin(NAME_ImportError, module_globals.builtin_ImportError) < 0) {
        return -1;
    }

    if (create_code_objects() < 0) {
        return -1;
    }

    if (PyType_Ready(&PyIDW_Type) < 0) {
        return -1;
    }
    // Borrowed: the type object is static, so no reference is taken. The method loop below reads
    // this slot.
    module_globals.pyidw_type = &PyIDW_Type;
    PyObject* type_obj = reinterpret_cast<PyObject*>(&PyIDW_Type);
    if (PyObject_SetAttr(module, name_constant(NAME_PyIDW), type_obj) < 0) {
        return -1;
    }
    if (install_pickling_hooks(&PyIDW_Type) < 0) {
        return -1;
    }
    if (import_numpy_types() < 0) {
        return -1;
    }

    frame = Site::init_numpy_import;
    PyRef numpy = PyRef::steal(import_numpy());
    if (!numpy) {
        return -1;
    }
    if (PyObject_SetAttr(module, name_constant(NAME_np), numpy.get()) < 0) {
        return -1;
    }

    for (int m = 0; m < kMethodCount; ++m) {
        const Method method = static_cast<Method>(m);
        // Set before the call, so a failure is reported at that method's own header line, such as
        // 22 for setup or 24 for compute_jac.
        frame = init_function_site(method);
        if (install_method_function(method) < 0) {
            return -1;
        }
    }

    // Without this reset, a failure below would be reported at the header line of the last method
    // installed.
    frame = Site::init_steps;
    PyRef test_dict = PyRef::steal(PyDict_New());
    if (!test_dict) {
        return -1;
    }
    if (PyObject_SetAttr(module, name_constant(NAME_test), test_dict.get()) < 0) {
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module) {
    if (module_globals.module != nullptr) {
        // Reached when module_create has returned the recorded module for a repeated import;
        // running the steps again would replace objects already in use.
        if (module_globals.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'quelvin' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    std::optional<Site> frame;
    if (run_exec_steps(module, frame) == 0) {
        return 0;
    }
    // Failures before the NumPy binding leave frame empty and get no added frame.
    if (frame) {
        add_traceback_frame(*frame);
    }
    // Lets a later import start over with a new module object; the other slots stay filled until
    // the repeated steps replace them.
    Py_CLEAR(module_globals.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// A size of 0 means no per-module state, since everything lives in module_globals. The module's
// __name__ comes from the spec, not from m_name.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quelvin",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace idw

// Returns the definition, not a module; the import system then runs the create and exec slots.
PyMODINIT_FUNC PyInit_quelvin(void) {
    return PyModuleDef_Init(&idw::module_definition);
}
