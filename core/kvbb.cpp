// Spectrum and baseband extraction: one FFT of the whole record (zero-padded to
// a 7-smooth length N), then one inverse FFT of the M bins around a carrier.
// No filter, window or mixer: the pass band is an exact set of FFT bins.
#include "core/kvbb.h"


#include <climits>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

// Transform sizes N >= n and M = N * out_rate / in_rate, both 7-smooth and within
// int range. Fails for a bad rate or count and after 100000 candidate pairs.
int choose_sizes(int n, int in_rate, int out_rate, int *n_out, int *m_out) {
    if (n < 0 || in_rate <= 0 || out_rate < 0) return -1;
    int64_t a = 1, b = 0;
    if (out_rate != 0) {
        const int64_t g = std::gcd((int64_t)in_rate, (int64_t)out_rate);
        a = in_rate / g;
        b = out_rate / g;
    }
    int64_t k = ((int64_t)n + a - 1) / a;
    if (k < 1) k = 1;
    int64_t nn = k * a, mm = k * b;
    for (int tries = 0; tries < 100000; tries++, nn += a, mm += b) {
        if (nn > INT_MAX || mm > INT_MAX) return -1;
        if (nn > 0 && mm > 0 && kv_smooth7(nn) && kv_smooth7(mm)) {
            *n_out = (int)nn;
            *m_out = (int)mm;
            return 0;
        }
    }
    return -1;
}

// Baseband samples that n input samples cover, at most m.
int32_t valid_samples(int n, int in_rate, int out_rate, int64_t m) {
    double valid = std::floor((double)n * (double)out_rate / (double)in_rate);
    if (valid > (double)m) valid = (double)m; // n <= N, so only rounding can exceed M
    return valid > 0.0 ? (int32_t)valid : 0;
}

// Common tail of both spectrum builders: the record's sizes and counts.
void fill_spectrum(kv_spectrum *out, kv_cbuf bins, int nfft, int bin_count, int is_complex,
                   int n, int in_rate, int out_rate, int m) {
    out->bins = std::move(bins);
    out->fft_size = nfft;
    out->bin_count = bin_count;
    out->is_complex = is_complex;
    out->in_rate = in_rate;
    out->out_rate = out_rate;
    out->bb_size = m;
    out->bb_valid = valid_samples(n, in_rate, out_rate, m);
}

// The baseband from its M slots of band bins y (scaled by 1 / N): one inverse
// transform in place, then the baseband takes the buffer.
int finish_baseband(kv_cbuf buf, int64_t m, int32_t valid, int out_rate, double centre_hz,
                    kv_baseband *out) {
    kv_fft_plan plan = kv_fft_plan::dft((int)m, buf.get(), buf.get(), FFTW_BACKWARD);
    if (!plan) return KV_ERR_MEMORY;
    plan.execute();
    plan.reset();
    out->samples = std::move(buf);
    out->count = valid < m ? valid : (int32_t)m;
    out->rate = (double)out_rate;
    out->centre_hz = centre_hz;
    return 0;
}

// The carrier's bin kr of an N-point record transform (rounded in double) and
// the bin k0 the baseband is centred on: kr mod N for a wrapped I/Q spectrum,
// kr clamped for a real one (beyond the clamp every slot stays zero anyway).
// -1 for a carrier with no bin (not finite).
int carrier_bin(int64_t nfft, int in_rate, int64_t bin_count, int is_complex, int64_t m,
                double carrier_hz, double *kr_out, int64_t *k0_out) {
    const double kr = std::round(carrier_hz * (double)nfft / (double)in_rate);
    if (!std::isfinite(kr)) return -1;
    int64_t k0;
    if (is_complex) {
        double r = std::fmod(kr, (double)nfft);
        if (r < 0) r += (double)nfft;
        k0 = (int64_t)r;
        if (k0 >= nfft) k0 = 0;
    } else {
        const double lim = (double)bin_count + (double)m + 1.0;
        k0 = (int64_t)(kr < -lim ? -lim : (kr > lim ? lim : kr));
    }
    *kr_out = kr;
    *k0_out = k0;
    return 0;
}

