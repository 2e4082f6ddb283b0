// OPERA pass. Per candidate: refine, fit the seven chip shifts, list-decode each
// shift hypothesis, pool the frames by metric, and take the first pooled frame
// that passes the checks (CRC and callsign, plausibility, known list, CRC-twin
// margin, no second valid callsign); then SNR, the OFF-chip test and duplicates.
#include "core/kvoperapass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kvcdeep.h"
#include "core/kvcenc.h"
#include "core/kvcoh.h"
#include "core/kvmem.h"
#include "core/kvsnr.h"
#include "core/kvtentative.h"

// kvc_list_frames never yields more frames than this per hypothesis.
static constexpr int KV_LIST_MAX = 285;

// Orders records by the double they begin with, largest first, so the metric has to stay the first
// member of the pooled record. The difference of two comparisons gives -1, 0 or 1: for 5 against 3
// it is -1 and the 5 goes first. Subtracting the doubles and converting to int would lose
// differences below 1. Equal metrics compare as 0, and qsort promises no order among them.
int kv_cmp_pooled(const void *a, const void *b) {
    double x = *static_cast<const double *>(a), y = *static_cast<const double *>(b);
    return (y > x) - (x > y);
}

namespace {

// The shift hypotheses of one refined candidate.
struct shift_set {
    kv_hypothesis hyps[KV_SHIFT_COUNT];
    int shifts[KV_SHIFT_COUNT];
    // Only the first n entries of both arrays are filled, and entry i of shifts belongs to entry i
    // of hyps.
    int n = 0;
};

// The frame a candidate yields, or why it yields none.
struct opera_choice {
    kv_reject reason = KV_REJECT_NO_FRAME;
    char field[7] = {};
    int hyp = 0;       // shift hypothesis of the accepted frame
    int rank = 0;      // its place in the pool
    double lead = 0.0; // pool metric of the best frame minus its own
    int examined = 0;  // pooled frames looked at
};

// Measures SNR and ON/OFF consistency of a hypothesis against a 239-chip OPERA pattern.
void opera_measure(const kv_opera_ctx &c, const kv_hypothesis &h, const unsigned char *pattern,
                   kv_spot *s) {
    // The pattern is copied into a zeroed array of the largest frame size, so entries past the 239
    // OPERA chips read as OFF instead of running beyond the pattern.
    unsigned char on[KV_MAX_CHIPS] = {};
    std::memcpy(on, pattern, KV_OPERA_CHIPS);
    s->snr = kv_estimate_snr_bb(c.bb, c.sg, &h, on, c.chip) + c.snr_offset;
    kv_frame_consistency(&h, on, &s->contrast, &s->off_excess);
}

// The shifted hypotheses that keep enough chips inside the data.
void fit_shifts(const kv_opera_ctx &c, const kv_hypothesis &refined, shift_set *set) {
    set->n = 0;
    // Each fit is written straight into the next free slot. When it fails n does not move, so the
    // following shift overwrites the slot and no gap is left between usable hypotheses.
    for (int si = 0; si < KV_SHIFT_COUNT; si++)
        if (kv_fit_shift(c.bb, c.sg, KV_FRAME_OPERA, &refined, KV_SHIFTS[si], c.p->outside_frac,
                         &set->hyps[set->n]) == 0)
            set->shifts[set->n++] = KV_SHIFTS[si];
}

// List frames of every shift hypothesis in one pool, best metric first; its size.
int pool_frames(const shift_set &set, int list_cap, kvc_frame *frames, kv_pooled *pool) {
    int pool_n = 0;
    for (int j = 0; j < set.n; j++) {
        // frames is scratch space that the next hypothesis overwrites, so its entries are copied
        // to the pool within this pass of the loop. The pool needs room for KV_SHIFT_COUNT *
        // list_cap entries.
        int nf = kvc_list_frames(set.hyps[j].soft, list_cap, frames);
        nf = std::clamp(nf, 0, list_cap);
        for (int f = 0; f < nf; f++) {
            pool[pool_n].frame = frames[f];
            // Sorting mixes the hypotheses, so every entry carries the index of its own. The twin
            // test and the final measurement find their soft values and energies through it.
            pool[pool_n].hyp = j;
            pool[pool_n].pos = f;
            pool_n++;
        }
    }
    if (pool_n > 1) std::qsort(pool, (size_t)pool_n, sizeof(kv_pooled), kv_cmp_pooled);
    return pool_n;
}

// Whether a checked frame's callsign passes plausibility and the known list.
bool call_wanted(const kv_params *p, const char field[7]) {
    if (p->plausibility && !kv_call_plausible(field)) return false;
    if (p->known_only) {
        // The frame's field is trimmed before the lookup, which is made with the plain callsign.
        char plain[8];
        kv_trim_call(field, plain);
        if (!kv_known_has(p, plain)) return false;
    }
    return true;
}

// The first pooled frame of the first depth entries that passes the checks; a
// close CRC twin or a second valid callsign rejects the candidate.
opera_choice choose_frame(const kv_opera_ctx &c, const kv_pooled *pool, int pool_n,
                          const shift_set &set, int number) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    // A depth below 1 counts as 1, and the pool size limits it. With an empty pool q is 0, the
    // loop does not run and the result is KV_REJECT_NO_FRAME.
    const int q = std::min(std::max(1, (int)p->list_depth), pool_n);
    opera_choice ch;
    bool accepted = false;
    for (int r = 0; r < q; r++) {
        ch.examined = r + 1;
        const kv_pooled &e = pool[r];
        char field[7] = {};
        uint32_t value = 0;
        // A failed frame check costs only this entry and the next best one gets its turn. A twin
        // or a second callsign further down ends the whole candidate.
        if (kvc_check_frame(&e.frame, field, &value) != 0) continue;
        field[6] = 0;
        if (!call_wanted(p, field)) continue;
        // The search does not stop at the first good frame: the remaining entries up to q are
        // still read for a different valid callsign. The same callsign again, for instance from
        // another shift, does no harm.
        if (!accepted) {
            char twin[8] = {};
            double margin = kvc_twin_margin(set.hyps[e.hyp].soft, &e.frame, p->plausibility, twin);
            // With a required margin of 3.0, a twin only 2.0 behind rejects the candidate. Lower
            // entries are not tried instead, since the soft values do not separate the two frames
            // well enough.
            if (p->twin_margin > margin) {
                if (diag)
                    std::fprintf(stderr, "Candidate %d: %s rejected, CRC twin %s only %.1f behind\n",
                                 number, field, twin, margin);
                ch.reason = KV_REJECT_TWIN;
                return ch;
            }
            accepted = true;
            std::memcpy(ch.field, field, 7);
            ch.hyp = e.hyp;
            ch.rank = r;
            // The pool is sorted, so this is 0 for the best frame; a best metric of 50 and an
            // accepted one of 47 give 3.
            ch.lead = pool[0].frame.metric - e.frame.metric;
        } else if (std::strcmp(ch.field, field) != 0) {
            if (diag)
                std::fprintf(stderr, "Candidate %d: ambiguous (%s / %s both valid), rejected\n",
                             number, ch.field, field);
            ch.reason = KV_REJECT_AMBIGUOUS;
            return ch;
        }
    }
    ch.reason = accepted ? KV_REJECT_NONE : KV_REJECT_NO_FRAME;
    return ch;
}

