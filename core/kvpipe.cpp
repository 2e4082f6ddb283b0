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
#include "core/kvblank.h"
#include "core/kvcarrier.h"
#include "core/kvkavelpass.h"
#include "core/kvmem.h"
#include "core/kvoperapass.h"
#include "core/kvround.h"
#include "core/kvscan.h"
#include "core/kvspec.h"
#include "core/kvstackblind.h"
#include "core/kvstackpass.h"
#include "core/kvtentative.h"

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
    look.t_first_s = tap->t_offset_s;
    tap->spectrogram(tap->ctx, &look);
}

// Working copy of a baseband, which the carrier remover, the blanker and the
// subtraction of decoded frames change. 0, or -1 without memory.
static int copy_baseband(const kv_baseband *bb, kv_baseband *out) {
    *out = kv_baseband{};
    if (bb->count < 1 || !bb->samples) return -1;
    out->samples = kv_cbuf_alloc((size_t)bb->count);
    if (!out->samples) return -1;
    std::memcpy(out->samples.get(), bb->samples.get(), (size_t)bb->count * sizeof(fftw_complex));
    out->count = bb->count;
    out->rate = bb->rate;
    out->centre_hz = bb->centre_hz;
    return 0;
}

// Carriers found in the spectrogram, at most this many, are removed.
static constexpr int KV_MAX_CARRIERS = 16;
// Rounds of decoding and subtraction at most, and rounds on trial (with frames
// held back by the OFF-chip test taken out) beyond them.
static constexpr int KV_MAX_ROUNDS = 4;
static constexpr int KV_MAX_TRIAL_ROUNDS = 3;

// The "Noise blanker:" line of -D.
static void print_blanked(const kv_blank_stats &bs, int64_t n) {
    std::fprintf(stderr, "Noise blanker: %d burst(s), %lld sample(s) = %.2f %% set to zero\n",
                 (int)bs.bursts, (long long)bs.samples,
                 100.0 * (double)bs.samples / (double)std::max<int64_t>(1, n));
}

// Steady carriers out of the working baseband, then (unless the recording was
// blanked already) the noise blanker; returns whether the baseband changed (its
// spectrogram must be built again). kept (may be null): the share of each sample
// that blanking the recording left, which the carriers were cut by too.
static bool clean_baseband(kv_baseband *work, const kv_spectrogram *sg, bool blank,
                           const float *kept, bool diag, const kv_tap *tap) {
    bool changed = false;
    kv_carrier carriers[KV_MAX_CARRIERS];
    const int nc = kv_find_carriers(sg, KV_MAX_CARRIERS, carriers);
    if (tap && tap->carrier)
        for (int i = 0; i < nc; i++)
            tap->carrier(tap->ctx, carriers[i].df_hz + work->centre_hz, carriers[i].level);
    if (nc > 0 && kv_remove_carriers(work, sg->chip_samples, carriers, nc, kept) == 0) {
        changed = true;
        if (diag)
            for (int i = 0; i < nc; i++)
                std::fprintf(stderr,
                             "Carrier: %.2f Hz, %.1f dB above the noise floor, steadiness %.2f: "
                             "removed\n",
                             carriers[i].df_hz + work->centre_hz,
                             10.0 * std::log10(carriers[i].level), carriers[i].steadiness);
    }
    kv_blank_stats bs{};
    if (blank && kv_blank_noise(work, sg->chip_samples, &bs) == 0 && bs.samples > 0) {
        changed = true;
        if (diag) print_blanked(bs, work->count);
    }
    return changed;
}

