// Wideband scan: windows one chip long, stepped by a quarter window, are
// transformed (2W points, W samples and W zeros); in every bin the mean
// window-to-window power jump over a run of windows, in noise units, marks an
// on-off keyed carrier. Steady carriers jump little, noise jumps about its mean.
#include "core/kvscan.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/kverr.h"
#include "core/kvfft.h"
#include "core/kvmem.h"
#include "core/kvstat.h"

namespace {

// Window, step, window count and the scanned FFT bins lo ... hi (negative
// bins are the upper half of the transform, I/Q input only).
struct scan_geom {
    int64_t W = 0;
    double h = 0;
    int64_t K = 0;
    int64_t nfft = 0;
    int64_t lo = 0, hi = 0, B = 0;
    double w = 0;
};

// One forward plan of 2W points and its buffers, released on every exit.
struct window_fft {
    kv_cbuf in, out;
    kv_fft_plan plan;
};

// Sliding sums of one run of jumps in one bin and phase.
struct run_sums {
    double sj = 0, s1 = 0, s2 = 0;
};

// Which windows of a phase are used and how long its run is.
struct phase_run {
    int64_t N = 0;   // windows in the phase
    int64_t R = 0;   // jumps per run
    bool active = false;
};

// a * b, or false when it does not fit a size_t.
inline bool mul_size(size_t a, size_t b, size_t *r) {
    if (a != 0 && b > SIZE_MAX / a) return false;
    *r = a * b;
    return true;
}

}  // namespace

// Hits by descending z.
static int cmp_hit(const void *a, const void *b) {
    double x = static_cast<const kv_scan_hit *>(a)->z, y = static_cast<const kv_scan_hit *>(b)->z;
    return (y > x) - (x > y);
}

// Window length, step, window count and band in bins; -1 when the window is
// 7 samples or less, fewer than 32 windows fit, or fewer than 5 bins remain.
static int scan_geometry(int n, int rate, double window_s, double f_lo, double f_hi, bool iq,
                         scan_geom *g) {
    if (n <= 0 || rate <= 0) return -1;
    double wd = window_s * rate;
    if (!(wd >= 7.5) || !(wd <= (double)n)) return -1;  // NaN fails here too
    g->W = std::lround(wd);
    g->h = wd * 0.25;
    g->K = (int64_t)std::floor((double)(n - g->W) / g->h) + 1;
    if (g->K <= 31) return -1;
    g->nfft = 2 * g->W;
    if (g->nfft > INT_MAX) return -1;
    g->w = (double)rate / (double)g->nfft;
    if (std::isnan(f_lo) || std::isnan(f_hi)) return -1;
    double lo = std::ceil(f_lo / g->w), hi = std::floor(f_hi / g->w);
    lo = std::max(lo, iq ? 1.0 - (double)g->W : 1.0);
    hi = std::min(hi, (double)(g->W - 1));
    if (!(hi - lo + 1.0 > 4.0)) return -1;  // also an infinite or inverted band
    g->lo = (int64_t)lo;
    g->hi = (int64_t)hi;
    g->B = g->hi - g->lo + 1;
    return 0;
}

static bool fft_open(window_fft *f, const scan_geom &g) {
    f->in = kv_cbuf_alloc((size_t)g.nfft);
    f->out = kv_cbuf_alloc((size_t)g.nfft);
    if (!f->in || !f->out) return false;
    f->plan = kv_fft_plan::dft((int)g.nfft, f->in.get(), f->out.get(), FFTW_FORWARD);
    if (!f->plan) return false;
    for (int64_t m = 0; m < g.nfft; m++) f->in[m][0] = f->in[m][1] = 0.0;
    return true;
}

