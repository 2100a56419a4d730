// Test-only module that exposes the failure-path operations one by one: the
// traceback frames with their code-object cache and the Python primitives,
// linked from the module's own objects.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module_globals.hpp"
#include "python_primitives.hpp"
#include "traceback_frames.hpp"
#include "probe_module.hpp"

namespace idw {
// Lets Python call the failure-path helpers singly and inspect what they leave behind: a pending
// exception, a traceback or the cache of code objects. This object is the global record the linked
// sources refer to, and the init function puts the probe's own dictionary into it before add_frame
// can be called. To exercise failing allocations, a test installs refusals with
// refuse_allocations, using ENTRY_SIZE to work out the sizes, calls add_frame, then removes them
// and reads cache_state.
ModuleGlobals module_globals;
}

namespace {

// Returns the pending exception (taken out of the error state), or None.
PyObject* take_pending() {
    // Clears the error state and passes ownership of the exception on, so it can be returned as an
    // ordinary value. A non-null return with an exception still pending would be a SystemError.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        Py_RETURN_NONE;
    }
    return exc;
}

// add_frame(function_name: bytes, line: int, file_name: bytes, exc) -> exception or None
PyObject* probe_add_frame(PyObject*, PyObject* args) {
    const char* function_name;
    int line;
    const char* file_name;
    PyObject* exc;
    if (!PyArg_ParseTuple(args, "yiyO", &function_name, &line, &file_name, &exc)) {
        return nullptr;
    }
    // None leaves the error state empty, so the helper can also be tried with nothing pending.
    if (exc != Py_None) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    }
    idw::add_traceback_frame(function_name, line, file_name);
    return take_pending();
}

// cache_state() -> (count, capacity, [(line, code), ...])
PyObject* probe_cache_state(PyObject*, PyObject*) {
    const auto& cache = idw::code_object_cache;
    PyObject* entries = PyList_New(cache.count);
    if (entries == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < cache.count; ++i) {
        // "O" gives the tuple its own reference to the code object, so the cache keeps its own.
        // PyList_SET_ITEM then takes over the item, which is why only the list is released on
        // failure.
        PyObject* item = Py_BuildValue("(iO)", cache.entries[i].line, cache.entries[i].code);
        if (item == nullptr) {
            Py_DECREF(entries);
            return nullptr;
        }
        PyList_SET_ITEM(entries, i, item);
    }
    // "N" hands the list over to the tuple without another reference.
    return Py_BuildValue("(iiN)", cache.count, cache.capacity, entries);
}

PyObject* probe_raise_exception(PyObject*, PyObject* args) {
    PyObject* type;
    PyObject* value = nullptr;
    if (!PyArg_ParseTuple(args, "O|O", &type, &value)) {
        return nullptr;
    }
    idw::raise_exception(type, value);
    // Returning null with no exception set would surface as a vague SystemError; this names the
    // helper as the cause.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_AssertionError, "raise_exception left no exception pending");
    }
    return nullptr;
}

// get_attribute_quiet(obj, name) -> (True, value) | (False, None); other errors raise
PyObject* probe_get_attribute_quiet(PyObject*, PyObject* args) {
    PyObject* obj;
    PyObject* name;
    if (!PyArg_ParseTuple(args, "OU", &obj, &name)) {
        return nullptr;
    }
    PyObject* value = idw::get_attribute_quiet(obj, name);
    if (value != nullptr) {
        return Py_BuildValue("(ON)", Py_True, value);
    }
    // A null value has two meanings: with an exception pending the lookup failed for another
    // reason and that error goes on to the caller, with none the attribute is simply missing.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return Py_BuildValue("(OO)", Py_False, Py_None);
}

PyObject* probe_exception_matches(PyObject*, PyObject* args) {
    PyObject* cls;
    PyObject* target;
    if (!PyArg_ParseTuple(args, "OO", &cls, &target)) {
        return nullptr;
    }
    return PyBool_FromLong(idw::exception_matches(cls, target));
}

// Asks the interpreter the same question as exception_matches with the same arguments, giving a
// test the answer to compare with.
PyObject* probe_given_matches(PyObject*, PyObject* args) {
    PyObject* cls;
    PyObject* target;
    if (!PyArg_ParseTuple(args, "OO", &cls, &target)) {
        return nullptr;
    }
    return PyBool_FromLong(PyErr_GivenExceptionMatches(cls, target));
}

