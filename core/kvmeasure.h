// Measurement: chip energies on the baseband, soft values, refinement of a
// candidate's start, frequency and drift, chip-shift fits and the ON/OFF
// consistency of a measured frame against a chip pattern.
#pragma once

#include <cstdint>

#include "core/kvbb.h"
#include "core/kvframe.h"
#include "core/kvsearch.h"
#include "core/kvspec.h"

// One fully measured frame hypothesis (plain value, copied freely).
struct kv_hypothesis {
    int32_t start;
    double df_hz;
    double drift;
    double metric;
    double noise;
    int32_t chips_valid;
    double noise_rescale;
    double spread_gain;
    int32_t chips;
    float energy[KV_MAX_CHIPS];
    float soft[KV_MAX_PAIRS];
};

// Frame centre in seconds: (start + chips * L / 2) / rate, the halving in integers.
double kv_frame_mid(int64_t start, int64_t chips, int64_t L, double rate);

// Energies of `chips` chips of L samples from baseband sample `start` at df_hz
// (drifting by drift Hz/s about the frame centre); -1 for a chip outside the data.
// Returns the number of chips measured.
int kv_chip_energies(const kv_baseband *bb, int chip_samples, int chips, int start, double df_hz,
                     double drift, float *energy);
// The same for a frame on a spectrogram's geometry, summed over its spread bins.
int kv_chip_energies_sp(const kv_baseband *bb, const kv_spectrogram *sg, kv_frame_desc frame,
                        int start, double df_hz, double drift, float *energy);
// Soft value of pair i: (second chip - first chip) / noise * rescale; 0 when a
// chip of the pair lies outside the data.
void kv_energies_to_soft(const float *energy, int pairs, double noise, double rescale,
                         float *soft);
// Chips a frame needs inside the data: ceil((1 - outside_frac) * chips), within
// 0 ... chips (NaN: all chips).
int kv_min_chips(double outside_frac, int chips);

// One trial of the refinement: measures (start, df_hz, drift) and replaces *best
// when it scores strictly higher. ctx is the caller's.
using kv_trial_fn = void (*)(void *ctx, int64_t start, double df_hz, double drift,
                             kv_hypothesis *best);
// The refinement grid about a start (baseband samples) and a frequency: +-1
// position in quarter positions and +-1 bin in quarter bins; then drift in steps
// of half a bin over a frame of frame_chips chips, at most 12 each side, up to
// drift_max; then a quarter of the coarse step in time and sixteenths of a bin.
// *best starts at metric -1e300. 0, or -1 when no trial of the first stage scored.
int kv_refine_grid(const kv_spectrogram *sg, int frame_chips, int64_t centre, double df_hz,
                   double drift_max, kv_trial_fn trial, void *ctx, kv_hypothesis *best);

// A candidate refined by the blind frame metric.
int kv_refine(const kv_baseband *bb, const kv_spectrogram *sg, kv_frame_desc frame,
              const kv_candidate *cand, double drift_max, double outside_frac,
              kv_hypothesis *out);
// A hypothesis measured again shift_chips chips later (earlier when negative);
// out may be in. -1 when too few chips remain inside the data.
int kv_fit_shift(const kv_baseband *bb, const kv_spectrogram *sg, kv_frame_desc frame,
                 const kv_hypothesis *in, int shift_chips, double outside_frac,
                 kv_hypothesis *out);

// Mean ON and OFF chip energy of a hypothesis against a pattern, in noise units:
// their difference (contrast) and the OFF level above the noise (off_excess).
void kv_frame_consistency(const kv_hypothesis *h, const unsigned char *on, double *contrast,
                          double *off_excess);
