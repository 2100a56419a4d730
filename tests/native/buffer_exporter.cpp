// Test-only buffer exporter: exports whatever layout it is configured with
// (any format bytes, ndim, shape, strides, item size, sub-offsets, read-only
// flag), can refuse requests, and records how it was asked and given back.
//
//   Exporter(format=b"d", *, ndim=1, shape=None, strides=None, itemsize=8,
//            suboffsets=None, readonly=False, refuse=None, nbytes=None,
//            data=None, no_shape=False, no_format=False, no_buf=False)
//
// shape defaults to ones, strides to C order, nbytes to the product of the
// shape times the item size. refuse is an exception class or instance raised
// by every request. The no_* switches break the protocol on purpose.
// Attributes: flags (list of the flags of every request), outstanding (exports
// not yet given back), releases (per release: None when the view's suboffsets
// was null, "own" when it was the exporter's array, "other" otherwise).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

namespace {

struct ExporterObject {
    PyObject_HEAD
    PyObject* format;  // bytes
    int ndim;
    Py_ssize_t* shape;
    Py_ssize_t* strides;
    Py_ssize_t* suboffsets;
    Py_ssize_t itemsize;
    Py_ssize_t nbytes;
    char* data;
    int readonly;
    int no_shape;
    int no_format;
    int no_buf;
    PyObject* refuse;
    PyObject* flags;     // list
    PyObject* releases;  // list
    Py_ssize_t outstanding;
};

int read_dims(PyObject* seq, int ndim, Py_ssize_t** out, const char* what)
{
    if (seq == nullptr || seq == Py_None) {
        return 0;
    }
    PyObject* fast = PySequence_Fast(seq, what);
    if (fast == nullptr) {
        return -1;
    }
    if (PySequence_Fast_GET_SIZE(fast) != ndim) {
        Py_DECREF(fast);
        PyErr_Format(PyExc_ValueError, "%s needs %d entries", what, ndim);
        return -1;
    }
    Py_ssize_t* values = static_cast<Py_ssize_t*>(PyMem_Calloc(ndim > 0 ? ndim : 1, sizeof(Py_ssize_t)));
    if (values == nullptr) {
        Py_DECREF(fast);
        PyErr_NoMemory();
        return -1;
    }
    for (int i = 0; i < ndim; ++i) {
        values[i] = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(fast, i));
        if (values[i] == -1 && PyErr_Occurred()) {
            PyMem_Free(values);
            Py_DECREF(fast);
            return -1;
        }
    }
    Py_DECREF(fast);
    *out = values;
    return 0;
}

