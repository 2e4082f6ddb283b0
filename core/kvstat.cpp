// Robust statistics: NaN-safe ordering and medians.
#include "core/kvstat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// kv_float_less as a type of its own, so that the selections inline it (through a
// function pointer every comparison is a call).
struct float_less {
    bool operator()(float a, float b) const { return kv_float_less(a, b); }
};
} // namespace

int kv_cmp_float(const void *pa, const void *pb) {
    const float a = *static_cast<const float *>(pa), b = *static_cast<const float *>(pb);
    return kv_float_less(a, b) ? -1 : (kv_float_less(b, a) ? 1 : 0);
}

namespace {

// Key of a float whose unsigned order is the order of kv_float_less: the sign bit
// flipped for numbers at or above +0, every bit for negative ones, and one key above
// every number for NaN. Its inverse gives the number back bit for bit.
inline uint32_t float_key(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    if ((u & 0x7fffffffu) > 0x7f800000u) return 0xffffffffu;
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline float key_float(uint32_t k) {
    const uint32_t u = (k & 0x80000000u) ? (k & 0x7fffffffu) : ~k;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Order of the keys, for the selections of few values.
struct key_less {
    bool operator()(float a, float b) const { return float_key(a) < float_key(b); }
};

// Largest key of v[0 ... n), 0 for none.
uint32_t max_key(const float *v, size_t n) {
    uint32_t m = 0;
    for (size_t i = 0; i < n; i++) {
        const uint32_t k = float_key(v[i]);
        m = k > m ? k : m;
    }
    return m;
}

// Key of rank k (0-based) among src[0 ... n), and with prev (k > 0) the key of
// rank k - 1; dst (n floats, not src) is overwritten. The ranks about k are
// bracketed by two elements of an even sample, one pass counts the values below
// the bracket and gathers those within it, and the few gathered are selected
// from by comparisons. nth_element over all of them mispredicts about one branch
// in two on noise; the pass has no data-dependent branch.
uint32_t select_rank(const float *src, float *dst, size_t n, size_t k, uint32_t *prev) {
    if (n >= 1024) {
        // About 4 sqrt(n) samples: the sort of the sample and the selection among the
        // values gathered between its brackets then cost about the same.
        const size_t m = std::min<size_t>(4096, (size_t)(4.0 * std::sqrt((double)n)));
        uint32_t samp[4096];
        for (size_t i = 0; i < m; i++) samp[i] = float_key(src[(2 * i + 1) * n / (2 * m)]);
        // Three standard deviations of a sample quantile's rank, and two more.
        const double pos = ((double)k + 0.5) * (double)m / (double)n;
        const double gap = 1.5 * std::sqrt((double)m) + 2.0;
        const size_t il = pos - gap > 0.0 ? (size_t)(pos - gap) : 0;
        const size_t ih = std::min(m - 1, (size_t)(pos + gap));
        std::nth_element(samp, samp + il, samp + m);
        const uint32_t lo = il == 0 ? 0u : samp[il];
        std::nth_element(samp + il, samp + ih, samp + m);
        const uint32_t hi = ih == m - 1 ? 0xffffffffu : samp[ih];
        size_t below = 0, j = 0;
        uint32_t max_below = 0;
        for (size_t i = 0; i < n; i++) {
            const float x = src[i];
            const uint32_t key = float_key(x);
            const bool lt = key < lo;
            below += lt;
            const uint32_t under = key & (0u - (uint32_t)lt); // the key below lo, else 0
            max_below = under > max_below ? under : max_below;
            dst[j] = x;
            j += !lt && key <= hi;
        }
        if (k >= below && k < below + j) {
            const size_t r = k - below;
            std::nth_element(dst, dst + r, dst + j, key_less{});
            if (prev) *prev = r > 0 ? max_key(dst, r) : max_below;
            return float_key(dst[r]);
        }
        // The sample missed the rank (rare): every value is selected from.
    }
    std::copy(src, src + n, dst);
    std::nth_element(dst, dst + k, dst + n, key_less{});
    if (prev) *prev = max_key(dst, k);
    return float_key(dst[k]);
}

} // namespace

float kv_select(const float *v, size_t n, size_t k, float *scratch) {
    return key_float(select_rank(v, scratch, n, k, nullptr));
}

float kv_median(const float *v, int n, float *scratch) {
    if (n < 1) return 0.0f;
    const size_t k = (size_t)n / 2;
    uint32_t below = 0;
    const uint32_t mid = select_rank(v, scratch, (size_t)n, k, n & 1 ? nullptr : &below);
    if (n & 1) return key_float(mid);
    return (key_float(mid) + key_float(below)) * 0.5f;
}

float kv_median_upper(float *v, size_t cnt, bool by_sort) {
    if (by_sort)
        std::qsort(v, cnt, sizeof(float), kv_cmp_float);
    else
        std::nth_element(v, v + cnt / 2, v + cnt, float_less{});
    return v[cnt / 2];
}
