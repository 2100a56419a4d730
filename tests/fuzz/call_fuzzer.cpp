// Fuzzes the methods of PyIDW through a sanitized, coverage-instrumented build
// of the module imported into this process: every input is one call, its
// receiver, calling style, positional arguments and keywords drawn from the
// tables of support/pool.py (set up by call_harness.py, with the test exporter
// built in as buffer_exporter). Every call must return None or raise; a failing call
// must leave every array argument and the receiver's kernel as they were, a
// successful one may write only jac; no export stays outstanding and no
// reference is gained or lost.
//
// Input: byte 0 = method (bits 0-2), receiver (bits 3-5), style (bits 6-7);
// byte 1 = positional count (bits 0-2), warnings as errors (bit 3);
// then one pool index per positional argument; then the keyword count (bits
// 0-2) and per keyword a name index and a pool index. Missing bytes read as 0.
#include <cstring>
#include <string>

// The interpreter, the test exporter and the harnesses' common parts.
#include "harness.hpp"

namespace {

using namespace fuzz;

// params lists the names in positional order. The search for nt looks at index 1 and the search
// for jac at the last entry, so the order matters.
struct Method {
    const char* name;
    std::vector<std::string> params;
};

// Eight entries, so a three-bit index is always in range. The three methods that take numbers and
// arrays appear twice, which doubles their share of the inputs.
const Method kMethods[8] = {
    {"setup", {"nx", "nt", "p", "xt"}},
    {"compute_jac", {"n", "x", "jac"}},
    {"compute_jac_derivs", {"n", "kx", "x", "jac"}},
    {"__reduce__", {}},
    {"__setstate__", {"__vorn_state"}},
    {"setup", {"nx", "nt", "p", "xt"}},
    {"compute_jac", {"n", "x", "jac"}},
    {"compute_jac_derivs", {"n", "kx", "x", "jac"}},
};

// NO_POINTS is set up with nt = 0 and NO_COORDS with nx = 0: the kernel must
// read nothing it has no use for (kx, for one), whatever the other arguments say.
enum Receiver { TRAINED, FRESH, SUBCLASS, FOREIGN, NO_SELF, NO_POINTS, NO_COORDS };
constexpr Receiver kReceivers[8] = {TRAINED, TRAINED, NO_POINTS, FRESH, SUBCLASS, FOREIGN, NO_SELF, NO_COORDS};

// The top two bits of the first byte are cast straight to this enum, so reordering the values
// changes what an existing input means.
enum Style { UNBOUND_VECTORCALL, BOUND_VECTORCALL, UNBOUND_TUPLE_DICT, BOUND_TUPLE_DICT };

// The objects shared by all inputs, filled once by LLVMFuzzerInitialize and kept for the life of
// the process. warnings_are_errors mirrors the last value passed to warnings_as_errors, so that
// Python function is called only when the setting changes.
struct Harness {
    PyObject* built = nullptr;
    PyObject* pyidw_type = nullptr;
    PyObject* functions[8] = {};
    std::vector<PyObject*> pool;
    std::vector<PyObject*> names;
    std::vector<std::string> name_labels;
    PyObject* trained = nullptr;
    PyObject* subclass = nullptr;
    PyObject* foreign = nullptr;
    PyObject* no_points = nullptr;
    PyObject* no_coords = nullptr;
    PyObject* trained_fingerprint = nullptr;
    PyObject* snapshot = nullptr;
    PyObject* changed = nullptr;
    PyObject* fingerprint = nullptr;
    PyObject* restore = nullptr;
    PyObject* outstanding = nullptr;
    PyObject* canonical_setup = nullptr;
    PyObject* warnings_as_errors = nullptr;
    PyObject* writable = nullptr;
    bool warnings_are_errors = false;
};

// State in the receivers and pool arrays carries over from one input to the next, which is why a
// successful call is followed by steps that put things back.
Harness h;

// --- one call --------------------------------------------------------------

PyObject* call_result(PyObject* function, PyObject* receiver, Style style, const char* method_name,
                      const std::vector<PyObject*>& args, const std::vector<PyObject*>& kw_names,
                      const std::vector<PyObject*>& kw_values) {
    const bool bound = style == BOUND_VECTORCALL || style == BOUND_TUPLE_DICT;
    PyObject* callable = function;
    std::vector<PyObject*> stack;
    // A bound call looks the method up on the receiver, which supplies self. An unbound call uses
    // the function taken from the type and passes the receiver as first positional argument; with
    // no receiver, the first fuzzed argument lands in the place of self.
    if (bound) {
        callable = PyObject_GetAttrString(receiver, method_name);
        if (callable == nullptr) {
            finding("the receiver has no such method");
        }
    } else {
        Py_INCREF(callable);
        if (receiver != nullptr) {
            stack.push_back(receiver);
        }
    }
    stack.insert(stack.end(), args.begin(), args.end());
    // Taken before the keyword values are appended: vectorcall expects them behind the positional
    // ones in the same array, but nargs counts the positional ones alone.
    const size_t nargs = stack.size();
    PyObject* result;
    if (style == UNBOUND_VECTORCALL || style == BOUND_VECTORCALL) {
        stack.insert(stack.end(), kw_values.begin(), kw_values.end());
        PyObject* kwnames = nullptr;
        if (!kw_names.empty()) {
            kwnames = PyTuple_New(static_cast<Py_ssize_t>(kw_names.size()));
            if (kwnames == nullptr) {
                finding("tuple");
            }
            for (size_t i = 0; i < kw_names.size(); ++i) {
                // PyTuple_SET_ITEM steals a reference, so the tuple gets one of its own and the
                // borrowed name stays balanced.
                PyTuple_SET_ITEM(kwnames, i, Py_NewRef(kw_names[i]));
            }
        }
        result = PyObject_Vectorcall(callable, stack.data(), nargs, kwnames);
        Py_XDECREF(kwnames);
    } else {
        PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(nargs));
        PyObject* dict = kw_names.empty() ? nullptr : PyDict_New();
        if (tuple == nullptr || (!kw_names.empty() && dict == nullptr)) {
            finding("tuple/dict");
        }
        for (size_t i = 0; i < nargs; ++i) {
            PyTuple_SET_ITEM(tuple, i, Py_NewRef(stack[i]));
        }
        bool dict_ok = true;
        for (size_t i = 0; i < kw_names.size() && dict_ok; ++i) {
            // Unhashable or raising names cannot go into a dict; such calls are not made.
            if (PyDict_SetItem(dict, kw_names[i], kw_values[i]) < 0) {
                PyErr_Clear();
                dict_ok = false;
            }
        }
        result = dict_ok ? PyObject_Call(callable, tuple, dict) : Py_NewRef(Py_None);
        Py_DECREF(tuple);
        Py_XDECREF(dict);
    }
    Py_DECREF(callable);
    return result;
}

