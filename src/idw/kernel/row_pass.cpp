#include "row_pass.hpp"

#include <algorithm>
#include <cstdint>

#include "cache_size.hpp"
#include "range_watch.hpp"
#include "row_lanes.hpp"
#include "saturating.hpp"
#include "scaled_row.hpp"
#include "squared_distances.hpp"
#include "weight_rows.hpp"

namespace idw {

namespace {

// Training points of a block: their coordinates and outputs, their squared
// distances from the rows of a group, one row's powers and the group's
// interleaved powers take at most half of a core's second-level cache, so
// that the second pass over a block finds it there; no fewer than
// kSmallestBlock points, so that a block's fixed costs stay small.
constexpr std::size_t kSmallestBlock = 256;

int32_t block_for_cache(int32_t nx, int32_t nt, std::ptrdiff_t ny, bool slopes) noexcept {
    const std::size_t powers = slopes ? 2 : 1;
    const std::size_t per_point = sizeof(double) * (static_cast<std::size_t>(nx) + static_cast<std::size_t>(ny) +
                                                    kLanes + powers + kLanes * powers);
    const std::size_t points = std::max(kSmallestBlock, second_level_cache_bytes() / 2 / per_point);
    return nt < 1 ? 1 : static_cast<int32_t>(std::min<std::size_t>(points, static_cast<std::size_t>(nt)));
}

// The training points of a span, as a set of their own.
TrainingSet part_of(const TrainingSet& set, row_arithmetic::Span span) noexcept {
    const auto begin = static_cast<std::ptrdiff_t>(span.begin);
    return {set.xt + begin * set.nx,
            set.yt != nullptr ? set.yt + begin * set.ny : nullptr,
            set.nx,
            span.end - span.begin,
            set.ny,
            set.p};
}

}  // namespace

RowPass::RowPass(const double* xt, const double* yt, int32_t nx, int32_t nt, std::ptrdiff_t ny, double p,
                 bool needs_slopes, bool scaled) noexcept
    : set_{xt, yt, nx, nt, ny, p}, powers_(p), needs_slopes_(needs_slopes), scaled_(scaled),
      block_(block_for_cache(nx, nt, ny, needs_slopes)), shared_cache_(last_level_cache()) {}

namespace {

constexpr std::size_t kDoublesPerLongDouble = sizeof(long double) / sizeof(double);
static_assert(sizeof(long double) % sizeof(double) == 0 && alignof(long double) <= kLanes * sizeof(double));

// Doubles rounded up to whole vectors, so that the area after them stays aligned.
std::size_t whole_vectors(std::size_t doubles) noexcept {
    return saturating_mul(kLanes, doubles / kLanes + (doubles % kLanes != 0 ? 1 : 0));
}

// The doubles of each area of a thread's scratch (RowPass::Areas), in the
// order they lie in. The kept values are the only ones that grow with the
// training points: a group's lanes need them until their second pass is done,
// and the rows done again one at a time after it (hits, watched and scaled
// rows) need no more than that: their own raw weights and slopes, or a scaled
// row's squared distances and weights in long doubles.
struct AreaSizes {
    std::size_t scaled_sums;
    std::size_t lane_sums;
    std::size_t row_sums;
    std::size_t kept;
    std::size_t block;
    std::size_t staging;
};

AreaSizes area_sizes(const TrainingSet& set, bool slopes, bool scaled, int32_t block) noexcept {
    const auto unx = static_cast<std::size_t>(set.nx);
    const auto unt = static_cast<std::size_t>(set.nt);
    const auto uny = static_cast<std::size_t>(set.ny);
    const std::size_t powers = slopes ? 2 : 1;
    AreaSizes sizes{};
    if (scaled) {
        sizes.scaled_sums =
            whole_vectors(saturating_mul(kDoublesPerLongDouble, scaled_sums_size(set.nx, set.ny, slopes)));
    }
    sizes.lane_sums = lane_sums_size(set.nx, set.ny, slopes);
    sizes.row_sums = whole_vectors(saturating_add(saturating_add(unx, uny), slopes ? saturating_mul(unx, uny) : 0));
    const std::size_t lanes = saturating_mul(kLanes * powers, unt);
    const std::size_t one_row = saturating_mul(scaled ? 2 * kDoublesPerLongDouble : powers, unt);
    sizes.kept = whole_vectors(std::max(lanes, one_row));
    sizes.block = saturating_mul(kLanes * powers, static_cast<std::size_t>(block));
    sizes.staging = sizes.block;
    return sizes;
}

}  // namespace

// The areas one after the other, with room to align the first to a vector.
std::size_t RowPass::scratch_size() const noexcept {
    const AreaSizes sizes = area_sizes(set_, needs_slopes_, scaled_, block_);
    std::size_t size = saturating_add(kLanes, sizes.scaled_sums);
    size = saturating_add(size, sizes.lane_sums);
    size = saturating_add(size, sizes.row_sums);
    size = saturating_add(size, sizes.kept);
    size = saturating_add(size, sizes.block);
    return saturating_add(size, sizes.staging);
}

RowPass::Areas RowPass::areas(double* scratch) const noexcept {
    constexpr std::uintptr_t kVectorBytes = kLanes * sizeof(double);
    const AreaSizes sizes = area_sizes(set_, needs_slopes_, scaled_, block_);
    const auto address = reinterpret_cast<std::uintptr_t>(scratch);
    double* const base = scratch + ((kVectorBytes - address % kVectorBytes) % kVectorBytes) / sizeof(double);
    Areas a;
    a.scaled_sums = reinterpret_cast<long double*>(base);
    a.lane_sums = base + sizes.scaled_sums;
    a.row_sums = a.lane_sums + sizes.lane_sums;
    a.kept = a.row_sums + sizes.row_sums;
    a.block = a.kept + sizes.kept;
    a.staging = a.block + sizes.block;
    return a;
}

RowScratch RowPass::row_scratch_in(const Areas& a) const noexcept {
    return {a.kept, a.kept + set_.nt, a.row_sums, a.row_sums + set_.nx, a.row_sums + set_.nx + set_.ny};
}

void RowPass::run_one(const double* x, double* scratch, const RowOutputs& out) const noexcept {
    compute_row(set_, powers_, x, row_scratch_in(areas(scratch)), out);
}

void RowPass::run(const double* x, double* scratch, const RowOutputs& out) const noexcept {
    if (scaled_) {
        run_checked(x, scratch, out);
    } else {
        run_one(x, scratch, out);
    }
}

// Rows group ... group + count - 1 (count up to kLanes), a lane each, in two
// passes over the blocks of training points: the squared distances, the hit
// test, the powers (kept in the lanes) and the sums first, then the weights,
// the derivatives and their products. An unused lane computes on the first
// lane's data and writes nothing; a row with a hit computes like the others
// and then takes hit_row(). Scaled: a group whose powers are not all normal,
// or whose sums and products raised a range flag, is done again row by row,
// watched. Those rows come after both passes, when the lanes' kept values are
// no longer needed, and take their place.
bool RowPass::run_group(const double* x, std::ptrdiff_t group, int count, double* scratch, const BatchResults& out,
                        bool stream, const std::atomic<bool>* stop) const noexcept {
    using row_arithmetic::Span;
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    const auto nx = static_cast<std::ptrdiff_t>(set_.nx);
    const std::ptrdiff_t ny = set_.ny;
    const bool slopes = needs_slopes_ && (out.derivatives != nullptr || out.gradient != nullptr);
    const Areas areas = this->areas(scratch);
    LaneInputs in = lane_inputs(areas.kept, areas.lane_sums, set_.nx, set_.nt, ny, needs_slopes_);
    in.kept_far = stream;
    double* const block_d2 = areas.block;
    double* const block_g = areas.block + std::ptrdiff_t{kLanes} * block_;
    const double e = powers_.exponent();

    row_arithmetic::LaneOutputs<kLanes> rows{};
    rows.derivative_stride = out.n * nt;
    int32_t hit[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        const bool used = l < count;
        const std::ptrdiff_t i = group + (used ? l : 0);
        for (std::ptrdiff_t k = 0; k < nx; ++k) {
            in.x[kLanes * k + l] = x[i * nx + k];
        }
        hit[l] = -1;
        rows.weights[l] = used && out.weights != nullptr ? out.weights + i * nt : nullptr;
        rows.derivatives[l] = used && out.derivatives != nullptr ? out.derivatives + i * nt : nullptr;
        rows.prediction[l] = used && out.prediction != nullptr ? out.prediction + i * ny : nullptr;
        rows.gradient[l] = used && out.gradient != nullptr ? out.gradient + i * nx * ny : nullptr;
    }
    row_arithmetic::zero<kLanes>(in.s, 1);
    if (slopes) {
        row_arithmetic::zero<kLanes>(in.ds, nx);
    }

    RangeWatch watch(scaled_);
    int abnormal = 0;  // lanes whose powers are not all normal
    const std::ptrdiff_t block = block_;
    for (std::ptrdiff_t begin = 0; begin < nt; begin += block) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const auto span = Span{static_cast<int32_t>(begin), static_cast<int32_t>(std::min(nt, begin + block))};
        const int32_t size = span.end - span.begin;
        squared_distances_of_points(x + group * nx, count, set_.xt + begin * nx, set_.nx, size, block_d2);
        for (int l = 0; l < count; ++l) {
            double* const d2 = block_d2 + static_cast<std::ptrdiff_t>(l) * size;
            double* const g = block_g + static_cast<std::ptrdiff_t>(l) * size;
            if (hit[l] < 0) {
                const int32_t h = exact_hit(d2, size);
                hit[l] = h >= 0 ? span.begin + h : -1;
            }
            row_powers(powers_, size, d2, g, slopes);
            if (scaled_ && !(all_normal(d2, size) && (!slopes || all_normal(g, size)))) {
                abnormal |= 1 << l;
            }
        }
        // The block's kept values, side by side: in the kept area, or where
        // they go past the caches, first in a copy close at hand, which the
        // sums read before it is streamed out (the second pass alone reads
        // them again). Either way the sums see the block as a set of its own.
        LaneInputs block_in = in;
        block_in.w = stream ? areas.staging : in.w + kLanes * begin;
        block_in.g = !slopes  ? nullptr
                     : stream ? areas.staging + std::ptrdiff_t{kLanes} * block_
                              : in.g + kLanes * begin;
        interleave_lanes(block_in.w, block_d2, size, count);
        if (slopes) {
            interleave_lanes(block_in.g, block_g, size, count);
        }
        watch.begin();
        lanes_sums(part_of(set_, span), e, block_in, Span{0, size}, slopes);
        watch.end();
        if (stream) {
            stream_lanes(in.w + kLanes * begin, block_in.w, size);
            if (slopes) {
                stream_lanes(in.g + kLanes * begin, block_in.g, size);
            }
        }
    }

