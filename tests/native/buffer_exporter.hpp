// Test-only buffer exporter, shared by the module buffer_exporter (buffer_exporter.cpp), through
// which Python code makes exporters, and the fuzzers, which make and reconfigure them in C++.
//
// An exporter exports whatever layout it is configured with: any format bytes (copied into an
// allocation of exactly their size and a terminator, so that a read past the text is caught by
// AddressSanitizer), ndim, shape, strides, item size, sub-offsets and read-only flag, over data
// whose allocation holds exactly the bytes that the shape and positive strides reach from the data
// pointer (at least one byte, so that the pointer is never null). It can refuse every request and
// break the protocol on purpose, and it records how it was asked and given back.
//
//   Exporter(format=b"d", *, ndim=None, shape=None, strides=None, itemsize=8, suboffsets=None,
//            readonly=False, refuse=None, nbytes=None, data=None, no_shape=False,
//            no_strides=False, no_format=False, no_buf=False, strict=False, record=True)
//
// ndim defaults to the length of shape (1 without one), shape to ones, strides to C order, nbytes
// (the view's len) to the item count times the item size, suboffsets to none (ndim entries, one for
// a 0-D view). refuse: an exception class or instance raised by every request, or a str, raised as
// a new BufferError each time. The no_* switches leave that field of the view null.
// strict: a use the protocol does not allow (a request with flags other than the module's and a
// memoryview's, more releases than exports, a view given back with other sub-offsets or another
// data pointer) aborts the process at once, where the sanitizers show how it came about;
// otherwise it shows in the records. record=False keeps no lists, for exporters that serve
// millions of requests.
// Attributes: flags (of every request, in order), releases (per release: None when the view's
// sub-offsets were null, "own" when they were the exporter's, "other" otherwise), outstanding
// (exports not given back), requests, format, readonly; contents() and set_contents(data) read and
// write the data bytes. An exporter that dies with exports outstanding aborts the process: those
// views would outlive the memory they point to.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace buffer_exporter {

struct Layout {
    std::string format = "d";  // the text's bytes, without a terminator (zero bytes allowed)
    int ndim = 1;
    std::vector<Py_ssize_t> shape;       // empty: ndim ones
    std::vector<Py_ssize_t> strides;     // empty: C order from the item size
    std::vector<Py_ssize_t> suboffsets;  // empty: none
    Py_ssize_t itemsize = 8;
    Py_ssize_t nbytes = -1;  // the view's len; negative: the item count times the item size
    std::string data;        // the first bytes of the data (the rest is zero)
    bool readonly = false;
    bool no_format = false;
    bool no_shape = false;
    bool no_strides = false;
    bool no_buf = false;
    PyObject* refuse = nullptr;  // borrowed: an exception class or instance, or a str
    bool strict = false;
    bool record = true;
};

struct ExporterObject {
    PyObject ob_base;
    bool configured;
    char* format;  // malloc'd: the text and its terminator, nothing more
    Py_ssize_t format_size;
    int ndim;
    Py_ssize_t* shape;  // malloc'd, ndim entries each
    Py_ssize_t* strides;
    Py_ssize_t* suboffsets;  // null: none
    char* data;              // malloc'd, data_size bytes
    Py_ssize_t data_size;
    Py_ssize_t len;
    Py_ssize_t itemsize;
    bool readonly;
    bool no_format;
    bool no_shape;
    bool no_strides;
    bool no_buf;
    bool strict;
    PyObject* refuse;
    PyObject* flags;     // list, or null when not recording
    PyObject* releases;  // list, or null when not recording
    Py_ssize_t outstanding;
    Py_ssize_t requests;
};

