/*
 * Predicts the outputs at one point, and their gradient, from its nearest training points by
 * inverse distance weighting. run() has gather() copy the neighbours out of the tree into the
 * caller's scratch, then takes the kernel's row pass when there are neither sample weights nor a
 * taper, and weighted() otherwise. weighted() works in doubles and, for a scaled model, hands over
 * to extended() when an intermediate value leaves the normal range; both turn to hit_row() when
 * the point lies on a neighbour. scratch_size() and gather() describe one memory layout and must
 * change together.
 */
#include "local_row.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernel/exact_build.hpp"
#include "kernel/raw_weight_powers.hpp"
#include "kernel/row_pass.hpp"
#include "kernel/squared_distances.hpp"

namespace idw {

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
// Up to 32 neighbours gather() sorts by insertion, from 33 on with std::sort.
constexpr int32_t kFewNeighbors = 32;

// Sum that sticks at kMax instead of wrapping. A size too large to represent thus stays huge
// through later additions, where a wrapped one would look like a small, valid scratch.
std::size_t add(std::size_t a, std::size_t b) noexcept {
    return a > kMax - b ? kMax : a + b;
}

// Product that sticks at kMax. A zero factor still gives 0, even against kMax; testing b first
// also keeps the division from meeting 0.
std::size_t mul(std::size_t a, std::size_t b) noexcept {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

// The one place the local model enters the kernel: a single prediction point
// over a contiguous training set, with the kernel's scratch.
std::size_t kernel_row_scratch(int32_t nx, int32_t nt, std::ptrdiff_t ny, double p, bool scaled) noexcept {
    // Only the size is asked for, so no data is passed. The `true` stands where kernel_row()
    // passes whether a gradient is wanted: one size is taken for calls with and without it.
    return RowPass(nullptr, nullptr, nx, nt, ny, p, true, scaled).scratch_size();
}

void kernel_row(const double* xt, const double* yt, int32_t nx, int32_t nt, std::ptrdiff_t ny, double p, bool scaled,
                const double* x, double* scratch, double* prediction, double* gradient) noexcept {
    const RowPass pass(xt, yt, nx, nt, ny, p, gradient != nullptr, scaled);
    RowOutputs out;
    out.prediction = prediction;
    out.gradient = gradient;
    pass.run(x, scratch, out);
}

// s = +0.0 + v[0] + v[1] + ... in index order, as the kernel sums raw weights.
double sum_in_order(const double* v, int32_t count) noexcept {
    double s = 0.0;
    for (int32_t j = 0; j < count; ++j) {
        s = s + v[j];
    }
    return s;
}

bool all_finite(const double* v, std::ptrdiff_t count) noexcept {
    bool finite = true;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        finite = finite && std::isfinite(v[j]);
    }
    return finite;
}

// Compares values, not bits: -0.0 coincides with +0.0, and a NaN coordinate coincides with
// nothing, itself included.
bool coincides(const double* a, const double* b, int32_t count) noexcept {
    for (int32_t k = 0; k < count; ++k) {
        if (!(a[k] == b[k])) {
            return false;
        }
    }
    return true;
}

// Zero passes because a zero sample weight or a neighbour at the taper's radius gives it
// legitimately; subnormal values, which have lost digits, fail along with infinities and NaN.
bool zero_or_normal(double v) noexcept {
    return v == 0.0 || std::isnormal(v);
}

}  // namespace

// The neighbours in increasing index: their coordinates, outputs, sample
// weights and squared distances, and the point the taper reaches zero at.
struct LocalRows::Gathered {
    // The pointers below lead into the caller's scratch and own nothing, so the next gather() on
    // the same scratch overwrites what they show.
    int32_t count;
    const double* xt;   // count rows of nx
    const double* yt;   // count rows of ny
    const double* w;    // count values
    // gather() only sets aside the room for d2, r, c and v; weighted() fills them, and plain()
    // leaves them untouched.
    double* d2;         // count values
    double* r;          // raw weights
    double* c;          // factors of the raw weights' derivatives
    // Written only while the taper is in force; the untapered slope does not read it.
    double* v;          // d^-3 (tapered)
    double* ds;         // nx
    double* acc;        // ny
    double* gacc;       // nx * ny
    double* kernel;     // the kernel row's scratch
    long double* wide;  // the extended rows' scratch
    double r2;          // squared distance of the (k+1)-th point, or +inf
    const double* far;  // its coordinates, or null
};

