// Measurement of frame hypotheses on the baseband: chip energies by
// single-frequency DFTs, soft values and the frame metric, the three-stage
// refinement of start, frequency and drift (one driver for every trial
// function), chip-shift fits and the ON/OFF consistency of a pattern.
#include "core/kvmeasure.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kvcdec.h"
#include "core/kvfft.h"
#include "core/kvmem.h"
#include "core/kvstat.h"

namespace {

constexpr double TWO_PI = 6.283185307179586476925286766559;

} // namespace

// Four chips' DFTs with interleaved rotating phasors, so that the four
// multiplication chains run side by side. Each chip's arithmetic is the same as
// alone: the phasor starts at 1 + 0j and is multiplied by (wr, wi) per sample.
static void chip_dft4(const fftw_complex *const x[4], const double wr[4], const double wi[4],
                      int L, double power[4]) {
    double pr[4] = {1.0, 1.0, 1.0, 1.0}, pi[4] = {0.0, 0.0, 0.0, 0.0};
    double ar[4] = {0.0, 0.0, 0.0, 0.0}, ai[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < L; k++) {
        for (int v = 0; v < 4; v++) {
            const double xr = x[v][k][0], xi = x[v][k][1];
            ar[v] += xr * pr[v] - xi * pi[v];
            ai[v] += xr * pi[v] + xi * pr[v];
            const double nr = pr[v] * wr[v] - pi[v] * wi[v];
            const double ni = pr[v] * wi[v] + pi[v] * wr[v];
            pr[v] = nr;
            pi[v] = ni;
        }
    }
    for (int v = 0; v < 4; v++) power[v] = ar[v] * ar[v] + ai[v] * ai[v];
}

// chips * L / 2 is an integer division: 3 chips of 5 samples put the centre 7 samples after start,
// not 7.5. Chip times are compared with this value to apply the drift.
double kv_frame_mid(int64_t start, int64_t chips, int64_t L, double rate) {
    return (double)(start + chips * L / 2) / rate;
}

// Four chips' DFTs at one frequency against a shared phasor table (the same
// values each chip's own rotating phasor would take).
static void chip_dot4(const fftw_complex *const x[4], const double *tab, int L, double power[4]) {
    double ar[4] = {0.0, 0.0, 0.0, 0.0}, ai[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < L; k++) {
        const double tr = tab[2 * k], ti = tab[2 * k + 1];
        for (int v = 0; v < 4; v++) {
            const double xr = x[v][k][0], xi = x[v][k][1];
            ar[v] += xr * tr - xi * ti;
            ai[v] += xr * ti + xi * tr;
        }
    }
    for (int v = 0; v < 4; v++) power[v] = ar[v] * ar[v] + ai[v] * ai[v];
}

