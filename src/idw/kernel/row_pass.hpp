// The batch engine's rows: everything a prediction point needs, in one pass
// over the training points, kLanes points at a time where they share it. The
// squared distances and the powers of each pair are computed once and shared
// by the normalised weights, the derivatives along every coordinate and the
// products with the training outputs, all formed by the row arithmetic
// (row_arithmetic.hpp). Plain C++, no Python; it trusts its inputs, as the
// kernel does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cache_size.hpp"
#include "lanes.hpp"
#include "raw_weight_powers.hpp"
#include "row_arithmetic.hpp"

namespace idw {

// The results of a whole batch of n prediction points; a null pointer is not
// asked for. Row i of each goes to weights + i * nt, derivatives + i * nt
// (coordinate k a further k * n * nt on), prediction + i * ny, gradient +
// i * nx * ny.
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

    // Doubles of scratch that run() and run_rows() need (per thread): what
    // kLanes rows in flight keep from the first pass over the training points
    // to the second (their raw weights, and slopes where derivatives may be
    // asked for), the squared distances of a block, and the sums. Saturates
    // instead of wrapping, so an impossible size fails to allocate.
    std::size_t scratch_size() const noexcept;

    // Rows first ... end - 1 of a batch whose points are x (n rows of nx
    // values), out.n being n. The results are those of run() for each row.
    // The rows go kLanes at a time over blocks of training points sized to
    // stay in a core's cache. With `stop`, it is read (relaxed) once per block
    // of training points (per group of rows for weights alone), and once it is
    // true run_rows returns false at once, its rows unfinished; otherwise it
    // returns true. Wiring it to signals or failures is the caller's.
    // threads: how many threads run rows of the pass side by side, which
    // decides whether the values kept between the passes can stay in the
    // shared cache (the bits are the same either way).
    bool run_rows(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch, const BatchResults& out,
                  const std::atomic<bool>* stop = nullptr, std::ptrdiff_t threads = 1) const noexcept;

    // Training points in a block of run_rows().
    int32_t training_block() const noexcept { return block_; }

    // One prediction point x (nx values). scratch: scratch_size() doubles,
    // not shared with another thread.
    void run(const double* x, double* scratch, const RowOutputs& out) const noexcept;

    static constexpr int kLanes = idw::kLanes;

private:
    // Where scratch_size() doubles at `scratch` hold what; vector-aligned.
    // kept: the lanes' kept values during a group, a single row's values
    // (its raw weights and slopes, or a scaled row's long doubles) otherwise.
    struct Areas {
        double* kept;
        double* block;    // kLanes rows of a block of squared distances, and their slopes
        double* staging;  // a block's kept values side by side, when they go past the caches to `kept`
        double* lane_sums;
        double* row_sums;  // a single row's ds, pacc and gacc
        long double* scaled_sums;
    };
    Areas areas(double* scratch) const noexcept;
    RowScratch row_scratch_in(const Areas& areas) const noexcept;

    bool run_group(const double* x, std::ptrdiff_t group, int count, double* scratch, const BatchResults& out,
                   bool stream, const std::atomic<bool>* stop) const noexcept;
    bool keeps_past_caches(bool slopes, std::ptrdiff_t threads) const noexcept;
    bool weights_by_groups(const double* x, std::ptrdiff_t first, std::ptrdiff_t end, double* scratch,
                           const BatchResults& out, const std::atomic<bool>* stop) const noexcept;
    RowOutputs row_outputs(std::ptrdiff_t i, const BatchResults& out) const noexcept;
    void run_one(const double* x, double* scratch, const RowOutputs& out) const noexcept;
    // Watched rows and their scaled form (checked_row.cpp).
    // With `stop` raised, a row may be left unfinished.
    void run_checked(const double* x, double* scratch, const RowOutputs& out,
                     const std::atomic<bool>* stop = nullptr) const noexcept;
    void scaled(const double* x, double* scratch, const RowOutputs& out, bool first, bool second,
                const std::atomic<bool>* stop) const noexcept;

    TrainingSet set_;
    RawWeightPowers powers_;
    bool needs_slopes_;
    bool scaled_;
    int32_t block_;
    SharedCache shared_cache_;  // asked here, on the calling thread
};

}  // namespace idw