// The count is held within 1 and the tree's size: k = 0 acts as 1, k = 10 over 4 points gives 4,
// and an empty tree gives 0, which run() answers by itself.
LocalRows::LocalRows(const LocalModel& model) noexcept
    : m_(model), nx_(model.tree->dimensions()), nt_(model.tree->size()),
      count_(std::min(std::max(model.k, 1), std::max(model.tree->size(), 0))), tapered_(model.taper) {}

// The layout of gather(): found (count + 1 neighbours, two doubles each), their
// indices in increasing order (room of count + 1 doubles), the coordinates of
// the (k+1)-th point, the gathered coordinates, outputs and weights, six
// arrays of count values, ds, acc, gacc, the kernel's scratch, then the
// extended scratch (3 count + nx + ny + nx ny long doubles, two doubles each,
// aligned to 16 bytes).
std::size_t LocalRows::scratch_size() const noexcept {
    const auto n = static_cast<std::size_t>(count_);
    const auto nx = static_cast<std::size_t>(nx_);
    const auto ny = static_cast<std::size_t>(m_.ny);
    // Three doubles per entry of count + 1: two for a Neighbor of 16 bytes, one as room for its
    // index.
    std::size_t size = add(mul(3, add(n, 1)), nx);
    // The 5 stands for the arrays w, d2, r, c and v, one value per neighbour each.
    size = add(size, mul(n, add(add(nx, ny), 5)));
    size = add(size, add(add(nx, ny), mul(nx, ny)));
    size = add(size, kernel_row_scratch(nx_, count_, m_.ny, m_.p, m_.scaled));
    const std::size_t wide = add(add(mul(3, n), add(nx, ny)), mul(nx, ny));
    // The two extra doubles give gather() space to move the extended scratch up to a multiple of
    // 16 bytes, a shift of at most 15.
    return add(size, add(mul(2, wide), 2));
}

// Carves the scratch in the order that scratch_size() adds it up and fills the neighbours' part.
// With n = 4 and nx = 2, `found` starts at double 0, `order` at 10, `far` at 15 and the gathered
// coordinates at 17.
LocalRows::Gathered LocalRows::gather(const double* x, double* scratch) const noexcept {
    const int32_t n = count_;
    const auto nx = static_cast<std::ptrdiff_t>(nx_);
    const std::ptrdiff_t ny = m_.ny;
    auto* found = reinterpret_cast<Neighbor*>(scratch);
    auto* order = reinterpret_cast<int32_t*>(scratch + 2 * (static_cast<std::ptrdiff_t>(n) + 1));
    double* far = scratch + 3 * (static_cast<std::ptrdiff_t>(n) + 1);
    double* next = far + nx;
    Gathered g{};
    g.count = n;
    g.r2 = INFINITY;
    g.far = nullptr;
    if (n < nt_) {
        // The taper needs one point more than it weighs: the (k+1)-th gives the radius where the
        // weights reach zero. It is the last of the answer, so it must be taken off before the
        // sort by index mixes it in.
        const int32_t asked = tapered_ ? n + 1 : n;
        int32_t got = m_.tree->nearest(x, asked, found);
        if (tapered_ && got == asked) {
            --got;
            g.r2 = found[got].d2();
            m_.tree->copy_point(found[got].row, far);
            g.far = far;
        }
        // In increasing index: by insertion where they are few.
        const auto by_index = [](const Neighbor& a, const Neighbor& b) {
            return a.index < b.index;
        };
        // The tree answers by distance, but the sums downstream run by training index, so their
        // rounding does not depend on the order of the distances. Indices are distinct, so both
        // sorts give the same result.
        if (got > kFewNeighbors) {
            std::sort(found, found + got, by_index);
        } else {
            for (int32_t j = 1; j < got; ++j) {
                const Neighbor moving = found[j];
                int32_t at = j;
                for (; at > 0 && by_index(moving, found[at - 1]); --at) {
                    found[at] = found[at - 1];
                }
                found[at] = moving;
            }
        }
    } else {
        // Every training point takes part, so the tree is not searched. The key 0 is only a
        // filler: weighted() takes the distances anew from the coordinates. r2 stays infinite and
        // `far` null.
        for (int32_t j = 0; j < n; ++j) {
            found[j] = Neighbor{0, j, m_.tree->row_of(j)};
        }
    }
    double* lx = next;
    double* ly = lx + n * nx;
    double* lw = ly + n * ny;
    for (int32_t j = 0; j < n; ++j) {
        const int32_t index = found[j].index;
        order[j] = index;
        m_.tree->copy_point(found[j].row, lx + j * nx);
        const double* y = m_.yt + static_cast<std::ptrdiff_t>(index) * ny;
        std::copy(y, y + ny, ly + j * ny);
        // A model without sample weights gets ones, so that weighted() needs no separate case for
        // a taper alone.
        lw[j] = m_.weights == nullptr ? 1.0 : m_.weights[index];
    }
    g.xt = lx;
    g.yt = ly;
    g.w = lw;
    g.d2 = lw + n;
    g.r = g.d2 + n;
    g.c = g.r + n;
    g.v = g.c + n;
    g.ds = g.v + n;
    g.acc = g.ds + nx;
    g.gacc = g.acc + ny;
    g.kernel = g.gacc + nx * ny;
    // The arguments must match those in scratch_size(), or the extended scratch would start
    // elsewhere than was counted.
    double* end = g.kernel + kernel_row_scratch(nx_, n, ny, m_.p, m_.scaled);
    const auto address = reinterpret_cast<std::uintptr_t>(end);
    g.wide = reinterpret_cast<long double*>((address + 15) & ~std::uintptr_t{15});
    return g;
}