int kv_chip_energies(const kv_baseband *bb, int chip_samples, int chips, int start, double df_hz,
                     double drift, float *energy) {
    // With no array or no chips there is nothing to mark; the next check, by contrast, marks the
    // whole array as outside the data before it gives up.
    if (!energy || chips <= 0) return 0;
    if (!bb || !bb->samples || chip_samples < 1 || !(bb->rate > 0.0)) {
        for (int c = 0; c < chips; c++) energy[c] = -1.0f;
        return 0;
    }
    // Sample positions are held in 64 bits, so that c * L plus a start near the int limits cannot
    // overflow before the range test.
    const int64_t L = chip_samples, count = bb->count;
    const double rate = bb->rate;
    const double t_mid = kv_frame_mid(start, chips, L, rate);

    // Without drift every chip has the frequency df_hz: one phasor table serves all.
    double small[2 * 256];
    std::unique_ptr<double[]> big;
    const double *tab = nullptr;
    if (drift == 0.0) {
        double *t = small;
        // Each sample takes two doubles (cosine, sine), so the stack array serves chips of up to
        // 256 samples. If the heap table cannot be had, tab stays null and the rotating phasors of
        // chip_dft4 do the same work.
        if (L > 256) {
            big = kv_alloc_uninit<double>(2 * (size_t)L);
            t = big.get();
        }
        if (t) {
            // The negative angle turns a carrier at df_hz down to zero frequency, so its samples
            // add up in phase over the chip.
            const double th = -TWO_PI * df_hz / rate, wr = std::cos(th), wi = std::sin(th);
            double pr = 1.0, pi = 0.0;
            for (int64_t k = 0; k < L; k++) {
                t[2 * k] = pr;
                t[2 * k + 1] = pi;
                const double nr = pr * wr - pi * wi, ni = pr * wi + pi * wr;
                pr = nr;
                pi = ni;
            }
            tab = t;
        }
    }

    const fftw_complex *x[4];
    double wr[4], wi[4], power[4];
    int idx[4], pending = 0, measured = 0;
    double last_f = 0.0, last_wr = 1.0, last_wi = 0.0;
    bool have_last = false;
    // Measures the waiting chips as one group of four and stores only the first pending results,
    // through idx, because chips outside the data leave gaps in the numbering.
    auto run = [&]() {
        for (int v = pending; v < 4; v++) { // spare lanes repeat the first chip
            x[v] = x[0];
            wr[v] = wr[0];
            wi[v] = wi[0];
        }
        if (tab)
            chip_dot4(x, tab, (int)L, power);
        else
            chip_dft4(x, wr, wi, (int)L, power);
        for (int v = 0; v < pending; v++) energy[idx[v]] = (float)power[v];
        pending = 0;
    };
    for (int c = 0; c < chips; c++) {
        const int64_t s = (int64_t)start + (int64_t)c * L;
        // A chip must lie wholly inside the recording. One cut by either end is marked -1 rather
        // than measured short, since its energy could not be compared with that of a full chip.
        if (s < 0 || s + L > count) {
            energy[c] = -1.0f;
            continue;
        }
        if (!tab) {
            // The frequency is taken at the chip's middle and swings about the frame centre: at a
            // drift of 0.1 Hz/s, a chip 10 s before the centre is measured 1 Hz below df_hz.
            const double fc = df_hz + drift * ((double)(s + L / 2) / rate - t_mid);
            // The sine and cosine are worked out again only when the frequency changes. Without
            // drift, when the table could not be allocated, this happens once for the whole frame.
            if (!have_last || fc != last_f) {
                const double th = -TWO_PI * fc / rate;
                last_wr = std::cos(th);
                last_wi = std::sin(th);
                last_f = fc;
                have_last = true;
            }
        }
        x[pending] = bb->samples.get() + s;
        wr[pending] = last_wr;
        wi[pending] = last_wi;
        idx[pending++] = c;
        measured++;
        if (pending == 4) run();
    }
    // Flushes the last one to three chips; without it their energies would never be written.
    if (pending > 0) run();
    return measured;
}

// Spectrogram geometry the measuring functions rely on.
static bool sg_has_frame(const kv_spectrogram *sg) {
    return sg && sg->chip_samples >= 1 && sg->bin_hz > 0.0 && sg->spread_bins >= 0 &&
           sg->chip_seconds > 0.0;
}

int kv_chip_energies_sp(const kv_baseband *bb, const kv_spectrogram *sg, kv_frame_desc frame,
                        int start, double df_hz, double drift, float *energy) {
    if (!energy || !sg_has_frame(sg) || !kv_frame_ok(frame)) return 0;
    const int u = sg->spread_bins, C = frame.chips, L = sg->chip_samples;
    if (u == 0) return kv_chip_energies(bb, L, C, start, df_hz, drift, energy);
    // The lowest bin fills energy and gives the count, and the loop adds the others: a spread of 1
    // sums the bins at -1, 0 and +1. Which chips lie inside the data does not depend on frequency,
    // so this one count holds for the sum.
    const int n = kv_chip_energies(bb, L, C, start, df_hz - u * sg->bin_hz, drift, energy);
    float more[KV_MAX_CHIPS];
    for (int i = 1 - u; i <= u; i++) {
        kv_chip_energies(bb, L, C, start, df_hz + i * sg->bin_hz, drift, more);
        for (int c = 0; c < C; c++)
            if (energy[c] >= 0.0f) energy[c] += more[c];
    }
    return n;
}

void kv_energies_to_soft(const float *energy, int pairs, double noise, double rescale,
                         float *soft) {
    for (int i = 0; i < pairs; i++) {
        // Pair i is chips 2i + 1 and 2i + 2, so chip 0 belongs to no pair and 239 chips make 119
        // pairs. Energies of 2 and 10 with noise 4 and rescale 1 give a soft value of +2.
        const float e1 = energy[2 * i + 1], e2 = energy[2 * i + 2];
        soft[i] = (e1 < 0.0f || e2 < 0.0f) ? 0.0f : (float)((double)(e2 - e1) / noise * rescale);
    }
}

