// Stacking pass. The stacked deep search gives (callsign, first frame, period,
// frame count, score); the frames of a stack that are not yet held (decoded by
// another pass, or by a stronger stack) must carry the stack by themselves:
// frames that weaken the stack (score at most half the mean of the rest) are
// left out, and what remains must still reach the stack's threshold. Each frame
// left is fitted on the baseband as a deep hit of its own: its own start,
// carrier and drift, the stacked score as its z. A stack taken makes its frames a
// sequence (callsign, carrier, period, phase): a later stack on the same sequence
// (frames beyond the first eight, or before them) needs no threshold of its own
// for its new frames, only that each holds more than half the sequence's mean
// score.
#include "core/kvstackpass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/kvcdeep.h"
#include "core/kvmeasure.h"
#include "core/kvround.h"
#include "core/kvsnr.h"
#include "core/kvstack.h"
#include "core/kvsubtract.h"

bool kv_stack_held(const kv_opera_ctx &c, const kv_spot *out, int count, const char *call,
                   double t_s, double df_hz) {
    const double f = df_hz + c.bb->centre_hz;
    if (kv_spot_find(out, count, call, t_s, 0.5 * c.t_frame) >= 0) return true;
    if (kv_spot_near(out, count, f, t_s, c.same_hz, 0.9 * c.t_frame, KV_PROTO_OPERA)) return true;
    for (int s = 0; s < count && c.rd && c.rd->models; s++)
        if (kv_in_footprint(&c.rd->models[s], c.rd->rate, t_s, df_hz, c.t_frame)) return true;
    return false;
}

int kv_stack_keep(const double *z, const bool *held, int n, bool *keep, double *zs) {
    int kept = 0;
    for (int j = 0; j < n; j++) {
        keep[j] = !held[j];
        kept += keep[j];
    }
    for (bool changed = true; changed && kept > 0;) {
        double sum = 0.0;
        for (int j = 0; j < n; j++)
            if (keep[j]) sum += z[j];
        const double half_mean = 0.5 * sum / kept;
        changed = false;
        for (int j = 0; j < n; j++)
            if (keep[j] && !(z[j] > half_mean)) {
                keep[j] = false;
                kept--;
                changed = true;
            }
    }
    double sum = 0.0;
    for (int j = 0; j < n; j++)
        if (keep[j]) sum += z[j];
    *zs = kept > 0 ? sum / std::sqrt((double)kept) : 0.0;
    return kept;
}

namespace {

// A stack taken: its callsign, carrier bin, period, one frame's position and the
// mean score of its frames.
struct sequence {
    int32_t known_index, bin, period_rows;
    int64_t position;
    double mean;
};

// The sequence a stack continues (same callsign and period, carrier within a bin,
// frames within two chips of the sequence's places), or null.
const sequence *continued(const sequence *seq, int n, const kvst_hit &h, int64_t slack) {
    for (int i = 0; i < n; i++) {
        const sequence &q = seq[i];
        if (q.known_index != h.first.known_index || q.period_rows != h.period_rows ||
            std::abs(q.bin - h.first.bin) > 1)
            continue;
        int64_t d = ((int64_t)h.first.position - q.position) % q.period_rows;
        if (d < 0) d += q.period_rows;
        if (d <= slack || q.period_rows - d <= slack) return &q;
    }
    return nullptr;
}

} // namespace

