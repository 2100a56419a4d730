// The quelvin extension module: its definition and multi-phase initialisation,
// and the PyIDW type whose methods hand NumPy arrays to the weighting kernel.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "argument_binding.hpp"
#include "array_arguments.hpp"
#include "failure_paths.hpp"
#include "kernel/idw_kernel.hpp"
#include "method_functions.hpp"
#include "method_table.hpp"
#include "module_globals.hpp"
#include "names.hpp"
#include "numpy_binding.hpp"
#include "py_ref.hpp"
#include "pyidw.hpp"

#ifdef QUELVIN_TEST_HOOKS
#include "test_hooks.hpp"
#endif

namespace idw {

// Process-wide state that the exec steps fill and the methods read. Its slots own their
// references, and a non-null module slot marks the module as loaded or being loaded.
ModuleGlobals module_globals;

namespace {

// Upper limit for the item counts nx * nt, n * nx and n * nt, which are computed in 64 bits and
// then compared with it.
constexpr int64_t kInt32Max = 2147483647;

// ---------------------------------------------------------------------------
// Per-call helpers of the working methods

// The arguments of one call of method M, bound to its parameter list; every
// filled slot is released on exit.
template <Method M>
class BoundArguments {
public:
    static constexpr int kCount = method_row(M).arity();

    BoundArguments() = default;
    BoundArguments(const BoundArguments&) = delete;
    BoundArguments& operator=(const BoundArguments&) = delete;
    ~BoundArguments() {
        for (PyObject* slot : slots_) Py_XDECREF(slot);
    }

    // 0, or -1 with an exception set.
    int bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return bind_arguments(method_row(M).name, binding_parameters(M), kCount, args, nargs, kwnames, slots_);
    }

    template <Param P>
    PyObject* get() const {
        // The slot index is resolved at compile time, so asking for a parameter the method lacks
        // fails to build. The returned reference is borrowed and lasts as long as this object.
        constexpr int index = method_row(M).bound_index(P);
        static_assert(index >= 0, "not a parameter of this method");
        return slots_[index];
    }

private:
    // Starts out all null so that the destructor can run over every slot even when binding stopped
    // half way.
    PyObject* slots_[kCount] = {};
};

// The array views of one call. They are given back in reverse order of
// acquisition on every exit, with any pending exception held aside meanwhile,
// so a failing release can neither replace nor clear the call's own error.
template <int N>
class ArrayViews {
public:
    // Gives each view a known empty state, because the destructor passes all N views to the
    // release function, including those whose acquisition was not reached.
    ArrayViews() {
        for (Py_buffer& view : views_) {
            view.buf = nullptr;
            view.obj = nullptr;
        }
    }
    ArrayViews(const ArrayViews&) = delete;
    ArrayViews& operator=(const ArrayViews&) = delete;
    ~ArrayViews() {
        // Must be declared before the loop: it holds the pending exception during the releases and
        // puts it back when the destructor's body ends.
        PendingExceptionAside aside;
        for (int i = N; i-- > 0;) release_array_argument(&views_[i]);
    }
    // Each view gets its own format stack entry, which lives as long as the view does.
    int acquire(int i, PyObject* obj) { return acquire_array_argument(&views_[i], obj, &stacks_[i]); }
    const Py_buffer& operator[](int i) const { return views_[i]; }
    Py_ssize_t extent(int i) const { return views_[i].shape[0]; }
    double* data(int i) const { return static_cast<double*>(views_[i].buf); }

private:
    Py_buffer views_[N];
    FormatStackEntry stacks_[N];
};

// Adds the frame to the exception already pending and returns null, so that a method can fail in
// one statement. Call it with an exception set.
inline PyObject* fail_at(Site site) {
    add_traceback_frame(site);
    return nullptr;
}

// The value -1 is both a legitimate integer and the conversion's error mark, so the pending
// exception decides between them.
inline bool int_failed(int32_t value) { return value == -1 && PyErr_Occurred(); }

// None passes the type test, which leaves it to the acquisition and extent checks that follow. An
// exact ndarray is accepted by one pointer comparison; other types go through check_array_type,
// which gets the parameter's name for its message.
inline bool array_type_ok(PyObject* obj, Param param) {
    PyTypeObject* ndarray = module_globals.numpy_binding.ndarray_type;
    if (obj == Py_None) return true;
    // An import that failed after binding PyIDW but before numpy.ndarray was
    // imported leaves the type reachable (through the module's namespace)
    // with nothing to test arrays against.
    if (ndarray == nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "Argument '%s' cannot be checked: the module's initialisation failed before numpy.ndarray "
                     "was imported",
                     parameter_text(param));
        return false;
    }
    return Py_TYPE(obj) == ndarray || check_array_type(obj, ndarray, parameter_text(param));
}