[[noreturn]] inline void fatal(const char* what) {
    std::fprintf(stderr, "buffer_exporter: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// An allocation of exactly the entries (one byte for none), so that a read of any other is caught.
template <typename T>
T* copy_entries(const std::vector<T>& values) {
    T* out = static_cast<T*>(std::malloc(values.empty() ? 1 : values.size() * sizeof(T)));
    if (out != nullptr && !values.empty()) {
        std::memcpy(out, values.data(), values.size() * sizeof(T));
    }
    return out;
}

inline void free_layout(ExporterObject* self) {
    std::free(self->format);
    std::free(self->shape);
    std::free(self->strides);
    std::free(self->suboffsets);
    std::free(self->data);
    self->format = nullptr;
    self->shape = self->strides = self->suboffsets = nullptr;
    self->data = nullptr;
    self->data_size = 0;
    Py_CLEAR(self->refuse);
    Py_CLEAR(self->flags);
    Py_CLEAR(self->releases);
}

// Configures an exporter that has no export outstanding; 0, or -1 with an exception set.
inline int configure(ExporterObject* self, const Layout& layout) {
    if (self->outstanding != 0) {
        fatal("an exporter was reconfigured with exports outstanding");
    }
    free_layout(self);
    self->configured = false;
    const int ndim = layout.ndim;
    if (ndim < 0 || ndim > PyBUF_MAX_NDIM) {
        PyErr_SetString(PyExc_ValueError, "ndim out of range");
        return -1;
    }
    const auto entries = static_cast<size_t>(ndim);
    if ((!layout.shape.empty() && layout.shape.size() != entries) ||
        (!layout.strides.empty() && layout.strides.size() != entries) ||
        (!layout.suboffsets.empty() && layout.suboffsets.size() != (ndim > 0 ? entries : 1))) {
        PyErr_Format(PyExc_ValueError, "shape, strides and suboffsets need %d entries", ndim);
        return -1;
    }
    std::vector<Py_ssize_t> shape = layout.shape.empty() ? std::vector<Py_ssize_t>(entries, 1) : layout.shape;
    std::vector<Py_ssize_t> strides = layout.strides;
    bool overflow = false;
    if (strides.empty()) {
        strides.assign(entries, 0);
        Py_ssize_t stride = layout.itemsize;
        for (int i = ndim - 1; i >= 0; --i) {
            strides[i] = stride;
            overflow |= __builtin_mul_overflow(stride, shape[i], &stride);
        }
    }
    // The bytes that positive strides reach from the data pointer; none without items.
    Py_ssize_t items = 1;
    Py_ssize_t extent = layout.itemsize > 0 && layout.itemsize < 4096 ? layout.itemsize : 8;
    for (int i = 0; i < ndim; ++i) {
        const Py_ssize_t n = shape[i] > 0 ? shape[i] : 0;
        const Py_ssize_t step = strides[i] < 0 ? -strides[i] : strides[i];
        Py_ssize_t reach = 0;
        overflow |= __builtin_mul_overflow(items, n, &items);
        overflow |= n > 0 && __builtin_mul_overflow(n - 1, step, &reach);
        overflow |= __builtin_add_overflow(extent, reach, &extent);
    }
    if (overflow) {
        PyErr_SetString(PyExc_ValueError, "the layout reaches beyond the address space");
        return -1;
    }
    if (items == 0) {
        extent = 0;
    }
    Py_ssize_t len = layout.nbytes;
    if (len < 0 && __builtin_mul_overflow(items, layout.itemsize, &len)) {
        len = PY_SSIZE_T_MAX;
    }
    const auto data_size = static_cast<Py_ssize_t>(layout.data.size());
    self->data_size = extent > data_size ? extent : data_size;
    if (self->data_size == 0) {
        self->data_size = 1;
    }
    self->format = static_cast<char*>(std::malloc(layout.format.size() + 1));
    self->shape = copy_entries(shape);
    self->strides = copy_entries(strides);
    self->suboffsets = layout.suboffsets.empty() ? nullptr : copy_entries(layout.suboffsets);
    self->data = static_cast<char*>(std::calloc(static_cast<size_t>(self->data_size), 1));
    if (self->format == nullptr || self->shape == nullptr || self->strides == nullptr || self->data == nullptr ||
        (!layout.suboffsets.empty() && self->suboffsets == nullptr)) {
        free_layout(self);
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(self->format, layout.format.data(), layout.format.size());
    self->format[layout.format.size()] = '\0';
    self->format_size = static_cast<Py_ssize_t>(layout.format.size());
    std::memcpy(self->data, layout.data.data(), layout.data.size());
    self->ndim = ndim;
    self->len = len > 0 ? len : 0;
    self->itemsize = layout.itemsize;
    self->readonly = layout.readonly;
    self->no_format = layout.no_format;
    self->no_shape = layout.no_shape;
    self->no_strides = layout.no_strides;
    self->no_buf = layout.no_buf;
    self->strict = layout.strict;
    self->refuse = layout.refuse == Py_None ? nullptr : Py_XNewRef(layout.refuse);
    if (layout.record) {
        self->flags = PyList_New(0);
        self->releases = PyList_New(0);
        if (self->flags == nullptr || self->releases == nullptr) {
            free_layout(self);
            return -1;
        }
    }
    self->configured = true;
    return 0;
}

inline int append_record(PyObject* list, PyObject* record) {
    if (record == nullptr) {
        return -1;
    }
    const int status = PyList_Append(list, record);
    Py_DECREF(record);
    return status;
}

inline int getbuffer(PyObject* op, Py_buffer* view, int flags) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    view->obj = nullptr;
    if (!self->configured) {
        PyErr_SetString(PyExc_BufferError, "Exporter was not configured");
        return -1;
    }
    ++self->requests;
    if (self->strict && flags != (PyBUF_STRIDES | PyBUF_FORMAT) && flags != PyBUF_FULL_RO) {
        fatal("the exporter was asked with flags that neither the module nor a memoryview uses");
    }
    if (self->flags != nullptr && append_record(self->flags, PyLong_FromLong(flags)) < 0) {
        return -1;
    }
    if (self->refuse != nullptr) {
        if (PyUnicode_Check(self->refuse)) {
            PyErr_SetObject(PyExc_BufferError, self->refuse);
        } else if (PyExceptionInstance_Check(self->refuse)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(self->refuse)), self->refuse);
        } else {
            PyErr_SetNone(self->refuse);
        }
        return -1;
    }
    if ((flags & PyBUF_WRITABLE) && self->readonly) {
        PyErr_SetString(PyExc_BufferError, "Exporter is read-only");
        return -1;
    }
    view->buf = self->no_buf ? nullptr : self->data;
    view->obj = Py_NewRef(op);
    view->len = self->len;
    view->readonly = self->readonly;
    view->itemsize = self->itemsize;
    view->format = self->no_format ? nullptr : self->format;
    view->ndim = self->ndim;
    view->shape = self->no_shape ? nullptr : self->shape;
    view->strides = self->no_strides ? nullptr : self->strides;
    view->suboffsets = self->suboffsets;
    view->internal = nullptr;
    ++self->outstanding;
    return 0;
}