// Decoding on a baseband: the spectrogram, carriers and bursts out, then rounds of
// the passes, each round's new frames subtracted before the next, until a round
// finds nothing new; the conflicts between protocols; spots sorted by DT.
// blank: run the noise blanker on the baseband (a recording blanked before its
// baseband was extracted needs none); kept: see clean_baseband.
static int run_body(const kv_baseband *bb, const kv_params *p, kv_spot *out, int max, bool blank,
                    const float *kept) {
    if (!bb || !kv_params_ok(p) || (max > 0 && !out)) return KV_ERR_ARGS;
    max = std::max(max, 0);
    const bool diag = p->diagnostics != 0;
    const double chip = kv_chip_seconds(p->mode);
    const double snr_offset =
        p->snr_average ? 10.0 * std::log10((double)(KV_OPERA_PAIRS + 1) / KV_OPERA_CHIPS) : 0.0;

    kv_spectrogram sg;
    const int built = kv_spectrogram_build(bb, chip, p->tol, p->spread_hz, &sg);
    if (built != 0) return built == KV_ERR_MEMORY ? KV_ERR_MEMORY : KV_ERR_SHORT;
    if (p->tap && p->tap->spectrogram) show_spectrogram(p->tap, bb, sg, chip);
    const double t_frame = KV_OPERA_FRAME_UNIT_S * p->mode;
    double t_lo, t_hi;
    kv_start_window(p, t_frame, &t_lo, &t_hi);
    const double drift_limit = p->drift_max >= 0.0 ? p->drift_max : 2.0 * sg.bin_hz / t_frame;
    if (diag) describe_round(bb, sg, chip, drift_limit);

    const int cap = kv_candidate_capacity(p);
    auto cands = kv_alloc<kv_candidate>((size_t)cap);
    auto tried = kv_alloc<kv_candidate>((size_t)cap);
    if (!cands || !tried) return KV_ERR_MEMORY;
    kv_baseband work;
    const bool have_work = copy_baseband(bb, &work) == 0;
    auto models = kv_alloc<kv_frame_model>((size_t)std::max(1, max));
    const int failed_cap = KV_MAX_ROUNDS * std::max(1, (int)p->max_candidates + kv_free_tries(p->max_candidates));
    auto failed = kv_alloc<kv_failed_try>((size_t)KV_PASSES * failed_cap);
    const kv_baseband *cur = bb;
    if (have_work) {
        cur = &work;
        if (clean_baseband(&work, &sg, blank, kept, diag, p->tap)) {
            kv_spectrogram fresh;
            if (kv_spectrogram_build(&work, chip, p->tol, p->spread_hz, &fresh) == 0)
                sg = std::move(fresh);
            else
                cur = bb; // the first spectrogram and its baseband
        }
    }
    auto tent = kv_alloc<kv_tentatives>(1);
    // Spots of different layers were decoded with each other subtracted: the round,
    // or for an accepted tentative one of its own.
    auto layer = kv_alloc<int32_t>((size_t)std::max(1, max));
    kv_baseband trial;      // the working baseband with the tentatives taken out
    bool on_trial = false;  // this round runs on it
    int last_round = KV_MAX_ROUNDS, trial_rounds = 0;
    kv_round rd;
    rd.models = models.get();
    rd.tent = tent.get();
    rd.rate = bb->rate;
    rd.failed_cap = failed ? failed_cap : 0;
    for (int i = 0; i < KV_PASSES; i++)
        rd.failed[i] = failed ? failed.get() + (size_t)i * failed_cap : nullptr;
    kv_round *rdp = models ? &rd : nullptr;

    int count = 0;
    for (int round = 1; round <= last_round && count < max; round++) {
        rd.round = round;
        rd.round_first = count;
        const int before = count;
        const kv_baseband *here = on_trial ? &trial : cur;
        const kv_opera_ctx c{here,   &sg,         p,    chip,        t_frame,      3.0 / chip,
                             0.5 / chip, snr_offset, drift_limit, t_lo, t_hi, cands.get(),
                             tried.get(), cap, rdp};
        if (p->protocols & KV_PROTO_OPERA) count = kv_opera_blind(c, out, count, max);
        // Stacks are searched in the first round: a repeated frame does not hide
        // under another one's subtraction in every one of its repeats.
        if ((p->protocols & KV_PROTO_OPERA) && (p->stack & KV_STACK_BLIND) && round == 1 &&
            count < max)
            count = kv_opera_stack_blind(c, out, count, max);
        if ((p->protocols & KV_PROTO_OPERA) && p->deep && p->known && p->known_count > 0 &&
            count < max)
            count = kv_opera_deep(c, out, count, max);
        if ((p->protocols & KV_PROTO_OPERA) && (p->stack & KV_STACK_KNOWN) && p->deep && p->known &&
            p->known_count > 0 && round == 1 && count < max)
            count = kv_opera_stack(c, out, count, max);
        // Both KAVEL maps in one walk over the spectrogram when both passes run.
        kv_kavel_found kavel;
        if ((p->protocols & KV_PROTO_KAVEL_S) && (p->protocols & KV_PROTO_KAVEL_L) && count < max)
            kv_kavel_search_both(&sg, p, &kavel);
        if ((p->protocols & KV_PROTO_KAVEL_S) && count < max)
            count = kv_run_kavel(here, &sg, p, 0, drift_limit, out, count, max, rdp, &kavel);
        if ((p->protocols & KV_PROTO_KAVEL_L) && count < max)
            count = kv_run_kavel(here, &sg, p, 1, drift_limit, out, count, max, rdp, &kavel);
        if (diag)
            std::fprintf(stderr,
                         "Round %d: %d new frame(s); %d candidate(s) skipped on decoded frames, %d "
                         "at the places of failed tries\n",
                         round, count - before, (int)rd.skipped_footprint, (int)rd.skipped_retry);
        const bool again = kv_round_again(&rd, before, count);
        rd.skipped_footprint = rd.skipped_retry = 0;
        rd.budget_spent = rd.deferred = false;
        // A trial round: the tentatives with a frame of another callsign beside them
        // are accepted, the others go back into the baseband.
        int accepted[KV_MAX_TENTATIVES];
        int n_acc = 0;
        const bool on_trial_done = on_trial;
        if (on_trial) {
            n_acc = kv_tentative_resolve(rd.tent, &trial, &sg, p, chip, out, models.get(), before,
                                         &count, max, accepted);
            // The frames found on trial are measured there, where the tentatives
            // under them were out; the accepted tentatives then where they stand.
            for (int i = before; i < count - n_acc; i++)
                if (kv_subtract_measured(&work, &trial, &models[i]) == 0) models[i].subtracted = 1;
            for (int a = 0; a < n_acc; a++)
                if (kv_subtract_frame(&work, &models[accepted[a]]) == 0)
                    models[accepted[a]].subtracted = 1;
            on_trial = false;
            rd.trial = nullptr;
            rd.trial_n = 0;
            kv_baseband_free(&trial);
        }
        if (!on_trial_done && rdp && cur == &work)
            count = kv_round_subtract(&work, out, models.get(), before, count, diag);
        for (int i = before; layer && i < count; i++) layer[i] = round;
        for (int a = 0; layer && a < n_acc; a++) layer[accepted[a]] = -1 - accepted[a];
        const bool waiting = rd.tent && rd.tent->waiting_n > 0 &&
                             trial_rounds < KV_MAX_TRIAL_ROUNDS && count < max;
        // Successive decoding: subtract what this round found and search again, unless
        // nothing new can surface.
        const bool go_on = count != before && again;
        if (!go_on && !waiting) break;
        if (count >= max || !rdp || cur != &work || round == last_round) break;
        if (waiting && copy_baseband(&work, &trial) == 0) {
            const int n = kv_tentative_start(rd.tent, models.get(), before, count, work.rate,
                                             &trial);
            if (n > 0) {
                on_trial = true;
                rd.trial = rd.tent->trial_models;
                rd.trial_n = n;
                trial_rounds++;
                last_round++;
                if (diag)
                    std::fprintf(stderr, "Round %d on trial: %d frame(s) held back taken out\n",
                                 round + 1, n);
            } else {
                kv_baseband_free(&trial);
            }
        }
        if (!go_on && !on_trial) break;
        kv_spectrogram_free(&sg); // its cells go before the next are made
        if (kv_spectrogram_build(on_trial ? &trial : &work, chip, p->tol, p->spread_hz, &sg) != 0)
            break;
    }
    cands.reset();
    tried.reset();

    // A frame not taken out of the baseband shares layer 0 with every other such.
    for (int i = 0; layer && i < count; i++)
        if (!models || !models[i].subtracted) layer[i] = 0;
    count = kv_resolve_conflicts(out, count, chip, layer.get());
    kv_spectrogram_free(&sg);
    kv_sort_spots(out, count);
    return count;
}