// Frame metric: sum of |soft| for KAVEL frames, the best OPERA frame otherwise.
static double frame_metric(kv_frame_desc frame, const float *soft) {
    if (frame.metric == KV_METRIC_ABS) {
        double m = 0.0;
        for (int i = 0; i < frame.pairs; i++) m += std::fabs((double)soft[i]);
        return m;
    }
    return kvc_frame_metric(soft);
}

int kv_min_chips(double outside_frac, int chips) {
    // An outside_frac of 0.25 on 239 chips gives 179.25, so 180 chips are needed.
    const double v = std::ceil((1.0 - outside_frac) * chips);
    return (int)kv_clamp_nan(v, 0.0, (double)chips, (double)chips);
}

int kv_refine_grid(const kv_spectrogram *sg, int frame_chips, int64_t centre, double df_hz,
                   double drift_max, kv_trial_fn trial, void *ctx, kv_hypothesis *best) {
    if (!sg || !trial || !best || sg->hop < 1 || !(sg->bin_hz > 0.0) ||
        !(sg->chip_seconds > 0.0))
        return -1;
    const int h = sg->hop;
    const double bw = sg->bin_hz;
    *best = kv_hypothesis{};
    best->metric = -1e300;

    // Stage 1: +-1 position in quarter positions, +-1 bin in quarter bins.
    const int c = h > 3 ? h / 4 : 1;
    for (int d = -h; d <= h; d += c)
        for (int j = -4; j <= 4; j++) trial(ctx, centre + d, df_hz + j * bw * 0.25, 0.0, best);
    // The metric still stands at its starting value, so no trial measured enough chips to score
    // and there is nothing for the later stages to refine.
    if (best->metric <= -1e299) return -1;

    // Stage 2: drift in steps of half a bin over the frame, at most 12 each side.
    if (drift_max > 0.0) {
        // Over T seconds a drift of one step moves the carrier by half a bin, so neighbouring
        // trials differ by a quarter bin at either end of the frame.
        const double T = frame_chips * sg->chip_seconds;
        double step = 0.5 * bw / T;
        const double nd = std::ceil(drift_max / step);
        int n;
        // Written as a negation so that NaN also lands here. Below 13 steps the count is rounded
        // up: a limit of 2.3 steps gives n = 3. From 13 on, the step is widened so that 12 of them
        // reach drift_max.
        if (!(nd < 13.0)) {
            n = 12;
            step = drift_max / 12.0;
        } else {
            n = (int)nd;
        }
        // The winner of stage 1 is copied because trial overwrites *best. Reading best inside the
        // loop would make the grid wander with each improvement.
        const int64_t s1 = best->start;
        const double f1 = best->df_hz;
        for (int k = -n; k <= n; k++) {
            if (k == 0) continue;
            for (int j = -2; j <= 2; j++) trial(ctx, s1, f1 + j * bw * 0.25, k * step, best);
        }
    }

    // Stage 3: a quarter of the coarse step in time, sixteenths of a bin.
    const int e = c > 3 ? c / 4 : 1;
    const int64_t s2 = best->start;
    const double f2 = best->df_hz, r2 = best->drift;
    for (int d = -c; d <= c; d += e)
        for (int j = -2; j <= 2; j++) trial(ctx, s2 + d, f2 + j * bw * 0.0625, r2, best);
    return 0;
}

