// The core's rows of weights in groups: the squared distances of up to kLanes
// rows become their normalised weights in place, the rows' sums added side by
// side (a lane per row, each in its own order). Used by IDWKernel::compute_jac
// and by the engine's rows of weights alone. Plain C++, no Python.
#pragma once

#include <cstdint>

#include "raw_weight_powers.hpp"

namespace idw {

// count (1 ... kLanes) rows of nt values each, consecutive, that hold squared
// distances become normalised weights, as IDWKernel::compute_jac forms them:
// raw weights by `powers`, divided by their sum in index order from +0.0; a
// row with an exact hit gets the weights of hit_row(). With `last_raw`, the
// last row's raw weights (its squared distances after a hit) are also left
// there. With `watch`, returns a bit for each row that had an exact hit, or
// whose raw weights, sum or quotients left the normal range of doubles; else 0.
int weight_rows(const RawWeightPowers& powers, double* rows, int count, int32_t nt, bool watch,
                double* last_raw = nullptr) noexcept;

}  // namespace idw