// setup(0, nt, ...) with a vast nt is valid and allocates two scratch arrays of
// nt doubles; under AddressSanitizer each costs seconds of shadow memory, so
// the harness leaves such calls out (conversions of large values are fuzzed
// through the other parameters).
bool vast_count(PyObject* obj) {
    if (PyLong_Check(obj)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        // -1 is also an ordinary value, so only a pending exception marks an error, and it must
        // not stay set for the call under test.
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        }
        return overflow != 0 || v > 4096;
    }
    // Written as a negated <= so that NaN, which fails every comparison, counts as vast too.
    return PyFloat_Check(obj) && !(PyFloat_AS_DOUBLE(obj) <= 4096.0);
}

PyObject* call1(PyObject* f, PyObject* a) {
    PyObject* r = PyObject_CallOneArg(f, a);
    if (r == nullptr) {
        finding("a check of the harness failed");
    }
    return r;
}

// h.changed returns the indices of the objects that differ from the snapshot. allowed is compared
// by identity, so an array passed both as jac and as another argument may change; null allows no
// change at all.
void expect_unchanged(PyObject* objs, PyObject* before, PyObject* allowed) {
    PyObject* changed = PyObject_CallFunctionObjArgs(h.changed, objs, before, nullptr);
    if (changed == nullptr) {
        finding("comparing the arrays failed");
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(changed); ++i) {
        const Py_ssize_t index = PyLong_AsSsize_t(PyList_GET_ITEM(changed, i));
        if (allowed == nullptr || PyList_GET_ITEM(objs, index) != allowed) {
            finding(allowed == nullptr ? "a failing call changed an array argument"
                                       : "a successful call changed an array other than jac");
        }
    }
    Py_DECREF(changed);
}