// The spot of an accepted frame, measured against the frame's chip pattern.
kv_spot opera_spot(const kv_opera_ctx &c, const kv_candidate &cand, const opera_choice &ch,
                   const shift_set &set) {
    const kv_hypothesis &h = set.hyps[ch.hyp];
    kv_spot s = kv_spot_at(h, c.bb, cand.z, KV_PROTO_OPERA);
    kv_trim_call(ch.field, s.call);
    s.rank = ch.rank;
    s.lead = ch.lead;
    s.shift = set.shifts[ch.hyp];
    s.deep = 0;
    unsigned char pattern[KV_OPERA_CHIPS];
    // The accepted callsign is encoded again to learn which chips should be ON and which OFF; SNR,
    // contrast and OFF excess are all measured against that pattern.
    if (kvc_encode(ch.field, pattern, nullptr) == 0) {
        opera_measure(c, h, pattern, &s);
    } else {
        // Without a pattern nothing can be measured, so the spot gets a very low SNR and neutral
        // consistency values instead of whatever the fields held before.
        s.snr = -99.0;
        s.contrast = 0.0;
        s.off_excess = 0.0;
    }
    return s;
}

// Keeps the spot of an accepted frame unless its OFF chips hold another signal
// or it repeats a spot; returns the new count.
int keep_spot(const kv_opera_ctx &c, const kv_candidate &cand, int number, const kv_spot &s,
              kv_spot *out, int count) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    // Both OFF-chip tests come before the duplicate search, so a frame they refuse is never
    // reported as a repeat. Only this first refusal can later lead to hold_tentative.
    if (kv_off_chips_full(p->off_limit, s.off_excess, s.contrast)) {
        if (diag)
            std::fprintf(stderr,
                         "Candidate %d: %s rejected, OFF chips not empty (excess %.2f, "
                         "contrast %.2f, SNR %.1f dB): another signal\n",
                         number, s.call, s.off_excess, s.contrast, s.snr);
        return count;
    }
    if (p->off_limit > 0.0 && kv_off_below_noise(s.off_excess, s.contrast)) {
        if (diag)
            std::fprintf(stderr,
                         "Candidate %d: %s rejected, OFF chips below the noise (excess %.2f, "
                         "contrast %.2f, SNR %.1f dB): the noise there is another signal's\n",
                         number, s.call, s.off_excess, s.contrast, s.snr);
        return count;
    }
    // A repeat is the same callsign within half a frame of a spot already kept. It is worked out
    // before the report, which is printed for repeats too.
    const bool dup = kv_spot_find(out, count, s.call, s.dt, 0.5 * c.t_frame) >= 0;
    if (diag)
        std::fprintf(stderr,
                     "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s "
                     "f=%.2f Hz drift=%+.4f Hz/s score=%.1f chips=%d/239 : %s (rank "
                     "%d, SNR %.1f dB, contrast %.2f, OFF excess %.2f)%s\n",
                     number, cand.z, cand.t_s, cand.df_hz + c.bb->centre_hz, s.dt, s.df, s.drift,
                     s.metric, s.chips_valid, s.call, s.rank, s.snr, s.contrast, s.off_excess,
                     dup ? " [duplicate]" : "");
    if (dup) return count;
    // There is no bound check here: the caller must make sure that count is below the size of out.
    out[count] = s;
    return count + 1;
}