int kv_run(const kv_baseband *bb, const kv_params *p, kv_spot *out, int max) {
    return run_body(bb, p, out, max, true, nullptr);
}

// A baseband rate far above the input rate adds only zero bins, yet its inverse
// transform grows with it (a search half-width of 1e7 Hz would ask for gigabytes):
// such a band cannot be searched in this recording.
static bool baseband_rate_fits(int c, int rate) {
    return c > 0 && (double)c <= 4.0 * (double)rate;
}

// Runs a decode into room for KV_SPOT_WORK spots (or max), then keeps the
// `max` strongest in `out` and counts the others in the report.
template <class Decode>
static int keep_strongest(Decode decode, kv_spot *out, int max, kv_report *report) {
    if (report) report->dropped = 0;
    if (max <= 0) return decode(out, max);
    const int work = std::max(max, KV_SPOT_WORK);
    auto room = kv_alloc<kv_spot>((size_t)work);
    if (!room) return KV_ERR_ARGS;
    int n = decode(room.get(), work);
    if (n < 0) return n;
    n = std::min(n, work);
    const int kept = kv_spot_keep_strongest(room.get(), n, max);
    if (report) report->dropped = n - kept;
    std::copy(room.get(), room.get() + kept, out);
    return kept;
}

// The recording blanked: a copy with its bursts set to zero, when it has any, and
// which samples were blanked.
struct blanked_input {
    std::unique_ptr<double[]> x, q;
    std::unique_ptr<unsigned char[]> mask; // 1: blanked
    int n = 0, rate = 0;
    std::unique_ptr<float[]> kept;         // per baseband sample
};