// Reads the indices back from where gather() put `order`, since Gathered does not carry that
// pointer; the offset must stay the same in both. `index` needs room for count_ entries.
int32_t LocalRows::neighbors(const double* x, double* scratch, int32_t* index) const noexcept {
    const Gathered g = gather(x, scratch);
    const auto* order = reinterpret_cast<const int32_t*>(scratch + 2 * (static_cast<std::ptrdiff_t>(count_) + 1));
    std::copy(order, order + g.count, index);
    return g.count;
}

// Either output may be null and is then not computed. The gradient holds nx rows of ny values, the
// derivative of output c along coordinate k at k * ny + c.
void LocalRows::run(const double* x, double* scratch, double* prediction, double* gradient) const noexcept {
    if (count_ <= 0) {
        // No training point: the sums of nothing.
        for (std::ptrdiff_t c = 0; prediction != nullptr && c < m_.ny; ++c) {
            prediction[c] = 0.0;
        }
        for (std::ptrdiff_t c = 0; gradient != nullptr && c < nx_ * m_.ny; ++c) {
            gradient[c] = 0.0;
        }
        return;
    }
    const Gathered g = gather(x, scratch);
    if (m_.weights == nullptr && !m_.taper) {
        plain(g, x, prediction, gradient);
    } else {
        weighted(g, x, prediction, gradient);
    }
}

void LocalRows::plain(const Gathered& g, const double* x, double* prediction, double* gradient) const noexcept {
    kernel_row(g.xt, g.yt, nx_, g.count, m_.ny, m_.p, m_.scaled, x, g.kernel, prediction, gradient);
}

// As the kernel's hit rows: the products are formed and added, so that a
// non-finite output shows as it would in the sums.
void LocalRows::hit_row(const Gathered& g, int32_t hit, double* prediction, double* gradient) const noexcept {
    const std::ptrdiff_t ny = m_.ny;
    if (prediction != nullptr) {
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            g.acc[c] = 0.0;
        }
        for (int32_t j = 0; j < g.count; ++j) {
            const double q = j == hit ? 1.0 : 0.0;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                g.acc[c] = g.acc[c] + q * g.yt[j * ny + c];
            }
        }
        std::copy(g.acc, g.acc + ny, prediction);
    }
    if (gradient != nullptr) {
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            g.acc[c] = 0.0;
        }
        for (int32_t j = 0; j < g.count; ++j) {
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                // Zero for a finite output, NaN for an infinite or NaN one. The sums do not depend
                // on the coordinate, so one row is copied to all nx of them.
                g.acc[c] = g.acc[c] + 0.0 * g.yt[j * ny + c];
            }
        }
        for (int32_t k = 0; k < nx_; ++k) {
            std::copy(g.acc, g.acc + ny, gradient + k * ny);
        }
    }
}