// Power of the scanned bins of window i, unwindowed, as floats into row[0 ... B-1].
static void window_power(const scan_geom &g, window_fft &f, const double *x, const double *q,
                         int n, int64_t i, float *row) {
    int64_t s = std::lround((double)i * g.h);
    s = std::clamp<int64_t>(s, 0, n - g.W);
    fftw_complex *in = f.in.get();
    for (int64_t m = 0; m < g.W; m++) {
        in[m][0] = x[s + m];
        in[m][1] = q ? q[s + m] : 0.0;
    }
    f.plan.execute();
    const fftw_complex *out = f.out.get();
    for (int64_t k = g.lo; k <= g.hi; k++) {
        const fftw_complex &c = out[k < 0 ? k + g.nfft : k];
        double p = c[0] * c[0] + c[1] * c[1];
        row[k - g.lo] = p > FLT_MAX ? INFINITY : (float)p;
    }
}

// Noise per bin: the 33-bin median across frequency of the per-bin levels.
static void smooth_levels(const float *level, int64_t B, float *noise, bool by_sort) {
    float tmp[33];
    for (int64_t j = 0; j < B; j++) {
        int64_t a = std::max<int64_t>(0, j - 16), b = std::min<int64_t>(j + 16, B - 1);
        size_t m = 0;
        for (int64_t t = a; t <= b; t++) tmp[m++] = level[t];
        float v = kv_median_upper(tmp, m, by_sort);
        noise[j] = v <= 0.0f ? 1e-30f : v;
    }
}

// Shows window i (power row) to the tap when it starts a chip.
static void show_window(const kv_tap *tap, const scan_geom &g, int n, int rate, int64_t i,
                        const float *row, const float *noise) {
    if (!tap || !tap->scan_window || i % 4 != 0) return;
    kv_scan_look look;
    look.power = row;
    look.noise = noise;
    look.bins = g.B;
    look.lo_bin = g.lo;
    look.bin_hz = g.w;
    const int64_t s = std::clamp<int64_t>(std::lround((double)i * g.h), 0, n - g.W);
    look.t_s = (double)s / rate + tap->t_offset_s;
    look.window_s = (double)g.W / rate;
    tap->scan_window(tap->ctx, &look);
}

static phase_run plan_phase(int64_t K, int run_jumps, int p) {
    phase_run r;
    int64_t r0 = std::max(run_jumps, 16);
    r.N = (K - 1 + 4 - p) / 4;
    if (r0 < r.N) {
        r.R = r0;
        r.active = true;
    } else {
        r.R = r.N - 1;
        r.active = r.N - 1 > 15;
    }
    return r;
}

// Step o of a phase's sliding run in one bin: adds the jump cur -> next and
// the power cur, drops step o - R (old -> old_next) once the run is full, and
// raises best when the full run qualifies as keyed.
static inline void run_step(run_sums &st, float cur, float next, float old, float old_next,
                            float nz, int64_t o, int64_t R, double cv_min, double &best) {
    float jmp = std::fabs(next - cur) / nz;
    float a = cur / nz;
    st.sj += jmp;
    st.s1 += a;
    st.s2 += (double)a * a;
    if (o >= R) {
        float jo = std::fabs(old_next - old) / nz;
        float ao = old / nz;
        st.sj -= jo;
        st.s1 -= ao;
        st.s2 -= (double)ao * ao;
    }
    if (o < R - 1) return;
    double v = st.sj / (double)R;
    if (!(v > best) || !(st.sj >= 0.7 * st.s1)) return;
    if (cv_min > 0) {
        double mean = st.s1 / (double)R;
        if (!(mean > 0)) return;
        if (!((st.s2 / (double)R - mean * mean) / (mean * mean) >= cv_min)) return;
    } else if (std::isnan(cv_min)) {
        return;
    }
    best = v;
}