    for (int l = 0; l < count; ++l) {
        if (hit[l] >= 0) {
            rows.weights[l] = rows.derivatives[l] = rows.prediction[l] = rows.gradient[l] = nullptr;
        }
    }
    if (slopes) {
        store<kLanes>(in.sq, row_arithmetic::squares_of_sums<kLanes>(load<kLanes>(in.s)));
    }
    if (out.prediction != nullptr) {
        row_arithmetic::zero<kLanes>(in.pacc, ny);
    }
    if (out.gradient != nullptr) {
        row_arithmetic::zero<kLanes>(in.gacc, nx * ny);
    }
    for (std::ptrdiff_t begin = 0; begin < nt; begin += block) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const auto span = Span{static_cast<int32_t>(begin), static_cast<int32_t>(std::min(nt, begin + block))};
        watch.begin();
        lanes_products(set_, e, in, rows, span, out.weights != nullptr, out.prediction != nullptr,
                       out.derivatives != nullptr, out.gradient != nullptr);
        watch.end();
    }
    if (out.prediction != nullptr) {
        row_arithmetic::write_lanes<kLanes>(rows.prediction, in.pacc, ny);
    }
    if (out.gradient != nullptr) {
        row_arithmetic::write_lanes<kLanes>(rows.gradient, in.gacc, nx * ny);
    }

    const bool redo = scaled_ && (abnormal != 0 || watch.raised());
    for (int l = 0; l < count; ++l) {
        const std::ptrdiff_t i = group + l;
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return false;
        }
        if (hit[l] >= 0 && !scaled_) {
            hit_row(set_, hit[l], row_outputs(i, out));
        } else if (hit[l] >= 0 || redo) {
            run_checked(x + i * nx, scratch, row_outputs(i, out), stop);
        }
    }
    return stop == nullptr || !stop->load(std::memory_order_relaxed);
}