void expect_kernel_unchanged(PyObject* receiver) {
    PyObject* now = call1(h.fingerprint, receiver);
    // The comparison gives -1 on error, so testing for 1 treats a failed comparison as a finding
    // too. The subclass receiver is held to the same stored fingerprint as the trained one.
    if (PyObject_RichCompareBool(now, h.trained_fingerprint, Py_EQ) != 1) {
        finding("a failing call changed the receiver's kernel");
    }
    Py_DECREF(now);
}

}  // namespace

// libFuzzer calls this once before the first input. The pool module has to be loaded first,
// because everything else is read from its attributes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    h.built = fuzz::start_with_pool("call_harness");

    PyObject* quelvin = attr(h.built, "quelvin");
    h.pyidw_type = attr(quelvin, "PyIDW");
    Py_DECREF(quelvin);
    for (int i = 0; i < 8; ++i) {
        // Looked up on the type, so these are unbound and need the receiver as an argument.
        // Repeated methods get an entry of their own, which keeps the index equal to the one in
        // kMethods.
        h.functions[i] = attr(h.pyidw_type, kMethods[i].name);
    }

    PyObject* list = attr(h.built, "pool");
    h.pool = list_items(list);
    Py_DECREF(list);
    list = attr(h.built, "names");
    h.names = list_items(list);
    Py_DECREF(list);
    list = attr(h.built, "name_labels");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(list, i), &size);
        if (text == nullptr) {
            finding("label");
        }
        h.name_labels.emplace_back(text, static_cast<size_t>(size));
    }
    Py_DECREF(list);
    h.trained = attr(h.built, "trained");
    h.subclass = attr(h.built, "subclass");
    h.foreign = attr(h.built, "foreign");
    h.no_points = attr(h.built, "no_points");
    h.no_coords = attr(h.built, "no_coords");
    h.trained_fingerprint = attr(h.built, "trained_fingerprint");
    h.snapshot = attr(h.built, "snapshot");
    h.changed = attr(h.built, "changed");
    h.fingerprint = attr(h.built, "fingerprint");
    h.restore = attr(h.built, "restore");
    h.outstanding = attr(h.built, "outstanding");
    h.canonical_setup = attr(h.built, "canonical_setup");
    h.warnings_as_errors = attr(h.built, "warnings_as_errors");
    h.writable = attr(h.built, "writable");
    // Brings Python's setting in line with the initial false of warnings_are_errors.
    Py_DECREF(call1(h.warnings_as_errors, Py_False));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes are read in a fixed order and this defines the input format. A head of 0x51 gives
    // method 1 (compute_jac), receiver entry 2 (NO_POINTS) and style 1 (BOUND_VECTORCALL).
    Reader in{data, size};
    const uint8_t head = in.next();
    const int method_index = head & 7;
    const Method& method = kMethods[method_index];
    Receiver receiver_kind = kReceivers[(head >> 3) & 7];
    const Style style = static_cast<Style>(head >> 6);
    const bool bound = style == BOUND_VECTORCALL || style == BOUND_TUPLE_DICT;
    // A bound call needs an object to look the method up on, and a failed lookup would be reported
    // as a finding, so these two receivers are replaced by the trained one.
    if (bound && (receiver_kind == FOREIGN || receiver_kind == NO_SELF)) {
        receiver_kind = TRAINED;
    }

    const uint8_t counts = in.next();
    const bool warnings_errors = counts & 8;
    std::vector<PyObject*> args;
    // Up to seven positional arguments, more than the four of the longest signature, so calls with
    // too many are covered. The modulo maps any byte to a pool entry.
    for (int i = 0, n = counts & 7; i < n; ++i) {
        args.push_back(h.pool[in.next() % h.pool.size()]);
    }
    std::vector<PyObject*> kw_names, kw_values;
    std::vector<std::string> kw_labels;
    for (int k = 0, n = in.next() & 7; k < n; ++k) {
        const size_t name = in.next() % h.names.size();
        PyObject* value = h.pool[in.next() % h.pool.size()];
        // A name whose label was already used is dropped, since a dict would merge the two and the
        // searches for nt and jac need one value per label. Its bytes have been read by then, so
        // the rest of the input keeps its meaning.
        bool repeated = false;
        for (const std::string& label : kw_labels) {
            repeated |= label == h.name_labels[name];
        }
        if (repeated) {
            continue;
        }
        kw_labels.push_back(h.name_labels[name]);
        kw_names.push_back(h.names[name]);
        kw_values.push_back(value);
    }

    // Four parameters with nt second picks out setup; compute_jac_derivs also has four, but its
    // second is kx.
    if (method.params.size() == 4 && method.params[1] == "nt") {
        PyObject* nt = args.size() >= 2 ? args[1] : nullptr;
        for (size_t k = 0; k < kw_labels.size(); ++k) {
            if (kw_labels[k] == "nt") {
                nt = kw_values[k];
            }
        }
        if (nt != nullptr && vast_count(nt)) {
            // No reference has been taken yet, so there is nothing to release on this early
            // return.
            return 0;
        }
    }

    if (warnings_errors != h.warnings_are_errors) {
        Py_DECREF(call1(h.warnings_as_errors, warnings_errors ? Py_True : Py_False));
        h.warnings_are_errors = warnings_errors;
    }

    // Each branch with a receiver yields an owned reference, so one release at the end fits all.
    // FRESH builds a new object for the input, so its kernel has not been set up.
    PyObject* receiver = nullptr;
    switch (receiver_kind) {
    case TRAINED:
        receiver = Py_NewRef(h.trained);
        break;
    case SUBCLASS:
        receiver = Py_NewRef(h.subclass);
        break;
    case FOREIGN:
        receiver = Py_NewRef(h.foreign);
        break;
    case NO_POINTS:
        receiver = Py_NewRef(h.no_points);
        break;
    case NO_COORDS:
        receiver = Py_NewRef(h.no_coords);
        break;
    case NO_SELF:
        break;
    case FRESH:
        receiver = PyObject_CallNoArgs(h.pyidw_type);
        if (receiver == nullptr) {
            finding("PyIDW() failed");
        }
        break;
    }

    // Everything the call is handed, with its reference counts.
    std::vector<PyObject*> touched(args);
    touched.insert(touched.end(), kw_values.begin(), kw_values.end());
    // objs takes the arguments and keyword values only, since those are compared for changed
    // content. Names and receiver join touched afterwards, for the reference counts alone.
    PyObject* objs = PyList_New(0);
    if (objs == nullptr) {
        finding("list");
    }
    for (PyObject* o : touched) {
        if (PyList_Append(objs, o) < 0) {
            finding("list");
        }
    }
    touched.insert(touched.end(), kw_names.begin(), kw_names.end());
    if (receiver != nullptr) {
        touched.push_back(receiver);
    }
    PyObject* before = call1(h.snapshot, objs);
    std::vector<Py_ssize_t> refcounts;
    // Read after objs is complete, because the list holds a reference to each of its entries; it
    // must stay alive until the counts are compared again.
    for (PyObject* o : touched) {
        refcounts.push_back(Py_REFCNT(o));
    }

    PyObject* result = call_result(h.functions[method_index], receiver, style, method.name, args, kw_names, kw_values);
    // Only these two receivers are expected to match the stored fingerprint.
    const bool checks_kernel = receiver_kind == TRAINED || receiver_kind == SUBCLASS;
    if (result == nullptr) {
        PyObject* error = PyErr_Occurred();
        if (error == nullptr) {
            finding("NULL returned without an exception");
        }
        // CPython raises SystemError itself when a C function returns null without an exception or
        // a result with one set, so such mistakes show up here. SystemError is also an Exception,
        // so the next test would let it pass.
        if (PyErr_GivenExceptionMatches(error, PyExc_SystemError)) {
            finding("the call raised SystemError");
        }
        if (!PyErr_GivenExceptionMatches(error, PyExc_Exception)) {
            finding("the call raised a non-Exception");
        }
        // Must come before the checks, which run Python code and cannot start with an exception
        // pending. It also drops references the exception may hold to the arguments, which would
        // upset the counts.
        PyErr_Clear();
        expect_unchanged(objs, before, nullptr);
        if (checks_kernel) {
            expect_kernel_unchanged(receiver);
        }
    } else {
        if (PyErr_Occurred()) {
            finding("a result with an exception pending");
        }
        if (result != Py_None) {
            finding("a method returned something other than None");
        }
        Py_DECREF(result);
        // Which argument was bound to jac, when the method has one.
        PyObject* jac = nullptr;
        const size_t n_params = method.params.size();
        if (n_params > 0 && method.params.back() == "jac") {
            // With a full set of positional arguments jac is the last one. Otherwise it must be a
            // keyword: compute_jac(n, x, jac=a) has two positional arguments, not three, so the
            // labels are searched.
            if (args.size() == n_params) {
                jac = args.back();
            } else {
                for (size_t k = 0; k < kw_labels.size(); ++k) {
                    if (kw_labels[k] == "jac") {
                        jac = kw_values[k];
                    }
                }
            }
            if (jac == nullptr) {
                finding("a call without jac succeeded");
            }
            PyObject* writable = call1(h.writable, jac);
            if (writable != Py_True) {
                finding("a successful call was given a jac it cannot write");
            }
            Py_DECREF(writable);
        }
        // jac is null for methods without that parameter, and then no array may have changed.
        expect_unchanged(objs, before, jac);
        // The shared receivers outlive this input and are later compared with one stored
        // fingerprint, so a fuzzed setup that succeeded must not leave its kernel behind.
        if (method.params.size() == 4 && method.params[0] == "nx" && receiver != nullptr) {
            Py_DECREF(call1(h.canonical_setup, receiver));
        }
        // Pool arrays are reused by later inputs, so what was written to jac is undone. The
        // failing branch needs no such step, having just shown that nothing changed.
        Py_DECREF(call1(h.restore, objs));
    }
    PyObject* outstanding = PyObject_CallNoArgs(h.outstanding);
    if (outstanding == nullptr || PyLong_AsLong(outstanding) != 0) {
        finding("an export is outstanding after the call");
    }
    Py_DECREF(outstanding);
    Py_DECREF(before);
    // By now the result or the exception is gone, so a count that differs means a reference kept
    // or dropped by the call. An object listed twice is simply compared twice.
    for (size_t i = 0; i < touched.size(); ++i) {
        if (Py_REFCNT(touched[i]) != refcounts[i]) {
            finding("the call changed a reference count");
        }
    }
    Py_DECREF(objs);
    Py_XDECREF(receiver);
    // An exception left set here would be blamed on the next input's call.
    if (PyErr_Occurred()) {
        finding("an exception left pending by the harness");
    }
    return 0;
}