// Jump statistic from the whole power map (K x B floats): the plain path, and
// the path taken while the noise level reads every window or every other one.
static int stats_from_map(const scan_geom &g, const double *x, const double *q, int n,
                          int rate, int run_jumps, double cv_min, bool by_sort, float *stat,
                          const kv_tap *tap) {
    const int64_t K = g.K, B = g.B;
    size_t cells;
    if (!mul_size((size_t)K, (size_t)B, &cells)) return KV_ERR_MEMORY;
    auto map = kv_alloc<float>(cells);
    auto level = kv_alloc<float>((size_t)B);
    auto noise = kv_alloc<float>((size_t)B);
    auto best = kv_alloc<double>((size_t)B);
    auto sums = kv_alloc<run_sums>((size_t)B);
    if (!map || !level || !noise || !best || !sums) return KV_ERR_MEMORY;
    {
        window_fft f;
        if (!fft_open(&f, g)) return KV_ERR_MEMORY;
        for (int64_t i = 0; i < K; i++) window_power(g, f, x, q, n, i, map.get() + i * B);
    }
    const int64_t d = K > 2000 ? K / 2000 : 1;
    const size_t cnt = (size_t)((K - 1) / d + 1);
    auto col = kv_alloc<float>(cnt);
    if (!col) return KV_ERR_MEMORY;
    for (int64_t j = 0; j < B; j++) {
        for (size_t r = 0; r < cnt; r++) col[r] = map[(int64_t)r * d * B + j];
        level[j] = kv_median_upper(col.get(), cnt, by_sort) / KV_LN2_F;
    }
    smooth_levels(level.get(), B, noise.get(), by_sort);
    for (int64_t i = 0; tap && i < K; i += 4) show_window(tap, g, n, rate, i, map.get() + i * B, noise.get());
    for (int p = 0; p < 4; p++) {
        phase_run ph = plan_phase(K, run_jumps, p);
        if (!ph.active) continue;
        for (int64_t j = 0; j < B; j++) sums[j] = run_sums{};
        for (int64_t o = 0; o + 1 < ph.N; o++) {
            const float *cur = map.get() + (p + 4 * o) * B;
            const float *next = cur + 4 * B;
            const float *old = o >= ph.R ? map.get() + (p + 4 * (o - ph.R)) * B : cur;
            const float *old_next = old + (o >= ph.R ? 4 * B : 0);
            for (int64_t j = 0; j < B; j++)
                run_step(sums[j], cur[j], next[j], old[j], old_next[j], noise[j], o, ph.R, cv_min,
                         best[j]);
        }
    }
    for (int64_t j = 0; j < B; j++) stat[j] = (float)best[j];
    return 0;
}

