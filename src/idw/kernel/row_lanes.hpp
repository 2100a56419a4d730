// kLanes rows at once, one per lane, through the row arithmetic
// (row_arithmetic.hpp): the lanes share each pass over the training points,
// and each lane's values are those of its row alone. The body is compiled
// twice, for any x86-64 and for AVX2 with FMA, and the CPU picks once.
#pragma once

#include <cstddef>

#include "row_arithmetic.hpp"

namespace idw {

// The lanes' inputs, each kLanes values side by side: the raw weights and the
// slopes pow(d2, e - 1) (nt groups), the coordinates (nx groups); and their
// scratch: the prediction's accumulators (ny groups), the sums of the raw
// derivatives (nx groups) and the gradient's accumulators (nx * ny groups).
struct LaneInputs {
    double* w;
    double* g;
    double* x;
    double* pacc;
    double* ds;
    double* gacc;
};

// Doubles of LaneInputs for these counts (saturating).
std::size_t lane_inputs_size(int32_t nx, int32_t nt, std::ptrdiff_t ny) noexcept;
// The layout of lane_inputs_size() doubles at `scratch`, aligned to a vector
// (scratch needs kLanes doubles more for that).
LaneInputs lane_inputs(double* scratch, int32_t nx, int32_t nt, std::ptrdiff_t ny) noexcept;

void run_lanes(const TrainingSet& set, double e, const LaneInputs& in, const row_arithmetic::LaneOutputs<kLanes>& out,
               bool want_weights, bool want_prediction, bool want_slopes) noexcept;

}  // namespace idw
