// Kernel behaviour that Python cannot reach through the binding: allocation
// failures, destruction in odd states, raw pointers, and proof that the object
// code squares through the C library's pow rather than a multiplication.
#include "kernel/idw_kernel.hpp"
#include "kernel/row_pass.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Every pow call of the program, the kernel's among them, is counted on its
// way to the C library's.
long pow_calls = 0;

// Being defined in the program itself, this symbol takes precedence over the shared library's pow,
// so calls that the linker resolves by name arrive here first. The signature and noexcept must
// match the C declaration. The counter is a plain long, so counted calls have to come from one
// thread.
extern "C" double pow(double x, double y) noexcept {
    using Pow = double (*)(double, double);
    // RTLD_NEXT asks for the next pow after this object in the search order. An ordinary lookup
    // could find this function again and recurse without end. The static keeps the pointer, so the
    // lookup happens once, on the first call.
    static const Pow library = reinterpret_cast<Pow>(dlsym(RTLD_NEXT, "pow"));
    ++pow_calls;
    return library(x, y);
}

namespace {

// Set to zero by main before a case runs and raised by report_failure; a case passes if it is
// still zero when the case returns.
int checks_failed_in_case = 0;

// Reports and returns rather than aborting, so a case goes on after a failure and can print
// several.
void report_failure(const char* file, int line, const std::string& message) {
    std::fprintf(stderr, "%s:%d: %s\n", file, line, message.c_str());
    ++checks_failed_in_case;
}

// The do/while wrapper makes the macro a single statement, usable under an unbraced if. The
// message is evaluated only on failure, so building a string there costs nothing when the check
// holds. #condition adds the source text of the test to the report.
#define CHECK(condition, message)                                                                                      \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            report_failure(__FILE__, __LINE__, std::string(message) + " [" #condition "]");                            \
        }                                                                                                              \
    } while (0)