// Refuses an array without elements, since the kernel is handed the address of element 0. The
// callers run it before looking at any count, so an empty array is an error even when n or nx * nt
// is 0.
bool check_extent(const Py_buffer& view) {
    if (view.shape[0] > 0) return true;
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
    return false;
}

// The kernel reads every array as one block of doubles from element 0 on and
// writes jac: refuse a view whose items are not adjacent, not aligned for a
// double (an array unpickled from a byte stream can start at any address), or
// a read-only output.
bool check_layout(const char* method, Param array, const Py_buffer& view, bool written) {
    const char* param = parameter_text(array);
    // An exporter that gives no strides declares its items contiguous.
    if (view.shape[0] > 1 && view.strides != nullptr && view.strides[0] != view.itemsize) {
        // Taking every second element of a double array gives a stride of 16 against an item size
        // of 8 and ends here, as does a reversed array with stride -8. A one-element view has no
        // neighbour, so its stride is not examined.
        PyErr_Format(PyExc_ValueError,
                     "%s(): array '%s' must be contiguous (its items are %zd bytes apart, expected %zd)",
                     method, param, view.strides[0], view.itemsize);
        return false;
    }
    // A suboffset of zero or more means each item is reached through a stored pointer; a negative
    // one means plain addressing.
    if (view.suboffsets != nullptr && view.suboffsets[0] >= 0) {
        PyErr_Format(PyExc_ValueError, "%s(): array '%s' must be contiguous (it is an indirect buffer)",
                     method, param);
        return false;
    }
    // A data address of 1004 with 8-byte alignment leaves 1004 % 8 = 4, and the message reports
    // that remainder.
    const auto misalignment = static_cast<int>(reinterpret_cast<uintptr_t>(view.buf) % alignof(double));
    if (misalignment != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): array '%s' must be aligned to %d bytes (its data address is %d past a multiple of %d)",
                     method, param, static_cast<int>(alignof(double)), misalignment,
                     static_cast<int>(alignof(double)));
        return false;
    }
    // Writability matters for the output array alone, so read-only inputs are accepted.
    if (written && view.readonly) {
        PyErr_Format(PyExc_ValueError, "%s(): array '%s' is read-only", method, param);
        return false;
    }
    return true;
}

bool check_holds(const char* method, Param array, const Py_buffer& view, int64_t needed,
                 const char* needed_text) {
    // Surplus elements are allowed: an array of 10 values passes when 6 are needed.
    if (view.shape[0] >= needed) return true;
    PyErr_Format(PyExc_ValueError, "%s(): array '%s' holds %zd values, fewer than %s = %lld", method,
                 parameter_text(array), view.shape[0], needed_text, static_cast<long long>(needed));
    return false;
}

// Tests the upper limit only, so callers have to exclude negative factors beforehand. For example,
// nx = nt = 50000 gives 2500000000, which is above 2147483647 and refused.
bool check_product(const char* method, const char* text, int64_t product) {
    if (product <= kInt32Max) return true;
    PyErr_Format(PyExc_ValueError, "%s(): %s = %lld exceeds the limit of 2147483647", method, text,
                 static_cast<long long>(product));
    return false;
}

// Construction creates a kernel that still has to be set up, so a non-null pointer is not enough
// and is_ready is asked as well. The returned pointer is borrowed from the instance.
IDWKernel* ready_kernel(PyObject* self, const char* method) {
    IDWKernel* kernel = reinterpret_cast<PyIDWObject*>(self)->kernel;
    if (kernel == nullptr || !kernel->is_ready()) {
        PyErr_Format(PyExc_RuntimeError, "%s() called on a PyIDW instance that was never set up", method);
        return nullptr;
    }
    return kernel;
}

// Checks shared by both compute methods, after the extent checks: the sizes of
// x and jac for n points and, for the derivative, a coordinate the kernel can read.
bool check_compute_arguments(const char* method, const IDWKernel& kernel, int32_t n, const Py_buffer& x,
                             const Py_buffer& jac) {
    // With no points there is nothing to measure, so a zero or negative n passes here and reaches
    // the kernel unchanged.
    if (n <= 0) return true;
    // Widening one factor before multiplying keeps the product in 64 bits, where two 32-bit values
    // cannot overflow.
    const int64_t n_nx = static_cast<int64_t>(n) * kernel.nx;
    const int64_t n_nt = static_cast<int64_t>(n) * kernel.nt;
    // With n = 3, nx = 2 and nt = 4, x must hold 6 values and jac 12. Short-circuiting stops at
    // the first failure, so a single exception is set.
    return check_product(method, "n * nx", n_nx) && check_product(method, "n * nt", n_nt) &&
           check_holds(method, Param::x, x, n_nx, "n * nx") && check_holds(method, Param::jac, jac, n_nt, "n * nt");
}

