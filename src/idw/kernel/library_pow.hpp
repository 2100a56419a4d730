// Whether the C library's pow is one whose error bound the exact shortcuts
// rest on (exact_square.hpp, raw_weight_powers.hpp): glibc 2.28 or newer. The
// build checks the library it compiles against (CMakeLists.txt) and builds
// without the shortcuts elsewhere; this asks the library loaded at run time,
// which need not be that one.
#pragma once

namespace idw {

// glibc 2.28 or newer, by gnu_get_libc_version(), asked once; false on any
// other C library.
bool library_pow_bound_holds() noexcept;

}  // namespace idw
