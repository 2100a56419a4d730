// Squared distances from one prediction point to every training point, summed
// as the kernel defines them: d2 = d2 + pow(x[k] - xt[j*nx + k], 2.0) for k in
// increasing order from +0.0, with the C library's pow. Plain C++, no Python.
#pragma once

#include <cstdint>

namespace idw {

// d2[j] for j = 0 ... nt-1; x holds nx values, xt nt rows of nx values.
void squared_distances(const double* x, const double* xt, int32_t nx, int32_t nt, double* d2) noexcept;

// The same for n prediction points at once: d2[i*nt + j] is squared_distances
// of point i (x + i*nx) against training point j, bit for bit, computed four
// points at a time where the CPU allows (about a fifth cheaper per term at
// large nx than one point at a time).
void squared_distances_of_points(const double* x, int32_t n, const double* xt, int32_t nx, int32_t nt,
                                 double* d2) noexcept;

}  // namespace idw