int exporter_init(PyObject* op, PyObject* args, PyObject* kwargs)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    static const char* keywords[] = {"format", "ndim", "shape", "strides", "itemsize", "suboffsets",
                                     "readonly", "refuse", "nbytes", "data", "no_shape", "no_format",
                                     "no_buf", nullptr};
    PyObject* format = nullptr;
    int ndim = 1;
    PyObject* shape = nullptr;
    PyObject* strides = nullptr;
    Py_ssize_t itemsize = 8;
    PyObject* suboffsets = nullptr;
    int readonly = 0;
    PyObject* refuse = nullptr;
    Py_ssize_t nbytes = -1;
    Py_buffer data = {};
    data.obj = nullptr;
    int no_shape = 0, no_format = 0, no_buf = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|S$iOOnOpOnz*ppp", const_cast<char**>(keywords), &format,
                                     &ndim, &shape, &strides, &itemsize, &suboffsets, &readonly, &refuse,
                                     &nbytes, &data, &no_shape, &no_format, &no_buf)) {
        return -1;
    }
    if (self->data != nullptr || self->format != nullptr) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_TypeError, "Exporter is configured once");
        return -1;
    }
    if (ndim < 0 || ndim > PyBUF_MAX_NDIM) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_ValueError, "ndim out of range");
        return -1;
    }
    self->ndim = ndim;
    self->itemsize = itemsize;
    self->readonly = readonly;
    self->no_shape = no_shape;
    self->no_format = no_format;
    self->no_buf = no_buf;
    if (format == nullptr) {
        self->format = PyBytes_FromString("d");
        if (self->format == nullptr) {
            PyBuffer_Release(&data);
            return -1;
        }
    } else {
        Py_INCREF(format);
        self->format = format;
    }
    Py_XINCREF(refuse == Py_None ? nullptr : refuse);
    self->refuse = refuse == Py_None ? nullptr : refuse;

    if (read_dims(shape, ndim, &self->shape, "shape") < 0 || read_dims(strides, ndim, &self->strides, "strides") < 0 ||
        read_dims(suboffsets, ndim, &self->suboffsets, "suboffsets") < 0) {
        PyBuffer_Release(&data);
        return -1;
    }
    if (self->shape == nullptr && ndim > 0) {
        self->shape = static_cast<Py_ssize_t*>(PyMem_Calloc(ndim, sizeof(Py_ssize_t)));
        if (self->shape == nullptr) {
            PyBuffer_Release(&data);
            PyErr_NoMemory();
            return -1;
        }
        for (int i = 0; i < ndim; ++i) {
            self->shape[i] = 1;
        }
    }
    Py_ssize_t items = 1;
    for (int i = 0; i < ndim; ++i) {
        items *= self->shape[i];
    }
    if (self->strides == nullptr && ndim > 0) {
        self->strides = static_cast<Py_ssize_t*>(PyMem_Calloc(ndim, sizeof(Py_ssize_t)));
        if (self->strides == nullptr) {
            PyBuffer_Release(&data);
            PyErr_NoMemory();
            return -1;
        }
        Py_ssize_t stride = itemsize;
        for (int i = ndim - 1; i >= 0; --i) {
            self->strides[i] = stride;
            stride *= self->shape[i];
        }
    }
    self->nbytes = nbytes >= 0 ? nbytes : items * itemsize;
    if (self->nbytes < 0) {
        self->nbytes = 0;
    }
    Py_ssize_t allocated = self->nbytes > data.len ? self->nbytes : data.len;
    self->data = static_cast<char*>(PyMem_Calloc(allocated > 0 ? allocated : 1, 1));
    if (self->data == nullptr) {
        PyBuffer_Release(&data);
        PyErr_NoMemory();
        return -1;
    }
    if (data.obj != nullptr) {
        std::memcpy(self->data, data.buf, data.len);
        PyBuffer_Release(&data);
    }
    self->flags = PyList_New(0);
    self->releases = PyList_New(0);
    if (self->flags == nullptr || self->releases == nullptr) {
        return -1;
    }
    return 0;
}

int exporter_getbuffer(PyObject* op, Py_buffer* view, int flags)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    if (self->format == nullptr || self->data == nullptr || self->flags == nullptr) {
        PyErr_SetString(PyExc_BufferError, "Exporter was not configured");
        view->obj = nullptr;
        return -1;
    }
    PyObject* recorded = PyLong_FromLong(flags);
    if (recorded == nullptr || PyList_Append(self->flags, recorded) < 0) {
        Py_XDECREF(recorded);
        view->obj = nullptr;
        return -1;
    }
    Py_DECREF(recorded);
    if (self->refuse != nullptr) {
        if (PyExceptionInstance_Check(self->refuse)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(self->refuse)), self->refuse);
        } else {
            PyErr_SetNone(self->refuse);
        }
        view->obj = nullptr;
        return -1;
    }
    if ((flags & PyBUF_WRITABLE) && self->readonly) {
        PyErr_SetString(PyExc_BufferError, "Exporter is read-only");
        view->obj = nullptr;
        return -1;
    }
    view->buf = self->no_buf ? nullptr : self->data;
    Py_INCREF(op);
    view->obj = op;
    view->len = self->nbytes;
    view->readonly = self->readonly;
    view->itemsize = self->itemsize;
    view->format = self->no_format ? nullptr : PyBytes_AS_STRING(self->format);
    view->ndim = self->ndim;
    view->shape = self->no_shape ? nullptr : self->shape;
    view->strides = self->strides;
    view->suboffsets = self->suboffsets;
    view->internal = nullptr;
    ++self->outstanding;
    return 0;
}

