// The local model: a prediction point's k nearest training points (kd_tree.hpp),
// gathered in increasing training index into a small contiguous set, and the
// IDW arithmetic of that set. Plain C++, no Python; it trusts its inputs.
//
// Three forms, by what the model asks for:
// - plain (no sample weights, no taper): the kernel's own row on the k
//   points, so a prediction has the bits of the global model fitted on them;
// - weighted: raw weights w_j * pow(d2_j, -p/2), then as the kernel: divided
//   by their sum in index order from +0.0, products with the outputs summed
//   the same way;
// - tapered: raw weights w_j * pow(1/d_j - 1/R, p), R the distance of the
//   (k+1)-th nearest point (infinite when there is none), which fall to zero
//   as a neighbour reaches R, so the model is continuous where the neighbour
//   set changes. Its gradient includes the movement of R.
// A point that coincides with a neighbour gets that neighbour's output (the
// lowest index) and a zero gradient. With `scaled`, a weighted or tapered row
// whose raw weights, sum or results leave the normal range of doubles is
// computed again in extended precision relative to its largest weight.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kd_tree.hpp"

namespace idw {

struct LocalModel {
    const KdTree* tree;
    const double* yt;       // tree->size() rows of ny values
    const double* weights;  // tree->size() values, or null: all 1
    std::ptrdiff_t ny;
    double p;
    int32_t k;  // neighbours; at least 1, min(k, nt) are taken
    bool taper;
    bool scaled;
};

class LocalRows {
public:
    explicit LocalRows(const LocalModel& model) noexcept;

    // Doubles of scratch that run() needs (per thread); saturates instead of wrapping.
    std::size_t scratch_size() const noexcept;

    // One prediction point x (nx values): prediction (ny values) and gradient
    // (nx * ny values, entry (k, c) at k * ny + c), either may be null.
    void run(const double* x, double* scratch, double* prediction, double* gradient) const noexcept;

    // The neighbours of x in increasing index, into index (min(k, nt) values);
    // returns how many. scratch as for run().
    int32_t neighbors(const double* x, double* scratch, int32_t* index) const noexcept;

private:
    struct Gathered;
    Gathered gather(const double* x, double* scratch) const noexcept;
    void plain(const Gathered& g, const double* x, double* prediction, double* gradient) const noexcept;
    void weighted(const Gathered& g, const double* x, double* prediction, double* gradient) const noexcept;
    void extended(const Gathered& g, const double* x, double* prediction, double* gradient) const noexcept;
    void hit_row(const Gathered& g, int32_t hit, double* prediction, double* gradient) const noexcept;

    LocalModel m_;
    int32_t nx_;
    int32_t nt_;
    int32_t count_;  // min(k, nt)
    bool tapered_;   // taper, with a (k+1)-th point to taper to
};

}  // namespace idw