// Compares more strictly than ==: +0.0 and -0.0 have different bits, and a NaN equals another NaN
// with the same payload. memcpy reads the representation without breaking the aliasing rules.
uint64_t bits(double value) {
    uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// %a prints the binary value exactly, so two doubles that differ in the last bit also differ in
// the message, which a short decimal form could hide.
std::string hex(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    return buffer;
}

// Bit-for-bit comparison of an output block with expected values.
void check_row(const std::vector<double>& got, const std::vector<double>& want, const std::string& what,
               const char* file, int line) {
    // Must come before the loop, which indexes want with the length of got.
    if (got.size() != want.size()) {
        report_failure(file, line, what + ": size mismatch");
        return;
    }
    for (std::size_t k = 0; k < got.size(); ++k) {
        if (bits(got[k]) != bits(want[k])) {
            report_failure(file, line,
                           what + ": entry " + std::to_string(k) + " is " + hex(got[k]) + ", expected " + hex(want[k]));
        }
    }
}
// A macro so that __FILE__ and __LINE__ name the calling test. A braced list with commas must be
// put in parentheses by the caller, or the preprocessor splits it into several arguments.
#define CHECK_BITS(got, want, what) check_row((got), (want), (what), __FILE__, __LINE__)

// Fills output buffers before a call, so an entry left alone can be told from one that was
// written, even one written as zero.
constexpr double sentinel = -12345.678;

// Runs setup and tells which exception, if any, left it.
std::string setup_outcome(idw::IDWKernel& kernel, int32_t nx, int32_t nt, const double* xt) {
    // The handlers go from most to least derived: bad_array_new_length is a bad_alloc, which is a
    // std::exception. In another order the first matching base would take the exception and the
    // prefix would no longer tell a bad length from exhausted memory.
    try {
        kernel.setup(nx, nt, 2.0, xt);
    } catch (const std::bad_array_new_length& error) {
        return std::string("bad_array_new_length:") + error.what();
    } catch (const std::bad_alloc& error) {
        return std::string("bad_alloc:") + error.what();
    } catch (const std::exception& error) {
        return std::string("other:") + error.what();
    }
    return "none";
}

// The text of what() is left to the implementation, so it is taken from a real exception object
// instead of being spelled out.
const std::string expected_bad_length = std::string("bad_array_new_length:") + std::bad_array_new_length().what();

void test_negative_lengths_fail_setup() {
    const double block[4] = {1.0, 2.0, 3.0, 4.0};
    struct Case {
        int32_t nx, nt;
        const char* why;
    };
    // The shapes separate the two lengths that can go wrong. With (0, -3) the product is 0 and
    // with (-2, -3) it is 6, so there the failure has to come from nt itself. 65536 * 32768 is
    // 2^31, one more than the largest int32_t, and becomes -2^31 when wrapped.
    const Case cases[] = {
        {1, -1, "negative nt"},
        {0, -3, "negative nt with nx = 0 (the xt product is 0, the scratch length is not)"},
        {-1, 3, "negative nx makes nx*nt negative"},
        {-2, -3, "negative nt with a positive product"},
        {65536, 32768, "nx*nt wrapping past 2^31 to a negative length"},
    };
    for (const Case& c : cases) {
        idw::IDWKernel kernel;
        const std::string outcome = setup_outcome(kernel, c.nx, c.nt, block);
        CHECK(outcome == expected_bad_length, std::string(c.why) + ": setup ended with '" + outcome + "'");
        // The kernel outlives the exception, so its state can still be asked for: a setup that
        // threw must not leave it marked ready.
        CHECK(!kernel.is_ready(), std::string(c.why) + ": kernel claims to be ready");
    }
}

void test_destroy_without_setup() {
    auto kernel = std::make_unique<idw::IDWKernel>();
    CHECK(kernel->xt == nullptr && kernel->last_raw_weights() == nullptr && kernel->last_raw_derivatives() == nullptr,
          "a new kernel holds arrays");
    CHECK(!kernel->is_ready(), "a new kernel claims to be ready");
    kernel.reset();  // must release nothing but the object itself
}

void test_failed_setup_then_destroy_and_reuse() {
    const double block[2] = {0.0, 3.0};
    const int32_t bad_shapes[][2] = {{1, -1}, {-1, 2}, {65536, 32768}};
    for (const auto& shape : bad_shapes) {
        {
            // The good setup comes first so that the kernel already owns arrays when the second
            // one fails. Its destructor then has to cope with whatever mixture of old and new
            // state the failure left. The outcome is dropped here because only the destruction
            // matters; the second kernel below checks it.
            idw::IDWKernel kernel;
            kernel.setup(1, 2, 2.0, block);
            setup_outcome(kernel, shape[0], shape[1], block);
        }  // destroyed after a failed setup

        idw::IDWKernel kernel;
        kernel.setup(1, 2, 2.0, block);
        const std::string outcome = setup_outcome(kernel, shape[0], shape[1], block);
        CHECK(outcome == expected_bad_length, "bad shape did not fail: " + outcome);
        CHECK(!kernel.is_ready(), "kernel claims to be ready after a failed setup");

        // clear() is what the binding does after a failed setup: back to never set up.
        kernel.clear();
        CHECK(kernel.nx == 0 && kernel.nt == 0 && kernel.xt == nullptr && kernel.last_raw_weights() == nullptr &&
                  kernel.last_raw_derivatives() == nullptr,
              "clear() left state behind");
        std::vector<double> untouched(2, sentinel);
        // Three points are asked for although block holds two values: after clear() both nx and nt
        // are 0, so there are no coordinates to read and 3 * nt = 0 entries to write.
        kernel.compute_jac(3, block, untouched.data());
        kernel.compute_jac_derivs(3, 0, block, untouched.data());
        CHECK_BITS(untouched, std::vector<double>(2, sentinel), "a cleared kernel wrote output");

        kernel.setup(1, 2, 2.0, block);
        CHECK(kernel.is_ready(), "kernel not ready after setting up again");
        const double x[1] = {1.0};
        std::vector<double> jac(2, sentinel);
        kernel.compute_jac(1, x, jac.data());
        // The point 1 lies at distances 1 and 2 from the training points 0 and 3. With p = 2 the
        // raw weights are 1 and 1/4, their sum is 1.25, and the row is 1/1.25 = 0.8 and 0.25/1.25
        // = 0.2.
        CHECK_BITS(jac, (std::vector<double>{0.8, 0.2}), "weights after setting up again");
    }
}

void test_worked_examples() {
    const double xt[2] = {0.0, 3.0};
    const double x[1] = {1.0};
    idw::IDWKernel kernel;
    kernel.setup(1, 2, 2.0, xt);

    std::vector<double> jac(2, sentinel);
    kernel.compute_jac(1, x, jac.data());
    // The raw weights and their sum 1.25 are exact in binary, so each entry comes from one rounded
    // division and has the same bits as the decimal literal.
    CHECK_BITS(jac, (std::vector<double>{0.8, 0.2}), "weight row");
    // Read before the derivative call, so that what is checked is the scratch as compute_jac left
    // it.
    CHECK(kernel.last_raw_weights()[0] == 1.0 && kernel.last_raw_weights()[1] == 0.25, "raw weights left in scratch");

    std::vector<double> derivs(2, sentinel);
    kernel.compute_jac_derivs(1, 0, x, derivs.data());
    // The raw derivatives are -2 and 0.25, from -2 * diff / d^4 with differences 1 and -2. With S
    // = 1.25 and dS = -1.75 the quotient rule gives (1.25 * -2 + 1.75 * 1) / 1.5625 = -0.48 and
    // (1.25 * 0.25 + 1.75 * 0.25) / 1.5625 = 0.48. The two cancel because the weights sum to 1
    // everywhere.
    CHECK_BITS(derivs, (std::vector<double>{-0.48, 0.48}), "derivative row");
    CHECK(kernel.last_raw_derivatives()[0] == -2.0 && kernel.last_raw_derivatives()[1] == 0.25,
          "raw derivatives left in scratch");
}

void test_nonpositive_n_writes_nothing() {
    const double xt[4] = {0.0, 1.0, 3.0, 2.0};
    const double x[2] = {1.0, 1.0};
    idw::IDWKernel kernel;
    kernel.setup(2, 2, 2.0, xt);
    // INT32_MIN is the extreme case: its product with nt = 2 does not fit in 32 bits, so the sign
    // of n has to decide before such a length is relied on.
    for (int32_t n : {0, -1, INT32_MIN}) {
        std::vector<double> jac(4, sentinel);
        kernel.compute_jac(n, x, jac.data());
        CHECK_BITS(jac, std::vector<double>(4, sentinel), "compute_jac with n = " + std::to_string(n));
        kernel.compute_jac_derivs(n, 1, x, jac.data());
        CHECK_BITS(jac, std::vector<double>(4, sentinel), "compute_jac_derivs with n = " + std::to_string(n));
    }
}

void test_zero_training_points_write_nothing() {
    const double dummy = 7.0;
    const double x[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    idw::IDWKernel kernel;
    // An empty training set is a valid setup, unlike a negative count. The dummy gives a non-null
    // pointer with no coordinate behind it that needs reading.
    kernel.setup(2, 0, 2.0, &dummy);
    CHECK(kernel.is_ready(), "setup with nt = 0 did not complete");
    std::vector<double> jac(3, sentinel);
    kernel.compute_jac(3, x, jac.data());
    CHECK_BITS(jac, std::vector<double>(3, sentinel), "compute_jac with nt = 0");
    kernel.compute_jac_derivs(3, 1, x, jac.data());
    CHECK_BITS(jac, std::vector<double>(3, sentinel), "compute_jac_derivs with nt = 0");
}

void test_zero_dimensions_hit_point_zero() {
    const double dummy = 7.0;
    idw::IDWKernel kernel;
    kernel.setup(0, 4, 2.0, &dummy);
    CHECK(kernel.is_ready(), "setup with nx = 0 did not complete");
    std::vector<double> jac(12, sentinel);
    kernel.compute_jac(3, &dummy, jac.data());
    std::vector<double> want(12, 0.0);
    // With no coordinates the squared distance is an empty sum, 0, so all four training points
    // coincide with the prediction point and the lowest index takes the whole weight. Rows are nt
    // = 4 long, so the ones stand at 0, 4 and 8.
    want[0] = want[4] = want[8] = 1.0;
    CHECK_BITS(jac, want, "compute_jac with nx = 0");
}

void test_second_setup_replaces_everything() {
    // Both blocks hold six values, but as three points in the plane and then as two points in
    // space. The product nx * nt stays the same, so a kernel that looked only at the total length
    // would miss the change.
    const double first[6] = {0.0, 0.0, 1.0, 1.0, 2.0, 2.0};
    const double second[6] = {5.0, -1.0, 0.5, 4.0, -3.0, 2.5};
    const double x[12] = {0.25, 0.75, -1.0, 3.0, 0.5, 4.0, 2.0, -2.0, 1.0, 0.0, 0.0, 0.0};

    // A kernel set up once provides the reference. The reused one makes the same calls with the
    // same data, so the results must agree to the last bit.
    idw::IDWKernel fresh;
    fresh.setup(3, 2, 1.5, second);
    std::vector<double> want(8), want_d(8);
    fresh.compute_jac(4, x, want.data());
    fresh.compute_jac_derivs(4, 2, x, want_d.data());

    idw::IDWKernel reused;
    reused.setup(2, 3, 3.0, first);
    std::vector<double> scratch(6);
    // Runs a pass with the first setup so that its scratch holds real values, which must not leak
    // into the results after the second.
    reused.compute_jac(2, x, scratch.data());
    reused.setup(3, 2, 1.5, second);
    CHECK(reused.nx == 3 && reused.nt == 2 && reused.p == 1.5, "counts or power not replaced");

    // One extra slot: the new nt must bound every row.
    std::vector<double> got(9, sentinel), got_d(9, sentinel);
    reused.compute_jac(4, x, got.data());
    reused.compute_jac_derivs(4, 2, x, got_d.data());
    CHECK(bits(got[8]) == bits(sentinel) && bits(got_d[8]) == bits(sentinel), "wrote past n*nt of the second setup");
    got.pop_back();
    got_d.pop_back();
    CHECK_BITS(got, want, "weights after a second setup");
    CHECK_BITS(got_d, want_d, "derivatives after a second setup");
}

void test_training_block_is_copied() {
    const double original[4] = {0.0, 0.0, 3.0, 0.0};
    const double x[2] = {1.0, 0.0};
    auto block = std::make_unique<double[]>(4);
    std::memcpy(block.get(), original, sizeof original);

    idw::IDWKernel kernel;
    kernel.setup(2, 2, 2.0, block.get());
    // The address check is direct, but the overwriting and freeing below test the same property
    // through the results.
    CHECK(kernel.xt.get() != block.get(), "kernel keeps the caller's pointer");
    for (int k = 0; k < 4; ++k) {
        block[k] = 100.0 + k;
    }
    std::vector<double> jac(2, sentinel);
    kernel.compute_jac(1, x, jac.data());
    CHECK_BITS(jac, (std::vector<double>{0.8, 0.2}), "weights after modifying the block");

    // From here the caller's memory is gone; the derivatives have to come from the kernel's own
    // copy. The points lie on a line at distances 1 and 2 from x, so the numbers are those of the
    // worked example.
    block.reset();
    std::vector<double> derivs(2, sentinel);
    kernel.compute_jac_derivs(1, 0, x, derivs.data());
    CHECK_BITS(derivs, (std::vector<double>{-0.48, 0.48}), "derivatives after freeing the block");
}

// Raw weights and derivatives for p = -2 (e = 1, so a raw weight is the squared
// distance itself), written out the way the kernel must compute them, with
// the squares handed in so that a product can stand in for pow.
struct Row {
    std::vector<double> weights, derivs;
};
// Both sums run in index order from 0.0, because another order could round differently and the
// result is compared bit for bit. For example, squares {1, 4} and differences {1, -2} give weights
// 1 and 4 with slopes 2 and -4, so S = 5, dS = -2 and the derivatives are 12/25 and -12/25.
Row row_for_p_minus_2(const std::vector<double>& squares, const std::vector<double>& diffs,
                      double (*square_of_sum)(double)) {
    const double p = -2.0;
    const double e = (-p) * 0.5;
    std::vector<double> w, wd;
    double s = 0.0, ds = 0.0;
    for (std::size_t j = 0; j < squares.size(); ++j) {
        w.push_back(std::pow(squares[j], e));
        // With e = 1 the power is pow(square, 0) = 1, so the slope is just twice the difference
        // and adds no rounding of its own.
        wd.push_back((std::pow(squares[j], e - 1.0) * e) * (diffs[j] + diffs[j]));
        s = s + w[j];
        ds = ds + wd[j];
    }
    Row row;
    // The chosen squaring enters here alone, so it can change the derivatives but not the weights.
    const double big_p = square_of_sum(s);
    for (std::size_t j = 0; j < squares.size(); ++j) {
        row.weights.push_back(w[j] / s);
        const double a = s * wd[j];
        const double b = ds * w[j];
        row.derivs.push_back((a - b) / big_p);
    }
    return row;
}
// Useful only while the compiler keeps this as a call. If the build turned pow(v, 2.0) into v * v,
// both helpers would agree, and the tests that rely on a difference would report that they prove
// nothing.
double square_by_pow(double v) {
    return std::pow(v, 2.0);
}
double square_by_product(double v) {
    return v * v;
}

// A quiet comparison for deciding whether two expected rows differ; unlike check_row it reports
// nothing, since a difference is what its callers hope for.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (bits(a[k]) != bits(b[k])) {
            return false;
        }
    }
    return true;
}