// The frame model of a new spot, for its footprint and its subtraction.
void model_spot(const kv_opera_ctx &c, const kv_hypothesis &h, const char *field, int index) {
    if (!c.rd || !c.rd->models) return;
    unsigned char pattern[KV_MAX_CHIPS] = {};
    // The model has the same index as the spot it belongs to. If encoding fails, an empty model is
    // stored, so that no old one from an earlier use is taken for this spot's.
    if (kvc_encode(field, pattern, nullptr) == 0)
        kv_round_model(&h, pattern, c.sg->chip_samples, &c.rd->models[index]);
    else
        c.rd->models[index] = kv_frame_model{};
}

// A frame refused only because its OFF chips hold another signal: kept for a
// round with it taken out of the baseband.
void hold_tentative(const kv_opera_ctx &c, int number, const kv_spot &s, const kv_hypothesis &h,
                    const char *field) {
    if (!c.rd || !c.rd->tent) return;
    unsigned char pattern[KV_MAX_CHIPS] = {};
    if (kvc_encode(field, pattern, nullptr) != 0) return;
    // The message appears only when the list took the frame, since the add can also decline it.
    if (kv_tentative_add(c.rd->tent, s, h, pattern, c.sg->chip_samples, KV_FRAME_OPERA,
                         c.snr_offset) &&
        c.p->diagnostics)
        std::fprintf(stderr, "Candidate %d: %s held back, tried again without it\n", number,
                     s.call);
}

} // namespace

