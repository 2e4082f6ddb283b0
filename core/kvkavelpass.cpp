// KAVEL pass. Per candidate: refine, fit the seven chip shifts, and try the
// shift hypotheses best metric first: LLRs of the coded pairs, LDPC decoding,
// the frame check, plausibility, the known list, the OFF-chip test. The first
// hypothesis that passes gives the spot; otherwise the strongest reason is told.
#include "core/kvkavelpass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/kvcdec.h"
#include "core/kvcenc.h"
#include "core/kvkavel.h"
#include "core/kvmeasure.h"
#include "core/kvmem.h"
#include "core/kvsearch.h"
#include "core/kvsnr.h"
#include "core/kvtentative.h"
#include "core/ldpc.h"

namespace {

// What the candidates of one KAVEL pass share.
struct kavel_ctx {
    const kv_baseband *bb;
    const kv_spectrogram *sg;
    const kv_params *p;
    // Owned by kv_code for the life of the process; the context only borrows it.
    const ldpc_code *code;
    kv_frame_desc frame;
    int ftype;
    int proto;
    const char *name;
    double chip;
    double t_frame;
    // Distance in Hz within which an already tried candidate can shadow a later one: three chip
    // rates, so 5.86 Hz for a chip of 0.512 s.
    double near_hz;
    double same_hz; // a decoded frame's own carrier: half a natural bin
    // Added to every SNR of the pass; zero unless snr_average is set.
    double snr_offset;
    double drift_limit;
    kv_round *rd;
    int pass;
};

// A frame decoded from one hypothesis.
struct kavel_decoded {
    char call[8];
    char loc[8];
    // As reported by ldpc_decode: 1 is printed as BP, any other value as OSD. It also becomes the
    // spot's rank.
    int method;
    // One entry per chip, 1 for ON, in the same order as the chips of kv_encode; entries past the
    // frame stay 0.
    unsigned char pattern[KV_MAX_CHIPS];
    double contrast;
    double off_excess;
};

// Whether a spot of this protocol covers more than half of the candidate's frame.
bool held_here(const kavel_ctx &c, const kv_candidate &cand, double cand_f, const kv_spot *out,
               int count) {
    for (int s = 0; s < count; s++) {
        // Spot frequencies are absolute, so cand_f must have the baseband centre added already.
        // The negated comparison also passes over a spot whose distance is not a number.
        if (out[s].protocol != c.proto || !(std::fabs(cand_f - out[s].df) < c.same_hz)) continue;
        // Both frames last t_frame, so the overlap is t_frame less the distance of the starts.
        // With frames of 61.184 s, starts 20 s apart overlap by 41.184 s and count as held; starts
        // 40 s apart overlap by 21.184 s and do not.
        const double ov = std::min(out[s].dt + c.t_frame, cand.t_s + c.t_frame) -
                          std::max(out[s].dt, cand.t_s);
        if (ov > 0.5 * c.t_frame) return true;
    }
    return false;
}

// Decodes one hypothesis: KV_REJECT_NONE with the frame in *d, or the reason.
kv_reject decode_hyp(const kavel_ctx &c, const kv_hypothesis &h, kavel_decoded *d) {
    const int ncode = c.code->n;
    float e1[KV_MAX_CHIPS], e2[KV_MAX_CHIPS], llr[KV_MAX_CHIPS];
    uint8_t cw[256], info[256];
    for (int b = 0; b < ncode; b++) {
        // Chip 0 is always ON and carries no bit, so pair b sits at chips 2b + 1 and 2b + 2: pair
        // 0 is chips 1 and 2, and pair 118 of a short frame is chips 237 and 238.
        e1[b] = h.energy[2 * b + 1];
        e2[b] = h.energy[2 * b + 2];
    }
    // A positive LLR means the second chip is the stronger one, which is a coded 1. Pairs with a
    // chip outside the data keep an LLR of 0, so they tell the decoder nothing instead of
    // misleading it.
    kv_llr(e1, e2, ncode, h.noise, llr, 0);
    double disc = 0.0;
    *d = kavel_decoded{};
    // A codeword alone is not enough: kv_check removes the whitening and compares the CRC, and it
    // fills call and locator only when the whole frame holds together.
    if (ldpc_decode(c.code, llr, 50, 2, 0, cw, info, &disc, &d->method) != 0 ||
        kv_check(c.ftype, info, d->call, d->loc) != 0)
        return KV_REJECT_NO_FRAME;
    d->call[7] = 0;
    d->loc[7] = 0;
    char norm[8] = {};
    // A callsign that cannot be brought to normal form is refused here as well, before its
    // plausibility is asked.
    if (c.p->plausibility && !(kv_normalize_call(d->call, norm) == 0 && kv_call_plausible(norm)))
        return KV_REJECT_IMPLAUSIBLE;
    if (c.p->known_only && !kv_known_has(c.p, d->call)) return KV_REJECT_IMPLAUSIBLE;
    d->pattern[0] = 1;
    // Rebuilds the sent chips from the corrected codeword, not from the measured energies: a coded
    // 1 gives OFF, ON and a coded 0 gives ON, OFF, as in kv_encode.
    for (int b = 0; b < ncode; b++) {
        d->pattern[2 * b + 1] = cw[b] ? 0 : 1;
        d->pattern[2 * b + 2] = cw[b] ? 1 : 0;
    }
    // Must follow the pattern and precede both OFF-chip tests. A frame refused with
    // KV_REJECT_OFF_CHIPS therefore leaves *d complete, which try_candidate needs to hold it back.
    kv_frame_consistency(&h, d->pattern, &d->contrast, &d->off_excess);
    if (kv_off_chips_full(c.p->off_limit, d->off_excess, d->contrast))
        return KV_REJECT_OFF_CHIPS;
    if (c.p->off_limit > 0.0 && kv_off_below_noise(d->off_excess, d->contrast))
        return KV_REJECT_OFF_LOW;
    return KV_REJECT_NONE;
}

// The spot of a decoded hypothesis.
kv_spot kavel_spot(const kavel_ctx &c, const kv_candidate &cand, const kv_hypothesis &h,
                   int shift, kavel_decoded &d) {
    kv_spot s = kv_spot_at(h, c.bb, cand.z, c.proto);
    kv_copy_text(s.call, sizeof s.call, d.call);
    kv_copy_text(s.locator, sizeof s.locator, d.loc);
    s.rank = d.method;
    s.shift = shift;
    s.snr = kv_estimate_snr_bb(c.bb, c.sg, &h, d.pattern, c.chip) + c.snr_offset;
    s.contrast = d.contrast;
    s.off_excess = d.off_excess;
    return s;
}

// One candidate: refinement, shifts best first, decoding. Returns the new count.
int try_candidate(const kavel_ctx &c, const kv_candidate &cand, int number, kv_spot *out,
                  int count) {
    const bool diag = c.p->diagnostics != 0;
    kv_hypothesis refined, hyps[KV_SHIFT_COUNT];
    int shifts[KV_SHIFT_COUNT];
    // A failed refinement returns -1 instead of a count, so the caller must not store the result
    // as its number of spots.
    if (kv_refine(c.bb, c.sg, c.frame, &cand, c.drift_limit, c.p->outside_frac, &refined) != 0) {
        kv_round_failed(c.rd, c.pass, count, cand.t_s, cand.df_hz);
        return -1;
    }
    int nh = 0;
    // A shift that cannot be fitted leaves no gap: the next one overwrites hyps[nh], and shifts[]
    // grows in step so that both arrays keep the same index.
    for (int si = 0; si < KV_SHIFT_COUNT; si++)
        if (kv_fit_shift(c.bb, c.sg, c.frame, &refined, KV_SHIFTS[si], c.p->outside_frac,
                         &hyps[nh]) == 0)
            shifts[nh++] = KV_SHIFTS[si];
    // Sorts by falling metric, moving shifts[] along with hyps[]. The order matters because the
    // first hypothesis that passes ends the candidate.
    for (int i = 0; i + 1 < nh; i++)
        for (int j = i + 1; j < nh; j++)
            if (hyps[j].metric > hyps[i].metric) {
                std::swap(hyps[i], hyps[j]);
                std::swap(shifts[i], shifts[j]);
            }

    kv_reject reason = KV_REJECT_NONE;
    int held = -1; // the first hypothesis refused only by its full OFF chips
    kavel_decoded held_d;
    for (int hi = 0; hi < nh; hi++) {
        kavel_decoded d;
        const kv_reject r = decode_hyp(c, hyps[hi], &d);
        if (r != KV_REJECT_NONE) {
            // The order of the kv_reject values ranks the reasons; the highest one met is the one
            // printed.
            reason = std::max(reason, r);
            // Hypotheses come best metric first, so the first one held is also the best of those
            // refused for full OFF chips.
            if (r == KV_REJECT_OFF_CHIPS && held < 0) {
                held = hi;
                held_d = d;
            }
            continue;
        }
        const kv_spot s = kavel_spot(c, cand, hyps[hi], shifts[hi], d);
        // A duplicate has the same callsign and a start within half a frame of a spot already in
        // out. It ends the candidate without a new spot and without being recorded as failed.
        const bool dup = kv_spot_find(out, count, s.call, s.dt, 0.5 * c.t_frame) >= 0;
        if (diag)
            std::fprintf(stderr,
                         "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz drift=%+.4f "
                         "Hz/s chips=%d/%d : %s %s (%s, SNR %.1f dB, contrast "
                         "%.2f, OFF excess %.2f)%s\n",
                         c.name, number, cand.z, s.dt, s.df, s.drift, s.chips_valid,
                         c.frame.chips, s.call, s.locator, d.method == 1 ? "BP" : "OSD", s.snr,
                         s.contrast, s.off_excess, dup ? " [duplicate]" : "");
        if (dup) return count;
        // Relies on count being below the capacity of out, which kv_run_kavel checks before each
        // candidate.
        out[count] = s;
        // Models run parallel to the spots: models[count] describes out[count], so both must be
        // written before the count grows.
        if (c.rd && c.rd->models)
            kv_round_model(&hyps[hi], d.pattern, c.sg->chip_samples, &c.rd->models[count]);
        return count + 1;
    }
    if (diag)
        std::fprintf(stderr, "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz : %s\n", c.name, number,
                     cand.z, cand.t_s, cand.df_hz + c.bb->centre_hz, kv_reject_text(reason));
    // Refused only because its OFF chips hold another signal: kept for a round with
    // it taken out of the baseband.
    if (held >= 0 && c.rd && c.rd->tent) {
        // Reached only when no shift gave a spot. The candidate is still recorded as failed below,
        // even when its frame is held back.
        const kv_spot s = kavel_spot(c, cand, hyps[held], shifts[held], held_d);
        if (kv_tentative_add(c.rd->tent, s, hyps[held], held_d.pattern, c.sg->chip_samples,
                             c.frame, c.snr_offset) &&
            diag)
            std::fprintf(stderr, "%s candidate %d: %s held back, tried again without it\n",
                         c.name, number, s.call);
    }
    kv_round_failed(c.rd, c.pass, count, cand.t_s, cand.df_hz);
    return count;
}

} // namespace