int kv_opera_stack(const kv_opera_ctx &c, kv_spot *out, int count, int max) {
    const kv_params *p = c.p;
    const bool diag = p->diagnostics != 0;
    constexpr int MAX_STACKS = 64;
    kvst_hit hits[MAX_STACKS];
    int searches = 0;
    double thr = 0.0;
    int nh = kvst_search(c.sg, p->known, p->known_count, c.t_lo, c.t_hi, p->tol, p->outside_frac,
                         p->deep_fa, p->stack_periods, p->stack_period_count, KVST_MAX_FRAMES,
                         MAX_STACKS, hits, &searches, &thr);
    if (diag) {
        char list[8 * 24] = "";
        for (int i = 0; i < p->stack_period_count && i < KVST_MAX_PERIODS; i++) {
            const size_t at = std::strlen(list);
            std::snprintf(list + at, sizeof list - at, "%s%g", i ? "," : "", p->stack_periods[i]);
        }
        std::fprintf(stderr,
                     "Stack search: %d known callsign(s), periods %s s, %d search(es) of 2..%d "
                     "frames, threshold Z=%.2f or more, %d hit(s)\n",
                     p->known_count, list, searches, KVST_MAX_FRAMES, thr, std::max(nh, 0));
    }
    nh = std::clamp(nh, 0, MAX_STACKS);
    const double hop_s = c.sg->hop / c.sg->rate;
    sequence seq[MAX_STACKS];
    int nseq = 0;
    for (int i = 0; i < nh && count < max; i++) {
        const kvst_hit &hit = hits[i];
        if (hit.first.known_index < 0 || hit.first.known_index >= p->known_count) continue;
        const kvc_known &k = p->known[hit.first.known_index];
        const int m = std::clamp((int)hit.frames, 1, KVST_MAX_FRAMES);
        double z[KVST_MAX_FRAMES];
        bool held[KVST_MAX_FRAMES], keep[KVST_MAX_FRAMES];
        for (int j = 0; j < m; j++) {
            const int64_t pos = (int64_t)hit.first.position + (int64_t)j * hit.period_rows;
            z[j] = kvst_frame_score(c.sg, &k, pos, hit.first.bin);
            held[j] = kv_stack_held(c, out, count, k.call, (double)pos * hop_s, hit.first.df_hz);
        }
        double zs = 0.0;
        int kept = kv_stack_keep(z, held, m, keep, &zs);
        bool enough = kept > 0 && zs >= hit.threshold;
        const sequence *q = continued(seq, nseq, hit, 2 * (int64_t)c.sg->steps_per_chip);
        if (q) {
            // New frames of a sequence already found: each its own half of the mean.
            kept = 0;
            double sum = 0.0;
            for (int j = 0; j < m; j++) {
                keep[j] = !held[j] && z[j] > 0.5 * q->mean;
                kept += keep[j];
                sum += keep[j] ? z[j] : 0.0;
            }
            zs = kept > 0 ? sum / std::sqrt((double)kept) : 0.0;
            enough = kept > 0;
        }
        bool any_new = false;
        for (int j = 0; j < m; j++) any_new = any_new || !held[j];
        if (diag && any_new) {
            char zl[KVST_MAX_FRAMES * 12] = "";
            for (int j = 0; j < m; j++) {
                const size_t at = std::strlen(zl);
                std::snprintf(zl + at, sizeof zl - at, " %.1f%s", z[j],
                              held[j] ? "(held)" : keep[j] ? "" : "(weak)");
            }
            std::fprintf(stderr,
                         "Stack hit %s: %d frames every %.1f s from t=%.3f s f=%.2f Hz, Z=%.1f "
                         "(threshold %.2f); frame scores%s; %d new frame(s), their Z=%.1f%s\n",
                         k.call, m, hit.period_s, hit.first.t_s, hit.first.df_hz + c.bb->centre_hz,
                         hit.first.z, hit.threshold, zl, kept, zs,
                         q ? " (continues a sequence found)"
                           : enough ? "" : ": not enough by themselves");
        }
        if (!enough) continue;
        if (!q && nseq < MAX_STACKS) {
            double sum = 0.0;
            for (int j = 0; j < m; j++) sum += z[j];
            seq[nseq++] = sequence{hit.first.known_index, hit.first.bin, hit.period_rows,
                                   (int64_t)hit.first.position, sum / m};
        }
        for (int j = 0; j < m && count < max; j++) {
            if (!keep[j]) continue;
            kvc_deep_hit one = hit.first;
            one.position = (int32_t)((int64_t)hit.first.position + (int64_t)j * hit.period_rows);
            one.t_s = (double)one.position * hop_s;
            one.z = z[j];
            kv_hypothesis h;
            if (kvc_deep_refine(c.bb, c.sg, &k, &one, c.drift_limit, p->outside_frac, &h) != 0)
                continue;
            kv_spot &s = out[count];
            s = kv_spot_at(h, c.bb, zs, KV_PROTO_OPERA);
            kv_copy_text(s.call, sizeof s.call, k.call);
            s.rank = -1;
            s.deep = 1;
            unsigned char on[KV_MAX_CHIPS] = {};
            std::memcpy(on, k.chips, KV_OPERA_CHIPS);
            s.snr = kv_estimate_snr_bb(c.bb, c.sg, &h, on, c.chip) + c.snr_offset;
            kv_frame_consistency(&h, on, &s.contrast, &s.off_excess);
            if (diag)
                std::fprintf(stderr,
                             "Stack frame %s: t=%.3f s f=%.2f Hz drift=%+.4f Hz/s, frame score "
                             "%.1f, refined %.1f, SNR %.1f dB\n",
                             k.call, s.dt, s.df, s.drift, z[j], s.metric, s.snr);
            if (c.rd && c.rd->models)
                kv_round_model(&h, k.chips, c.sg->chip_samples, &c.rd->models[count]);
            count++;
        }
    }
    return count;
}