int kv_opera_blind(const kv_opera_ctx &c, kv_spot *out, int count, int max) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    double med = 0.0, sig = 0.0;
    int k = kv_find_candidates(c.sg, KV_FRAME_OPERA, c.t_lo, c.t_hi, p->tol, p->outside_frac,
                               p->threshold_sigma, c.cap, c.cands, &med, &sig);
    if (diag)
        std::fprintf(stderr,
                     "Classic score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f "
                     "sigma\n",
                     med, sig, std::max(k, 0), p->threshold_sigma);
    // A negative k, like zero, leaves the list as it was.
    if (k < 1 || max < 1) return count;

    const int list_cap = std::min(std::max(1, (int)p->list_depth), KV_LIST_MAX);
    const double centre = c.bb->centre_hz;
    int n_tried = 0, n_counted = 0, n_free = 0;
    // Tries are kept in two accounts, counted and free, and kv_take_try decides which one a
    // candidate draws on. The loop ends only when both are used up, so a spent counted budget
    // alone does not stop it.
    const int free_cap = kv_free_tries(p->max_candidates);
    kv_hypothesis refined;
    shift_set set;

    for (int ci = 0; ci < k; ci++) {
        if (n_counted >= p->max_candidates && n_free >= free_cap) break;
        const kv_candidate &cand = c.cands[ci];
        const int number = ci + 1;
        const double cand_f = cand.df_hz + centre;

        // The candidate is passed over when a spot already sits at its time and frequency or when
        // the round says not to try it. Spots hold absolute frequencies, hence cand_f with the
        // centre added, while the round works with the baseband offset.
        bool skip = kv_spot_near(out, count, cand_f, cand.t_s, c.same_hz, 0.9 * c.t_frame,
                                 KV_PROTO_OPERA) ||
                    kv_round_skip(c.rd, KV_PASS_OPERA, count, cand.t_s, cand.df_hz, c.t_frame,
                                  c.chip, c.sg->bin_hz) != KV_TRY;
        // Shadowing is looked at only for candidates that nothing else has ruled out, and the
        // round is told, so that the place is on record as passed over because of a stronger
        // neighbour.
        if (!skip && kv_shadowed(cand, c.tried, n_tried, c.near_hz, c.t_frame)) {
            kv_round_shadowed(c.rd, count, cand.t_s, cand.df_hz, c.t_frame, c.near_hz);
            skip = true;
        }
        // This test must come last because it changes the budget counters: a candidate skipped for
        // another reason must not use up a try.
        if (!skip)
            skip = !kv_take_try(cand, c.tried, n_tried, c.chip, c.t_frame, KV_OPERA_PAIRS,
                                p->threshold_sigma, p->max_candidates, &n_counted, &n_free,
                                c.rd);
        if (skip) {
            if (count >= max) break;
            continue;
        }
        // Entered before refinement, so even a candidate that yields nothing shadows its later
        // neighbours.
        c.tried[n_tried++] = cand;

        if (kv_refine(c.bb, c.sg, KV_FRAME_OPERA, &cand, c.drift_limit, p->outside_frac,
                      &refined) != 0) {
            // The round also hears of places that failed, here and after decoding, so that its
            // later decisions can take them into account.
            kv_round_failed(c.rd, KV_PASS_OPERA, count, cand.t_s, cand.df_hz);
            if (count >= max) break;
            continue;
        }
        auto frames = kv_alloc<kvc_frame>((size_t)list_cap);
        auto pool = kv_alloc<kv_pooled>((size_t)KV_SHIFT_COUNT * list_cap);
        // Without memory only this candidate is lost. It is not booked as failed, because nothing
        // was learned about the place.
        if (!frames || !pool) {
            if (count >= max) break;
            continue;
        }
        fit_shifts(c, refined, &set);
        const int pool_n = pool_frames(set, list_cap, frames.get(), pool.get());
        const opera_choice ch = choose_frame(c, pool.get(), pool_n, set, number);

        // The old count doubles as the index of a new spot, which is what model_spot needs, and
        // comparing it with the new count tells whether keep_spot took the spot.
        const int before = count;
        bool decoded = false;
        if (ch.reason == KV_REJECT_NONE) {
            const kv_spot s = opera_spot(c, cand, ch, set);
            count = keep_spot(c, cand, number, s, out, count);
            if (count > before)
                model_spot(c, set.hyps[ch.hyp], ch.field, before);
            else if (kv_off_chips_full(p->off_limit, s.off_excess, s.contrast))
                hold_tentative(c, number, s, set.hyps[ch.hyp], ch.field);
            // A repeat counts as decoded as well, since its callsign is already in the list near
            // that time. Otherwise the place would be booked as a failure although its signal is
            // known.
            decoded = count > before || kv_spot_find(out, count, s.call, s.dt, 0.5 * c.t_frame) >= 0;
        } else if (diag) {
            // For an ambiguous candidate the report shows the shift whose frame was accepted
            // first; in the other cases no frame was chosen and the unshifted refinement is shown.
            const kv_hypothesis &h = ch.reason == KV_REJECT_AMBIGUOUS ? set.hyps[ch.hyp] : refined;
            std::fprintf(stderr,
                         "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz "
                         "score=%.1f : no valid frame (%d tried)\n",
                         number, cand.z, cand.t_s, cand_f, h.start / c.bb->rate, h.df_hz + centre,
                         h.metric, set.n > 0 ? ch.examined : 0);
        }
        if (!decoded) kv_round_failed(c.rd, KV_PASS_OPERA, count, cand.t_s, cand.df_hz);
        if (count >= max) break;
    }
    return count;
}