namespace {

// What the blind trial needs besides the hypothesis.
struct blind_trial {
    const kv_baseband *bb;
    const kv_spectrogram *sg;
    kv_frame_desc frame;
    int min_chips;
};

// Measures one hypothesis and keeps it in best when its metric is strictly higher.
void try_blind(void *ctx, int64_t start, double df_hz, double drift, kv_hypothesis *best) {
    const blind_trial &t = *static_cast<const blind_trial *>(ctx);
    // The grid works in 64 bits, but the measurement and the stored start are 32 bits wide; a
    // start that does not fit is dropped instead of wrapping.
    if (start < INT32_MIN || start > INT32_MAX) return;
    const double noise = kv_noise_at(t.sg, df_hz);
    float energy[KV_MAX_CHIPS];
    const int n = kv_chip_energies_sp(t.bb, t.sg, t.frame, (int)start, df_hz, drift, energy);
    // A frame with too few chips inside the data does not compete, and best stays as it was.
    // kv_refine_grid relies on this to see that nothing scored.
    if (n < t.min_chips) return;
    float soft[KV_MAX_PAIRS] = {};
    kv_energies_to_soft(energy, t.frame.pairs, noise, t.sg->noise_rescale, soft);
    const double metric = frame_metric(t.frame, soft);
    // The negated test turns away a NaN metric as well. On a tie the earlier trial stays.
    if (!(metric > best->metric)) return;
    best->start = (int32_t)start;
    best->df_hz = df_hz;
    best->drift = drift;
    best->metric = metric;
    best->noise = noise;
    best->chips_valid = n;
    best->noise_rescale = t.sg->noise_rescale;
    best->spread_gain = t.sg->spread_gain;
    best->chips = t.frame.chips;
    std::memcpy(best->energy, energy, (size_t)t.frame.chips * sizeof(float));
    std::memcpy(best->soft, soft, (size_t)t.frame.pairs * sizeof(float));
}

} // namespace

int kv_refine(const kv_baseband *bb, const kv_spectrogram *sg, kv_frame_desc frame,
              const kv_candidate *cand, double drift_max, double outside_frac,
              kv_hypothesis *out) {
    if (!bb || !cand || !out || !sg_has_frame(sg) || !kv_frame_ok(frame) || sg->hop < 1)
        return -1;
    blind_trial t{bb, sg, frame, kv_min_chips(outside_frac, frame.chips)};
    // The search runs on a local copy, so *out is left untouched when the refinement fails.
    kv_hypothesis best;
    // The candidate's position counts hops, while the grid wants baseband samples.
    if (kv_refine_grid(sg, frame.chips, (int64_t)cand->position * sg->hop, cand->df_hz, drift_max,
                       try_blind, &t, &best) != 0)
        return -1;
    *out = best;
    return 0;
}

int kv_fit_shift(const kv_baseband *bb, const kv_spectrogram *sg, kv_frame_desc frame,
                 const kv_hypothesis *in, int shift_chips, double outside_frac,
                 kv_hypothesis *out) {
    if (!bb || !in || !out || !sg_has_frame(sg) || !kv_frame_ok(frame)) return -1;
    const int64_t start = (int64_t)in->start + (int64_t)shift_chips * sg->chip_samples;
    if (start < INT32_MIN || start > INT32_MAX) return -1;
    const kv_hypothesis base = *in; // out may be in
    *out = base;
    // Only start, chips, energies, soft values and metric are renewed. Frequency and drift stay,
    // and with them the noise level, which was looked up for that same frequency.
    out->start = (int32_t)start;
    out->chips_valid =
        kv_chip_energies_sp(bb, sg, frame, out->start, base.df_hz, base.drift, out->energy);
    // By now *out has been overwritten, also when out is in, so a caller must not use it after -1.
    if (out->chips_valid < kv_min_chips(outside_frac, frame.chips)) return -1;
    kv_energies_to_soft(out->energy, frame.pairs, base.noise, sg->noise_rescale, out->soft);
    out->metric = frame_metric(frame, out->soft);
    return 0;
}

void kv_frame_consistency(const kv_hypothesis *h, const unsigned char *on, double *contrast,
                          double *off_excess) {
    const double noise = h->noise > 0.0 ? h->noise : 1e-30;
    const int chips = std::clamp((int)h->chips, 0, KV_MAX_CHIPS);
    double on_sum = 0.0, off_sum = 0.0;
    int on_n = 0, off_n = 0;
    for (int i = 0; i < chips; i++) {
        const double e = h->energy[i];
        // Chips outside the data carry -1 and count for neither mean.
        if (e < 0.0) continue;
        if (on[i]) {
            on_sum += e;
            on_n++;
        } else {
            off_sum += e;
            off_n++;
        }
    }
    if (on_n > 0 && off_n > 0) {
        // ON and OFF means of 9 and 3 with noise 2 give a contrast of 3 and an excess of 0.5. An
        // excess near 0 means the OFF chips hold just noise.
        const double mon = on_sum / on_n, moff = off_sum / off_n;
        *contrast = (mon - moff) / noise;
        *off_excess = moff / noise - 1.0;
    } else {
        *contrast = 0.0;
        *off_excess = 0.0;
    }
}
