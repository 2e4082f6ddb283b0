// Candidate search: the score map of a frame over start position and frequency
// bin on the spectrogram, its robust statistics and its peaks.
//
//  pair i of a frame starting at position s: chips at s + (2i+1) g and s + (2i+2) g
//  (g positions per chip); its difference row is cell(first) - cell(second) per bin.
//  OPERA (119 pairs): group j = pairs j, j+17, ..., j+102 carries one Walsh word of
//  7 bits; group 0 is always word 7, group 1 one of words 0-3.
#include "core/kvsearch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/kvcenc.h"
#include "core/kvmem.h"
#include "core/kvstat.h"

namespace {

// Code words the OPERA metric admits per group: word 7 in group 0, words 0-3 in
// group 1, every word elsewhere.
constexpr bool word_allowed(int group, int word) {
    return group == 0 ? word == 7 : group == 1 ? word < 4 : true;
}

} // namespace

// Descending order of candidate scores for qsort.
static int cmp_cand_desc(const void *pa, const void *pb) {
    const double a = static_cast<const kv_candidate *>(pa)->score;
    const double b = static_cast<const kv_candidate *>(pb)->score;
    return (b > a) - (a > b);
}


static bool sg_has_cells(const kv_spectrogram *sg) {
    return sg && sg->cells && sg->noise && sg->positions >= 1 && sg->steps_per_chip >= 1 &&
           sg->hop >= 1 && sg->centre_bin >= 0 && sg->bin_count == 2 * sg->centre_bin + 1 &&
           sg->rate > 0.0 && sg->bin_hz > 0.0;
}

// Geometry of one map: bins col0 ... col0 + q - 1, rows padded to qp lanes.
struct map_geom {
    const float *cells;
    int64_t g, np, bc;
    int col0, q, qp;
};

// d = a - b over n lanes, n a multiple of 8.
static inline void sub_rows(float *__restrict d, const float *__restrict a,
                            const float *__restrict b, int n) {
    const int n8 = n & ~7;
    for (int k = 0; k < n8; k++) d[k] = a[k] - b[k];
}

// dst = zero + r[0] + r[1] + ... + r[nr - 1], summed left to right lane by lane
// over n lanes (n a multiple of 8), nr >= 1. One pass over the rows: the running
// sum stays in registers instead of being stored and read again for every row,
// and each lane's additions keep their order, so the sums are those of adding
// the rows one by one. zero: start from +0 (as a cleared accumulator does, which
// turns a first -0 into +0).
static void sum_rows_n(float *__restrict dst, const float *const *r, int nr, int n, bool zero) {
    const int n8 = n & ~7;
    for (int k = 0; k < n8; k += 8) {
        float v[8];
        const float *x = r[0] + k;
        if (zero)
            for (int j = 0; j < 8; j++) v[j] = 0.0f + x[j];
        else
            for (int j = 0; j < 8; j++) v[j] = x[j];
        for (int i = 1; i < nr; i++) {
            x = r[i] + k;
            for (int j = 0; j < 8; j++) v[j] += x[j];
        }
        for (int j = 0; j < 8; j++) dst[k + j] = v[j];
    }
}

// Chip difference of the pair whose first chip sits at position p: first chip
// minus second chip in every bin of the band, zero when a chip is outside the data.
// magnitude: |difference| instead (the sum-of-magnitudes map), in the same pass.
template <bool magnitude = false>
static void pair_row(const map_geom &m, int64_t p, float *__restrict dst) {
    if (p < 0 || p + m.g > m.np - 1) {
        std::memset(dst, 0, (size_t)m.qp * sizeof(float));
        return;
    }
    const float *a = m.cells + p * m.bc + m.col0;
    const float *b = a + m.g * m.bc;
    const int q8 = m.q & ~7;
    if (magnitude) {
        for (int k = 0; k < q8; k++) dst[k] = std::fabs(a[k] - b[k]);
        for (int k = q8; k < m.q; k++) dst[k] = std::fabs(a[k] - b[k]);
    } else {
        sub_rows(dst, a, b, q8);
        for (int k = q8; k < m.q; k++) dst[k] = a[k] - b[k];
    }
    for (int k = m.q; k < m.qp; k++) dst[k] = 0.0f;
}

