// Steady carriers and birdies. A steady carrier fills its bins at every moment,
// so its cells never fall to the noise: the low decile of a bin's cells stays
// near their median. A keyed signal, however strong, drops to the noise in its
// OFF chips. Such a carrier would otherwise raise the chip-energy differences of
// its bins and of their sidelobes (the chip transform has no window) far above
// those of noise, and every frame start along it would score as a candidate.
//
//   bin level   ^   steady carrier: median 40, low decile 30 -> steadiness 0.75
//               |   keyed beacon:   median 20, low decile  0.2 -> 0.01
//               |   noise:          median 0.69, low decile 0.1 -> 0.15
//
// The carrier is then taken out of the baseband: its complex amplitude, measured
// chip by chip at its refined frequency and smoothed over 17 chips, is subtracted,
// which leaves a notch far narrower than one natural bin.
#include "core/kvcarrier.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>

#include "core/kvmem.h"
#include "core/kvstat.h"

namespace {

constexpr double TWO_PI = 6.283185307179586476925286766559;
constexpr int SAMPLED_POSITIONS = 2000; // cells looked at per bin
constexpr int SMOOTH_HALF = 8;          // chips each side of the amplitude smoothing
constexpr int FREQ_PASSES = 2;          // frequency refinements from the phase advance

using cplx = std::complex<double>;

int cmp_level_desc(const void *pa, const void *pb) {
    const double a = static_cast<const kv_carrier *>(pa)->level;
    const double b = static_cast<const kv_carrier *>(pb)->level;
    return (b > a) - (a > b);
}

// e^{j 2 pi f n / rate}, the phase reduced before the sine so that long records keep precision.
cplx phasor(double f, int64_t n, double rate) {
    const double cyc = f * (double)n / rate;
    return std::polar(1.0, TWO_PI * (cyc - std::floor(cyc)));
}

// Amplitude of the carrier e^{j 2 pi f n / rate} (times the weights) in each chip
// block k = 0 ... K-1 of L samples, by least squares; 0 for a block blanked whole.
void chip_amplitudes(const fftw_complex *x, const float *w, int64_t L, int64_t K, double f,
                     double rate, cplx *a) {
    const cplx step = std::polar(1.0, -TWO_PI * f / rate);
    for (int64_t k = 0; k < K; k++) {
        cplx ph = std::conj(phasor(f, k * L, rate)), acc = 0.0;
        double ww = 0.0;
        const fftw_complex *b = x + k * L;
        const float *wb = w ? w + k * L : nullptr;
        for (int64_t m = 0; m < L; m++) {
            const double g = wb ? (double)wb[m] : 1.0;
            acc += cplx(b[m][0], b[m][1]) * ph * g;
            ww += g * g;
            ph *= step;
        }
        a[k] = ww > 0.0 ? acc / ww : cplx(0.0);
    }
}

} // namespace

