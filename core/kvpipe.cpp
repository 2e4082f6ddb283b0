// Decoding pipeline: the narrowband entry points, the round of passes on one
// baseband, and wideband decoding tile by tile.
#include "core/kvpipe.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kvbb.h"
#include "core/kvkavelpass.h"
#include "core/kvmem.h"
#include "core/kvoperapass.h"
#include "core/kvscan.h"
#include "core/kvspec.h"

// Largest spot array of one wideband tile.
static constexpr int KV_TILE_SPOTS = 16;

int kv_baseband_rate(double mode, double tol, double spread_hz) {
    if (!std::isfinite(mode) || mode <= 0.0 || !std::isfinite(tol) || !std::isfinite(spread_hz))
        return -1;
    const double chip = kv_chip_seconds(mode);
    const double bound = 2.0 * (3.0 / chip + tol + 0.5 * spread_hz) + 40.0;
    int c = 125;
    while ((double)c < bound || (double)c * chip < 15.999999999) {
        if (c > INT_MAX / 2) return -1;  // the band cannot be held by an int rate
        c *= 2;
    }
    return c;
}

// The "Baseband:" and "Spread mode:" lines of -D.
static void describe_round(const kv_baseband *bb, const kv_spectrogram &sg, double chip,
                           double drift_limit) {
    std::fprintf(stderr,
                 "Baseband: %.0f Hz around %.2f Hz, chip %.3f s = %d samples, bins %.3f Hz, "
                 "%ld positions x %d bins, drift search +/-%.3f Hz/s%s\n",
                 bb->rate, bb->centre_hz, chip, sg.chip_samples, sg.bin_hz, (long)sg.positions,
                 sg.bin_count, drift_limit, "");
    if (sg.spread_bins != 0) {
        const int w = 2 * sg.spread_bins + 1;
        std::fprintf(stderr, "Spread mode: energy summed over %d bins = %.1f Hz, noise rescale %.2f\n",
                     w, w * sg.bin_hz, sg.noise_rescale);
    }
}

// The spectrogram as built, to a caller's tap (pictures).
static void show_spectrogram(const kv_tap *tap, const kv_baseband *bb, const kv_spectrogram &sg,
                             double chip) {
    kv_spec_look look;
    look.cells = sg.cells.get();
    look.positions = sg.positions;
    look.bin_count = sg.bin_count;
    look.centre_bin = sg.centre_bin;
    look.steps_per_chip = sg.steps_per_chip;
    look.bin_hz = sg.bin_hz;
    look.chip_seconds = chip;
    look.hop_seconds = sg.hop / sg.rate;
    look.centre_hz = bb->centre_hz;
    tap->spectrogram(tap->ctx, &look);
}

int kv_run(const kv_baseband *bb, const kv_params *p, kv_spot *out, int max) {
    if (!bb || !kv_params_ok(p) || (max > 0 && !out)) return KV_ERR_ARGS;
    max = std::max(max, 0);
    const bool diag = p->diagnostics != 0;
    const double chip = kv_chip_seconds(p->mode);
    const double snr_offset =
        p->snr_average ? 10.0 * std::log10((double)(KV_OPERA_PAIRS + 1) / KV_OPERA_CHIPS) : 0.0;

    kv_spectrogram sg;
    if (kv_spectrogram_build(bb, chip, p->tol, p->spread_hz, &sg) != 0) return KV_ERR_SHORT;
    if (p->tap && p->tap->spectrogram) show_spectrogram(p->tap, bb, sg, chip);
    const double t_frame = KV_OPERA_FRAME_UNIT_S * p->mode;
    double t_lo, t_hi;
    kv_start_window(p, t_frame, &t_lo, &t_hi);
    const double drift_limit = p->drift_max >= 0.0 ? p->drift_max : 2.0 * sg.bin_hz / t_frame;
    if (diag) describe_round(bb, sg, chip, drift_limit);

    const int cap = kv_candidate_capacity(p);
    auto cands = kv_alloc<kv_candidate>((size_t)cap);
    auto tried = kv_alloc<kv_candidate>((size_t)cap);
    if (!cands || !tried) return KV_ERR_ARGS;
    const kv_opera_ctx c{bb, &sg, p, chip, t_frame, 3.0 / chip, snr_offset, drift_limit,
                         t_lo, t_hi, cands.get(), tried.get(), cap};
    int count = 0;
    if (p->protocols & KV_PROTO_OPERA) count = kv_opera_blind(c, out, count, max);
    if ((p->protocols & KV_PROTO_OPERA) && p->deep && p->known && p->known_count > 0 &&
        count < max)
        count = kv_opera_deep(c, out, count, max);
    cands.reset();
    tried.reset();

    if ((p->protocols & KV_PROTO_KAVEL_S) && count < max)
        count = kv_run_kavel(bb, &sg, p, 0, drift_limit, out, count, max);
    if ((p->protocols & KV_PROTO_KAVEL_L) && count < max)
        count = kv_run_kavel(bb, &sg, p, 1, drift_limit, out, count, max);

    count = kv_resolve_conflicts(out, count, chip);
    kv_spectrogram_free(&sg);
    kv_sort_spots(out, count);
    return count;
}

