#include "row_pass.hpp"

#include <algorithm>
#include <limits>

#include "range_watch.hpp"
#include "row_lanes.hpp"
#include "scaled_row.hpp"
#include "squared_distances.hpp"
#include "weight_rows.hpp"

namespace idw {

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
    return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
}

}  // namespace

RowPass::RowPass(const double* xt, const double* yt, int32_t nx, int32_t nt, std::ptrdiff_t ny, double p,
                 bool needs_slopes, bool scaled) noexcept
    : set_{xt, yt, nx, nt, ny, p}, powers_(p), needs_slopes_(needs_slopes), scaled_(scaled) {}

// One after the other: a row's scratch (row_scratch_size), the lanes' inputs
// with room to align them (lane_inputs_size + kLanes), the squared distances
// of a group of rows (kLanes rows of nt), and for scaled rows their long
// doubles (two doubles each, aligned to their 16 bytes).
std::size_t RowPass::scratch_size() const noexcept {
    const auto nt = static_cast<std::size_t>(set_.nt);
    std::size_t size = saturating_add(row_scratch_size(set_.nx, set_.nt, set_.ny),
                                      saturating_add(lane_inputs_size(set_.nx, set_.nt, set_.ny), kLanes));
    size = saturating_add(size, saturating_mul(kLanes, nt));
    if (scaled_) {
        size =
            saturating_add(size, saturating_add(saturating_mul(2, scaled_scratch_size(set_.nx, set_.nt, set_.ny)), 2));
    }
    return size;
}

namespace {

struct GroupScratch {
    RowScratch row;
    LaneInputs lanes;
    double* d2;
};

GroupScratch group_scratch(double* scratch, const TrainingSet& set) noexcept {
    const std::size_t row = row_scratch_size(set.nx, set.nt, set.ny);
    const std::size_t lanes = lane_inputs_size(set.nx, set.nt, set.ny);
    return {row_scratch(scratch, set.nx, set.nt, set.ny), lane_inputs(scratch + row, set.nx, set.nt, set.ny),
            scratch + row + lanes + kLanes};
}

}  // namespace

void RowPass::run_one(const double* x, double* scratch, const RowOutputs& out) const noexcept {
    compute_row(set_, powers_, x, row_scratch(scratch, set_.nx, set_.nt, set_.ny), out);
}

void RowPass::run(const double* x, double* scratch, const RowOutputs& out) const noexcept {
    if (scaled_) {
        run_checked(x, scratch, out);
    } else {
        run_one(x, scratch, out);
    }
}

struct RowPass::Lanes {
    std::ptrdiff_t row[kLanes];
    int count;
};

// A group of rows whose raw weights (and slopes) are in the lanes' inputs.
// An unused lane computes on the first lane's data and writes nothing.
void RowPass::run_group(const Lanes& lanes, const double* x, double* scratch, const BatchResults& out) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    const auto nx = static_cast<std::ptrdiff_t>(set_.nx);
    const std::ptrdiff_t ny = set_.ny;
    const LaneInputs in = group_scratch(scratch, set_).lanes;
    const bool slopes = out.derivatives != nullptr || out.gradient != nullptr;
    row_arithmetic::LaneOutputs<kLanes> rows{};
    rows.derivative_stride = out.n * nt;
    for (int l = 0; l < kLanes; ++l) {
        const bool used = l < lanes.count;
        const std::ptrdiff_t i = lanes.row[used ? l : 0];
        if (!used) {
            for (std::ptrdiff_t j = 0; j < nt; ++j) {
                in.w[kLanes * j + l] = in.w[kLanes * j];
                if (slopes) {
                    in.g[kLanes * j + l] = in.g[kLanes * j];
                }
            }
        }
        if (slopes) {
            for (std::ptrdiff_t k = 0; k < nx; ++k) {
                in.x[kLanes * k + l] = x[i * nx + k];
            }
        }
        rows.weights[l] = used && out.weights != nullptr ? out.weights + i * nt : nullptr;
        rows.derivatives[l] = used && out.derivatives != nullptr ? out.derivatives + i * nt : nullptr;
        rows.prediction[l] = used && out.prediction != nullptr ? out.prediction + i * ny : nullptr;
        rows.gradient[l] = used && out.gradient != nullptr ? out.gradient + i * nx * ny : nullptr;
    }
    run_lanes(set_, powers_.exponent(), in, rows, out.weights != nullptr, out.prediction != nullptr, slopes);
}

RowOutputs RowPass::row_outputs(std::ptrdiff_t i, const BatchResults& out) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    RowOutputs row;
    row.weights = out.weights != nullptr ? out.weights + i * nt : nullptr;
    row.derivatives = out.derivatives != nullptr ? out.derivatives + i * nt : nullptr;
    row.derivative_stride = out.n * nt;
    row.prediction = out.prediction != nullptr ? out.prediction + i * set_.ny : nullptr;
    row.gradient = out.gradient != nullptr ? out.gradient + i * set_.nx * set_.ny : nullptr;
    return row;
}