// Same statistic in two passes without the map: first the decimated windows
// that set the noise level, then every window once, each phase keeping only
// the last R + 2 window powers per bin for its sliding run.
static int stats_streamed(const scan_geom &g, const double *x, const double *q, int n,
                          int rate, int run_jumps, double cv_min, float *stat, const kv_tap *tap) {
    const int64_t K = g.K, B = g.B;
    const int64_t d = K / 2000;  // at least 2 here
    const size_t cnt = (size_t)((K - 1) / d + 1);
    auto level = kv_alloc<float>((size_t)B);
    auto noise = kv_alloc<float>((size_t)B);
    auto best = kv_alloc<double>((size_t)B);
    if (!level || !noise || !best) return KV_ERR_MEMORY;
    window_fft f;
    if (!fft_open(&f, g)) return KV_ERR_MEMORY;
    {
        size_t cells;
        if (!mul_size(cnt, (size_t)B, &cells)) return KV_ERR_MEMORY;
        auto rows = kv_alloc<float>(cells);
        constexpr int64_t GB = 16;  // bins gathered per sweep over the rows
        size_t tcells;
        if (!mul_size(cnt, (size_t)GB, &tcells)) return KV_ERR_MEMORY;
        auto col = kv_alloc<float>(tcells);
        if (!rows || !col) return KV_ERR_MEMORY;
        for (size_t r = 0; r < cnt; r++)
            window_power(g, f, x, q, n, (int64_t)r * d, rows.get() + r * (size_t)B);
        for (int64_t j0 = 0; j0 < B; j0 += GB) {
            int64_t nb = std::min(GB, B - j0);
            for (size_t r = 0; r < cnt; r++) {
                const float *row = rows.get() + r * (size_t)B + j0;
                for (int64_t t = 0; t < nb; t++) col[t * cnt + r] = row[t];
            }
            for (int64_t t = 0; t < nb; t++)
                level[j0 + t] = kv_median_upper(col.get() + t * cnt, cnt, false) / KV_LN2_F;
        }
    }
    smooth_levels(level.get(), B, noise.get(), false);

    phase_run ph[4];
    std::unique_ptr<float[]> ring[4];
    std::unique_ptr<run_sums[]> sums[4];
    for (int p = 0; p < 4; p++) {
        ph[p] = plan_phase(K, run_jumps, p);
        if (!ph[p].active) continue;
        size_t cells;
        if (!mul_size((size_t)ph[p].R + 2, (size_t)B, &cells)) return KV_ERR_MEMORY;
        ring[p] = kv_alloc<float>(cells);
        sums[p] = kv_alloc<run_sums>((size_t)B);
        if (!ring[p] || !sums[p]) return KV_ERR_MEMORY;
    }
    for (int64_t i = 0; i < K; i++) {
        const int p = (int)(i % 4);
        if (!ph[p].active) continue;
        const int64_t o = i / 4, R = ph[p].R, L = R + 2;
        float *base = ring[p].get();
        window_power(g, f, x, q, n, i, base + (o % L) * B);
        show_window(tap, g, n, rate, i, base + (o % L) * B, noise.get());
        if (o == 0) continue;
        const int64_t s = o - 1;  // the step that this window completes
        const float *cur = base + (s % L) * B;
        const float *next = base + (o % L) * B;
        const float *old = s >= R ? base + ((s - R) % L) * B : cur;
        const float *old_next = s >= R ? base + ((s - R + 1) % L) * B : cur;
        run_sums *st = sums[p].get();
        for (int64_t j = 0; j < B; j++)
            run_step(st[j], cur[j], next[j], old[j], old_next[j], noise[j], s, R, cv_min, best[j]);
    }
    for (int64_t j = 0; j < B; j++) stat[j] = (float)best[j];
    return 0;
}

static int scan_impl(const double *x, const double *q, int n, int rate, double window_s,
                     double f_lo, double f_hi, double threshold_sigma, double merge_hz,
                     int max_hits, kv_scan_hit *out, int *bins_out, int run_jumps, double cv_min,
                     int diagnostics, bool reference, const kv_tap *tap) {
    if (!x || (max_hits > 0 && !out)) return -1;
    scan_geom g;
    if (scan_geometry(n, rate, window_s, f_lo, f_hi, q != nullptr, &g) != 0) return -1;
    if (g.B > INT_MAX) return -1;
    if (bins_out) *bins_out = (int)g.B;
    const int64_t B = g.B;

    auto stat = kv_alloc<float>((size_t)B);
    if (!stat) return KV_ERR_MEMORY;
    int rc = (reference || g.K < 4000)
                 ? stats_from_map(g, x, q, n, rate, run_jumps, cv_min, reference, stat.get(), tap)
                 : stats_streamed(g, x, q, n, rate, run_jumps, cv_min, stat.get(), tap);
    if (rc != 0) return rc;

    return kv_scan_pick(stat.get(), (int)B, (long)g.lo, g.w, threshold_sigma, merge_hz,
                        max_hits, out, diagnostics ? (long)g.K : -1);
}

