// The methods of PyIDW: each binds its arguments, converts the scalars, tests
// and views the arrays, checks everything the kernel relies on, and only then
// calls the kernel, so that a call that fails changes nothing.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "argument_binding.hpp"
#include "array_arguments.hpp"
#include "exception_translation.hpp"
#include "kernel/idw_kernel.hpp"
#include "method_table.hpp"
#include "module_globals.hpp"
#include "names.hpp"
#include "py_ref.hpp"
#include "pyidw.hpp"
#include "python_primitives.hpp"
#include "traceback_frames.hpp"

namespace idw {

namespace {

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
        for (PyObject* slot : slots_) {
            Py_XDECREF(slot);
        }
    }

    // 0, or -1 with an exception set.
    int bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return bind_arguments(method_row(M).name, binding_parameters(M), kCount, args, nargs, kwnames, slots_);
    }

    template <Param P>
    PyObject* get() const {
        constexpr int index = method_row(M).bound_index(P);
        static_assert(index >= 0, "not a parameter of this method");
        return slots_[index];
    }

private:
    PyObject* slots_[kCount] = {};
};

// The array views of one call. They are given back in reverse order of
// acquisition on every exit, with any pending exception held aside meanwhile,
// so a failing release can neither replace nor clear the call's own error.
template <int N>
class ArrayViews {
public:
    ArrayViews() {
        for (Py_buffer& view : views_) {
            view.buf = nullptr;
            view.obj = nullptr;
        }
    }
    ArrayViews(const ArrayViews&) = delete;
    ArrayViews& operator=(const ArrayViews&) = delete;
    ~ArrayViews() {
        PendingExceptionAside aside;
        for (int i = N; i-- > 0;) {
            release_array_argument(&views_[i]);
        }
    }
    int acquire(int i, PyObject* obj) { return acquire_array_argument(&views_[i], obj); }
    const Py_buffer& operator[](int i) const { return views_[i]; }
    double* data(int i) const { return static_cast<double*>(views_[i].buf); }

private:
    Py_buffer views_[N];
};

inline PyObject* fail_at(Site site) {
    add_traceback_frame(site);
    return nullptr;
}

inline bool int_failed(int32_t value) {
    return value == -1 && PyErr_Occurred();
}

inline bool array_type_ok(PyObject* obj, Param param) {
    PyTypeObject* ndarray = module_globals.numpy_binding.ndarray_type;
    if (obj == Py_None) {
        return true;
    }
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

bool check_extent(const Py_buffer& view) {
    if (view.shape[0] > 0) {
        return true;
    }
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
        PyErr_Format(PyExc_ValueError,
                     "%s(): array '%s' must be contiguous (its items are %zd bytes apart, expected %zd)", method, param,
                     view.strides[0], view.itemsize);
        return false;
    }
    if (view.suboffsets != nullptr && view.suboffsets[0] >= 0) {
        PyErr_Format(PyExc_ValueError, "%s(): array '%s' must be contiguous (it is an indirect buffer)", method, param);
        return false;
    }
    const auto misalignment = static_cast<int>(reinterpret_cast<uintptr_t>(view.buf) % alignof(double));
    if (misalignment != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s(): array '%s' must be aligned to %d bytes (its data address is %d past a multiple of %d)",
                     method, param, static_cast<int>(alignof(double)), misalignment, static_cast<int>(alignof(double)));
        return false;
    }
    if (written && view.readonly) {
        PyErr_Format(PyExc_ValueError, "%s(): array '%s' is read-only", method, param);
        return false;
    }
    return true;
}

bool check_holds(const char* method, Param array, const Py_buffer& view, int64_t needed, const char* needed_text) {
    if (view.shape[0] >= needed) {
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s(): array '%s' holds %zd values, fewer than %s = %lld", method,
                 parameter_text(array), view.shape[0], needed_text, static_cast<long long>(needed));
    return false;
}

bool check_product(const char* method, const char* text, int64_t product) {
    if (product <= kLargestCount) {
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s(): %s = %lld exceeds the limit of 2147483647", method, text,
                 static_cast<long long>(product));
    return false;
}

IDWKernel* ready_kernel(PyObject* self, const char* method) {
    IDWKernel* kernel = reinterpret_cast<PyIDWObject*>(self)->kernel;
    if (kernel == nullptr || !kernel->is_ready()) {
        PyErr_Format(PyExc_RuntimeError, "%s() called on a PyIDW instance that was never set up", method);
        return nullptr;
    }
    return kernel;
}