// ---------------------------------------------------------------------------
// PyIDW methods

PyObject* pyidw_setup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Arguments are converted first, then the array is type-tested, acquired and measured, and the
    // kernel sees it last. Whatever fails before the kernel call leaves an earlier setup of the
    // instance untouched.
    constexpr Method kMethod = Method::setup;
    constexpr const char* kName = method_row(kMethod).name;
    BoundArguments<kMethod> bound;
    if (bound.bind(args, nargs, kwnames) < 0) return fail_at(Site::setup_arguments);
    const int32_t nx = to_int32(bound.get<Param::nx>());
    if (int_failed(nx)) return fail_at(Site::setup_arguments);
    const int32_t nt = to_int32(bound.get<Param::nt>());
    if (int_failed(nt)) return fail_at(Site::setup_arguments);
    const double p = to_double(bound.get<Param::p>());
    // As with the integers, -1.0 is a valid argument unless an exception is pending.
    if (p == -1.0 && PyErr_Occurred()) return fail_at(Site::setup_arguments);
    // A failed type test returns without adding a traceback frame, unlike the other failures in
    // this method.
    if (!array_type_ok(bound.get<Param::xt>(), Param::xt)) return nullptr;

    // Declared after the bound arguments and therefore destroyed before them, so the buffer is
    // given back while the array is still referenced.
    ArrayViews<1> views;
    if (views.acquire(0, bound.get<Param::xt>()) < 0) return fail_at(Site::setup_views);
    if (!check_extent(views[0])) return fail_at(Site::setup_checks);
    if (!check_layout(kName, Param::xt, views[0], false)) return fail_at(Site::setup_views);
    // Has to precede the product test: nx = -2 and nt = -3 would multiply to a plausible 6.
    if (nx < 0 || nt < 0) {
        PyErr_Format(PyExc_ValueError, "setup(): nx and nt must not be negative (got nx = %d, nt = %d)", nx, nt);
        return fail_at(Site::setup_checks);
    }
    // For nx = 2 and nt = 3, xt has to hold at least 6 values.
    const int64_t total = static_cast<int64_t>(nx) * nt;
    if (!check_product(kName, "nx * nt", total) || !check_holds(kName, Param::xt, views[0], total, "nx * nt")) {
        return fail_at(Site::setup_checks);
    }

    IDWKernel* kernel = reinterpret_cast<PyIDWObject*>(self)->kernel;
    bool failed = false;
    // No C++ exception may travel into the interpreter's C frames, so everything the kernel throws
    // is turned into a Python exception here.
    try {
        kernel->setup(nx, nt, p, views.data(0));
    } catch (...) {
        // A throw can leave the setup half done, so the kernel is cleared before the error is
        // reported. The translation has to happen inside the handler, while the C++ exception is
        // still the current one.
        kernel->clear();
        translate_native_exception();
        failed = true;
    }
    if (failed) return fail_at(Site::setup_kernel);
    Py_RETURN_NONE;
}

// The frames of a compute method's array steps.
struct ComputeSites {
    // Used when a buffer cannot be acquired or its layout is refused.
    Site views;
    // Used for empty arrays, a kernel that is not ready, and counts that are too large or exceed
    // an array's size.
    Site checks;
};

// The array steps shared by both compute methods: type tests, views, extent
// checks, then the refusals in front of the kernel. On success `kernel` is
// set; on failure the step's frame is added (none for a type test) and false returned.
bool prepare_compute(PyObject* self, const char* method, const ComputeSites& sites, int32_t n, PyObject* x,
                     PyObject* jac, ArrayViews<2>& views, IDWKernel*& kernel) {
    // Counterpart of fail_at for a function that reports failure as false instead of a null
    // object.
    auto fail = [](Site site) {
        add_traceback_frame(site);
        return false;
    };
    if (!array_type_ok(x, Param::x) || !array_type_ok(jac, Param::jac)) return false;
    // Index 0 is x and index 1 is jac from here on. The views belong to the caller, whose
    // destructor releases x if acquiring jac fails.
    if (views.acquire(0, x) < 0 || views.acquire(1, jac) < 0) return fail(sites.views);
    if (!check_extent(views[0]) || !check_extent(views[1])) return fail(sites.checks);
    // Only jac is checked as written, because the kernel stores its results there.
    if (!check_layout(method, Param::x, views[0], false) || !check_layout(method, Param::jac, views[1], true)) {
        return fail(sites.views);
    }
    // Readiness has to be established first, since the size checks read nx and nt from the kernel.
    kernel = ready_kernel(self, method);
    if (kernel == nullptr || !check_compute_arguments(method, *kernel, n, views[0], views[1])) {
        return fail(sites.checks);
    }
    return true;
}

