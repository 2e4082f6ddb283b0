// Streaming channelizer: overlap-save segments of a wide band transformed once
// each as they arrive; narrow basebands taken from the kept bins.
#include "core/kvchan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>

#include "core/kvmem.h"

namespace {

constexpr double KV_PI = 3.14159265358979323846;

// Remainder in 0 ... n - 1 for positive n, where % would keep the sign of a: mod64(-3, 8) is 5.
int64_t mod64(int64_t a, int64_t n) {
    const int64_t r = a % n;
    return r < 0 ? r + n : r;
}

// Transforms segment s (samples before the stream or after its end are zero)
// and keeps its band.
void transform_segment(kv_chan *c, int64_t s) {
    const kv_chan_geom &g = c->g;
    // Segment s covers N samples from here, so segment 0 begins P / 2 samples before the stream.
    const int64_t t0 = s * g.L - g.P / 2;
    fftw_complex *b = c->buf.get();
    for (int64_t u = 0; u < g.N; u++) {
        const int64_t t = t0 + u;
        if (t < 0 || t >= c->pushed) {
            b[u][0] = b[u][1] = 0.0;
        } else {
            // The ring holds only the last N samples, so kv_chan_push has to transform a segment
            // before later samples overwrite its start.
            const int64_t r = t % g.N;
            b[u][0] = c->rx[r];
            b[u][1] = c->rq ? c->rq[r] : 0.0;
        }
    }
    c->plan.execute();
    const int64_t row = s % c->seg_rows;
    float *dst = c->spec.get() + (size_t)row * (size_t)g.kn * 2;
    for (int64_t i = 0; i < g.kn; i++) {
        const int64_t k = g.klo + i;
        // The transform stores negative frequencies in its upper half: with N = 8192, bin -3 is at
        // index 8189.
        const fftw_complex &v = b[k < 0 ? k + g.N : k];
        dst[2 * i] = (float)v[0];
        dst[2 * i + 1] = (float)v[1];
    }
    // Rows are reused every seg_rows segments; this number lets kv_chan_extract tell whether the
    // segment it wants is still there.
    c->sid[row] = s;
}

}  // namespace

// Chooses the segment sizes and the bins to keep; *g is written only on success. For rate 12000,
// out_rate 1500 and pass_hz 500, A / Bq is 8 / 1 and k doubles to 1024, giving N = 8192, m = 1024,
// P = 1024, L = 7168, Po = 128 and Lo = 896. L / Lo equals A / Bq exactly, so segment edges fall
// on whole samples at both rates.
bool kv_chan_plan(int rate, bool iq, int out_rate, double pass_hz, double f_lo, double f_hi,
                  kv_chan_geom *g) {
    if (!g || rate <= 0 || out_rate <= 0 || out_rate >= rate || !std::isfinite(f_lo) ||
        !std::isfinite(f_hi) || f_hi < f_lo || !std::isfinite(pass_hz) || pass_hz <= 0.0)
        return false;
    kv_chan_geom r;
    r.rate = rate;
    r.out_rate = out_rate;
    const int64_t d = std::gcd((int64_t)rate, (int64_t)out_rate);
    r.A = rate / d;
    r.Bq = out_rate / d;
    if (!kv_smooth7(r.A) || !kv_smooth7(r.Bq)) return false;
    // The fall from the pass band to half the output rate; the dropped overlap
    // on each side is at least eight times its reciprocal.
    const double fall = 0.5 * out_rate - pass_hz;
    // Also bounds the loop below: 8 * out_rate / fall is then at most 64, so no doubling is needed
    // once Bq * k reaches 1024.
    if (!(fall >= 0.125 * out_rate)) return false;
    int64_t k = 16;
    while (r.Bq * k < 256 || (double)(r.Bq * k / 16) < 8.0 * out_rate / fall) {
        k *= 2;
        if (r.A * k > INT_MAX / 4) return false;
    }
    // The loop may not run at all when Bq is large, so the first k is checked here. N must fit the
    // int that the FFT plan takes.
    if (r.A * k > INT_MAX / 4) return false;
    r.N = r.A * k;
    r.m = r.Bq * k;
    r.P = r.N / 8;
    r.L = r.N - r.P;
    r.Po = r.m / 8;
    r.Lo = r.m - r.Po;
    // Bins any carrier of the band reaches.
    const double lo = std::floor(f_lo * (double)r.N / rate) - (double)(r.m / 2) - 1.0;
    const double hi = std::ceil(f_hi * (double)r.N / rate) + (double)(r.m / 2) + 1.0;
    double a, b;
    if (iq) {
        a = std::max(lo, -(double)(r.N / 2));
        b = std::min(hi, (double)(r.N - r.N / 2 - 1));
    } else {
        // A real signal's negative bins mirror the positive ones, so 0 ... N / 2 is enough; for IQ
        // input klo may be negative.
        a = std::max(lo, 0.0);
        b = std::min(hi, (double)(r.N / 2));
    }
    if (!(b >= a)) return false;
    r.klo = (int64_t)a;
    r.kn = (int64_t)b - r.klo + 1;
    *g = r;
    return true;
}

