/*
 * Computes one prediction row by running the shared row templates with a single lane. compute_row
 * writes the squared distances into scratch.w; if one of them is 0.0, hit_row fills the outputs
 * and no power is taken. Otherwise the distances become raw weights in place, the first part
 * returns their sum s, and the second part reads that s with the same w and g, so the steps can't
 * be reordered. All working memory is the caller's scratch, and nothing is kept between calls.
 */
#include "row_arithmetic.hpp"

#include "saturating.hpp"
#include "squared_distances.hpp"

namespace idw {

namespace {

row_arithmetic::LaneOutputs<1> one_lane(const RowOutputs& out) noexcept {
    return {{out.weights}, {out.derivatives}, out.derivative_stride, {out.prediction}, {out.gradient}};
}

}  // namespace

int32_t exact_hit(const double* d2, int32_t nt) noexcept {
    // For {0.5, 0.0, 0.0}, h is 0, then 1, and stays there because 0.0 < 0.0 is false.
    double m = 1.0;
    int32_t h = 0;
    for (int32_t j = 0; j < nt; ++j) {
        if (d2[j] < m) {
            m = d2[j];
            h = j;
        }
    }
    // With nt of 0, or no distance below 1.0, m is still 1.0, so the starting h of 0 isn't taken
    // for a hit.
    return m == 0.0 ? h : -1;
}

void hit_row(const TrainingSet& set, int32_t hit, const RowOutputs& out) noexcept {
    const int32_t nt = set.nt;
    const std::ptrdiff_t ny = set.ny;
    const bool one = out.only_coordinate >= 0;
    if (out.weights != nullptr) {
        for (int32_t j = 0; j < nt; ++j) {
            out.weights[j] = 0.0;
        }
        out.weights[hit] = 1.0;
    }
    if (out.derivatives != nullptr) {
        for (int32_t k = 0; k < (one ? 1 : set.nx); ++k) {
            double* row = out.derivatives + k * out.derivative_stride;
            for (int32_t j = 0; j < nt; ++j) {
                row[j] = 0.0;
            }
        }
    }
    if (out.prediction != nullptr) {
        double* const acc = out.prediction;
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            acc[c] = 0.0;
        }
        for (int32_t j = 0; j < nt; ++j) {
            const double q = j == hit ? 1.0 : 0.0;
            const double* y = set.yt + j * ny;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                acc[c] = acc[c] + q * y[c];
            }
        }
    }
    // Every coordinate's derivatives are 0, so every coordinate gets the sums of the first.
    if (out.gradient != nullptr && set.nx > 0 && !one) {
        double* const acc = out.gradient;
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            acc[c] = 0.0;
        }
        for (int32_t j = 0; j < nt; ++j) {
            const double* y = set.yt + j * ny;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                // Adding 0.0 * y[c] isn't idle: an infinite or NaN output turns the sum into NaN,
                // which plain zeros would hide.
                acc[c] = acc[c] + 0.0 * y[c];
            }
        }
        for (int32_t k = 1; k < set.nx; ++k) {
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                out.gradient[k * ny + c] = acc[c];
            }
        }
    }
}

// Must agree with the layout in row_scratch. With nx = 3, nt = 10 and ny = 2 it gives 2 * 10 + 3 +
// 2 = 25 doubles, and 25 + 3 * 2 = 31 with a gradient.
std::size_t row_scratch_size(int32_t nx, int32_t nt, std::ptrdiff_t ny, bool gradient) noexcept {
    const auto unx = static_cast<std::size_t>(nx);
    const auto unt = static_cast<std::size_t>(nt);
    const auto uny = static_cast<std::size_t>(ny);
    std::size_t size = saturating_add(saturating_mul(2, unt), unx);
    size = saturating_add(size, uny);
    return gradient ? saturating_add(size, saturating_mul(unx, uny)) : size;
}

RowScratch row_scratch(double* scratch, int32_t nx, int32_t nt, std::ptrdiff_t ny) noexcept {
    RowScratch r;
    r.w = scratch;
    r.g = r.w + nt;
    r.ds = r.g + nt;
    r.pacc = r.ds + nx;
    // If the scratch was sized without a gradient, this points just past its end and must not be
    // written through.
    r.gacc = r.pacc + ny;
    return r;
}

int32_t row_distances(const TrainingSet& set, const double* x, double* w) noexcept {
    squared_distances(x, set.xt, set.nx, set.nt, w);
    return exact_hit(w, set.nt);
}

void row_powers(const RawWeightPowers& powers, int32_t nt, double* w, double* g, bool slopes) noexcept {
    if (slopes) {
        // w is both input and output: distances go in, raw weights come out. Without slopes g
        // stays unwritten, so row_second_part must not follow.
        powers.weights_and_slopes(w, w, g, nt);
    } else {
        powers.weights(w, w, nt);
    }
}

double row_first_part(const TrainingSet& set, const double* w, double* pacc, const RowOutputs& out) noexcept {
    return row_arithmetic::sum_and_products<1>(set, row_arithmetic::SideBySide<1>{w}, pacc, one_lane(out),
                                               out.weights != nullptr, out.prediction != nullptr);
}

void row_second_part(const TrainingSet& set, const RawWeightPowers& powers, const double* x, const double* w,
                     const double* g, double s, double* ds, double* gacc, const RowOutputs& out) noexcept {
    const bool one = out.only_coordinate >= 0;
    const int32_t first = one ? out.only_coordinate : 0;
    // only_coordinate = 2 gives first = 2 and end = 3, and its derivatives land in row k - first =
    // 0. The gradient is dropped then, as its accumulators cover all nx coordinates.
    const int32_t end = one ? out.only_coordinate + 1 : set.nx;
    row_arithmetic::derivatives_and_products<1>(set, powers.exponent(), x, w, g, s, ds, gacc, one_lane(out), first, end,
                                                out.derivatives != nullptr, out.gradient != nullptr && !one);
}

int32_t compute_row(const TrainingSet& set, const RawWeightPowers& powers, const double* x, const RowScratch& scratch,
                    const RowOutputs& out) noexcept {
    const int32_t hit = row_distances(set, x, scratch.w);
    if (hit >= 0) {
        hit_row(set, hit, out);
        return hit;
    }
    const bool slopes = out.derivatives != nullptr || out.gradient != nullptr;
    row_powers(powers, set.nt, scratch.w, scratch.g, slopes);
    const double s = row_first_part(set, scratch.w, scratch.pacc, out);
    if (slopes) {
        row_second_part(set, powers, x, scratch.w, scratch.g, s, scratch.ds, scratch.gacc, out);
    }
    return -1;
}

}  // namespace idw
