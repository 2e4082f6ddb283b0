// SNR estimate of a measured frame: ON chip energy over OFF chip energy, or over
// the noise measured between the tone's bins inside the keyed carrier.
#include "core/kvsnr.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/kvfft.h"
#include "core/kvmem.h"
#include "core/kvstat.h"

namespace {

constexpr double TWO_PI = 6.283185307179586476925286766559;

} // namespace

// Power ratio per chip DFT to dB in 2500 Hz, floored at a ratio of 1e-4.
static double ratio_to_db(double r, double chip_seconds) {
    return 10.0 * std::log10(std::max(1e-4, r) / (2500.0 * chip_seconds));
}

double kv_estimate_snr(const kv_hypothesis *h, const unsigned char *on, double chip_seconds) {
    if (!h || !on || !(chip_seconds > 0.0) || !std::isfinite(chip_seconds)) return -99.0;
    const int chips = std::min(h->chips, KV_MAX_CHIPS);
    if (chips <= 0) return -99.0;
    double son = 0.0, soff = 0.0;
    int non = 0, noff = 0;
    for (int i = 0; i < chips; i++) {
        if (h->energy[i] < 0.0f) continue;
        if (on[i]) {
            son += h->energy[i];
            non++;
        } else {
            soff += h->energy[i];
            noff++;
        }
    }
    if (non == 0 || noff == 0) return -99.0;
    const double moff = soff / noff;
    if (!(moff > 0.0)) return -99.0; // no noise to compare with
    double r = (son / non - moff) / moff;
    if (h->spread_gain > 0.0) r *= h->spread_gain;
    return ratio_to_db(r, chip_seconds);
}

// Carrier-on SNR with the noise measured inside the keyed carrier: over windows
// from mid-chip to mid-chip of two ON chips, the tone is fitted and removed and
// the FFT bins more than 15 bins from it give the noise (median / ln 2).
double kv_estimate_snr_bb(const kv_baseband *bb, const kv_spectrogram *sg,
                          const kv_hypothesis *h, const unsigned char *on, double chip_seconds) {
    if (!h || !on || !(chip_seconds > 0.0) || !std::isfinite(chip_seconds)) return -99.0;
    if (!bb || !bb->samples || !sg || !(bb->rate > 0.0))
        return kv_estimate_snr(h, on, chip_seconds);
    const int L = sg->chip_samples;
    if (sg->spread_bins != 0 || L <= 15) return kv_estimate_snr(h, on, chip_seconds);
    const int chips = std::min(h->chips, KV_MAX_CHIPS);
    double son = 0.0;
    int non = 0;
    for (int i = 0; i < chips; i++)
        if (h->energy[i] >= 0.0f && on[i]) {
            son += h->energy[i];
            non++;
        }
    if (non == 0) return -99.0;
    const double mean_on = son / non;

    auto powers = kv_alloc<float>((size_t)L * (size_t)non);
    kv_cbuf y = kv_cbuf_alloc((size_t)L), yf = kv_cbuf_alloc((size_t)L);
    auto ph = kv_alloc<double>(2 * (size_t)L);
    if (!powers || !y || !yf || !ph) return kv_estimate_snr(h, on, chip_seconds);
    kv_fft_plan plan = kv_fft_plan::dft(L, y.get(), yf.get(), FFTW_FORWARD);
    if (!plan || chips == 1) return kv_estimate_snr(h, on, chip_seconds);
    const double rate = bb->rate;
    const double t_mid = kv_frame_mid(h->start, chips, L, rate);
    const int64_t count = bb->count;
    size_t np = 0;
    for (int k = 1; k < chips; k++) {
        if (!on[k - 1] || !on[k] || h->energy[k - 1] < 0.0f || h->energy[k] < 0.0f) continue;
        const int64_t w = (int64_t)h->start + (int64_t)(k - 1) * L + L / 2;
        if (w < 0 || w + L > count) continue;
        const fftw_complex *x = bb->samples.get() + w;
        const double f = h->df_hz + h->drift * ((double)(w + L / 2) / rate - t_mid);
        const double th = -TWO_PI * f / rate, wr = std::cos(th), wi = std::sin(th);
        // Tone amplitude by a DFT at f, keeping the phasors to rebuild the tone.
        double pr = 1.0, pi = 0.0, ar = 0.0, ai = 0.0;
        double *p = ph.get();
        for (int mi = 0; mi < L; mi++) {
            p[2 * mi] = pr;
            p[2 * mi + 1] = pi;
            ar += x[mi][0] * pr - x[mi][1] * pi;
            ai += x[mi][0] * pi + x[mi][1] * pr;
            const double nr = pr * wr - pi * wi, ni = pr * wi + pi * wr;
            pr = nr;
            pi = ni;
        }
        ar /= L;
        ai /= L;
        // Remove a * e^{+j 2 pi f m / rate} (the conjugate phasor).
        for (int mi = 0; mi < L; mi++) {
            const double er = p[2 * mi], ei = -p[2 * mi + 1];
            y[mi][0] = x[mi][0] - (ar * er - ai * ei);
            y[mi][1] = x[mi][1] - (ar * ei + ai * er);
        }
        plan.execute();
        const int b = (int)kv_clamp_nan(std::round(f / rate * L), -(double)L, (double)L, 0.0);
        for (int q = 0; q < L; q++) {
            int D = (q - b) % L;
            if (D < 0) D += L;
            const int dist = D <= L / 2 ? D : L - D;
            if (dist > 15)
                powers[np++] = (float)(yf[q][0] * yf[q][0] + yf[q][1] * yf[q][1]);
        }
    }
    plan.reset();
    if (np < 200) return kv_estimate_snr(h, on, chip_seconds);
    std::qsort(powers.get(), np, sizeof(float), kv_cmp_float);
    const double noise = powers[np / 2] / KV_LN2;
    if (!(noise > 0.0)) return kv_estimate_snr(h, on, chip_seconds);
    return ratio_to_db((mean_on - noise) / noise, chip_seconds);
}
