// Fuzzes the argument handling of the batch engine through a sanitized,
// coverage-instrumented build imported into this process: every input is one
// call of one of its functions, with positional arguments and keywords drawn
// from the tables of engine_pool.py. Every call must return its result arrays
// or raise TypeError, ValueError, OverflowError or MemoryError (or the error a
// conversion raised); no argument may change, no export stay outstanding, and
// no reference be gained or lost.
//
// Input: byte 0 = function (mod 5); byte 1 = positional count (bits 0-2), then
// one pool index per positional argument; then the keyword count (bits 0-1)
// and per keyword a name index and a pool index. Missing bytes read as 0.
#include <cstring>

// The interpreter, the test exporter and the harnesses' common parts.
#include "harness.hpp"

namespace {

using namespace fuzz;

struct Harness {
    PyObject* built = nullptr;
    std::vector<PyObject*> functions;
    std::vector<PyObject*> pool;
    std::vector<PyObject*> names;
    PyObject* snapshot = nullptr;
    PyObject* changed = nullptr;
    PyObject* outstanding = nullptr;
    PyObject* vast = nullptr;  // borrowed from pool
};

Harness h;

bool expected_refusal() {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
           PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
           PyErr_ExceptionMatches(PyExc_ArithmeticError) || PyErr_ExceptionMatches(PyExc_LookupError);
}

bool is_result_array(PyObject* obj) {
    PyObject* numpy = PyImport_AddModule("numpy");  // borrowed; imported by the pool
    if (numpy == nullptr) {
        finding("numpy is not imported");
    }
    PyObject* ndarray = attr(numpy, "ndarray");
    const bool is = Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(ndarray);
    Py_DECREF(ndarray);
    return is;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    h.built = fuzz::start_with_pool("engine_pool");
    PyObject* functions = attr(h.built, "functions");
    h.functions = list_items(functions);
    Py_DECREF(functions);
    PyObject* pool = attr(h.built, "pool");
    h.pool = list_items(pool);
    Py_DECREF(pool);
    PyObject* names = attr(h.built, "names");
    h.names = list_items(names);
    Py_DECREF(names);
    PyObject* vast_index = attr(h.built, "vast_index");
    h.vast = h.pool[PyLong_AsSize_t(vast_index)];
    Py_DECREF(vast_index);
    h.snapshot = attr(h.built, "snapshot");
    h.changed = attr(h.built, "changed");
    h.outstanding = attr(h.built, "outstanding");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    PyObject* function = h.functions[in.next() % h.functions.size()];
    const int positional = in.next() & 7;
    std::vector<PyObject*> args;
    for (int i = 0; i < positional; ++i) {
        args.push_back(h.pool[in.next() % h.pool.size()]);
    }
    const int keywords = in.next() & 3;
    std::vector<PyObject*> kw_names;
    std::vector<PyObject*> kw_values;
    for (int i = 0; i < keywords; ++i) {
        PyObject* name = h.names[in.next() % h.names.size()];
        PyObject* value = h.pool[in.next() % h.pool.size()];
        bool repeated = false;
        for (PyObject* seen : kw_names) {
            repeated = repeated || seen == name;
        }
        if (!repeated) {
            kw_names.push_back(name);
            kw_values.push_back(value);
        }
    }

    // A point matrix of 2**31 rows is valid and would take minutes: such calls are
    // left out (the refusal of that shape as training inputs is what is fuzzed).
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == h.vast && i != 0) {
            return 0;
        }
    }
    for (size_t i = 0; i < kw_values.size(); ++i) {
        if (kw_values[i] == h.vast && PyUnicode_CompareWithASCIIString(kw_names[i], "xt") != 0) {
            return 0;
        }
    }
    std::vector<Py_ssize_t> counts;
    for (PyObject* o : h.pool) {
        counts.push_back(Py_REFCNT(o));
    }
    std::vector<PyObject*> involved(args);
    involved.insert(involved.end(), kw_values.begin(), kw_values.end());
    PyObject* objs = PyList_New(0);
    if (objs == nullptr) {
        finding("list");
    }
    for (PyObject* o : involved) {
        if (PyList_Append(objs, o) < 0) {
            finding("list");
        }
    }
    PyObject* before = PyObject_CallOneArg(h.snapshot, objs);
    if (before == nullptr) {
        finding("snapshot failed");
    }

    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
    PyObject* dict = PyDict_New();
    if (tuple == nullptr || dict == nullptr) {
        finding("tuple/dict");
    }
    for (size_t i = 0; i < args.size(); ++i) {
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    }
    for (size_t i = 0; i < kw_names.size(); ++i) {
        if (PyDict_SetItem(dict, kw_names[i], kw_values[i]) < 0) {
            finding("dict");
        }
    }
    PyObject* result = PyObject_Call(function, tuple, dict);
    Py_DECREF(tuple);
    Py_DECREF(dict);
    if (result == nullptr) {
        if (!expected_refusal()) {
            finding("a call raised an exception of an unexpected type");
        }
        PyErr_Clear();
    } else {
        bool shaped = is_result_array(result);
        if (PyTuple_Check(result)) {
            shaped = PyTuple_GET_SIZE(result) == 2 && is_result_array(PyTuple_GET_ITEM(result, 0)) &&
                     is_result_array(PyTuple_GET_ITEM(result, 1));
        }
        if (!shaped) {
            finding("a call returned something other than its result arrays");
        }
        Py_DECREF(result);
    }

    PyObject* changed = PyObject_CallFunctionObjArgs(h.changed, objs, before, nullptr);
    if (changed == nullptr) {
        finding("comparing the arguments failed");
    }
    if (PyList_GET_SIZE(changed) != 0) {
        finding("a call changed one of its arguments");
    }
    Py_DECREF(changed);
    PyObject* outstanding = PyObject_CallOneArg(h.outstanding, objs);
    if (outstanding == nullptr || PyLong_AsLong(outstanding) != 0) {
        finding("an export is outstanding after the call");
    }
    Py_DECREF(outstanding);
    Py_DECREF(before);
    Py_DECREF(objs);
    for (size_t i = 0; i < h.pool.size(); ++i) {
        if (Py_REFCNT(h.pool[i]) != counts[i]) {
            finding("a call gained or lost a reference to an argument");
        }
    }
    return 0;
}
