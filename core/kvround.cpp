// Rounds of successive decoding: footprint and retry rules shared by the passes.
#include "core/kvround.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/kvmem.h"
#include "core/kvspot.h"

// Decides which candidates are worth a try, remembers the ones that failed, and takes decoded
// frames out of the baseband so that weaker signals can show. A candidate passes the skip rules
// first, then the try budgets; an accepted one becomes a frame model, a failed one a record of its
// place. Both feed later skip decisions through the shared kv_round. Along the way its deferred
// and budget_spent flags are set, and kv_round_again reads them to ask for another round. Spots
// and models share one index, which subtraction has to preserve when it drops frames.
int kv_round_skip(kv_round *rd, int pass, int count, double t_s, double df_hz, double t_frame,
                  double chip, double bin_hz) {
    if (!rd || !rd->models || pass < 0 || pass >= KV_PASSES) return KV_TRY;
    for (int i = 0; i < count; i++)
        if (kv_in_footprint(&rd->models[i], rd->rate, t_s, df_hz, t_frame)) {
            rd->skipped_footprint++;
            // Beside the carrier, a frame of its own may wait for the subtraction.
            const kv_frame_model &m = rd->models[i];
            // rate / chip_samples is the chip rate: at 4 chips per second, a candidate 2 Hz or
            // more off the carrier defers, a nearer one counts as the frame itself.
            if (!m.subtracted && std::fabs(df_hz - m.df_hz) >= 0.5 * rd->rate / m.chip_samples)
                rd->deferred = true;
            return KV_SKIP_FOOTPRINT;
        }
    // The same place as a failed try: refinement would start from the same hypotheses
    // unless a frame subtracted since then disturbs the chips there.
    const double dt = 0.25 * chip, dfw = 1.5 * bin_hz;
    for (int i = 0; i < rd->failed_n[pass]; i++) {
        const kv_failed_try &f = rd->failed[pass][i];
        if (!(std::fabs(f.t_s - t_s) <= dt && std::fabs(f.df_hz - df_hz) <= dfw)) continue;
        // Both conditions are needed: the frame's band must reach the candidate's frequency and
        // its time span must overlap the candidate's frame; merely touching ends do not count.
        auto disturbs = [&](const kv_frame_model &m) {
            const double t0 = m.start / rd->rate, t1 = t0 + m.chips * m.chip_samples / rd->rate;
            return std::fabs(df_hz - m.df_hz) < kv_influence_hz(&m, rd->rate) &&
                   std::min(t1, t_s + t_frame) > std::max(t0, t_s);
        };
        bool disturbed = false;
        // models_before is an index here: a try that failed with 3 models, seen now with 5, is
        // checked against models 3 and 4 only.
        for (int k = f.models_before; k < count && !disturbed; k++)
            disturbed = disturbs(rd->models[k]);
        for (int k = 0; k < rd->trial_n && rd->trial && !disturbed; k++)
            disturbed = disturbs(rd->trial[k]);
        // A disturbed record does not settle the matter, as a later failure at the same place may
        // still be undisturbed and cause the skip.
        if (!disturbed) {
            rd->skipped_retry++;
            return KV_SKIP_RETRY;
        }
    }
    return KV_TRY;
}

int kv_free_tries(int max_candidates) { return 2 * std::max(0, max_candidates); }

bool kv_take_try(const kv_candidate &c, const kv_candidate *tried, int n_tried, double chip,
                 double t_frame, int pairs, double threshold_sigma, int max_candidates,
                 int *n_counted, int *n_free, kv_round *rd) {
    bool side = false;
    for (int i = 0; i < n_tried; i++) {
        const kv_candidate &t = tried[i];
        const double dt = std::fabs(c.t_s - t.t_s);
        if (!(t.z >= 2.0 * threshold_sigma && c.z <= t.z &&
              std::fabs(c.df_hz - t.df_hz) < 1.5 / chip && dt < t_frame))
            continue;
        // A frame's metric k chips off its start keeps about 1 - k / (2 pairs) of it.
        const double reach = std::max(8.0, 4.0 * pairs / t.z) * chip;
        // At 4 pairs / z chips the metric has lost about 2 units of z: with 100 pairs and z = 20
        // that is 20 chips, where about 18 remains. Rejection here leaves budget_spent alone, so
        // sidelobes do not call for another round.
        if (dt > reach) return false;
        side = true;
    }
    int *n = side ? n_free : n_counted;
    if (*n >= (side ? kv_free_tries(max_candidates) : max_candidates)) {
        if (rd) rd->budget_spent = true;
        return false;
    }
    (*n)++;
    return true;
}

void kv_round_shadowed(kv_round *rd, int count, double t_s, double df_hz, double t_frame,
                       double near_hz) {
    if (!rd || !rd->models || rd->deferred) return;
    // Starts at round_first because only frames of the current round are still to be subtracted.
    for (int i = std::max(0, (int)rd->round_first); i < count; i++) {
        const kv_frame_model &m = rd->models[i];
        const double t0 = m.start / rd->rate;
        if (std::fabs(df_hz - m.df_hz) < near_hz && std::fabs(t_s - t0) < t_frame) {
            rd->deferred = true;
            return;
        }
    }
}

