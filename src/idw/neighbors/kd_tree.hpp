// A k-d tree over the training points, for the k nearest points of a query
// point by the kernel's own squared distances. Plain C++, no Python.
//
// Order: point a comes before point b when its squared distance is smaller,
// or equal with a lower training index; a NaN distance comes after every
// number. The answer to a query is the first `count` points in that order,
// the same set whatever the shape of the tree, since every distance is the
// kernel's (squared_distances) and a subtree is skipped only when each of its
// points is provably farther than the current count-th.
//
// Memory: a copy of the points in the tree's order, their indices, a split
// coordinate and value per inner node, and a box per node (2 nx values, at
// most one node per 4 points): O(nt nx). Queries only read the tree, so any
// number of threads may query one tree at once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace idw {

// One point of an answer: its squared distance, held as its bit pattern, and
// its training index. A distance is +0.0, positive or NaN, and the patterns of
// the first two rise with their values; every NaN is held as all ones, above
// them, so that comparing patterns gives the order above.
struct Neighbor {
    std::uint64_t key;
    int32_t index;

    static Neighbor of(double d2, int32_t index) noexcept {
        return {d2 == d2 ? std::bit_cast<std::uint64_t>(d2) : ~std::uint64_t{0}, index};
    }
    double d2() const noexcept { return std::bit_cast<double>(key); }
};

// The order of the answers: by distance, then by index; NaN after everything.
inline bool nearer(const Neighbor& a, const Neighbor& b) noexcept {
    return a.key < b.key || (a.key == b.key && a.index < b.index);
}

class KdTree {
public:
    // Points that a leaf holds at most: more with more coordinates, where a
    // query visits many leaves and their boxes' memory costs more than their
    // points' distances.
    static constexpr int32_t leaf_size_for(int32_t nx) noexcept { return nx <= 3 ? 16 : 32; }

    // Copies nt points of nx coordinates (row-major). Throws std::bad_alloc.
    // Any values are accepted, NaN and infinities included.
    KdTree(const double* xt, int32_t nx, int32_t nt);

    int32_t size() const noexcept { return nt_; }
    int32_t dimensions() const noexcept { return nx_; }

    // The coordinates of training point `index` (nx values).
    const double* point(int32_t index) const noexcept {
        return points_.get() + static_cast<std::ptrdiff_t>(position_[index]) * nx_;
    }

    // The min(count, nt) first points in the order above for the point x (nx
    // values), into found[0 ... ] as a heap whose top, found[0], is the last
    // of them (std::push_heap with `nearer`); returns how many. `found` holds
    // `count` entries.
    int32_t nearest(const double* x, int32_t count, Neighbor* found) const noexcept;

private:
    struct Query;
    // A row's split coordinate, training index and place within its node.
    struct Key {
        double value;
        int32_t index;
        int32_t row;
    };
    // Scratch of a build: a key per point and a copy of the rows.
    struct Workspace {
        std::unique_ptr<Key[]> keys;
        std::unique_ptr<double[]> rows;
    };
    void build(int32_t node, int32_t first, int32_t end, Workspace& work);
    void search(int32_t node, int32_t first, int32_t end, Query& q) const noexcept;
    double box_bound(int32_t node, const double* x) const noexcept;

    int32_t nx_;
    int32_t nt_;
    int32_t leaf_size_;
    double shrink_;                        // below 1 by more than the rounding of nx squares and their sum
    std::unique_ptr<double[]> points_;     // nt rows of nx, in the tree's order
    std::unique_ptr<int32_t[]> index_;     // the training index of each row
    std::unique_ptr<int32_t[]> position_;  // the row of each training index
    std::unique_ptr<int32_t[]> split_;     // the split coordinate of each inner node
    std::unique_ptr<double[]> bound_;      // and the value there of the upper half's first point
    std::unique_ptr<double[]> boxes_;      // per node, the lowest then the highest value of each coordinate
};

}  // namespace idw
