// Deep search with known callsigns: a matched filter per known OPERA frame.
//
//  known frame (239 chips): [1] (c1 c2) (c3 c4) ... (c237 c238)
//                                pair 0   pair 1       pair 118
//  sign[i] = +1 when chip 2i+2 is on (coded bit 1), -1 when chip 2i+1 is on
//
//  frame starting at spectrogram position p (S positions per chip), bin b:
//     D_i[b]   = cell[p + (2i+2)S][b] - cell[p + (2i+1)S][b]
//     score[b] = sum_i sign[i] D_i[b] / sqrt(sum_i D_i[b]^2)   (about N(0,1) in noise)
//
//  Only three score rows per known callsign are kept (positions p-2, p-1, p): the
//  peak test of position p-1 needs its two neighbours and runs once row p exists.

#include "core/kvcdeep.h"
#include "core/kvcdeepw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/kvcenc.h"
#include "core/kvframe.h"
#include "core/kvmem.h"


// Known-callsign record: field, reported callsign, chips and pair signs.
int kvc_known_init(const char *text, kvc_known *k) {
    if (!k) return -1;
    *k = kvc_known{};
    if (kvc_encode(text, k->chips, k->normalized) != 0) {
        *k = kvc_known{};
        return -1;
    }
    for (int i = 0; i < KV_OPERA_PAIRS; i++) k->sign[i] = k->chips[2 * i + 2] ? 1 : -1;
    int n = 0;
    for (int i = 0; i < 6 && k->normalized[i]; i++)
        if (k->normalized[i] != ' ') k->call[n++] = k->normalized[i];
    k->call[n] = 0;
    return 0;
}