// Plain map: for every start the pair differences, then per group the correlation
// with every allowed code word (or the sum of magnitudes). The reference the
// transform path is checked against.
static int score_map_reference(kv_frame_desc frame, const map_geom &m, int lo, int hi,
                               float *map) {
    const int P = frame.pairs, g = (int)m.g;
    auto diff = kv_alloc<float>((size_t)P * m.qp);
    if (!diff) return -1;
    float *D = diff.get();
    for (int64_t s = lo; s <= hi; s++) {
        float *row = map + (size_t)(s - lo) * m.q;
        for (int i = 0; i < P; i++) {
            // pair_row gives first minus second chip; the metric uses second minus first.
            float *d = D + (size_t)i * m.qp;
            pair_row(m, s + (int64_t)(2 * i + 1) * g, d);
            for (int k = 0; k < m.q; k++) d[k] = -d[k];
        }
        for (int k = 0; k < m.q; k++) {
            float v = 0.0f;
            if (frame.metric == KV_METRIC_ABS) {
                for (int i = 0; i < P; i++) v += std::fabs(D[(size_t)i * m.qp + k]);
            } else {
                for (int j = 0; j < KV_OPERA_GROUPS; j++) {
                    float best = -1e30f;
                    for (int w = 0; w < 8; w++) {
                        if (!word_allowed(j, w)) continue;
                        float acc = 0.0f;
                        for (int r = 0; r < KV_OPERA_WORD_BITS; r++) {
                            const int i = j + KV_OPERA_GROUPS * r;
                            const float d = i < P ? D[(size_t)i * m.qp + k] : 0.0f;
                            acc += KVC_WALSH[w][r] ? d : -d;
                        }
                        if (acc > best) best = acc;
                    }
                    v += best;
                }
            }
            row[k] = v;
        }
    }
    return 0;
}

// One OPERA group through the 8-point Walsh-Hadamard transform. x0 ... x6 are the
// first-minus-second differences of the group's pairs r = 0 ... 6; with input
// (0, x0 ... x6) transform output w is the correlation with code word w. Writes
// the best of all words, the best of words 0-3 and word 7, for n lanes (a
// multiple of 8).
static void group_fwht(const float *__restrict x0, const float *__restrict x1,
                       const float *__restrict x2, const float *__restrict x3,
                       const float *__restrict x4, const float *__restrict x5,
                       const float *__restrict x6, float *__restrict all,
                       float *__restrict low, float *__restrict w7, int n) {
    const int n8 = n & ~7;
    for (int k = 0; k < n8; k++) {
        const float e0 = x0[k], e1 = -x0[k];
        const float e2 = x1[k] + x2[k], e3 = x1[k] - x2[k];
        const float e4 = x3[k] + x4[k], e5 = x3[k] - x4[k];
        const float e6 = x5[k] + x6[k], e7 = x5[k] - x6[k];
        const float f0 = e0 + e2, f2 = e0 - e2, f1 = e1 + e3, f3 = e1 - e3;
        const float f4 = e4 + e6, f6 = e4 - e6, f5 = e5 + e7, f7 = e5 - e7;
        // Last stage: words w and w + 4 are f_w + f_{w+4} and f_w - f_{w+4}.
        const float y0 = f0 + f4, y1 = f1 + f5, y2 = f2 + f6, y3 = f3 + f7;
        const float m0 = f0 + std::fabs(f4), m1 = f1 + std::fabs(f5);
        const float m2 = f2 + std::fabs(f6), m3 = f3 + std::fabs(f7);
        const float a = m0 > m1 ? m0 : m1, b = m2 > m3 ? m2 : m3;
        const float c = y0 > y1 ? y0 : y1, d = y2 > y3 ? y2 : y3;
        all[k] = a > b ? a : b;
        low[k] = c > d ? c : d;
        w7[k] = f3 - f7;
    }
}

