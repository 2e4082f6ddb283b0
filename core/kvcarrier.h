// Steady carriers and birdies: bins of the spectrogram whose chip energies stay
// far above the noise at every moment, and their removal from the baseband.
#pragma once

#include <cstdint>

#include "core/kvbb.h"
#include "core/kvsync.h"

// One steady carrier.
struct kv_carrier {
    double df_hz;      // offset from the baseband centre, Hz
    int32_t bin;       // spectrogram bin of its peak
    double level;      // median cell of that bin, noise units
    double steadiness; // low decile / median of its cells: 1 = constant, noise about 0.15
};

// Smallest median cell (noise units) and steadiness of a reported carrier.
constexpr double KV_CARRIER_MIN_LEVEL = 8.0;
constexpr double KV_CARRIER_MIN_STEADY = 0.35;

// Finds steady carriers among the spectrogram's bins, strongest first: a bin whose
// median cell is at least KV_CARRIER_MIN_LEVEL, whose low decile is at least
// KV_CARRIER_MIN_STEADY of its median (a keyed signal drops to the noise in its
// OFF chips), and which is the strongest within two natural bins. Returns the
// number written (at most max_out), or -1 on bad arguments or no memory.
int kv_find_carriers(const kv_spectrogram *sg, int max_out, kv_carrier *out);

// Removes each carrier from the baseband: its frequency refined from the phase
// advance between chips, its complex amplitude followed chip by chip and smoothed
// over 17 chips, then subtracted. Signals a natural bin or more away keep their
// chips. weight (may be null, one per baseband sample) is the share of each sample
// the noise blanker left: the carrier is followed through the blanked stretches
// and removed as the blanker left it. 0, or -1 on bad arguments or no memory
// (baseband unchanged).
int kv_remove_carriers(kv_baseband *bb, int chip_samples, const kv_carrier *c, int n,
                       const float *weight = nullptr);
