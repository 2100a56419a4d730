#include "kd_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <numeric>

#include "kernel/exact_build.hpp"
#include "kernel/lanes.hpp"

#if QUELVIN_EXACT_SQUARE
#include "kernel/squared_distance_paths.hpp"
#endif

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
// The point's coordinates lie `stride` values apart.
inline double kernel_distance(const double* x, const double* point, std::ptrdiff_t stride, int32_t nx,
                              [[maybe_unused]] bool exact) noexcept {
    double d2 = 0.0;
#if QUELVIN_EXACT_SQUARE
    if (exact) {
        for (int32_t k = 0; k < nx; ++k) {
            d2 = add_square_as_library_pow(d2, x[k] - point[k * stride]);
        }
        return d2;
    }
#endif
    for (int32_t k = 0; k < nx; ++k) {
        d2 = d2 + ::pow(x[k] - point[k * stride], 2.0);
    }
    return d2;
}

// Below this a sum of squares says nothing relative (subnormal squares), and
// its bound is 0.
constexpr double kSmallestBound = 0x1p-1000;

// The lanes of a group of four rows that lie within first ... end - 1.
inline int lanes_within(int32_t group, int32_t first, int32_t end) noexcept {
    const int32_t base = group * 4;
    const int low = first > base ? first - base : 0;
    const int high = end - base < 4 ? end - base : 4;
    return (0xF << low) & ~(0xF << high) & 0xF;
}

// A coordinate as an unsigned key that orders as the values do, -0.0 and
// +0.0 alike, NaN after everything.
inline std::uint64_t order_key(double v) noexcept {
    if (v != v) {
        return ~std::uint64_t{0};
    }
    const auto bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
    return bits >> 63 != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Groups of four rows that a leaf spans at most (its first need not start a group).
constexpr int32_t kMostLeafGroups = KdTree::kLargestLeaf / 4 + 2;

// Answers of at most this many points are kept in order as they come (an
// insertion moves fewer of them than a heap's sinking compares, and its
// branches are easier to foresee); larger ones in a heap.
constexpr int32_t kInOrderAnswers = 32;

// Pending subtrees of a search: at most one per level, fewer than 64 levels.
constexpr int kMostLevels = 64;

}  // namespace

struct KdTree::Query {
    const double* x;
    int32_t count;
    Neighbor* found;
    int32_t size;
    bool exact;       // the exact squares hold
    bool in_order;    // found kept in order (few neighbours), else a heap
    LaneVector tail;  // x's last coordinates that fill no whole lane, then zeros

    // The last of the answer so far, once there are count.
    const Neighbor& last() const noexcept { return in_order ? found[count - 1] : found[0]; }