int kv_scan_pick(const float *stat, int B, long lo_bin, double bin_hz, double threshold_sigma,
                 double merge_hz, int max_hits, kv_scan_hit *out, long diag_windows) {
    if (!stat || B < 2 || (max_hits > 0 && !out)) return -1;
    auto sorted = kv_alloc<float>((size_t)B);
    auto hits = kv_alloc<kv_scan_hit>((size_t)B);
    if (!sorted || !hits) return KV_ERR_MEMORY;
    std::copy(stat, stat + B, sorted.get());
    qsort(sorted.get(), (size_t)B, sizeof(float), kv_cmp_float);
    const float median = sorted[B / 2];
    for (int j = 0; j < B; j++) sorted[j] = std::fabs(stat[j] - median);
    qsort(sorted.get(), (size_t)B, sizeof(float), kv_cmp_float);
    const double sigma = kv_mad_sigma(sorted[B / 2]);

    if (diag_windows >= 0)
        fprintf(stderr,
                "Scan: %ld bins of %.2f Hz from %.0f to %.0f Hz, %ld windows; jump statistic "
                "median %.3f, sigma %.4f\n",
                (long)B, bin_hz, (double)lo_bin * bin_hz, (double)(lo_bin + B - 1) * bin_hz, diag_windows, (double)median,
                sigma);

    // Local maxima above the threshold; a plateau counts once, at its right-hand end.
    int nh = 0;
    for (int j = 0; j < B; j++) {
        double z = ((double)stat[j] - median) / sigma;
        if (!(z >= threshold_sigma)) continue;
        bool peak = j == 0 ? stat[0] > stat[1]
                           : stat[j] >= stat[j - 1] && (j == B - 1 || stat[j] > stat[j + 1]);
        if (peak) hits[nh++] = kv_scan_hit{(double)(lo_bin + j) * bin_hz, z};
    }
    if (max_hits < 1 || nh == 0) return 0;
    // Strongest first; a hit closer than merge_hz to one already kept is dropped.
    qsort(hits.get(), (size_t)nh, sizeof(kv_scan_hit), cmp_hit);
    int nout = 0;
    for (int t = 0; t < nh && nout < max_hits; t++) {
        bool apart = true;
        for (int u = 0; u < nout && apart; u++)
            apart = std::fabs(hits[t].freq_hz - out[u].freq_hz) >= merge_hz;
        if (apart) out[nout++] = hits[t];
    }
    return nout;
}

int kv_scan_w(const double *x, const double *q, int n, int rate, double window_s, double f_lo,
              double f_hi, double threshold_sigma, double merge_hz, int max_hits,
              kv_scan_hit *out, int *bins_out, int run_jumps, double cv_min, int diagnostics) {
    return scan_impl(x, q, n, rate, window_s, f_lo, f_hi, threshold_sigma, merge_hz, max_hits,
                     out, bins_out, run_jumps, cv_min, diagnostics, false, nullptr);
}

int kv_scan_w_ref(const double *x, const double *q, int n, int rate, double window_s,
                  double f_lo, double f_hi, double threshold_sigma, double merge_hz, int max_hits,
                  kv_scan_hit *out, int *bins_out, int run_jumps, double cv_min) {
    return scan_impl(x, q, n, rate, window_s, f_lo, f_hi, threshold_sigma, merge_hz, max_hits,
                     out, bins_out, run_jumps, cv_min, 0, true, nullptr);
}

int kv_scan(const double *x, const double *q, int n, int rate, double window_s, double f_lo,
            double f_hi, double threshold_sigma, double merge_hz, int max_hits, kv_scan_hit *out,
            int *bins_out, int diagnostics) {
    return kv_scan_tapped(x, q, n, rate, window_s, f_lo, f_hi, threshold_sigma, merge_hz,
                          max_hits, out, bins_out, diagnostics, nullptr);
}

int kv_scan_tapped(const double *x, const double *q, int n, int rate, double window_s,
                   double f_lo, double f_hi, double threshold_sigma, double merge_hz,
                   int max_hits, kv_scan_hit *out, int *bins_out, int diagnostics,
                   const kv_tap *tap) {
    return scan_impl(x, q, n, rate, window_s, f_lo, f_hi, threshold_sigma, merge_hz, max_hits,
                     out, bins_out, 238, 0.0, diagnostics, false, tap);
}

// ---- The scan of a stream ----

