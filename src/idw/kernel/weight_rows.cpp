#include "weight_rows.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "range_watch.hpp"
#include "row_arithmetic.hpp"

namespace idw {

namespace {

// The rows' raw weights, one lane per row.
struct SeparateRows {
    const double* row[kLanes];
    Lane<kLanes> operator()(int32_t j) const noexcept { return LaneVector{row[0][j], row[1][j], row[2][j], row[3][j]}; }
};

[[gnu::noinline]] void normalise(const SeparateRows& raw, const row_arithmetic::LaneOutputs<kLanes>& out, int32_t nt,
                                 double* sums) noexcept {
    const TrainingSet set{nullptr, nullptr, 0, nt, 0, 0.0};
    const Lane<kLanes> s = row_arithmetic::sum_and_products<kLanes>(set, raw, nullptr, out, true, false);
    store<kLanes>(sums, s);
}

}  // namespace

int weight_rows(const RawWeightPowers& powers, double* rows, int count, int32_t nt, bool watch,
                double* last_raw) noexcept {
    SeparateRows raw{};
    row_arithmetic::LaneOutputs<kLanes> out{};
    int hits = 0;
    int redo = 0;
    for (int r = 0; r < count; ++r) {
        double* const row = rows + static_cast<std::ptrdiff_t>(r) * nt;
        raw.row[r] = row;
        const int32_t h = exact_hit(row, nt);
        if (h >= 0) {
            if (last_raw != nullptr && r == count - 1) {
                std::memcpy(last_raw, row, static_cast<std::size_t>(nt) * sizeof(double));
            }
            RowOutputs weights;
            weights.weights = row;
            hit_row(TrainingSet{nullptr, nullptr, 0, nt, 0, 0.0}, h, weights);
            hits |= 1 << r;
            continue;
        }
        powers.weights(row, row, nt);
        if (last_raw != nullptr && r == count - 1) {
            std::memcpy(last_raw, row, static_cast<std::size_t>(nt) * sizeof(double));
        }
        if (watch && !all_normal(row, nt)) {
            redo |= 1 << r;
        }
        out.weights[r] = row;
    }
    // Unused lanes and rows with a hit add the first row's values or their
    // own; their sums are not used.
    for (int r = count; r < kLanes; ++r) {
        raw.row[r] = raw.row[0];
    }
    alignas(32) double s[kLanes];
    if (watch) {
        clear_range_flags();
    }
    normalise(raw, out, nt, s);
    if (watch) {
        if (range_flags_raised()) {
            redo = (1 << count) - 1;
        }
        for (int r = 0; r < count; ++r) {
            if ((hits >> r & 1) == 0 && !std::isnormal(s[r])) {
                redo |= 1 << r;
            }
        }
    }
    return watch ? redo | hits : 0;
}

}  // namespace idw