    void offer(Neighbor candidate) noexcept {
        if (in_order) {
            // Insertion from the back: the last one drops out when all are there.
            if (size == count && !nearer(candidate, found[count - 1])) {
                return;
            }
            int32_t at = size < count ? size++ : count - 1;
            for (; at > 0 && nearer(candidate, found[at - 1]); --at) {
                found[at] = found[at - 1];
            }
            found[at] = candidate;
        } else if (size < count) {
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

    bool full() const noexcept { return size == count; }
    // Whether every point whose distance is at least `bound` comes after the
    // current answer.
    bool excludes(double bound) const noexcept { return full() && bound > last().d2(); }
};

// A bound from plain products (a box's, or a point's before its exact squares)
// is their sum, shrunk so that it stays below the kernel's distance of every
// point it bounds: each library square is within an ulp of the exact one, the
// kernel's sum and the bound's own rounding add at most an ulp per term, 4
// (nx + 1) ulps in all. With a great many coordinates that guarantee fades,
// and nothing is skipped.
KdTree::KdTree(const double* xt, int32_t nx, int32_t nt)
    : nx_(nx), nt_(nt), leaf_size_(leaf_size_for(nx)),
      box_width_((std::max<std::ptrdiff_t>(nx, 0) + kLanes - 1) / kLanes * kLanes),
      shrink_(nx < (1 << 20) ? 1.0 - 4.0 * (static_cast<double>(nx) + 1.0) * 0x1p-53 : 0.0) {
    const auto n = static_cast<std::size_t>(std::max(nt, 0));
    const auto columns = static_cast<std::size_t>(std::max(nx, 0));
    const auto values = n * columns;
    const std::size_t groups = (n + 3) / 4;
    // Written before they are read (a padding row's lanes too), so not cleared first.
    lanes_ = std::make_unique_for_overwrite<double[]>(std::max<std::size_t>(groups * 4 * columns, 1));
    index_ = std::make_unique<int32_t[]>(std::max<std::size_t>(n, 1));
    position_ = std::make_unique<int32_t[]>(std::max<std::size_t>(n, 1));
    const std::size_t nodes = std::size_t{2} << leaf_depth(nt_, leaf_size_);
    split_ = std::make_unique_for_overwrite<int32_t[]>(nodes);
    bound_ = std::make_unique_for_overwrite<double[]>(nodes);
    boxes_ = std::make_unique_for_overwrite<double[]>(
        std::max<std::size_t>(nodes * 2 * static_cast<std::size_t>(box_width_), 1));
    std::iota(index_.get(), index_.get() + n, 0);
    std::iota(position_.get(), position_.get() + n, 0);
    if (values == 0) {
        return;
    }
    // The rows move with their splits, so that every pass reads them in order.
    Workspace work{std::make_unique_for_overwrite<double[]>(values), std::make_unique_for_overwrite<Key[]>(n),
                   std::make_unique_for_overwrite<double[]>(values)};
    std::copy(xt, xt + values, work.points.get());
    clear_box(0);
    widen_box(boxes_.get(), work.points.get(), nt_);
    build(0, 0, nt_, work);
    std::fill(lanes_.get() + (groups - 1) * 4 * columns, lanes_.get() + groups * 4 * columns, 0.0);
    const double* points = work.points.get();
    for (std::size_t r = 0; r < n; ++r) {
        position_[index_[r]] = static_cast<int32_t>(r);
        double* lane = lanes_.get() + (r / 4 * columns * 4 + r % 4);
        for (std::size_t k = 0; k < columns; ++k) {
            lane[4 * k] = points[r * columns + k];
        }
    }
}

// A node's box starts empty: every coordinate's range from +inf down to
// -inf, and the coordinates that pad it to whole lanes span everything.
void KdTree::clear_box(int32_t node) noexcept {
    const std::ptrdiff_t width = box_width_;
    double* const box = boxes_.get() + static_cast<std::ptrdiff_t>(node) * 2 * width;
    std::fill(box, box + nx_, INFINITY);
    std::fill(box + nx_, box + width, -INFINITY);
    std::fill(box + width, box + width + nx_, -INFINITY);
    std::fill(box + width + nx_, box + 2 * width, INFINITY);
}

// Widens a box by `count` rows: NaN coordinates are left out, so a
// coordinate that is NaN throughout keeps the empty range.
void KdTree::widen_box(double* __restrict box, const double* __restrict rows, std::ptrdiff_t count) const noexcept {
    const std::ptrdiff_t width = box_width_;
    const std::ptrdiff_t nx = nx_;
    for (std::ptrdiff_t r = 0; r < count; ++r) {
        const double* row = rows + r * nx;
        for (std::ptrdiff_t k = 0; k < nx; ++k) {
            box[k] = row[k] < box[k] ? row[k] : box[k];
            box[width + k] = row[k] > box[width + k] ? row[k] : box[width + k];
        }
    }
}

// The split of rows first ... end - 1, whose box is known, at their middle
// along the coordinate of widest spread: the lower half holds the rows that
// come before the middle one by (coordinate, index), NaN coordinates last, the
// upper half the others. The halves' boxes are taken as their rows move.
void KdTree::build(int32_t node, int32_t first, int32_t end, Workspace& work) {
    if (end - first <= leaf_size_) {
        return;
    }
    double* const points = work.points.get();
    const std::ptrdiff_t width = box_width_;
    const double* const box = boxes_.get() + static_cast<std::ptrdiff_t>(node) * 2 * width;
    int32_t best = 0;
    double widest = -1.0;
    for (int32_t k = 0; k < nx_; ++k) {
        const double spread = box[width + k] - box[k];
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
        const double v = points[static_cast<std::ptrdiff_t>(first + r) * nx_ + best];
        keys[r] = Key{order_key(v), index_[first + r], r};
    }
    std::nth_element(keys, keys + (mid - first), keys + count, [](const Key& a, const Key& b) {
        return a.order < b.order || (a.order == b.order && a.index < b.index);
    });
    bound_[node] = points[static_cast<std::ptrdiff_t>(first + keys[mid - first].row) * nx_ + best];
    const int32_t lower = 2 * node + 1;
    clear_box(lower);
    clear_box(lower + 1);
    double* const lower_box = boxes_.get() + static_cast<std::ptrdiff_t>(lower) * 2 * width;
    double* const upper_box = lower_box + 2 * width;
    double* const rows = work.rows.get();
    const double* const block = points + static_cast<std::ptrdiff_t>(first) * nx_;
    const std::ptrdiff_t nx = nx_;
    for (int32_t r = 0; r < count; ++r) {
        const double* from = block + keys[r].row * nx;
        double* to = rows + r * nx;
        for (std::ptrdiff_t k = 0; k < nx; ++k) {
            to[k] = from[k];
        }
        index_[first + r] = keys[r].index;
    }
    widen_box(lower_box, rows, mid - first);
    widen_box(upper_box, rows + (mid - first) * nx, end - mid);
    std::copy(rows, rows + count * nx, points + first * nx);
    build(lower, first, mid, work);
    build(lower + 1, mid, end, work);
}

// The sum of the squares of x's distances outside a node's box, shrunk (see
// the constructor), a lane of coordinates at a time: any order of the sum
// stays within the shrink. Near the subnormal range the relative argument
// fails, and the bound is 0. Only for an x without NaN (with NaN, every
// distance is NaN and no bound excludes anything).
inline double KdTree::box_bound(int32_t node, const Query& q) const noexcept {
    const std::ptrdiff_t width = box_width_;
    const double* const box = boxes_.get() + static_cast<std::ptrdiff_t>(node) * 2 * width;
    const LaneVector zero = splat<kLanes>(0.0);
    LaneVector sum = zero;
    for (std::ptrdiff_t k = 0; k < width; k += kLanes) {
        const LaneVector v = k + kLanes <= nx_ ? load<kLanes>(q.x + k) : q.tail;
        const LaneVector below = load<kLanes>(box + k) - v;
        const LaneVector above = v - load<kLanes>(box + width + k);
        // A NaN difference (infinities on both sides) counts as no gap.
        const LaneVector gap = (below > zero ? below : zero) + (above > zero ? above : zero);
        sum = sum + gap * gap;
    }
    const double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    return total < kSmallestBound ? 0.0 : total * shrink_;
}

// The rows of a leaf, four at a time: a row whose plain products, shrunk as a
// box's bound, lie beyond the current answer's last is left out without the
// kernel's exact squares.
inline void KdTree::scan(int32_t first, int32_t end, Query& q) const noexcept {
    const auto nx = static_cast<std::ptrdiff_t>(nx_);
    for (int32_t group = first >> 2; group <= (end - 1) >> 2; ++group) {
        const double* block = lanes_.get() + static_cast<std::ptrdiff_t>(group) * nx * 4;
        int open = lanes_within(group, first, end);
        if (q.full()) {
            LaneVector sum = splat<kLanes>(0.0);
            for (std::ptrdiff_t k = 0; k < nx; ++k) {
                const LaneVector diff = splat<kLanes>(q.x[k]) - load<kLanes>(block + 4 * k);
                sum = sum + diff * diff;
            }
            for (int l = 0; l < 4; ++l) {
                if (q.excludes(sum[l] < kSmallestBound ? 0.0 : sum[l] * shrink_)) {
                    open &= ~(1 << l);
                }
            }
        }
        for (int l = 0; l < 4; ++l) {
            if (open >> l & 1) {
                const int32_t row = group * 4 + l;
                q.offer(Neighbor::of(kernel_distance(q.x, block + l, 4, nx_, q.exact), index_[row], row));
            }
        }
    }
}

#if QUELVIN_EXACT_SQUARE
// As scan(), with the kernel's lane helpers for the rows left: where the
// bounds of a row's library squares meet, they are its distance
// (squared_distance_paths.hpp); the others are summed one square at a time.
// The plain products of all the leaf's groups are summed side by side, each
// group's sum in its own chain.
IDW_TARGET_AVX2_FMA inline void KdTree::scan_by_lanes(int32_t first, int32_t end, Query& q) const noexcept {
    using namespace distance_paths;
    const auto nx = static_cast<std::ptrdiff_t>(nx_);
    const int32_t first_group = first >> 2;
    const int32_t groups = ((end - 1) >> 2) - first_group + 1;
    const double* const leaf = lanes_.get() + static_cast<std::ptrdiff_t>(first_group) * nx * 4;
    __m256d bounds[kMostLeafGroups];
    const bool filtered = q.full();
    if (filtered) {
        for (int32_t g = 0; g < groups; ++g) {
            bounds[g] = _mm256_setzero_pd();
        }
        for (std::ptrdiff_t k = 0; k < nx; ++k) {
            const __m256d xk = _mm256_broadcast_sd(q.x + k);
            const double* column = leaf + 4 * k;
            for (int32_t g = 0; g < groups; ++g) {
                const __m256d diff = _mm256_sub_pd(xk, _mm256_loadu_pd(column + g * nx * 4));
                bounds[g] = _mm256_add_pd(bounds[g], _mm256_mul_pd(diff, diff));
            }
        }
        const __m256d shrink = _mm256_set1_pd(shrink_);
        const __m256d smallest = _mm256_set1_pd(kSmallestBound);
        for (int32_t g = 0; g < groups; ++g) {
            const __m256d tiny = _mm256_cmp_pd(bounds[g], smallest, _CMP_LT_OQ);
            bounds[g] = _mm256_andnot_pd(tiny, _mm256_mul_pd(bounds[g], shrink));
        }
    }
    for (int32_t g = 0; g < groups; ++g) {
        const int32_t group = first_group + g;
        int open = lanes_within(group, first, end);
        if (filtered) {
            const __m256d beyond = _mm256_cmp_pd(bounds[g], _mm256_set1_pd(q.last().d2()), _CMP_GT_OQ);
            open &= ~_mm256_movemask_pd(beyond);
            if (open == 0) {
                continue;
            }
        }
        const double* const block = leaf + static_cast<std::ptrdiff_t>(g) * nx * 4;
        Bounds4 s = no_squares();
        __m256i least = no_least();
        for (std::ptrdiff_t k = 0; k < nx; ++k) {
            add_squares(s, least, _mm256_sub_pd(_mm256_broadcast_sd(q.x + k), _mm256_loadu_pd(block + 4 * k)));
        }
        const int settled = _mm256_movemask_pd(_mm256_and_pd(bounds_hold(s, least), bounds_met(s)));
        alignas(32) double low[4];
        _mm256_store_pd(low, s.low);
        for (int l = 0; l < 4; ++l) {
            if (open >> l & 1) {
                const int32_t row = group * 4 + l;
                const double d2 = settled >> l & 1 ? low[l] : kernel_distance(q.x, block + l, 4, nx_, true);
                q.offer(Neighbor::of(d2, index_[row], row));
            }
        }
    }
}
#else
inline void KdTree::scan_by_lanes(int32_t first, int32_t end, Query& q) const noexcept {
    scan(first, end, q);
}
#endif

// Depth first, the half that holds x first (below the split: the lower half;
// else, NaN too, the upper one); the other half waits with its box's bound and
// is skipped when, by its turn, that bound lies beyond the answer so far. The
// bound is taken as the other half is put aside, where nothing waits for it.
// Compiled twice, for any x86-64 and with the vector paths.
template <bool Wide>
[[gnu::always_inline]] inline void KdTree::walk(Query& q) const noexcept {
    struct Pending {
        int32_t node;
        int32_t first;
        int32_t end;
        double bound;
    };
    Pending pending[kMostLevels];
    int depth = 0;
    int32_t node = 0;
    int32_t first = 0;
    int32_t end = nt_;
    for (;;) {
        while (end - first > leaf_size_) {
            const int32_t mid = first + (end - first) / 2;
            const int32_t lower = 2 * node + 1;
            if (q.x[split_[node]] < bound_[node]) {
                pending[depth++] = {lower + 1, mid, end, box_bound(lower + 1, q)};
                node = lower;
                end = mid;
            } else {
                pending[depth++] = {lower, first, mid, box_bound(lower, q)};
                node = lower + 1;
                first = mid;
            }
        }
        if constexpr (Wide) {
            scan_by_lanes(first, end, q);
        } else {
            scan(first, end, q);
        }
        do {
            if (depth == 0) {
                return;
            }
            --depth;
        } while (q.excludes(pending[depth].bound));
        node = pending[depth].node;
        first = pending[depth].first;
        end = pending[depth].end;
    }
}

void KdTree::search(Query& q) const noexcept {
    walk<false>(q);
}

#if QUELVIN_EXACT_SQUARE
IDW_TARGET_AVX2_FMA void KdTree::search_by_lanes(Query& q) const noexcept {
    walk<true>(q);
}
#else
void KdTree::search_by_lanes(Query& q) const noexcept {
    walk<false>(q);
}
#endif

int32_t KdTree::nearest(const double* x, int32_t count, Neighbor* found) const noexcept {
    if (count <= 0 || nt_ <= 0) {
        return 0;
    }
    const bool exact = exact_shortcuts_hold();
    const int32_t wanted = std::min(count, nt_);
    Query q{x, wanted, found, 0, exact, wanted <= kInOrderAnswers, splat<kLanes>(0.0)};
    if (nx_ <= 0) {
        // Every distance is +0.0: the lowest indices.
        for (int32_t j = 0; j < wanted; ++j) {
            found[j] = Neighbor::of(0.0, j, j);
        }
        return wanted;
    }
    for (int32_t k = nx_ / kLanes * kLanes; k < nx_; ++k) {
        q.tail[k % kLanes] = x[k];
    }
    if (exact && exact_vector_shortcuts_hold()) {
        search_by_lanes(q);
    } else {
        search(q);
    }
    if (!q.in_order) {
        std::sort_heap(found, found + q.size, nearer);
    }
    return q.size;
}

}  // namespace idw