// Whether a deep find of a callsign at (t_s, df_hz) is held already: a spot at
// its carrier and time, the same callsign near that time, or a decoded frame's
// footprint.
static bool deep_held(const kv_opera_ctx &c, const kv_spot *out, int count, const char *call,
                      double t_s, double df_hz) {
    // Spots are compared in absolute frequency, so the centre is added here, whereas the footprint
    // test below takes the baseband offset as it is.
    bool held = kv_spot_near(out, count, df_hz + c.bb->centre_hz, t_s, c.same_hz,
                             0.9 * c.t_frame, KV_PROTO_OPERA) ||
                kv_spot_find(out, count, call, t_s, 0.5 * c.t_frame) >= 0;
    for (int s = 0; s < count && !held && c.rd && c.rd->models; s++)
        held = kv_in_footprint(&c.rd->models[s], c.rd->rate, t_s, df_hz, c.t_frame);
    return held;
}

// A deep find as spot number `count`: measured, marked, modelled for subtraction.
static kv_spot &deep_spot(const kv_opera_ctx &c, const kv_hypothesis &h, const kvc_known &k,
                          double z, kv_spot *out, int count) {
    // Writes out[count] directly, so the caller must hold count < max and raise count itself once
    // it has finished with the returned reference.
    kv_spot &s = out[count];
    s = kv_spot_at(h, c.bb, z, KV_PROTO_OPERA);
    kv_copy_text(s.call, sizeof s.call, k.call);
    // No list was decoded for this spot, so it has no place in a pool; -1 sets it apart from rank
    // 0, the best frame of one.
    s.rank = -1;
    s.deep = 1;
    opera_measure(c, h, k.chips, &s);
    if (c.rd && c.rd->models)
        kv_round_model(&h, k.chips, c.sg->chip_samples, &c.rd->models[count]);
    return s;
}

// Weak map peaks handed to the coherent stage, the strongest first: from z 2 over
// the whole band for up to 16 callsigns, at most 30 a callsign and second of the
// searched starts; only the map's best cells (from z 3) for longer lists, 160 a
// second in all (the stage's time grows with the recording, not with the list).
static constexpr int KV_COH_CALLS_WIDE = 16;
static int coherent_budget(const kv_opera_ctx &c, int calls) {
    // The recording's length in seconds, counted in hops of the spectrogram.
    const double span = (double)c.sg->positions * c.sg->hop / c.bb->rate;
    // Starts are limited to those from one frame before the recording up to its end, however wide
    // the requested window is.
    const double lo = std::max(c.t_lo, -c.t_frame), hi = std::min(c.t_hi, span);
    const double seconds = std::clamp(hi - lo, 1.0, span + c.t_frame);
    // For 60 searched seconds, 10 callsigns give 300 a second or 18000 peaks, while 100 callsigns
    // give 160 a second or 9600.
    const double rate = calls <= KV_COH_CALLS_WIDE ? 30.0 * calls : 160.0;
    // The cap keeps the conversion to int within range and bounds the array kv_opera_deep
    // allocates from this number.
    return (int)std::min(rate * seconds, 4e6);
}

