/*
 * Turns a group of rows from squared distances into normalised weights, in two passes over the
 * same storage. The first takes the rows one at a time: a row with an exact hit gets its final
 * weights at once, the others get raw weights. The second adds the rows in lanes and then divides
 * each row that is still open by its own sum. When watching, checks around both passes gather the
 * bits of the rows to report.
 */
#include "weight_rows.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "cpu_features.hpp"
#include "range_watch.hpp"
#include "row_arithmetic.hpp"

namespace idw {

namespace {

// The rows' raw weights, one lane per row.
struct SeparateRows {
    // All four pointers must be readable, since each call loads every lane, used or not.
    const double* row[kLanes];
    Lane<kLanes> operator()(int32_t j) const noexcept { return LaneVector{row[0][j], row[1][j], row[2][j], row[3][j]}; }
};

// The sums side by side, then each row's quotients on its own, in place.
[[gnu::always_inline]] inline void normalise_body(const SeparateRows& raw, double* const (&rows)[kLanes], int32_t nt,
                                                  double* sums) noexcept {
    // The sums must be complete before any division, because raw and rows point to the same
    // memory.
    const Lane<kLanes> s = row_arithmetic::raw_sum<kLanes>(nt, raw);
    store<kLanes>(sums, s);
    const TrainingSet set{nullptr, nullptr, 0, nt, 0, 0.0};
    for (int r = 0; r < kLanes; ++r) {
        // Null marks an unused lane or a row whose weights are already final.
        if (rows[r] != nullptr) {
            const row_arithmetic::LaneOutputs<1> out{{rows[r]}, {nullptr}, 0, {nullptr}, {nullptr}};
            row_arithmetic::weights_and_prediction<1>(set, row_arithmetic::SideBySide<1>{rows[r]}, s[r], nullptr, out,
                                                      true, false);
        }
    }
}

using NormaliseFunction = void (*)(const SeparateRows&, double* const (&)[kLanes], int32_t, double*);

void normalise_generic(const SeparateRows& raw, double* const (&rows)[kLanes], int32_t nt, double* sums) noexcept {
    normalise_body(raw, rows, nt, sums);
}

#if defined(__x86_64__)
// The lanes' sums stay in one register instead of two halves that go through memory.
IDW_TARGET_AVX2_FMA void normalise_avx2_fma(const SeparateRows& raw, double* const (&rows)[kLanes], int32_t nt,
                                            double* sums) noexcept {
    normalise_body(raw, rows, nt, sums);
}
#endif

NormaliseFunction pick_normalise() noexcept {
#if defined(__x86_64__)
    if (cpu_has_avx2_and_fma()) {
        return normalise_avx2_fma;
    }
#endif
    return normalise_generic;
}

void normalise(const SeparateRows& raw, double* const (&rows)[kLanes], int32_t nt, double* sums) noexcept {
    // Chosen once, on the first call, and kept for later ones.
    static const NormaliseFunction function = pick_normalise();
    function(raw, rows, nt, sums);
}

}  // namespace

int weight_rows(const RawWeightPowers& powers, double* rows, int count, int32_t nt, bool watch,
                double* last_raw) noexcept {
    SeparateRows raw{};
    double* rows_to_divide[kLanes] = {};
    int hits = 0;
    int redo = 0;
    for (int r = 0; r < count; ++r) {
        double* const row = rows + static_cast<std::ptrdiff_t>(r) * nt;
        raw.row[r] = row;
        // The test needs the squared distances, so it comes before the powers overwrite them.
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
        // Checked here because the quotients will replace the raw weights.
        if (watch && !all_normal(row, nt)) {
            redo |= 1 << r;
        }
        rows_to_divide[r] = row;
    }
    // Unused lanes and rows with a hit add the first row's values or their
    // own; their sums are not used.
    for (int r = count; r < kLanes; ++r) {
        raw.row[r] = raw.row[0];
    }
    alignas(32) double s[kLanes];
    if (watch) {
        // Cleared after the powers, so that only flags raised while summing and dividing count.
        clear_range_flags();
    }
    normalise(raw, rows_to_divide, nt, s);
    if (watch) {
        if (range_flags_raised()) {
            // The flags don't tell which lane raised them, so every row is marked: count = 3 gives
            // binary 111.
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