// Forms raw weights r_j, divides them by their sum and applies the quotient rule for the gradient,
// all in doubles. `normal` records along the way whether each checked value kept its full
// precision; the results are written either way and replaced by extended() at the end if it did
// not.
void LocalRows::weighted(const Gathered& g, const double* x, double* prediction, double* gradient) const noexcept {
    const int32_t n = g.count;
    const auto nx = static_cast<std::ptrdiff_t>(nx_);
    const std::ptrdiff_t ny = m_.ny;
    squared_distances(x, g.xt, nx_, n, g.d2);
    const int32_t hit = exact_hit(g.d2, n);
    const bool finite_point = all_finite(x, nx);
    if (hit >= 0) {
        // A difference of 1e-200 squares to 1e-400, which a double rounds to 0, so a zero distance
        // alone does not prove that the points are equal; the coordinates do.
        if (m_.scaled && finite_point && !coincides(x, g.xt + hit * nx, nx_)) {
            extended(g, x, prediction, gradient);  // a hit only because the squares underflowed
        } else {
            hit_row(g, hit, prediction, gradient);
        }
        return;
    }
    const RawWeightPowers powers(m_.p);
    const double e = powers.exponent();
    const double p = m_.p;
    // Without a next point the radius is infinite, and the tapered weight reduces to w d^-p.
    const double inv_r = g.r2 == INFINITY ? 0.0 : 1.0 / std::sqrt(g.r2);
    bool taper = m_.taper;
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t j = 0; j < n; ++j) {
            if (taper) {
                const double d = std::sqrt(g.d2[j]);
                // With d = 1, R = 2, p = 2 and w = 1: a = 0.5, r = 0.25, c = 1 and v = 1. A NaN
                // distance stays NaN here, since std::max returns its first argument when the
                // comparison fails.
                const double a = std::max(1.0 / d - inv_r, 0.0);
                g.r[j] = g.w[j] * ::pow(a, p);
                // At a = 0 the power p - 1 would be infinite for p < 1, so the factor is set to 0
                // there.
                g.c[j] = a > 0.0 ? g.w[j] * (p * ::pow(a, p - 1.0)) : 0.0;
                g.v[j] = 1.0 / (d * g.d2[j]);
            } else {
                g.r[j] = g.w[j] * powers.weight(g.d2[j]);
                g.c[j] = g.w[j] * (powers.slope(g.d2[j]) * e);
            }
        }
        // Every neighbour at the taper's distance (ties with the next point):
        // the untapered weights of the same neighbours.
        if (taper && sum_in_order(g.r, n) == 0.0) {
            // The second pass refills r and c without the taper; as `taper` is then false, it
            // cannot ask for a third. The slopes below read the same flag, so they match the
            // weights in use.
            taper = false;
            continue;
        }
        break;
    }
    const double s = sum_in_order(g.r, n);
    bool normal = std::isnormal(s);
    for (int32_t j = 0; j < n; ++j) {
        normal = normal && zero_or_normal(g.r[j]);
    }
    if (prediction != nullptr) {
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            g.acc[c] = 0.0;
        }
        for (int32_t j = 0; j < n; ++j) {
            const double q = g.r[j] / s;
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                g.acc[c] = g.acc[c] + q * g.yt[j * ny + c];
            }
        }
        std::copy(g.acc, g.acc + ny, prediction);
        normal = normal && all_finite(prediction, ny);
    }
    if (gradient != nullptr) {
        // d r_j / d x_k = c_j * (diff + diff) untapered; tapered
        // c_j * (-(x_k - t_jk) d_j^-3 + (x_k - f_k) R^-3), f the (k+1)-th point.
        const double v_far = inv_r * inv_r * inv_r;
        const auto slope = [&](int32_t j, std::ptrdiff_t k) {
            const double diff = x[k] - g.xt[j * nx + k];
            if (!taper) {
                return g.c[j] * (diff + diff);
            }
            const double toward_far = g.far == nullptr ? 0.0 : (x[k] - g.far[k]) * v_far;
            return g.c[j] * (toward_far - diff * g.v[j]);
        };
        for (std::ptrdiff_t k = 0; k < nx; ++k) {
            g.ds[k] = 0.0;
        }
        // The slopes' sum over all neighbours has to be complete before the first entry below uses
        // it.
        for (int32_t j = 0; j < n; ++j) {
            for (std::ptrdiff_t k = 0; k < nx; ++k) {
                g.ds[k] = g.ds[k] + slope(j, k);
            }
        }
        const double sq = square_as_pow(s);
        for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
            g.gacc[kc] = 0.0;
        }
        for (int32_t j = 0; j < n; ++j) {
            normal = normal && std::isfinite(g.c[j]);
            for (std::ptrdiff_t k = 0; k < nx; ++k) {
                // Quotient rule for r_j / s. With r = 1 and 3, s = 4 and slopes 2 and 0, ds is 2
                // and the entries are (8 - 2) / 16 = 0.375 and (0 - 6) / 16 = -0.375: they cancel,
                // as the shares always add up to 1.
                const double entry = (s * slope(j, k) - g.ds[k] * g.r[j]) / sq;
                for (std::ptrdiff_t c = 0; c < ny; ++c) {
                    g.gacc[k * ny + c] = g.gacc[k * ny + c] + entry * g.yt[j * ny + c];
                }
            }
        }
        std::copy(g.gacc, g.gacc + nx * ny, gradient);
        // The square can leave the range while s itself is normal: s = 1e-200 gives 0, hence its
        // own test.
        normal = normal && std::isnormal(sq) && all_finite(g.ds, nx) && all_finite(gradient, nx * ny);
    }
    // Extended precision is tried only where finite inputs could be rescued; otherwise the values
    // already written stand, NaN and infinities included.
    if (!normal && m_.scaled && finite_point && all_finite(g.w, n)) {
        extended(g, x, prediction, gradient);
    }
}

