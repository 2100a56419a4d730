// The lanes of the row arithmetic: one row (a double) or kLanes rows side by
// side (a vector of doubles, one per row). Every operation on a vector is the
// IEEE operation of each lane on its own, so a lane's values are those of the
// one-row code (no contraction: the kernel is compiled with -ffp-contract=off).
#pragma once

#include <type_traits>

namespace idw {

// Rows that share one pass over the training points.
constexpr int kLanes = 4;

typedef double LaneVector __attribute__((vector_size(kLanes * sizeof(double))));

template <int L>
    requires(L == 1 || L == kLanes)
using Lane = std::conditional_t<L == 1, double, LaneVector>;

template <int L>
inline Lane<L> load(const double* p) noexcept {
    Lane<L> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <int L>
inline void store(double* p, Lane<L> v) noexcept {
    __builtin_memcpy(p, &v, sizeof v);
}

template <int L>
inline Lane<L> splat(double v) noexcept {
    if constexpr (L == 1) {
        return v;
    } else {
        // Not {} + v, which would turn -0.0 into +0.0.
        static_assert(kLanes == 4);
        return LaneVector{v, v, v, v};
    }
}

template <int L>
inline double lane_of(Lane<L> v, int l) noexcept {
    if constexpr (L == 1) {
        static_cast<void>(l);
        return v;
    } else {
        return v[l];
    }
}

}  // namespace idw