// A far point at distance d beside a near one at distance 1: the far point's
// squared distance shows in both rows, so a kernel squaring d by d*d writes
// other bits than one calling the library's pow.
void test_coordinate_squares_use_library_pow() {
    // The volatile read hides the value from the optimizer, so pow(d, 2.0) is computed by the
    // library at run time and not folded into a constant.
    volatile double d_store = 0x1.096e4a972b7b5p+148;
    const double d = d_store;
    const double by_pow = std::pow(d, 2.0);
    const double by_product = d * d;
    // Guards against an empty proof: if the library rounded this square as the product does, the
    // kernel would pass whichever way it squared.
    CHECK(by_pow != by_product, "this C library squares " + hex(d) + " like a product; the check proves nothing");

    // Points in the plane: x = (d, 0), training points (0, 0) and (d, 1).
    const double xt[4] = {0.0, 0.0, d, 1.0};
    const double x[2] = {d, 0.0};
    // Differences in coordinate 0 only, the one differentiated below. The second training point
    // shares that coordinate with x and is at distance 1 through the other, hence the squares d^2
    // and 1.
    const std::vector<double> diffs = {d, 0.0};
    const Row want = row_for_p_minus_2({by_pow, 1.0}, diffs, square_by_pow);
    const Row wrong = row_for_p_minus_2({by_product, 1.0}, diffs, square_by_pow);
    // The square is near 2^296, so adding 1 does not change it and the first weight is 1 in both
    // rows. The second, 1 / d^2, is where the choice of squaring can show.
    CHECK(!same_bits(want.weights, wrong.weights), "the two squares give the same weight row");
    CHECK(!same_bits(want.derivs, wrong.derivs), "the two squares give the same derivative row");

    idw::IDWKernel kernel;
    kernel.setup(2, 2, -2.0, xt);
    std::vector<double> jac(2, sentinel), derivs(2, sentinel);
    kernel.compute_jac(1, x, jac.data());
    kernel.compute_jac_derivs(1, 0, x, derivs.data());
    CHECK_BITS(jac, want.weights, "weight row (squared distance by pow)");
    CHECK_BITS(derivs, want.derivs, "derivative row (squared distance by pow)");
}