bool kv_round_again(const kv_round *rd, int first, int count) {
    if (!rd) return false;
    // Nothing in these functions clears the two flags, so they must be reset before each round or
    // the answer stays true.
    if (rd->budget_spent || rd->deferred) return true;
    for (int i = first; i < count; i++)
        if (rd->models && rd->models[i].level >= KV_STRONG_FRAME_LEVEL) return true;
    return false;
}

void kv_round_failed(kv_round *rd, int pass, int models, double t_s, double df_hz) {
    if (!rd || pass < 0 || pass >= KV_PASSES || !rd->failed[pass]) return;
    // A full table loses the record, which costs only a possible repeat of the try.
    if (rd->failed_n[pass] >= rd->failed_cap) return;
    rd->failed[pass][rd->failed_n[pass]++] = kv_failed_try{t_s, df_hz, models};
}

void kv_round_model(const kv_hypothesis *h, const unsigned char *on, int chip_samples,
                    kv_frame_model *m) {
    *m = kv_frame_model{};
    m->start = h->start;
    m->df_hz = h->df_hz;
    m->drift = h->drift;
    m->chip_samples = chip_samples;
    // The clamp bounds the copy below; `on` and the energies must hold at least this many chips.
    m->chips = std::clamp((int)h->chips, 0, 321);
    std::memcpy(m->on, on, (size_t)m->chips);
    double sum = 0.0;
    int n = 0;
    for (int i = 0; i < m->chips; i++)
        if (on[i] && h->energy[i] >= 0.0f) {
            sum += h->energy[i];
            n++;
        }
    const double noise = h->noise > 0.0 ? h->noise : 1.0;
    // Excess over the noise, not the plain ratio: a mean of 62 over noise 2 gives 30, just enough
    // for KV_STRONG_FRAME_LEVEL.
    m->level = n > 0 ? std::max(0.0, sum / n / noise - 1.0) : 0.0;
}

// Frames of one round subtracted at most with the sidelobe test; more are simply
// subtracted in order.
static constexpr int KV_ROUND_ORDERED = 64;
// Share of its contrast a frame beside a stronger one keeps once that is out.
static constexpr double KV_KEPT_CONTRAST = 0.5;

int kv_round_subtract(kv_baseband *work, kv_spot *out, kv_frame_model *models, int first,
                      int count, bool diag) {
    if (!work || !out || !models || first < 0 || count <= first) return std::max(count, 0);
    const int n = std::min(count - first, KV_ROUND_ORDERED);
    int order[KV_ROUND_ORDERED];
    double before[KV_ROUND_ORDERED];
    bool drop[KV_ROUND_ORDERED] = {};
    for (int i = 0; i < n; i++) order[i] = first + i;
    std::stable_sort(order, order + n,
                     [&](int a, int b) { return models[a].level > models[b].level; });
    // Measured before anything is subtracted, as the reference for the sidelobe test; before[] and
    // drop[] go by rank in `order`, not by model index.
    for (int i = 0; i < n; i++) before[i] = kv_frame_contrast(work, &models[order[i]]);
    const double rate = work->rate;
    for (int i = 0; i < n; i++) {
        kv_frame_model &m = models[order[i]];
        int by = -1; // the strongest frame of the round, out already, whose band it lies in
        for (int j = 0; j < i && by < 0; j++) {
            const kv_frame_model &s = models[order[j]];
            // A dropped frame, or one whose subtraction failed, is still in the baseband and
            // cannot explain a loss of contrast.
            if (drop[j] || !s.subtracted) continue;
            const double t0 = m.start / rate, t1 = t0 + m.chips * m.chip_samples / rate;
            const double s0 = s.start / rate, s1 = s0 + s.chips * s.chip_samples / rate;
            if (std::fabs(m.df_hz - s.df_hz) < kv_influence_hz(&s, rate) &&
                std::min(t1, s1) > std::max(t0, s0))
                by = j;
        }
        // Without positive contrast beforehand there is no share to compare, so the frame is kept.
        if (by >= 0 && before[i] > 0.0) {
            const double after = kv_frame_contrast(work, &m);
            // From a contrast of 10, a remainder of 4 drops the frame and 5 keeps it.
            if (after < KV_KEPT_CONTRAST * before[i]) {
                drop[i] = true;
                if (diag)
                    std::fprintf(stderr,
                                 "Frame %s t=%.3f s f=%.2f Hz: dropped, %.0f %% of its contrast "
                                 "left once %s is subtracted (its sidelobes)\n",
                                 out[order[i]].call, out[order[i]].dt, out[order[i]].df,
                                 100.0 * after / before[i], out[order[by]].call);
                continue;
            }
        }
        // A frame that cannot be subtracted keeps its spot, with `subtracted` left unset.
        if (!m.subtracted && kv_subtract_frame(work, &m) == 0) m.subtracted = 1;
    }
    for (int i = first + n; i < count; i++)
        if (!models[i].subtracted && kv_subtract_frame(work, &models[i]) == 0)
            models[i].subtracted = 1;
    bool dropped[KV_ROUND_ORDERED] = {};
    // Turns ranks back into model indices, since the compaction below walks in index order.
    for (int i = 0; i < n; i++) dropped[order[i] - first] = drop[i];
    int k = first;
    for (int i = first; i < count; i++) {
        if (i - first < n && dropped[i - first]) continue;
        // k never passes i, so moving in place is safe and survivors keep their order; entries
        // from the returned count on are stale.
        out[k] = out[i];
        models[k] = models[i];
        k++;
    }
    return k;
}