// e^{-j 2 pi t / N} for 0 <= t < N from two tables of about sqrt(N) entries each:
// t = hi * T + lo, the product of the entries for hi * T and lo (within a few
// units in the last place of the direct sine and cosine).
struct twiddles {
    int shift = 0;
    int64_t mask = 0;
    kv_cbuf lo, hi;
    bool make(int64_t n) {
        shift = 0;
        while (((int64_t)1 << (2 * shift)) < n) shift++;
        const int64_t nl = (int64_t)1 << shift, nh = (n >> shift) + 1;
        mask = nl - 1;
        lo = kv_cbuf_alloc((size_t)nl);
        hi = kv_cbuf_alloc((size_t)nh);
        if (!lo || !hi) return false;
        const double w = -2.0 * 3.14159265358979323846 / (double)n;
        for (int64_t t = 0; t < nl; t++) {
            lo[t][0] = std::cos(w * (double)t);
            lo[t][1] = std::sin(w * (double)t);
        }
        for (int64_t t = 0; t < nh; t++) {
            hi[t][0] = std::cos(w * (double)(t << shift));
            hi[t][1] = std::sin(w * (double)(t << shift));
        }
        return true;
    }
    void at(int64_t t, double *re, double *im) const {
        const double *a = hi[t >> shift], *b = lo[t & mask];
        *re = a[0] * b[0] - a[1] * b[1];
        *im = a[0] * b[1] + a[1] * b[0];
    }
};

// Band sums X[j0 + b], b < nb, of the pairs of real sub-records transformed as
// the H complex sub-records Z_p of K points (sub-record 2p its real part, 2p + 1
// its imaginary part).
void band_sums_paired(const fftw_complex *sub, int64_t K, int64_t H, int64_t j0, int64_t nb,
                      int64_t nfft, const twiddles &tw, fftw_complex *ac) {
    // Z = Y_2p + i Y_2p+1 of the pair p: Y_2p[k] = (Z[k] + conj Z[K - k]) / 2,
    // Y_2p+1[k] = (Z[k] - conj Z[K - k]) / 2i.
    std::memset(ac, 0, (size_t)nb * sizeof(fftw_complex));
    for (int64_t p = 0; p < H; p++) {
        const fftw_complex *Z = sub + p * K;
        const int64_t r1 = 2 * p, r2 = 2 * p + 1;
        int64_t t1 = (r1 * j0) % nfft, t2 = (r2 * j0) % nfft; // below 2^62
        int64_t jk = j0 % K;
        for (int64_t b = 0; b < nb; b++) {
            const double *z = Z[jk], *c = Z[jk == 0 ? 0 : K - jk];
            const double ar = 0.5 * (z[0] + c[0]), ai = 0.5 * (z[1] - c[1]);
            const double br = 0.5 * (z[1] + c[1]), bi = 0.5 * (c[0] - z[0]);
            double w1r, w1i, w2r, w2i;
            tw.at(t1, &w1r, &w1i);
            tw.at(t2, &w2r, &w2i);
            ac[b][0] += (w1r * ar - w1i * ai) + (w2r * br - w2i * bi);
            ac[b][1] += (w1r * ai + w1i * ar) + (w2r * bi + w2i * br);
            t1 += r1;
            if (t1 >= nfft) t1 -= nfft;
            t2 += r2;
            if (t2 >= nfft) t2 -= nfft;
            if (++jk == K) jk = 0;
        }
    }
}

// Band sums X[j0 + b], b < nb, of the A real sub-records' half spectra (kh bins
// of K points each): Y_r[k] for k < kh, the conjugate of Y_r[K - k] above.
void band_sums_real(const fftw_complex *sub, int64_t K, int64_t kh, int64_t A, int64_t j0,
                    int64_t nb, int64_t nfft, const twiddles &tw, fftw_complex *ac) {
    for (int64_t r = 0; r < A; r++) {
        const fftw_complex *Yr = sub + r * kh;
        int64_t t = (r * j0) % nfft; // r < A <= in_rate and j0 < N: no overflow
        int64_t jk = j0 % K;
        for (int64_t b = 0; b < nb; b++) {
            const bool mirror = jk >= kh;
            const double *v = Yr[mirror ? K - jk : jk];
            const double vr = v[0], vi = mirror ? -v[1] : v[1];
            if (r == 0) {
                ac[b][0] = vr;
                ac[b][1] = vi;
            } else {
                double wr, wi;
                tw.at(t, &wr, &wi);
                ac[b][0] += wr * vr - wi * vi;
                ac[b][1] += wr * vi + wi * vr;
            }
            t += r;
            if (t >= nfft) t -= nfft;
            if (++jk == K) jk = 0;
        }
    }
}

