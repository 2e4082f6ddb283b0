// Spectrum and baseband extraction: one FFT of the whole record (zero-padded to
// a 7-smooth length N), then one inverse FFT of the M bins around a carrier.
// No filter, window or mixer: the pass band is an exact set of FFT bins.
#include "core/kvbb.h"


#include <climits>
#include <cmath>
#include <cstdint>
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
    double valid = std::floor((double)n * (double)out_rate / (double)in_rate);
    if (valid > (double)m) valid = (double)m; // n <= N, so only rounding can exceed M
    out->bb_valid = valid > 0.0 ? (int32_t)valid : 0;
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
    // The carrier bin is rounded in double; a non-finite carrier has no bin.
    const double kr = std::round(carrier_hz * (double)nfft / (double)sp->in_rate);
    if (!std::isfinite(kr)) return -1;
    int64_t k0;
    if (sp->is_complex) {
        // Only k0 mod N matters for a wrapped I/Q spectrum.
        double r = std::fmod(kr, (double)nfft);
        if (r < 0) r += (double)nfft;
        k0 = (int64_t)r;
        if (k0 >= nfft) k0 = 0;
    } else {
        // Beyond this range every slot of a real spectrum stays zero anyway.
        const double lim = (double)sp->bin_count + (double)m + 1.0;
        k0 = (int64_t)(kr < -lim ? -lim : (kr > lim ? lim : kr));
    }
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
    kv_fft_plan plan = kv_fft_plan::dft((int)m, y, y, FFTW_BACKWARD);
    if (!plan) return KV_ERR_MEMORY;
    plan.execute();
    plan.reset();
    out->samples = std::move(buf);
    out->count = sp->bb_valid < m ? sp->bb_valid : (int32_t)m;
    out->rate = (double)sp->out_rate;
    out->centre_hz = kr * (double)sp->in_rate / (double)nfft;
    return 0;
}

void kv_spectrum_free(kv_spectrum *sp) {
    if (sp) *sp = kv_spectrum{};
}

int kv_baseband_real(const double *x, int n, int in_rate, double carrier_hz, int out_rate,
                     kv_baseband *out) {
    if (!out) return -1;
    *out = kv_baseband{};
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
