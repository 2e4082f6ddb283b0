// Synchronisation: a chip-rate spectrogram of the baseband normalised per bin by
// its noise, the candidate score map over frame start and frequency, chip
// energies by single-frequency DFTs, refinement of start, frequency and drift,
// chip-shift fits and the SNR estimate.
//
//  frame of C = 2P + 1 chips, chip c starting at position s + c*g (g positions per chip)
//
//     chip:  0 | 1  2 | 3  4 | ... | 2P-1  2P
//            ^   pair 0  pair 1       pair P-1      soft[i] = chip(2i+2) - chip(2i+1)
//
//  OPERA (P = 119): group j = pairs j, j+17, ..., j+102 carries one Walsh word of
//  7 bits; group 0 is always word 7, group 1 one of words 0-3.
#include "core/kvsync.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/kvcdec.h"

namespace {

constexpr float LN2_F = 0.6931472f;
constexpr double LN2_D = 0.6931472;
constexpr double TWO_PI = 6.283185307179586476925286766559;
constexpr int MAX_CHIPS = 321;
constexpr int MAX_PAIRS = 160;
constexpr int OPERA_PAIRS = 119;
constexpr int GROUPS = 17;

// Walsh word w, code bit r: 1 when w AND (r + 1) has an odd number of set bits.
struct walsh_table {
    unsigned char bit[8][7];
    constexpr walsh_table() : bit() {
        for (int w = 0; w < 8; w++)
            for (int r = 0; r < 7; r++) {
                const int v = w & (r + 1);
                bit[w][r] = (unsigned char)(((v >> 0) ^ (v >> 1) ^ (v >> 2)) & 1);
            }
    }
};
constexpr walsh_table KV_WALSH{};

} // namespace

// Code words the OPERA metric admits per group, refilled by every search.
static int32_t g_allowed[GROUPS][8];

static void fill_allowed() {
    for (int j = 0; j < GROUPS; j++)
        for (int w = 0; w < 8; w++)
            g_allowed[j][w] = j == 0 ? (w == 7) : j == 1 ? (w < 4) : 1;
}

// Ascending order of floats for qsort; NaN sorts above every number so that the
// order stays total whatever the data.
static int cmp_float(const void *pa, const void *pb) {
    const float a = *static_cast<const float *>(pa), b = *static_cast<const float *>(pb);
    const int na = a != a, nb = b != b;
    if (na || nb) return na - nb;
    return (a > b) - (a < b);
}

// Ascending order with NaN above every number: a strict weak order whatever the data.
static bool less_nan_last(float a, float b) {
    if (b != b) return a == a;
    return a < b;
}

// Median of n values (mean of the two middle ones for even n); 0 for n < 1.
// scratch (n floats) receives the values partitioned about the middle: the same
// middle elements as a full sort, found in linear time.
static float median_of(const float *v, int n, float *scratch) {
    if (n < 1) return 0.0f;
    std::memcpy(scratch, v, (size_t)n * sizeof(float));
    float *mid = scratch + n / 2;
    std::nth_element(scratch, mid, scratch + n, less_nan_last);
    if (n & 1) return *mid;
    const float below = *std::max_element(scratch, mid, less_nan_last);
    return (*mid + below) * 0.5f;
}

// Descending order of candidate scores for qsort.
static int cmp_cand_desc(const void *pa, const void *pb) {
    const double a = static_cast<const kv_candidate *>(pa)->score;
    const double b = static_cast<const kv_candidate *>(pb)->score;
    return (b > a) - (a > b);
}

// Clamps a double into [lo, hi]; NaN gives nan_value. Used before every
// conversion of a time, a bin or a count to an integer.
static double clampd(double v, double lo, double hi, double nan_value) {
    if (std::isnan(v)) return nan_value;
    return v < lo ? lo : (v > hi ? hi : v);
}