// Baseband of real input from the band's bins alone. With N = A K (A = in_rate /
// g, g = gcd of the rates), sample i = A q + r, the record's bin j is
//
//     X[j] = sum over r < A of  e^{-j 2 pi r j / N}  Y_r[j mod K],
//
// Y_r the K-point transform of the sub-record x[A q + r]. The A sub-records are
// transformed together (one plan of K points), then each of the band's M bins sums
// A terms: A transforms of K points and M A products, against one transform of N
// points whose plan alone (a twiddle table of N entries) costs more. Worth it
// where M A = N out / g is small beside N log N: out / g of 1 or 2. Returns 1 when
// the band is not taken this way (the caller transforms the whole record).
int band_baseband_real(const double *x, int n, int in_rate, int out_rate, int nfft, int m,
                       double carrier_hz, kv_baseband *out) {
    const int64_t g = std::gcd((int64_t)in_rate, (int64_t)out_rate);
    const int64_t A = in_rate / g, B = out_rate / g;
    if (B > 2 || A < 4 || nfft % A != 0) return 1;
    const int64_t K = nfft / A, kh = K / 2 + 1, bin_count = nfft / 2 + 1;
    if (K < 16) return 1;
    double kr;
    int64_t k0;
    if (carrier_bin(nfft, in_rate, bin_count, 0, m, carrier_hz, &kr, &k0) != 0) return -1;

    // A record that fills the transform is read where it is (an out-of-place real
    // transform leaves its input as it was); a shorter one is padded with zeros.
    kv_rbuf real = n < nfft ? kv_rbuf_alloc((size_t)nfft) : kv_rbuf();
    kv_cbuf sub = kv_cbuf_alloc((size_t)(A * kh));
    kv_cbuf buf = kv_cbuf_alloc((size_t)m);
    twiddles tw;
    if ((n < nfft && !real) || !sub || !buf || !tw.make(nfft)) return KV_ERR_MEMORY;
    if (real) {
        if (n > 0) std::memcpy(real.get(), x, (size_t)n * sizeof(double));
        std::memset(real.get() + n, 0, (size_t)(nfft - n) * sizeof(double));
    }
    double *in = real ? real.get() : const_cast<double *>(x);
    // An even A pairs sub-records 2p and 2p + 1 as the real and imaginary parts of
    // one complex sub-record: the record's samples read as complex pairs, so A / 2
    // complex transforms (whose plan costs a fifth of the real ones').
    const bool paired = A % 2 == 0;
    const int64_t H = A / 2;
    kv_fft_plan plan =
        paired ? kv_fft_plan::dft_strided((int)K, (int)H, reinterpret_cast<fftw_complex *>(in),
                                          sub.get())
               : kv_fft_plan::r2c_strided((int)K, (int)A, in, sub.get());
    if (!plan) return KV_ERR_MEMORY;
    plan.execute();
    plan.reset();
    real.reset();

    // Slot (i + M) mod M holds bin k0 + i, i = -M/2 ... M - M/2 - 1; a real record
    // has bins 0 ... N/2 only (the others stay zero).
    fftw_complex *y = buf.get();
    std::memset(y, 0, (size_t)m * sizeof(fftw_complex));
    const double scale = 1.0 / (double)nfft;
    const int64_t h = m / 2;
    const int64_t ilo = std::max(-h, -k0), ihi = std::min((int64_t)m - h - 1, bin_count - 1 - k0);
    const int64_t nb = ihi - ilo + 1; // the band's bins within the record
    if (nb > 0) {
        // Sub-record by sub-record over the band (each read in order): bin j = k0 + i
        // adds e^{-j 2 pi r j / N} Y_r[j mod K]; Y_r of a real sub-record is stored
        // for j mod K <= K/2, the conjugate of bin K - (j mod K) above.
        kv_cbuf acc = kv_cbuf_alloc((size_t)nb);
        if (!acc) return KV_ERR_MEMORY;
        fftw_complex *ac = acc.get();
        const int64_t j0 = k0 + ilo;
        if (paired)
            band_sums_paired(sub.get(), K, H, j0, nb, nfft, tw, ac);
        else
            band_sums_real(sub.get(), K, kh, A, j0, nb, nfft, tw, ac);
        for (int64_t b = 0; b < nb; b++) {
            const int64_t slot = (ilo + b + m) % m;
            y[slot][0] = ac[b][0] * scale;
            y[slot][1] = ac[b][1] * scale;
        }
    }
    sub.reset();
    return finish_baseband(std::move(buf), m, valid_samples(n, in_rate, out_rate, m), out_rate,
                           kr * (double)in_rate / (double)nfft, out);
}

} // namespace

int kv_spectrum_real(const double *x, int n, int in_rate, int out_rate, kv_spectrum *out) {
    if (!out) return -1;
    *out = kv_spectrum{};
    if (n > 0 && !x) return -1;
    int nfft = 0, m = 0;
    if (choose_sizes(n, in_rate, out_rate, &nfft, &m) != 0) return -1;
    const int nb = nfft / 2 + 1;
    kv_rbuf real = kv_rbuf_alloc((size_t)nfft);
    kv_cbuf bins = kv_cbuf_alloc((size_t)nb);
    if (!real || !bins) return KV_ERR_MEMORY;
    if (n > 0) std::memcpy(real.get(), x, (size_t)n * sizeof(double));
    std::memset(real.get() + n, 0, (size_t)(nfft - n) * sizeof(double));
    kv_fft_plan plan = kv_fft_plan::r2c(nfft, real.get(), bins.get());
    if (!plan) return KV_ERR_MEMORY;
    plan.execute();
    plan.reset();
    real.reset();
    fill_spectrum(out, std::move(bins), nfft, nb, 0, n, in_rate, out_rate, m);
    return 0;
}

