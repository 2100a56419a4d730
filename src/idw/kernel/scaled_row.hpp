// One prediction point in scaled form, for the rows whose raw weights,
// derivatives, sums or products leave the normal range of doubles. The
// weights are taken relative to the reference training point h, the nearest
// one for p > 0 (the farthest for p < 0): u_j = (d2_j / d2_h)^(-p/2), all in
// (0, 1] and u_h = 1, so their sum lies in [1, nt] and cannot overflow or
// vanish; the normalised weights u_j / sum(u) are those of the raw weights in
// exact arithmetic. Sums over outputs are shifted by y_h, so that the term of
// the dominant point drops out exactly instead of cancelling:
//
//   prediction    f   = y_h + sum_{j != h} q_j (y_j - y_h)
//   derivatives   dq_j/dx_k = q_j (a_jk - A_k), with a_jk = -p (x_k - xt_jk) / d2_j
//                 and A_k = sum_i q_i a_ik; for j = h, q_h sum_{i != h} q_i (a_hk - a_ik)
//   gradient      df/dx_k = sum_{j != h} q_j (a_jk - A_k) (y_j - y_h)
//
// Everything is computed in long double (x87 extended precision: 64-bit
// significands, exponents to +-16383), where squares of doubles and their
// reciprocals never overflow or underflow; the build refuses a long double
// without that range. Plain C++, no Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "row_arithmetic.hpp"

namespace idw {

// The scratch of scaled_row(): per_point holds 2 * nt long doubles (the
// squared distances and the weights); sums holds scaled_sums_size() more, the
// gradient's only where it may be asked for.
struct ScaledScratch {
    long double* per_point;
    long double* sums;
};
std::size_t scaled_sums_size(int32_t nx, std::ptrdiff_t ny, bool gradient) noexcept;

// Writes the outputs of `out` that are asked for and selected: weights and
// prediction when `first`, derivatives and gradient when `second`. A training
// point that coincides with x (every coordinate equal) gets hit_row(), the
// first of several; nt must be at least 1.
// With `stop`, it is read (relaxed) every kScaledStopPoints training points of
// each pass, and once raised the row is left unfinished.
constexpr int32_t kScaledStopPoints = 4096;
void scaled_row(const TrainingSet& problem, const double* x, const ScaledScratch& scratch, const RowOutputs& out,
                bool first, bool second, const std::atomic<bool>* stop = nullptr) noexcept;

}  // namespace idw
