// Function objects for the methods of PyIDW. Each one carries what
// inspect.signature and friends look for on a Python function (a real code
// object, __name__, __defaults__, ...) while a call goes straight to the C entry
// point of the method-table entry, without building a tuple or a bound method.
#include "method_functions.hpp"

#include <opcode.h>

#include <cstddef>
#include <cstdint>

#include "method_table.hpp"
#include "module_globals.hpp"
#include "names.hpp"
#include "py_ref.hpp"

namespace idw {
namespace {

struct MethodFunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;  // read by the interpreter through tp_vectorcall_offset
    PyMethodDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* globals;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* weakrefs;
};

MethodFunctionObject* as_function(PyObject* self) noexcept {
    return reinterpret_cast<MethodFunctionObject*>(self);
}

PyObject* new_ref_or_none(PyObject* obj) noexcept {
    return Py_NewRef(obj != nullptr ? obj : Py_None);
}

// ---- calls ----

// The entry point of a METH_FASTCALL | METH_KEYWORDS method-table entry.
using FastCallWithKeywords = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

void raise_not_an_instance(const MethodFunctionObject* func, PyObject* first) {
    const PyTypeObject* expected = module_globals.pyidw_type;
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object",
                 func->def->ml_name, expected != nullptr ? expected->tp_name : "PyIDW", Py_TYPE(first)->tp_name);
}

PyObject* method_function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const MethodFunctionObject* func = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", func->def->ml_name, "needs an argument");
        return nullptr;
    }
    PyObject* self = args[0];
    PyTypeObject* instance_type = module_globals.pyidw_type;
    if (instance_type == nullptr || !PyObject_TypeCheck(self, instance_type)) {
        raise_not_an_instance(func, self);
        return nullptr;
    }
    // The same guard the interpreter's own C-function calls take: argument
    // conversion can run Python code that calls back in here.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    auto entry = reinterpret_cast<FastCallWithKeywords>(reinterpret_cast<void (*)()>(func->def->ml_meth));
    PyObject* result = entry(self, args + 1, nargs - 1, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* method_function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// ---- object protocol ----

PyObject* method_function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int method_function_traverse(PyObject* self, visitproc visit, void* arg) {
    MethodFunctionObject* func = as_function(self);
    Py_VISIT(func->name);
    Py_VISIT(func->qualname);
    Py_VISIT(func->module);
    Py_VISIT(func->doc);
    Py_VISIT(func->dict);
    Py_VISIT(func->globals);
    Py_VISIT(func->code);
    Py_VISIT(func->defaults);
    Py_VISIT(func->kwdefaults);
    Py_VISIT(func->annotations);
    return 0;
}

int method_function_clear(PyObject* self) {
    MethodFunctionObject* func = as_function(self);
    Py_CLEAR(func->module);
    Py_CLEAR(func->doc);
    Py_CLEAR(func->dict);
    Py_CLEAR(func->globals);
    Py_CLEAR(func->defaults);
    Py_CLEAR(func->kwdefaults);
    Py_CLEAR(func->annotations);
    // The names may be str subclasses in a cycle; the getters rely on them
    // being strings, so they become the (immortal) empty string instead of null.
    // The code object is kept: code objects take part in no cycle.
    PyObject* empty = PyUnicode_New(0, 0);
    if (empty != nullptr) {
        Py_SETREF(func->name, Py_NewRef(empty));
        Py_SETREF(func->qualname, empty);
    } else {
        PyErr_Clear();
    }
    return 0;
}

void method_function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    MethodFunctionObject* func = as_function(self);
    if (func->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    Py_CLEAR(func->name);
    Py_CLEAR(func->qualname);
    Py_CLEAR(func->module);
    Py_CLEAR(func->doc);
    Py_CLEAR(func->dict);
    Py_CLEAR(func->globals);
    Py_CLEAR(func->code);
    Py_CLEAR(func->defaults);
    Py_CLEAR(func->kwdefaults);
    Py_CLEAR(func->annotations);
    Py_TYPE(self)->tp_free(self);
}

// Functions pickle by reference: the pickler resolves the qualified name in __module__.
PyObject* method_function_reduce(PyObject* self, PyObject* /*unused*/) {
    return Py_NewRef(as_function(self)->qualname);
}

// ---- attributes ----

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->name);
}