int kv_spectrum_iq(const double *i, const double *q, int n, int in_rate, int out_rate,
                   kv_spectrum *out) {
    if (!out) return -1;
    *out = kv_spectrum{};
    if (n > 0 && (!i || !q)) return -1;
    int nfft = 0, m = 0;
    if (choose_sizes(n, in_rate, out_rate, &nfft, &m) != 0) return -1;
    kv_cbuf bins = kv_cbuf_alloc((size_t)nfft);
    if (!bins) return KV_ERR_MEMORY;
    fftw_complex *b = bins.get();
    for (int j = 0; j < n; j++) {
        b[j][0] = i[j];
        b[j][1] = q[j];
    }
    std::memset(b + n, 0, (size_t)(nfft - n) * sizeof(fftw_complex));
    kv_fft_plan plan = kv_fft_plan::dft(nfft, b, b, FFTW_FORWARD);
    if (!plan) return KV_ERR_MEMORY;
    plan.execute();
    plan.reset();
    fill_spectrum(out, std::move(bins), nfft, nfft, 1, n, in_rate, out_rate, m);
    return 0;
}

// Moves the M bins around the carrier's bin k0 to 0 Hz (k0 in slot 0, bins below
// it in the top slots) and transforms them back at the baseband rate.
int kv_baseband_extract(const kv_spectrum *sp, double carrier_hz, kv_baseband *out) {
    if (!out) return -1;
    *out = kv_baseband{};
    if (!sp || !sp->bins || sp->fft_size <= 0 || sp->in_rate <= 0 || sp->bb_size <= 0 ||
        sp->bin_count <= 0)
        return -1;
    const int64_t nfft = sp->fft_size, m = sp->bb_size;
    double kr;
    int64_t k0;
    if (carrier_bin(nfft, sp->in_rate, sp->bin_count, sp->is_complex, m, carrier_hz, &kr, &k0) != 0)
        return -1;
    kv_cbuf buf = kv_cbuf_alloc((size_t)m);
    if (!buf) return KV_ERR_MEMORY;
    fftw_complex *y = buf.get();
    std::memset(y, 0, (size_t)m * sizeof(fftw_complex));
    const double scale = 1.0 / (double)nfft;
    const int64_t h = m / 2;
    for (int64_t i = -h; i <= m - h - 1; i++) {
        int64_t k = k0 + i;
        if (sp->is_complex) {
            k %= nfft;
            if (k < 0) k += nfft;
        } else if (k < 0 || k >= sp->bin_count) {
            continue;
        }
        const int64_t slot = (i + m) % m;
        y[slot][0] = sp->bins[k][0] * scale;
        y[slot][1] = sp->bins[k][1] * scale;
    }
    return finish_baseband(std::move(buf), m, sp->bb_valid, sp->out_rate,
                           kr * (double)sp->in_rate / (double)nfft, out);
}

void kv_spectrum_free(kv_spectrum *sp) {
    if (sp) *sp = kv_spectrum{};
}

int kv_baseband_real(const double *x, int n, int in_rate, double carrier_hz, int out_rate,
                     kv_baseband *out) {
    if (!out) return -1;
    *out = kv_baseband{};
    if (n < 0 || (n > 0 && !x)) return -1;
    int nfft = 0, m = 0;
    if (choose_sizes(n, in_rate, out_rate, &nfft, &m) != 0) return -1;
    const int band = band_baseband_real(x, n, in_rate, out_rate, nfft, m, carrier_hz, out);
    if (band <= 0) {
        if (band != 0) *out = kv_baseband{};
        return band;
    }
    kv_spectrum sp;
    const int src = kv_spectrum_real(x, n, in_rate, out_rate, &sp);
    if (src != 0) return src;
    const int rc = kv_baseband_extract(&sp, carrier_hz, out);
    kv_spectrum_free(&sp);
    return rc;
}

int kv_baseband_iq(const double *i, const double *q, int n, int in_rate, double carrier_hz,
                   int out_rate, kv_baseband *out) {
    if (!out) return -1;
    *out = kv_baseband{};
    kv_spectrum sp;
    const int src = kv_spectrum_iq(i, q, n, in_rate, out_rate, &sp);
    if (src != 0) return src;
    const int rc = kv_baseband_extract(&sp, carrier_hz, out);
    kv_spectrum_free(&sp);
    return rc;
}

void kv_baseband_free(kv_baseband *bb) {
    if (bb) *bb = kv_baseband{};
}