inline void releasebuffer(PyObject* op, Py_buffer* view) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    const bool own_suboffsets = view->suboffsets == self->suboffsets;
    if (self->strict) {
        if (self->outstanding <= 0) {
            fatal("a view was given back more often than it was exported");
        }
        // The module's shared sub-offsets must not reach the exporter.
        if (view->suboffsets != nullptr && !own_suboffsets) {
            fatal("a view came back with sub-offsets the exporter did not give");
        }
        if (view->buf != (self->no_buf ? nullptr : self->data)) {
            fatal("a view came back with another data pointer");
        }
    }
    --self->outstanding;
    if (self->releases == nullptr) {
        return;
    }
    // Release cannot fail; a record that cannot be kept shows as a missing entry.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* record =
        view->suboffsets == nullptr ? Py_NewRef(Py_None) : PyUnicode_FromString(own_suboffsets ? "own" : "other");
    if (append_record(self->releases, record) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

inline int traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    Py_VISIT(self->refuse);
    Py_VISIT(self->flags);
    Py_VISIT(self->releases);
    return 0;
}

inline int clear(PyObject* op) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    Py_CLEAR(self->refuse);
    Py_CLEAR(self->flags);
    Py_CLEAR(self->releases);
    return 0;
}

inline void dealloc(PyObject* op) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    if (self->outstanding > 0) {
        fatal("an exporter died with exports outstanding");
    }
    PyObject_GC_UnTrack(op);
    free_layout(self);
    Py_TYPE(op)->tp_free(op);
}