// Binds and converts n, lets prepare_compute vet the arrays and find the kernel, then has the
// kernel fill jac in place. The caller gets None back and finds the results in its own array.
PyObject* pyidw_compute_jac(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr Method kMethod = Method::compute_jac;
    BoundArguments<kMethod> bound;
    if (bound.bind(args, nargs, kwnames) < 0) return fail_at(Site::compute_jac_arguments);
    const int32_t n = to_int32(bound.get<Param::n>());
    if (int_failed(n)) return fail_at(Site::compute_jac_arguments);

    // Has to stay in scope until the kernel returns, because the kernel works directly on the
    // arrays' memory.
    ArrayViews<2> views;
    IDWKernel* kernel = nullptr;
    if (!prepare_compute(self, method_row(kMethod).name, {Site::compute_jac_views, Site::compute_jac_checks}, n,
                         bound.get<Param::x>(), bound.get<Param::jac>(), views, kernel)) {
        return nullptr;
    }
    kernel->compute_jac(n, views.data(0), views.data(1));
    Py_RETURN_NONE;
}

// Follows the same path as pyidw_compute_jac with one more argument, kx, whose range can be tested
// only once the kernel and its nx are known.
PyObject* pyidw_compute_jac_derivs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr Method kMethod = Method::compute_jac_derivs;
    BoundArguments<kMethod> bound;
    if (bound.bind(args, nargs, kwnames) < 0) return fail_at(Site::compute_jac_derivs_arguments);
    const int32_t n = to_int32(bound.get<Param::n>());
    if (int_failed(n)) return fail_at(Site::compute_jac_derivs_arguments);
    const int32_t kx = to_int32(bound.get<Param::kx>());
    if (int_failed(kx)) return fail_at(Site::compute_jac_derivs_arguments);

    ArrayViews<2> views;
    IDWKernel* kernel = nullptr;
    if (!prepare_compute(self, method_row(kMethod).name,
                         {Site::compute_jac_derivs_views, Site::compute_jac_derivs_checks}, n, bound.get<Param::x>(),
                         bound.get<Param::jac>(), views, kernel)) {
        return nullptr;
    }
    // The kernel reads coordinate kx of every point whenever it visits a pair.
    if (n > 0 && kernel->nt > 0 && (kx < 0 || kx >= kernel->nx)) {
        // With nx = 3, kx may be 0, 1 or 2, and 3 is refused. When n or nt leaves no pair to
        // visit, kx is not tested at all.
        PyErr_Format(PyExc_ValueError, "compute_jac_derivs(): kx = %d is outside 0 ... nx - 1 (nx = %d)", kx,
                     kernel->nx);
        return fail_at(Site::compute_jac_derivs_checks);
    }
    kernel->compute_jac_derivs(n, kx, views.data(0), views.data(1));
    Py_RETURN_NONE;
}

// Leaves a TypeError pending and returns nothing; the callers add their own frame. It depends on
// the exception class and the message constant stored while the module was initialised.
void raise_pickling_refusal() {
    raise_exception(module_globals.builtin_TypeError, name_constant(NAME_msg_no_reduce));
}

PyObject* pyidw_reduce_fernic(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    // Counts its arguments by hand, because BoundArguments would need a slot array of length zero
    // for a method without parameters.
    constexpr const MethodRow& kRow = method_row(Method::reduce_fernic);
    constexpr const char* kName = kRow.name;
    if (nargs > 0) {
        raise_count_error(kName, kRow.arity(), nargs);
        return nullptr;
    }
    // An empty keyword tuple is the same as none and is let through.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        reject_keywords(kName, kwnames);
        return nullptr;
    }
    raise_pickling_refusal();
    // Only the refusal itself gets a frame; the argument errors above return without one.
    return fail_at(Site::reduce_fernic_refusal);
}

PyObject* pyidw_setstate_fernic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The state is bound so that a malformed call gets an argument error first, but its value is
    // not used: every well-formed call ends in the refusal.
    BoundArguments<Method::setstate_fernic> bound;
    if (bound.bind(args, nargs, kwnames) < 0) return fail_at(Site::setstate_fernic_arguments);
    raise_pickling_refusal();
    return fail_at(Site::setstate_fernic_refusal);
}

