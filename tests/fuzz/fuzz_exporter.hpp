// Buffer exporter of the fuzz harnesses: exports the layout it is configured
// with (format bytes in an allocation of exactly their size, ndim, shape,
// strides, sub-offsets, item size, read-only flag, or a refusal), counts the
// exports not yet given back, and aborts when a view comes back in a state the
// protocol does not allow.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

struct ExporterLayout {
    std::vector<char> format;  // bytes of the text, without a terminator
    bool format_null = false;
    int ndim = 1;
    std::vector<Py_ssize_t> shape;
    std::vector<Py_ssize_t> strides;
    std::vector<Py_ssize_t> suboffsets;  // empty: none given
    Py_ssize_t itemsize = 8;
    bool readonly = false;
    bool shape_null = false;
    bool strides_null = false;
    bool refuse = false;  // every request raises BufferError
};

struct ExporterObject {
    PyObject_HEAD
    char* format;  // malloc'd: exactly the text and its terminator, so a read past it is caught
    Py_ssize_t* shape;
    Py_ssize_t* strides;
    Py_ssize_t* suboffsets;
    char* data;
    Py_ssize_t nbytes;
    Py_ssize_t itemsize;
    int ndim;
    int readonly;
    int refuse;
    Py_ssize_t outstanding;
    Py_ssize_t requests;
};

inline void free_layout(ExporterObject* self) {
    std::free(self->format);
    std::free(self->shape);
    std::free(self->strides);
    std::free(self->suboffsets);
    std::free(self->data);
    self->format = nullptr;
    self->shape = self->strides = self->suboffsets = nullptr;
    self->data = nullptr;
}

template <typename T>
T* copy_array(const std::vector<T>& values) {
    T* out = static_cast<T*>(std::malloc(values.empty() ? 1 : values.size() * sizeof(T)));
    if (out == nullptr) finding("out of memory in the exporter");
    if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(T));
    return out;
}

inline int exporter_getbuffer(PyObject* op, Py_buffer* view, int flags) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    ++self->requests;
    if (flags != (PyBUF_STRIDES | PyBUF_FORMAT) && flags != PyBUF_FULL_RO) {
        finding("the exporter was asked with unexpected flags");
    }
    if (self->refuse) {
        PyErr_SetString(PyExc_BufferError, "fuzz exporter refuses");
        view->obj = nullptr;
        return -1;
    }
    view->buf = self->data;
    view->obj = Py_NewRef(op);
    view->len = self->nbytes;
    view->readonly = self->readonly;
    view->itemsize = self->itemsize;
    view->format = self->format;
    view->ndim = self->ndim;
    view->shape = self->shape;
    view->strides = self->strides;
    view->suboffsets = self->suboffsets;
    view->internal = nullptr;
    ++self->outstanding;
    return 0;
}

inline void exporter_releasebuffer(PyObject* op, Py_buffer* view) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    if (self->outstanding <= 0) finding("a view was given back more often than it was exported");
    // The module's shared sub-offsets must not reach the exporter.
    if (view->suboffsets != nullptr && view->suboffsets != self->suboffsets) {
        finding("a view came back with sub-offsets the exporter did not give");
    }
    if (view->buf != self->data) finding("a view came back with another data pointer");
    --self->outstanding;
}

inline void exporter_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    if (self->outstanding != 0) finding("an exporter died with exports outstanding");
    free_layout(self);
    Py_TYPE(op)->tp_free(op);
}

inline PyObject* exporter_get_outstanding(PyObject* op, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<ExporterObject*>(op)->outstanding);
}

inline PyObject* exporter_get_requests(PyObject* op, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<ExporterObject*>(op)->requests);
}

inline PyBufferProcs exporter_buffer_procs = {
    .bf_getbuffer = exporter_getbuffer,
    .bf_releasebuffer = exporter_releasebuffer,
};

inline PyObject* exporter_get_readonly(PyObject* op, void*) {
    return PyBool_FromLong(reinterpret_cast<ExporterObject*>(op)->readonly);
}

inline PyGetSetDef exporter_getset[] = {
    {"outstanding", exporter_get_outstanding, nullptr, nullptr, nullptr},
    {"readonly", exporter_get_readonly, nullptr, nullptr, nullptr},
    {"requests", exporter_get_requests, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject ExporterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fuzz_exporter.Exporter",
    .tp_basicsize = sizeof(ExporterObject),
    .tp_dealloc = exporter_dealloc,
    .tp_as_buffer = &exporter_buffer_procs,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_getset = exporter_getset,
};

// Sets the layout of an exporter that has no export outstanding.
inline void configure(ExporterObject* self, const ExporterLayout& layout) {
    if (self->outstanding != 0) finding("reconfiguring an exporter with exports outstanding");
    free_layout(self);
    if (!layout.format_null) {
        self->format = static_cast<char*>(std::malloc(layout.format.size() + 1));
        if (self->format == nullptr) finding("out of memory in the exporter");
        if (!layout.format.empty()) std::memcpy(self->format, layout.format.data(), layout.format.size());
        self->format[layout.format.size()] = '\0';
    }
    self->ndim = layout.ndim;
    self->itemsize = layout.itemsize;
    self->readonly = layout.readonly;
    self->refuse = layout.refuse;
    if (!layout.shape_null) self->shape = copy_array(layout.shape);
    if (!layout.strides_null) self->strides = copy_array(layout.strides);
    if (!layout.suboffsets.empty()) self->suboffsets = copy_array(layout.suboffsets);
    // Enough memory for every item the shape and strides can reach from buf.
    Py_ssize_t extent = 0;
    for (int i = 0; i < layout.ndim && i < static_cast<int>(layout.shape.size()); ++i) {
        const Py_ssize_t n = layout.shape[i] > 0 ? layout.shape[i] : 0;
        const Py_ssize_t s = i < static_cast<int>(layout.strides.size()) ? layout.strides[i] : 0;
        extent += (n > 0 ? n - 1 : 0) * (s < 0 ? -s : s);
    }
    const Py_ssize_t item = layout.itemsize > 0 && layout.itemsize < 4096 ? layout.itemsize : 8;
    self->nbytes = extent + item;
    self->data = static_cast<char*>(std::calloc(static_cast<size_t>(self->nbytes), 1));
    if (self->data == nullptr) finding("out of memory in the exporter");
}

inline ExporterObject* new_exporter() {
    PyObject* op = PyType_GenericAlloc(&ExporterType, 0);
    if (op == nullptr) finding("cannot create an exporter");
    return reinterpret_cast<ExporterObject*>(op);
}

inline int ready_exporter_type() { return PyType_Ready(&ExporterType); }

// Interpreter whose every allocation goes through malloc, so that the
// sanitizer sees Python objects too; `extra_path` goes in front of sys.path.
inline void start_interpreter() {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    if (ready_exporter_type() < 0) finding("cannot ready the exporter type");
}

}  // namespace fuzz