// The frame a KAVEL pass looks for and its start window; false for a code that
// cannot be used.
static bool kavel_search_of(const kv_params *p, int ftype, kv_frame_desc *frame, double *t_lo,
                            double *t_hi) {
    const ldpc_code *code = kv_code(ftype);
    if (!code) return false;
    *frame = kv_frame_of(kv_ncoded(ftype), KV_METRIC_ABS);
    const int ncode = code->n;
    // kv_frame_of clamps the pairs, so this makes sure the code still fits the frame and the
    // per-chip arrays, whose limit is 321 chips.
    if (ncode < 1 || ncode > frame->pairs || 2 * ncode + 1 > KV_MAX_CHIPS) return false;
    // The window depends on the frame length: at mode 1 a short frame lasts 61.184 s and a long
    // one 82.176 s.
    kv_start_window(p, frame->chips * kv_chip_seconds(p->mode), t_lo, t_hi);
    return true;
}

// Searches the map for both frame lengths in one call, index 0 short and 1 long. Any early return
// leaves ready false, and kv_run_kavel then makes its own search.
void kv_kavel_search_both(const kv_spectrogram *sg, const kv_params *p, kv_kavel_found *f) {
    f->ready = false;
    if (!sg || !p) return;
    const int cap = kv_candidate_capacity(p);
    kv_candidate_search search[2];
    for (int t = 0; t < 2; t++) {
        if (!kavel_search_of(p, t, &search[t].frame, &search[t].t_min_s, &search[t].t_max_s))
            return;
        f->cands[t] = kv_alloc<kv_candidate>((size_t)cap);
        if (!f->cands[t]) return;
        search[t].max_out = cap;
        // The search only borrows this array; f keeps ownership, so f must outlive the passes that
        // read the candidates.
        search[t].out = f->cands[t].get();
    }
    f->ready = kv_find_candidates_abs2(sg, &search[0], &search[1], p->tol, p->outside_frac,
                                       p->threshold_sigma, &f->found[0], &f->found[1]) == 0;
}

