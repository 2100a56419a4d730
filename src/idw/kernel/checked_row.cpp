// The batch engine's watched rows (scaled=True): a row computed as run_one()
// computes it, its values watched (range_watch.hpp), and the part of it that
// left the normal range of doubles computed again in scaled form.
#include <cstdint>

#include "range_watch.hpp"
#include "row_pass.hpp"
#include "scaled_row.hpp"

namespace idw {

// The weights and the prediction keep their bits when the raw weights, their
// sum and every value formed from them stayed normal; the derivatives and the
// gradient when the slopes and every value formed from them did too. Else that
// part of the row is computed in scaled form. Points with a coordinate that is
// not finite keep what the arithmetic gives.
void RowPass::run_checked(const double* x, double* scratch, const RowOutputs& out,
                          const std::atomic<bool>* stop) const noexcept {
    const int32_t nt = set_.nt;
    const RowScratch r = row_scratch_in(areas(scratch));
    const int32_t hit = row_distances(set_, x, r.w);
    if (hit >= 0) {
        if (coincides(x, set_.xt + static_cast<std::ptrdiff_t>(hit) * set_.nx, set_.nx) || !all_finite(x, set_.nx)) {
            hit_row(set_, hit, out);
        } else {
            // A hit only because the squares underflowed.
            scaled(x, scratch, out, true, true, stop);
        }
        return;
    }
    const bool slopes = out.derivatives != nullptr || out.gradient != nullptr;
    row_powers(powers_, nt, r.w, r.g, slopes);
    const bool watched = nt > 0 && all_finite(x, set_.nx);
    const bool weights_normal = all_normal(r.w, nt);
    const bool slopes_normal = !slopes || all_normal(r.g, nt);
    clear_range_flags();
    const double s = row_first_part(set_, r.w, r.pacc, out);
    const bool sum_normal = weights_normal && std::isnormal(s);
    const bool first_normal = sum_normal && !range_flags_raised();
    bool second_normal = true;
    if (slopes) {
        clear_range_flags();
        row_second_part(set_, powers_, x, r.w, r.g, s, r.ds, r.gacc, out);
        second_normal = sum_normal && slopes_normal && !range_flags_raised();
    }
    if (watched && (!first_normal || !second_normal) && (stop == nullptr || !stop->load(std::memory_order_relaxed))) {
        scaled(x, scratch, out, !first_normal, !second_normal, stop);
    }
}

void RowPass::scaled(const double* x, double* scratch, const RowOutputs& out, bool first, bool second,
                     const std::atomic<bool>* stop) const noexcept {
    // The row's raw weights and slopes are no longer needed: its long doubles take their place.
    const Areas a = areas(scratch);
    scaled_row(set_, x, ScaledScratch{reinterpret_cast<long double*>(a.kept), a.scaled_sums}, out, first, second, stop);
}

}  // namespace idw
