// Stacking of repeated frames for known callsigns.
//
//  map rows:   r            r + T          r + 2T  ...   r + (m-1)T
//  frames:     [ frame 0 ]  [ frame 1 ]    [ frame 2 ]   [ frame m-1 ]
//  stacked map row r = sum_j row(r + jT):  one deep search scores all m at once
//
// Each (period, count) is a search of its own over the stacked map, its threshold
// from the cells it tries at the run's false-alarm rate shared out over the
// searches.
#include "core/kvstack.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/kvframe.h"
#include "core/kvmem.h"

int kvst_stack_map(const kv_spectrogram *sg, int64_t period_rows, int frames, kv_spectrogram *out) {
    if (!sg || !out || !sg->cells || frames < 1 || period_rows < 1 || sg->bin_count < 1) return -1;
    // Only rows with a partner in every frame survive. With 1000 positions, a period of 300 and 3
    // frames, span is 600 and 400 rows remain; the last, 399, reads up to row 999.
    const int64_t span = (int64_t)(frames - 1) * period_rows;
    const int64_t rows = (int64_t)sg->positions - span;
    if (rows < 1) return 1;
    const size_t nb = (size_t)sg->bin_count;
    std::shared_ptr<float[]> cells = kv_alloc_shared_uninit<float>((size_t)rows * nb);
    if (!cells) return -1;
    const float *src = sg->cells.get();
    float *dst = cells.get();
    std::memcpy(dst, src, (size_t)rows * nb * sizeof(float));
    // The first frame is already in place from the copy, so adding starts at frame 1. Cells are
    // sums, not means: the background level grows with the number of frames.
    for (int j = 1; j < frames; j++) {
        const float *s = src + (size_t)(j * period_rows) * nb;
        for (size_t i = 0; i < (size_t)rows * nb; i++) dst[i] += s[i];
    }
    *out = *sg;
    // The struct copy above shares its cells with sg. Swapping in the new array here leaves the
    // source map untouched, while the noise array stays shared.
    out->cells = std::move(cells);
    out->positions = (int32_t)rows;
    return 0;
}

// The pair differences are correlated with the expected signs and divided by their own root sum of
// squares, so scaling all cells leaves the score unchanged. Differences 3 and 4 that both agree
// with signs of 1 give 7 / 5 = 1.4.
double kvst_frame_score(const kv_spectrogram *sg, const kvc_known *k, int64_t p, int32_t b) {
    if (!sg || !k || !sg->cells || b < 0 || b >= sg->bin_count || sg->steps_per_chip < 1) return 0.0;
    const int64_t S = sg->steps_per_chip, P = sg->positions, nb = sg->bin_count;
    const float *cells = sg->cells.get();
    double corr = 0.0, norm = 0.0;
    for (int i = 0; i < KV_OPERA_PAIRS; i++) {
        // Chip 0 belongs to no pair. With 16 steps per chip, pair 0 compares rows p + 16 and p +
        // 32. As r1 lies before r2, the two tests below cover both ends of the map, and p itself
        // may be negative.
        const int64_t r1 = p + (2 * i + 1) * S, r2 = p + (2 * i + 2) * S;
        if (r1 < 0 || r2 >= P) continue;
        const double d = (double)cells[r2 * nb + b] - (double)cells[r1 * nb + b];
        corr += k->sign[i] * d;
        norm += d * d;
    }
    // No pair inside the map, or only zero differences, leaves norm at 0 and would otherwise
    // divide by zero.
    return norm > 0.0 ? corr / std::sqrt(norm) : 0.0;
}

int kvst_combos(const kv_spectrogram *sg, const double *periods, int period_count, int max_frames,
                double outside_frac, kvst_combo *out) {
    if (!sg || !periods || !out || sg->hop < 1 || !(sg->rate > 0) || !(sg->chip_seconds > 0))
        return 0;
    // These limits keep the output within KVST_MAX_COMBOS, since each period adds at most one
    // shape per frame count.
    period_count = std::clamp(period_count, 0, KVST_MAX_PERIODS);
    max_frames = std::clamp(max_frames, 2, KVST_MAX_FRAMES);
    const double t_frame = KV_OPERA_CHIPS * sg->chip_seconds;
    const double hop_s = sg->hop / sg->rate;
    // The frame's rows that must lie inside the map, as the deep search counts them.
    const double inside = 1.0 - std::clamp(outside_frac < 0 ? 0.0 : outside_frac, 0.0, 0.5);
    // The last frame of a stack may run past the end of the map by the permitted share. A 100 s
    // frame at a hop of 0.25 s with half outside needs 200 rows.
    const int64_t need_rows = (int64_t)std::ceil(inside * t_frame / hop_s);
    int nc = 0;
    for (int i = 0; i < period_count; i++) {
        const double T = periods[i];
        // Written as negated comparisons so that a NaN period is left out too; the upper bound
        // keeps the conversion to rows in range.
        if (!(T >= t_frame) || !(T <= 1e6)) continue;
        const int64_t rows = (int64_t)std::llround(T / hop_s);
        bool seen = false;
        // Periods are compared in rows, not seconds: at a hop of 0.25 s, 120.0 and 120.1 both
        // become 480 rows. A repeat would run the same search twice and thin out each search's
        // false-alarm share.
        for (int j = 0; j < nc && !seen; j++) seen = out[j].rows == rows;
        if (seen) continue;
        // Counts 2, 4, 8 and the most that fit: a sequence longer than a stack is
        // taken stack by stack.
        int most = 1;
        for (int m = 2; m <= max_frames; m++)
            if ((int64_t)(m - 1) * rows + need_rows <= sg->positions) most = m;
        // With 1000 positions, a period of 300 rows and 200 needed, three frames fit (800) but
        // four do not (1100), giving shapes 2 and 3. The stored period is recomputed from whole
        // rows, so it matches the stacked map and not the exact value asked for.
        for (int m = 2; m <= most; m++)
            if (m == 2 || m == 4 || m == 8 || m == most)
                out[nc++] = kvst_combo{rows, (double)rows * hop_s, m};
    }
    return nc;
}