// The names stay strings: the repr and the warning below format them with %U.
int set_string_attribute(PyObject*& slot, PyObject* value, const char* attribute) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

// Arguments are bound natively by the method itself, so a stored default can
// never take effect; say so rather than let it pass silently.
int warn_stored_without_effect(const MethodFunctionObject* func, const char* attribute) {
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "%U.%s is stored but has no effect: the method binds its arguments itself", func->qualname,
                            attribute);
}

// None and deletion both clear the attribute; any other value must be of the
// kind that subclass_flag marks (a tuple or a dict). Storing a default warns.
int set_optional_attribute(const MethodFunctionObject* func, PyObject*& slot, PyObject* value, const char* attribute,
                           const char* kind, unsigned long subclass_flag, bool is_default) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr) {
        if (!PyType_FastSubclass(Py_TYPE(value), subclass_flag)) {
            PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", attribute, kind);
            return -1;
        }
        if (is_default && warn_stored_without_effect(func, attribute) < 0) {
            return -1;
        }
    }
    Py_XSETREF(slot, Py_XNewRef(value));
    return 0;
}

// The dict in slot, created empty on first access.
PyObject* lazily_created_dict(PyObject*& slot) {
    if (slot == nullptr) {
        slot = PyDict_New();
        if (slot == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(slot);
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_string_attribute(as_function(self)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string_attribute(as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_module(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->module);
}

// Deleting leaves None, as it reads on a Python function after `del f.__module__`.
int set_module(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->module, new_ref_or_none(value));
    return 0;
}

PyObject* get_doc(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, new_ref_or_none(value));
    return 0;
}

PyObject* get_dict(PyObject* self, void*) {
    return lazily_created_dict(as_function(self)->dict);
}

int set_dict(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_function(self)->dict, Py_NewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->globals);
}

PyObject* get_closure(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyObject* get_code(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->code);
}

PyObject* get_defaults(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->defaults);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    MethodFunctionObject* func = as_function(self);
    return set_optional_attribute(func, func->defaults, value, "__defaults__", "tuple", Py_TPFLAGS_TUPLE_SUBCLASS,
                                  /*is_default=*/true);
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    MethodFunctionObject* func = as_function(self);
    return set_optional_attribute(func, func->kwdefaults, value, "__kwdefaults__", "dict", Py_TPFLAGS_DICT_SUBCLASS,
                                  /*is_default=*/true);
}

PyObject* get_annotations(PyObject* self, void*) {
    return lazily_created_dict(as_function(self)->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    MethodFunctionObject* func = as_function(self);
    return set_optional_attribute(func, func->annotations, value, "__annotations__", "dict", Py_TPFLAGS_DICT_SUBCLASS,
                                  /*is_default=*/false);
}

// asyncio's older marker test reads this attribute; these methods are no coroutines.
PyObject* get_is_coroutine(PyObject*, void*) {
    Py_RETURN_FALSE;
}

PyGetSetDef method_function_getset[] = {
    {.name = "__name__", .get = get_name, .set = set_name},
    {.name = "__qualname__", .get = get_qualname, .set = set_qualname},
    {.name = "__module__", .get = get_module, .set = set_module},
    {.name = "__doc__", .get = get_doc, .set = set_doc},
    {.name = "__dict__", .get = get_dict, .set = set_dict},
    {.name = "__globals__", .get = get_globals},
    {.name = "__closure__", .get = get_closure},
    {.name = "__code__", .get = get_code},
    {.name = "__defaults__", .get = get_defaults, .set = set_defaults},
    {.name = "__kwdefaults__", .get = get_kwdefaults, .set = set_kwdefaults},
    {.name = "__annotations__", .get = get_annotations, .set = set_annotations},
    {.name = "_is_coroutine", .get = get_is_coroutine},
    {},
};

PyMethodDef method_function_methods[] = {
    {.ml_name = "__reduce__", .ml_meth = method_function_reduce, .ml_flags = METH_NOARGS},
    {},
};

PyTypeObject method_function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = IDW_MODULE_PATH ".method_function",
    .tp_basicsize = sizeof(MethodFunctionObject),
    .tp_itemsize = 0,
    .tp_dealloc = method_function_dealloc,
    .tp_vectorcall_offset = offsetof(MethodFunctionObject, vectorcall),
    .tp_repr = method_function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = method_function_traverse,
    .tp_clear = method_function_clear,
    .tp_weaklistoffset = offsetof(MethodFunctionObject, weakrefs),
    .tp_methods = method_function_methods,
    .tp_getset = method_function_getset,
    .tp_descr_get = method_function_descr_get,
    .tp_dictoffset = offsetof(MethodFunctionObject, dict),
    .tp_free = PyObject_GC_Del,
};