int kv_scan_stream_init(kv_scan_stream *s, int rate, bool iq, double window_s, double f_lo,
                        double f_hi, int run_jumps, int64_t group, int64_t group_rows,
                        int64_t noise_every, int64_t noise_rows) {
    if (!s) return -1;
    *s = kv_scan_stream{};
    if (group < 1 || group_rows < 2 || noise_every < 1 || noise_rows < 1 || group_rows > INT_MAX ||
        noise_rows > INT_MAX)
        return -1;
    // The geometry of a long record; the stream has no end to clamp the last window to.
    const double wd = window_s * rate;
    if (rate <= 0 || !(wd >= 7.5) || !(wd <= 1e7)) return -1;
    scan_geom g;
    if (scan_geometry((int)std::ceil(wd) + (int)(64 * wd), rate, window_s, f_lo, f_hi, iq, &g) != 0 ||
        g.B > INT_MAX)
        return -1;
    s->rate = rate;
    s->iq = iq;
    s->W = g.W;
    s->nfft = g.nfft;
    s->lo = g.lo;
    s->B = g.B;
    s->h = g.h;
    s->w = g.w;
    s->R = std::max(run_jumps, 16);
    s->group = group;
    s->noise_every = noise_every;
    s->group_rows = group_rows;
    s->noise_rows = noise_rows;
    s->ring_n = 2 * g.W + 64;
    const size_t B = (size_t)g.B;
    size_t cells;
    s->rx = kv_alloc<double>((size_t)s->ring_n);
    if (iq) s->rq = kv_alloc<double>((size_t)s->ring_n);
    if (!s->rx || (iq && !s->rq)) return KV_ERR_MEMORY;
    for (int p = 0; p < 4; p++) {
        if (!mul_size((size_t)s->R + 2, B, &cells)) return KV_ERR_MEMORY;
        s->power[p] = kv_alloc_uninit<float>(cells);
        s->sums[p] = kv_alloc<kv_scan_sums>(B);
        if (!s->power[p] || !s->sums[p]) return KV_ERR_MEMORY;
    }
    if (!mul_size((size_t)group_rows, B, &cells)) return KV_ERR_MEMORY;
    s->gmax = kv_alloc_uninit<float>(cells);
    s->gid = kv_alloc_uninit<int64_t>((size_t)group_rows);
    if (!mul_size((size_t)noise_rows, B, &cells)) return KV_ERR_MEMORY;
    s->noise = kv_alloc_uninit<float>(cells);
    s->nid = kv_alloc_uninit<int64_t>((size_t)noise_rows);
    if (!s->gmax || !s->gid || !s->noise || !s->nid) return KV_ERR_MEMORY;
    std::fill(s->gid.get(), s->gid.get() + group_rows, (int64_t)-1);
    std::fill(s->nid.get(), s->nid.get() + noise_rows, (int64_t)-1);
    s->in = kv_cbuf_alloc((size_t)g.nfft);
    s->out = kv_cbuf_alloc((size_t)g.nfft);
    if (!s->in || !s->out) return KV_ERR_MEMORY;
    s->plan = kv_fft_plan::dft((int)g.nfft, s->in.get(), s->out.get(), FFTW_FORWARD);
    if (!s->plan) return KV_ERR_MEMORY;
    for (int64_t m = 0; m < g.nfft; m++) s->in[m][0] = s->in[m][1] = 0.0;
    return 0;
}