// Fast OPERA map. A group's value depends only on the position of its first pair,
// q = s + (2j + 1) g, so each position is transformed once and a start sums 17
// rows: word 7 at s + g, best of 0-3 at s + 3g, best of all at s + 5g ... s + 33g.
// The best-of-all rows are summed three at a time per position,
// W(t) = X(t) + X(t + 2g) + X(t + 4g), so a start adds five of them.
static int score_map_opera(const map_geom &m, int lo, int hi, float *map) {
    const int64_t g = m.g, first = lo + g;
    // Rows are made up to s + 33g ahead and read from s + g on.
    const int64_t R = 32 * g + 1;
    const int64_t RE = 204 * g + 1; // pair rows kept: a group spans 6 * 34g positions
    const size_t qp = (size_t)m.qp;
    auto xring = kv_alloc_uninit<float>((size_t)R * qp);
    auto wring = kv_alloc_uninit<float>((size_t)R * qp);
    auto lring = kv_alloc_uninit<float>((size_t)R * 2 * qp);
    auto pring = kv_alloc_uninit<float>((size_t)RE * qp);
    auto acc = kv_alloc_uninit<float>(qp);
    if (!xring || !wring || !lring || !pring || !acc) return -1;
    auto xslot = [&](int64_t q) { return xring.get() + (size_t)((q - first) % R) * qp; };
    auto wslot = [&](int64_t q) { return wring.get() + (size_t)((q - first) % R) * qp; };
    auto lslot = [&](int64_t q) { return lring.get() + (size_t)((q - first) % R) * 2 * qp; };
    auto pslot = [&](int64_t p) { return pring.get() + (size_t)((p - first) % RE) * qp; };
    int64_t next = first, pnext = first; // next group position, next pair row
    for (int64_t s = lo; s <= hi; s++) {
        for (; next <= s + 33 * g; next++) {
            for (; pnext <= next + 204 * g; pnext++) pair_row(m, pnext, pslot(pnext));
            const int64_t d = 34 * g;
            float *ls = lslot(next);
            group_fwht(pslot(next), pslot(next + d), pslot(next + 2 * d), pslot(next + 3 * d),
                       pslot(next + 4 * d), pslot(next + 5 * d), pslot(next + 6 * d), xslot(next),
                       ls, ls + qp, m.qp);
            const int64_t t = next - 4 * g;
            if (t >= first) {
                const float *w3[3] = {xslot(t), xslot(t + 2 * g), xslot(t + 4 * g)};
                sum_rows_n(wslot(t), w3, 3, m.qp, false);
            }
        }
        float *a = acc.get();
        // Word 7, then words 0-3, then the five best-of-all rows.
        const float *r7[7] = {lslot(s + g) + qp, lslot(s + 3 * g)};
        for (int b = 0; b < 5; b++) r7[2 + b] = wslot(s + (6 * b + 5) * g);
        sum_rows_n(a, r7, 7, m.qp, false);
        std::memcpy(map + (size_t)(s - lo) * m.q, a, (size_t)m.q * sizeof(float));
    }
    return 0;
}

// One sum-of-magnitudes map to make: frames of P pairs starting at lo ... hi.
struct abs_map {
    int P, lo, hi;
    float *map;
};

