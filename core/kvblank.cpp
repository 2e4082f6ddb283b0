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
#include <cstdint>
#include <cstring>

#include "core/kvmem.h"

namespace {

constexpr double MEDIAN_COMPLEX = 0.6931472; // median of |complex Gaussian|^2 over its mean
constexpr double MEDIAN_REAL = 0.4549364;    // median of a squared real Gaussian over its mean
constexpr double AVERAGE_SECONDS = 0.002;    // power averaged over this long
constexpr int64_t MIN_AVERAGE = 8;           // samples, at least
constexpr double THRESHOLD = 3.0;            // mean power over the reference level

struct view {
    const double *x, *q; // q null: real samples
    int64_t n;
    double power(int64_t i) const { return clip(q ? x[i] * x[i] + q[i] * q[i] : x[i] * x[i]); }
    static double clip(double v) { return std::isfinite(v) ? std::min(v, 1e30) : 1e30; }
};

constexpr int64_t MEDIAN_SAMPLES = 96; // a stretch's level from at most this many samples

// Marks (1) every sample to blank; the stats count them.
int find(const view &v, int64_t seg, int64_t w, kv_blank_stats *stats, unsigned char *mark) {
    const int64_t n = v.n;
    const int64_t nseg = (n + seg - 1) / seg;
    const int64_t stride = std::max<int64_t>(1, seg / MEDIAN_SAMPLES);
    auto scratch = kv_alloc<double>((size_t)(seg / stride + 1));
    auto level = kv_alloc<double>((size_t)nseg);
    if (!scratch || !level) return -1;
    std::memset(mark, 0, (size_t)n);
    const double med = v.q ? MEDIAN_COMPLEX : MEDIAN_REAL;
    const uint32_t us = (uint32_t)stride; // a place within a stride: a mask when it can be
    const bool pow2 = (us & (us - 1)) == 0;
    for (int64_t j = 0; j < nseg; j++) {
        const int64_t a = j * seg, e = std::min(n, a + seg);
        // One sample of each stride, at a place that hops from stride to stride: a
        // fixed step would sample a tone whose period divides it (1500 Hz at 48 kHz
        // and a step of 16) at one phase only, perhaps its zero crossings, and take
        // a keyed carrier's chips for bursts far above their surroundings.
        int64_t len = 0;
        uint32_t hop = 2463534242u ^ (uint32_t)j;
        for (int64_t i = a; i < e; i += stride) {
            hop ^= hop << 13, hop ^= hop >> 17, hop ^= hop << 5;
            const uint32_t off = pow2 ? hop & (us - 1) : hop % us;
            const int64_t at = i + (int64_t)off;
            scratch[len++] = v.power(at < e ? at : i);
        }
        double *mid = scratch.get() + len / 2;
        std::nth_element(scratch.get(), mid, scratch.get() + len);
        level[j] = *mid / med;
    }
    // Reference of each stretch: the louder of the stretches 2 and 3 before and after.
    auto ref = kv_alloc<double>((size_t)nseg);
    if (!ref) return -1;
    for (int64_t j = 0; j < nseg; j++) {
        double r = 0.0;
        for (int64_t d : {-3, -2, 2, 3})
            if (j + d >= 0 && j + d < nseg) r = std::max(r, level[j + d]);
        ref[j] = r;
    }
    // Mean power of windows of four blocks (w samples), a block apart, against the
    // reference of the window's first sample.
    const int64_t b = std::max<int64_t>(1, w / 4), nb = (n + b - 1) / b;
    auto block = kv_alloc<double>((size_t)nb);
    if (!block) return -1;
    for (int64_t k = 0; k < nb; k++) {
        double acc = 0.0;
        const int64_t e = std::min(n, (k + 1) * b);
        if (v.q)
            for (int64_t i = k * b; i < e; i++) acc += v.power(i);
        else
            for (int64_t i = k * b; i < e; i++) acc += view::clip(v.x[i] * v.x[i]);
        block[k] = acc;
    }
    int64_t js = 0; // stretch of the window's first sample
    for (int64_t k = 0; k < nb; k++) {
        const int64_t i = k * b, len = std::min(4 * b, n - i);
        double acc = 0.0;
        for (int64_t m = k; m < std::min(nb, k + 4); m++) acc += block[m];
        while ((js + 1) * seg <= i) js++;
        const double r = ref[js];
        if (r > 0.0 && acc / (double)len > THRESHOLD * r) {
            const int64_t a = std::max<int64_t>(0, i - 1), e = std::min(n, i + len + 1);
            std::memset(mark + a, 1, (size_t)(e - a));
        }
    }
    int32_t bursts = 0;
    int64_t blanked = 0;
    for (int64_t i = 0; i < n; i++) {
        if (i + 8 <= n) { // eight unmarked samples at a time
            uint64_t word;
            std::memcpy(&word, mark + i, sizeof word);
            if (word == 0) {
                i += 7;
                continue;
            }
        }
        if (!mark[i]) continue;
        if (i == 0 || !mark[i - 1]) bursts++;
        blanked++;
    }
    if (stats) *stats = kv_blank_stats{bursts, blanked};
    return 0;
}

} // namespace

int kv_find_bursts(const double *x, const double *q, int64_t n, double rate, double chip_seconds,
                   unsigned char *blanked, kv_blank_stats *stats) {
    if (stats) *stats = kv_blank_stats{0, 0};
    if (!(rate > 0.0) || !std::isfinite(rate) || !(chip_seconds > 0.0) || n < 0 || (n > 0 && !x) ||
        (n > 0 && !blanked))
        return -1;
    if (n == 0) return 0;
    const double segf = std::floor(0.25 * chip_seconds * rate);
    if (!(segf >= 4.0) || segf > 1e9) return -1;
    const int64_t seg = (int64_t)segf;
    const int64_t w = std::max<int64_t>(MIN_AVERAGE, std::llround(AVERAGE_SECONDS * rate));
    return find(view{x, q, n}, seg, std::min(w, seg), stats, blanked);
}

int kv_blank_samples(double *x, double *q, int64_t n, double rate, double chip_seconds,
                     kv_blank_stats *stats, unsigned char *blanked) {
    if (stats) *stats = kv_blank_stats{0, 0};
    if (n < 0) return -1;
    std::unique_ptr<unsigned char[]> own;
    if (!blanked && n > 0) {
        own = kv_alloc<unsigned char>((size_t)n);
        if (!own) return -1;
        blanked = own.get();
    }
    const int rc = kv_find_bursts(x, q, n, rate, chip_seconds, blanked, stats);
    if (rc != 0) return rc;
    for (int64_t i = 0; i < n; i++)
        if (blanked[i]) {
            x[i] = 0.0;
            if (q) q[i] = 0.0;
        }
    return 0;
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
