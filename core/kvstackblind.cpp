// Blind OPERA stacking.
//
//  stacked map (rows r + jT summed)  ->  candidates of m frames at once
//  joint fit: start, carrier, drift shared; chip energies of frame j measured
//             at start + jT;  soft_i = sum_j (E2 - E1)_j / (noise sqrt(m))
//  shift hypotheses, list decoding and the checks of the blind pass
//  decoded: every frame of the sequence (its period, in the whole recording)
//           that carries the frame (score above half the stacked frames' mean)
//           becomes a spot, fitted on its own
//
// Runs after the single-frame blind pass, so it only adds what single frames
// missed; a stack taken from frames already decoded adds none of them again.
#include "core/kvstackblind.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kvcdec.h"
#include "core/kvcdeep.h"
#include "core/kvmeasure.h"
#include "core/kvmem.h"
#include "core/kvround.h"
#include "core/kvsearch.h"
#include "core/kvsnr.h"
#include "core/kvstack.h"
#include "core/kvstackpass.h"

namespace {

// m frames of one carrier and drift, `period` samples apart.
struct joint_trial {
    const kv_baseband *bb;
    const kv_spectrogram *sg;
    int64_t period;
    int frames;
    int min_chips;
};

// The frames at start, start + period, ... measured together: each chip's mean
// energy over the frames that hold it, each pair's differences summed over the
// frames holding both, over the noise and the root of their number. False when a
// frame keeps too few chips inside the data.
bool measure_joint(const joint_trial &t, int64_t start, double df_hz, double drift,
                   kv_hypothesis *h) {
    const double noise = kv_noise_at(t.sg, df_hz);
    if (!(noise > 0.0)) return false;
    double esum[KV_OPERA_CHIPS] = {}, dsum[KV_OPERA_PAIRS] = {};
    int ecnt[KV_OPERA_CHIPS] = {}, dcnt[KV_OPERA_PAIRS] = {};
    int valid = 0;
    for (int j = 0; j < t.frames; j++) {
        const int64_t s = start + (int64_t)j * t.period;
        if (s < INT32_MIN || s > INT32_MAX) return false;
        float e[KV_MAX_CHIPS];
        const int n = kv_chip_energies_sp(t.bb, t.sg, KV_FRAME_OPERA, (int)s, df_hz, drift, e);
        if (n < t.min_chips) return false;
        valid += n;
        for (int c = 0; c < KV_OPERA_CHIPS; c++)
            if (e[c] >= 0) {
                esum[c] += e[c];
                ecnt[c]++;
            }
        for (int i = 0; i < KV_OPERA_PAIRS; i++) {
            const float e1 = e[2 * i + 1], e2 = e[2 * i + 2];
            if (e1 < 0 || e2 < 0) continue;
            dsum[i] += (double)e2 - (double)e1;
            dcnt[i]++;
        }
    }
    *h = kv_hypothesis{};
    for (int c = 0; c < KV_OPERA_CHIPS; c++)
        h->energy[c] = ecnt[c] ? (float)(esum[c] / ecnt[c]) : -1.0f;
    for (int i = 0; i < KV_OPERA_PAIRS; i++)
        h->soft[i] = dcnt[i] ? (float)(dsum[i] / (noise * std::sqrt((double)dcnt[i])) *
                                       t.sg->noise_rescale)
                             : 0.0f;
    h->start = (int32_t)start;
    h->df_hz = df_hz;
    h->drift = drift;
    h->noise = noise;
    h->noise_rescale = t.sg->noise_rescale;
    h->spread_gain = t.sg->spread_gain;
    h->chips = KV_OPERA_CHIPS;
    h->chips_valid = valid / t.frames;
    h->metric = kvc_frame_metric(h->soft);
    return true;
}

void try_joint(void *ctx, int64_t start, double df_hz, double drift, kv_hypothesis *best) {
    const joint_trial &t = *static_cast<const joint_trial *>(ctx);
    kv_hypothesis h;
    if (measure_joint(t, start, df_hz, drift, &h) && h.metric > best->metric) *best = h;
}

// A stacked candidate: its shape and its peak on the stacked map.
struct stacked_cand {
    kvst_combo shape;
    kv_candidate cand;
};

int cmp_stacked(const void *pa, const void *pb) {
    const stacked_cand *a = static_cast<const stacked_cand *>(pa);
    const stacked_cand *b = static_cast<const stacked_cand *>(pb);
    const int c = (b->cand.z > a->cand.z) - (a->cand.z > b->cand.z);
    if (c) return c;
    if (a->shape.rows != b->shape.rows) return a->shape.rows < b->shape.rows ? -1 : 1;
    if (a->shape.frames != b->shape.frames) return a->shape.frames < b->shape.frames ? -1 : 1;
    return (a->cand.position > b->cand.position) - (a->cand.position < b->cand.position);
}

// Whether two stacked candidates are one sequence: the same period, carrier within
// near_hz, frame places within half a frame of each other modulo the period.
bool same_sequence(const stacked_cand &a, const stacked_cand &b, double near_hz,
                   int64_t half_frame_rows) {
    if (a.shape.rows != b.shape.rows || !(std::fabs(a.cand.df_hz - b.cand.df_hz) < near_hz))
        return false;
    int64_t d = ((int64_t)a.cand.position - (int64_t)b.cand.position) % a.shape.rows;
    if (d < 0) d += a.shape.rows;
    return d < half_frame_rows || a.shape.rows - d < half_frame_rows;
}

// Stacked candidates of every shape, at most `per_shape` of each, strongest first.
int stacked_candidates(const kv_opera_ctx &c, const kvst_combo *shapes, int nshapes,
                       int per_shape, stacked_cand *out) {
    const kv_params *p = c.p;
    int n = 0;
    kv_candidate cands[8];
    per_shape = std::clamp(per_shape, 0, 8);
    for (int s = 0; s < nshapes; s++) {
        kv_spectrogram st;
        if (kvst_stack_map(c.sg, shapes[s].rows, shapes[s].frames, &st) != 0) continue;
        const double shift = (shapes[s].frames - 1) * shapes[s].period_s;
        double med = 0.0, sig = 0.0;
        const int k = kv_find_candidates(&st, KV_FRAME_OPERA, c.t_lo, c.t_hi - shift, p->tol,
                                         p->outside_frac, p->threshold_sigma, per_shape, cands,
                                         &med, &sig);
        for (int i = 0; i < std::min(k, per_shape); i++) out[n++] = stacked_cand{shapes[s], cands[i]};
    }
    if (n > 1) std::qsort(out, (size_t)n, sizeof(stacked_cand), cmp_stacked);
    return n;
}

// The spot of one frame of a decoded sequence: the frame fitted on its own as the
// known frame of the decoded callsign; false when it cannot be fitted or its OFF
// chips hold another signal.
bool frame_spot(const kv_opera_ctx &c, const kvc_known &k, int64_t position, int32_t bin,
                double df_hz, double z, int shift, kv_spot *s, kv_hypothesis *h) {
    kvc_deep_hit one{};
    one.position = (int32_t)position;
    one.bin = bin;
    one.t_s = (double)position * c.sg->hop / c.sg->rate;
    one.df_hz = df_hz;
    if (kvc_deep_refine(c.bb, c.sg, &k, &one, c.drift_limit, c.p->outside_frac, h) != 0)
        return false;
    *s = kv_spot_at(*h, c.bb, z, KV_PROTO_OPERA);
    kv_copy_text(s->call, sizeof s->call, k.call);
    s->rank = 0;
    s->shift = shift;
    s->deep = 0;
    unsigned char on[KV_MAX_CHIPS] = {};
    std::memcpy(on, k.chips, KV_OPERA_CHIPS);
    s->snr = kv_estimate_snr_bb(c.bb, c.sg, h, on, c.chip) + c.snr_offset;
    kv_frame_consistency(h, on, &s->contrast, &s->off_excess);
    const double lim = c.p->off_limit;
    return !(lim > 0.0 && (s->off_excess > lim + 0.05 * s->contrast ||
                           kv_off_below_noise(s->off_excess, s->contrast)));
}

} // namespace

