// Robust statistics: the median and the selection by rank give the elements a full
// sort in the order of kv_float_less gives (NaN above every number), for the data
// the decoder sees (noise powers, signed score differences) and for the awkward
// kinds (repeats, infinities, NaN, negative numbers), on both sides of the size at
// which the median changes method.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "core/kvstat.h"

namespace {

enum class kind { noise, signed_scores, repeats, with_nan_and_inf, one_value };

std::vector<float> make(kind k, int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<float> expo(1.0f);
    std::normal_distribution<float> norm(0.0f, 30.0f);
    std::vector<float> v((size_t)n);
    for (int i = 0; i < n; i++) {
        switch (k) {
        case kind::noise: v[(size_t)i] = expo(rng); break;
        case kind::signed_scores: v[(size_t)i] = norm(rng); break;
        case kind::repeats: v[(size_t)i] = (float)((int)(rng() % 7) - 3) * 0.5f; break;
        case kind::with_nan_and_inf: {
            const uint32_t r = rng() % 20;
            v[(size_t)i] = r == 0   ? std::numeric_limits<float>::quiet_NaN()
                           : r == 1 ? -std::numeric_limits<float>::quiet_NaN()
                           : r == 2 ? std::numeric_limits<float>::infinity()
                           : r == 3 ? -std::numeric_limits<float>::infinity()
                                    : norm(rng);
            break;
        }
        case kind::one_value: v[(size_t)i] = 2.5f; break;
        }
    }
    return v;
}

std::vector<float> sorted(std::vector<float> v) {
    std::sort(v.begin(), v.end(), kv_float_less);
    return v;
}

// Same value, NaN matching any NaN.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

struct stat_case {
    const char *name;
    kind k;
    int n;
};

const stat_case CASES[] = {
    {"one noise power", kind::noise, 1},
    {"two noise powers", kind::noise, 2},
    {"few noise powers, odd", kind::noise, 1023},
    {"noise powers, even, counted", kind::noise, 1024},
    {"noise powers, odd, counted", kind::noise, 4001},
    {"a map's sample of scores", kind::signed_scores, 200000},
    {"signed scores, even", kind::signed_scores, 3000},
    {"repeated values across the middle", kind::repeats, 2000},
    {"repeats, few", kind::repeats, 40},
    {"NaN and infinities", kind::with_nan_and_inf, 2500},
    {"NaN and infinities, few", kind::with_nan_and_inf, 51},
    {"one value only", kind::one_value, 1500},
};

} // namespace

TEST(Stat, MedianIsTheMiddleOfTheSortedValues) {
    for (const stat_case &c : CASES) {
        SCOPED_TRACE(c.name);
        const std::vector<float> v = make(c.k, c.n, 1234u + (uint32_t)c.n);
        const std::vector<float> s = sorted(v);
        const size_t h = (size_t)c.n / 2;
        const float want = c.n % 2 ? s[h] : (s[h] + s[h - 1]) * 0.5f;
        std::vector<float> scratch((size_t)c.n);
        EXPECT_TRUE(same(kv_median(v.data(), c.n, scratch.data()), want));
    }
}

TEST(Stat, SelectionByRankIsTheSortedElement) {
    for (const stat_case &c : CASES) {
        SCOPED_TRACE(c.name);
        const std::vector<float> v = make(c.k, c.n, 99u + (uint32_t)c.n);
        const std::vector<float> s = sorted(v);
        for (size_t k : {(size_t)0, (size_t)c.n / 10, (size_t)c.n / 2, (size_t)c.n - 1}) {
            std::vector<float> scratch(v.size());
            EXPECT_TRUE(same(kv_select(v.data(), v.size(), k, scratch.data()), s[k]))
                << "rank " << k;
        }
    }
}