// The derivative divides by P = pow(S, 2.0). Integer coordinates below 2^26
// have exact squares, so S is exact and only P can tell pow from S*S; such an
// S is searched for here.
void test_sum_square_uses_library_pow() {
    // A fixed start makes the sequence, and so the pair that is found, the same on each run.
    uint64_t state = 0x9e3779b97f4a7c15u;
    auto next_coordinate = [&state]() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The shift keeps the top 26 of 64 bits, and adding 1 rules out 0, which would put a
        // training point on x = 0. The largest square is 2^52, so the sum of two is at most 2^53
        // and still exact in a double.
        return static_cast<double>((state >> 38) + 1);  // 1 .. 2^26
    };
    for (int attempt = 0; attempt < 1000000; ++attempt) {
        const double a = next_coordinate();
        const double b = next_coordinate();
        const std::vector<double> squares = {a * a, b * b};
        const std::vector<double> diffs = {-a, b};
        const Row want = row_for_p_minus_2(squares, diffs, square_by_pow);
        const Row wrong = row_for_p_minus_2(squares, diffs, square_by_product);
        // Pairs for which both squarings lead to the same derivative bits cannot tell them apart,
        // so the search moves on without building a kernel.
        if (same_bits(want.derivs, wrong.derivs)) {
            continue;
        }
        // With x at 0 the differences x - xt are -a and b, matching diffs above.
        const double xt[2] = {a, -b};
        const double x[1] = {0.0};
        idw::IDWKernel kernel;
        kernel.setup(1, 2, -2.0, xt);
        std::vector<double> derivs(2, sentinel);
        kernel.compute_jac_derivs(1, 0, x, derivs.data());
        CHECK_BITS(derivs, want.derivs, "derivative row for training points " + hex(a) + ", " + hex(-b));
        return;
    }
    // Reached only when no attempt gave a usable pair; failing here keeps an exhausted search from
    // counting as a pass.
    CHECK(false, "no sum S with pow(S, 2.0) != S*S found; the check proves nothing");
}