// ---- code objects ----

// The code objects describe a signature; the methods never run them. They
// read like a function whose header is on the first line and whose body is
// one statement on the next: two code units, the first at the definition line
// without columns, the second at columns 4 to 8 of the line after it.
constexpr int code_units = 2;
constexpr unsigned char body_start_column = 4;
constexpr unsigned char body_end_column = 8;

// A location entry starts with 1, a 4-bit kind and (code units - 1) in 3 bits.
constexpr unsigned char location_entry(int kind, int units) {
    return static_cast<unsigned char>(0x80 | (kind << 3) | (units - 1));
}

constexpr unsigned char location_table[] = {
    location_entry(PY_CODE_LOCATION_INFO_NO_COLUMNS, 1),
    0x00,                                                // line delta 0 (signed varint)
    location_entry(PY_CODE_LOCATION_INFO_ONE_LINE1, 1),  // next line
    body_start_column,
    body_end_column,
};

constexpr bool bodies_on_the_next_line() {
    for (const MethodRow& row : kMethodRows) {
        if (row.line(Line::body) != row.line(Line::header) + 1) {
            return false;
        }
    }
    return true;
}
static_assert(bodies_on_the_next_line(), "the location table puts the second code unit on the line after the first");

// Whoever runs one anyway (types.FunctionType(code, {})(...)) gets what the
// interpreter compiles `def f(...):` with a bare `raise` as its body into:
// RESUME, then RAISE_VARARGS 0, which raises RuntimeError "No active exception
// to reraise", or again the exception being handled. Neither instruction takes
// a stack slot, a constant, a name or an inline cache, so co_consts and
// co_names stay empty, and so does the stack: 0 slots on 3.12; from 3.13 on a
// code object always has at least 1, as the interpreter's own bare `raise` has.
constexpr unsigned char instructions_of_a_bare_raise[] = {RESUME, 0, RAISE_VARARGS, 0};
static_assert(sizeof instructions_of_a_bare_raise == code_units * sizeof(uint16_t));
constexpr int stack_size_of_a_bare_raise = PY_VERSION_HEX >= 0x030D0000 ? 1 : 0;

// Code objects have no stable constructor. The unstable one keeps its
// parameters from 3.12 to 3.13, where it was checked; a newer interpreter is
// admitted once the code-object tests pass on it.
static_assert(PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000,
              "PyUnstable_Code_NewWithPosOnlyArgs is checked on CPython 3.12 and 3.13");

