// Everything one prediction point needs, in one pass over the training points:
// its squared distances and the powers of each pair are computed once and shared
// by the normalised weights, the derivatives along every coordinate and the
// products with the training outputs. Plain C++, no Python; it trusts its
// inputs, as the kernel does.
//
// Every value is formed exactly as IDWKernel forms it (weights as compute_jac,
// derivatives as compute_jac_derivs), and entry (c) of a prediction, (k, c) of
// a gradient, is the sum over training points j in increasing order, from +0.0,
// of the rounded products weight (or derivative along k) times yt[j, c].
#pragma once

#include <cstddef>
#include <cstdint>

#include "raw_weight_powers.hpp"

namespace idw {

// The lowest index of the smallest squared distance when that distance is 0.0
// (an exact hit), else -1. The search starts from 1.0 and takes only strictly
// smaller values, so a NaN distance never counts and the lowest index wins.
int32_t exact_hit(const double* d2, int32_t nt) noexcept;

// s = +0.0 + v[0] + v[1] + ... in index order.
double sum_in_order(const double* v, int32_t count) noexcept;

// Up to kRowGroup rows of nt values each, consecutive, that hold squared
// distances become normalised weights in place, as IDWKernel::compute_jac
// forms them: raw weights by `powers`, divided by their sum in index order
// from +0.0; a row with an exact hit gets 1.0 there and 0.0 elsewhere. The
// sums of the rows are added side by side, each in its own order.
// With `watch`, returns a bit for each row that had an exact hit, or whose raw
// weights, sum or quotients left the normal range of doubles; else 0.
constexpr int kRowGroup = 4;
int weight_rows(const RawWeightPowers& powers, double* rows, int count, int32_t nt, bool watch) noexcept;

// The training points of a pass and its power.
struct TrainingSet {
    const double* xt;  // nt rows of nx values
    const double* yt;  // nt rows of ny values; may be null when no prediction or gradient is asked for
    int32_t nx;
    int32_t nt;
    std::ptrdiff_t ny;
    double p;
};

// What a row pass writes for one prediction point; a null pointer is not asked for.
struct RowOutputs {
    double* weights = nullptr;      // nt values
    double* derivatives = nullptr;  // nx rows of nt values, row k at derivatives + k * derivative_stride
    std::ptrdiff_t derivative_stride = 0;
    double* prediction = nullptr;  // ny values
    double* gradient = nullptr;    // nx * ny values, entry (k, c) at k * ny + c
};

// The results of a whole batch of n prediction points: row i of each goes to
// weights + i * nt, derivatives + i * nt (coordinate k a further
// k * n * nt on), prediction + i * ny, gradient + i * nx * ny.
struct BatchResults {
    std::ptrdiff_t n = 0;
    double* weights = nullptr;      // (n, nt)
    double* derivatives = nullptr;  // (nx, n, nt)
    double* prediction = nullptr;   // (n, ny)
    double* gradient = nullptr;     // (n, nx, ny)
};

class RowPass {
public:
    // xt: nt rows of nx values; yt: nt rows of ny values (may be null when no
    // prediction or gradient is asked for). The arrays must outlive the pass.
    // scaled: rows whose raw weights, derivatives, sums or products leave the
    // normal range of doubles are computed in scaled form (scaled_row.hpp);
    // the others keep their bits.
    RowPass(const double* xt, const double* yt, int32_t nx, int32_t nt, std::ptrdiff_t ny, double p, bool needs_slopes,
            bool scaled = false) noexcept;

    // Doubles of scratch that run() and run_rows() need (per thread).
    // Saturates instead of wrapping, so an impossible size fails to allocate.
    std::size_t scratch_size() const noexcept;

    // Rows first ... end - 1 of a batch whose points are x (n rows of nx values).
    // Several rows share each pass over the training points, one per SIMD lane,
    // each lane adding its own sums in order: the results are those of run().
    void run_rows(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                  const BatchResults& out) const noexcept;

    // One prediction point x (nx values). scratch: scratch_size() doubles,
    // not shared with another thread.
    void run(const double* x, double* scratch, const RowOutputs& out) const noexcept;

    static constexpr int kLanes = 4;

private:
    struct Lanes;
    struct Row;
    Row start_row(const double* x, double* scratch) const noexcept;
    void run_lanes(const Lanes& lanes, const double* x, double* scratch, const BatchResults& out) const noexcept;
    void weights_by_groups(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                           const BatchResults& out) const noexcept;
    RowOutputs row_outputs(std::ptrdiff_t i, const BatchResults& out) const noexcept;
    bool lanes_evict_training_points(bool slopes) const noexcept;
    void run_checked(const double* x, double* scratch, const RowOutputs& out) const noexcept;
    void scaled(const double* x, double* scratch, const RowOutputs& out, bool first, bool second) const noexcept;
    double first_part(const double* w, double* pacc, const RowOutputs& out) const noexcept;
    void second_part(const double* x, const double* w, double* g, double s, double* ds, double* gacc,
                     const RowOutputs& out) const noexcept;
    void hit_row(int32_t hit, double* scratch, const RowOutputs& out) const noexcept;

    TrainingSet set_;
    RawWeightPowers powers_;
    bool needs_slopes_;
    bool scaled_;
};

}  // namespace idw