// Coherent stage: the known frames summed with their carrier phase about the map's
// weak peaks; its hits not held yet become spots.
static int opera_coherent(const kv_opera_ctx &c, const kvc_deep_low &low, kv_spot *out,
                          int count, int max) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    kvc_coh_hit hits[64];
    kvc_coh_stats st;
    int nh = kvc_coh_search(c.bb, c.sg, p->known, p->known_count, low.peaks, low.count,
                            c.drift_limit, p->outside_frac, p->deep_fa, 64, hits, &st);
    // The report reads the last peak for the lowest Z, which needs low.count above 0.
    // kv_opera_deep calls this stage only then.
    if (diag) {
        if (nh < 0)
            std::fprintf(stderr, "Coherent search: not run (no memory)\n");
        else
            std::fprintf(stderr,
                         "Coherent search: %d map peak(s) from Z=%.2f, %d place(s) x %d "
                         "drift(s), %.3g cells, %lld sums, threshold z=%.1f, best z=%.1f, %d "
                         "hit(s), %d refused (OFF chips hold a carrier %d, OFF chips below the "
                         "noise %d, leak of a strong signal %d, as strong 1/T beside %d, ON chips "
                         "spread %d)\n",
                         st.peaks, low.peaks[low.count - 1].z, st.places, st.drifts, st.cells,
                         (long long)st.sums, st.threshold, st.best_z, nh, st.refused, st.refused_off,
                         st.refused_below, st.refused_leak, st.refused_beside, st.refused_spread);
    }
    // A negative result, meaning the search did not run, passes through and simply leaves the loop
    // without work.
    nh = std::min(nh, 64);
    const int min_chips = kv_min_chips(p->outside_frac, KV_OPERA_CHIPS);
    for (int i = 0; i < nh && count < max; i++) {
        const kvc_coh_hit &hit = hits[i];
        const kvc_known &k = p->known[hit.known_index];
        const double f = hit.df_hz + c.bb->centre_hz;
        // count grows within the loop, so a hit is checked against the map's finds and also
        // against the coherent spots added just before it.
        if (deep_held(c, out, count, k.call, hit.t_s, hit.df_hz)) {
            if (diag)
                std::fprintf(stderr,
                             "Coherent hit %s z=%.1f t=%.3f s f=%.2f Hz: already decoded there\n",
                             k.call, hit.z, hit.t_s, f);
            continue;
        }
        kv_hypothesis h;
        // The hit already carries start, frequency and drift from the phase sums, so it is
        // measured as it stands. Nothing has been written to out yet if this fails.
        if (kvc_deep_measure(c.bb, c.sg, hit.start, hit.df_hz, hit.drift, hit.z, min_chips, &h) != 0)
            continue;
        const kv_spot &s = deep_spot(c, h, k, hit.z, out, count);
        if (diag)
            std::fprintf(stderr,
                         "Coherent hit %s: z=%.1f (OFF chips z=%.1f, carrier %+.1f sigma, energy %+.1f "
                         "sigma; 1/T beside z=%.1f; ON spread %+.1f sigma) t=%.3f s "
                         "f=%.2f Hz drift=%+.4f Hz/s chips=%d/239 SNR %.1f dB\n",
                         k.call, hit.z, hit.z_off, hit.off_carrier, hit.off_excess, hit.z_beside, hit.on_spread, s.dt, s.df, s.drift, s.chips_valid, s.snr);
        count++;
    }
    return count;
}

