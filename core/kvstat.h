// Robust statistics shared by the search stages: a total order of floats with
// NaN above every number, medians, the MAD sigma and the noise power of a median.
#pragma once

#include <cmath>
#include <cstddef>

// A noise power is the median of exponentially distributed cell powers / ln 2.
constexpr double KV_LN2 = 0.6931472;
constexpr float KV_LN2_F = 0.6931472f;
// Sigma of normal data from its median absolute deviation, and its floor.
constexpr double KV_MAD_SCALE = 1.4826;
constexpr double KV_SIGMA_FLOOR = 1e-9;

// a < b with NaN above every number: a strict weak order whatever the data.
inline bool kv_float_less(float a, float b) {
    if (b != b) return a == a;
    return a < b;
}

// Ascending floats for the C library sort, in the order of kv_float_less.
int kv_cmp_float(const void *pa, const void *pb);

// Median of n values (mean of the two middle ones for even n); 0 for n < 1.
// scratch (n floats) is overwritten. The same middle elements as a full sort in
// the order of kv_float_less, found in linear time.
float kv_median(const float *v, int n, float *scratch);

// Element k (0-based, k < n) of the n values of v sorted in the order of
// kv_float_less, found in linear time; scratch (n floats, not v) is overwritten.
float kv_select(const float *v, size_t n, size_t k, float *scratch);

// Element cnt / 2 of v sorted ascending (the upper middle), in place: by the C
// library sort when by_sort is set (the plain reference), by selection otherwise.
float kv_median_upper(float *v, size_t cnt, bool by_sort);

// Sigma from a median absolute deviation, floored at KV_SIGMA_FLOOR (also for NaN).
inline double kv_mad_sigma(double mad) {
    const double s = mad * KV_MAD_SCALE;
    return s > 0.0 ? s : KV_SIGMA_FLOOR;
}

// v clamped into [lo, hi]; NaN gives nan_value. Used before every conversion of a
// time, a bin or a count to an integer.
inline double kv_clamp_nan(double v, double lo, double hi, double nan_value) {
    if (std::isnan(v)) return nan_value;
    return v < lo ? lo : (v > hi ? hi : v);
}
