#include "kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kernel/squared_distances.hpp"

namespace idw {

namespace {

// The depth below which every range of a tree over n points fits a leaf: each
// split halves a range, the larger half holding ceil(size / 2) points.
int32_t leaf_depth(int32_t n) noexcept {
    int32_t depth = 0;
    int64_t size = n;
    while (size > KdTree::kLeafSize) {
        size = (size + 1) / 2;
        ++depth;
    }
    return depth;
}

// A lower bound of the squared distance along one coordinate, below the
// library's square of diff and so below the kernel's distance of any point on
// the other side of a split: pow(d, 2.0) is within an ulp of d^2, and the
// rounded d * d within half an ulp, so shrinking it by 2^-50 covers both. Near
// the subnormal range the relative argument fails, and the bound is 0.
double plane_bound(double diff) noexcept {
    const double sq = diff * diff;
    return sq < 0x1p-1000 ? 0.0 : sq * (1.0 - 0x1p-50);
}

}  // namespace

struct KdTree::Query {
    const double* x;
    int32_t count;
    Neighbor* found;
    int32_t size;
    double d2[kLeafSize];

    void offer(Neighbor candidate) noexcept {
        if (size < count) {
            found[size++] = candidate;
            std::push_heap(found, found + size, nearer);
        } else if (nearer(candidate, found[0])) {
            std::pop_heap(found, found + size, nearer);
            found[size - 1] = candidate;
            std::push_heap(found, found + size, nearer);
        }
    }

    // Whether every point whose distance is at least `bound` comes after the
    // current answer.
    bool excludes(double bound) const noexcept {
        return size == count && found[0].d2 == found[0].d2 && bound > found[0].d2;
    }
};

KdTree::KdTree(const double* xt, int32_t nx, int32_t nt) : nx_(nx), nt_(nt) {
    const auto n = static_cast<std::size_t>(std::max(nt, 0));
    const auto values = n * static_cast<std::size_t>(std::max(nx, 0));
    points_ = std::make_unique<double[]>(std::max<std::size_t>(values, 1));
    index_ = std::make_unique<int32_t[]>(std::max<std::size_t>(n, 1));
    position_ = std::make_unique<int32_t[]>(std::max<std::size_t>(n, 1));
    const std::size_t nodes = std::size_t{2} << leaf_depth(nt_);
    split_ = std::make_unique<int32_t[]>(nodes);
    bound_ = std::make_unique<double[]>(nodes);
    std::iota(index_.get(), index_.get() + n, 0);
    if (nt_ > 0 && nx_ > 0) {
        build(0, 0, nt_, index_.get(), xt);
    }
    for (std::size_t r = 0; r < n; ++r) {
        const double* from = xt + static_cast<std::ptrdiff_t>(index_[r]) * nx_;
        std::copy(from, from + nx_, points_.get() + static_cast<std::ptrdiff_t>(r) * nx_);
        position_[index_[r]] = static_cast<int32_t>(r);
    }
}

// Splits order[first ... end) at its middle along the coordinate of widest
// spread: the lower half holds the points that come before the middle one by
// (coordinate, index), NaN coordinates last, the upper half the others.
void KdTree::build(int32_t node, int32_t first, int32_t end, int32_t* order, const double* xt) {
    if (end - first <= kLeafSize) {
        return;
    }
    int32_t best = 0;
    double widest = -1.0;
    for (int32_t k = 0; k < nx_; ++k) {
        double low = INFINITY;
        double high = -INFINITY;
        for (int32_t r = first; r < end; ++r) {
            const double v = xt[static_cast<std::ptrdiff_t>(order[r]) * nx_ + k];
            low = v < low ? v : low;
            high = v > high ? v : high;
        }
        const double spread = high - low;
        if (spread > widest) {
            widest = spread;
            best = k;
        }
    }
    split_[node] = best;
    const int32_t mid = first + (end - first) / 2;
    const auto key_before = [xt, nx = nx_, best](int32_t a, int32_t b) {
        const double va = xt[static_cast<std::ptrdiff_t>(a) * nx + best];
        const double vb = xt[static_cast<std::ptrdiff_t>(b) * nx + best];
        const bool a_nan = va != va;
        const bool b_nan = vb != vb;
        if (a_nan != b_nan) {
            return b_nan;
        }
        if (!a_nan && va != vb) {
            return va < vb;
        }
        return a < b;
    };
    std::nth_element(order + first, order + mid, order + end, key_before);
    // Read now: the upper half's own splits move another point to its front.
    bound_[node] = xt[static_cast<std::ptrdiff_t>(order[mid]) * nx_ + best];
    build(2 * node + 1, first, mid, order, xt);
    build(2 * node + 2, mid, end, order, xt);
}

void KdTree::search(int32_t node, int32_t first, int32_t end, Query& q) const noexcept {
    if (end - first <= kLeafSize) {
        const int32_t count = end - first;
        squared_distances(q.x, points_.get() + static_cast<std::ptrdiff_t>(first) * nx_, nx_, count, q.d2);
        for (int32_t r = 0; r < count; ++r) {
            q.offer(Neighbor{q.d2[r], index_[first + r]});
        }
        return;
    }
    const int32_t mid = first + (end - first) / 2;
    const double diff = q.x[split_[node]] - bound_[node];
    if (diff < 0.0) {
        search(2 * node + 1, first, mid, q);
        if (!q.excludes(plane_bound(diff))) {
            search(2 * node + 2, mid, end, q);
        }
    } else {
        search(2 * node + 2, mid, end, q);
        // A NaN difference gives a NaN bound, which excludes nothing.
        if (!q.excludes(diff == diff ? plane_bound(diff) : NAN)) {
            search(2 * node + 1, first, mid, q);
        }
    }
}

int32_t KdTree::nearest(const double* x, int32_t count, Neighbor* found) const noexcept {
    if (count <= 0 || nt_ <= 0) {
        return 0;
    }
    Query q{x, std::min(count, nt_), found, 0, {}};
    if (nx_ <= 0) {
        // Every distance is +0.0: the lowest indices.
        for (int32_t j = 0; j < nt_; ++j) {
            q.offer(Neighbor{0.0, j});
        }
        return q.size;
    }
    search(0, 0, nt_, q);
    return q.size;
}

}  // namespace idw