namespace {

// Power of the scanned bins of window i (its samples in the ring) into row.
void stream_window_power(kv_scan_stream *s, int64_t i, float *row) {
    const int64_t st = kv_scan_stream_window_start(s, i);
    fftw_complex *in = s->in.get();
    for (int64_t m = 0; m < s->W; m++) {
        const int64_t t = (st + m) % s->ring_n;
        in[m][0] = s->rx[t];
        in[m][1] = s->rq ? s->rq[t] : 0.0;
    }
    s->plan.execute();
    const fftw_complex *out = s->out.get();
    for (int64_t k = s->lo; k < s->lo + s->B; k++) {
        const fftw_complex &c = out[k < 0 ? k + s->nfft : k];
        // Kept finite (and NaN as the largest), so that no run sum is poisoned for good.
        const double p = c[0] * c[0] + c[1] * c[1];
        row[k - s->lo] = p <= FLT_MAX ? (float)p : FLT_MAX;
    }
}

// The sums of bin j's run that ends at step o of phase p, from the kept rows:
// the sliding sums lose their precision once a value far above the rest has
// left them, so they start afresh then.
void resum_bin(kv_scan_stream *s, int p, int64_t o, int64_t j) {
    const int64_t L = s->R + 2, B = s->B;
    const float *base = s->power[p].get();
    kv_scan_sums st;
    for (int64_t u = std::max<int64_t>(0, o - s->R + 1); u <= o; u++) {
        const float cur = base[(u % L) * B + j], next = base[((u + 1) % L) * B + j];
        st.sj += std::fabs(next - cur);
        st.s1 += cur;
    }
    s->sums[p][j] = st;
}

// A free row for the noise row of window i: one that no later scan needs.
// When every row is needed, rows are kept half as often from now on; -1 when
// window i is no longer kept then.
int64_t noise_slot(kv_scan_stream *s, int64_t i) {
    for (int pass = 0; pass < 64; pass++) {
        for (int64_t k = 0; k < s->noise_rows; k++) {
            const int64_t r = (s->noise_cursor + k) % s->noise_rows;
            if (s->nid[r] < s->needed_from) {
                s->noise_cursor = (r + 1) % s->noise_rows;
                return r;
            }
        }
        s->noise_every *= 2;
        for (int64_t r = 0; r < s->noise_rows; r++)
            if (s->nid[r] % s->noise_every != 0) s->nid[r] = -1;
        if (i % s->noise_every != 0) return -1;
    }
    return -1;
}

// Window i is transformed: its row is kept, and the step it completes in its
// phase moves that phase's runs on.
void stream_window(kv_scan_stream *s, int64_t i) {
    const int p = (int)(i % 4);
    const int64_t o = i / 4, R = s->R, L = R + 2, B = s->B;
    float *base = s->power[p].get();
    float *row = base + (o % L) * B;
    stream_window_power(s, i, row);
    if (i % s->noise_every == 0) {
        const int64_t slot = noise_slot(s, i);
        if (slot >= 0) {
            std::copy(row, row + B, s->noise.get() + slot * B);
            s->nid[slot] = i;
        }
    }
    if (o == 0) return;
    const int64_t t = o - 1;  // the step this window completes
    kv_scan_sums *st = s->sums[p].get();
    const float *cur = base + (t % L) * B;
    const float *old = t >= R ? base + ((t - R) % L) * B : nullptr;
    const float *old_next = t >= R ? base + ((t - R + 1) % L) * B : nullptr;
    for (int64_t j = 0; j < B; j++) {
        st[j].sj += std::fabs(row[j] - cur[j]);
        st[j].s1 += cur[j];
        if (!old) continue;
        const float jo = std::fabs(old_next[j] - old[j]);
        st[j].sj -= jo;
        st[j].s1 -= old[j];
        if ((double)old[j] > 1e6 * st[j].s1 || (double)jo > 1e6 * st[j].sj) resum_bin(s, p, t, j);
    }
    if (t < R - 1) return;
    // The run of steps t - R + 1 ... t starts at window p + 4 (t - R + 1).
    const int64_t g = (p + 4 * (t - R + 1)) / s->group;
    const int64_t slot = g % s->group_rows;
    float *gm = s->gmax.get() + slot * B;
    if (s->gid[slot] != g) {
        if (s->gid[slot] > g) return;
        std::fill(gm, gm + B, 0.0f);
        s->gid[slot] = g;
    }
    for (int64_t j = 0; j < B; j++) {
        const double v = st[j].sj;
        if (v > (double)gm[j] && v >= 0.7 * st[j].s1) gm[j] = v > FLT_MAX ? FLT_MAX : (float)v;
    }
}

}  // namespace

namespace {

// First window that starts at or after sample `from`.
int64_t first_window(const kv_scan_stream *s, int64_t from) {
    int64_t i = std::max<int64_t>(0, (int64_t)std::floor((double)from / s->h) - 1);
    while (kv_scan_stream_window_start(s, i) < from) i++;
    return i;
}

}  // namespace

