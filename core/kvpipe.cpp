// Decoding pipeline: the narrowband entry points, the OPERA blind pass and deep
// search, the KAVEL passes, the cross-protocol conflict step and wideband tiles.
#include "core/kvpipe.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kavel.h"
#include "core/kvbb.h"
#include "core/kvblank.h"
#include "core/kvcarrier.h"
#include "core/kvcenc.h"
#include "core/kvmem.h"
#include "core/kvround.h"
#include "core/kvscan.h"
#include "core/kvsync.h"
#include "core/ldpc.h"

void kv_params_default(kv_params *p) {
    *p = kv_params{};
    p->mode = 0.5;
    p->freq = 1500.0;
    p->tol = 200.0;
    p->start_min = -1e9;
    p->start_max = -1.0;
    p->end_min = -1e9;
    p->end_max = -1.0;
    p->drift_max = -1.0;
    p->spread_hz = 0.0;
    p->outside_frac = 0.2;
    p->threshold_sigma = 7.0;
    p->max_candidates = 30;
    p->list_depth = 32;
    p->plausibility = 1;
    p->twin_margin = 10.0;
    p->off_limit = 0.6;
    p->known = nullptr;
    p->known_count = 0;
    p->known_only = 0;
    p->deep = 1;
    p->deep_fa = 1e-4;
    p->snr_average = 1;
    p->diagnostics = 0;
    p->protocols = KV_PROTO_ALL;
}

// Plain callsign from a 6-character space-padded field; inner spaces are kept.
void trim_call(const char *field, char *out) {
    int a = 0;
    while (a < 6 && field[a] == ' ') a++;
    if (a == 6) {
        out[0] = 0;
        return;
    }
    int b = 5;
    while (b > a && field[b] == ' ') b--;
    int n = 0;
    for (int i = a; i <= b; i++) out[n++] = field[i];
    out[n] = 0;
}

// Descending order of the leading double (the frame metric of a pooled entry).
int cmp_pooled(const void *a, const void *b) {
    double x = *static_cast<const double *>(a), y = *static_cast<const double *>(b);
    return (y > x) - (x > y);
}

// Ascending order of frame start.
int cmp_spot_dt(const void *a, const void *b) {
    double x = static_cast<const kv_spot *>(a)->dt, y = static_cast<const kv_spot *>(b)->dt;
    return (x > y) - (x < y);
}

// ---------------------------------------------------------------------------
// Shared helpers of the passes.

namespace {

constexpr int KV_OPERA_CHIPS = 239;
constexpr int KV_MAX_CHIPS = 321;
constexpr int KV_SHIFTS[7] = {-6, -4, -2, 0, 2, 4, 6};
// kvc_list_frames never yields more frames than this per hypothesis.
constexpr int KV_LIST_MAX = 285;
// Largest spot array of one wideband tile.
constexpr int KV_TILE_SPOTS = 16;

bool is_num(double v) { return std::isfinite(v); }

// Parameters that would make the chip, the band or the windows meaningless.
bool params_ok(const kv_params *p) {
    if (!p) return false;
    if (!is_num(p->mode) || p->mode <= 0.0) return false;
    if (!is_num(p->freq) || !is_num(p->tol) || p->tol < 0.0) return false;
    if (!is_num(p->spread_hz) || !is_num(p->drift_max)) return false;
    if (!is_num(p->start_min) || !is_num(p->start_max)) return false;
    if (!is_num(p->end_min) || !is_num(p->end_max)) return false;
    return true;
}

// Frame-start window for frames of duration t_frame (from the -d and -e limits).
void start_window(const kv_params *p, double t_frame, double *t_lo, double *t_hi) {
    double e = p->end_max < 0.0 ? 1e9 : p->end_max;
    double s = p->start_max < 0.0 ? 1e9 : p->start_max;
    *t_lo = std::max(p->end_min - t_frame, p->start_min);
    *t_hi = std::min(e - t_frame, s);
}

// Copies a NUL-terminated text of at most cap-1 characters.
void copy_text(char *dst, size_t cap, const char *src) {
    size_t n = 0;
    while (n + 1 < cap && src[n]) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
}

bool known_has(const kv_params *p, const char *call) {
    if (!p->known) return false;
    for (int i = 0; i < p->known_count; i++)
        if (std::strcmp(p->known[i].call, call) == 0) return true;
    return false;
}

// Candidate lists of one pass: 50 per candidate tried, at least one.
int candidate_capacity(const kv_params *p) {
    long long c = 50LL * std::max(1, (int)p->max_candidates);
    return (int)std::min<long long>(c, INT_MAX);
}

// Skip rule shared by the passes: a tried candidate close by and much stronger.
bool shadowed(const kv_candidate &c, const kv_candidate *tried, int n_tried, double near_hz,
              double t_frame) {
    for (int i = 0; i < n_tried; i++) {
        const kv_candidate &t = tried[i];
        if (std::fabs(c.df_hz - t.df_hz) < near_hz && std::fabs(c.t_s - t.t_s) < t_frame &&
            0.75 * t.z > c.z)
            return true;
    }
    return false;
}

// A sidelobe of a tried candidate: at its carrier (within 1.5 natural bins), less
// than a frame from it and no stronger, while it stood far above the threshold.
// Such a candidate is tried without using up the pass's budget, at most
// 2 x max_candidates of them.
bool sidelobe_of_tried(const kv_candidate &c, const kv_candidate *tried, int n_tried, double chip,
                       double t_frame, double threshold) {
    for (int i = 0; i < n_tried; i++) {
        const kv_candidate &t = tried[i];
        if (t.z >= 2.0 * threshold && c.z <= t.z && std::fabs(c.df_hz - t.df_hz) < 1.5 / chip &&
            std::fabs(c.t_s - t.t_s) < t_frame)
            return true;
    }
    return false;
}

// Frame duration of a spot's protocol, seconds.
double spot_duration(int protocol, double chip) {
    if (protocol == KV_PROTO_KAVEL_S) return (2 * kv_ncoded(0) + 1) * chip;
    if (protocol == KV_PROTO_KAVEL_L) return (2 * kv_ncoded(1) + 1) * chip;
    return KV_OPERA_CHIPS * chip;
}

// State shared by the OPERA blind pass and the deep search of one run.
struct opera_ctx {
    const kv_baseband *bb;
    const kv_spectrogram *sg;
    const kv_params *p;
    double chip;
    double t_frame;
    double near_hz;
    double same_hz; // a decoded frame's own place: its footprint half-width
    double snr_offset;
    double drift_limit;
    double t_lo, t_hi;
    kv_candidate *cands;
    kv_candidate *tried;
    int cap;
    kv_round *rd;
};

// Measures SNR and ON/OFF consistency of a hypothesis against a 239-chip OPERA pattern.
void opera_measure(const opera_ctx &c, const kv_hypothesis &h, const unsigned char *pattern,
                   kv_spot *s) {
    unsigned char on[KV_MAX_CHIPS] = {};
    std::memcpy(on, pattern, KV_OPERA_CHIPS);
    s->snr = kv_estimate_snr_bb(c.bb, c.sg, &h, on, c.chip) + c.snr_offset;
    frame_consistency(&h, on, &s->contrast, &s->off_excess);
}

// Blind OPERA pass: candidates, refinement, shift fits, pooled list decoding and the
// checks of each pooled frame. Returns the new spot count.
int opera_blind(const opera_ctx &c, kv_spot *out, int count, int max) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    double med = 0.0, sig = 0.0;
    int k = kv_find_candidates(c.sg, c.t_lo, c.t_hi, p->tol, p->outside_frac,
                               p->threshold_sigma, c.cap, c.cands, &med, &sig);
    if (diag)
        std::fprintf(stderr,
                     "Classic score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f "
                     "sigma\n",
                     med, sig, std::max(k, 0), p->threshold_sigma);
    if (k < 1 || max < 1) return count;