// ---------------------------------------------------------------------------
// Construction and deallocation

int pyidw_cinit(PyObject* self, PyObject* /*args*/, PyObject* /*kwds*/) {
    bool failed = false;
    try {
#ifdef QUELVIN_TEST_HOOKS
        // Sits inside the try block so that anything the hook throws takes the same path as a
        // failing kernel constructor.
        test_hooks::before_kernel_construction();
#endif
        // The instance owns the kernel from here until pyidw_dealloc deletes it. If construction
        // throws, the pointer keeps the null it got from the zero-filled allocation.
        reinterpret_cast<PyIDWObject*>(self)->kernel = new IDWKernel();
    } catch (...) {
        translate_native_exception();
        failed = true;
    }
    if (failed) {
        add_traceback_frame(Site::cinit);
        return -1;
    }
    return 0;
}

// Allocates the instance and its empty kernel in one step, so an object that reaches Python code
// has a kernel even before setup is called. Constructor arguments are ignored here.
PyObject* pyidw_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwds*/) {
    PyObject* self;
    if (!(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
        self = type->tp_alloc(type, 0);
    } else {
        // object's own tp_new raises the usual TypeError for a class that still has abstract
        // methods.
        self = PyBaseObject_Type.tp_new(type, module_globals.empty_tuple, nullptr);
    }
    if (self == nullptr) return nullptr;
    if (pyidw_cinit(self, module_globals.empty_tuple, nullptr) < 0) {
        // Dropping the last reference runs pyidw_dealloc, which copes with the missing kernel
        // because deleting a null pointer does nothing.
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void pyidw_dealloc(PyObject* self) {
    // Deallocation can happen while an exception is propagating, so that exception is set aside
    // and restored once the kernel is gone.
    PyObject* pending = PyErr_GetRaisedException();
    // The count is zero at this point. Raising it for a moment keeps a temporary reference taken
    // during the cleanup from starting a second deallocation when it is dropped.
    Py_SET_REFCNT(self, Py_REFCNT(self) + 1);
    auto* obj = reinterpret_cast<PyIDWObject*>(self);
    delete obj->kernel;
    obj->kernel = nullptr;
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    PyErr_SetRaisedException(pending);
    // Goes through the object's actual type, since a subclass may free its memory differently from
    // PyIDW.
    Py_TYPE(self)->tp_free(self);
}

// The detour through void (*)(void) is the customary way to cast between unrelated function types
// without a compiler warning. The METH_ flags in the table tell the interpreter which signature to
// call.
template <typename F>
PyCFunction as_cfunction(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

}  // namespace

#define IDW_METHOD_DEF(method, name, ...) \
    {name, as_cfunction(pyidw_##method), METH_FASTCALL | METH_KEYWORDS, nullptr},
// Entries have to stand in the order of Method, because install_method_function uses the
// enumerator as an index. The extra element is the all-null terminator that PyType_Ready looks
// for.
PyMethodDef pyidw_methods[kMethodCount + 1] = {
    IDW_METHODS(IDW_METHOD_DEF){nullptr, nullptr, 0, nullptr},
};
#undef IDW_METHOD_DEF

// PyType_Ready turns the method table into descriptors, and the exec steps later store function
// objects over those whose home is the type. Subclassing is allowed, which is why creation and
// deallocation go through the actual type.
PyTypeObject PyIDW_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = IDW_MODULE_PATH ".PyIDW",
    .tp_basicsize = sizeof(PyIDWObject),
    .tp_itemsize = 0,
    .tp_dealloc = pyidw_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = nullptr,
    .tp_methods = pyidw_methods,
    .tp_new = pyidw_new,
};

// ---------------------------------------------------------------------------
// Pickling refusal hooks

int store_in_type_dict(PyTypeObject* type, PyObject* name, PyObject* value) {
    // Writes to the type's dictionary directly, because setting attributes on a static type is
    // refused. PyType_Modified has to follow, or the method cache could go on serving the old
    // entry.
    if (PyDict_SetItem(type->tp_dict, name, value) < 0) return -1;
    PyType_Modified(type);
    // A direct dictionary write skips the hook that a class body would run, so it is called here
    // with the type and the name. A value without the hook counts as success.
    PyRef set_name = PyRef::steal(get_attribute_quiet(value, name_constant(NAME_set_name)));
    if (!set_name) return PyErr_Occurred() ? -1 : 0;
    PyRef result = PyRef::steal(
        PyObject_CallFunctionObjArgs(set_name.get(), reinterpret_cast<PyObject*>(type), name, nullptr));
    return result ? 0 : -1;
}

namespace {

int delete_from_type_dict(PyTypeObject* type, PyObject* name) {
    // A missing key is an error here, so callers look the name up first.
    if (PyDict_DelItem(type->tp_dict, name) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

// Ordinary attribute access on the type; an AttributeError means absence.
PyRef get_from_type(PyTypeObject* type, NameId name) {
    return PyRef::steal(get_attribute_quiet(reinterpret_cast<PyObject*>(type), name_constant(name)));
}

// Whether obj.__name__ equals the given name constant; any error counts as unequal.
bool has_name(PyObject* obj, NameId expected) {
    PyRef name = PyRef::steal(PyObject_GetAttr(obj, name_constant(NAME_name)));
    int equal = 0;
    if (name) equal = PyObject_RichCompareBool(name.get(), name_constant(expected), Py_EQ);
    if (!name || equal < 0) {
        PyErr_Clear();
        return false;
    }
    return equal == 1;
}

// Replaces the pickling methods inherited from object with the refusing ones, but backs out with 0
// as soon as the type turns out to customise pickling itself. A return of -1 may come without an
// exception; install_pickling_hooks supplies one.
int install_pickling_hooks_steps(PyTypeObject* type) {
    PyTypeObject* object_type = &PyBaseObject_Type;
    PyObject* type_obj = reinterpret_cast<PyObject*>(type);

    PyObject* getstate = _PyType_Lookup(type, name_constant(NAME_getstate));
    // object has a __getstate__ of its own in current Python, so finding one proves nothing; only
    // one that differs from object's counts as customised.
    if (getstate != nullptr && getstate != _PyType_Lookup(object_type, name_constant(NAME_getstate))) return 0;

    PyObject* object_reduce_ex = _PyType_Lookup(object_type, name_constant(NAME_reduce_ex));
    if (object_reduce_ex == nullptr) return -1;
    PyRef reduce_ex = PyRef::steal(PyObject_GetAttr(type_obj, name_constant(NAME_reduce_ex)));
    if (!reduce_ex) return -1;
    // Both lookups yield the same descriptor object as long as the type inherits the method, so
    // identity is enough to detect an override.
    if (reduce_ex.get() != object_reduce_ex) return 0;

    PyObject* object_reduce = _PyType_Lookup(object_type, name_constant(NAME_reduce));
    if (object_reduce == nullptr) return -1;
    PyRef reduce = PyRef::steal(PyObject_GetAttr(type_obj, name_constant(NAME_reduce)));
    if (!reduce) return -1;
    // The method may be replaced if it is still object's or if it carries the refusing method's
    // name, which means that an earlier run already moved it here.
    const bool reduce_is_objects = reduce.get() == object_reduce;
    if (!reduce_is_objects && !has_name(reduce.get(), method_name_id(Method::reduce_fernic))) return 0;

    PyRef reduce_fernic = get_from_type(type, method_name_id(Method::reduce_fernic));
    if (reduce_fernic) {
        // The method is moved: stored under its new name, then deleted under the old one. The
        // local reference keeps it alive throughout.
        if (store_in_type_dict(type, name_constant(NAME_reduce), reduce_fernic.get()) < 0) return -1;
        if (delete_from_type_dict(type, name_constant(method_name_id(Method::reduce_fernic))) < 0) return -1;
    } else if (reduce_is_objects || PyErr_Occurred()) {
        // Not finding the refusing method is acceptable only if it has already been moved. While
        // object's version is still in place, its absence is a failure.
        return -1;
    }

    // A missing attribute is the normal case here, so the error is dropped and the refusing method
    // installed. A foreign implementation is left alone.
    PyRef setstate = PyRef::steal(PyObject_GetAttr(type_obj, name_constant(NAME_setstate)));
    if (!setstate) PyErr_Clear();
    if (!setstate || has_name(setstate.get(), method_name_id(Method::setstate_fernic))) {
        PyRef setstate_fernic = get_from_type(type, method_name_id(Method::setstate_fernic));
        if (setstate_fernic) {
            if (store_in_type_dict(type, name_constant(NAME_setstate), setstate_fernic.get()) < 0) return -1;
            if (delete_from_type_dict(type, name_constant(method_name_id(Method::setstate_fernic))) < 0) return -1;
        } else if (!setstate || PyErr_Occurred()) {
            return -1;
        }
    }

    PyType_Modified(type);
    return 0;
}

}  // namespace

// Guarantees that -1 comes with an exception, since some of the steps report failure without
// setting one.
int install_pickling_hooks(PyTypeObject* type) {
    if (install_pickling_hooks_steps(type) == 0) return 0;
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Module definition and initialisation

namespace {

// Copies spec.<attribute> into the module namespace; a missing attribute is
// skipped, and so is None where it may not be copied.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* attribute, const char* key,
                        bool copy_none) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        // Only a missing attribute is forgiven; an error raised while computing it makes the
        // import fail.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // The search locations are None for a module that is not a package, and setting __path__ would
    // make it look like one.
    if (value.get() == Py_None && !copy_none) return 0;
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef* /*definition*/) {
    // The first interpreter to get here claims the module for the whole process, since
    // module_globals holds objects that cannot be shared between interpreters. The value -1 stands
    // for unclaimed as well as for a failed query.
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (module_globals.main_interpreter_id == -1) {
        module_globals.main_interpreter_id = id;
    } else if (module_globals.main_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    // A repeated import gets the existing module with a new reference, and module_exec recognises
    // it and does nothing.
    if (module_globals.module != nullptr) return Py_NewRef(module_globals.module);

    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (dict == nullptr) return nullptr;
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// Stores a new reference into a process-wide slot, releasing what a failed
// earlier initialisation left there.
template <typename T>
void replace_global(T*& slot, PyObject* value) {
    // The slot is updated before the old object is released, because releasing it can run code
    // that reads the slot again.
    T* old = slot;
    slot = reinterpret_cast<T*>(value);
    Py_XDECREF(reinterpret_cast<PyObject*>(old));
}

int check_runtime_version() {
    // Py_Version belongs to the running interpreter and packs major and minor into its top two
    // bytes: 0x030C01F0 gives 3 and 0x0C = 12.
    unsigned long runtime = Py_Version;
#ifdef QUELVIN_TEST_HOOKS
    runtime = test_hooks::runtime_version(runtime);
#endif
    const int major = static_cast<int>((runtime >> 24) & 0xFF);
    const int minor = static_cast<int>((runtime >> 16) & 0xFF);
    if (major == 3 && minor == 12) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", 3, 12,
                  IDW_MODULE_PATH, "does not match", major, minor);
    // A mismatch is a warning, so the import goes on unless the warning filters turn it into an
    // error, in which case -1 is returned.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

int lookup_builtin(NameId name, PyObject*& slot) {
    PyObject* value = get_attribute_quiet(module_globals.builtins, name_constant(name));
    if (value == nullptr) {
        // A quiet lookup that finds nothing sets no exception, so the NameError is made here.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_constant(name));
        return -1;
    }
    replace_global(slot, value);
    return 0;
}

// numpy from the registry when it is loaded and not still initialising,
// otherwise through the import system.
PyObject* import_numpy() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* numpy = PyDict_GetItemWithError(modules, name_constant(NAME_numpy));
    if (numpy == nullptr && PyErr_Occurred()) return nullptr;
    if (numpy != nullptr) {
        // The registry's reference is borrowed, and the lookups below can run code that removes
        // the entry, so the module is held meanwhile.
        PyRef keep = PyRef::borrow(numpy);
        bool initializing = false;
        PyRef spec = PyRef::steal(get_attribute_quiet(numpy, name_constant(NAME_spec)));
        if (spec) {
            PyRef flag = PyRef::steal(get_attribute_quiet(spec.get(), name_constant(NAME_initializing)));
            if (flag) {
                const int truth = PyObject_IsTrue(flag.get());
                if (truth < 0) return nullptr;
                initializing = truth == 1;
            }
        }
        // Catches errors from either quiet lookup; without one, a missing spec or flag counts as
        // fully initialised.
        if (PyErr_Occurred()) return nullptr;
        if (!initializing) return keep.release();
    }
    PyRef locals = PyRef::steal(PyDict_New());
    if (!locals) return nullptr;
    return PyImport_ImportModuleLevelObject(name_constant(NAME_numpy), module_globals.module_dict, locals.get(),
                                            nullptr, 0);
}

int install_method_function(Method method) {
    // One index selects the table entry and the code object, so both arrays have to follow the
    // order of Method.
    const int index = static_cast<int>(method);
    PyRef function = PyRef::steal(create_method_function(&pyidw_methods[index], name_constant(qualname_id(method)),
                                                         name_constant(NAME_module_path), module_globals.module_dict,
                                                         module_globals.code_objects[index]));
    if (!function) return -1;
    PyObject* name = name_constant(method_name_id(method));
    if (method_row(method).home == Home::type_dict) {
        return store_in_type_dict(module_globals.pyidw_type, name, function.get());
    }
    return PyDict_SetItem(module_globals.module_dict, name, function.get());
}

// The exec steps; returns 0, or -1 with an exception set and `frame` naming
// the frame to add, if any.
int run_exec_steps(PyObject* module, std::optional<Site>& frame) {
    // Failures before the name constants exist leave this empty, and module_exec then adds no
    // frame.
    frame.reset();

    // Comes first because later steps reach the module through module_globals. The slot holds its
    // own reference, which module_exec drops if a step fails.
    replace_global(module_globals.module, Py_NewRef(module));
    PyObject* dict = PyModule_GetDict(module);
    if (dict == nullptr) return -1;
    replace_global(module_globals.module_dict, Py_NewRef(dict));

    PyObject* builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr) return -1;
    replace_global(module_globals.builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return -1;

    if (check_runtime_version() < 0) return -1;

    PyObject* empty_tuple = PyTuple_New(0);
    if (empty_tuple == nullptr) return -1;
    replace_global(module_globals.empty_tuple, empty_tuple);
    PyObject* empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (empty_bytes == nullptr) return -1;
    replace_global(module_globals.empty_bytes, empty_bytes);
    PyObject* empty_str = PyUnicode_FromStringAndSize("", 0);
    if (empty_str == nullptr) return -1;
    replace_global(module_globals.empty_str, empty_str);

    // Name constants can be used only after this call, which is why the steps above pass plain C
    // strings.
    if (create_name_constants() < 0) return -1;

    // From here on every failure carries a module-initialisation frame.
    frame = Site::init_steps;
    if (bind_numpy_c_api() < 0) return -1;
    if (obtain_function_type() < 0) return -1;

    PyObject* modules = PyImport_GetModuleDict();
    // An entry already registered under the module path is kept rather than overwritten.
    const int registered = PyDict_Contains(modules, name_constant(NAME_module_path));
    if (registered < 0) return -1;
    if (!registered && PyDict_SetItem(modules, name_constant(NAME_module_path), module) < 0) return -1;

    if (lookup_builtin(NAME_TypeError, module_globals.builtin_TypeError) < 0 ||
        lookup_builtin(NAME_MemoryError, module_globals.builtin_MemoryError) < 0 ||
        lookup_builtin(NAME_ImportError, module_globals.builtin_ImportError) < 0) {
        return -1;
    }

    if (create_code_objects() < 0) return -1;

    // Fills the type's dictionary, which the hooks below modify, so it has to come before them.
    if (PyType_Ready(&PyIDW_Type) < 0) return -1;
    module_globals.pyidw_type = &PyIDW_Type;
    PyObject* type_obj = reinterpret_cast<PyObject*>(&PyIDW_Type);
    if (PyObject_SetAttr(module, name_constant(NAME_PyIDW), type_obj) < 0) return -1;
    if (install_pickling_hooks(&PyIDW_Type) < 0) return -1;
    if (import_numpy_types() < 0) return -1;

    frame = Site::init_numpy_import;
    PyRef numpy = PyRef::steal(import_numpy());
    if (!numpy) return -1;
    if (PyObject_SetAttr(module, name_constant(NAME_np), numpy.get()) < 0) return -1;

    // Runs after the code objects and the type exist, since each function needs the first and may
    // be stored in the second. The frame changes with every round, so a failure points at the
    // method concerned.
    for (int m = 0; m < kMethodCount; ++m) {
        const Method method = static_cast<Method>(m);
        frame = init_function_site(method);
        if (install_method_function(method) < 0) return -1;
    }

    frame = Site::init_steps;
    PyRef test_dict = PyRef::steal(PyDict_New());
    if (!test_dict) return -1;
    if (PyObject_SetAttr(module, name_constant(NAME_test), test_dict.get()) < 0) return -1;
    return 0;
}

int module_exec(PyObject* module) {
    // A filled slot means initialisation is done or under way: the same module is accepted
    // silently, and a second module object is refused.
    if (module_globals.module != nullptr) {
        if (module_globals.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'quelvin' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    std::optional<Site> frame;
    if (run_exec_steps(module, frame) == 0) return 0;
    if (frame) add_traceback_frame(*frame);
    // Emptying this slot lets a later import run the steps again. The other globals keep their
    // values until replace_global overwrites them.
    Py_CLEAR(module_globals.module);
    return -1;
}

// The import system runs the create slot first and passes its module to the exec slot.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// A size of 0 means no per-module state, because everything is kept in module_globals.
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

// Returns the definition rather than a module, which tells the import system to carry out the
// slots itself.
PyMODINIT_FUNC PyInit_quelvin(void) { return PyModuleDef_Init(&idw::module_definition); }
