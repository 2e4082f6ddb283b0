// Spectrogram and noise: one zero-padded FFT of a chip of baseband per position
// (16 positions per chip where the chip allows), powers normalised per bin by
// the noise level, a running median across bins of per-bin medians over time.
//
//  cells: positions x bins, row p = chip starting at sample p * hop
//         bin c stands for (c - centre_bin) * bin_hz from the baseband centre
#include "core/kvspec.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kverr.h"
#include "core/kvfft.h"
#include "core/kvmem.h"
#include "core/kvstat.h"

// Divides a row of cells by the per-bin noise (8 bins at a time, then the tail).
static void divide_row(float *__restrict row, const float *__restrict noise, int n) {
    const int n8 = n & ~7;
    for (int c = 0; c < n8; c += 8) {
        float v[8];
        for (int j = 0; j < 8; j++) v[j] = row[c + j] / noise[c + j];
        for (int j = 0; j < 8; j++) row[c + j] = v[j];
    }
    for (int c = n8; c < n; c++) row[c] /= noise[c];
}

// Powers of transform bins first ... first + n - 1 into dst (8 at a time).
static void bin_powers(const fftw_complex *__restrict bins, int n, float *__restrict dst) {
    const int n8 = n & ~7;
    for (int k = 0; k < n8; k += 8) {
        float v[8];
        for (int j = 0; j < 8; j++) {
            const double re = bins[k + j][0], im = bins[k + j][1];
            v[j] = (float)(re * re + im * im);
        }
        for (int j = 0; j < 8; j++) dst[k + j] = v[j];
    }
    for (int k = n8; k < n; k++) dst[k] = (float)(bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1]);
}