int kv_opera_deep(const kv_opera_ctx &c, kv_spot *out, int count, int max) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    kvc_deep_hit hits[64];
    double thr = 0.0;
    const bool coherent = p->coherent != 0;
    // The same limit as in coherent_budget picks the lowest Z: 2.0 for up to 16 callsigns, 3.0 for
    // longer lists.
    kvc_deep_low low{p->known_count <= KV_COH_CALLS_WIDE ? 2.0 : 3.0, 0, nullptr, 0};
    std::unique_ptr<kvc_deep_hit[]> weak;
    if (coherent) {
        low.max = coherent_budget(c, p->known_count);
        weak = kv_alloc<kvc_deep_hit>((size_t)low.max);
        // weak owns the peaks and low only points to them, so weak has to live until
        // opera_coherent has returned. If the allocation failed, max 0 leaves the search no room
        // for peaks.
        low.peaks = weak.get();
        if (!weak) low.max = 0;
    }
    // One walk over the map serves both stages: hits above the threshold go to hits, and the
    // weaker peaks go to low when the coherent stage is on.
    int nh = kvc_deep_search_low(c.sg, p->known, p->known_count, c.t_lo, c.t_hi, p->tol,
                                 p->outside_frac, p->deep_fa, 64, hits, &thr, KVC_DEEP_AUTO,
                                 coherent ? &low : nullptr);
    if (diag)
        std::fprintf(stderr, "Deep search: %d known callsign(s), threshold Z=%.2f, %d hit(s)\n",
                     p->known_count, thr, std::max(nh, 0));
    nh = std::min(nh, 64);
    const double centre = c.bb->centre_hz;
    for (int i = 0; i < nh && count < max; i++) {
        const kvc_deep_hit &hit = hits[i];
        // An index outside the known list is dropped before it is used to reach the callsign and
        // its chips.
        if (hit.known_index < 0 || hit.known_index >= p->known_count) continue;
        const kvc_known &k = p->known[hit.known_index];
        const double hit_f = hit.df_hz + centre;
        if (deep_held(c, out, count, k.call, hit.t_s, hit.df_hz)) {
            if (diag)
                std::fprintf(stderr, "Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: already decoded there\n",
                             k.call, hit.z, hit.t_s, hit_f);
            continue;
        }
        kv_hypothesis h;
        // A map hit is only as fine as the spectrogram's grid, so it is refined against the
        // callsign's own chips before it becomes a spot.
        if (kvc_deep_refine(c.bb, c.sg, &k, &hit, c.drift_limit, p->outside_frac, &h) != 0)
            continue;
        const kv_spot &s = deep_spot(c, h, k, hit.z, out, count);
        if (diag)
            std::fprintf(stderr,
                         "Deep hit %s: Z=%.1f (map) -> refined t=%.3f s f=%.2f Hz drift=%+.4f "
                         "Hz/s Z=%.1f chips=%d/239 SNR %.1f dB\n",
                         k.call, hit.z, s.dt, s.df, s.drift, s.metric, s.chips_valid, s.snr);
        count++;
    }
    // The coherent stage runs after the map hits are in the list, so that deep_held can turn away
    // signals this stage would find a second time.
    if (coherent && low.count > 0 && count < max) count = opera_coherent(c, low, out, count, max);
    return count;
}

// Runs the same pooling and checks as the blind pass on hypotheses the caller has already
// measured, without refining or shifting them. field and *hyp are written only when the result is
// KV_REJECT_NONE; after any other result they keep their old contents.
kv_reject kv_opera_pick(const kv_opera_ctx &c, const kv_hypothesis *hyps, const int *shifts, int n,
                        int number, char field[7], int *hyp) {
    const int list_cap = std::min(std::max(1, (int)c.p->list_depth), KV_LIST_MAX);
    // shift_set has room for KV_SHIFT_COUNT entries, so further hypotheses are ignored and a
    // negative n counts as none.
    n = std::clamp(n, 0, KV_SHIFT_COUNT);
    auto frames = kv_alloc<kvc_frame>((size_t)list_cap);
    auto pool = kv_alloc<kv_pooled>((size_t)KV_SHIFT_COUNT * list_cap);
    if (!frames || !pool || n == 0) return KV_REJECT_NO_FRAME;
    shift_set set;
    for (int i = 0; i < n; i++) {
        // All entries are copied in order without gaps, so the index returned in *hyp is also
        // valid in the caller's own array.
        set.hyps[i] = hyps[i];
        set.shifts[i] = shifts[i];
    }
    set.n = n;
    const int pool_n = pool_frames(set, list_cap, frames.get(), pool.get());
    const opera_choice ch = choose_frame(c, pool.get(), pool_n, set, number);
    if (ch.reason == KV_REJECT_NONE) {
        // Seven bytes: six characters of the field and the terminator set in choose_frame.
        std::memcpy(field, ch.field, 7);
        *hyp = ch.hyp;
    }
    return ch.reason;
}