static bool blank_input(const double *x, const double *q, int n, int rate, const kv_params *p,
                        blanked_input *b) {
    if (n < 1) return false;
    auto mask = kv_alloc<unsigned char>((size_t)n);
    kv_blank_stats bs{};
    if (!mask || kv_find_bursts(x, q, n, rate, kv_chip_seconds(p->mode), mask.get(), &bs) != 0 ||
        bs.samples == 0)
        return false;
    auto cx = kv_alloc<double>((size_t)n);
    auto cq = q ? kv_alloc<double>((size_t)n) : std::unique_ptr<double[]>();
    if (!cx || (q && !cq)) return false;
    for (int i = 0; i < n; i++) {
        cx[i] = mask[i] ? 0.0 : x[i];
        if (q) cq[i] = mask[i] ? 0.0 : q[i];
    }
    if (p->diagnostics) print_blanked(bs, n);
    b->x = std::move(cx);
    b->q = std::move(cq);
    b->mask = std::move(mask);
    b->n = n;
    b->rate = rate;
    return true;
}

// The blanked samples' weights on the baseband; the copies of the recording go.
static const float *blanked_weights(blanked_input *b, const kv_baseband &bb) {
    b->x.reset();
    b->q.reset();
    if (!b->mask) return nullptr;
    b->kept = kv_alloc<float>((size_t)std::max(1, (int)bb.count));
    if (b->kept) kv_kept_weights(b->mask.get(), b->n, b->rate, bb.rate, bb.count, b->kept.get());
    b->mask.reset();
    return b->kept.get();
}