// Array of n elements left uninitialised (for arrays the caller overwrites whole),
// or null. Never throws.
template <class T>
static std::unique_ptr<T[]> alloc_uninit(size_t n) {
    if (n == 0 || n > ((size_t)-1 >> 1) / sizeof(T)) return std::unique_ptr<T[]>();
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

template <class T>
static std::shared_ptr<T[]> alloc_shared_uninit(size_t n) {
    std::unique_ptr<T[]> a = alloc_uninit<T>(n);
    if (!a) return std::shared_ptr<T[]>();
    try {
        return std::shared_ptr<T[]>(std::move(a));
    } catch (...) {
        return std::shared_ptr<T[]>(); // a still owns the array and releases it
    }
}

// ---------------------------------------------------------------------------
// Spectrogram

// Divides a row of cells by the per-bin noise (8 bins at a time, then the tail).
static void divide_row(float *__restrict row, const float *__restrict noise, int n) {
    const int n8 = n & ~7;
    for (int c = 0; c < n8; c++) row[c] /= noise[c];
    for (int c = n8; c < n; c++) row[c] /= noise[c];
}

int kv_spectrogram_build(const kv_baseband *bb, double chip_seconds, double tol_hz,
                         double spread_hz, kv_spectrogram *out) {
    if (!out) return -1;
    *out = kv_spectrogram{};
    if (!bb || !bb->samples || bb->count < 1) return -1;
    const double rate = bb->rate;
    if (!(rate > 0.0) || !std::isfinite(rate) || !(chip_seconds > 0.0) ||
        !std::isfinite(chip_seconds) || std::isnan(tol_hz))
        return -1;

    // Geometry: whole-sample chips, 16 positions per chip when L allows it.
    const double lf = rate * chip_seconds;
    if (!(lf >= 3.0) || lf > (double)(INT_MAX / 4)) return -1;
    const int L = (int)std::lround(lf);
    if (L < 4 || std::fabs(lf - L) > 1e-6 || bb->count < L) return -1;
    kv_spectrogram sg;
    sg.chip_seconds = chip_seconds;
    sg.rate = rate;
    sg.chip_samples = L;
    sg.steps_per_chip = L % 16 == 0 ? 16 : L;
    sg.hop = L / sg.steps_per_chip;
    sg.oversample = L <= 512 ? 4 : 2;
    sg.guard_bins = L <= 512 ? 32 : 16;
    const int F = sg.oversample * L;
    sg.fft_size = F;
    sg.bin_hz = rate / F;

    int u = 0;
    if (spread_hz > 0.0) {
        const double x = clampd(std::round(spread_hz * 0.5 / sg.bin_hz), 0.0, (double)F, 0.0);
        u = std::max(sg.oversample, (int)x);
    }
    sg.spread_bins = u;
    sg.pairs = OPERA_PAIRS;
    sg.frame_chips = 2 * OPERA_PAIRS + 1;
    sg.noise_rescale = 1.0;
    sg.spread_gain = 1.0;

    // Kept band: the search band, two chip rates and a guard on each side,
    // narrowed when it and the spread would not fit in one transform.
    const double wb = clampd(std::ceil((2.0 / chip_seconds + tol_hz) / sg.bin_hz), -(double)F,
                             (double)F, 0.0);
    const int w = sg.guard_bins + (int)wb;
    const int64_t B = 2 * ((int64_t)u + w) < F ? w : (F - 1) / 2 - u;
    if (B <= 0) return -1;
    sg.centre_bin = (int)B;
    sg.bin_count = (int)(2 * B + 1);
    const int bc = sg.bin_count;
    sg.positions = (bb->count - L) / sg.hop + 1;
    const int np = sg.positions;

    const int half = u + sg.centre_bin; // bins -half ... +half of the transform
    const size_t ncells = (size_t)np * (size_t)bc;
    sg.cells = alloc_shared_uninit<float>(ncells); // every cell is written below
    sg.noise = kv_alloc_shared<float>((size_t)bc);
    kv_cbuf fin = kv_cbuf_alloc((size_t)F), fout = kv_cbuf_alloc((size_t)F);
    auto work = kv_alloc<float>((size_t)(2 * half + 1));
    if (!sg.cells || !sg.noise || !fin || !fout || !work) return -1;

    // Power rows: one zero-padded, unwindowed FFT per position.
    std::memset(fin.get(), 0, (size_t)F * sizeof(fftw_complex));
    fftw_plan plan = fftw_plan_dft_1d(F, fin.get(), fout.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    if (!plan) return -1;
    float *cells = sg.cells.get();
    const fftw_complex *tf = fout.get();
    for (int p = 0; p < np; p++) {
        std::memcpy(fin.get(), bb->samples.get() + (size_t)p * sg.hop,
                    (size_t)L * sizeof(fftw_complex));
        fftw_execute(plan);
        float *row = cells + (size_t)p * bc;
        float *dst = u == 0 ? row : work.get();
        for (int j = -half; j <= half; j++) {
            const fftw_complex &v = tf[j < 0 ? F + j : j];
            dst[j + half] = (float)(v[0] * v[0] + v[1] * v[1]);
        }
        if (u > 0) {
            // Spread cell c sums work[c ... c + 2u], as a running sum in double.
            const float *wk = work.get();
            double acc = 0.0;
            for (int i = 0; i <= 2 * u; i++) acc += wk[i];
            row[0] = (float)acc;
            for (int c = 1; c < bc; c++) {
                acc += (float)(wk[c + 2 * u] - wk[c - 1]);
                row[c] = (float)acc;
            }
        }
    }
    fftw_destroy_plan(plan);
    fin.reset();
    fout.reset();
    work.reset();

    // Noise per bin: median over at most 4000 evenly spread positions, then a
    // running median across 2 * guard + 1 bins, which ignores a narrow carrier.
    const int S = std::min(np, 4000);
    auto tr = alloc_uninit<float>((size_t)S * bc); // sampled rows, one line per bin
    auto scratch = alloc_uninit<float>((size_t)S);
    auto level = kv_alloc<float>((size_t)bc);
    auto wscratch = kv_alloc<float>((size_t)(2 * sg.guard_bins + 1));
    if (!tr || !scratch || !level || !wscratch) return -1;
    for (int j = 0; j < S; j++) {
        const int64_t p = S == 1 ? 0 : (int64_t)((double)j * (double)(np - 1) / (double)(S - 1));
        const float *row = cells + (size_t)p * bc;
        for (int c = 0; c < bc; c++) tr[(size_t)c * S + j] = row[c];
    }
    for (int c = 0; c < bc; c++)
        level[c] = median_of(tr.get() + (size_t)c * S, S, scratch.get()) / LN2_F;
    tr.reset();
    float *noise = sg.noise.get();
    for (int c = 0; c < bc; c++) {
        const int lo = std::max(0, c - sg.guard_bins), hi = std::min(c + sg.guard_bins, bc - 1);
        const float v = median_of(level.get() + lo, hi - lo + 1, wscratch.get());
        noise[c] = v > 0.0f ? v : 1e-30f;
    }

    // Normalisation to noise units (and the spread rescale, identity at 1.0).
    for (int p = 0; p < np; p++) divide_row(cells + (size_t)p * bc, noise, bc);
    if (u > 0) {
        const float r = (float)sg.noise_rescale;
        if (sg.noise_rescale != 1.0)
            for (size_t i = 0; i < ncells; i++) cells[i] = (cells[i] - 1.0f) * r + 1.0f;
        sg.spread_gain = (double)(2 * u + 1) / sg.oversample;
    }
    *out = std::move(sg);
    return 0;
}

void kv_spectrogram_free(kv_spectrogram *sg) {
    if (sg) *sg = kv_spectrogram{};
}

void kv_spec_frame(kv_spectrogram *sg, int pairs, int abs_metric) {
    if (!sg) return;
    sg->abs_metric = abs_metric;
    sg->pairs = std::clamp(pairs, 1, MAX_PAIRS);
    sg->frame_chips = 2 * sg->pairs + 1;
}

// Bin index of a frequency offset, clamped into the bin array (NaN: 0 Hz).
static int bin_index(const kv_spectrogram *sg, double df_hz) {
    const double c = std::round(df_hz / sg->bin_hz) + sg->centre_bin;
    return (int)clampd(c, 0.0, (double)(sg->bin_count - 1), (double)sg->centre_bin);
}

double kv_noise_at(const kv_spectrogram *sg, double df_hz) {
    if (!sg || !sg->noise || sg->bin_count < 1 || !(sg->bin_hz > 0.0)) return 1.0;
    return sg->noise[bin_index(sg, df_hz)];
}

// ---------------------------------------------------------------------------
// Score map

static bool sg_has_cells(const kv_spectrogram *sg) {
    return sg && sg->cells && sg->noise && sg->positions >= 1 && sg->steps_per_chip >= 1 &&
           sg->hop >= 1 && sg->centre_bin >= 0 && sg->bin_count == 2 * sg->centre_bin + 1 &&
           sg->rate > 0.0 && sg->bin_hz > 0.0 && sg->pairs >= 1 && sg->pairs <= MAX_PAIRS &&
           sg->frame_chips == 2 * sg->pairs + 1;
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

// d = a + b over n lanes, n a multiple of 8.
static inline void sum_rows(float *__restrict d, const float *__restrict a,
                            const float *__restrict b, int n) {
    const int n8 = n & ~7;
    for (int k = 0; k < n8; k++) d[k] = a[k] + b[k];
}

// acc += a over n lanes, n a multiple of 8.
static inline void add_rows(float *__restrict acc, const float *__restrict a, int n) {
    const int n8 = n & ~7;
    for (int k = 0; k < n8; k++) acc[k] += a[k];
}

// Chip difference of the pair whose first chip sits at position p: first chip
// minus second chip in every bin of the band, zero when a chip is outside the data.
static void pair_row(const map_geom &m, int64_t p, float *__restrict dst) {
    if (p < 0 || p + m.g > m.np - 1) {
        std::memset(dst, 0, (size_t)m.qp * sizeof(float));
        return;
    }
    const float *a = m.cells + p * m.bc + m.col0;
    const float *b = a + m.g * m.bc;
    const int q8 = m.q & ~7;
    sub_rows(dst, a, b, q8);
    for (int k = q8; k < m.q; k++) dst[k] = a[k] - b[k];
    for (int k = m.q; k < m.qp; k++) dst[k] = 0.0f;
}

// Plain map: for every start the pair differences, then per group the correlation
// with every allowed code word (or the sum of magnitudes). The reference the
// transform path is checked against.
static int score_map_reference(const kv_spectrogram *sg, const map_geom &m, int lo, int hi,
                               float *map) {
    const int P = sg->pairs, g = (int)m.g;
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
            if (sg->abs_metric) {
                for (int i = 0; i < P; i++) v += std::fabs(D[(size_t)i * m.qp + k]);
            } else {
                for (int j = 0; j < GROUPS; j++) {
                    float best = -1e30f;
                    for (int w = 0; w < 8; w++) {
                        if (!g_allowed[j][w]) continue;
                        float acc = 0.0f;
                        for (int r = 0; r < 7; r++) {
                            const int i = j + GROUPS * r;
                            const float d = i < P ? D[(size_t)i * m.qp + k] : 0.0f;
                            acc += KV_WALSH.bit[w][r] ? d : -d;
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
    auto xring = alloc_uninit<float>((size_t)R * qp);
    auto wring = alloc_uninit<float>((size_t)R * qp);
    auto lring = alloc_uninit<float>((size_t)R * 2 * qp);
    auto pring = alloc_uninit<float>((size_t)RE * qp);
    auto acc = alloc_uninit<float>(qp);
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
                sum_rows(wslot(t), xslot(t), xslot(t + 2 * g), m.qp);
                add_rows(wslot(t), xslot(t + 4 * g), m.qp);
            }
        }
        float *a = acc.get();
        sum_rows(a, lslot(s + g) + qp, lslot(s + 3 * g), m.qp); // word 7, then words 0-3
        for (int b = 0; b < 5; b++) add_rows(a, wslot(s + (6 * b + 5) * g), m.qp);
        std::memcpy(map + (size_t)(s - lo) * m.q, a, (size_t)m.q * sizeof(float));
    }
    return 0;
}

// |x| over n lanes, n a multiple of 8.
static inline void abs_row(float *__restrict x, int n) {
    const int n8 = n & ~7;
    for (int k = 0; k < n8; k++) x[k] = std::fabs(x[k]);
}

// Fast sum-of-magnitudes map. Per position the |difference| row A(q), its block
// of 8 pairs Z(t) = A(t) + A(t + 2g) + ... + A(t + 14g) and a block of 32 pairs
// ZZ(t) = Z(t) + Z(t + 16g) + Z(t + 32g) + Z(t + 48g) are kept in rings; a start
// adds P / 32 rows ZZ, then rows Z and A for the remaining pairs.
static int score_map_abs(const map_geom &m, int P, int lo, int hi, float *map) {
    const int64_t g = m.g, first = lo + g;
    const int64_t R = (int64_t)(2 * P - 2) * g + 1; // A rows from s + g to s + (2P - 1) g
    const int n32 = P / 32, n8 = (P - 32 * n32) / 8;
    const size_t qp = (size_t)m.qp;
    auto aring = alloc_uninit<float>((size_t)R * qp);
    auto zring = alloc_uninit<float>(P >= 8 ? (size_t)R * qp : 1);
    auto zzring = alloc_uninit<float>(P >= 32 ? (size_t)R * qp : 1);
    auto acc = alloc_uninit<float>(qp);
    if (!aring || !zring || !zzring || !acc) return -1;
    auto aslot = [&](int64_t q) { return aring.get() + (size_t)((q - first) % R) * qp; };
    auto zslot = [&](int64_t q) { return zring.get() + (size_t)((q - first) % R) * qp; };
    auto zzslot = [&](int64_t q) { return zzring.get() + (size_t)((q - first) % R) * qp; };
    int64_t next = first;
    for (int64_t s = lo; s <= hi; s++) {
        for (; next <= s + (2 * P - 1) * g; next++) {
            float *a = aslot(next);
            pair_row(m, next, a);
            abs_row(a, m.qp);
            const int64_t t = next - 14 * g;
            if (P >= 8 && t >= first) {
                float *z = zslot(t);
                sum_rows(z, aslot(t), aslot(t + 2 * g), m.qp);
                for (int i = 2; i < 8; i++) add_rows(z, aslot(t + 2 * i * g), m.qp);
            }
            const int64_t u = next - 62 * g;
            if (P >= 32 && u >= first) {
                float *zz = zzslot(u);
                sum_rows(zz, zslot(u), zslot(u + 16 * g), m.qp);
                add_rows(zz, zslot(u + 32 * g), m.qp);
                add_rows(zz, zslot(u + 48 * g), m.qp);
            }
        }
        float *a = acc.get();
        std::memset(a, 0, qp * sizeof(float));
        int i = 0; // next pair to add
        for (int b = 0; b < n32; b++, i += 32) add_rows(a, zzslot(s + (2 * i + 1) * g), m.qp);
        for (int b = 0; b < n8; b++, i += 8) add_rows(a, zslot(s + (2 * i + 1) * g), m.qp);
        for (; i < P; i++) add_rows(a, aslot(s + (2 * i + 1) * g), m.qp);
        std::memcpy(map + (size_t)(s - lo) * m.q, a, (size_t)m.q * sizeof(float));
    }
    return 0;
}

int kv_score_map(const kv_spectrogram *sg, int lo, int hi, int m, int reference, float *map) {
    if (!sg_has_cells(sg) || !map || hi < lo || m < 0 || m > sg->centre_bin) return -1;
    fill_allowed();
    map_geom geom;
    geom.cells = sg->cells.get();
    geom.g = sg->steps_per_chip;
    geom.np = sg->positions;
    geom.bc = sg->bin_count;
    geom.col0 = sg->centre_bin - m;
    geom.q = 2 * m + 1;
    geom.qp = (geom.q + 7) & ~7;
    if (reference) return score_map_reference(sg, geom, lo, hi, map);
    if (sg->abs_metric) return score_map_abs(geom, sg->pairs, lo, hi, map);
    if (sg->pairs < OPERA_PAIRS) return score_map_reference(sg, geom, lo, hi, map);
    return score_map_opera(geom, lo, hi, map);
}

// ---------------------------------------------------------------------------
// Candidate search

int kv_find_candidates(const kv_spectrogram *sg, double t_min_s, double t_max_s, double tol_hz,
                       double outside_frac, double threshold_sigma, int max_out,
                       kv_candidate *out, double *median_out, double *sigma_out) {
    if (!sg_has_cells(sg) || (max_out > 0 && !out)) return -1;
    const int64_t g = sg->steps_per_chip, C = sg->frame_chips, B = sg->centre_bin;

    // Start range: a frame may reach a positions beyond either end of the data.
    const double ofc = clampd(outside_frac, 0.0, 0.5, 0.0);
    const int64_t a = (int64_t)std::floor(ofc * (double)C) * g;
    const int64_t d = g * (C - 1);
    if (std::isnan(t_min_s) || std::isnan(t_max_s)) return 0;
    const double lo_d = std::max(-(double)a, std::ceil(t_min_s * sg->rate / sg->hop));
    const double hi_d = std::min((double)(sg->positions - 1 - d + a),
                                 std::floor(sg->rate * t_max_s / sg->hop));
    if (!(hi_d >= lo_d)) return 0;
    const int lo = (int)lo_d, hi = (int)hi_d;

    // Band: 2m + 1 bins about 0 Hz; a negative tolerance searches 0 Hz only.
    const int m = (int)clampd(std::floor(tol_hz / sg->bin_hz), 0.0, (double)B, 0.0);
    const int Q = 2 * m + 1;
    const int64_t rows = (int64_t)hi - lo + 1;
    const int64_t N = rows * Q;
    auto map = alloc_uninit<float>((size_t)N); // every cell is written by the map
    if (!map) return -1;
    if (kv_score_map(sg, lo, hi, m, 0, map.get()) != 0) return -1;

    // Robust statistics over at most 200000 evenly spread cells.
    const int S = (int)std::min<int64_t>(N, 200000);
    auto samp = alloc_uninit<float>((size_t)S), scratch = alloc_uninit<float>((size_t)S);
    if (!samp || !scratch) return -1;
    for (int j = 0; j < S; j++)
        samp[j] = map[(size_t)((double)j * (double)N / (double)S)];
    const float median = median_of(samp.get(), S, scratch.get());
    for (int j = 0; j < S; j++) samp[j] = std::fabs(samp[j] - median);
    const float mad = median_of(samp.get(), S, scratch.get());
    double sigma = (double)mad * 1.4826;
    if (!(sigma > 0.0)) sigma = 1e-9;
    if (median_out) *median_out = median;
    if (sigma_out) *sigma_out = sigma;
    samp.reset();
    scratch.reset();

    // Peaks: cells at or above the threshold with no strictly greater neighbour.
    const float thr = (float)(threshold_sigma * sigma + median);
    size_t cap = 256, count = 0;
    auto list = kv_alloc<kv_candidate>(cap);
    if (!list) return -1;
    const float *mp = map.get();
    for (int64_t r = 0; r < rows; r++) {
        for (int k = 0; k < Q; k++) {
            const float v = mp[r * Q + k];
            if (!(v >= thr)) continue;
            bool peak = true;
            for (int64_t dr = -1; dr <= 1 && peak; dr++) {
                if (r + dr < 0 || r + dr >= rows) continue;
                for (int dk = -1; dk <= 1; dk++) {
                    if ((dr == 0 && dk == 0) || k + dk < 0 || k + dk >= Q) continue;
                    if (mp[(r + dr) * Q + k + dk] > v) {
                        peak = false;
                        break;
                    }
                }
            }
            if (!peak) continue;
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
    map.reset();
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

// ---------------------------------------------------------------------------
// Chip energies

// Four chips' DFTs with interleaved rotating phasors, so that the four
// multiplication chains run side by side. Each chip's arithmetic is the same as
// alone: the phasor starts at 1 + 0j and is multiplied by (wr, wi) per sample.
static void chip_dft4(const fftw_complex *const x[4], const double wr[4], const double wi[4],
                      int L, double power[4]) {
    double pr[4] = {1.0, 1.0, 1.0, 1.0}, pi[4] = {0.0, 0.0, 0.0, 0.0};
    double ar[4] = {0.0, 0.0, 0.0, 0.0}, ai[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < L; k++) {
        for (int v = 0; v < 4; v++) {
            const double xr = x[v][k][0], xi = x[v][k][1];
            ar[v] += xr * pr[v] - xi * pi[v];
            ai[v] += xr * pi[v] + xi * pr[v];
            const double nr = pr[v] * wr[v] - pi[v] * wi[v];
            const double ni = pr[v] * wi[v] + pi[v] * wr[v];
            pr[v] = nr;
            pi[v] = ni;
        }
    }
    for (int v = 0; v < 4; v++) power[v] = ar[v] * ar[v] + ai[v] * ai[v];
}

// Frame centre in seconds: (start + chips * L / 2) / rate, the halving in integers.
static double frame_mid(int64_t start, int64_t chips, int64_t L, double rate) {
    return (double)(start + chips * L / 2) / rate;
}

// Four chips' DFTs at one frequency against a shared phasor table (the same
// values each chip's own rotating phasor would take).
static void chip_dot4(const fftw_complex *const x[4], const double *tab, int L, double power[4]) {
    double ar[4] = {0.0, 0.0, 0.0, 0.0}, ai[4] = {0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < L; k++) {
        const double tr = tab[2 * k], ti = tab[2 * k + 1];
        for (int v = 0; v < 4; v++) {
            const double xr = x[v][k][0], xi = x[v][k][1];
            ar[v] += xr * tr - xi * ti;
            ai[v] += xr * ti + xi * tr;
        }
    }
    for (int v = 0; v < 4; v++) power[v] = ar[v] * ar[v] + ai[v] * ai[v];
}

int kv_chip_energies(const kv_baseband *bb, int chip_samples, int chips, int start, double df_hz,
                     double drift, float *energy) {
    if (!energy || chips <= 0) return 0;
    if (!bb || !bb->samples || chip_samples < 1 || !(bb->rate > 0.0)) {
        for (int c = 0; c < chips; c++) energy[c] = -1.0f;
        return 0;
    }
    const int64_t L = chip_samples, count = bb->count;
    const double rate = bb->rate;
    const double t_mid = frame_mid(start, chips, L, rate);

    // Without drift every chip has the frequency df_hz: one phasor table serves all.
    double small[2 * 256];
    std::unique_ptr<double[]> big;
    const double *tab = nullptr;
    if (drift == 0.0) {
        double *t = small;
        if (L > 256) {
            big = alloc_uninit<double>(2 * (size_t)L);
            t = big.get();
        }
        if (t) {
            const double th = -TWO_PI * df_hz / rate, wr = std::cos(th), wi = std::sin(th);
            double pr = 1.0, pi = 0.0;
            for (int64_t k = 0; k < L; k++) {
                t[2 * k] = pr;
                t[2 * k + 1] = pi;
                const double nr = pr * wr - pi * wi, ni = pr * wi + pi * wr;
                pr = nr;
                pi = ni;
            }
            tab = t;
        }
    }

    const fftw_complex *x[4];
    double wr[4], wi[4], power[4];
    int idx[4], pending = 0, measured = 0;
    double last_f = 0.0, last_wr = 1.0, last_wi = 0.0;
    bool have_last = false;
    auto run = [&]() {
        for (int v = pending; v < 4; v++) { // spare lanes repeat the first chip
            x[v] = x[0];
            wr[v] = wr[0];
            wi[v] = wi[0];
        }
        if (tab)
            chip_dot4(x, tab, (int)L, power);
        else
            chip_dft4(x, wr, wi, (int)L, power);
        for (int v = 0; v < pending; v++) energy[idx[v]] = (float)power[v];
        pending = 0;
    };
    for (int c = 0; c < chips; c++) {
        const int64_t s = (int64_t)start + (int64_t)c * L;
        if (s < 0 || s + L > count) {
            energy[c] = -1.0f;
            continue;
        }
        if (!tab) {
            const double fc = df_hz + drift * ((double)(s + L / 2) / rate - t_mid);
            if (!have_last || fc != last_f) {
                const double th = -TWO_PI * fc / rate;
                last_wr = std::cos(th);
                last_wi = std::sin(th);
                last_f = fc;
                have_last = true;
            }
        }
        x[pending] = bb->samples.get() + s;
        wr[pending] = last_wr;
        wi[pending] = last_wi;
        idx[pending++] = c;
        measured++;
        if (pending == 4) run();
    }
    if (pending > 0) run();
    return measured;
}

// Frame geometry the measuring functions rely on.
static bool sg_has_frame(const kv_spectrogram *sg) {
    return sg && sg->chip_samples >= 1 && sg->pairs >= 1 && sg->pairs <= MAX_PAIRS &&
           sg->frame_chips == 2 * sg->pairs + 1 && sg->bin_hz > 0.0 && sg->spread_bins >= 0 &&
           sg->chip_seconds > 0.0;
}

int kv_chip_energies_sp(const kv_baseband *bb, const kv_spectrogram *sg, int start,
                        double df_hz, double drift, float *energy) {
    if (!energy || !sg_has_frame(sg)) return 0;
    const int u = sg->spread_bins, C = sg->frame_chips, L = sg->chip_samples;
    if (u == 0) return kv_chip_energies(bb, L, C, start, df_hz, drift, energy);
    const int n = kv_chip_energies(bb, L, C, start, df_hz - u * sg->bin_hz, drift, energy);
    float more[MAX_CHIPS];
    for (int i = 1 - u; i <= u; i++) {
        kv_chip_energies(bb, L, C, start, df_hz + i * sg->bin_hz, drift, more);
        for (int c = 0; c < C; c++)
            if (energy[c] >= 0.0f) energy[c] += more[c];
    }
    return n;
}

// Soft value of pair i: (second chip - first chip) / noise * rescale; 0 when a
// chip of the pair lies outside the data.
static void energies_to_soft(const float *energy, int pairs, double noise, double rescale,
                             float *soft) {
    for (int i = 0; i < pairs; i++) {
        const float e1 = energy[2 * i + 1], e2 = energy[2 * i + 2];
        soft[i] = (e1 < 0.0f || e2 < 0.0f) ? 0.0f : (float)((double)(e2 - e1) / noise * rescale);
    }
}

// Frame metric: sum of |soft| for KAVEL frames, the best OPERA frame otherwise.
static double frame_metric(const kv_spectrogram *sg, const float *soft) {
    if (sg->abs_metric) {
        double m = 0.0;
        for (int i = 0; i < sg->pairs; i++) m += std::fabs((double)soft[i]);
        return m;
    }
    return kvc_frame_metric(soft);
}

// Chips a frame needs inside the data: ceil((1 - outside_frac) * chips), within
// 0 ... chips (NaN: all chips).
static int min_chips_for(double outside_frac, int chips) {
    const double v = std::ceil((1.0 - outside_frac) * chips);
    return (int)clampd(v, 0.0, (double)chips, (double)chips);
}

// Measures one hypothesis and keeps it in best when its metric is strictly higher.
static void try_hyp(const kv_baseband *bb, const kv_spectrogram *sg, int64_t start,
                    double df_hz, double drift, int min_chips, kv_hypothesis *best) {
    if (start < INT32_MIN || start > INT32_MAX) return;
    const double noise = kv_noise_at(sg, df_hz);
    float energy[MAX_CHIPS];
    const int n = kv_chip_energies_sp(bb, sg, (int)start, df_hz, drift, energy);
    if (n < min_chips) return;
    float soft[MAX_PAIRS] = {};
    energies_to_soft(energy, sg->pairs, noise, sg->noise_rescale, soft);
    const double metric = frame_metric(sg, soft);
    if (!(metric > best->metric)) return;
    best->start = (int32_t)start;
    best->df_hz = df_hz;
    best->drift = drift;
    best->metric = metric;
    best->noise = noise;
    best->chips_valid = n;
    best->noise_rescale = sg->noise_rescale;
    best->spread_gain = sg->spread_gain;
    best->chips = sg->frame_chips;
    std::memcpy(best->energy, energy, (size_t)sg->frame_chips * sizeof(float));
    std::memcpy(best->soft, soft, (size_t)sg->pairs * sizeof(float));
}

int kv_refine(const kv_baseband *bb, const kv_spectrogram *sg, const kv_candidate *cand,
              double drift_max, double outside_frac, kv_hypothesis *out) {
    if (!bb || !cand || !out || !sg_has_frame(sg) || sg->hop < 1) return -1;
    const int h = sg->hop;
    const double bw = sg->bin_hz;
    const int min_chips = min_chips_for(outside_frac, sg->frame_chips);
    kv_hypothesis best{};
    best.metric = -1e300;

    // Stage 1: +-1 position in quarter positions, +-1 bin in quarter bins.
    const int c = h > 3 ? h / 4 : 1;
    const int64_t centre = (int64_t)cand->position * h;
    for (int d = -h; d <= h; d += c)
        for (int j = -4; j <= 4; j++)
            try_hyp(bb, sg, centre + d, cand->df_hz + j * bw * 0.25, 0.0, min_chips, &best);
    if (best.metric <= -1e299) return -1;

    // Stage 2: drift in steps of half a bin over the frame, at most 12 each side.
    if (drift_max > 0.0) {
        const double T = sg->frame_chips * sg->chip_seconds;
        double step = 0.5 * bw / T;
        const double nd = std::ceil(drift_max / step);
        int n;
        if (nd > 12.0) {
            n = 12;
            step = drift_max / 12.0;
        } else {
            n = (int)nd;
        }
        const int64_t s1 = best.start;
        const double f1 = best.df_hz;
        for (int k = -n; k <= n; k++) {
            if (k == 0) continue;
            for (int j = -2; j <= 2; j++)
                try_hyp(bb, sg, s1, f1 + j * bw * 0.25, k * step, min_chips, &best);
        }
    }

    // Stage 3: a quarter of the coarse step in time, sixteenths of a bin.
    const int e = c > 3 ? c / 4 : 1;
    const int64_t s2 = best.start;
    const double f2 = best.df_hz, r2 = best.drift;
    for (int d = -c; d <= c; d += e)
        for (int j = -2; j <= 2; j++)
            try_hyp(bb, sg, s2 + d, f2 + j * bw * 0.0625, r2, min_chips, &best);
    *out = best;
    return 0;
}

int kv_fit_shift(const kv_baseband *bb, const kv_spectrogram *sg, const kv_hypothesis *in,
                 int shift_chips, double outside_frac, kv_hypothesis *out) {
    if (!bb || !in || !out || !sg_has_frame(sg)) return -1;
    const int64_t start = (int64_t)in->start + (int64_t)shift_chips * sg->chip_samples;
    if (start < INT32_MIN || start > INT32_MAX) return -1;
    const kv_hypothesis base = *in; // out may be in
    *out = base;
    out->start = (int32_t)start;
    out->chips_valid =
        kv_chip_energies_sp(bb, sg, out->start, base.df_hz, base.drift, out->energy);
    if (out->chips_valid < min_chips_for(outside_frac, sg->frame_chips)) return -1;
    energies_to_soft(out->energy, sg->pairs, base.noise, sg->noise_rescale, out->soft);
    out->metric = frame_metric(sg, out->soft);
    return 0;
}

// ---------------------------------------------------------------------------
// SNR

// Power ratio per chip DFT to dB in 2500 Hz, floored at a ratio of 1e-4.
static double ratio_to_db(double r, double chip_seconds) {
    return 10.0 * std::log10(std::max(1e-4, r) / (2500.0 * chip_seconds));
}

double kv_estimate_snr(const kv_hypothesis *h, const unsigned char *on, double chip_seconds) {
    if (!h || !on || !(chip_seconds > 0.0) || !std::isfinite(chip_seconds)) return -99.0;
    const int chips = std::min(h->chips, MAX_CHIPS);
    if (chips <= 0) return -99.0;
    double son = 0.0, soff = 0.0;
    int non = 0, noff = 0;
    for (int i = 0; i < chips; i++) {
        if (h->energy[i] < 0.0f) continue;
        if (on[i]) {
            son += h->energy[i];
            non++;
        } else {
            soff += h->energy[i];
            noff++;
        }
    }
    if (non == 0 || noff == 0) return -99.0;
    const double moff = soff / noff;
    if (!(moff > 0.0)) return -99.0; // no noise to compare with
    double r = (son / non - moff) / moff;
    if (h->spread_gain > 0.0) r *= h->spread_gain;
    return ratio_to_db(r, chip_seconds);
}

// Carrier-on SNR with the noise measured inside the keyed carrier: over windows
// from mid-chip to mid-chip of two ON chips, the tone is fitted and removed and
// the FFT bins more than 15 bins from it give the noise (median / ln 2).
double kv_estimate_snr_bb(const kv_baseband *bb, const kv_spectrogram *sg,
                          const kv_hypothesis *h, const unsigned char *on, double chip_seconds) {
    if (!h || !on || !(chip_seconds > 0.0) || !std::isfinite(chip_seconds)) return -99.0;
    if (!bb || !bb->samples || !sg || !(bb->rate > 0.0))
        return kv_estimate_snr(h, on, chip_seconds);
    const int L = sg->chip_samples;
    if (sg->spread_bins != 0 || L <= 15) return kv_estimate_snr(h, on, chip_seconds);
    const int chips = std::min(h->chips, MAX_CHIPS);
    double son = 0.0;
    int non = 0;
    for (int i = 0; i < chips; i++)
        if (h->energy[i] >= 0.0f && on[i]) {
            son += h->energy[i];
            non++;
        }
    if (non == 0) return -99.0;
    const double mean_on = son / non;

    auto powers = kv_alloc<float>((size_t)L * (size_t)non);
    kv_cbuf y = kv_cbuf_alloc((size_t)L), yf = kv_cbuf_alloc((size_t)L);
    auto ph = kv_alloc<double>(2 * (size_t)L);
    if (!powers || !y || !yf || !ph) return kv_estimate_snr(h, on, chip_seconds);
    fftw_plan plan = fftw_plan_dft_1d(L, y.get(), yf.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    if (!plan) return kv_estimate_snr(h, on, chip_seconds);
    if (chips == 1) {
        fftw_destroy_plan(plan);
        return kv_estimate_snr(h, on, chip_seconds);
    }
    const double rate = bb->rate;
    const double t_mid = frame_mid(h->start, chips, L, rate);
    const int64_t count = bb->count;
    size_t np = 0;
    for (int k = 1; k < chips; k++) {
        if (!on[k - 1] || !on[k] || h->energy[k - 1] < 0.0f || h->energy[k] < 0.0f) continue;
        const int64_t w = (int64_t)h->start + (int64_t)(k - 1) * L + L / 2;
        if (w < 0 || w + L > count) continue;
        const fftw_complex *x = bb->samples.get() + w;
        const double f = h->df_hz + h->drift * ((double)(w + L / 2) / rate - t_mid);
        const double th = -TWO_PI * f / rate, wr = std::cos(th), wi = std::sin(th);
        // Tone amplitude by a DFT at f, keeping the phasors to rebuild the tone.
        double pr = 1.0, pi = 0.0, ar = 0.0, ai = 0.0;
        double *p = ph.get();
        for (int mi = 0; mi < L; mi++) {
            p[2 * mi] = pr;
            p[2 * mi + 1] = pi;
            ar += x[mi][0] * pr - x[mi][1] * pi;
            ai += x[mi][0] * pi + x[mi][1] * pr;
            const double nr = pr * wr - pi * wi, ni = pr * wi + pi * wr;
            pr = nr;
            pi = ni;
        }
        ar /= L;
        ai /= L;
        // Remove a * e^{+j 2 pi f m / rate} (the conjugate phasor).
        for (int mi = 0; mi < L; mi++) {
            const double er = p[2 * mi], ei = -p[2 * mi + 1];
            y[mi][0] = x[mi][0] - (ar * er - ai * ei);
            y[mi][1] = x[mi][1] - (ar * ei + ai * er);
        }
        fftw_execute(plan);
        const int b = (int)clampd(std::round(f / rate * L), -(double)L, (double)L, 0.0);
        for (int q = 0; q < L; q++) {
            int D = (q - b) % L;
            if (D < 0) D += L;
            const int dist = D <= L / 2 ? D : L - D;
            if (dist > 15)
                powers[np++] = (float)(yf[q][0] * yf[q][0] + yf[q][1] * yf[q][1]);
        }
    }
    fftw_destroy_plan(plan);
    if (np < 200) return kv_estimate_snr(h, on, chip_seconds);
    std::qsort(powers.get(), np, sizeof(float), cmp_float);
    const double noise = powers[np / 2] / LN2_D;
    if (!(noise > 0.0)) return kv_estimate_snr(h, on, chip_seconds);
    return ratio_to_db((mean_on - noise) / noise, chip_seconds);
}