void test_row_pass_stop_poll() {
    // Enough training points for several blocks: a raised stop ends the pass
    // before any result is written; a lowered one changes nothing.
    const int32_t nt = 50000;
    const int32_t n = 6;
    std::vector<double> xt(nt), yt(nt), x(n);
    for (int32_t j = 0; j < nt; ++j) {
        xt[j] = std::sin(0.37 * j);
        yt[j] = std::cos(0.11 * j);
    }
    for (int32_t i = 0; i < n; ++i) {
        x[i] = 0.1 * i - 0.25;
    }
    const idw::RowPass pass(xt.data(), yt.data(), 1, nt, 1, 2.5, true);
    // A precondition of the test: with a single block there would be no boundary between blocks at
    // which to notice the stop.
    CHECK(pass.training_block() < nt, "one block holds every training point: " + std::to_string(pass.training_block()));
    std::vector<double> scratch(pass.scratch_size());
    idw::BatchResults out;
    out.n = n;
    std::vector<double> prediction(n, sentinel), gradient(n, sentinel);
    out.prediction = prediction.data();
    out.gradient = gradient.data();
    const std::atomic<bool> stopped{true};
    // run_rows returns false when it was stopped and true when it finished. The flag is raised
    // before the call, so the outcome does not depend on timing.
    CHECK(!pass.run_rows(x.data(), 0, n, scratch.data(), out, &stopped), "a raised stop did not stop the pass");
    CHECK_BITS(prediction, std::vector<double>(n, sentinel), "a stopped pass wrote predictions");
    CHECK_BITS(gradient, std::vector<double>(n, sentinel), "a stopped pass wrote gradients");

    const std::atomic<bool> going{false};
    // Uses the same buffers, still full of sentinels after the stopped pass, and now has to fill
    // them.
    CHECK(pass.run_rows(x.data(), 0, n, scratch.data(), out, &going), "a lowered stop stopped the pass");
    std::vector<double> alone_prediction(n), alone_gradient(n);
    for (int32_t i = 0; i < n; ++i) {
        idw::RowOutputs row;
        row.prediction = &alone_prediction[i];
        row.gradient = &alone_gradient[i];
        // Each point run by itself is the reference. Equal bits mean that handling rows together
        // in blocks does not alter the arithmetic of a row.
        pass.run(&x[i], scratch.data(), row);
    }
    CHECK_BITS(prediction, alone_prediction, "predictions of the blocked rows differ from rows alone");
    CHECK_BITS(gradient, alone_gradient, "gradients of the blocked rows differ from rows alone");
}