RowOutputs RowPass::row_outputs(std::ptrdiff_t i, const BatchResults& out) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    RowOutputs row;
    row.weights = out.weights != nullptr ? out.weights + i * nt : nullptr;
    row.derivatives = out.derivatives != nullptr ? out.derivatives + i * nt : nullptr;
    row.derivative_stride = out.n * nt;
    row.prediction = out.prediction != nullptr ? out.prediction + i * set_.ny : nullptr;
    row.gradient = out.gradient != nullptr ? out.gradient + i * set_.nx * set_.ny : nullptr;
    return row;
}

// Weights alone: the squared distances of a group of rows go straight into
// their rows of the result, which become the weights in place. Scaled: a row
// that weight_rows() flags is done again, watched. The stop is read once per
// group of rows.
bool RowPass::weights_by_groups(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                                const BatchResults& out, const std::atomic<bool>* stop) const noexcept {
    const auto nt = static_cast<std::ptrdiff_t>(set_.nt);
    const auto nx = static_cast<std::ptrdiff_t>(set_.nx);
    for (std::ptrdiff_t group = first; group < end; group += kLanes) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const auto count = static_cast<int32_t>(std::min<std::ptrdiff_t>(kLanes, end - group));
        double* const rows = out.weights + group * nt;
        squared_distances_of_points(x + group * nx, count, set_.xt, set_.nx, set_.nt, rows);
        for (int redo = weight_rows(powers_, rows, count, set_.nt, scaled_); redo != 0; redo &= redo - 1) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
                return false;
            }
            const std::ptrdiff_t i = group + __builtin_ctz(static_cast<unsigned>(redo));
            run_checked(x + i * nx, scratch, row_outputs(i, out), stop);
        }
    }
    return stop == nullptr || !stop->load(std::memory_order_relaxed);
}

