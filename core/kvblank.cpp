// Noise blanker. A burst of 20 ms, 35 dB above the noise, carries as much energy
// as 500 chips of noise: in the spectrogram every chip window that holds it is
// lost, a quarter of all chips at two bursts a second. Once band-limited to a
// narrow baseband a burst also rings for tens of samples on either side, so it is
// best taken out of the recording itself, where it is a short stretch of samples
// far above their surroundings:
//
//   power  |            #                      level of a stretch: median power of its
//          |            #                      quarter chip; reference: the louder of
//          |  ___  ____ # ___  ___             the quarter chips 2 and 3 before and
//          |_|   ||    |#|   ||   |__          after, which a burst of up to a quarter
//          +------------------------> t        chip does not reach
//
// A keyed carrier never exceeds its reference: one of the four quarter chips lies
// in the same chip. The stretches found are set to zero.
#include "core/kvblank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/kvmem.h"

namespace {

constexpr double MEDIAN_COMPLEX = 0.6931472; // median of |complex Gaussian|^2 over its mean
constexpr double MEDIAN_REAL = 0.4549364;    // median of a squared real Gaussian over its mean
constexpr double AVERAGE_SECONDS = 0.002;    // power averaged over this long
constexpr int64_t MIN_AVERAGE = 8;           // samples, at least
constexpr double THRESHOLD = 3.0;            // mean power over the reference level

struct view {
    double *x, *q; // q null: real samples
    int64_t n;
    double power(int64_t i) const {
        const double v = q ? x[i] * x[i] + q[i] * q[i] : x[i] * x[i];
        return std::isfinite(v) ? std::min(v, 1e30) : 1e30;
    }
    void zero(int64_t i) const {
        x[i] = 0.0;
        if (q) q[i] = 0.0;
    }
};

int blank(const view &v, int64_t seg, int64_t w, kv_blank_stats *stats, unsigned char *out) {
    const int64_t n = v.n;
    const int64_t nseg = (n + seg - 1) / seg;
    auto scratch = kv_alloc<double>((size_t)seg);
    auto level = kv_alloc<double>((size_t)nseg);
    auto mark = kv_alloc<unsigned char>((size_t)n);
    if (!scratch || !level || !mark) return -1;
    const double med = v.q ? MEDIAN_COMPLEX : MEDIAN_REAL;
    for (int64_t j = 0; j < nseg; j++) {
        const int64_t a = j * seg, e = std::min(n, a + seg), len = e - a;
        for (int64_t i = 0; i < len; i++) scratch[i] = v.power(a + i);
        double *mid = scratch.get() + len / 2;
        std::nth_element(scratch.get(), mid, scratch.get() + len);
        level[j] = *mid / med;
    }
    // Running mean of w samples against the reference of its first sample's stretch.
    double acc = 0.0;
    for (int64_t i = 0; i < std::min(n, w); i++) acc += v.power(i);
    for (int64_t i = 0; i + w <= n; i++) {
        if (i % w == 0) { // summed afresh now and then: a huge burst leaves no rounding behind
            acc = 0.0;
            for (int64_t k = i; k < i + w; k++) acc += v.power(k);
        } else {
            acc += v.power(i + w - 1) - v.power(i - 1);
        }
        const int64_t j = i / seg;
        double ref = 0.0;
        for (int64_t d : {-3, -2, 2, 3})
            if (j + d >= 0 && j + d < nseg) ref = std::max(ref, level[j + d]);
        if (ref > 0.0 && acc / (double)w > THRESHOLD * ref) {
            const int64_t a = std::max<int64_t>(0, i - 1), e = std::min(n, i + w + 1);
            std::memset(mark.get() + a, 1, (size_t)(e - a));
        }
    }
    int32_t bursts = 0;
    int64_t blanked = 0;
    for (int64_t i = 0; i < n; i++) {
        if (!mark[i]) continue;
        if (i == 0 || !mark[i - 1]) bursts++;
        v.zero(i);
        blanked++;
    }
    if (stats) *stats = kv_blank_stats{bursts, blanked};
    if (out) std::memcpy(out, mark.get(), (size_t)n);
    return 0;
}

} // namespace

int kv_blank_samples(double *x, double *q, int64_t n, double rate, double chip_seconds,
                     kv_blank_stats *stats, unsigned char *blanked) {
    if (stats) *stats = kv_blank_stats{0, 0};
    if (!(rate > 0.0) || !std::isfinite(rate) || !(chip_seconds > 0.0) || n < 0 || (n > 0 && !x))
        return -1;
    if (n == 0) return 0;
    const double segf = std::floor(0.25 * chip_seconds * rate);
    if (!(segf >= 4.0) || segf > 1e9) return -1;
    const int64_t seg = (int64_t)segf;
    const int64_t w = std::max<int64_t>(MIN_AVERAGE, std::llround(AVERAGE_SECONDS * rate));
    return blank(view{x, q, n}, seg, std::min(w, seg), stats, blanked);
}

void kv_kept_weights(const unsigned char *blanked, int64_t n, double in_rate, double bb_rate,
                     int64_t bb_count, float *weight) {
    if (!weight || bb_count < 1) return;
    const double r = bb_rate > 0.0 && in_rate > 0.0 ? in_rate / bb_rate : 1.0;
    for (int64_t j = 0; j < bb_count; j++) {
        const int64_t a = (int64_t)std::floor((double)j * r);
        const int64_t e = std::max(a + 1, (int64_t)std::floor((double)(j + 1) * r));
        int64_t kept = 0, all = 0;
        for (int64_t i = std::max<int64_t>(0, a); i < std::min(n, e); i++, all++)
            kept += !(blanked && blanked[i]);
        weight[j] = all > 0 ? (float)kept / (float)all : 1.0f;
    }
}

int kv_blank_noise(kv_baseband *bb, int chip_samples, kv_blank_stats *stats) {
    if (stats) *stats = kv_blank_stats{0, 0};
    if (!bb || chip_samples < 16 || !(bb->rate > 0.0)) return -1;
    if (!bb->samples || bb->count < 1) return 0;
    // The complex samples as interleaved pairs: x the real parts, q the imaginary ones.
    const int64_t n = bb->count;
    auto re = kv_alloc<double>((size_t)n), im = kv_alloc<double>((size_t)n);
    if (!re || !im) return -1;
    fftw_complex *s = bb->samples.get();
    for (int64_t i = 0; i < n; i++) {
        re[i] = s[i][0];
        im[i] = s[i][1];
    }
    const int rc = kv_blank_samples(re.get(), im.get(), n, bb->rate, chip_samples / bb->rate, stats);
    if (rc != 0) return rc;
    for (int64_t i = 0; i < n; i++) {
        s[i][0] = re[i];
        s[i][1] = im[i];
    }
    return 0;
}