void exporter_releasebuffer(PyObject* op, Py_buffer* view)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    --self->outstanding;
    if (self->releases == nullptr) {
        return;
    }
    PyObject* record;
    if (view->suboffsets == nullptr) {
        record = Py_NewRef(Py_None);
    } else if (view->suboffsets == self->suboffsets) {
        record = PyUnicode_FromString("own");
    } else {
        record = PyUnicode_FromString("other");
    }
    // Release cannot fail; a record that cannot be kept shows up as a missing entry.
    PyObject* exc = PyErr_GetRaisedException();
    if (record != nullptr) {
        if (PyList_Append(self->releases, record) < 0) {
            PyErr_Clear();
        }
        Py_DECREF(record);
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

int exporter_traverse(PyObject* op, visitproc visit, void* arg)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    Py_VISIT(self->refuse);
    Py_VISIT(self->flags);
    Py_VISIT(self->releases);
    return 0;
}

int exporter_clear(PyObject* op)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    Py_CLEAR(self->refuse);
    Py_CLEAR(self->flags);
    Py_CLEAR(self->releases);
    return 0;
}

void exporter_dealloc(PyObject* op)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    PyObject_GC_UnTrack(op);
    exporter_clear(op);
    Py_CLEAR(self->format);
    PyMem_Free(self->shape);
    PyMem_Free(self->strides);
    PyMem_Free(self->suboffsets);
    PyMem_Free(self->data);
    Py_TYPE(op)->tp_free(op);
}

PyObject* get_flags(PyObject* op, void*)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    return self->flags != nullptr ? PyList_GetSlice(self->flags, 0, PY_SSIZE_T_MAX) : PyList_New(0);
}

PyObject* get_releases(PyObject* op, void*)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    return self->releases != nullptr ? PyList_GetSlice(self->releases, 0, PY_SSIZE_T_MAX) : PyList_New(0);
}

PyObject* get_outstanding(PyObject* op, void*)
{
    return PyLong_FromSsize_t(reinterpret_cast<ExporterObject*>(op)->outstanding);
}

PyObject* get_format(PyObject* op, void*)
{
    auto* self = reinterpret_cast<ExporterObject*>(op);
    return Py_NewRef(self->format != nullptr ? self->format : Py_None);
}

PyGetSetDef exporter_getset[] = {
    {"flags", get_flags, nullptr, "flags of every request, in order", nullptr},
    {"releases", get_releases, nullptr, "sub-offsets seen at every release", nullptr},
    {"outstanding", get_outstanding, nullptr, "exports not yet given back", nullptr},
    {"format", get_format, nullptr, "the exported format bytes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyBufferProcs exporter_buffer = {
    .bf_getbuffer = exporter_getbuffer,
    .bf_releasebuffer = exporter_releasebuffer,
};

PyTypeObject ExporterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "buffer_exporter.Exporter",
    .tp_basicsize = sizeof(ExporterObject),
    .tp_dealloc = exporter_dealloc,
    .tp_as_buffer = &exporter_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Exports any buffer layout and records how it is used.",
    .tp_traverse = exporter_traverse,
    .tp_clear = exporter_clear,
    .tp_getset = exporter_getset,
    .tp_init = exporter_init,
    .tp_new = PyType_GenericNew,
};

PyModuleDef exporter_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "buffer_exporter",
    .m_doc = "Test-only buffer exporter.",
    .m_size = -1,
};

}  // namespace

PyMODINIT_FUNC PyInit_buffer_exporter()
{
    if (PyType_Ready(&ExporterType) < 0) {
        return nullptr;
    }
    PyObject* module = PyModule_Create(&exporter_module);
    if (module == nullptr) {
        return nullptr;
    }
    if (PyModule_AddObjectRef(module, "Exporter", reinterpret_cast<PyObject*>(&ExporterType)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