// Score whose standard normal upper tail is false_alarms / trials (bisection on 0..40).
double kvc_deep_threshold(double trials, double false_alarms) {
    const double fa = false_alarms > 0 ? false_alarms : 1e-6;
    const double n = trials > 1 ? trials : 1.0;
    const double p = fa / n;
    double lo = 0.0, hi = 40.0;
    for (int i = 0; i < 100; i++) {
        double mid = (lo + hi) / 2;
        if (0.5 * std::erfc(mid / std::sqrt(2.0)) > p)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

// Descending z; equal scores in (callsign, position, bin) order, so that the result
// does not depend on the order in which the peaks were found.
static int cmp_hit(const void *pa, const void *pb) {
    const kvc_deep_hit *a = static_cast<const kvc_deep_hit *>(pa);
    const kvc_deep_hit *b = static_cast<const kvc_deep_hit *>(pb);
    int c = (b->z > a->z) - (a->z > b->z);
    if (c) return c;
    if (a->known_index != b->known_index) return a->known_index < b->known_index ? -1 : 1;
    if (a->position != b->position) return a->position < b->position ? -1 : 1;
    return (a->bin > b->bin) - (a->bin < b->bin);
}

// Matched-filter scores of four known frames over one block of eight bins: the
// signed sums of the pair differences, pair by pair in order (adding a difference
// times -1 is exactly subtracting it). The eight partial sums stay in registers
// across the 119 pairs and share each load of the differences.
static void score_block4(const float *const *pair_row, size_t b, const bool *active,
                         const float *const sgn[4], float *const out[4]) {
    kd_v4 a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
    for (int i = 0; i < KV_OPERA_PAIRS; i++) {
        if (!active[i]) continue;
        const float *d = pair_row[i] + b;
        const kd_v4 lo = load4(d), hi = load4(d + 4);
        const float s0 = sgn[0][i], s1 = sgn[1][i], s2 = sgn[2][i], s3 = sgn[3][i];
        a0 += s0 * lo;
        b0 += s0 * hi;
        a1 += s1 * lo;
        b1 += s1 * hi;
        a2 += s2 * lo;
        b2 += s2 * hi;
        a3 += s3 * lo;
        b3 += s3 * hi;
    }
    const kd_v4 lo_sums[4] = {a0, a1, a2, a3}, hi_sums[4] = {b0, b1, b2, b3};
    for (int k = 0; k < 4; k++) {
        std::memcpy(out[k], &lo_sums[k], sizeof(kd_v4));
        std::memcpy(out[k] + 4, &hi_sums[k], sizeof(kd_v4));
    }
}

// Growing array of peaks: room for 64, then doubling.
struct kd_peaks {
    std::unique_ptr<kvc_deep_hit[]> a;
    size_t n = 0, cap = 0;
};

static bool push_peak(kd_peaks *h, const kvc_deep_hit &x) {
    if (h->n == h->cap) {
        size_t cap = h->cap ? h->cap * 2 : 64;
        auto b = kv_alloc<kvc_deep_hit>(cap);
        if (!b) return false;
        if (h->n) std::memcpy(b.get(), h->a.get(), h->n * sizeof x);
        h->a = std::move(b);
        h->cap = cap;
    }
    h->a[h->n++] = x;
    return true;
}

// Matched filter of every known frame over start positions and bins of the window,
// local maxima above the false-alarm threshold, one hit per callsign and place.
int kvc_deep_search(const kv_spectrogram *sg, const kvc_known *known, int known_count,
                    double t_lo, double t_hi, double tol_hz, double outside_frac,
                    double false_alarms, int max_hits, kvc_deep_hit *hits,
                    double *threshold_out) {
    return kvc_deep_search_by(sg, known, known_count, t_lo, t_hi, tol_hz, outside_frac,
                              false_alarms, max_hits, hits, threshold_out, KVC_DEEP_AUTO);
}

int kvc_deep_search_by(const kv_spectrogram *sg, const kvc_known *known, int known_count,
                       double t_lo, double t_hi, double tol_hz, double outside_frac,
                       double false_alarms, int max_hits, kvc_deep_hit *hits,
                       double *threshold_out, kvc_deep_method method) {
    return kvc_deep_search_low(sg, known, known_count, t_lo, t_hi, tol_hz, outside_frac,
                               false_alarms, max_hits, hits, threshold_out, method, nullptr);
}

// Whether peak a ranks ahead of b (the heap of weak peaks keeps its worst on top).
static bool ahead(const kvc_deep_hit &a, const kvc_deep_hit &b) { return cmp_hit(&a, &b) < 0; }

int kvc_deep_search_low(const kv_spectrogram *sg, const kvc_known *known, int known_count,
                        double t_lo, double t_hi, double tol_hz, double outside_frac,
                        double false_alarms, int max_hits, kvc_deep_hit *hits,
                        double *threshold_out, kvc_deep_method method, kvc_deep_low *low) {
    if (low) low->count = 0;
    if (known_count < 1) return 0;
    if (low && (low->max < 0 || (low->max > 0 && !low->peaks))) return -1;
    if (!sg || !known || (max_hits > 0 && !hits)) return -1;
    if (!sg->cells || sg->positions < 1) return 0;
    if (sg->steps_per_chip < 1 || sg->hop < 1 || !(sg->rate > 0) || !(sg->bin_hz > 0) ||
        !(sg->chip_seconds > 0) || sg->centre_bin < 0 || sg->bin_count != 2 * sg->centre_bin + 1)
        return -1;
    if (std::isnan(t_lo) || std::isnan(t_hi)) return 0;

    const int64_t S = sg->steps_per_chip, P = sg->positions, C = sg->centre_bin;
    const int64_t nbins = sg->bin_count;
    int64_t guard = 0;
    if (outside_frac >= 0) {
        double f = outside_frac < 0.5 ? outside_frac : 0.5;
        guard = (int64_t)std::floor(f * KV_OPERA_CHIPS) * S;
    }
    const int64_t lo_lim = -guard, hi_lim = P - 1 - (KV_OPERA_CHIPS - 1) * S + guard;
    const double plo = std::ceil(t_lo * sg->rate / sg->hop);
    const double phi = std::floor(t_hi * sg->rate / sg->hop);
    if (lo_lim > hi_lim || plo > (double)hi_lim || phi < (double)lo_lim) return 0;
    const int64_t p_lo = plo > (double)lo_lim ? (int64_t)plo : lo_lim;
    const int64_t p_hi = phi < (double)hi_lim ? (int64_t)phi : hi_lim;
    if (p_lo > p_hi) return 0;
    const int64_t npos = p_hi - p_lo + 1;

    const double fd = std::floor(tol_hz / sg->bin_hz);
    const int64_t F = fd >= (double)C ? C : (fd > 0 ? (int64_t)fd : 0);
    const int64_t nb = 2 * F + 1;

    const double trials = (3.0 * (double)npos / (double)S + 1.0) *
                          (3.0 * (double)nb * sg->bin_hz * sg->chip_seconds + 1.0) * known_count;
    const double threshold = kvc_deep_threshold(trials, false_alarms);
    if (threshold_out) *threshold_out = threshold;
    // Peaks are walked down to `walk`; those below the threshold only feed the
    // caller's bounded list of weak peaks.
    const bool want_low = low && low->max > 0;
    const double walk = want_low && low->z_min < threshold ? low->z_min : threshold;
    int weak = 0;

    // Score rows and pair differences are padded to whole blocks of eight bins;
    // the padding stays zero.
    const size_t stride = ((size_t)nb + 7) & ~(size_t)7;
    auto rows = kv_alloc<float>((size_t)known_count * 3 * stride);
    // Pair i of the frame at position p is the difference row E[p + (2i+1)S], with
    // E[r] = cell[r + S] - cell[r]: each row is made once and kept in a ring of the
    // rows one frame spans (zero where the pair lies outside the data).
    const int64_t ring_rows = (KV_OPERA_CHIPS - 1) * S;
    auto diff = kv_alloc<float>((size_t)ring_rows * stride);
    auto zero_row = kv_alloc<float>(stride);
    auto sumsq = kv_alloc<float>(stride);
    auto root = kv_alloc<float>(stride);
    auto spare = kv_alloc<float>(stride);
    auto sgn = kv_alloc<float>((size_t)known_count * KV_OPERA_PAIRS);
    if (!rows || !diff || !zero_row || !sumsq || !root || !spare || !sgn) return -1;
    for (int64_t k = 0; k < known_count; k++)
        for (int i = 0; i < KV_OPERA_PAIRS; i++)
            sgn[(size_t)k * KV_OPERA_PAIRS + i] = known[k].sign[i] > 0 ? 1.0f : -1.0f;
    // The Walsh path for four callsigns or more (tables of two groups from 64 on),
    // when every record is an OPERA frame; the plain loop otherwise.
    if (method == KVC_DEEP_AUTO)
        method = known_count >= 64 ? KVC_DEEP_WALSH_PAIRS
                 : known_count >= 4 ? KVC_DEEP_WALSH
                                    : KVC_DEEP_PLAIN;
    std::unique_ptr<uint8_t[]> words;
    std::unique_ptr<float *[]> row_ptr;
    std::unique_ptr<kd_v8[]> kmax;
    // Largest score of each callsign's three held rows: a row below the threshold
    // holds no peak and is not walked.
    auto row_max = kv_alloc<float>((size_t)known_count * 3);
    if (!row_max) return -1;
    if (method != KVC_DEEP_PLAIN) {
        words = kv_alloc<uint8_t>((size_t)known_count * KV_OPERA_GROUPS);
        row_ptr = kv_alloc<float *>((size_t)known_count);
        kmax = kv_alloc<kd_v8>((size_t)known_count);
        if (!words || !row_ptr || !kmax) return -1;
        for (int64_t k = 0; k < known_count && method != KVC_DEEP_PLAIN; k++)
            if (!kvc_known_words(known[k], words.get() + (size_t)k * KV_OPERA_GROUPS))
                method = KVC_DEEP_PLAIN;
    }
    bool active[KV_OPERA_PAIRS];
    kd_peaks peaks;
    const float *cells = sg->cells.get();
    const int64_t b0 = C - F;

    auto row_of = [&](int64_t k, int64_t p) {
        return rows.get() + ((size_t)k * 3 + (size_t)((p - p_lo) % 3)) * stride;
    };
    // Peaks of position q; rows q-1 and q+1 are still held when they exist.
    auto test_position = [&](int64_t q) {
        for (int64_t k = 0; k < known_count; k++) {
            if (!((double)row_max[(size_t)k * 3 + (size_t)((q - p_lo) % 3)] >= walk)) continue;
            const float *cur = row_of(k, q);
            const float *nbr[3] = {q > p_lo ? row_of(k, q - 1) : nullptr, cur,
                                   q < p_hi ? row_of(k, q + 1) : nullptr};
            for (int64_t b = 0; b < nb; b++) {
                const float v = cur[b];
                if (!((double)v >= walk)) continue;
                bool peak = true;
                for (int r = 0; r < 3 && peak; r++) {
                    if (!nbr[r]) continue;
                    for (int64_t bb = b - 1; bb <= b + 1; bb++) {
                        if (bb < 0 || bb >= nb || (r == 1 && bb == b)) continue;
                        if (nbr[r][bb] > v) {
                            peak = false;
                            break;
                        }
                    }
                }
                if (!peak) continue;
                kvc_deep_hit h{};
                h.known_index = (int32_t)k;
                h.position = (int32_t)q;
                h.bin = (int32_t)(b0 + b);
                h.t_s = (double)q * sg->hop / sg->rate;
                h.df_hz = (double)(b - F) * sg->bin_hz;
                h.z = v;
                if ((double)v < threshold) {
                    kvc_deep_hit *heap = low->peaks;
                    if (weak < low->max) {
                        heap[weak++] = h;
                        std::push_heap(heap, heap + weak, ahead);
                    } else if (ahead(h, heap[0])) {  // better than the worst held
                        std::pop_heap(heap, heap + weak, ahead);
                        heap[weak - 1] = h;
                        std::push_heap(heap, heap + weak, ahead);
                    }
                    continue;
                }
                if (!push_peak(&peaks, h)) return false;
            }
        }
        return true;
    };

    auto ring_row = [&](int64_t r) {
        const int64_t m = r % ring_rows;
        return diff.get() + (size_t)(m < 0 ? m + ring_rows : m) * stride;
    };
    // Makes E[r] in its ring slot; a row outside the data stays out of every sum.
    auto make_row = [&](int64_t r) {
        if (r < 0 || r + S >= P) return;
        const float *c1 = cells + r * nbins + b0;
        const float *c2 = cells + (r + S) * nbins + b0;
        float *d = ring_row(r);
        for (int64_t b = 0; b < nb; b++) d[b] = c2[b] - c1[b];
    };
    const float *pair_row[KV_OPERA_PAIRS];
    for (int64_t r = p_lo + S; r < p_lo + (2 * KV_OPERA_PAIRS) * S; r++) make_row(r);
    for (int64_t p = p_lo; p <= p_hi; p++) {
        if (p > p_lo) make_row(p + (2 * KV_OPERA_PAIRS - 1) * S);
        float *sq = sumsq.get();
        for (size_t b = 0; b < stride; b++) sq[b] = 0.0f;
        for (int i = 0; i < KV_OPERA_PAIRS; i++) {
            const int64_t r1 = p + (2 * i + 1) * S, r2 = p + (2 * i + 2) * S;
            active[i] = r1 >= 0 && r2 < P;
            pair_row[i] = active[i] ? ring_row(r1) : zero_row.get();
            if (!active[i]) continue;
            // Squares summed pair by pair, four bins at a time (each bin in pair order).
            const float *d = pair_row[i];
            for (size_t b = 0; b < stride; b += 4) {
                const kd_v4 v = load4(d + b);
                kd_v4 acc = load4(sq + b);
                acc += v * v;
                std::memcpy(sq + b, &acc, sizeof acc);
            }
        }
        float *rt = root.get();
        for (int64_t b = 0; b < nb; b++) rt[b] = std::sqrt(sq[b]);
        const size_t slot = (size_t)((p - p_lo) % 3);
        if (method != KVC_DEEP_PLAIN) {
            for (size_t b = 0; b < stride; b++)
                rt[b] = (int64_t)b < nb && sq[b] > 0.0f ? 1.0f / rt[b] : 0.0f;
            for (int64_t k = 0; k < known_count; k++) {
                row_ptr[k] = row_of(k, p);
                const kd_v4 low = kd_v4{} - std::numeric_limits<float>::infinity();
                kmax[k] = kd_v8{low, low};
            }
            for (size_t b = 0; b < stride; b += 8)
                kvc_score_block_walsh(pair_row, known_count, words.get(),
                                  method == KVC_DEEP_WALSH_PAIRS, rt, row_ptr.get(),
                                  kmax.get(), b);
            for (int64_t k = 0; k < known_count; k++) {
                kd_v4 v = kmax[k].lo;
                max4(v, kmax[k].hi);
                float m = v[0];
                for (int j = 1; j < 4; j++) m = v[j] > m ? v[j] : m;
                row_max[(size_t)k * 3 + slot] = m;
            }
        }
        // Callsigns in groups of four; a short last group repeats its first
        // callsign into a scratch row.
        for (int64_t k0 = 0; method == KVC_DEEP_PLAIN && k0 < known_count; k0 += 4) {
            const float *sign[4];
            float *row[4];
            for (int j = 0; j < 4; j++) {
                const bool real = k0 + j < known_count;
                sign[j] = sgn.get() + (size_t)(real ? k0 + j : k0) * KV_OPERA_PAIRS;
                row[j] = real ? row_of(k0 + j, p) : spare.get();
            }
            for (size_t b = 0; b < stride; b += 8) {
                float *out[4] = {row[0] + b, row[1] + b, row[2] + b, row[3] + b};
                score_block4(pair_row, b, active, sign, out);
            }
        }
        for (int64_t k = 0; method == KVC_DEEP_PLAIN && k < known_count; k++) {
            float *score = row_of(k, p);
            float m = -std::numeric_limits<float>::infinity();
            for (int64_t b = 0; b < nb; b++) {
                score[b] = sq[b] > 0.0f ? score[b] / rt[b] : 0.0f;
                m = score[b] > m ? score[b] : m;
            }
            row_max[(size_t)k * 3 + slot] = m;
        }
        if (p > p_lo && !test_position(p - 1)) return -1;
    }
    if (!test_position(p_hi)) return -1;
    rows.reset();
    diff.reset();
    zero_row.reset();
    sumsq.reset();
    root.reset();
    spare.reset();
    sgn.reset();

    if (want_low) {
        // The weak peaks, with the strong ones ahead of them while room lasts.
        std::sort_heap(low->peaks, low->peaks + weak, ahead);
        const size_t strong = std::min(peaks.n, (size_t)low->max);
        const int keep = (int)std::min<size_t>((size_t)weak, (size_t)low->max - strong);
        if (strong) {
            std::qsort(peaks.a.get(), peaks.n, sizeof(kvc_deep_hit), cmp_hit);
            std::memmove(low->peaks + strong, low->peaks, (size_t)keep * sizeof(kvc_deep_hit));
            std::memcpy(low->peaks, peaks.a.get(), strong * sizeof(kvc_deep_hit));
        }
        low->count = (int32_t)(strong + (size_t)keep);
    }
    if (peaks.n == 0 || max_hits < 1) return 0;
    std::qsort(peaks.a.get(), peaks.n, sizeof(kvc_deep_hit), cmp_hit);
    const double half_frame = 0.5 * KV_OPERA_CHIPS * sg->chip_seconds;
    const double near_hz = 3.0 / sg->chip_seconds;
    int taken = 0;
    for (size_t i = 0; i < peaks.n && taken < max_hits; i++) {
        const kvc_deep_hit &c = peaks.a[i];
        bool dup = false;
        for (int j = 0; j < taken && !dup; j++)
            dup = hits[j].known_index == c.known_index &&
                  std::fabs(hits[j].t_s - c.t_s) < half_frame &&
                  std::fabs(hits[j].df_hz - c.df_hz) < near_hz;
        if (!dup) hits[taken++] = c;
    }
    return taken;
}

namespace {

// What a deep trial needs besides the hypothesis.
struct deep_trial {
    const kv_baseband *bb;
    const kv_spectrogram *sg;
    const kvc_known *k;
    int min_chips;
};

// A known frame's trial as a hypothesis: place, score and chip energies.
void fill_trial(const kv_spectrogram *sg, int64_t start, double df_hz, double drift,
                double metric, int n, const float *e, kv_hypothesis *best) {
    best->start = (int32_t)start;
    best->metric = metric;
    best->df_hz = df_hz;
    best->drift = drift;
    best->chips_valid = n;
    best->noise = kv_noise_at(sg, df_hz);
    best->noise_rescale = sg->noise_rescale;
    best->spread_gain = sg->spread_gain;
    best->chips = KV_OPERA_CHIPS;
    std::memcpy(best->energy, e, sizeof(float) * KV_OPERA_CHIPS);
}

// One (start, frequency, drift) trial of a known frame on the baseband: normalised
// correlation of the pair differences with the frame's signs; kept when it is better.
void try_deep(void *ctx, int64_t start, double df_hz, double drift, kv_hypothesis *best) {
    const deep_trial &t = *static_cast<const deep_trial *>(ctx);
    if (start < std::numeric_limits<int32_t>::min() || start > std::numeric_limits<int32_t>::max())
        return;
    float e[KV_MAX_CHIPS];
    const int n = kv_chip_energies_sp(t.bb, t.sg, KV_FRAME_OPERA, (int)start, df_hz, drift, e);
    if (n < t.min_chips) return;
    double corr = 0.0, norm = 0.0;
    for (int i = 0; i < KV_OPERA_PAIRS; i++) {
        const float e1 = e[2 * i + 1], e2 = e[2 * i + 2];
        if (e1 < 0 || e2 < 0) continue;
        const double d = (double)e2 - (double)e1;
        corr += t.k->sign[i] * d;
        norm += d * d;
    }
    const double score = norm > 0 ? corr / std::sqrt(norm) : 0.0;
    if (!(score > best->metric)) return;
    fill_trial(t.sg, start, df_hz, drift, score, n, e, best);
}

} // namespace

int kvc_deep_measure(const kv_baseband *bb, const kv_spectrogram *sg, int64_t start,
                     double df_hz, double drift, double metric, int min_chips,
                     kv_hypothesis *out) {
    if (!bb || !sg || !out || sg->hop < 1 || !(sg->bin_hz > 0)) return -1;
    if (start < std::numeric_limits<int32_t>::min() || start > std::numeric_limits<int32_t>::max())
        return -1;
    float e[KV_MAX_CHIPS];
    const int n = kv_chip_energies_sp(bb, sg, KV_FRAME_OPERA, (int)start, df_hz, drift, e);
    if (n < min_chips || n < 1) return -1;
    kv_hypothesis h{};
    fill_trial(sg, start, df_hz, drift, metric, n, e, &h);
    if (h.noise > 0)
        kv_energies_to_soft(h.energy, KV_OPERA_PAIRS, h.noise, h.noise_rescale, h.soft);
    *out = h;
    return 0;
}

// Fits a deep hit on the baseband with the refinement grid of the blind pass, the
// known frame's correlation as the trial; the soft values of the best trial come
// with it. The known frame is always an OPERA frame of 239 chips.
int kvc_deep_refine(const kv_baseband *bb, const kv_spectrogram *sg, const kvc_known *k,
                    const kvc_deep_hit *hit, double drift_max, double outside_frac,
                    kv_hypothesis *out) {
    if (!bb || !sg || !k || !hit || !out) return -1;
    if (sg->hop < 1 || !(sg->bin_hz > 0) || !(sg->chip_seconds > 0)) return -1;
    deep_trial t{bb, sg, k, kv_min_chips(outside_frac, KV_OPERA_CHIPS)};
    kv_hypothesis best;
    if (kv_refine_grid(sg, KV_OPERA_CHIPS, (int64_t)hit->position * sg->hop, hit->df_hz,
                       drift_max, try_deep, &t, &best) != 0)
        return -1;
    for (int i = 0; i < KV_OPERA_PAIRS; i++) {
        const float e1 = best.energy[2 * i + 1], e2 = best.energy[2 * i + 2];
        if (e1 < 0 || e2 < 0 || !(best.noise > 0)) {
            best.soft[i] = 0.0f;
            continue;
        }
        best.soft[i] = (float)((double)(e2 - e1) / best.noise * best.noise_rescale);
    }
    *out = best;
    return 0;
}
