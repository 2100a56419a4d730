// A k-d tree over the training points, for the k nearest points of a query
// point by the kernel's own squared distances. Plain C++, no Python.
//
// Order: point a comes before point b when its squared distance is smaller,
// or equal with a lower training index; a NaN distance comes after every
// number. The answer to a query is the first `count` points in that order,
// the same set whatever the shape of the tree, since every distance is the
// kernel's (squared_distances) and a subtree or point is skipped only when it
// is provably farther than the current count-th.
//
// Memory: the points in the tree's order, four rows side by side (each
// coordinate of four rows in one vector, so that a leaf's distances are taken
// four at a time), their indices, a split coordinate and value per inner node,
// and a box per node (2 nx values, at most one node per 4 points): O(nt nx).
// Queries only read the tree, so any number of threads may query one tree at
// once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace idw {

// One point of an answer: its squared distance, held as its bit pattern, its
// training index and its row in the tree. A distance is +0.0, positive or
// NaN, and the patterns of the first two rise with their values; every NaN is
// held as all ones, above them, so that comparing patterns gives the order
// above.
struct Neighbor {
    std::uint64_t key;
    int32_t index;
    int32_t row;

    static Neighbor of(double d2, int32_t index, int32_t row = 0) noexcept {
        return {d2 == d2 ? std::bit_cast<std::uint64_t>(d2) : ~std::uint64_t{0}, index, row};
    }
    double d2() const noexcept { return std::bit_cast<double>(key); }
};

// The order of the answers: by distance, then by index; NaN after everything.
inline bool nearer(const Neighbor& a, const Neighbor& b) noexcept {
    return a.key < b.key || (a.key == b.key && a.index < b.index);
}

class KdTree {
public:
    // Points that a leaf holds at most.
    static constexpr int32_t kLargestLeaf = 32;
    static constexpr int32_t leaf_size_for(int32_t nx) noexcept { return nx <= 3 ? 16 : kLargestLeaf; }

    // Copies nt points of nx coordinates (row-major). Throws std::bad_alloc.
    // Any values are accepted, NaN and infinities included.
    KdTree(const double* xt, int32_t nx, int32_t nt);

    int32_t size() const noexcept { return nt_; }
    int32_t dimensions() const noexcept { return nx_; }

    // The tree's row of training point `index`.
    int32_t row_of(int32_t index) const noexcept { return position_[index]; }

    // The coordinates of the tree's row `row` (a Neighbor's row) into out (nx values).
    void copy_point(int32_t row, double* out) const noexcept {
        const double* lane = lanes_.get() + (static_cast<std::ptrdiff_t>(row >> 2) * nx_ * 4 + (row & 3));
        for (int32_t k = 0; k < nx_; ++k) {
            out[k] = lane[4 * k];
        }
    }

    // The min(count, nt) first points in the order above for the point x (nx
    // values), into found[0 ... ] in that order; returns how many. `found`
    // holds `count` entries.
    int32_t nearest(const double* x, int32_t count, Neighbor* found) const noexcept;

private:
    struct Query;
    // A row's split coordinate (as an ordered key), training index and place within its node.
    struct Key {
        std::uint64_t order;
        int32_t index;
        int32_t row;
    };
    // Scratch of a build: the rows in the tree's order so far, a key per row
    // and room for a node's rows.
    struct Workspace {
        std::unique_ptr<double[]> points;
        std::unique_ptr<Key[]> keys;
        std::unique_ptr<double[]> rows;
    };
    void clear_box(int32_t node) noexcept;
    void widen_box(double* __restrict box, const double* __restrict rows, std::ptrdiff_t count) const noexcept;
    void build(int32_t node, int32_t first, int32_t end, Workspace& work);
    template <bool Wide>
    void walk(Query& q) const noexcept;
    void search(Query& q) const noexcept;
    void search_by_lanes(Query& q) const noexcept;
    void scan(int32_t first, int32_t end, Query& q) const noexcept;
    void scan_by_lanes(int32_t first, int32_t end, Query& q) const noexcept;
    double box_bound(int32_t node, const Query& q) const noexcept;

    int32_t nx_;
    int32_t nt_;
    int32_t leaf_size_;
    std::ptrdiff_t box_width_;             // nx padded to whole lanes
    double shrink_;                        // below 1 by more than the rounding of nx squares and their sum
    std::unique_ptr<double[]> lanes_;      // the rows in the tree's order, four by four, coordinate by coordinate
    std::unique_ptr<int32_t[]> index_;     // the training index of each row
    std::unique_ptr<int32_t[]> position_;  // the row of each training index
    std::unique_ptr<int32_t[]> split_;     // the split coordinate of each inner node
    std::unique_ptr<double[]> bound_;      // and the value there of the upper half's first point
    std::unique_ptr<double[]> boxes_;      // per node, the lowest then the highest value of each coordinate
};

}  // namespace idw
