// Chip-rate spectrogram of a sample stream for pictures: one zero-padded FFT
// per chip of samples as they arrive, the bins of the view divided by a known
// noise level, each chip added to a canvas as one column. Holds one chip.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kvfft.h"
#include "pic/kvpic.h"

struct kvp_chips {
    kvp_canvas *cv = nullptr;
    bool iq = false;
    int32_t chip_samples = 0;  // L
    int32_t fft_size = 0;      // L x oversample
    int32_t filled = 0;        // samples of the current chip so far
    int64_t chips_done = 0;
    int64_t bin_lo = 0;        // first transform bin shown (negative for I/Q)
    int32_t nbins = 0;
    double rate = 0.0;
    double norm = 1.0;         // power of the noise in one bin
    kv_cbuf in, out;
    kv_fft_plan plan;  // made under the decoder core's planner lock
    std::unique_ptr<float[]> col;
};

// Chips of chip_samples at rate with bins oversample times finer than 1/chip;
// noise_var is the variance of the noise (real samples, or I plus Q) that one
// unit of the picture stands for. The canvas view must use the column length
// chip_samples / rate and the row spacing rate / (chip_samples x oversample).
int kvp_chips_init(kvp_chips *s, kvp_canvas *cv, double rate, int chip_samples, int oversample,
                   bool iq, double noise_var);
// Adds n samples (y: the Q channel, or null for real samples); 0 or -1.
int kvp_chips_push(kvp_chips *s, const double *x, const double *y, int64_t n);
void kvp_chips_free(kvp_chips *s);