// Weights alone: the squared distances of a group of rows go straight into
// their rows of the result, which become the weights in place. Scaled: a row
// that weight_rows() flags is done again, watched.
void RowPass::weights_by_groups(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                                const BatchResults& out) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    const auto nx = static_cast<std::ptrdiff_t>(set_.nx);
    for (std::ptrdiff_t group = first; group < end; group += kLanes) {
        const auto count = static_cast<int32_t>(std::min<std::ptrdiff_t>(kLanes, end - group));
        double* const rows = out.weights + group * nt;
        squared_distances_of_points(x + group * nx, count, set_.xt, set_.nx, set_.nt, rows);
        for (int redo = weight_rows(powers_, rows, count, set_.nt, scaled_); redo != 0; redo &= redo - 1) {
            const std::ptrdiff_t i = group + __builtin_ctz(static_cast<unsigned>(redo));
            run_checked(x + i * nx, scratch, row_outputs(i, out));
        }
    }
}

// The lanes keep four rows of weights (and slopes) beside the training points.
// Where the training points and one row fit in a core's second-level cache but
// the four rows would push them out, rows go one at a time, as in the core;
// where the training points do not fit anyway, the lanes read them four times
// less often.
bool RowPass::lanes_evict_training_points(bool slopes) const noexcept {
    constexpr std::size_t kCacheBytes = 480 * 1024;
    const auto nt = static_cast<std::size_t>(set_.nt);
    const std::size_t training = 8 * nt * (static_cast<std::size_t>(set_.nx) + static_cast<std::size_t>(set_.ny));
    const std::size_t one_row = 8 * nt * (slopes ? 2 : 1);
    return training + one_row <= kCacheBytes && training + 5 * one_row > kCacheBytes;
}

void RowPass::run_rows(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                       const BatchResults& out) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    const auto nx = static_cast<std::ptrdiff_t>(set_.nx);
    const GroupScratch sc = group_scratch(scratch, set_);
    const bool slopes = out.derivatives != nullptr || out.gradient != nullptr;
    if (!slopes && out.prediction == nullptr) {
        weights_by_groups(x, first, end, scratch, out);
        return;
    }
    if (lanes_evict_training_points(slopes)) {
        for (std::ptrdiff_t i = first; i < end; ++i) {
            run(x + i * nx, scratch, row_outputs(i, out));
        }
        return;
    }
    // Scaled: whether every lane's powers are normal; a group with a lane that
    // is not, or whose sums and products raised a range flag, is done again
    // row by row, watched.
    bool lanes_normal = true;
    auto finish_group = [&](const Lanes& group) {
        if (scaled_) {
            clear_range_flags();
        }
        run_group(group, x, scratch, out);
        if (scaled_ && (!lanes_normal || range_flags_raised())) {
            for (int l = 0; l < group.count; ++l) {
                const std::ptrdiff_t i = group.row[l];
                run_checked(x + i * nx, scratch, row_outputs(i, out));
            }
        }
        lanes_normal = true;
    };
    double* const __restrict w = sc.row.w;
    double* const __restrict g = sc.row.g;
    double* const __restrict wl = sc.lanes.w;
    double* const __restrict gl = sc.lanes.g;
    Lanes lanes{};
    for (std::ptrdiff_t group = first; group < end; group += kLanes) {
        const auto count = static_cast<int32_t>(std::min<std::ptrdiff_t>(kLanes, end - group));
        squared_distances_of_points(x + group * nx, count, set_.xt, set_.nx, set_.nt, sc.d2);
        for (int32_t r = 0; r < count; ++r) {
            const std::ptrdiff_t i = group + r;
            const double* const d2 = sc.d2 + r * nt;
            const int32_t hit = exact_hit(d2, set_.nt);
            if (hit >= 0) {
                if (scaled_) {
                    run_checked(x + i * nx, scratch, row_outputs(i, out));
                } else {
                    hit_row(set_, hit, row_outputs(i, out));
                }
                continue;
            }
            const int l = lanes.count;
            if (slopes) {
                powers_.weights_and_slopes(d2, w, g, set_.nt);
                for (std::ptrdiff_t j = 0; j < nt; ++j) {
                    wl[kLanes * j + l] = w[j];
                    gl[kLanes * j + l] = g[j];
                }
            } else {
                powers_.weights(d2, w, set_.nt);
                for (std::ptrdiff_t j = 0; j < nt; ++j) {
                    wl[kLanes * j + l] = w[j];
                }
            }
            if (scaled_) {
                lanes_normal = lanes_normal && all_normal(w, set_.nt) && (!slopes || all_normal(g, set_.nt));
            }
            lanes.row[l] = i;
            if (++lanes.count == kLanes) {
                finish_group(lanes);
                lanes.count = 0;
            }
        }
    }
    if (lanes.count > 0) {
        finish_group(lanes);
    }
}

}  // namespace idw