// Narrowband decode of real audio around p->freq.
static int decode_real(const double *x, int n, int rate, const kv_params *p, kv_spot *out,
                       int max) {
    if (!kv_params_ok(p) || rate <= 0 || n < 0 || (n > 0 && !x) || (max > 0 && !out)) return -1;
    const int c = kv_baseband_rate(p->mode, p->tol, p->spread_hz);
    if (!baseband_rate_fits(c, rate)) return -1;
    blanked_input bl;
    if (blank_input(x, nullptr, n, rate, p, &bl)) x = bl.x.get();
    kv_baseband bb;
    const int rc = kv_baseband_real(x, n, rate, p->freq, c, &bb);
    if (rc != 0) return rc;
    const float *kept = blanked_weights(&bl, bb);
    const int count = run_body(&bb, p, out, max, false, kept);
    kv_baseband_free(&bb);
    return count;
}

int kv_decode_real(const double *x, int n, int rate, const kv_params *p, kv_spot *out, int max,
                   kv_report *report) {
    if (max > 0 && !out) return KV_ERR_ARGS;
    return keep_strongest(
        [&](kv_spot *o, int m) { return decode_real(x, n, rate, p, o, m); }, out, max, report);
}

// Narrowband decode of an I/Q capture; p->freq is an offset from the capture centre.
static int decode_iq(const double *i, const double *q, int n, int rate, const kv_params *p,
                     kv_spot *out, int max) {
    if (!kv_params_ok(p) || rate <= 0 || n < 0 || (n > 0 && (!i || !q)) || (max > 0 && !out))
        return -1;
    const int c = kv_baseband_rate(p->mode, p->tol, p->spread_hz);
    if (!baseband_rate_fits(c, rate)) return -1;
    blanked_input bl;
    if (blank_input(i, q, n, rate, p, &bl)) {
        i = bl.x.get();
        q = bl.q.get();
    }
    kv_baseband bb;
    const int rc = kv_baseband_iq(i, q, n, rate, p->freq, c, &bb);
    if (rc != 0) return rc;
    const float *kept = blanked_weights(&bl, bb);
    const int count = run_body(&bb, p, out, max, false, kept);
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

int kv_decode_iq(const double *i, const double *q, int n, int rate, const kv_params *p,
                 kv_spot *out, int max, kv_report *report) {
    if (max > 0 && !out) return KV_ERR_ARGS;
    return keep_strongest(
        [&](kv_spot *o, int m) { return decode_iq(i, q, n, rate, p, o, m); }, out, max, report);
}

double kv_wide_tile_tol(const kv_params *p) { return 20.0 + 0.5 * p->spread_hz; }

int kv_wide_tile_rate(const kv_params *p) {
    return kv_baseband_rate(p->mode, kv_wide_tile_tol(p), p->spread_hz);
}

// The tiles of a wideband decode: each hit's baseband from the source, decoded
// narrowband around it; spots merged across tiles and sorted by DT.
static int decode_tiles(const kv_scan_hit *hits, int h, double scan_sigma, kv_tile_source source,
                        void *ctx, const kv_params *p, kv_spot *out, int max) {
    const bool diag = p->diagnostics != 0;
    if (diag)
        std::fprintf(stderr, "Scan: %d frequenc%s above %.1f sigma\n", h, h == 1 ? "y" : "ies",
                     scan_sigma);
    kv_params tp = *p;
    tp.tol = kv_wide_tile_tol(p);
    tp.deep_fa = p->deep_fa / std::max(h, 1);
    int count = 0;
    const double t_frame = KV_OPERA_FRAME_UNIT_S * p->mode;
    kv_spot tile[KV_TILE_SPOTS];
    for (int i = 0; i < h && count < max; i++) {
        if (diag)
            std::fprintf(stderr, "--- tile %d/%d: %.1f Hz (scan z=%.1f)\n", i + 1, h,
                         hits[i].freq_hz, hits[i].z);
        tp.freq = hits[i].freq_hz;
        kv_baseband bb;
        const int ex = source(ctx, tp.freq, &bb);
        // A tile that cannot be had for lack of memory fails the whole decode: its
        // spots would be missing without a word.
        if (ex == KV_ERR_MEMORY) return KV_ERR_MEMORY;
        if (ex != 0) continue;
        const int nt = kv_run(&bb, &tp, tile, KV_TILE_SPOTS);
        kv_baseband_free(&bb);
        if (nt == KV_ERR_MEMORY) return KV_ERR_MEMORY;
        if (nt == KV_ERR_SHORT && diag)
            std::fprintf(stderr, "Tile %.1f Hz: too short or invalid for Op%g\n", tp.freq, p->mode);
        for (int r = 0; r < nt && count < max; r++)
            count = kv_spot_merge(out, count, tile[r], 0.5 * t_frame);
    }
    kv_sort_spots(out, count);
    return count;
}

int kv_decode_tiles(const kv_scan_hit *hits, int h, double scan_sigma, kv_tile_source source,
                    void *ctx, const kv_params *p, kv_spot *out, int max, kv_report *report) {
    if ((max > 0 && !out) || h < 0 || (h > 0 && (!hits || !source)) || !kv_params_ok(p)) return KV_ERR_ARGS;
    return keep_strongest(
        [&](kv_spot *o, int m) { return decode_tiles(hits, h, scan_sigma, source, ctx, p, o, m); },
        out, max, report);
}

static int decode_wide(const double *x, const double *q, int n, int rate, const kv_params *p,
                       double scan_sigma, int max_freqs, kv_spot *out, int max) {
    if (!kv_params_ok(p) || rate <= 0 || n < 0 || (n > 0 && !x) || (max > 0 && !out)) return -1;
    const int c = kv_wide_tile_rate(p);
    if (!baseband_rate_fits(c, rate)) return -1;
    const double merge_hz = 30.0;
    const int hit_cap = kv_wide_hit_capacity(p->tol, rate, merge_hz, max_freqs);
    auto hits = kv_alloc<kv_scan_hit>((size_t)hit_cap);
    if (!hits) return KV_ERR_MEMORY;
    const double chip = kv_chip_seconds(p->mode);
    int bins = 0;
    int h = kv_scan_tapped(x, q, n, rate, chip, p->freq - p->tol, p->freq + p->tol, scan_sigma,
                           merge_hz, hit_cap, hits.get(), &bins, p->diagnostics, p->tap);
    if (h < 0) return h == KV_ERR_MEMORY ? KV_ERR_MEMORY : KV_ERR_ARGS;
    h = std::min(h, hit_cap);
    if (h == 0) return decode_tiles(hits.get(), 0, scan_sigma, nullptr, nullptr, p, out, max);

    struct whole_source {
        kv_spectrum sp;
        static int get(void *ctx, double carrier_hz, kv_baseband *bb) {
            return kv_baseband_extract(&static_cast<whole_source *>(ctx)->sp, carrier_hz, bb);
        }
    } src;
    const int rc = q ? kv_spectrum_iq(x, q, n, rate, c, &src.sp) : kv_spectrum_real(x, n, rate, c, &src.sp);
    if (rc != 0) return rc;
    return decode_tiles(hits.get(), h, scan_sigma, &whole_source::get, &src, p, out, max);
}

int kv_decode_wide(const double *x, const double *q, int n, int rate, const kv_params *p,
                   double scan_sigma, int max_freqs, kv_spot *out, int max, kv_report *report) {
    if (max > 0 && !out) return KV_ERR_ARGS;
    return keep_strongest(
        [&](kv_spot *o, int m) {
            return decode_wide(x, q, n, rate, p, scan_sigma, max_freqs, o, m);
        },
        out, max, report);
}