int kv_spectrogram_build(const kv_baseband *bb, double chip_seconds, double tol_hz,
                         double spread_hz, kv_spectrogram *out) {
    if (!out) return -1;
    *out = kv_spectrogram{};
    if (!bb || !bb->samples || bb->count < 1) return -1;
    const double rate = bb->rate;
    if (!(rate > 0.0) || !std::isfinite(rate) || !(chip_seconds > 0.0) ||
        !std::isfinite(chip_seconds) || std::isnan(tol_hz))
        return -1;

    // Geometry: whole-sample chips, 16 positions per chip when L allows it.
    const double lf = rate * chip_seconds;
    if (!(lf >= 3.0) || lf > (double)(INT_MAX / 4)) return -1;
    const int L = (int)std::lround(lf);
    if (L < 4 || std::fabs(lf - L) > 1e-6 || bb->count < L) return -1;
    kv_spectrogram sg;
    sg.chip_seconds = chip_seconds;
    sg.rate = rate;
    sg.chip_samples = L;
    sg.steps_per_chip = L % 16 == 0 ? 16 : L;
    sg.hop = L / sg.steps_per_chip;
    sg.oversample = L <= 512 ? 4 : 2;
    sg.guard_bins = L <= 512 ? 32 : 16;
    const int F = sg.oversample * L;
    sg.fft_size = F;
    sg.bin_hz = rate / F;

    int u = 0;
    if (spread_hz > 0.0) {
        const double x = kv_clamp_nan(std::round(spread_hz * 0.5 / sg.bin_hz), 0.0, (double)F, 0.0);
        u = std::max(sg.oversample, (int)x);
    }
    sg.spread_bins = u;
    sg.noise_rescale = 1.0;
    sg.spread_gain = 1.0;

    // Kept band: the search band, two chip rates and a guard on each side,
    // narrowed when it and the spread would not fit in one transform.
    const double wb = kv_clamp_nan(std::ceil((2.0 / chip_seconds + tol_hz) / sg.bin_hz), -(double)F,
                             (double)F, 0.0);
    const int w = sg.guard_bins + (int)wb;
    const int64_t B = 2 * ((int64_t)u + w) < F ? w : (F - 1) / 2 - u;
    if (B <= 0) return -1;
    sg.centre_bin = (int)B;
    sg.bin_count = (int)(2 * B + 1);
    const int bc = sg.bin_count;
    sg.positions = (bb->count - L) / sg.hop + 1;
    const int np = sg.positions;

    const int half = u + sg.centre_bin; // bins -half ... +half of the transform
    const size_t ncells = (size_t)np * (size_t)bc;
    sg.cells = kv_alloc_shared_uninit<float>(ncells); // every cell is written below
    sg.noise = kv_alloc_shared<float>((size_t)bc);
    kv_cbuf fin = kv_cbuf_alloc((size_t)F), fout = kv_cbuf_alloc((size_t)F);
    auto work = kv_alloc<float>((size_t)(2 * half + 1));
    if (!sg.cells || !sg.noise || !fin || !fout || !work) return KV_ERR_MEMORY;

    // Power rows: one zero-padded, unwindowed FFT per position.
    std::memset(fin.get(), 0, (size_t)F * sizeof(fftw_complex));
    kv_fft_plan plan = kv_fft_plan::dft(F, fin.get(), fout.get(), FFTW_FORWARD);
    if (!plan) return KV_ERR_MEMORY;
    float *cells = sg.cells.get();
    const fftw_complex *tf = fout.get();
    for (int p = 0; p < np; p++) {
        std::memcpy(fin.get(), bb->samples.get() + (size_t)p * sg.hop,
                    (size_t)L * sizeof(fftw_complex));
        plan.execute();
        float *row = cells + (size_t)p * bc;
        float *dst = u == 0 ? row : work.get();
        // Bins -half ... -1 sit at the top of the transform, 0 ... half at its start.
        bin_powers(tf + (F - half), half, dst);
        bin_powers(tf, half + 1, dst + half);
        if (u > 0) {
            // Spread cell c sums work[c ... c + 2u], as a running sum in double.
            const float *wk = work.get();
            double acc = 0.0;
            for (int i = 0; i <= 2 * u; i++) acc += wk[i];
            row[0] = (float)acc;
            for (int c = 1; c < bc; c++) {
                acc += (float)(wk[c + 2 * u] - wk[c - 1]);
                row[c] = (float)acc;
            }
        }
    }
    plan.reset();
    fin.reset();
    fout.reset();
    work.reset();

    // Noise per bin: median over at most 4000 evenly spread positions, then a
    // running median across 2 * guard + 1 bins, which ignores a narrow carrier.
    const int S = std::min(np, 4000);
    auto tr = kv_alloc_uninit<float>((size_t)S * bc); // sampled rows, one line per bin
    auto scratch = kv_alloc_uninit<float>((size_t)S);
    auto level = kv_alloc<float>((size_t)bc);
    auto wscratch = kv_alloc<float>((size_t)(2 * sg.guard_bins + 1));
    if (!tr || !scratch || !level || !wscratch) return KV_ERR_MEMORY;
    for (int j = 0; j < S; j++) {
        const int64_t p = S == 1 ? 0 : (int64_t)((double)j * (double)(np - 1) / (double)(S - 1));
        const float *row = cells + (size_t)p * bc;
        for (int c = 0; c < bc; c++) tr[(size_t)c * S + j] = row[c];
    }
    for (int c = 0; c < bc; c++)
        level[c] = kv_median(tr.get() + (size_t)c * S, S, scratch.get()) / KV_LN2_F;
    tr.reset();
    float *noise = sg.noise.get();
    for (int c = 0; c < bc; c++) {
        const int lo = std::max(0, c - sg.guard_bins), hi = std::min(c + sg.guard_bins, bc - 1);
        const float v = kv_median(level.get() + lo, hi - lo + 1, wscratch.get());
        noise[c] = v > 0.0f ? v : 1e-30f;
    }

    // Normalisation to noise units (and the spread rescale, identity at 1.0).
    for (int p = 0; p < np; p++) divide_row(cells + (size_t)p * bc, noise, bc);
    if (u > 0) {
        const float r = (float)sg.noise_rescale;
        if (sg.noise_rescale != 1.0)
            for (size_t i = 0; i < ncells; i++) cells[i] = (cells[i] - 1.0f) * r + 1.0f;
        sg.spread_gain = (double)(2 * u + 1) / sg.oversample;
    }
    *out = std::move(sg);
    return 0;
}


void kv_spectrogram_free(kv_spectrogram *sg) {
    if (sg) *sg = kv_spectrogram{};
}

// Bin index of a frequency offset, clamped into the bin array (NaN: 0 Hz).
int kv_bin_index(const kv_spectrogram *sg, double df_hz) {
    const double c = std::round(df_hz / sg->bin_hz) + sg->centre_bin;
    return (int)kv_clamp_nan(c, 0.0, (double)(sg->bin_count - 1), (double)sg->centre_bin);
}

double kv_noise_at(const kv_spectrogram *sg, double df_hz) {
    if (!sg || !sg->noise || sg->bin_count < 1 || !(sg->bin_hz > 0.0)) return 1.0;
    return sg->noise[kv_bin_index(sg, df_hz)];
}
