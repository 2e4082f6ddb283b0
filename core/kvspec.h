// Spectrogram and noise: the chip-rate spectrogram of a baseband, normalised per
// bin by its noise. Built once per decode and read-only afterwards: every pass
// hands its own frame description to the search and the measuring functions.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kvbb.h"

// Noise-normalised chip-rate spectrogram. Copies share cells and noise.
struct kv_spectrogram {
    double chip_seconds = 0.0;
    double rate = 0.0;
    int32_t chip_samples = 0;   // L
    int32_t steps_per_chip = 0; // 16 when L % 16 == 0, else L
    int32_t hop = 0;            // L / steps_per_chip
    int32_t fft_size = 0;       // L * oversample
    double bin_hz = 0.0;
    int32_t bin_count = 0;      // 2 * centre_bin + 1
    int32_t centre_bin = 0;
    int32_t positions = 0;
    std::shared_ptr<float[]> cells; // positions x bin_count, row per position
    std::shared_ptr<float[]> noise; // bin_count
    int32_t spread_bins = 0;
    double noise_rescale = 1.0;
    double spread_gain = 1.0;
    int32_t oversample = 0;
    int32_t guard_bins = 0;
};

// Builds the spectrogram of a baseband (named _build so that it does not hide the record type).
int kv_spectrogram_build(const kv_baseband *bb, double chip_seconds, double tol_hz,
                         double spread_hz, kv_spectrogram *out);
void kv_spectrogram_free(kv_spectrogram *sg);
// Bin index of a frequency offset, clamped into the bin array (NaN: 0 Hz).
int kv_bin_index(const kv_spectrogram *sg, double df_hz);
// Noise level of the bin nearest a frequency offset (1 without a noise array).
double kv_noise_at(const kv_spectrogram *sg, double df_hz);
