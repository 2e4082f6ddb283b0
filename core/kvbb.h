// Spectrum and baseband extraction: one FFT of the whole record, then one small
// inverse FFT of the bins around a carrier, giving a complex baseband at 0 Hz.
#pragma once

#include <cstdint>

#include "core/kverr.h"
#include "core/kvfft.h"

// Transform of a whole record. Real input: bin_count = N/2+1 bins; I/Q input:
// N bins in FFT order.
struct kv_spectrum {
    kv_cbuf bins;
    int32_t fft_size = 0;   // N
    int32_t bin_count = 0;  // N/2+1 (real) or N (I/Q)
    int32_t is_complex = 0;
    int32_t in_rate = 0;
    int32_t out_rate = 0;
    int32_t bb_size = 0;    // M = N * out_rate / in_rate
    int32_t bb_valid = 0;   // floor(n * out_rate / in_rate)
};

// Complex baseband; sample j stands for time j / rate from the first input sample.
struct kv_baseband {
    kv_cbuf samples;        // M complex samples
    int32_t count = 0;      // usable samples, min(M, bb_valid)
    double rate = 0.0;      // Hz
    double centre_hz = 0.0; // input frequency now at 0 Hz
};

int kv_spectrum_real(const double *x, int n, int in_rate, int out_rate, kv_spectrum *out);
int kv_spectrum_iq(const double *i, const double *q, int n, int in_rate, int out_rate,
                   kv_spectrum *out);
int kv_baseband_extract(const kv_spectrum *sp, double carrier_hz, kv_baseband *out);
void kv_spectrum_free(kv_spectrum *sp);
int kv_baseband_real(const double *x, int n, int in_rate, double carrier_hz, int out_rate,
                     kv_baseband *out);
int kv_baseband_iq(const double *i, const double *q, int n, int in_rate, double carrier_hz,
                   int out_rate, kv_baseband *out);
void kv_baseband_free(kv_baseband *bb);
