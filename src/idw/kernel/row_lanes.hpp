// kLanes rows at once, one per lane, through the row arithmetic
// (row_arithmetic.hpp): the lanes share each pass over the training points,
// and each lane's values are those of its row alone. A row takes two passes,
// each over spans (blocks) of training points in increasing order: the sums
// first, then, once they are known, the weights, derivatives and products.
// The bodies are compiled twice, for any x86-64 and for AVX2 with FMA, and the
// CPU picks once.
#pragma once

#include <cstddef>

#include "row_arithmetic.hpp"

namespace idw {

// The lanes' values, each kLanes of them side by side: the raw weights and,
// with slopes, the slopes pow(d2, e - 1) (nt groups each, kept from the first
// pass to the second), the coordinates (nx groups), the sums of the raw
// weights and their squares (a group each), the prediction's accumulators (ny
// groups), the sums of the raw derivatives (nx groups) and the gradient's
// accumulators (nx * ny groups, with slopes only).
struct LaneInputs {
    bool kept_far;  // the kept values were written past the caches
    double* w;
    double* g;
    double* x;
    double* s;
    double* sq;
    double* pacc;
    double* ds;
    double* gacc;
};

// Doubles of the lanes' values other than the kept ones (saturating), a
// multiple of kLanes.
std::size_t lane_sums_size(int32_t nx, std::ptrdiff_t ny, bool slopes) noexcept;
// The layout of the lanes' values: the kept ones at `kept` (kLanes * nt
// doubles, twice that with slopes), the others at `sums` (lane_sums_size()
// doubles), both aligned to a vector.
LaneInputs lane_inputs(double* kept, double* sums, int32_t nx, int32_t nt, std::ptrdiff_t ny, bool slopes) noexcept;

// Values of `count` rows (size values each, one after the other) into the
// lanes, side by side from `to` (aligned to a vector); lanes beyond count
// repeat the first row.
void interleave_lanes(double* to, const double* rows, int32_t size, int count) noexcept;

// A block's lanes (size groups of kLanes, both ends aligned to a vector)
// copied past the caches: kept values that the caches could not hold until
// the second pass, and that would only push the training points out.
void stream_lanes(double* to, const double* from, int32_t size) noexcept;

// The first pass over a span: s and, with slopes, ds.
void lanes_sums(const TrainingSet& set, double e, const LaneInputs& in, row_arithmetic::Span span,
                bool want_slopes) noexcept;

// The second pass over a span, s and sq (and ds) being complete: the weights,
// the prediction's sums, the derivatives and the gradient's sums, as asked.
void lanes_products(const TrainingSet& set, double e, const LaneInputs& in,
                    const row_arithmetic::LaneOutputs<kLanes>& out, row_arithmetic::Span span, bool want_weights,
                    bool want_prediction, bool want_derivatives, bool want_gradient) noexcept;

}  // namespace idw