    const int depth = std::max(1, (int)p->list_depth);
    const int list_cap = std::min(depth, KV_LIST_MAX);
    const double centre = c.bb->centre_hz;
    const double bb_rate = c.bb->rate;
    int n_tried = 0;
    kv_hypothesis refined, hyps[7], accepted_h;
    int shifts[7];

    int n_counted = 0, n_free = 0;
    const int free_cap = 2 * std::max(0, (int)p->max_candidates);
    for (int ci = 0; ci < k; ci++) {
        if (n_counted >= p->max_candidates && n_free >= free_cap) break;
        const kv_candidate &cand = c.cands[ci];
        const int number = ci + 1;
        const double cand_f = cand.df_hz + centre;

        bool skip = false;
        for (int s = 0; s < count && !skip; s++)
            if (out[s].protocol == KV_PROTO_OPERA && std::fabs(cand_f - out[s].df) < c.same_hz &&
                std::fabs(cand.t_s - out[s].dt) < 0.9 * c.t_frame)
                skip = true;
        if (!skip) skip = shadowed(cand, c.tried, n_tried, c.near_hz, c.t_frame);
        if (!skip)
            skip = kv_round_skip(c.rd, KV_PASS_OPERA, count, cand.t_s, cand.df_hz, c.t_frame,
                                 c.chip, c.sg->bin_hz) != KV_TRY;
        if (!skip) {
            const bool side = sidelobe_of_tried(cand, c.tried, n_tried, c.chip, c.t_frame,
                                                p->threshold_sigma);
            if (side ? n_free >= free_cap : n_counted >= p->max_candidates) skip = true;
            else (side ? n_free : n_counted)++;
        }
        if (skip) {
            if (count >= max) break;
            continue;
        }
        c.tried[n_tried++] = cand;
        const int count_before = count;

        if (kv_refine(c.bb, c.sg, &cand, c.drift_limit, p->outside_frac, &refined) != 0) {
            kv_round_failed(c.rd, KV_PASS_OPERA, count, cand.t_s, cand.df_hz);
            if (count >= max) break;
            continue;
        }
        auto frames = kv_alloc<kvc_frame>((size_t)list_cap);
        auto pool = kv_alloc<kv_pooled>((size_t)7 * list_cap);
        if (!frames || !pool) {
            if (count >= max) break;
            continue;
        }

        int nh = 0;
        for (int si = 0; si < 7; si++)
            if (kv_fit_shift(c.bb, c.sg, &refined, KV_SHIFTS[si], p->outside_frac, &hyps[nh]) ==
                0)
                shifts[nh++] = KV_SHIFTS[si];

        int pool_n = 0;
        for (int j = 0; j < nh; j++) {
            int nf = kvc_list_frames(hyps[j].soft, list_cap, frames.get());
            nf = std::clamp(nf, 0, list_cap);
            for (int f = 0; f < nf; f++) {
                pool[pool_n].frame = frames[f];
                pool[pool_n].hyp = j;
                pool[pool_n].pos = f;
                pool_n++;
            }
        }
        if (pool_n > 1) std::qsort(pool.get(), (size_t)pool_n, sizeof(kv_pooled), cmp_pooled);

        const int q = std::min(depth, pool_n);
        int examined = 0;
        bool dup_seen = false;
        bool accepted = false, rejected = false, ambiguous = false;
        char acc_field[7] = {};
        int acc_shift = 0, acc_rank = 0;
        double acc_lead = 0.0;
        for (int r = 0; r < q; r++) {
            examined = r + 1;
            const kv_pooled &e = pool[r];
            char field[7] = {};
            uint32_t value = 0;
            if (kvc_check_frame(&e.frame, field, &value) != 0) continue;
            field[6] = 0;
            if (p->plausibility && !kv_call_plausible(field)) continue;
            if (p->known_only) {
                char plain[8];
                trim_call(field, plain);
                if (!known_has(p, plain)) continue;
            }
            if (!accepted) {
                char twin[8] = {};
                double margin = kvc_twin_margin(hyps[e.hyp].soft, &e.frame, p->plausibility, twin);
                if (p->twin_margin > margin) {
                    if (diag)
                        std::fprintf(stderr, "Candidate %d: %s rejected, CRC twin %s only %.1f behind\n",
                                     number, field, twin, margin);
                    rejected = true;
                    break;
                }
                accepted = true;
                std::memcpy(acc_field, field, 7);
                accepted_h = hyps[e.hyp];
                acc_shift = shifts[e.hyp];
                acc_rank = r;
                acc_lead = pool[0].frame.metric - e.frame.metric;
            } else if (std::strcmp(acc_field, field) != 0) {
                if (diag)
                    std::fprintf(stderr, "Candidate %d: ambiguous (%s / %s both valid), rejected\n",
                                 number, acc_field, field);
                ambiguous = true;
                break;
            }
        }

        if (accepted && !ambiguous && !rejected) {
            kv_spot &s = out[count];
            s = kv_spot{};
            trim_call(acc_field, s.call);
            s.dt = accepted_h.start / bb_rate;
            s.df = accepted_h.df_hz + centre;
            s.drift = accepted_h.drift;
            s.z = cand.z;
            s.metric = accepted_h.metric;
            s.rank = acc_rank;
            s.lead = acc_lead;
            s.shift = acc_shift;
            s.chips_valid = accepted_h.chips_valid;
            s.deep = 0;
            s.protocol = KV_PROTO_OPERA;
            unsigned char pattern[KV_MAX_CHIPS] = {};
            const bool encoded = kvc_encode(acc_field, pattern, nullptr) == 0;
            if (encoded) {
                opera_measure(c, accepted_h, pattern, &s);
            } else {
                s.snr = -99.0;
                s.contrast = 0.0;
                s.off_excess = 0.0;
            }
            if (p->off_limit > 0.0 && s.off_excess > p->off_limit + 0.05 * s.contrast) {
                if (diag)
                    std::fprintf(stderr,
                                 "Candidate %d: %s rejected, OFF chips not empty (excess %.2f, "
                                 "contrast %.2f, SNR %.1f dB): another signal\n",
                                 number, s.call, s.off_excess, s.contrast, s.snr);
            } else {
                bool dup = false;
                for (int i = 0; i < count && !dup; i++)
                    if (std::strcmp(out[i].call, s.call) == 0 &&
                        std::fabs(out[i].dt - s.dt) < 0.5 * c.t_frame)
                        dup = true;
                if (diag)
                    std::fprintf(stderr,
                                 "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s "
                                 "f=%.2f Hz drift=%+.4f Hz/s score=%.1f chips=%d/239 : %s (rank "
                                 "%d, SNR %.1f dB, contrast %.2f, OFF excess %.2f)%s\n",
                                 number, cand.z, cand.t_s, cand_f, s.dt, s.df, s.drift, s.metric,
                                 s.chips_valid, s.call, s.rank, s.snr, s.contrast, s.off_excess,
                                 dup ? " [duplicate]" : "");
                if (!dup) {
                    if (c.rd && c.rd->models) {
                        if (encoded)
                            kv_round_model(&accepted_h, pattern, c.sg->chip_samples,
                                           &c.rd->models[count]);
                        else
                            c.rd->models[count] = kv_frame_model{};
                    }
                    count++;
                } else {
                    dup_seen = true;
                }
            }
        } else if (diag) {
            const kv_hypothesis &h = ambiguous ? accepted_h : refined;
            std::fprintf(stderr,
                         "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz "
                         "score=%.1f : no valid frame (%d tried)\n",
                         number, cand.z, cand.t_s, cand_f, h.start / bb_rate, h.df_hz + centre,
                         h.metric, nh > 0 ? examined : 0);
        }
        if (count == count_before && !dup_seen)
            kv_round_failed(c.rd, KV_PASS_OPERA, count, cand.t_s, cand.df_hz);
        if (count >= max) break;
    }
    return count;
}

