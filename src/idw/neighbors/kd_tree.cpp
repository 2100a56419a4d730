#include "kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kernel/exact_build.hpp"

namespace idw {

namespace {

// The depth below which every range of a tree over n points fits a leaf: each
// split halves a range, the larger half holding ceil(size / 2) points.
int32_t leaf_depth(int32_t n, int32_t leaf_size) noexcept {
    int32_t depth = 0;
    int64_t size = n;
    while (size > leaf_size) {
        size = (size + 1) / 2;
        ++depth;
    }
    return depth;
}

// The kernel's squared distance of one pair (squared_distances.hpp): +0.0
// plus the library's square of each difference, in coordinate order; `exact`
// where the exact squares hold (exact_shortcuts_hold), as the kernel decides.
inline double kernel_distance(const double* x, const double* point, int32_t nx, [[maybe_unused]] bool exact) noexcept {
    double d2 = 0.0;
#if QUELVIN_EXACT_SQUARE
    if (exact) {
        for (int32_t k = 0; k < nx; ++k) {
            d2 = add_square_as_library_pow(d2, x[k] - point[k]);
        }
        return d2;
    }
#endif
    for (int32_t k = 0; k < nx; ++k) {
        d2 = d2 + ::pow(x[k] - point[k], 2.0);
    }
    return d2;
}

}  // namespace

struct KdTree::Query {
    const double* x;
    int32_t count;
    Neighbor* found;
    int32_t size;
    bool exact;  // the exact squares hold

    void offer(Neighbor candidate) noexcept {
        if (size < count) {
            found[size++] = candidate;
            std::push_heap(found, found + size, nearer);
        } else if (nearer(candidate, found[0])) {
            // The candidate takes the last one's place at the top and sinks.
            int32_t at = 0;
            for (;;) {
                const int32_t left = 2 * at + 1;
                if (left >= size) {
                    break;
                }
                const int32_t right = left + 1;
                const int32_t child = right < size && nearer(found[left], found[right]) ? right : left;
                if (!nearer(candidate, found[child])) {
                    break;
                }
                found[at] = found[child];
                at = child;
            }
            found[at] = candidate;
        }
    }

