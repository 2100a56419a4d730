// Inverse-distance-weighting kernel: training data and the two computations.
// Plain C++ with no knowledge of Python; it trusts its inputs (the binding checks
// them) and reports nothing but allocation failure.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

namespace idw {

// The largest count (of points, coordinates and their products) the kernel
// takes: its counts are signed 32-bit.
constexpr int64_t kLargestCount = std::numeric_limits<int32_t>::max();

class IDWKernel {
public:
    IDWKernel() = default;
    ~IDWKernel();
    IDWKernel(const IDWKernel&) = delete;
    IDWKernel& operator=(const IDWKernel&) = delete;

    // Replaces the whole state with a copy of nx*nt training coordinates.
    // Throws std::bad_array_new_length for a negative length, std::bad_alloc
    // when memory runs out; the previous data is gone either way.
    void setup(int32_t nx, int32_t nt, double p, const double* xt);

    // jac[i*nt + j]: normalised weight of training point j for prediction point i.
    void compute_jac(int32_t n, const double* x, double* jac);

    // jac[i*nt + j]: derivative of that weight along coordinate kx of point i.
    void compute_jac_derivs(int32_t n, int32_t kx, const double* x, double* jac);

    // True once a setup has allocated all three arrays.
    bool is_ready() const noexcept { return weight_derivs != nullptr; }

    // Back to the state of a kernel that was never set up (after a failed setup).
    void clear() noexcept;

    // The scratch of the last row a computation processed: its raw weights,
    // and after compute_jac_derivs its raw weight derivatives along kx (null
    // before setup; after an exact hit, what that row left there).
    const double* last_raw_weights() const noexcept { return weights.get(); }
    const double* last_raw_derivatives() const noexcept { return weight_derivs.get(); }

    // Counts start at zero, so a kernel that was never set up computes nothing.
    int32_t nx = 0;
    int32_t nt = 0;
    double p = 0.0;
    std::unique_ptr<double[]> xt;

private:
    void release_arrays() noexcept;

    std::unique_ptr<double[]> weights;
    std::unique_ptr<double[]> weight_derivs;
};

}  // namespace idw