// Deep search: a matched filter per known callsign; hits not yet held become spots.
int opera_deep(const opera_ctx &c, kv_spot *out, int count, int max) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    kvc_deep_hit hits[64];
    double thr = 0.0;
    int nh = kvc_deep_search(c.sg, p->known, p->known_count, c.t_lo, c.t_hi, p->tol,
                             p->outside_frac, p->deep_fa, 64, hits, &thr);
    if (diag)
        std::fprintf(stderr, "Deep search: %d known callsign(s), threshold Z=%.2f, %d hit(s)\n",
                     p->known_count, thr, std::max(nh, 0));
    nh = std::min(nh, 64);
    const double centre = c.bb->centre_hz;
    for (int i = 0; i < nh && count < max; i++) {
        const kvc_deep_hit &hit = hits[i];
        if (hit.known_index < 0 || hit.known_index >= p->known_count) continue;
        const kvc_known &k = p->known[hit.known_index];
        const double hit_f = hit.df_hz + centre;
        bool held = false;
        for (int s = 0; s < count && !held; s++) {
            if (out[s].protocol != KV_PROTO_OPERA) continue;
            if (std::fabs(hit_f - out[s].df) < c.same_hz &&
                std::fabs(hit.t_s - out[s].dt) < 0.9 * c.t_frame)
                held = true;
            else if (std::strcmp(out[s].call, k.call) == 0 &&
                     std::fabs(hit.t_s - out[s].dt) < 0.5 * c.t_frame)
                held = true;
        }
        if (!held && c.rd)
            for (int s = 0; s < count && !held; s++)
                held = kv_in_footprint(&c.rd->models[s], c.rd->rate, hit.t_s, hit.df_hz, c.t_frame);
        if (held) {
            if (diag)
                std::fprintf(stderr, "Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: already decoded there\n",
                             k.call, hit.z, hit.t_s, hit_f);
            continue;
        }
        kv_hypothesis h;
        if (kvc_deep_refine(c.bb, c.sg, &k, &hit, c.drift_limit, p->outside_frac, &h) != 0)
            continue;
        kv_spot &s = out[count];
        s = kv_spot{};
        copy_text(s.call, sizeof s.call, k.call);
        s.dt = h.start / c.bb->rate;
        s.df = h.df_hz + centre;
        s.drift = h.drift;
        s.metric = h.metric;
        s.chips_valid = h.chips_valid;
        s.z = hit.z;
        s.rank = -1;
        s.lead = 0.0;
        s.shift = 0;
        s.deep = 1;
        s.protocol = KV_PROTO_OPERA;
        opera_measure(c, h, k.chips, &s);
        if (diag)
            std::fprintf(stderr,
                         "Deep hit %s: Z=%.1f (map) -> refined t=%.3f s f=%.2f Hz drift=%+.4f "
                         "Hz/s Z=%.1f chips=%d/239 SNR %.1f dB\n",
                         k.call, hit.z, s.dt, s.df, s.drift, s.metric, s.chips_valid, s.snr);
        if (c.rd && c.rd->models) kv_round_model(&h, k.chips, c.sg->chip_samples, &c.rd->models[count]);
        count++;
    }
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points and passes.

