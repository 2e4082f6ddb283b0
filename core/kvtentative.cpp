// Frames held back by the OFF-chip test, tried by taking them out of the baseband
// for one round: see kvtentative.h.
#include "core/kvtentative.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/kvmem.h"
#include "core/kvround.h"
#include "core/kvsnr.h"

namespace {

// A frame can fill another's OFF chips only at its carrier: within this many
// natural bins, overlapping by more than a few chips.
constexpr double BESIDE_BINS = 1.5;
constexpr int BESIDE_OVERLAP_CHIPS = 8;

bool beside(const kv_frame_model &a, const kv_frame_model &b, double rate) {
    if (a.chip_samples < 1 || b.chip_samples < 1 || !(rate > 0.0)) return false;
    const double chip = a.chip_samples / rate;
    const double a0 = a.start / rate, a1 = a0 + a.chips * chip;
    const double b0 = b.start / rate, b1 = b0 + b.chips * (b.chip_samples / rate);
    const double overlap = std::min(a1, b1) - std::max(a0, b0);
    return std::fabs(a.df_hz - b.df_hz) < BESIDE_BINS / chip &&
           overlap > BESIDE_OVERLAP_CHIPS * chip;
}

// The OFF-chip tests of a measured frame, as the passes apply them.
bool off_chips_pass(const kv_params *p, double contrast, double off_excess) {
    if (!(p->off_limit > 0.0)) return true;
    return !kv_off_chips_full(p->off_limit, off_excess, contrast) &&
           !kv_off_below_noise(off_excess, contrast);
}

} // namespace

bool kv_tentative_add(kv_tentatives *t, const kv_spot &s, const kv_hypothesis &h,
                      const unsigned char *on, int chip_samples, kv_frame_desc frame,
                      double snr_offset) {
    if (!t || !on || !kv_frame_ok(frame) || h.chips != frame.chips) return false;
    if (t->waiting_n >= KV_MAX_TENTATIVES || t->made_n >= KV_MAX_TENTATIVES_TRIED) return false;
    // One frame, once: the same callsign starting within half a frame.
    const double window = 0.5 * frame.chips * (double)chip_samples;
    for (int i = 0; i < t->made_n; i++)
        if (std::strcmp(t->made[i].call, s.call) == 0 &&
            std::fabs(t->made[i].start - (double)h.start) < window)
            return false;
    kv_tentative &w = t->waiting[t->waiting_n];
    w.spot = s;
    w.hyp = h;
    kv_round_model(&h, on, chip_samples, &w.model);
    w.frame = frame;
    w.snr_offset = snr_offset;
    w.partners = 0;
    auto &k = t->made[t->made_n++];
    kv_copy_text(k.call, sizeof k.call, s.call);
    k.start = h.start;
    t->waiting_n++;
    return true;
}

int kv_tentative_start(kv_tentatives *t, const kv_frame_model *models, int first, int count,
                       double rate, kv_baseband *trial) {
    if (!t) return 0;
    t->trying_n = 0;
    for (int w = 0; w < t->waiting_n; w++) {
        const kv_tentative &c = t->waiting[w];
        bool near = false;
        for (int i = std::max(0, first); i < count && !near; i++)
            near = models && beside(models[i], c.model, rate);
        if (near || !trial || kv_subtract_frame(trial, &c.model) != 0) continue;
        t->trying[t->trying_n] = c;
        t->trial_models[t->trying_n] = c.model;
        t->trial_models[t->trying_n].subtracted = 1;
        t->trying_n++;
    }
    t->waiting_n = 0;
    return t->trying_n;
}

int kv_tentative_resolve(kv_tentatives *t, const kv_baseband *trial, const kv_spectrogram *sg,
                         const kv_params *p, double chip, kv_spot *out, kv_frame_model *models,
                         int first, int *count, int max, int *accepted) {
    if (!t || !count) return 0;
    const int n_try = t->trying_n;
    t->trying_n = 0;
    if (n_try == 0 || !trial || !trial->samples || !sg || !p || !out || !models || !accepted)
        return 0;
    const bool diag = p->diagnostics != 0;
    const double rate = trial->rate;
    // A trying frame decoded again beside its own place is what is left of it.
    int n = first;
    for (int i = first; i < *count; i++) {
        bool own = false;
        for (int k = 0; k < n_try && !own; k++)
            own = std::strcmp(out[i].call, t->trying[k].spot.call) == 0 &&
                  beside(models[i], t->trying[k].model, rate);
        if (own) continue;
        out[n] = out[i];
        models[n] = models[i];
        n++;
    }
    *count = n;

    int added = 0;
    for (int k = 0; k < n_try; k++) {
        kv_tentative &c = t->trying[k];
        c.partners = 0;
        for (int i = first; i < *count; i++) c.partners += beside(models[i], c.model, rate);
        if (c.partners == 0) {
            // A frame held back in this round beside it may be what fills its OFF
            // chips: both are taken out together in the next trial.
            bool chained = false;
            for (int w = 0; w < t->waiting_n && !chained; w++)
                chained = beside(t->waiting[w].model, c.model, rate);
            if (chained && t->waiting_n < KV_MAX_TENTATIVES) t->waiting[t->waiting_n++] = c;
            if (diag)
                std::fprintf(stderr,
                             "Tentative %s t=%.3f s f=%.2f Hz: no other frame decoded beside it%s\n",
                             c.spot.call, c.spot.dt, c.spot.df,
                             chained ? ", tried again with the one held back beside it" : ", dropped");
            continue;
        }
        // Its OFF chips as they are with the frames beside it subtracted (taking it
        // out changed only its ON chips).
        kv_baseband check;
        check.samples = kv_cbuf_alloc((size_t)trial->count);
        if (!check.samples) continue;
        std::memcpy(check.samples.get(), trial->samples.get(),
                    (size_t)trial->count * sizeof(fftw_complex));
        check.count = trial->count;
        check.rate = trial->rate;
        check.centre_hz = trial->centre_hz;
        for (int i = first; i < *count; i++)
            if (beside(models[i], c.model, rate)) kv_subtract_frame(&check, &models[i]);
        kv_hypothesis h = c.hyp;
        kv_chip_energies_sp(&check, sg, c.frame, h.start, h.df_hz, h.drift, h.energy);
        for (int i = 0; i < h.chips; i++)
            if (c.model.on[i]) h.energy[i] = c.hyp.energy[i];
        double contrast = 0.0, off_excess = 0.0;
        kv_frame_consistency(&h, c.model.on, &contrast, &off_excess);
        const bool pass = off_chips_pass(p, contrast, off_excess);
        const double window = 0.5 * kv_spot_duration(c.spot.protocol, chip);
        const bool dup = kv_spot_find(out, *count, c.spot.call, c.spot.dt, window) >= 0;
        if (diag)
            std::fprintf(stderr,
                         "Tentative %s t=%.3f s f=%.2f Hz: %d frame(s) beside it subtracted, "
                         "contrast %.2f, OFF excess %.2f: %s\n",
                         c.spot.call, c.spot.dt, c.spot.df, (int)c.partners, contrast, off_excess,
                         !pass ? "dropped" : dup ? "accepted [duplicate]" : "accepted");
        if (!pass || dup || *count >= max) continue;
        kv_spot s = c.spot;
        s.contrast = contrast;
        s.off_excess = off_excess;
        out[*count] = s;
        models[*count] = c.model;
        accepted[added++] = *count;
        (*count)++;
    }
    return added;
}
