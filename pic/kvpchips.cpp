// Streaming chip-rate spectrogram for pictures of generated recordings.
#include "pic/kvpchips.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Samples arrive through push in blocks of any length and gather in a fixed transform input; each
// full chip is transformed, scaled by the noise level and handed to the canvas as one column. Init
// must succeed first, and the canvas must outlive this state, which holds only a pointer to it. An
// unfinished chip waits for the next push and is dropped on free.
void kvp_chips_free(kvp_chips *s) {
    if (s) *s = kvp_chips{};
}

int kvp_chips_init(kvp_chips *s, kvp_canvas *cv, double rate, int chip_samples, int oversample,
                   bool iq, double noise_var) {
    if (!s) return -1;
    *s = kvp_chips{};
    if (!cv || !cv->sum || !(rate > 0.0) || !std::isfinite(rate) || chip_samples < 4 ||
        oversample < 1 || oversample > 16 || chip_samples > (1 << 24) / oversample ||
        !(noise_var > 0.0) || !std::isfinite(noise_var))
        return -1;
    // Built aside and moved over at the end, so a failed init leaves the state without a plan and
    // push refuses it.
    kvp_chips c;
    c.cv = cv;
    c.iq = iq;
    c.rate = rate;
    c.chip_samples = chip_samples;
    c.fft_size = chip_samples * oversample;
    const int F = c.fft_size;
    const double bin_hz = rate / F;
    // Bins of the view that the transform holds: 0 ... F/2 for real samples,
    // -F/2 ... F/2 - 1 for I/Q.
    const double lo = std::ceil(cv->view.f_lo_hz / bin_hz - 1e-9);
    // At rate 8000, 1000 samples and oversample 4 the bins are 2 Hz apart, so a view of 301 to 399
    // Hz gives bins 151 to 199, 49 in all.
    const double hi = std::floor(cv->view.f_hi_hz / bin_hz + 1e-9);
    const double lo_c = std::max(lo, iq ? -(double)(F / 2) : 0.0);
    const double hi_c = std::min(hi, iq ? (double)(F / 2 - 1) : (double)(F / 2));
    if (!(hi_c >= lo_c)) return -1;
    c.bin_lo = (int64_t)lo_c;
    c.nbins = (int32_t)(hi_c - lo_c + 1.0);
    // Variances of independent samples add up and zero padding adds none, hence the chip length
    // and not the transform size.
    c.norm = noise_var * chip_samples;
    c.in = kv_cbuf_alloc((size_t)F);
    c.out = kv_cbuf_alloc((size_t)F);
    c.col = kvp_alloc<float>((size_t)c.nbins);
    if (!c.in || !c.out || !c.col) return -1;
    std::memset(c.in.get(), 0, sizeof(fftw_complex) * (size_t)F);
    c.plan = kv_fft_plan::dft(F, c.in.get(), c.out.get(), FFTW_FORWARD);
    if (!c.plan) return -1;
    *s = std::move(c);
    return 0;
}

// Transforms the chip held and adds it to the canvas as one column.
static int finish_chip(kvp_chips *s) {
    s->plan.execute();
    const int F = s->fft_size;
    const fftw_complex *o = s->out.get();
    for (int32_t j = 0; j < s->nbins; j++) {
        const int64_t b = s->bin_lo + j;
        // The transform keeps negative frequencies in its upper half: with F = 4000, bin -1 is
        // read from index 3999.
        const fftw_complex &v = o[b < 0 ? b + F : b];
        s->col[j] = (float)((v[0] * v[0] + v[1] * v[1]) / s->norm);
    }
    const double t = (double)s->chips_done * s->chip_samples / s->rate;
    const double f = (double)s->bin_lo * s->rate / F;
    s->chips_done++;
    s->filled = 0;
    return kvp_canvas_add(s->cv, t, 1, f, s->nbins, s->col.get(), (size_t)s->nbins);
}

int kvp_chips_push(kvp_chips *s, const double *x, const double *y, int64_t n) {
    if (!s || !s->plan || n < 0 || (n > 0 && !x) || (s->iq && n > 0 && !y)) return -1;
    fftw_complex *in = s->in.get();
    for (int64_t m = 0; m < n;) {
        // With 1000-sample chips and 300 held, a push of 2500 takes 700, 1000 and 800, leaving 800
        // held.
        const int64_t take = std::min<int64_t>(n - m, s->chip_samples - s->filled);
        for (int64_t k = 0; k < take; k++) {
            in[s->filled + k][0] = x[m + k];
            in[s->filled + k][1] = s->iq ? y[m + k] : 0.0;
        }
        s->filled += (int32_t)take;
        m += take;
        if (s->filled == s->chip_samples && finish_chip(s) != 0) return -1;
    }
    return 0;
}