int kv_baseband_rate(double mode, double tol, double spread_hz) {
    if (!is_num(mode) || mode <= 0.0 || !is_num(tol) || !is_num(spread_hz)) return -1;
    const double chip = 0.256 * mode;
    const double bound = 2.0 * (3.0 / chip + tol + 0.5 * spread_hz) + 40.0;
    int c = 125;
    while ((double)c < bound || (double)c * chip < 15.999999999) {
        if (c > INT_MAX / 2) return -1;  // the band cannot be held by an int rate
        c *= 2;
    }
    return c;
}

// Mean ON and OFF chip energy of a hypothesis against a pattern, in noise units.
void frame_consistency(const kv_hypothesis *h, const unsigned char *on, double *contrast,
                       double *off_excess) {
    const double noise = h->noise > 0.0 ? h->noise : 1e-30;
    const int chips = std::clamp((int)h->chips, 0, KV_MAX_CHIPS);
    double on_sum = 0.0, off_sum = 0.0;
    int on_n = 0, off_n = 0;
    for (int i = 0; i < chips; i++) {
        const double e = h->energy[i];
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
        const double mon = on_sum / on_n, moff = off_sum / off_n;
        *contrast = (mon - moff) / noise;
        *off_excess = moff / noise - 1.0;
    } else {
        *contrast = 0.0;
        *off_excess = 0.0;
    }
}

int kv_resolve_conflicts(kv_spot *spots, int count, double chip_seconds) {
    if (!spots || count < 2) return std::max(count, 0);
    auto flag = kv_alloc<unsigned char>((size_t)count);
    if (!flag) return count;
    // One signal decoded as two protocols lies at one carrier (within half a natural
    // bin); a frame farther off is another signal, however close and strong.
    const double near_hz = 0.5 / chip_seconds;
    for (int i = 0; i + 1 < count; i++) {
        for (int j = i + 1; j < count; j++) {
            if (flag[i]) break;
            if (flag[j]) continue;
            const kv_spot &a = spots[i], &b = spots[j];
            if (a.protocol == b.protocol || !(std::fabs(a.df - b.df) < near_hz)) continue;
            const double da = spot_duration(a.protocol, chip_seconds);
            const double db = spot_duration(b.protocol, chip_seconds);
            const double overlap = std::min(a.dt + da, b.dt + db) - std::max(a.dt, b.dt);
            if (overlap > 0.5 * std::min(da, db)) {
                if (a.contrast >= b.contrast)
                    flag[j] = 1;
                else
                    flag[i] = 1;
            }
        }
    }
    int n = 0;
    for (int i = 0; i < count; i++)
        if (!flag[i]) {
            if (n != i) spots[n] = spots[i];
            n++;
        }
    return n;
}