double kv_chan_bytes_per_sample(const kv_chan_geom *g) {
    return g && g->L > 0 ? 8.0 * (double)g->kn / (double)g->L : 0.0;
}

int kv_chan_init(kv_chan *c, int rate, bool iq, int out_rate, double pass_hz, double f_lo,
                 double f_hi, int64_t span) {
    if (!c) return -1;
    *c = kv_chan{};
    kv_chan_geom g;
    if (span < 1 || !kv_chan_plan(rate, iq, out_rate, pass_hz, f_lo, f_hi, &g)) return -1;
    c->g = g;
    c->iq = iq;
    c->pass_hz = pass_hz;
    // A stretch of span input samples touches at most span / L + 2 segments, as both ends may fall
    // inside one; one row is spare.
    c->seg_rows = span / g.L + 3;
    size_t cells = 0;
    if ((size_t)g.kn > SIZE_MAX / 2 / (size_t)c->seg_rows) return KV_ERR_MEMORY;
    cells = (size_t)c->seg_rows * (size_t)g.kn * 2;
    c->spec = kv_alloc_uninit<float>(cells);
    c->sid = kv_alloc_uninit<int64_t>((size_t)c->seg_rows);
    c->rx = kv_alloc<double>((size_t)g.N);
    if (iq) c->rq = kv_alloc<double>((size_t)g.N);
    c->taper = kv_alloc<double>((size_t)g.m);
    c->buf = kv_cbuf_alloc((size_t)g.N);
    if (!c->spec || !c->sid || !c->rx || (iq && !c->rq) || !c->taper || !c->buf) {
        *c = kv_chan{};
        return KV_ERR_MEMORY;
    }
    // No segment has number -1, so rows not yet filled are refused by kv_chan_extract and spec can
    // stay uninitialised.
    std::fill(c->sid.get(), c->sid.get() + c->seg_rows, (int64_t)-1);
    c->plan = kv_fft_plan::dft((int)g.N, c->buf.get(), c->buf.get(), FFTW_FORWARD);
    if (!c->plan) {
        *c = kv_chan{};
        return KV_ERR_MEMORY;
    }
    const double edge = 0.5 * out_rate, fall = edge - pass_hz;
    for (int64_t i = 0; i < g.m; i++) {
        const double f = std::fabs((double)(i - g.m / 2) * out_rate / (double)g.m);
        // Raised-cosine fall from 1 at pass_hz to 0 at half the output rate; with 500 and 750 Hz,
        // 625 Hz gets 0.5.
        c->taper[i] = f <= pass_hz ? 1.0 : f >= edge ? 0.0 : 0.5 * (1.0 + std::cos(KV_PI * (f - pass_hz) / fall));
    }
    return 0;
}

void kv_chan_push(kv_chan *c, const double *x, const double *q, int64_t n) {
    if (!c || !c->rx || c->ended || !x || n <= 0) return;
    const kv_chan_geom &g = c->g;
    while (n > 0) {
        // The samples of the next segment must stay in the ring.
        const int64_t seg_start = c->segs * g.L - g.P / 2;
        // Stops exactly at the end of the next segment, which is then transformed. With N = 8192
        // and P = 1024 the first segment takes 7680 samples, later ones L = 7168 each.
        const int64_t take = std::min(n, g.N - (c->pushed - seg_start));
        for (int64_t k = 0; k < take; k++) {
            const int64_t r = (c->pushed + k) % g.N;
            c->rx[r] = x[k];
            if (c->rq) c->rq[r] = q ? q[k] : 0.0;
        }
        x += take;
        if (q) q += take;
        n -= take;
        c->pushed += take;
        while ((c->segs + 1) * g.L + g.P / 2 <= c->pushed) transform_segment(c, c->segs++);
    }
}

void kv_chan_finish(kv_chan *c) {
    if (!c || !c->rx || c->ended) return;
    c->ended = true;
    // Whole output samples covered by the input. The last segments are padded with zeros, and
    // kv_chan_ready cuts the surplus: 10000 samples at 8 to 1 give 1250, though two segments make
    // 1792.
    const int64_t total = c->pushed * c->g.Bq / c->g.A;
    while (c->segs * c->g.Lo < total) transform_segment(c, c->segs++);
}

