// Robust statistics: NaN-safe ordering and medians.
#include "core/kvstat.h"

#include <algorithm>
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

// Key of rank k (0-based) among the n floats of v, by radix selection: the digit
// of rank k counted, the values with other digits dropped, the next digit. v is
// overwritten by the values kept. Selection by comparisons (nth_element) mispredicts
// about one branch in two on noise; this reads the data three times at most.
uint32_t select_key(float *v, size_t n, size_t k) {
    constexpr int shifts[3] = {21, 10, 0};
    constexpr uint32_t masks[3] = {0x7ffu, 0x7ffu, 0x3ffu};
    uint32_t count[2048];
    for (int d = 0; d < 3; d++) {
        const int sh = shifts[d];
        const uint32_t mk = masks[d];
        std::memset(count, 0, (mk + 1) * sizeof(uint32_t));
        for (size_t i = 0; i < n; i++) count[(float_key(v[i]) >> sh) & mk]++;
        uint32_t digit = 0;
        for (size_t below = 0;; digit++) {
            if (below + count[digit] > k) {
                k -= below;
                break;
            }
            below += count[digit];
        }
        if (count[digit] == n) continue; // every value has this digit
        size_t m = 0;
        for (size_t i = 0; i < n; i++)
            if (((float_key(v[i]) >> sh) & mk) == digit) v[m++] = v[i];
        n = m;
    }
    return float_key(v[0]); // every value left has the same key
}

} // namespace

float kv_select(float *v, size_t n, size_t k) {
    return key_float(select_key(v, n, k));
}

float kv_median(const float *v, int n, float *scratch) {
    if (n < 1) return 0.0f;
    std::memcpy(scratch, v, (size_t)n * sizeof(float));
    if (n < 1024) {
        // A few values: clearing the counts would cost more than the comparisons.
        float *m = scratch + n / 2;
        std::nth_element(scratch, m, scratch + n, float_less{});
        if (n & 1) return *m;
        const float lower = *std::max_element(scratch, m, float_less{});
        return (*m + lower) * 0.5f;
    }
    const size_t k = (size_t)n / 2;
    const uint32_t mid = select_key(scratch, (size_t)n, k);
    if (n & 1) return key_float(mid);
    // The value below the middle: the middle's own value when it is repeated across
    // the two middle places, else the largest value below it.
    size_t less = 0;
    uint32_t below = 0;
    for (int i = 0; i < n; i++) {
        const uint32_t key = float_key(v[i]);
        if (key < mid) {
            less++;
            below = key > below ? key : below;
        }
    }
    return (key_float(mid) + key_float(less == k ? below : mid)) * 0.5f;
}

float kv_median_upper(float *v, size_t cnt, bool by_sort) {
    if (by_sort)
        std::qsort(v, cnt, sizeof(float), kv_cmp_float);
    else
        std::nth_element(v, v + cnt / 2, v + cnt, float_less{});
    return v[cnt / 2];
}