// In extended precision, relative to the largest raw weight: log r_j =
// log w_j + log(pow), u_j = exp(log r_j - max), q_j = u_j / sum(u), and
// dq_j/dx_k = q_j (l_jk - L_k) with l_jk = d log r_j / d x_k, L_k = sum q_i l_ik.
void LocalRows::extended(const Gathered& g, const double* x, double* prediction, double* gradient) const noexcept {
    using ld = long double;
    const int32_t n = g.count;
    const auto nx = static_cast<std::ptrdiff_t>(nx_);
    const std::ptrdiff_t ny = m_.ny;
    // The pieces add up to 3 n + nx + ny + nx ny, the count of long doubles that scratch_size()
    // reserves.
    ld* const q = g.wide;
    ld* const d2 = q + n;
    ld* const a = d2 + n;
    ld* const big_l = a + n;
    ld* const acc = big_l + nx;
    ld* const gacc = acc + ny;
    const auto distance = [&](const double* t) {
        ld sum = 0.0L;
        for (std::ptrdiff_t k = 0; k < nx; ++k) {
            const ld diff = static_cast<ld>(x[k]) - static_cast<ld>(t[k]);
            sum += diff * diff;
        }
        return sum;
    };
    for (int32_t j = 0; j < n; ++j) {
        // Taken from the coordinates again, because the doubles in g.d2 may already have
        // underflowed. Only a distance that is zero here too counts as a hit.
        d2[j] = distance(g.xt + j * nx);
        if (d2[j] == 0.0L) {
            hit_row(g, j, prediction, gradient);
            return;
        }
    }
    const ld p = m_.p;
    const ld e = -p / 2.0L;
    const ld inv_r = g.far == nullptr ? 0.0L : 1.0L / std::sqrt(distance(g.far));
    bool taper = m_.taper;
    ld top = -INFINITY;
    for (int pass = 0; pass < 2; ++pass) {
        top = -INFINITY;
        for (int32_t j = 0; j < n; ++j) {
            ld log_r = -INFINITY;
            // Other weights have no logarithm to take; they keep -inf, which becomes a share of 0.
            // a[j] is then left unset.
            if (g.w[j] > 0.0) {
                if (taper) {
                    a[j] = 1.0L / std::sqrt(d2[j]) - inv_r;
                    log_r = a[j] > 0.0L ? std::log(static_cast<ld>(g.w[j])) + p * std::log(a[j]) : -INFINITY;
                } else {
                    log_r = std::log(static_cast<ld>(g.w[j])) + e * std::log(d2[j]);
                }
            }
            q[j] = log_r;
            top = std::max(top, log_r);
        }
        if (taper && top == -INFINITY) {
            taper = false;
            continue;
        }
        break;
    }
    ld s = 0.0L;
    for (int32_t j = 0; j < n; ++j) {
        // The largest weight becomes exp(0) = 1, so s is at least 1 once any weight is positive.
        // Logarithms of -20000 and -20001 give 1 and 0.368, hence shares 0.731 and 0.269. The test
        // for -inf comes first because -inf minus a `top` of -inf would be NaN.
        q[j] = q[j] == -INFINITY ? 0.0L : std::exp(q[j] - top);
        s += q[j];
    }
    for (int32_t j = 0; j < n; ++j) {
        q[j] /= s;
    }
    if (prediction != nullptr) {
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            acc[c] = 0.0L;
        }
        for (int32_t j = 0; j < n; ++j) {
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                acc[c] += q[j] * g.yt[j * ny + c];
            }
        }
        for (std::ptrdiff_t c = 0; c < ny; ++c) {
            prediction[c] = static_cast<double>(acc[c]);
        }
    }
    if (gradient == nullptr) {
        return;
    }
    const ld v_far = inv_r * inv_r * inv_r;
    const auto log_slope = [&](int32_t j, std::ptrdiff_t k) -> ld {
        const ld diff = static_cast<ld>(x[k]) - static_cast<ld>(g.xt[j * nx + k]);
        if (!taper) {
            // Derivative of e log d2. For p = 2 and a single coordinate with a difference of 3: -1
            // * 2 * 3 / 9 = -0.667.
            return e * 2.0L * diff / d2[j];
        }
        const ld toward_far = g.far == nullptr ? 0.0L : (static_cast<ld>(x[k]) - g.far[k]) * v_far;
        const ld d3 = d2[j] * std::sqrt(d2[j]);
        // Derivative of p log a, where a = 1/d - 1/R and both distances move with x. It divides by
        // a[j], so callers skip neighbours with a zero share, whose a[j] may be unset or not
        // positive.
        return p * (toward_far - diff / d3) / a[j];
    };
    // L_k, the mean of the log slopes weighted by the shares, must be finished before the loop
    // below subtracts it.
    for (std::ptrdiff_t k = 0; k < nx; ++k) {
        big_l[k] = 0.0L;
        for (int32_t j = 0; j < n; ++j) {
            if (q[j] != 0.0L) {
                big_l[k] += q[j] * log_slope(j, k);
            }
        }
    }
    for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
        gacc[kc] = 0.0L;
    }
    for (int32_t j = 0; j < n; ++j) {
        if (q[j] == 0.0L) {
            continue;
        }
        for (std::ptrdiff_t k = 0; k < nx; ++k) {
            // The example of weighted() again: shares 0.25 and 0.75 with log slopes 2 and 0 give L
            // = 0.5, so dq is 0.25 * 1.5 = 0.375 and 0.75 * -0.5 = -0.375. No raw weight or square
            // of s appears, so neither can overflow here.
            const ld dq = q[j] * (log_slope(j, k) - big_l[k]);
            for (std::ptrdiff_t c = 0; c < ny; ++c) {
                gacc[k * ny + c] += dq * g.yt[j * ny + c];
            }
        }
    }
    for (std::ptrdiff_t kc = 0; kc < nx * ny; ++kc) {
        gradient[kc] = static_cast<double>(gacc[kc]);
    }
}

}  // namespace idw