void kv_scan_stream_forget(kv_scan_stream *s, int64_t from) {
    if (s && s->rx && from > 0) s->needed_from = std::max(s->needed_from, first_window(s, from));
}

void kv_scan_stream_push(kv_scan_stream *s, const double *x, const double *q, int64_t n) {
    if (!s || !s->rx || !x || n <= 0) return;
    while (n > 0) {
        // The samples of the next window must stay in the ring.
        const int64_t keep_from = std::min(kv_scan_stream_window_start(s, s->next), s->pushed);
        const int64_t take = std::min(n, s->ring_n - (s->pushed - keep_from));
        for (int64_t k = 0; k < take; k++) {
            const int64_t t = (s->pushed + k) % s->ring_n;
            s->rx[t] = x[k];
            if (s->rq) s->rq[t] = q ? q[k] : 0.0;
        }
        x += take;
        if (q) q += take;
        n -= take;
        s->pushed += take;
        while (kv_scan_stream_window_start(s, s->next) + s->W <= s->pushed) stream_window(s, s->next++);
    }
}

int kv_scan_stream_hits(const kv_scan_stream *s, int64_t from, double threshold_sigma,
                        double merge_hz, int max_hits, kv_scan_hit *out, int *bins_out,
                        int diagnostics) {
    if (!s || !s->gmax || (max_hits > 0 && !out)) return -1;
    const int64_t B = s->B;
    if (from < 0) from = 0;
    if (bins_out) *bins_out = (int)B;
    // First window, and first group of windows, that start at or after `from`.
    const int64_t i0 = first_window(s, from);
    if (s->next - i0 <= 31) return -1;  // too few windows, as for kv_scan_w
    const int64_t g0 = (i0 + s->group - 1) / s->group;
    auto best = kv_alloc<float>((size_t)B);
    auto level = kv_alloc<float>((size_t)B);
    auto noise = kv_alloc<float>((size_t)B);
    auto rows = kv_alloc<int64_t>((size_t)s->noise_rows);
    if (!best || !level || !noise || !rows) return KV_ERR_MEMORY;
    for (int64_t r = 0; r < s->group_rows; r++) {
        if (s->gid[r] < g0) continue;
        const float *gm = s->gmax.get() + r * B;
        for (int64_t j = 0; j < B; j++) best[j] = std::max(best[j], gm[j]);
    }
    size_t cnt = 0;
    for (int64_t r = 0; r < s->noise_rows; r++)
        if (s->nid[r] >= i0) rows[cnt++] = r;
    if (cnt == 0) return 0;
    constexpr int64_t GB = 16;  // bins gathered per sweep over the rows
    size_t tcells;
    if (!mul_size(cnt, (size_t)GB, &tcells)) return KV_ERR_MEMORY;
    auto col = kv_alloc<float>(tcells);
    if (!col) return KV_ERR_MEMORY;
    for (int64_t j0 = 0; j0 < B; j0 += GB) {
        const int64_t nb = std::min(GB, B - j0);
        for (size_t r = 0; r < cnt; r++) {
            const float *row = s->noise.get() + rows[r] * B + j0;
            for (int64_t t = 0; t < nb; t++) col[t * cnt + r] = row[t];
        }
        for (int64_t t = 0; t < nb; t++)
            level[j0 + t] = kv_median_upper(col.get() + t * cnt, cnt, false) / KV_LN2_F;
    }
    smooth_levels(level.get(), B, noise.get(), false);
    for (int64_t j = 0; j < B; j++) best[j] = (float)((double)best[j] / ((double)s->R * noise[j]));
    const long windows = (long)std::max<int64_t>(0, s->next - i0);
    return kv_scan_pick(best.get(), (int)B, (long)s->lo, s->w, threshold_sigma, merge_hz, max_hits,
                        out, diagnostics ? windows : -1);
}