// Fast sum-of-magnitudes maps. Per position the |difference| row A(q), its block
// of 8 pairs Z(t) = A(t) + A(t + 2g) + ... + A(t + 14g) and a block of 32 pairs
// ZZ(t) = Z(t) + Z(t + 16g) + Z(t + 32g) + Z(t + 48g) are kept in rings; a start
// adds P / 32 rows ZZ, then rows Z and A for the remaining pairs. The rows depend
// on the position alone, so maps of frames of other lengths (KAVEL S and KAVEL L)
// are made in the same walk from the same rings, each as if made alone.
static int score_maps_abs(const map_geom &m, const abs_map *maps, int count) {
    int P = 0, lo = maps[0].lo, hi = maps[0].hi;
    for (int k = 0; k < count; k++) {
        P = std::max(P, maps[k].P);
        lo = std::min(lo, maps[k].lo);
        hi = std::max(hi, maps[k].hi);
    }
    const int64_t g = m.g, first = lo + g;
    const int64_t R = (int64_t)(2 * P - 2) * g + 1; // A rows from s + g to s + (2P - 1) g
    const size_t qp = (size_t)m.qp;
    auto aring = kv_alloc_uninit<float>((size_t)R * qp);
    auto zring = kv_alloc_uninit<float>(P >= 8 ? (size_t)R * qp : 1);
    auto zzring = kv_alloc_uninit<float>(P >= 32 ? (size_t)R * qp : 1);
    auto acc = kv_alloc_uninit<float>(qp);
    if (!aring || !zring || !zzring || !acc) return -1;
    auto aslot = [&](int64_t q) { return aring.get() + (size_t)((q - first) % R) * qp; };
    auto zslot = [&](int64_t q) { return zring.get() + (size_t)((q - first) % R) * qp; };
    auto zzslot = [&](int64_t q) { return zzring.get() + (size_t)((q - first) % R) * qp; };
    int64_t next = first;
    for (int64_t s = lo; s <= hi; s++) {
        for (; next <= s + (2 * P - 1) * g; next++) {
            float *a = aslot(next);
            pair_row<true>(m, next, a);
            const int64_t t = next - 14 * g;
            if (P >= 8 && t >= first) {
                const float *r8[8];
                for (int i = 0; i < 8; i++) r8[i] = aslot(t + 2 * i * g);
                sum_rows_n(zslot(t), r8, 8, m.qp, false);
            }
            const int64_t u = next - 62 * g;
            if (P >= 32 && u >= first) {
                const float *r4[4] = {zslot(u), zslot(u + 16 * g), zslot(u + 32 * g),
                                      zslot(u + 48 * g)};
                sum_rows_n(zzslot(u), r4, 4, m.qp, false);
            }
        }
        for (int k = 0; k < count; k++) {
            const abs_map &mk = maps[k];
            if (s < mk.lo || s > mk.hi) continue;
            // Blocks of 32 pairs, then of 8, then single pairs, added to a cleared sum.
            const int n32 = mk.P / 32, n8 = (mk.P - 32 * n32) / 8;
            const float *rows[KV_MAX_PAIRS];
            int nr = 0, i = 0; // rows taken, next pair to add
            for (int b = 0; b < n32; b++, i += 32) rows[nr++] = zzslot(s + (2 * i + 1) * g);
            for (int b = 0; b < n8; b++, i += 8) rows[nr++] = zslot(s + (2 * i + 1) * g);
            for (; i < mk.P; i++) rows[nr++] = aslot(s + (2 * i + 1) * g);
            float *a = acc.get();
            sum_rows_n(a, rows, nr, m.qp, true);
            std::memcpy(mk.map + (size_t)(s - mk.lo) * m.q, a, (size_t)m.q * sizeof(float));
        }
    }
    return 0;
}

static map_geom geometry(const kv_spectrogram *sg, int m) {
    map_geom geom;
    geom.cells = sg->cells.get();
    geom.g = sg->steps_per_chip;
    geom.np = sg->positions;
    geom.bc = sg->bin_count;
    geom.col0 = sg->centre_bin - m;
    geom.q = 2 * m + 1;
    geom.qp = (geom.q + 7) & ~7;
    return geom;
}

int kv_score_map(const kv_spectrogram *sg, kv_frame_desc frame, int lo, int hi, int m, int reference,
                 float *map) {
    if (!sg_has_cells(sg) || !kv_frame_ok(frame) || !map || hi < lo || m < 0 || m > sg->centre_bin)
        return -1;
    const map_geom geom = geometry(sg, m);
    if (reference) return score_map_reference(frame, geom, lo, hi, map);
    if (frame.metric == KV_METRIC_ABS) {
        const abs_map one{frame.pairs, lo, hi, map};
        return score_maps_abs(geom, &one, 1);
    }
    if (frame.pairs < KV_OPERA_PAIRS) return score_map_reference(frame, geom, lo, hi, map);
    return score_map_opera(geom, lo, hi, map);
}