// Appends the spots of one frame type to out and returns the new count. Spots already there take
// part in the held and duplicate tests, and setup failures return the count unchanged.
int kv_run_kavel(const kv_baseband *bb, const kv_spectrogram *sg, const kv_params *p, int type,
                 double drift_limit, kv_spot *out, int count, int max, kv_round *rd,
                 const kv_kavel_found *pre) {
    if (!bb || !sg || !p || !out || count >= max) return count;
    const bool diag = p->diagnostics != 0;
    kavel_ctx c{};
    c.bb = bb;
    c.sg = sg;
    c.p = p;
    c.ftype = type == 0 ? 0 : 1;
    c.proto = c.ftype == 0 ? KV_PROTO_KAVEL_S : KV_PROTO_KAVEL_L;
    c.name = c.ftype == 0 ? "KAVEL-S" : "KAVEL-L";
    double t_lo, t_hi;
    if (!kavel_search_of(p, c.ftype, &c.frame, &t_lo, &t_hi)) return count;
    c.code = kv_code(c.ftype);

    c.chip = kv_chip_seconds(p->mode);
    c.t_frame = c.frame.chips * c.chip;
    c.near_hz = 3.0 / c.chip;
    c.same_hz = 0.5 / c.chip;
    c.rd = rd;
    c.pass = c.ftype == 0 ? KV_PASS_KAVEL_S : KV_PASS_KAVEL_L;
    // ON chips are one per pair plus chip 0, so this is their share of the frame: 120 of 239 gives
    // -2.99 dB, turning an SNR of the ON chips into a frame average.
    c.snr_offset =
        p->snr_average ? 10.0 * std::log10((double)(c.frame.pairs + 1) / c.frame.chips) : 0.0;
    // A negative drift_max asks for an automatic limit: the drift that moves the carrier by two
    // map bins over one frame. A limit of zero stays zero.
    if (drift_limit > 0.0 && p->drift_max < 0.0) drift_limit = 2.0 * sg->bin_hz / c.t_frame;
    c.drift_limit = drift_limit;

    const int cap = kv_candidate_capacity(p);
    auto tried = kv_alloc<kv_candidate>((size_t)cap);
    if (!tried) return count;
    // The candidates found beforehand, else this pass's own search.
    std::unique_ptr<kv_candidate[]> cands;
    const kv_candidate *list;
    kv_candidates_found fd;
    if (pre && pre->ready) {
        list = pre->cands[c.ftype].get();
        fd = pre->found[c.ftype];
    } else {
        cands = kv_alloc<kv_candidate>((size_t)cap);
        if (!cands) return count;
        list = cands.get();
        fd.count = kv_find_candidates(sg, c.frame, t_lo, t_hi, p->tol, p->outside_frac,
                                      p->threshold_sigma, cap, cands.get(), &fd.median, &fd.sigma);
    }
    const int k = fd.count;
    const double med = fd.median, sig = fd.sigma;
    if (diag)
        std::fprintf(stderr, "%s score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f sigma\n",
                     c.name, med, sig, std::max(k, 0), p->threshold_sigma);
    // The search may return a negative count; it ends here like an empty list.
    if (k < 1 || count >= max) return count;

    int n_tried = 0, n_counted = 0, n_free = 0;
    const int free_cap = kv_free_tries(p->max_candidates);
    for (int ci = 0; ci < k; ci++) {
        // Counted and free tries have separate budgets, and the loop stops only when both are used
        // up.
        if (n_counted >= p->max_candidates && n_free >= free_cap) break;
        const kv_candidate &cand = list[ci];
        const double cand_f = cand.df_hz + bb->centre_hz;
        bool shadow = false;
        // The order matters: kv_take_try comes last because it is handed the counters, so a
        // candidate turned away by an earlier test uses up no try. shadow is set inside the
        // condition to tell that refusal from the others.
        if (held_here(c, cand, cand_f, out, count) ||
            kv_round_skip(rd, c.pass, count, cand.t_s, cand.df_hz, c.t_frame, c.chip,
                          sg->bin_hz) != KV_TRY ||
            (shadow = kv_shadowed(cand, tried.get(), n_tried, c.near_hz, c.t_frame)) ||
            !kv_take_try(cand, tried.get(), n_tried, c.chip, c.t_frame, c.frame.pairs,
                         p->threshold_sigma, p->max_candidates, &n_counted, &n_free, rd)) {
            if (shadow) kv_round_shadowed(rd, count, cand.t_s, cand.df_hz, c.t_frame, c.near_hz);
            if (count >= max) break;
            continue;
        }
        // Entered before the attempt, so a candidate that fails still shadows its later
        // neighbours. The array cannot overflow, as it has the same capacity as the candidate
        // list.
        tried[n_tried++] = cand;
        const int n = try_candidate(c, cand, ci + 1, out, count);
        if (n < 0) { // not refined
            if (count >= max) break;
            continue;
        }
        count = n;
        // Keeps the next try_candidate from writing past the end of out.
        if (count >= max) break;
    }
    return count;
}