// An allocator for the interpreter's general domain that refuses requests of
// chosen sizes, so that the cache's own allocations can be made to fail.
PyMemAllocatorEx original_allocator;
bool allocator_installed = false;
size_t refused_sizes[4];
int refused_size_count = 0;
int refusals = 0;

// Matches exact sizes and not a threshold, so other requests go through. Each match is counted,
// which lets a test confirm that its refusal was hit.
bool refuse(size_t size) {
    for (int i = 0; i < refused_size_count; ++i) {
        if (refused_sizes[i] == size) {
            ++refusals;
            return true;
        }
    }
    return false;
}

void* refusing_malloc(void* ctx, size_t size) {
    return refuse(size) ? nullptr : original_allocator.malloc(ctx, size);
}
void* refusing_calloc(void* ctx, size_t n, size_t size) {
    // A calloc is judged by its total, so 64 items of 16 bytes match a refused size of 1024.
    return refuse(n * size) ? nullptr : original_allocator.calloc(ctx, n, size);
}
void* refusing_realloc(void* ctx, void* ptr, size_t size) {
    // A refusal leaves the old block untouched and still owned by the caller, as a failed realloc
    // must.
    return refuse(size) ? nullptr : original_allocator.realloc(ctx, ptr, size);
}
// Blocks may be allocated before the switch and freed after it, or the reverse. That works because
// the wrappers add nothing to a block and always use the original allocator.
void forwarding_free(void* ctx, void* ptr) {
    original_allocator.free(ctx, ptr);
}

// refuse_allocations(sizes) installs the refusing allocator; () removes it.
// Returns the number of refusals since the last call.
PyObject* probe_refuse_allocations(PyObject*, PyObject* args) {
    PyObject* sizes = nullptr;
    if (!PyArg_ParseTuple(args, "|O!", &PyTuple_Type, &sizes)) {
        return nullptr;
    }
    const int previous = refusals;
    refusals = 0;
    // Old sizes are dropped before the new ones are checked, so a call with five sizes raises and
    // leaves nothing refused.
    refused_size_count = 0;
    // Null means the argument was omitted. An empty tuple is not the same: it installs the
    // allocator with no sizes to refuse.
    if (sizes != nullptr) {
        const Py_ssize_t n = PyTuple_GET_SIZE(sizes);
        if (n > 4) {
            PyErr_SetString(PyExc_ValueError, "at most 4 sizes");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            const size_t size = PyLong_AsSize_t(PyTuple_GET_ITEM(sizes, i));
            if (size == static_cast<size_t>(-1) && PyErr_Occurred()) {
                return nullptr;
            }
            refused_sizes[refused_size_count++] = size;
        }
        // Installing twice would save the refusing functions as the original ones, and each
        // request would then call itself without end. A second call therefore only replaces the
        // sizes.
        if (!allocator_installed) {
            PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &original_allocator);
            PyMemAllocatorEx refusing = {original_allocator.ctx, refusing_malloc, refusing_calloc, refusing_realloc,
                                         forwarding_free};
            PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &refusing);
            allocator_installed = true;
        }
    } else if (allocator_installed) {
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &original_allocator);
        allocator_installed = false;
    }
    return PyLong_FromLong(previous);
}

PyMethodDef probe_methods[] = {
    {"add_frame", probe_add_frame, METH_VARARGS, nullptr},
    {"cache_state", probe_cache_state, METH_NOARGS, nullptr},
    {"raise_exception", probe_raise_exception, METH_VARARGS, nullptr},
    {"get_attribute_quiet", probe_get_attribute_quiet, METH_VARARGS, nullptr},
    {"exception_matches", probe_exception_matches, METH_VARARGS, nullptr},
    {"given_matches", probe_given_matches, METH_VARARGS, nullptr},
    {"refuse_allocations", probe_refuse_allocations, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = probe::module_def("failure_paths_probe", probe_methods);

}  // namespace

PyMODINIT_FUNC PyInit_failure_paths_probe() {
    PyObject* module = PyModule_Create(&probe_module);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* entry_size = PyLong_FromSize_t(sizeof(idw::CodeObjectEntry));
    // PyModule_AddObject takes over the reference only when it succeeds, so on failure it is
    // released here; Py_XDECREF also covers a null entry_size.
    if (entry_size == nullptr || PyModule_AddObject(module, "ENTRY_SIZE", entry_size) < 0) {
        Py_XDECREF(entry_size);
        Py_DECREF(module);
        return nullptr;
    }
    // Frames need globals; the probe's own namespace stands in for the module's.
    idw::module_globals.module_dict = Py_NewRef(PyModule_GetDict(module));
    return module;
}