    // Whether every point whose distance is at least `bound` comes after the
    // current answer.
    bool excludes(double bound) const noexcept { return size == count && bound > found[0].d2(); }
};

// A box's bound is the sum of the squares of x's distances outside it, shrunk so
// that it stays below the kernel's distance of every point inside: each
// library square is within an ulp of the exact one, the kernel's sum and the
// bound's own rounding add at most an ulp per term, 4 (nx + 1) ulps in all.
// With a great many coordinates that guarantee fades, and no box is skipped.
KdTree::KdTree(const double* xt, int32_t nx, int32_t nt)
    : nx_(nx), nt_(nt), leaf_size_(leaf_size_for(nx)),
      shrink_(nx < (1 << 20) ? 1.0 - 4.0 * (static_cast<double>(nx) + 1.0) * 0x1p-53 : 0.0) {
    const auto n = static_cast<std::size_t>(std::max(nt, 0));
    const auto values = n * static_cast<std::size_t>(std::max(nx, 0));
    points_ = std::make_unique<double[]>(std::max<std::size_t>(values, 1));
    index_ = std::make_unique<int32_t[]>(std::max<std::size_t>(n, 1));
    position_ = std::make_unique<int32_t[]>(std::max<std::size_t>(n, 1));
    const std::size_t nodes = std::size_t{2} << leaf_depth(nt_, leaf_size_);
    split_ = std::make_unique<int32_t[]>(nodes);
    bound_ = std::make_unique<double[]>(nodes);
    boxes_ =
        std::make_unique<double[]>(std::max<std::size_t>(nodes * 2 * static_cast<std::size_t>(std::max(nx, 0)), 1));
    std::copy(xt, xt + values, points_.get());
    std::iota(index_.get(), index_.get() + n, 0);
    if (nt_ > 0 && nx_ > 0) {
        // The rows move with their splits, so that every pass reads them in order.
        Workspace work{std::make_unique<Key[]>(n), std::make_unique<double[]>(values)};
        build(0, 0, nt_, work);
    }
    for (std::size_t r = 0; r < n; ++r) {
        position_[index_[r]] = static_cast<int32_t>(r);
    }
}

// The box of rows first ... end - 1, and the split of the rows at their middle
// along the coordinate of widest spread: the lower half holds the rows that
// come before the middle one by (coordinate, index), NaN coordinates last, the
// upper half the others.
void KdTree::build(int32_t node, int32_t first, int32_t end, Workspace& work) {
    // The node's box: the smallest and largest value of each coordinate, NaN
    // left out (a coordinate that is NaN throughout gives the empty range).
    double* const box = boxes_.get() + static_cast<std::ptrdiff_t>(node) * 2 * nx_;
    std::fill(box, box + nx_, INFINITY);
    std::fill(box + nx_, box + 2 * nx_, -INFINITY);
    for (int32_t r = first; r < end; ++r) {
        const double* row = points_.get() + static_cast<std::ptrdiff_t>(r) * nx_;
        for (int32_t k = 0; k < nx_; ++k) {
            box[k] = row[k] < box[k] ? row[k] : box[k];
            box[nx_ + k] = row[k] > box[nx_ + k] ? row[k] : box[nx_ + k];
        }
    }
    if (end - first <= leaf_size_) {
        return;
    }
    int32_t best = 0;
    double widest = -1.0;
    for (int32_t k = 0; k < nx_; ++k) {
        const double spread = box[nx_ + k] - box[k];
        if (spread > widest) {
            widest = spread;
            best = k;
        }
    }
    split_[node] = best;
    const int32_t count = end - first;
    const int32_t mid = first + count / 2;
    Key* const keys = work.keys.get();
    for (int32_t r = 0; r < count; ++r) {
        const double v = points_[static_cast<std::ptrdiff_t>(first + r) * nx_ + best];
        keys[r] = Key{v, index_[first + r], r};
    }
    std::nth_element(keys, keys + (mid - first), keys + count, [](const Key& a, const Key& b) {
        const bool a_nan = a.value != a.value;
        const bool b_nan = b.value != b.value;
        if (a_nan != b_nan) {
            return b_nan;
        }
        if (!a_nan && a.value != b.value) {
            return a.value < b.value;
        }
        return a.index < b.index;
    });
    bound_[node] = keys[mid - first].value;
    double* const rows = work.rows.get();
    double* const block = points_.get() + static_cast<std::ptrdiff_t>(first) * nx_;
    for (int32_t r = 0; r < count; ++r) {
        const double* from = block + static_cast<std::ptrdiff_t>(keys[r].row) * nx_;
        std::copy(from, from + nx_, rows + static_cast<std::ptrdiff_t>(r) * nx_);
        index_[first + r] = keys[r].index;
    }
    std::copy(rows, rows + static_cast<std::ptrdiff_t>(count) * nx_, block);
    build(2 * node + 1, first, mid, work);
    build(2 * node + 2, mid, end, work);
}

// The sum of the squares of x's distances outside a node's box, shrunk (see
// the constructor). Near the subnormal range the relative argument fails, and
// the bound is 0; a NaN coordinate of x gives NaN, which excludes nothing.
double KdTree::box_bound(int32_t node, const double* x) const noexcept {
    const double* const box = boxes_.get() + static_cast<std::ptrdiff_t>(node) * 2 * nx_;
    double sum = 0.0;
    for (int32_t k = 0; k < nx_; ++k) {
        const double v = x[k];
        double gap = 0.0;
        if (v < box[k]) {
            gap = box[k] - v;
        } else if (v > box[nx_ + k]) {
            gap = v - box[nx_ + k];
        } else if (v != v) {
            return NAN;
        }
        sum = sum + gap * gap;
    }
    return sum < 0x1p-1000 ? 0.0 : sum * shrink_;
}

void KdTree::search(int32_t node, int32_t first, int32_t end, Query& q) const noexcept {
    if (end - first <= leaf_size_) {
        // Plain products first: a point whose sum of them, shrunk as a box's
        // bound, lies beyond the current answer's last is left out without the
        // kernel's exact squares.
        for (int32_t r = first; r < end; ++r) {
            const double* point = points_.get() + static_cast<std::ptrdiff_t>(r) * nx_;
            if (q.size == q.count) {
                double sum = 0.0;
                for (int32_t k = 0; k < nx_; ++k) {
                    const double diff = q.x[k] - point[k];
                    sum = sum + diff * diff;
                }
                if (q.excludes(sum < 0x1p-1000 ? 0.0 : sum * shrink_)) {
                    continue;
                }
            }
            q.offer(Neighbor::of(kernel_distance(q.x, point, nx_, q.exact), index_[r]));
        }
        return;
    }
    const int32_t mid = first + (end - first) / 2;
    // x below the split: the lower half first; else (NaN too) the upper one.
    // The other half is skipped when its box lies beyond the answer so far.
    const bool below = q.x[split_[node]] < bound_[node];
    const int32_t lower = 2 * node + 1;
    const int32_t upper = 2 * node + 2;
    if (below) {
        search(lower, first, mid, q);
        if (!q.excludes(box_bound(upper, q.x))) {
            search(upper, mid, end, q);
        }
    } else {
        search(upper, mid, end, q);
        if (!q.excludes(box_bound(lower, q.x))) {
            search(lower, first, mid, q);
        }
    }
}

int32_t KdTree::nearest(const double* x, int32_t count, Neighbor* found) const noexcept {
    if (count <= 0 || nt_ <= 0) {
        return 0;
    }
    Query q{x, std::min(count, nt_), found, 0, exact_shortcuts_hold()};
    if (nx_ <= 0) {
        // Every distance is +0.0: the lowest indices.
        for (int32_t j = 0; j < nt_; ++j) {
            q.offer(Neighbor::of(0.0, j));
        }
        return q.size;
    }
    search(0, 0, nt_, q);
    return q.size;
}

}  // namespace idw