int kv_search_span_of(const kv_spectrogram *sg, kv_frame_desc frame, double t_min_s,
                      double t_max_s, double tol_hz, double outside_frac, kv_search_span *span) {
    if (!sg_has_cells(sg) || !kv_frame_ok(frame) || !span) return -1;
    const int64_t g = sg->steps_per_chip, C = frame.chips, B = sg->centre_bin;

    // Start range: a frame may reach a positions beyond either end of the data.
    const double ofc = kv_clamp_nan(outside_frac, 0.0, 0.5, 0.0);
    const int64_t a = (int64_t)std::floor(ofc * (double)C) * g;
    const int64_t d = g * (C - 1);
    if (std::isnan(t_min_s) || std::isnan(t_max_s)) return 0;
    const double lo_d = std::max(-(double)a, std::ceil(t_min_s * sg->rate / sg->hop));
    const double hi_d = std::min((double)(sg->positions - 1 - d + a),
                                 std::floor(sg->rate * t_max_s / sg->hop));
    if (!(hi_d >= lo_d)) return 0;
    span->lo = (int)lo_d;
    span->hi = (int)hi_d;
    // Band: 2m + 1 bins about 0 Hz; a negative tolerance searches 0 Hz only.
    span->m = (int)kv_clamp_nan(std::floor(tol_hz / sg->bin_hz), 0.0, (double)B, 0.0);
    return 1;
}

// Whether cell (r, k) of a map of rows x Q cells is at least each of its eight
// neighbours within the map.
static bool local_peak(const float *mp, int64_t rows, int Q, int64_t r, int k) {
    const float v = mp[r * Q + k];
    for (int64_t dr = -1; dr <= 1; dr++) {
        if (r + dr < 0 || r + dr >= rows) continue;
        for (int dk = -1; dk <= 1; dk++) {
            if ((dr == 0 && dk == 0) || k + dk < 0 || k + dk >= Q) continue;
            if (mp[(r + dr) * Q + k + dk] > v) return false;
        }
    }
    return true;
}

int kv_map_candidates(const kv_spectrogram *sg, const float *map, kv_search_span span,
                      double threshold_sigma, int max_out, kv_candidate *out, double *median_out,
                      double *sigma_out) {
    if (!sg_has_cells(sg) || !map || (max_out > 0 && !out)) return -1;
    const int64_t B = sg->centre_bin;
    const int lo = span.lo, m = span.m;
    const int Q = 2 * m + 1;
    const int64_t rows = (int64_t)span.hi - lo + 1;
    const int64_t N = rows * Q;

    // Robust statistics over at most 200000 evenly spread cells.
    const int S = (int)std::min<int64_t>(N, 200000);
    auto samp = kv_alloc_uninit<float>((size_t)S), scratch = kv_alloc_uninit<float>((size_t)S);
    if (!samp || !scratch) return -1;
    for (int j = 0; j < S; j++)
        samp[j] = map[(size_t)((double)j * (double)N / (double)S)];
    const float median = kv_median(samp.get(), S, scratch.get());
    for (int j = 0; j < S; j++) samp[j] = std::fabs(samp[j] - median);
    const float mad = kv_median(samp.get(), S, scratch.get());
    const double sigma = kv_mad_sigma((double)mad);
    if (median_out) *median_out = median;
    if (sigma_out) *sigma_out = sigma;
    samp.reset();
    scratch.reset();

    // Peaks: cells at or above the threshold with no strictly greater neighbour.
    const float thr = (float)(threshold_sigma * sigma + median);
    size_t cap = 256, count = 0;
    auto list = kv_alloc<kv_candidate>(cap);
    if (!list) return -1;
    const float *mp = map;
    for (int64_t r = 0; r < rows; r++) {
        for (int k0 = 0; k0 < Q; k0 += 8) {
            const int ke = std::min(Q, k0 + 8);
            if (ke - k0 == 8) {
                // Eight cells at a time below the threshold, as nearly all of a map is.
                const float *c8 = mp + r * Q + k0;
                bool any = false;
                for (int j = 0; j < 8; j++) any |= c8[j] >= thr;
                if (!any) continue;
            }
            for (int k = k0; k < ke; k++) {
                const float v = mp[r * Q + k];
                if (!(v >= thr) || !local_peak(mp, rows, Q, r, k)) continue;
                if (count == cap) {
                    auto grown = kv_alloc<kv_candidate>(cap * 2);
                    if (!grown) return -1;
                    std::memcpy(grown.get(), list.get(), cap * sizeof(kv_candidate));
                    list = std::move(grown);
                    cap *= 2;
                }
                kv_candidate &c = list[count++];
                c.position = (int32_t)(lo + r);
                c.bin = (int32_t)(B - m + k);
                c.t_s = (double)sg->hop * (double)c.position / sg->rate;
                c.df_hz = (double)(c.bin - B) * sg->bin_hz;
                c.score = v;
                c.z = ((double)v - median) / sigma;
            }
        }
    }
    if (count == 0 || max_out < 1) return 0;

    // Strongest first; a candidate within 7 chips and 2 chip rates of a taken one
    // is the same signal.
    std::qsort(list.get(), count, sizeof(kv_candidate), cmp_cand_desc);
    const double dt_max = 7.0 * sg->chip_seconds, df_max = 2.0 / sg->chip_seconds;
    int taken = 0;
    for (size_t i = 0; i < count && taken < max_out; i++) {
        const kv_candidate &c = list[i];
        bool near = false;
        for (int t = 0; t < taken && !near; t++)
            near = std::fabs(c.t_s - out[t].t_s) <= dt_max &&
                   std::fabs(c.df_hz - out[t].df_hz) <= df_max;
        if (!near) out[taken++] = c;
    }
    return taken;
}

