// Robust statistics: NaN-safe ordering and medians.
#include "core/kvstat.h"

#include <algorithm>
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

float kv_median(const float *v, int n, float *scratch) {
    if (n < 1) return 0.0f;
    std::memcpy(scratch, v, (size_t)n * sizeof(float));
    float *mid = scratch + n / 2;
    std::nth_element(scratch, mid, scratch + n, float_less{});
    if (n & 1) return *mid;
    const float below = *std::max_element(scratch, mid, float_less{});
    return (*mid + below) * 0.5f;
}

float kv_median_upper(float *v, size_t cnt, bool by_sort) {
    if (by_sort)
        std::qsort(v, cnt, sizeof(float), kv_cmp_float);
    else
        std::nth_element(v, v + cnt / 2, v + cnt, float_less{});
    return v[cnt / 2];
}