int kv_find_carriers(const kv_spectrogram *sg, int max_out, kv_carrier *out) {
    if (!sg || !sg->cells || sg->positions < 1 || sg->bin_count < 3 || max_out < 0 ||
        (max_out > 0 && !out))
        return -1;
    const int np = sg->positions, bc = sg->bin_count;
    const int S = std::min(np, SAMPLED_POSITIONS);
    auto col = kv_alloc<float>((size_t)S);
    auto level = kv_alloc<double>((size_t)bc), steady = kv_alloc<double>((size_t)bc);
    auto found = kv_alloc<kv_carrier>((size_t)bc);
    if (!col || !level || !steady || !found) return -1;
    // Levels against the noise floor of the band (its low quartile): the noise of the
    // bins about a strong carrier is raised by its skirt, the floor is not.
    const float *cells = sg->cells.get(), *noise = sg->noise.get();
    auto fl = kv_alloc<float>((size_t)bc);
    if (!fl) return -1;
    std::copy(noise, noise + bc, fl.get());
    std::nth_element(fl.get(), fl.get() + bc / 4, fl.get() + bc);
    const double floor_level = fl[bc / 4] > 0.0f ? (double)fl[bc / 4] : 1.0;
    // The sampled rows, one line per bin: read row by row (a walk down a column
    // of cells misses the cache at every cell).
    auto tr = kv_alloc_uninit<float>((size_t)S * bc);
    if (!tr) return -1;
    for (int j = 0; j < S; j++) {
        const int64_t p = S == 1 ? 0 : (int64_t)((double)j * (double)(np - 1) / (double)(S - 1));
        const float *row = cells + (size_t)p * bc;
        for (int c = 0; c < bc; c++) {
            const float v = row[c];
            tr[(size_t)c * S + j] = v == v ? v : 0.0f;
        }
    }
    for (int c = 0; c < bc; c++) {
        const float *line = tr.get() + (size_t)c * S;
        const float mid = kv_select(line, (size_t)S, (size_t)S / 2, col.get());
        level[c] = (double)mid * (double)noise[c] / floor_level;
        const float dec = kv_select(line, (size_t)S, (size_t)S / 10, col.get());
        steady[c] = mid > 0.0f ? (double)dec / (double)mid : 0.0;
    }
    tr.reset();
    // Peaks: the strongest bin within two natural bins, steady and far above the noise.
    const int w = 2 * std::max(1, (int)sg->oversample);
    int n = 0;
    for (int c = 1; c + 1 < bc; c++) {
        if (level[c] < KV_CARRIER_MIN_LEVEL || steady[c] < KV_CARRIER_MIN_STEADY) continue;
        bool peak = true;
        for (int d = -w; d <= w && peak; d++) {
            const int e = c + d;
            if (d == 0 || e < 0 || e >= bc) continue;
            peak = d < 0 ? level[e] < level[c] : level[e] <= level[c];
        }
        if (!peak) continue;
        // Parabola through the log levels of the peak and its neighbours.
        const double l0 = std::log(std::max(level[c - 1], 1e-9)), l1 = std::log(level[c]);
        const double l2 = std::log(std::max(level[c + 1], 1e-9)), den = l0 - 2.0 * l1 + l2;
        const double frac = den < 0.0 ? std::clamp(0.5 * (l0 - l2) / den, -0.5, 0.5) : 0.0;
        kv_carrier &k = found[n++];
        k.bin = c;
        k.df_hz = ((double)(c - sg->centre_bin) + frac) * sg->bin_hz;
        k.level = level[c];
        k.steadiness = steady[c];
    }
    if (n > 1) std::qsort(found.get(), (size_t)n, sizeof(kv_carrier), cmp_level_desc);
    n = std::min(n, max_out);
    for (int i = 0; i < n; i++) out[i] = found[i];
    return n;
}

int kv_remove_carriers(kv_baseband *bb, int chip_samples, const kv_carrier *c, int n,
                       const float *weight) {
    if (!bb || (n > 0 && !c) || chip_samples < 1 || !(bb->rate > 0.0)) return -1;
    if (n <= 0 || !bb->samples) return 0;
    const int64_t L = chip_samples, K = bb->count / L, count = bb->count;
    if (K < 2) return 0;
    const double rate = bb->rate;
    auto a = kv_alloc<cplx>((size_t)K), s = kv_alloc<cplx>((size_t)K);
    if (!a || !s) return -1;
    fftw_complex *x = bb->samples.get();
    for (int i = 0; i < n; i++) {
        if (!std::isfinite(c[i].df_hz)) continue;
        // Frequency: the mean phase advance from chip to chip, twice.
        double f = c[i].df_hz;
        for (int pass = 0; pass < FREQ_PASSES; pass++) {
            chip_amplitudes(x, weight, L, K, f, rate, a.get());
            cplx adv = 0.0;
            for (int64_t k = 0; k + 1 < K; k++) adv += a[k + 1] * std::conj(a[k]);
            if (std::abs(adv) > 0.0) f += std::arg(adv) * rate / (TWO_PI * (double)L);
        }
        chip_amplitudes(x, weight, L, K, f, rate, a.get());
        // Amplitude smoothed over 2 * SMOOTH_HALF + 1 chips (fewer at the ends).
        cplx run = 0.0;
        int64_t lo = 0, hi = -1;
        for (int64_t k = 0; k < K; k++) {
            while (hi < std::min(K - 1, k + SMOOTH_HALF)) run += a[++hi];
            while (lo < k - SMOOTH_HALF) run -= a[lo++];
            s[k] = run / (double)(hi - lo + 1);
        }
        // Subtract, the amplitude interpolated between chip centres.
        const cplx step = std::polar(1.0, TWO_PI * f / rate);
        cplx ph = phasor(f, 0, rate);
        for (int64_t m = 0; m < count; m++) {
            if (m % L == 0) ph = phasor(f, m, rate); // fresh phase once a chip
            const double u = ((double)m + 0.5) / (double)L - 0.5;
            const int64_t k0 = std::clamp<int64_t>((int64_t)std::floor(u), 0, K - 1);
            const int64_t k1 = std::min(k0 + 1, K - 1);
            const double t = std::clamp(u - (double)k0, 0.0, 1.0);
            const cplx v = (s[k0] * (1.0 - t) + s[k1] * t) * ph * (weight ? (double)weight[m] : 1.0);
            x[m][0] -= v.real();
            x[m][1] -= v.imag();
            ph *= step;
        }
    }
    return 0;
}