// Where the build leaves the shortcuts out (QUELVIN_EXACT_SQUARE and
// QUELVIN_EXACT_POWERS off, as on a C library other than glibc), every square
// and power of a row is a pow call; where it keeps them, on this machine, most
// are not.
void test_pow_calls_of_a_row() {
    constexpr int32_t nx = 3, nt = 64, n = 5;
    std::vector<double> xt(nx * nt), x(nx * n);
    for (std::size_t k = 0; k < xt.size(); ++k) {
        xt[k] = std::sin(1.3 * static_cast<double>(k));
    }
    for (std::size_t k = 0; k < x.size(); ++k) {
        x[k] = std::cos(0.7 * static_cast<double>(k));
    }
    idw::IDWKernel kernel;
    kernel.setup(nx, nt, 2.0, xt.data());
    std::vector<double> jac(n * nt);
    // The counter covers the whole program and is never reset, so a call's share is the difference
    // between readings just before and after it.
    const long before_weights = pow_calls;
    kernel.compute_jac(n, x.data(), jac.data());
    const long weights = pow_calls - before_weights;
    const long before_derivatives = pow_calls;
    kernel.compute_jac_derivs(n, 1, x.data(), jac.data());
    const long derivatives = pow_calls - before_derivatives;
    // Squares of the differences and the raw weights; then also the slopes and the square of the sum.
    const long all_weights = n * (nt * nx + nt);
    // For these sizes the weights take 5 * (64 * 3 + 64) = 1280 calls and the derivatives 5 * (64
    // * 3 + 2 * 64 + 1) = 1605.
    const long all_derivatives = n * (nt * nx + 2 * nt + 1);
#if QUELVIN_EXACT_SQUARE || QUELVIN_EXACT_POWERS
    // The exact number depends on which operands can take a shortcut, so only a bound is checked:
    // fewer than 320 calls here and 401 below.
    CHECK(weights < all_weights / 4, "compute_jac called pow " + std::to_string(weights) + " times");
    CHECK(derivatives < all_derivatives / 4, "compute_jac_derivs called pow " + std::to_string(derivatives) + " times");
#else
    // Without shortcuts the count must match exactly: a missing call means that something was
    // computed another way, an extra one that work was repeated.
    CHECK(weights == all_weights,
          "compute_jac called pow " + std::to_string(weights) + " times, not " + std::to_string(all_weights));
    CHECK(derivatives == all_derivatives, "compute_jac_derivs called pow " + std::to_string(derivatives) +
                                              " times, not " + std::to_string(all_derivatives));
#endif
}