PyObject* create_code_object(Method method, PyObject* instructions, PyObject* locations) {
    const MethodRow& row = method_row(method);
    PyObject* const empty_tuple = module_globals.empty_tuple;
    PyObject* const empty_bytes = module_globals.empty_bytes;
    PyObject* const name = name_constant(method_name_id(method));
    PyObject* const file = name_constant(name_id(row.file));
    if (empty_tuple == nullptr || empty_bytes == nullptr || name == nullptr || file == nullptr) {
        PyErr_SetString(PyExc_SystemError, "code objects created before the module's constants");
        return nullptr;
    }
    PyRef varnames = PyRef::steal(PyTuple_New(row.parameter_count));
    if (!varnames) {
        return nullptr;
    }
    for (int i = 0; i < row.parameter_count; ++i) {
        PyObject* param = name_constant(name_id(row.parameters[i]));
        if (param == nullptr) {
            PyErr_SetString(PyExc_SystemError, "code objects created before the module's constants");
            return nullptr;
        }
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(param));
    }
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        row.parameter_count, /*posonlyargcount=*/0, /*kwonlyargcount=*/0, /*nlocals=*/row.parameter_count,
        stack_size_of_a_bare_raise, CO_OPTIMIZED | CO_NEWLOCALS, instructions, /*consts=*/empty_tuple,
        /*names=*/empty_tuple, varnames.get(), /*freevars=*/empty_tuple, /*cellvars=*/empty_tuple, file, name,
        /*qualname=*/name, row.header_line, locations, /*exceptiontable=*/empty_bytes));
}

constexpr int convention_flags =
    METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_CLASS | METH_STATIC | METH_FASTCALL | METH_METHOD;

}  // namespace

int obtain_function_type() {
    if (module_globals.function_type != nullptr) {
        return 0;
    }
    if (PyType_Ready(&method_function_type) < 0) {
        return -1;
    }
    Py_INCREF(&method_function_type);
    module_globals.function_type = &method_function_type;
    return 0;
}

int create_code_objects() {
    PyRef instructions = PyRef::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(instructions_of_a_bare_raise), sizeof instructions_of_a_bare_raise));
    if (!instructions) {
        return -1;
    }
    PyRef locations =
        PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(location_table), sizeof location_table));
    if (!locations) {
        return -1;
    }
    for (int m = 0; m < kMethodCount; ++m) {
        PyObject* code = create_code_object(static_cast<Method>(m), instructions.get(), locations.get());
        if (code == nullptr) {
            return -1;
        }
        Py_XSETREF(module_globals.code_objects[m], code);
    }
    return 0;
}

PyObject* create_method_function(PyMethodDef* def, PyObject* qualname, PyObject* module_path, PyObject* globals,
                                 PyObject* code) {
    if (def == nullptr || def->ml_name == nullptr || def->ml_meth == nullptr ||
        (def->ml_flags & convention_flags) != (METH_FASTCALL | METH_KEYWORDS)) {
        PyErr_SetString(PyExc_SystemError, "method function objects need a fast-call method with keywords");
        return nullptr;
    }
    if (qualname == nullptr || !PyUnicode_Check(qualname) || module_path == nullptr || globals == nullptr ||
        !PyDict_Check(globals) || code == nullptr || !PyCode_Check(code)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (obtain_function_type() < 0) {
        return nullptr;
    }
    PyRef name = PyRef::steal(PyUnicode_InternFromString(def->ml_name));
    if (!name) {
        return nullptr;
    }
    PyRef doc = def->ml_doc != nullptr ? PyRef::steal(PyUnicode_FromString(def->ml_doc)) : PyRef::borrow(Py_None);
    if (!doc) {
        return nullptr;
    }
    MethodFunctionObject* func = PyObject_GC_New(MethodFunctionObject, module_globals.function_type);
    if (func == nullptr) {
        return nullptr;
    }
    func->vectorcall = method_function_vectorcall;
    func->def = def;
    func->name = name.release();
    func->qualname = Py_NewRef(qualname);
    func->module = Py_NewRef(module_path);
    func->doc = doc.release();
    func->dict = nullptr;
    func->globals = Py_NewRef(globals);
    func->code = Py_NewRef(code);
    func->defaults = nullptr;
    func->kwdefaults = nullptr;
    func->annotations = nullptr;
    func->weakrefs = nullptr;
    PyObject_GC_Track(func);
    return reinterpret_cast<PyObject*>(func);
}

}  // namespace idw