int run_kavel(const kv_baseband *bb, const kv_spectrogram *sg, const kv_params *p, int type,
              double drift_limit, kv_spot *out, int count, int max, kv_round *rd) {
    if (!bb || !sg || !p || !out || count >= max) return count;
    const bool diag = p->diagnostics != 0;
    const int ftype = type == 0 ? 0 : 1;
    const int proto = ftype == 0 ? KV_PROTO_KAVEL_S : KV_PROTO_KAVEL_L;
    const char *name = ftype == 0 ? "KAVEL-S" : "KAVEL-L";
    const ldpc_code *code = kv_code(ftype);
    if (!code) return count;

    kv_spectrogram copy = *sg;
    kv_spec_frame(&copy, kv_ncoded(ftype), 1);
    const int pairs = copy.pairs;
    const int frame_chips = copy.frame_chips;
    const int ncode = code->n;
    if (pairs < 1 || ncode < 1 || ncode > pairs || 2 * ncode + 1 > KV_MAX_CHIPS) return count;

    const double chip = 0.256 * p->mode;
    const double t_frame = frame_chips * chip;
    const double near_hz = 3.0 / chip, same_hz = 0.5 / chip;
    const double snr_offset =
        p->snr_average ? 10.0 * std::log10((double)(pairs + 1) / frame_chips) : 0.0;
    if (drift_limit > 0.0 && p->drift_max < 0.0) drift_limit = 2.0 * copy.bin_hz / t_frame;
    double t_lo, t_hi;
    start_window(p, t_frame, &t_lo, &t_hi);
    const double d_same = (2 * kv_ncoded(ftype) + 1) * chip;

    const int cap = candidate_capacity(p);
    auto cands = kv_alloc<kv_candidate>((size_t)cap);
    auto tried = kv_alloc<kv_candidate>((size_t)cap);
    if (!cands || !tried) return count;

    double med = 0.0, sig = 0.0;
    int k = kv_find_candidates(&copy, t_lo, t_hi, p->tol, p->outside_frac, p->threshold_sigma,
                               cap, cands.get(), &med, &sig);
    if (diag)
        std::fprintf(stderr, "%s score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f sigma\n",
                     name, med, sig, std::max(k, 0), p->threshold_sigma);
    if (k < 1 || count >= max) return count;

    const double centre = bb->centre_hz;
    int n_tried = 0;
    kv_hypothesis refined, hyps[7];
    int shifts[7];
    float e1[KV_MAX_CHIPS], e2[KV_MAX_CHIPS], llr[KV_MAX_CHIPS];
    uint8_t cw[256], info[256];
    unsigned char pattern[KV_MAX_CHIPS];

    int n_counted = 0, n_free = 0;
    const int free_cap = 2 * std::max(0, (int)p->max_candidates);
    for (int ci = 0; ci < k; ci++) {
        if (n_counted >= p->max_candidates && n_free >= free_cap) break;
        const kv_candidate &cand = cands[ci];
        const int number = ci + 1;
        const double cand_f = cand.df_hz + centre;

        bool skip = false;
        for (int s = 0; s < count && !skip; s++) {
            if (out[s].protocol != proto || !(std::fabs(cand_f - out[s].df) < same_hz)) continue;
            const double ov =
                std::min(out[s].dt + d_same, cand.t_s + t_frame) - std::max(out[s].dt, cand.t_s);
            if (ov > 0.5 * std::min(t_frame, d_same)) skip = true;
        }
        if (!skip) skip = shadowed(cand, tried.get(), n_tried, near_hz, t_frame);
        const int pass = ftype == 0 ? KV_PASS_KAVEL_S : KV_PASS_KAVEL_L;
        if (!skip)
            skip = kv_round_skip(rd, pass, count, cand.t_s, cand.df_hz, t_frame, chip,
                                 copy.bin_hz) != KV_TRY;
        if (!skip) {
            const bool side = sidelobe_of_tried(cand, tried.get(), n_tried, chip, t_frame,
                                                p->threshold_sigma);
            if (side ? n_free >= free_cap : n_counted >= p->max_candidates) skip = true;
            else (side ? n_free : n_counted)++;
        }
        if (skip) {
            if (count >= max) break;
            continue;
        }
        tried[n_tried++] = cand;
        if (kv_refine(bb, &copy, &cand, drift_limit, p->outside_frac, &refined) != 0) {
            kv_round_failed(rd, pass, count, cand.t_s, cand.df_hz);
            if (count >= max) break;
            continue;
        }
        int nh = 0;
        for (int si = 0; si < 7; si++)
            if (kv_fit_shift(bb, &copy, &refined, KV_SHIFTS[si], p->outside_frac, &hyps[nh]) == 0)
                shifts[nh++] = KV_SHIFTS[si];
        for (int i = 0; i + 1 < nh; i++)
            for (int j = i + 1; j < nh; j++)
                if (hyps[j].metric > hyps[i].metric) {
                    std::swap(hyps[i], hyps[j]);
                    std::swap(shifts[i], shifts[j]);
                }

        int reason = 0;  // 0: none yet; -1 no valid frame, -2 implausible, -3 OFF chips
        bool yielded = false;
        for (int hi = 0; hi < nh && !yielded; hi++) {
            const kv_hypothesis &h = hyps[hi];
            int code_out = -1;
            char call[8] = {}, loc[8] = {};
            for (int b = 0; b < ncode; b++) {
                e1[b] = h.energy[2 * b + 1];
                e2[b] = h.energy[2 * b + 2];
            }
            kv_llr(e1, e2, ncode, h.noise, llr, 0);
            double disc = 0.0;
            int method = 0;
            if (ldpc_decode(code, llr, 50, 2, 0, cw, info, &disc, &method) == 0 &&
                kv_check(ftype, info, call, loc) == 0) {
                call[7] = 0;
                loc[7] = 0;
                char norm[8] = {};
                if (p->plausibility &&
                    !(kv_normalize_call(call, norm) == 0 && kv_call_plausible(norm))) {
                    code_out = -2;
                } else if (p->known_only && !known_has(p, call)) {
                    code_out = -2;
                } else {
                    std::memset(pattern, 0, sizeof pattern);
                    pattern[0] = 1;
                    for (int b = 0; b < ncode; b++) {
                        pattern[2 * b + 1] = cw[b] ? 0 : 1;
                        pattern[2 * b + 2] = cw[b] ? 1 : 0;
                    }
                    double contrast = 0.0, off_excess = 0.0;
                    frame_consistency(&h, pattern, &contrast, &off_excess);
                    if (p->off_limit > 0.0 && off_excess > p->off_limit + 0.05 * contrast) {
                        code_out = -3;
                    } else {
                        kv_spot &s = out[count];
                        s = kv_spot{};
                        copy_text(s.call, sizeof s.call, call);
                        copy_text(s.locator, sizeof s.locator, loc);
                        s.protocol = proto;
                        s.dt = h.start / bb->rate;
                        s.df = h.df_hz + centre;
                        s.drift = h.drift;
                        s.z = cand.z;
                        s.metric = h.metric;
                        s.rank = method;
                        s.shift = shifts[hi];
                        s.chips_valid = h.chips_valid;
                        s.snr = kv_estimate_snr_bb(bb, &copy, &h, pattern, chip) + snr_offset;
                        s.contrast = contrast;
                        s.off_excess = off_excess;
                        bool dup = false;
                        for (int i = 0; i < count && !dup; i++)
                            if (std::strcmp(out[i].call, s.call) == 0 &&
                                std::fabs(out[i].dt - s.dt) < 0.5 * t_frame)
                                dup = true;
                        if (diag)
                            std::fprintf(stderr,
                                         "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz drift=%+.4f "
                                         "Hz/s chips=%d/%d : %s %s (%s, SNR %.1f dB, contrast "
                                         "%.2f, OFF excess %.2f)%s\n",
                                         name, number, cand.z, s.dt, s.df, s.drift, s.chips_valid,
                                         frame_chips, s.call, s.locator, method == 1 ? "BP" : "OSD",
                                         s.snr, s.contrast, s.off_excess,
                                         dup ? " [duplicate]" : "");
                        if (!dup) {
                            if (rd && rd->models)
                                kv_round_model(&h, pattern, copy.chip_samples, &rd->models[count]);
                            count++;
                        }
                        yielded = true;
                    }
                }
            }
            if (!yielded) reason = reason == 0 ? code_out : std::min(reason, code_out);
        }
        if (!yielded && diag) {
            const char *why = reason == -2   ? "valid CRC but implausible callsign"
                              : reason == -3 ? "valid CRC but OFF chips not empty (another signal)"
                                             : "no valid frame";
            std::fprintf(stderr, "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz : %s\n", name, number,
                         cand.z, cand.t_s, cand_f, why);
        }
        if (!yielded) kv_round_failed(rd, pass, count, cand.t_s, cand.df_hz);
        if (count >= max) break;
    }
    return count;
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
constexpr int KV_MAX_CARRIERS = 16;
// Rounds of decoding and subtraction at most.
constexpr int KV_MAX_ROUNDS = 4;

static void print_blanked(const kv_blank_stats &bs, int64_t n) {
    std::fprintf(stderr, "Noise blanker: %d burst(s), %lld sample(s) = %.2f %% set to zero\n",
                 (int)bs.bursts, (long long)bs.samples,
                 100.0 * (double)bs.samples / (double)std::max<int64_t>(1, n));
}

// Steady carriers out of the working baseband, then (unless the recording was
// blanked already) the noise blanker; returns whether the baseband changed (its
// spectrogram must be built again).
static bool clean_baseband(kv_baseband *work, const kv_spectrogram *sg, bool blank,
                           const float *kept, bool diag) {
    bool changed = false;
    kv_carrier carriers[KV_MAX_CARRIERS];
    const int nc = kv_find_carriers(sg, KV_MAX_CARRIERS, carriers);
    if (nc > 0 && kv_remove_carriers(work, sg->chip_samples, carriers, nc, kept) == 0) {
        changed = true;
        if (diag)
            for (int i = 0; i < nc; i++)
                std::fprintf(stderr,
                             "Carrier: %.2f Hz, %.1f dB above the noise floor, steadiness %.2f: "
                             "removed\n",
                             carriers[i].df_hz + work->centre_hz, 10.0 * std::log10(carriers[i].level),
                             carriers[i].steadiness);
    }
    kv_blank_stats bs{};
    if (blank && kv_blank_noise(work, sg->chip_samples, &bs) == 0 && bs.samples > 0) {
        changed = true;
        if (diag) print_blanked(bs, work->count);
    }
    return changed;
}

// The pass body; blank: run the noise blanker on the baseband (a recording
// blanked before its baseband was extracted needs none); kept (may be null): the
// share of each baseband sample that blanking left.
static int run_body(const kv_baseband *bb, const kv_params *p, kv_spot *out, int max, bool blank,
                    const float *kept) {
    if (!bb || !params_ok(p) || (max > 0 && !out)) return -1;
    max = std::max(max, 0);
    const bool diag = p->diagnostics != 0;
    const double chip = 0.256 * p->mode;
    const double snr_offset = p->snr_average ? 10.0 * std::log10(120.0 / 239.0) : 0.0;

    kv_spectrogram sg;
    if (kv_spectrogram_build(bb, chip, p->tol, p->spread_hz, &sg) != 0) {
        if (diag) std::fprintf(stderr, "kaveld: recording too short or invalid for Op%g\n", p->mode);
        return -1;
    }
    const double t_frame = 61.184 * p->mode;
    double t_lo, t_hi;
    start_window(p, t_frame, &t_lo, &t_hi);
    const double drift_limit = p->drift_max >= 0.0 ? p->drift_max : 2.0 * sg.bin_hz / t_frame;
    if (diag) {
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

    const int cap = candidate_capacity(p);
    auto cands = kv_alloc<kv_candidate>((size_t)cap);
    auto tried = kv_alloc<kv_candidate>((size_t)cap);
    kv_baseband work;
    const bool have_work = copy_baseband(bb, &work) == 0;
    auto models = kv_alloc<kv_frame_model>((size_t)std::max(1, max));
    const int failed_cap = KV_MAX_ROUNDS * std::max(1, (int)p->max_candidates);
    auto failed = kv_alloc<kv_failed_try>((size_t)KV_PASSES * failed_cap);
    if (!cands || !tried) {
        kv_spectrogram_free(&sg);
        return -1;
    }
    const kv_baseband *cur = bb;
    if (have_work) {
        cur = &work;
        if (clean_baseband(&work, &sg, blank, kept, diag)) {
            kv_spectrogram fresh;
            if (kv_spectrogram_build(&work, chip, p->tol, p->spread_hz, &fresh) == 0)
                sg = std::move(fresh);
            else
                cur = bb; // keep the first spectrogram and its baseband
        }
    }
    kv_round rd;
    rd.models = models.get();
    rd.rate = bb->rate;
    rd.failed_cap = failed ? failed_cap : 0;
    for (int i = 0; i < KV_PASSES; i++) rd.failed[i] = failed ? failed.get() + (size_t)i * failed_cap : nullptr;
    kv_round *rdp = models ? &rd : nullptr;

    int count = 0;
    for (int round = 1; round <= KV_MAX_ROUNDS && count < max; round++) {
        rd.round = round;
        const int before = count;
        opera_ctx c{cur, &sg, p, chip, t_frame, 3.0 / chip, 0.5 / chip, snr_offset, drift_limit,
                    t_lo, t_hi, cands.get(), tried.get(), cap, rdp};
        if (p->protocols & KV_PROTO_OPERA) count = opera_blind(c, out, count, max);
        if ((p->protocols & KV_PROTO_OPERA) && p->deep && p->known && p->known_count > 0 &&
            count < max)
            count = opera_deep(c, out, count, max);
        if ((p->protocols & KV_PROTO_KAVEL_S) && count < max)
            count = run_kavel(cur, &sg, p, 0, drift_limit, out, count, max, rdp);
        if ((p->protocols & KV_PROTO_KAVEL_L) && count < max)
            count = run_kavel(cur, &sg, p, 1, drift_limit, out, count, max, rdp);
        if (diag)
            std::fprintf(stderr,
                         "Round %d: %d new frame(s); %d candidate(s) skipped on decoded frames, %d "
                         "at failed places\n",
                         round, count - before, (int)rd.skipped_footprint, (int)rd.skipped_retry);
        rd.skipped_footprint = rd.skipped_retry = 0;
        // Successive decoding: subtract what this round found, search again.
        if (count == before || count >= max || !rdp || cur != &work || round == KV_MAX_ROUNDS) break;
        for (int i = before; i < count; i++)
            if (kv_subtract_frame(&work, &models[i]) == 0) models[i].subtracted = 1;
        kv_spectrogram fresh;
        if (kv_spectrogram_build(&work, chip, p->tol, p->spread_hz, &fresh) != 0) break;
        sg = std::move(fresh);
    }
    cands.reset();
    tried.reset();

    count = kv_resolve_conflicts(out, count, chip);
    kv_spectrogram_free(&sg);
    if (count > 1) std::qsort(out, (size_t)count, sizeof(kv_spot), cmp_spot_dt);
    return count;
}

int run(const kv_baseband *bb, const kv_params *p, kv_spot *out, int max) {
    return run_body(bb, p, out, max, true, nullptr);
}

// The recording blanked: a copy with its bursts set to zero, when it has any.
struct blanked_input {
    std::unique_ptr<double[]> x, q;
    std::unique_ptr<unsigned char[]> mask; // 1: blanked
    int n = 0, rate = 0;
    std::unique_ptr<float[]> kept;         // per baseband sample
};

static bool blank_input(const double *x, const double *q, int n, int rate, const kv_params *p,
                        blanked_input *b) {
    auto cx = kv_alloc<double>((size_t)std::max(n, 1));
    auto cq = q ? kv_alloc<double>((size_t)std::max(n, 1)) : std::unique_ptr<double[]>();
    auto mask = kv_alloc<unsigned char>((size_t)std::max(n, 1));
    if (!cx || (q && !cq) || !mask || n < 1) return false;
    std::memcpy(cx.get(), x, (size_t)n * sizeof(double));
    if (q) std::memcpy(cq.get(), q, (size_t)n * sizeof(double));
    kv_blank_stats bs{};
    if (kv_blank_samples(cx.get(), cq.get(), n, rate, 0.256 * p->mode, &bs, mask.get()) != 0 ||
        bs.samples == 0)
        return false;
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

// A baseband rate far above the input rate adds only zero bins, yet its inverse
// transform grows with it (a search half-width of 1e7 Hz would ask for gigabytes):
// such a band cannot be searched in this recording.
static bool baseband_rate_fits(int c, int rate) {
    return c > 0 && (double)c <= 4.0 * (double)rate;
}

// Narrowband decode of real audio around p->freq.
int kv_decode_real(const double *x, int n, int rate, const kv_params *p, kv_spot *out, int max) {
    if (!params_ok(p) || rate <= 0 || n < 0 || (n > 0 && !x) || (max > 0 && !out)) return -1;
    const int c = kv_baseband_rate(p->mode, p->tol, p->spread_hz);
    if (!baseband_rate_fits(c, rate)) return -1;
    blanked_input bl;
    if (blank_input(x, nullptr, n, rate, p, &bl)) x = bl.x.get();
    kv_baseband bb;
    if (kv_baseband_real(x, n, rate, p->freq, c, &bb) != 0) return -1;
    const float *kept = blanked_weights(&bl, bb);
    const int count = run_body(&bb, p, out, max, false, kept);
    kv_baseband_free(&bb);
    return count;
}

// Narrowband decode of an I/Q capture; p->freq is an offset from the capture centre.
int kv_decode_iq(const double *i, const double *q, int n, int rate, const kv_params *p,
                 kv_spot *out, int max) {
    if (!params_ok(p) || rate <= 0 || n < 0 || (n > 0 && (!i || !q)) || (max > 0 && !out))
        return -1;
    const int c = kv_baseband_rate(p->mode, p->tol, p->spread_hz);
    if (!baseband_rate_fits(c, rate)) return -1;
    blanked_input bl;
    if (blank_input(i, q, n, rate, p, &bl)) {
        i = bl.x.get();
        q = bl.q.get();
    }
    kv_baseband bb;
    if (kv_baseband_iq(i, q, n, rate, p->freq, c, &bb) != 0) return -1;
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

int kv_decode_wide(const double *x, const double *q, int n, int rate, const kv_params *p,
                   double scan_sigma, int max_freqs, kv_spot *out, int max) {
    if (!params_ok(p) || rate <= 0 || n < 0 || (n > 0 && !x) || (max > 0 && !out)) return -1;
    const bool diag = p->diagnostics != 0;
    kv_params tp = *p;
    tp.tol = 20.0 + 0.5 * p->spread_hz;
    const int c = kv_baseband_rate(tp.mode, tp.tol, tp.spread_hz);
    if (!baseband_rate_fits(c, rate)) return -1;
    const double merge_hz = 30.0;
    const int hit_cap = kv_wide_hit_capacity(p->tol, rate, merge_hz, max_freqs);
    auto hits = kv_alloc<kv_scan_hit>((size_t)hit_cap);
    if (!hits) return -1;
    const double chip = 0.256 * p->mode;
    int bins = 0;
    int h = kv_scan(x, q, n, rate, chip, p->freq - p->tol, p->freq + p->tol, scan_sigma, merge_hz,
                    hit_cap, hits.get(), &bins, p->diagnostics);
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
    const double t_frame = 61.184 * p->mode;
    kv_spot tile[KV_TILE_SPOTS];
    for (int i = 0; i < h && count < max; i++) {
        if (diag)
            std::fprintf(stderr, "--- tile %d/%d: %.1f Hz (scan z=%.1f)\n", i + 1, h,
                         hits[i].freq_hz, hits[i].z);
        tp.freq = hits[i].freq_hz;
        kv_baseband bb;
        if (kv_baseband_extract(&sp, tp.freq, &bb) != 0) continue;
        const int nt = run(&bb, &tp, tile, KV_TILE_SPOTS);
        kv_baseband_free(&bb);
        for (int r = 0; r < nt && count < max; r++) {
            const kv_spot &s_new = tile[r];
            int found = -1;
            for (int s = 0; s < count && found < 0; s++)
                if (std::strcmp(out[s].call, s_new.call) == 0 &&
                    std::fabs(out[s].dt - s_new.dt) < 0.5 * t_frame)
                    found = s;
            if (found < 0)
                out[count++] = s_new;
            else if (!s_new.deep && (out[found].deep || s_new.snr > out[found].snr))
                out[found] = s_new;
        }
    }
    kv_spectrum_free(&sp);
    if (count > 1) std::qsort(out, (size_t)count, sizeof(kv_spot), cmp_spot_dt);
    return count;
}