struct Case {
    const char* name;
    void (*run)();
};

}  // namespace

int main() {
    // A new test has to be added here to run; defining the function alone is not enough. The cases
    // run in this order, each building its own kernels, so they share just the two counters.
    const Case cases[] = {
        {"negative lengths fail setup", test_negative_lengths_fail_setup},
        {"destroy without setup", test_destroy_without_setup},
        {"failed setup then destroy and reuse", test_failed_setup_then_destroy_and_reuse},
        {"worked examples", test_worked_examples},
        {"n <= 0 writes nothing", test_nonpositive_n_writes_nothing},
        {"nt = 0 writes nothing", test_zero_training_points_write_nothing},
        {"nx = 0 hits point 0", test_zero_dimensions_hit_point_zero},
        {"second setup replaces everything", test_second_setup_replaces_everything},
        {"training block is copied", test_training_block_is_copied},
        {"coordinate squares use the library pow", test_coordinate_squares_use_library_pow},
        {"sum square uses the library pow", test_sum_square_uses_library_pow},
        {"row pass stop poll", test_row_pass_stop_poll},
        {"pow calls of a row", test_pow_calls_of_a_row},
    };
    int passed = 0;
    int failed = 0;
    for (const Case& c : cases) {
        checks_failed_in_case = 0;
        c.run();
        if (checks_failed_in_case == 0) {
            ++passed;
        } else {
            ++failed;
            std::fprintf(stderr, "FAILED: %s\n", c.name);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // The exit status is what a test runner sees: nonzero as soon as one case failed.
    return failed == 0 ? 0 : 1;
}
