// Traceback frames over empty code objects, which are created once per
// (line, function, file) and kept in a cache sorted by line.
#include "traceback_frames.hpp"

#include <frameobject.h>

#include <cstdint>

#include "module_globals.hpp"
#include "py_ref.hpp"

namespace idw {

CodeObjectCache code_object_cache;

namespace {

constexpr int32_t cache_growth = 64;

// Position of the first entry whose line is not below `line` (count if none).
int32_t cache_position(int32_t line) {
    int32_t low = 0;
    int32_t high = code_object_cache.count;
    while (low < high) {
        const int32_t mid = low + (high - low) / 2;
        if (code_object_cache.entries[mid].line < line) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

bool code_names_match(PyCodeObject* code, const char* function_name, const char* file_name) {
    // Both comparisons are on exact str objects and cannot raise.
    return PyUnicode_CompareWithASCIIString(code->co_name, function_name) == 0 &&
           PyUnicode_CompareWithASCIIString(code->co_filename, file_name) == 0;
}

// New reference to the cached code object of the key, or null.
PyCodeObject* cache_lookup(int32_t line, const char* function_name, const char* file_name) {
    if (line == 0 || code_object_cache.entries == nullptr) {
        return nullptr;
    }
    for (int32_t i = cache_position(line); i < code_object_cache.count && code_object_cache.entries[i].line == line;
         ++i) {
        PyCodeObject* code = code_object_cache.entries[i].code;
        if (code_names_match(code, function_name, file_name)) {
            Py_INCREF(code);
            return code;
        }
    }
    return nullptr;
}

// Failure to grow leaves the cache as it was; the next frame for the key simply
// builds its code object again.
void cache_insert(int32_t line, PyCodeObject* code) {
    if (line == 0) {
        return;
    }
    if (code_object_cache.entries == nullptr) {
        auto* entries =
            static_cast<CodeObjectEntry*>(PyMem_Malloc(sizeof(CodeObjectEntry) * static_cast<size_t>(cache_growth)));
        if (entries == nullptr) {
            return;
        }
        code_object_cache.entries = entries;
        code_object_cache.capacity = cache_growth;
        code_object_cache.count = 1;
        entries[0] = CodeObjectEntry{code, line};
        Py_INCREF(code);
        return;
    }
    const int32_t position = cache_position(line);
    if (code_object_cache.count == code_object_cache.capacity) {
        if (code_object_cache.capacity > INT32_MAX - cache_growth) {
            return;
        }
        const int32_t new_capacity = code_object_cache.capacity + cache_growth;
        auto* entries = static_cast<CodeObjectEntry*>(
            PyMem_Realloc(code_object_cache.entries, sizeof(CodeObjectEntry) * static_cast<size_t>(new_capacity)));
        if (entries == nullptr) {
            return;
        }
        code_object_cache.entries = entries;
        code_object_cache.capacity = new_capacity;
    }
    CodeObjectEntry* entries = code_object_cache.entries;
    for (int32_t i = code_object_cache.count; i > position; --i) {
        entries[i] = entries[i - 1];
    }
    entries[position] = CodeObjectEntry{code, line};
    ++code_object_cache.count;
    Py_INCREF(code);
}

}  // namespace

void add_traceback_frame(const char* function_name, int line, const char* file_name) {
    // PyTraceBack_Here attaches the frame to the pending exception; without one
    // there is nothing to report to.
    if (!PyErr_Occurred() || module_globals.module_dict == nullptr) {
        return;
    }
    // Neither the code object nor the frame can be created with an exception
    // pending: both look things up and take any pending error as their own.
    PyObject* held = PyErr_GetRaisedException();
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(cache_lookup(line, function_name, file_name)));
    if (!code) {
        code = PyRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, function_name, line)));
        if (!code) {
            // The creation error replaces the failure being reported.
            Py_XDECREF(held);
            return;
        }
        cache_insert(line, reinterpret_cast<PyCodeObject*>(code.get()));
    }
    // No line is set on the frame itself: on 3.12 a frame that has executed no
    // instruction reports its code object's first line (the f_lineno setter is
    // refused outside a trace function), and the code object was made for
    // exactly this line.
    PyRef frame = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), module_globals.module_dict, nullptr)));
    if (!frame) {
        Py_XDECREF(held);
        return;
    }
    PyErr_SetRaisedException(held);
    // On failure the interpreter's own error is left pending, chained to ours.
    (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace idw
