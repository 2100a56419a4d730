// Fuzzes the array-argument validation directly: every input is one view
// layout (a four-byte header) and a format text (the rest), exported by the
// test exporter (strict: any misuse of a view aborts) and acquired and
// released as the methods do.
//
// Header: ndim, item size, shape and strides, flags (see decode_layout).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "array_arguments.hpp"
#include "buffer_exporter.hpp"
#include "harness.hpp"

namespace {

// One exporter serves every input: it is made once at start-up, then each run decodes a layout,
// configures the exporter with it, acquires one view and releases it twice. A run must end with no
// export outstanding, because the next one reconfigures the same object and expects its count to
// go from 0 to 1. The decoded layout also serves as the reference against which the outcome is
// judged.
buffer_exporter::ExporterObject* exporter = nullptr;

// Four of the eight entries are 1, so half of the header values pass the dimension check and reach
// the later ones. The table lengths here (8, 16 and 8) match the masks 7, 15 and 7 in
// decode_layout, which keep each index in range.
constexpr int kNdims[] = {1, 1, 1, 1, 0, 2, 3, PyBUF_MAX_NDIM};
constexpr Py_ssize_t kItemSizes[] = {8, 8, 8, 8, 1, 2, 4, 16, 10, 0, -8, 7, 9, 24, 32, PY_SSIZE_T_MAX};
constexpr Py_ssize_t kExtents[] = {0, 1, 2, 3, 5, 17, 1, 3};

// Every input decodes to some layout, since missing header bytes read as 0. An empty input gives
// one dimension, item size 8, extent 0, stride 8 and an empty format.
buffer_exporter::Layout decode_layout(const uint8_t* data, size_t size) {
    uint8_t header[4] = {0, 0, 0, 0};
    std::memcpy(header, data, size < 4 ? size : 4);
    buffer_exporter::Layout layout;
    layout.strict = true;
    layout.record = false;
    layout.ndim = kNdims[header[0] & 7];
    layout.itemsize = kItemSizes[header[1] & 15];
    const Py_ssize_t extent = kExtents[header[2] & 7];
    // Strides are built from a small positive size even when the advertised item size is 0,
    // negative or huge; 2 * PY_SSIZE_T_MAX would overflow.
    const Py_ssize_t item = layout.itemsize > 0 && layout.itemsize < 4096 ? layout.itemsize : 8;
    Py_ssize_t stride = item;
    // Bits 3-5 choose the stride, and 0 and 5-7 keep it contiguous. For example, 0x13 selects
    // extent entry 3, which is 3, and case 2, so 8-byte items get stride -8.
    switch ((header[2] >> 3) & 7) {
    case 1:
        stride = 0;
        break;
    case 2:
        stride = -item;
        break;
    case 3:
        stride = 2 * item;
        break;
    case 4:
        stride = 1;
        break;
    default:
        break;
    }
    // Only the first axis varies; further ones have extent 1. With ndim 0 both vectors stay empty,
    // hence the guard before index 0 is written.
    layout.shape.assign(layout.ndim, 1);
    layout.strides.assign(layout.ndim, item);
    if (layout.ndim > 0) {
        layout.shape[0] = extent;
        layout.strides[0] = stride;
    }
    const uint8_t flags = header[3];
    layout.readonly = flags & 1;
    if (flags & 2) {
        // At least one entry is stored even for ndim 0, because an empty vector later means that
        // no sub-offsets were given.
        layout.suboffsets.assign(layout.ndim > 0 ? layout.ndim : 1, (flags & 4) ? 0 : -1);
    }
    layout.refuse = (flags & 8) ? PyExc_BufferError : nullptr;
    layout.no_format = flags & 16;
    // The top three bits are compared as one value, so shape and strides are never both left out;
    // 0x60, for instance, keeps both.
    layout.no_shape = (flags & 0xE0) == 0x20;
    layout.no_strides = (flags & 0xE0) == 0x40;
    // The explicit length keeps zero bytes inside the text. Inputs of four bytes or fewer give an
    // empty format.
    layout.format.assign(size > 4 ? reinterpret_cast<const char*>(data) + 4 : "", size > 4 ? size - 4 : 0);
    return layout;
}

// Stops at the first zero byte, where a reader of C strings stops too: "<d" holds a 'd', but "i",
// a zero byte and "d" do not.
bool text_holds(const buffer_exporter::Layout& layout, char wanted) {
    for (char c : layout.format) {
        if (c == '\0') {
            return false;
        }
        if (c == wanted) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_interpreter();
    exporter = buffer_exporter::make(buffer_exporter::Layout{});
    if (exporter == nullptr) {
        fuzz::finding("cannot make the exporter");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const buffer_exporter::Layout layout = decode_layout(data, size);
    if (buffer_exporter::configure(exporter, layout) < 0) {
        fuzz::finding("the exporter refused a layout");
    }

    Py_buffer view;
    std::memset(&view, 0xA5, sizeof view);  // nothing may rely on fields the routine did not set
    const int rc = idw::acquire_array_argument(&view, reinterpret_cast<PyObject*>(exporter));
    if (rc == 0) {
        if (PyErr_Occurred()) {
            fuzz::finding("success with an exception pending");
        }
        if (view.ndim != 1 || view.itemsize != 8) {
            fuzz::finding("accepted a view that is not 1-D with 8-byte items");
        }
        if (view.obj != reinterpret_cast<PyObject*>(exporter) || view.buf == nullptr || view.shape == nullptr) {
            fuzz::finding("accepted a view without its exporter, data or shape");
        }
        if (view.suboffsets == nullptr) {
            fuzz::finding("accepted a view with null sub-offsets");
        }
        // Checked by address, not by content. When the layout brings its own sub-offsets, only the
        // null check above applies.
        if (layout.suboffsets.empty() && view.suboffsets != idw::shared_minus_ones) {
            fuzz::finding("sub-offsets of an accepted view are not the shared -1 values");
        }
        // A necessary condition only: it does not judge the rest of the format text.
        if (layout.no_format || !text_holds(layout, 'd')) {
            fuzz::finding("accepted a format without a double");
        }
        if (exporter->outstanding != 1) {
            fuzz::finding("an accepted view does not hold exactly one export");
        }
    } else if (rc == -1) {
        PyObject* error = PyErr_Occurred();
        if (error == nullptr) {
            fuzz::finding("failure without an exception");
        }
        // A refusal by the exporter must come through as its own BufferError; any other rejection
        // must be a ValueError.
        const bool expected = layout.refuse != nullptr ? PyErr_GivenExceptionMatches(error, PyExc_BufferError)
                                                       : PyErr_GivenExceptionMatches(error, PyExc_ValueError);
        if (!expected) {
            fuzz::finding("failure with an exception of an unexpected type");
        }
        // The view was filled with 0xA5 bytes, so a null here shows that the routine cleared the
        // field itself.
        if (view.obj != nullptr) {
            fuzz::finding("a refused view still holds its exporter");
        }
        if (exporter->outstanding != 0) {
            fuzz::finding("a refused view was not given back");
        }
        // Cleared so that the check after the releases sees only what they raised, and the next
        // input starts without a pending error.
        PyErr_Clear();
    } else {
        fuzz::finding("acquire returned neither 0 nor -1");
    }
    // Runs after a refusal as well, so release must also accept a view whose obj is null.
    idw::release_array_argument(&view);
    idw::release_array_argument(&view);  // a second release must change nothing
    if (exporter->outstanding != 0) {
        fuzz::finding("export outstanding after release");
    }
    if (view.obj != nullptr) {
        fuzz::finding("a released view still holds its exporter");
    }
    if (PyErr_Occurred()) {
        fuzz::finding("release left an exception pending");
    }
    // Both arrays outlive the single view, so a stray write would carry over into later ones.
    for (int i = 0; i < 8; ++i) {
        if (idw::shared_zeros[i] != 0 || idw::shared_minus_ones[i] != -1) {
            fuzz::finding("shared arrays written");
        }
    }
    return 0;
}
