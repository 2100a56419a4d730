// Fuzzes the search tree and the local rows, with no interpreter: every input is
// a training set, query points and a neighbour count, with values drawn from a
// small table (so that ties, repeated points, zeros of both signs, subnormal,
// huge, infinite and NaN coordinates are common). Each query's answer must be
// the one of a sort of every training point by (kernel distance, index), NaN
// last; the local rows of every form must run on it (the sanitizers watch
// their memory) and give finite results where the inputs allow it.
//
// Input: byte 0 = nx - 1 (mod 4), byte 1 = nt (mod 160), byte 2 = k - 1
// (mod 40), byte 3 = queries (mod 8), then one table index per coordinate of
// the training points, then of the queries. Missing bytes read as 0.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernel/squared_distances.hpp"
#include "neighbors/kd_tree.hpp"
#include "neighbors/local_row.hpp"

namespace {

constexpr double kValues[] = {0.0,      -0.0,      1.0, -1.0, 0.5,    2.0,   3.0,   0.25, 1e-5, 1e-310, 1e308, -1e308,
                              INFINITY, -INFINITY, NAN, 7.0,  1e-200, 1e200, 0.125, -0.5, 1.5,  10.0,   -3.0,  0.75};
constexpr std::size_t kTable = sizeof kValues / sizeof kValues[0];

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
    double value() { return kValues[next() % kTable]; }
};

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "tree fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const int32_t nx = in.next() % 4 + 1;
    const int32_t nt = in.next() % 160;
    const int32_t k = in.next() % 40 + 1;
    const int32_t queries = in.next() % 8 + 1;
    std::vector<double> xt(static_cast<size_t>(nt) * nx);
    for (double& v : xt) {
        v = in.value();
    }
    std::vector<double> x(static_cast<size_t>(queries) * nx);
    for (double& v : x) {
        v = in.value();
    }
    const idw::KdTree tree(xt.data(), nx, nt);
    std::vector<idw::Neighbor> found(static_cast<size_t>(k) + 1);
    std::vector<idw::Neighbor> all(std::max(nt, 1));
    std::vector<double> d2(std::max(nt, 1));
    for (int32_t i = 0; i < queries; ++i) {
        const double* point = x.data() + static_cast<size_t>(i) * nx;
        const int32_t got = tree.nearest(point, k, found.data());
        if (got != std::min(k, nt)) {
            finding("wrong number of neighbours");
        }
        idw::squared_distances(point, xt.data(), nx, nt, d2.data());
        for (int32_t j = 0; j < nt; ++j) {
            all[j] = idw::Neighbor::of(d2[j], j);
        }
        std::sort(all.begin(), all.begin() + nt, idw::nearer);
        std::sort(found.begin(), found.begin() + got, idw::nearer);
        for (int32_t j = 0; j < got; ++j) {
            if (found[j].index != all[j].index || found[j].key != all[j].key) {
                finding("the tree's answer differs from the sorted distances");
            }
        }
    }
    if (nt == 0) {
        return 0;
    }
    std::vector<double> yt(static_cast<size_t>(nt) * 2);
    std::vector<double> weights(nt);
    for (int32_t j = 0; j < nt; ++j) {
        yt[2 * j] = std::sin(static_cast<double>(j));
        yt[2 * j + 1] = static_cast<double>(j % 5);
        weights[j] = 0.5 + (j % 3);
    }
    for (int form = 0; form < 4; ++form) {
        const bool weighted = (form & 1) != 0;
        const bool taper = (form & 2) != 0;
        const idw::LocalModel model{&tree, yt.data(), weighted ? weights.data() : nullptr, 2, 2.0, k, taper, true};
        const idw::LocalRows rows(model);
        std::vector<double> scratch(rows.scratch_size());
        std::vector<double> prediction(2);
        std::vector<double> gradient(static_cast<size_t>(nx) * 2);
        for (int32_t i = 0; i < queries; ++i) {
            const double* point = x.data() + static_cast<size_t>(i) * nx;
            rows.run(point, scratch.data(), prediction.data(), gradient.data());
            bool finite_inputs = true;
            for (int32_t c = 0; c < nx; ++c) {
                finite_inputs = finite_inputs && std::isfinite(point[c]);
            }
            for (const double v : xt) {
                finite_inputs = finite_inputs && std::isfinite(v);
            }
            if (finite_inputs && !(std::isfinite(prediction[0]) && std::isfinite(prediction[1]))) {
                finding("finite inputs gave a prediction that is not finite");
            }
        }
    }
    return 0;
}