// --- the Python face ------------------------------------------------------------------------

inline int read_entries(PyObject* seq, std::vector<Py_ssize_t>& out, const char* what) {
    out.clear();
    if (seq == nullptr || seq == Py_None) {
        return 0;
    }
    PyObject* fast = PySequence_Fast(seq, what);
    if (fast == nullptr) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        const Py_ssize_t value = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(fast, i));
        if (value == -1 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return -1;
        }
        out.push_back(value);
    }
    Py_DECREF(fast);
    return 0;
}

inline int init(PyObject* op, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<ExporterObject*>(op);
    static const char* keywords[] = {"format",    "ndim",   "shape",  "strides", "itemsize", "suboffsets",
                                     "readonly",  "refuse", "nbytes", "data",    "no_shape", "no_strides",
                                     "no_format", "no_buf", "strict", "record",  nullptr};
    PyObject* format = nullptr;
    PyObject* ndim = Py_None;
    PyObject* shape = nullptr;
    PyObject* strides = nullptr;
    PyObject* suboffsets = nullptr;
    PyObject* nbytes = Py_None;
    Layout layout;
    Py_buffer data = {};
    int readonly = 0, no_shape = 0, no_strides = 0, no_format = 0, no_buf = 0, strict = 0, record = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|S$OOOnOpOOz*pppppp", const_cast<char**>(keywords), &format, &ndim,
                                     &shape, &strides, &layout.itemsize, &suboffsets, &readonly, &layout.refuse,
                                     &nbytes, &data, &no_shape, &no_strides, &no_format, &no_buf, &strict, &record)) {
        return -1;
    }
    if (data.obj != nullptr) {
        layout.data.assign(static_cast<const char*>(data.buf), static_cast<size_t>(data.len));
        PyBuffer_Release(&data);
    }
    if (self->configured) {
        PyErr_SetString(PyExc_TypeError, "Exporter is configured once");
        return -1;
    }
    if (format != nullptr) {
        layout.format.assign(PyBytes_AS_STRING(format), static_cast<size_t>(PyBytes_GET_SIZE(format)));
    }
    if (read_entries(shape, layout.shape, "shape") < 0 || read_entries(strides, layout.strides, "strides") < 0 ||
        read_entries(suboffsets, layout.suboffsets, "suboffsets") < 0) {
        return -1;
    }
    if (ndim == Py_None) {
        layout.ndim = shape != nullptr && shape != Py_None ? static_cast<int>(layout.shape.size()) : 1;
    } else {
        const long value = PyLong_AsLong(ndim);
        layout.ndim = value >= 0 && value <= PyBUF_MAX_NDIM ? static_cast<int>(value) : -1;
    }
    layout.nbytes = nbytes != Py_None ? PyLong_AsSsize_t(nbytes) : -1;
    if (PyErr_Occurred()) {
        return -1;
    }
    layout.readonly = readonly;
    layout.no_shape = no_shape;
    layout.no_strides = no_strides;
    layout.no_format = no_format;
    layout.no_buf = no_buf;
    layout.strict = strict;
    layout.record = record;
    return configure(self, layout);
}

inline PyObject* list_copy(PyObject* list) {
    return list != nullptr ? PyList_GetSlice(list, 0, PY_SSIZE_T_MAX) : PyList_New(0);
}

inline ExporterObject* as_exporter(PyObject* op) {
    return reinterpret_cast<ExporterObject*>(op);
}