// The kernel reads x while it writes jac: where their memory meets, it would
// read values it has already overwritten. Refuse x and jac whose byte ranges
// for n points intersect: n * nx doubles read, n * nt written (for n <= 0, or
// with nothing to read or write, there is no overlap). This runs before the
// size checks, so each range is cut to its own array: memory past the end of
// a short array is none of its business, and the size checks refuse it next.
bool check_disjoint(const char* method, const IDWKernel& kernel, int32_t n, const Py_buffer& x, const Py_buffer& jac) {
    if (n <= 0) {
        return true;
    }
    const int64_t read = std::min<int64_t>(static_cast<int64_t>(n) * kernel.nx, x.shape[0]);
    const int64_t written = std::min<int64_t>(static_cast<int64_t>(n) * kernel.nt, jac.shape[0]);
    const auto x_start = reinterpret_cast<uintptr_t>(x.buf);
    const auto jac_start = reinterpret_cast<uintptr_t>(jac.buf);
    // Whether `count` doubles from `start` reach `other`, which is not below start.
    auto reaches = [](uintptr_t start, int64_t count, uintptr_t other) {
        return (other - start) / sizeof(double) < static_cast<uint64_t>(count);
    };
    const bool overlap =
        read > 0 && written > 0 &&
        (x_start <= jac_start ? reaches(x_start, read, jac_start) : reaches(jac_start, written, x_start));
    if (!overlap) {
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s(): arrays '%s' and '%s' overlap in memory", method, parameter_text(Param::x),
                 parameter_text(Param::jac));
    return false;
}

// Checks shared by both compute methods, after the extent checks: the counts
// and the sizes of x and jac for n points (for n <= 0 nothing is read or written).
bool check_compute_arguments(const char* method, const IDWKernel& kernel, int32_t n, const Py_buffer& x,
                             const Py_buffer& jac) {
    if (n <= 0) {
        return true;
    }
    const int64_t n_nx = static_cast<int64_t>(n) * kernel.nx;
    const int64_t n_nt = static_cast<int64_t>(n) * kernel.nt;
    return check_product(method, "n * nx", n_nx) && check_product(method, "n * nt", n_nt) &&
           check_holds(method, Param::x, x, n_nx, "n * nx") && check_holds(method, Param::jac, jac, n_nt, "n * nt");
}

PyObject* pyidw_setup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr Method kMethod = Method::setup;
    constexpr const char* kName = method_row(kMethod).name;
    BoundArguments<kMethod> bound;
    if (bound.bind(args, nargs, kwnames) < 0) {
        return fail_at(Site::setup_arguments);
    }
    const int32_t nx = to_int32(bound.get<Param::nx>());
    if (int_failed(nx)) {
        return fail_at(Site::setup_arguments);
    }
    const int32_t nt = to_int32(bound.get<Param::nt>());
    if (int_failed(nt)) {
        return fail_at(Site::setup_arguments);
    }
    const double p = to_double(bound.get<Param::p>());
    if (p == -1.0 && PyErr_Occurred()) {
        return fail_at(Site::setup_arguments);
    }
    if (!array_type_ok(bound.get<Param::xt>(), Param::xt)) {
        return nullptr;
    }

    ArrayViews<1> views;
    if (views.acquire(0, bound.get<Param::xt>()) < 0) {
        return fail_at(Site::setup_views);
    }
    if (!check_extent(views[0])) {
        return fail_at(Site::setup_checks);
    }
    if (!check_layout(kName, Param::xt, views[0], false)) {
        return fail_at(Site::setup_views);
    }
    if (nx < 0 || nt < 0) {
        PyErr_Format(PyExc_ValueError, "setup(): nx and nt must not be negative (got nx = %d, nt = %d)", nx, nt);
        return fail_at(Site::setup_checks);
    }
    const int64_t total = static_cast<int64_t>(nx) * nt;
    if (!check_product(kName, "nx * nt", total) || !check_holds(kName, Param::xt, views[0], total, "nx * nt")) {
        return fail_at(Site::setup_checks);
    }

    IDWKernel* kernel = reinterpret_cast<PyIDWObject*>(self)->kernel;
    bool failed = false;
    try {
        kernel->setup(nx, nt, p, views.data(0));
    } catch (...) {
        kernel->clear();
        translate_native_exception();
        failed = true;
    }
    if (failed) {
        return fail_at(Site::setup_kernel);
    }
    Py_RETURN_NONE;
}

// The frames of a compute method's array steps.
struct ComputeSites {
    Site views;
    Site checks;
};