// A map of the span's cells, every cell written by the map.
static std::unique_ptr<float[]> span_map(kv_search_span span) {
    const int64_t N = ((int64_t)span.hi - span.lo + 1) * (2 * span.m + 1);
    return kv_alloc_uninit<float>((size_t)N);
}

int kv_find_candidates(const kv_spectrogram *sg, kv_frame_desc frame, double t_min_s, double t_max_s, double tol_hz,
                       double outside_frac, double threshold_sigma, int max_out,
                       kv_candidate *out, double *median_out, double *sigma_out) {
    if (!sg_has_cells(sg) || !kv_frame_ok(frame) || (max_out > 0 && !out)) return -1;
    kv_search_span span;
    const int in = kv_search_span_of(sg, frame, t_min_s, t_max_s, tol_hz, outside_frac, &span);
    if (in <= 0) return in;
    auto map = span_map(span);
    if (!map) return -1;
    if (kv_score_map(sg, frame, span.lo, span.hi, span.m, 0, map.get()) != 0) return -1;
    return kv_map_candidates(sg, map.get(), span, threshold_sigma, max_out, out, median_out,
                             sigma_out);
}

int kv_find_candidates_abs2(const kv_spectrogram *sg, const kv_candidate_search *a,
                            const kv_candidate_search *b, double tol_hz, double outside_frac,
                            double threshold_sigma, kv_candidates_found *found_a,
                            kv_candidates_found *found_b) {
    if (!sg_has_cells(sg) || !a || !b || !found_a || !found_b) return -1;
    const kv_candidate_search *search[2] = {a, b};
    kv_candidates_found *found[2] = {found_a, found_b};
    kv_search_span span[2];
    int in[2];
    for (int k = 0; k < 2; k++) {
        const kv_frame_desc f = search[k]->frame;
        if (!kv_frame_ok(f) || f.metric != KV_METRIC_ABS ||
            (search[k]->max_out > 0 && !search[k]->out))
            return -1;
        found[k]->count = 0;
        found[k]->median = found[k]->sigma = 0.0;
        in[k] = kv_search_span_of(sg, f, search[k]->t_min_s, search[k]->t_max_s, tol_hz,
                                  outside_frac, &span[k]);
        if (in[k] < 0) return -1;
    }
    std::unique_ptr<float[]> map[2];
    abs_map maps[2];
    int n = 0;
    for (int k = 0; k < 2; k++) {
        if (in[k] == 0) continue;
        map[k] = span_map(span[k]);
        if (!map[k]) return -1;
        maps[n++] = abs_map{search[k]->frame.pairs, span[k].lo, span[k].hi, map[k].get()};
    }
    if (n == 0) return 0;
    // Both spans share m: the same tolerance on the same spectrogram.
    const int m = in[0] ? span[0].m : span[1].m;
    if (m > sg->centre_bin || score_maps_abs(geometry(sg, m), maps, n) != 0) return -1;
    for (int k = 0; k < 2; k++) {
        if (in[k] == 0) continue;
        found[k]->count =
            kv_map_candidates(sg, map[k].get(), span[k], threshold_sigma, search[k]->max_out,
                              search[k]->out, &found[k]->median, &found[k]->sigma);
        map[k].reset();
        if (found[k]->count < 0) return -1;
    }
    return 0;
}
