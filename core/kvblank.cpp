// Noise blanker. A burst of 20 ms, 35 dB above the noise, carries as much energy
// as 500 chips of noise: in the spectrogram every chip window that holds it is
// lost, a quarter of all chips at two bursts a second. In the baseband it is a
// short stretch of samples far above their surroundings:
//
//   power  |            #                      level of a stretch: median power of its
//          |            #                      quarter chip; reference: the louder of
//          |  ___  ____ # ___  ___             the quarter chips 2 and 3 before and
//          |_|   ||    |#|   ||   |__          after, which a burst of up to a quarter
//          +------------------------> t        chip does not reach
//
// A keyed carrier never exceeds its reference: one of the four quarter chips lies
// in the same chip. The stretches found are set to zero, with a guard of the
// averaging length on each side.
#include "core/kvblank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/kvmem.h"

namespace {

constexpr double LN2 = 0.6931472;
constexpr double AVERAGE_SECONDS = 0.008; // power averaged over this long (at least 4 samples)
constexpr double THRESHOLD = 3.0;         // mean power over the reference level
constexpr double SPIKE = 12.0;            // one sample's power over the reference level

} // namespace

int kv_blank_noise(kv_baseband *bb, int chip_samples, kv_blank_stats *stats) {
    if (stats) *stats = kv_blank_stats{0, 0};
    if (!bb || chip_samples < 4 || !(bb->rate > 0.0)) return -1;
    const int64_t n = bb->count;
    if (!bb->samples || n < 1) return 0;
    const int64_t seg = std::max<int64_t>(4, chip_samples / 4);
    const int64_t nseg = (n + seg - 1) / seg;
    const int64_t w = std::max<int64_t>(4, std::llround(AVERAGE_SECONDS * bb->rate));
    auto power = kv_alloc<float>((size_t)n), scratch = kv_alloc<float>((size_t)seg);
    auto level = kv_alloc<float>((size_t)nseg);
    auto mark = kv_alloc<unsigned char>((size_t)n);
    if (!power || !scratch || !level || !mark) return -1;
    fftw_complex *x = bb->samples.get();
    for (int64_t i = 0; i < n; i++) {
        const double v = x[i][0] * x[i][0] + x[i][1] * x[i][1];
        power[i] = std::isfinite(v) ? (float)v : 3e38f;
    }
    for (int64_t j = 0; j < nseg; j++) {
        const int64_t a = j * seg, e = std::min(n, a + seg), len = e - a;
        std::memcpy(scratch.get(), power.get() + a, (size_t)len * sizeof(float));
        float *mid = scratch.get() + len / 2;
        std::nth_element(scratch.get(), mid, scratch.get() + len);
        level[j] = (float)(*mid / LN2);
    }
    // Running mean of w samples against the reference of its first sample's stretch.
    double acc = 0.0;
    for (int64_t i = 0; i < std::min(n, w); i++) acc += power[i];
    for (int64_t i = 0; i + w <= n; i++) {
        if (i > 0) acc += (double)power[i + w - 1] - (double)power[i - 1];
        const int64_t j = i / seg;
        float ref = 0.0f;
        for (int64_t d : {-3, -2, 2, 3})
            if (j + d >= 0 && j + d < nseg) ref = std::max(ref, level[j + d]);
        if (!(ref > 0.0f)) continue;
        if (acc / (double)w > THRESHOLD * ref) {
            const int64_t a = std::max<int64_t>(0, i - 1), e = std::min(n, i + w + 1);
            std::memset(mark.get() + a, 1, (size_t)(e - a));
        } else if (power[i] > SPIKE * ref) {
            const int64_t a = std::max<int64_t>(0, i - 1), e = std::min(n, i + 2);
            std::memset(mark.get() + a, 1, (size_t)(e - a));
        }
    }
    int32_t bursts = 0;
    int64_t blanked = 0;
    for (int64_t i = 0; i < n; i++) {
        if (!mark[i]) continue;
        if (i == 0 || !mark[i - 1]) bursts++;
        x[i][0] = x[i][1] = 0.0;
        blanked++;
    }
    if (stats) *stats = kv_blank_stats{bursts, blanked};
    return 0;
}