int64_t kv_chan_ready(const kv_chan *c) {
    if (!c || !c->rx) return 0;
    const int64_t made = c->segs * c->g.Lo;
    return c->ended ? std::min(made, c->pushed * c->g.Bq / c->g.A) : made;
}

int kv_chan_extract(const kv_chan *c, double carrier_hz, int64_t from, kv_baseband *out) {
    if (!out) return -1;
    *out = kv_baseband{};
    if (!c || !c->spec || !std::isfinite(carrier_hz) || from < 0) return -1;
    const kv_chan_geom &g = c->g;
    const int64_t ready = kv_chan_ready(c);
    if (from >= ready || ready - from > INT32_MAX) return -1;
    const int64_t s0 = from / g.Lo, s1 = (ready - 1) / g.Lo;
    // One overwritten segment fails the whole call, so the output never has a gap.
    for (int64_t s = s0; s <= s1; s++)
        if (c->sid[s % c->seg_rows] != s) return -1;
    const double kr = std::round(carrier_hz * (double)g.N / (double)g.rate);
    if (!(std::fabs(kr) < 4.0 * (double)g.N)) return -1;
    const int64_t k0 = (int64_t)kr;
    const int64_t count = ready - from;
    kv_cbuf bb = kv_cbuf_alloc((size_t)count);
    kv_cbuf y = kv_cbuf_alloc((size_t)g.m);
    if (!bb || !y) return KV_ERR_MEMORY;
    kv_fft_plan plan = kv_fft_plan::dft((int)g.m, y.get(), y.get(), FFTW_BACKWARD);
    if (!plan) return KV_ERR_MEMORY;
    // FFTW does not normalise: a complex tone of amplitude 1 on a bin sums to N, and this brings
    // it back to 1.
    const double scale = 1.0 / (double)g.N;
    const int64_t h = g.m / 2, k0n = mod64(k0, g.N);
    const double rest = carrier_hz - kr * (double)g.rate / (double)g.N;  // below half a bin
    for (int64_t s = s0; s <= s1; s++) {
        const float *row = c->spec.get() + (size_t)(s % c->seg_rows) * (size_t)g.kn * 2;
        fftw_complex *v = y.get();
        for (int64_t i = -h; i < g.m - h; i++) {
            int64_t k = k0 + i;
            if (c->iq) k = mod64(k + g.N / 2, g.N) - g.N / 2;  // into -N/2 ... N/2 - 1
            const int64_t at = k - g.klo;
            const int64_t slot = (i + g.m) % g.m;
            if (at < 0 || at >= g.kn || (!c->iq && (k < 0 || k > g.N / 2))) {
                // y still holds the previous segment's output, so bins that were not kept must be
                // cleared, not skipped.
                v[slot][0] = v[slot][1] = 0.0;
                continue;
            }
            const double w = c->taper[i + h] * scale;
            v[slot][0] = row[2 * at] * w;
            v[slot][1] = row[2 * at + 1] * w;
        }
        plan.execute();
        // The segment's transform counts time from its first sample: turn its
        // mixing phase into the stream's.
        const int64_t t0 = s * g.L - g.P / 2;
        // Integer arithmetic keeps the phase exact however long the stream runs: k0 = 683 and t0 =
        // 6656 with N = 8192 leave r = 7680.
        const int64_t r = k0n * mod64(t0, g.N) % g.N;  // N < 2^29: no overflow
        const double ang = -2.0 * KV_PI * (double)r / (double)g.N;
        // Filtering by bins is circular, so Po / 2 samples at each end are dropped; the Lo kept
        // ones adjoin the next segment's.
        for (int64_t u = g.Po / 2; u < g.Po / 2 + g.Lo; u++) {
            const int64_t j = s * g.Lo + u - g.Po / 2;
            if (j < from || j >= ready) continue;
            // And from the segment bin's frequency on to the carrier's own.
            const double turns = rest * (double)j / (double)g.out_rate;
            // Phase counts from stream sample 0, not from the start of this extract, so extracts
            // at one carrier agree where they overlap. Whole turns are removed to keep the angle
            // small.
            const double a = ang - 2.0 * KV_PI * (turns - std::floor(turns));
            const double cr = std::cos(a), ci = std::sin(a);
            const double re = v[u][0], im = v[u][1];
            bb[j - from][0] = re * cr - im * ci;
            bb[j - from][1] = re * ci + im * cr;
        }
    }
    out->samples = std::move(bb);
    out->count = (int32_t)count;
    out->rate = (double)g.out_rate;
    out->centre_hz = carrier_hz;
    return 0;
}