int kv_opera_stack_blind(const kv_opera_ctx &c, kv_spot *out, int count, int max) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    const kv_spectrogram *sg = c.sg;
    if (count >= max || sg->hop < 1) return count;
    kvst_combo shapes[KVST_MAX_COMBOS];
    const int nshapes = kvst_combos(sg, p->stack_periods, p->stack_period_count, KVST_MAX_FRAMES,
                                    p->outside_frac, shapes);
    constexpr int PER_SHAPE = 4;
    stacked_cand cands[KVST_MAX_COMBOS * PER_SHAPE];
    const int nc = stacked_candidates(c, shapes, nshapes, PER_SHAPE, cands);
    if (diag)
        std::fprintf(stderr,
                     "Stacked blind pass: %d stack shape(s), %d candidate(s) above %.1f sigma, "
                     "at most %d tried\n",
                     nshapes, nc, p->threshold_sigma, KV_STACK_BLIND_TRIES);
    const double hop_s = sg->hop / sg->rate;
    const int64_t half_frame_rows = (int64_t)(0.5 * c.t_frame / hop_s);
    stacked_cand tried[KV_STACK_BLIND_TRIES];
    int ntried = 0;
    for (int ci = 0; ci < nc && ntried < KV_STACK_BLIND_TRIES && count < max; ci++) {
        const stacked_cand &sc = cands[ci];
        const int m = sc.shape.frames;
        bool skip = false;
        for (int i = 0; i < ntried && !skip; i++)
            skip = same_sequence(tried[i], sc, c.near_hz, half_frame_rows);
        bool all_held = true;
        for (int j = 0; j < m && all_held && !skip; j++) {
            const double t = sc.cand.t_s + j * sc.shape.period_s;
            all_held = kv_spot_near(out, count, sc.cand.df_hz + c.bb->centre_hz, t, c.same_hz,
                                    0.9 * c.t_frame, KV_PROTO_OPERA);
        }
        if (skip || all_held) continue;
        tried[ntried++] = sc;
        const int number = ntried;

        joint_trial t{c.bb, sg, sc.shape.rows * sg->hop, m, kv_min_chips(p->outside_frac, KV_OPERA_CHIPS)};
        kv_hypothesis best;
        if (kv_refine_grid(sg, KV_OPERA_CHIPS, (int64_t)sc.cand.position * sg->hop, sc.cand.df_hz,
                           c.drift_limit, try_joint, &t, &best) != 0)
            continue;
        kv_hypothesis hyps[KV_SHIFT_COUNT];
        int shifts[KV_SHIFT_COUNT], nh = 0;
        for (int si = 0; si < KV_SHIFT_COUNT; si++)
            if (measure_joint(t, (int64_t)best.start + (int64_t)KV_SHIFTS[si] * sg->chip_samples,
                              best.df_hz, best.drift, &hyps[nh]))
                shifts[nh++] = KV_SHIFTS[si];
        char field[7] = {};
        int hyp = 0;
        const kv_reject why = kv_opera_pick(c, hyps, shifts, nh, number, field, &hyp);
        kvc_known k;
        char plain[8] = {};
        kv_trim_call(field, plain);
        if (why != KV_REJECT_NONE || kvc_known_init(plain, &k) != 0) {
            if (diag)
                std::fprintf(stderr,
                             "Stacked candidate %d: %d frames every %.1f s from t=%.3f s f=%.2f Hz "
                             "z=%.1f -> refined t=%.3f s f=%.2f Hz drift=%+.4f Hz/s score=%.1f : "
                             "%s\n",
                             number, m, sc.shape.period_s, sc.cand.t_s,
                             sc.cand.df_hz + c.bb->centre_hz, sc.cand.z, best.start / c.bb->rate,
                             best.df_hz + c.bb->centre_hz, best.drift, best.metric,
                             why == KV_REJECT_NONE ? "no valid frame" : kv_reject_text(why));
            continue;
        }
        // The decoded frame's place, and the scores of the stacked frames there.
        const kv_hypothesis &h0 = hyps[hyp];
        const int64_t pos0 = (int64_t)std::llround((double)h0.start / sg->hop);
        const int32_t bin = (int32_t)kv_bin_index(sg, h0.df_hz);
        double z[KVST_MAX_FRAMES];
        bool held[KVST_MAX_FRAMES], keep[KVST_MAX_FRAMES];
        for (int j = 0; j < m; j++) {
            const int64_t pos = pos0 + (int64_t)j * sc.shape.rows;
            z[j] = kvst_frame_score(sg, &k, pos, bin);
            held[j] = false;  // the stack's own evidence: held frames count in the mean
        }
        double zs = 0.0;
        kv_stack_keep(z, held, m, keep, &zs);
        double mean = 0.0;
        int kept = 0;
        for (int j = 0; j < m; j++)
            if (keep[j]) {
                mean += z[j];
                kept++;
            }
        mean = kept ? mean / kept : 0.0;
        if (diag)
            std::fprintf(stderr,
                         "Stacked candidate %d: %d frames every %.1f s from t=%.3f s f=%.2f Hz "
                         "z=%.1f -> refined t=%.3f s f=%.2f Hz drift=%+.4f Hz/s score=%.1f : %s "
                         "(shift %+d), frame scores mean %.1f\n",
                         number, m, sc.shape.period_s, sc.cand.t_s, sc.cand.df_hz + c.bb->centre_hz,
                         sc.cand.z, h0.start / c.bb->rate, h0.df_hz + c.bb->centre_hz, h0.drift,
                         h0.metric, k.call, shifts[hyp], mean);
        if (kept == 0) continue;
        // Every frame of the sequence in the recording that carries the frame.
        const int64_t rows = sc.shape.rows;
        const int64_t first = -(pos0 + half_frame_rows) / rows - 1;
        const int64_t last = ((int64_t)sg->positions - pos0) / rows + 1;
        for (int64_t j = first; j <= last && count < max; j++) {
            const int64_t pos = pos0 + j * rows;
            const double t_s = (double)pos * hop_s;
            const double zj = kvst_frame_score(sg, &k, pos, bin);
            if (!(zj > 0.5 * mean) || kv_stack_held(c, out, count, k.call, t_s, h0.df_hz))
                continue;
            kv_spot s;
            kv_hypothesis h;
            if (!frame_spot(c, k, pos, bin, h0.df_hz, sc.cand.z, shifts[hyp], &s, &h)) {
                if (diag)
                    std::fprintf(stderr, "Stacked frame %s t=%.3f s: not fitted, or OFF chips not empty\n",
                                 k.call, t_s);
                continue;
            }
            if (diag)
                std::fprintf(stderr,
                             "Stacked frame %s: t=%.3f s f=%.2f Hz drift=%+.4f Hz/s, frame score "
                             "%.1f, SNR %.1f dB\n",
                             k.call, s.dt, s.df, s.drift, zj, s.snr);
            out[count] = s;
            if (c.rd && c.rd->models)
                kv_round_model(&h, k.chips, sg->chip_samples, &c.rd->models[count]);
            count++;
        }
    }
    return count;
}