// The array steps shared by both compute methods: type tests, views, extent
// checks, then the refusals in front of the kernel (layout, the kernel's
// state, overlap, sizes). On success `kernel` is set; on failure the step's
// frame is added (none for a type test) and false returned.
bool prepare_compute(PyObject* self, const char* method, const ComputeSites& sites, int32_t n, PyObject* x,
                     PyObject* jac, ArrayViews<2>& views, IDWKernel*& kernel) {
    auto fail = [](Site site) {
        add_traceback_frame(site);
        return false;
    };
    if (!array_type_ok(x, Param::x) || !array_type_ok(jac, Param::jac)) {
        return false;
    }
    if (views.acquire(0, x) < 0 || views.acquire(1, jac) < 0) {
        return fail(sites.views);
    }
    if (!check_extent(views[0]) || !check_extent(views[1])) {
        return fail(sites.checks);
    }
    if (!check_layout(method, Param::x, views[0], false) || !check_layout(method, Param::jac, views[1], true)) {
        return fail(sites.views);
    }
    kernel = ready_kernel(self, method);
    if (kernel == nullptr) {
        return fail(sites.checks);
    }
    // A layout refusal, though it needs the kernel's nx and nt.
    if (!check_disjoint(method, *kernel, n, views[0], views[1])) {
        return fail(sites.views);
    }
    if (!check_compute_arguments(method, *kernel, n, views[0], views[1])) {
        return fail(sites.checks);
    }
    return true;
}

PyObject* pyidw_compute_jac(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr Method kMethod = Method::compute_jac;
    BoundArguments<kMethod> bound;
    if (bound.bind(args, nargs, kwnames) < 0) {
        return fail_at(Site::compute_jac_arguments);
    }
    const int32_t n = to_int32(bound.get<Param::n>());
    if (int_failed(n)) {
        return fail_at(Site::compute_jac_arguments);
    }

    ArrayViews<2> views;
    IDWKernel* kernel = nullptr;
    if (!prepare_compute(self, method_row(kMethod).name, {Site::compute_jac_views, Site::compute_jac_checks}, n,
                         bound.get<Param::x>(), bound.get<Param::jac>(), views, kernel)) {
        return nullptr;
    }
    kernel->compute_jac(n, views.data(0), views.data(1));
    Py_RETURN_NONE;
}

PyObject* pyidw_compute_jac_derivs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr Method kMethod = Method::compute_jac_derivs;
    BoundArguments<kMethod> bound;
    if (bound.bind(args, nargs, kwnames) < 0) {
        return fail_at(Site::compute_jac_derivs_arguments);
    }
    const int32_t n = to_int32(bound.get<Param::n>());
    if (int_failed(n)) {
        return fail_at(Site::compute_jac_derivs_arguments);
    }
    const int32_t kx = to_int32(bound.get<Param::kx>());
    if (int_failed(kx)) {
        return fail_at(Site::compute_jac_derivs_arguments);
    }

    ArrayViews<2> views;
    IDWKernel* kernel = nullptr;
    if (!prepare_compute(self, method_row(kMethod).name,
                         {Site::compute_jac_derivs_views, Site::compute_jac_derivs_checks}, n, bound.get<Param::x>(),
                         bound.get<Param::jac>(), views, kernel)) {
        return nullptr;
    }
    // The kernel reads coordinate kx of every point whenever it visits a pair.
    if (n > 0 && kernel->nt > 0 && (kx < 0 || kx >= kernel->nx)) {
        PyErr_Format(PyExc_ValueError, "compute_jac_derivs(): kx = %d is outside 0 ... nx - 1 (nx = %d)", kx,
                     kernel->nx);
        return fail_at(Site::compute_jac_derivs_checks);
    }
    kernel->compute_jac_derivs(n, kx, views.data(0), views.data(1));
    Py_RETURN_NONE;
}

void raise_pickling_refusal() {
    raise_exception(module_globals.builtin_TypeError, name_constant(NAME_msg_no_reduce));
}

PyObject* pyidw_reduce_fernic(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const MethodRow& kRow = method_row(Method::reduce_fernic);
    constexpr const char* kName = kRow.name;
    if (nargs > 0) {
        raise_count_error(kName, kRow.arity(), nargs);
        return nullptr;
    }
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        reject_keywords(kName, kwnames);
        return nullptr;
    }
    raise_pickling_refusal();
    return fail_at(Site::reduce_fernic_refusal);
}

PyObject* pyidw_setstate_fernic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArguments<Method::setstate_fernic> bound;
    if (bound.bind(args, nargs, kwnames) < 0) {
        return fail_at(Site::setstate_fernic_arguments);
    }
    raise_pickling_refusal();
    return fail_at(Site::setstate_fernic_refusal);
}

template <typename F>
PyCFunction as_cfunction(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

}  // namespace

// clang-format off
#define IDW_METHOD_DEF(method, name, ...) {name, as_cfunction(pyidw_##method), METH_FASTCALL | METH_KEYWORDS, nullptr},
PyMethodDef pyidw_methods[kMethodCount + 1] = {
    IDW_METHODS(IDW_METHOD_DEF)
    {nullptr, nullptr, 0, nullptr},
};
#undef IDW_METHOD_DEF
// clang-format on

}  // namespace idw