// Whether the raw weights (and slopes) that kLanes rows keep from the first
// pass to the second are better written past the caches: where the threads'
// kept values together pass the last-level cache, they would leave it before
// the second pass anyway, and writing them through it would read every line
// from memory first and push the training points out on the way.
bool RowPass::keeps_past_caches(bool slopes, std::ptrdiff_t threads) const noexcept {
    const std::size_t kept =
        sizeof(double) * kLanes * (slopes ? 2 : 1) * static_cast<std::size_t>(set_.nt < 0 ? 0 : set_.nt);
    return kept > cache_share(shared_cache_, threads);
}

bool RowPass::run_rows(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                       const BatchResults& out, const std::atomic<bool>* stop, std::ptrdiff_t threads) const noexcept {
    const bool slopes = out.derivatives != nullptr || out.gradient != nullptr;
    if (!slopes && out.prediction == nullptr) {
        return weights_by_groups(x, first, end, scratch, out, stop);
    }
    const bool stream = keeps_past_caches(slopes, threads);
    for (std::ptrdiff_t group = first; group < end; group += kLanes) {
        const auto count = static_cast<int>(std::min<std::ptrdiff_t>(kLanes, end - group));
        if (!run_group(x, group, count, scratch, out, stream, stop)) {
            return false;
        }
    }
    return true;
}

}  // namespace idw