// A baseband rate far above the input rate adds only zero bins, yet its inverse
// transform grows with it (a search half-width of 1e7 Hz would ask for gigabytes):
// such a band cannot be searched in this recording.
static bool baseband_rate_fits(int c, int rate) {
    return c > 0 && (double)c <= 4.0 * (double)rate;
}

// Narrowband decode of real audio around p->freq.
int kv_decode_real(const double *x, int n, int rate, const kv_params *p, kv_spot *out, int max) {
    if (!kv_params_ok(p) || rate <= 0 || n < 0 || (n > 0 && !x) || (max > 0 && !out)) return -1;
    const int c = kv_baseband_rate(p->mode, p->tol, p->spread_hz);
    if (!baseband_rate_fits(c, rate)) return -1;
    kv_baseband bb;
    if (kv_baseband_real(x, n, rate, p->freq, c, &bb) != 0) return -1;
    const int count = kv_run(&bb, p, out, max);
    kv_baseband_free(&bb);
    return count;
}

// Narrowband decode of an I/Q capture; p->freq is an offset from the capture centre.
int kv_decode_iq(const double *i, const double *q, int n, int rate, const kv_params *p,
                 kv_spot *out, int max) {
    if (!kv_params_ok(p) || rate <= 0 || n < 0 || (n > 0 && (!i || !q)) || (max > 0 && !out))
        return -1;
    const int c = kv_baseband_rate(p->mode, p->tol, p->spread_hz);
    if (!baseband_rate_fits(c, rate)) return -1;
    kv_baseband bb;
    if (kv_baseband_iq(i, q, n, rate, p->freq, c, &bb) != 0) return -1;
    const int count = kv_run(&bb, p, out, max);
    kv_baseband_free(&bb);
    return count;
}

// Largest number of scan hits the band can yield: the hits lie at least merge_hz apart
// within the scanned band, which the sampled spectrum limits to the sample rate.
int kv_wide_hit_capacity(double tol, int rate, double merge_hz, int max_freqs) {
    const double width = std::min(2.0 * std::max(tol, 0.0), (double)std::max(rate, 0));
    const double band = merge_hz > 0.0 ? std::floor(width / merge_hz) + 2.0 : 1e18;
    const double want = (double)std::max(1, max_freqs);
    return (int)std::max(1.0, std::min(want, band));
}

int kv_decode_wide(const double *x, const double *q, int n, int rate, const kv_params *p,
                   double scan_sigma, int max_freqs, kv_spot *out, int max) {
    if (!kv_params_ok(p) || rate <= 0 || n < 0 || (n > 0 && !x) || (max > 0 && !out)) return -1;
    const bool diag = p->diagnostics != 0;
    kv_params tp = *p;
    tp.tol = 20.0 + 0.5 * p->spread_hz;
    const int c = kv_baseband_rate(tp.mode, tp.tol, tp.spread_hz);
    if (!baseband_rate_fits(c, rate)) return -1;
    const double merge_hz = 30.0;
    const int hit_cap = kv_wide_hit_capacity(p->tol, rate, merge_hz, max_freqs);
    auto hits = kv_alloc<kv_scan_hit>((size_t)hit_cap);
    if (!hits) return -1;
    const double chip = kv_chip_seconds(p->mode);
    int bins = 0;
    int h = kv_scan_tapped(x, q, n, rate, chip, p->freq - p->tol, p->freq + p->tol, scan_sigma,
                           merge_hz, hit_cap, hits.get(), &bins, p->diagnostics, p->tap);
    if (h < 0) return -1;
    h = std::min(h, hit_cap);
    if (diag)
        std::fprintf(stderr, "Scan: %d frequenc%s above %.1f sigma\n", h, h == 1 ? "y" : "ies",
                     scan_sigma);
    if (h == 0) return 0;

    kv_spectrum sp;
    const int rc = q ? kv_spectrum_iq(x, q, n, rate, c, &sp) : kv_spectrum_real(x, n, rate, c, &sp);
    if (rc != 0) return -1;
    tp.deep_fa = p->deep_fa / h;

    int count = 0;
    const double t_frame = KV_OPERA_FRAME_UNIT_S * p->mode;
    kv_spot tile[KV_TILE_SPOTS];
    for (int i = 0; i < h && count < max; i++) {
        if (diag)
            std::fprintf(stderr, "--- tile %d/%d: %.1f Hz (scan z=%.1f)\n", i + 1, h,
                         hits[i].freq_hz, hits[i].z);
        tp.freq = hits[i].freq_hz;
        kv_baseband bb;
        if (kv_baseband_extract(&sp, tp.freq, &bb) != 0) continue;
        const int nt = kv_run(&bb, &tp, tile, KV_TILE_SPOTS);
        kv_baseband_free(&bb);
        if (nt == KV_ERR_SHORT && diag)
            std::fprintf(stderr, "Tile %.1f Hz: too short or invalid for Op%g\n", tp.freq, p->mode);
        for (int r = 0; r < nt && count < max; r++)
            count = kv_spot_merge(out, count, tile[r], 0.5 * t_frame);
    }
    kv_spectrum_free(&sp);
    kv_sort_spots(out, count);
    return count;
}