// Descending stacked score; ties in (callsign, first position, period, count) order.
static int cmp_stack(const void *pa, const void *pb) {
    const kvst_hit *a = static_cast<const kvst_hit *>(pa);
    const kvst_hit *b = static_cast<const kvst_hit *>(pb);
    // Negative when a scores higher, which sorts it first. The later keys make the order of equal
    // scores repeatable, which qsort alone does not promise.
    int c = (b->first.z > a->first.z) - (a->first.z > b->first.z);
    if (c) return c;
    if (a->first.known_index != b->first.known_index)
        return a->first.known_index < b->first.known_index ? -1 : 1;
    if (a->first.position != b->first.position) return a->first.position < b->first.position ? -1 : 1;
    if (a->period_rows != b->period_rows) return a->period_rows < b->period_rows ? -1 : 1;
    return (a->frames > b->frames) - (a->frames < b->frames);
}

int kvst_search(const kv_spectrogram *sg, const kvc_known *known, int known_count, double t_lo,
                double t_hi, double tol_hz, double outside_frac, double false_alarms,
                const double *periods, int period_count, int max_frames, int max_hits,
                kvst_hit *hits, int *searches_out, double *threshold_out) {
    // Both outputs are cleared before any return, so a caller can read them even when nothing was
    // searched.
    if (searches_out) *searches_out = 0;
    if (threshold_out) *threshold_out = 0.0;
    // Empty lists are no error and return 0 before the pointers are checked.
    if (known_count < 1 || period_count < 1 || max_hits < 1) return 0;
    if (!sg || !known || !periods || !hits || period_count > KVST_MAX_PERIODS) return -1;
    if (!sg->cells || sg->positions < 1 || sg->hop < 1 || !(sg->rate > 0) || !(sg->chip_seconds > 0))
        return 0;
    if (std::isnan(t_lo) || std::isnan(t_hi)) return 0;
    kvst_combo combos[KVST_MAX_COMBOS];
    const int nc = kvst_combos(sg, periods, period_count, max_frames, outside_frac, combos);
    if (searches_out) *searches_out = nc;
    if (nc == 0) return 0;

    // Each shape gets an equal share: 0.1 over 5 shapes is 0.02 each. A rate that is not positive
    // falls back to 1e-6 so the share stays above zero.
    const double fa = (false_alarms > 0 ? false_alarms : 1e-6) / nc;
    auto part = kv_alloc<kvc_deep_hit>((size_t)max_hits);
    if (!part) return -1;
    int taken = 0;
    double lowest = 0.0;
    for (int ci = 0; ci < nc; ci++) {
        const kvst_combo &cb = combos[ci];
        kv_spectrogram st;
        const int rc = kvst_stack_map(sg, cb.rows, cb.frames, &st);
        if (rc < 0) return -1;
        if (rc > 0) continue;
        // Hits are placed by their first frame, so the end of the window moves back by the stack's
        // length. With t_hi 600 and 3 frames every 120 s, the first may start no later than 360,
        // which keeps the last within 600.
        const double shift = (double)(cb.frames - 1) * cb.period_s;
        double thr = 0.0;
        const int n = kvc_deep_search(&st, known, known_count, t_lo, t_hi - shift, tol_hz,
                                      outside_frac, fa, max_hits, part.get(), &thr);
        if (n < 0) return -1;
        // The lowest threshold is only reported; each hit carries that of its own search.
        if (ci == 0 || thr < lowest) lowest = thr;
        for (int h = 0; h < std::min(n, max_hits); h++) {
            kvst_hit x{};
            x.first = part[h];
            x.period_rows = (int32_t)cb.rows;
            x.frames = cb.frames;
            x.period_s = cb.period_s;
            x.threshold = thr;
            // The list keeps the strongest max_hits: a new hit replaces the weakest.
            if (taken < max_hits) {
                hits[taken++] = x;
            } else {
                // The list is unsorted while it fills, so the weakest entry, the one cmp_stack
                // would put last, is looked up for each new hit.
                int w = 0;
                for (int j = 1; j < taken; j++)
                    if (cmp_stack(&hits[j], &hits[w]) > 0) w = j;
                // The new hit must sort strictly before the weakest to take its place.
                if (cmp_stack(&x, &hits[w]) < 0) hits[w] = x;
            }
        }
    }
    if (threshold_out) *threshold_out = lowest;
    // Up to here the hits stand in order of arrival and replacement, so the final order is made
    // once, across all shapes.
    if (taken > 1) std::qsort(hits, (size_t)taken, sizeof(kvst_hit), cmp_stack);
    return taken;
}
