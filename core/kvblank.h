// Noise blanker: short bursts of impulsive noise (lightning crashes, power-line
// clicks) set to zero ahead of the spectrogram, in the recording itself (where a
// burst is as short as it was on the air) or in a baseband.
#pragma once

#include <cstdint>

#include "core/kvbb.h"

// What the blanker took out.
struct kv_blank_stats {
    int32_t bursts;  // stretches blanked
    int64_t samples; // samples set to zero
};

// Blanks every stretch whose power, averaged over about 2 ms (at least 8 samples),
// exceeds 3 times the level of the samples a quarter to three quarters of a chip to
// either side (the louder side, so that a keyed carrier's own chips are never taken
// for a burst), with one sample to spare on each side. Real samples
// (q null) or I/Q pairs, changed in place; chip_seconds sets the neighbourhood;
// blanked (may be null, n bytes) receives 1 for each sample set to zero, else 0.
// 0, or -1 on bad arguments or no memory (samples unchanged).
int kv_blank_samples(double *x, double *q, int64_t n, double rate, double chip_seconds,
                     kv_blank_stats *stats, unsigned char *blanked = nullptr);

// The same, finding the stretches only: blanked (n bytes) receives 1 for each
// sample to set to zero, else 0.
int kv_find_bursts(const double *x, const double *q, int64_t n, double rate, double chip_seconds,
                   unsigned char *blanked, kv_blank_stats *stats);

// Share of each baseband sample's stretch of the recording left unblanked: weight
// j covers recording samples [j r, (j + 1) r), r = in_rate / bb_rate. A steady
// carrier in a blanked recording is the carrier times these weights.
void kv_kept_weights(const unsigned char *blanked, int64_t n, double in_rate, double bb_rate,
                     int64_t bb_count, float *weight);

// The same on a complex baseband of chip_samples samples per chip.
int kv_blank_noise(kv_baseband *bb, int chip_samples, kv_blank_stats *stats);