inline PyObject* get_flags(PyObject* op, void*) {
    return list_copy(as_exporter(op)->flags);
}
inline PyObject* get_releases(PyObject* op, void*) {
    return list_copy(as_exporter(op)->releases);
}
inline PyObject* get_outstanding(PyObject* op, void*) {
    return PyLong_FromSsize_t(as_exporter(op)->outstanding);
}
inline PyObject* get_requests(PyObject* op, void*) {
    return PyLong_FromSsize_t(as_exporter(op)->requests);
}
inline PyObject* get_readonly(PyObject* op, void*) {
    return PyBool_FromLong(as_exporter(op)->readonly);
}

inline PyObject* get_format(PyObject* op, void*) {
    ExporterObject* self = as_exporter(op);
    if (self->format == nullptr) {
        Py_RETURN_NONE;
    }
    return PyBytes_FromStringAndSize(self->format, self->format_size);
}

inline PyObject* contents(PyObject* op, PyObject*) {
    ExporterObject* self = as_exporter(op);
    return PyBytes_FromStringAndSize(self->data, self->data != nullptr ? self->data_size : 0);
}

inline PyObject* set_contents(PyObject* op, PyObject* arg) {
    ExporterObject* self = as_exporter(op);
    char* bytes;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(arg, &bytes, &size) < 0) {
        return nullptr;
    }
    if (self->data == nullptr || size != self->data_size) {
        PyErr_SetString(PyExc_ValueError, "set_contents() needs as many bytes as the data holds");
        return nullptr;
    }
    std::memcpy(self->data, bytes, static_cast<size_t>(size));
    Py_RETURN_NONE;
}

inline PyGetSetDef getset[] = {
    {"flags", get_flags, nullptr, "flags of every request, in order", nullptr},
    {"releases", get_releases, nullptr, "sub-offsets seen at every release", nullptr},
    {"outstanding", get_outstanding, nullptr, "exports not yet given back", nullptr},
    {"requests", get_requests, nullptr, "requests so far", nullptr},
    {"format", get_format, nullptr, "the exported format bytes", nullptr},
    {"readonly", get_readonly, nullptr, "whether the views are read-only", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef methods[] = {
    {"contents", contents, METH_NOARGS, "the data bytes"},
    {"set_contents", set_contents, METH_O, "overwrites the data bytes"},
    {nullptr, nullptr, 0, nullptr},
};

inline PyBufferProcs buffer_procs = {
    .bf_getbuffer = getbuffer,
    .bf_releasebuffer = releasebuffer,
};

// clang-format off: the head macro ends in a comma of its own.
inline PyTypeObject ExporterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "buffer_exporter.Exporter",
    .tp_basicsize = sizeof(ExporterObject),
    .tp_dealloc = dealloc,
    .tp_as_buffer = &buffer_procs,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Exports any buffer layout and records how it is used.",
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = init,
    .tp_new = PyType_GenericNew,
};
// clang-format on

// A configured exporter made from C++ (a new reference), or null with an exception set.
inline ExporterObject* make(const Layout& layout) {
    if (PyType_Ready(&ExporterType) < 0) {
        return nullptr;
    }
    PyObject* op = PyType_GenericAlloc(&ExporterType, 0);
    if (op == nullptr) {
        return nullptr;
    }
    if (configure(as_exporter(op), layout) < 0) {
        Py_DECREF(op);
        return nullptr;
    }
    return as_exporter(op);
}

inline PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "buffer_exporter",
    .m_doc = "Test-only buffer exporter.",
    .m_size = -1,
};

// The module's initialisation: buffer_exporter.cpp's, and the call fuzzer's built-in module.
inline PyObject* init_module() {
    if (PyType_Ready(&ExporterType) < 0) {
        return nullptr;
    }
    PyObject* module = PyModule_Create(&module_def);
    if (module != nullptr &&
        PyModule_AddObjectRef(module, "Exporter", reinterpret_cast<PyObject*>(&ExporterType)) < 0) {
        Py_CLEAR(module);
    }
    return module;
}

}  // namespace buffer_exporter
