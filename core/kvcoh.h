// Coherent stage of the deep search: for a known callsign the chip pattern is known,
// so at the places the noncoherent map points to, the complex chip spectra of the
// frame's ON chips are summed with their carrier phase (a matched filter on the
// baseband over the whole frame), over a fine frequency and drift grid.
#pragma once

#include <cstdint>

#include "core/kvbb.h"
#include "core/kvcdeep.h"
#include "core/kvspec.h"

// A frame found by the coherent sum.
struct kvc_coh_hit {
    int32_t known_index;
    int64_t start;   // baseband sample of the frame start
    double t_s;      // start, s
    double df_hz;    // carrier offset from the baseband centre
    double drift;    // Hz/s about the frame centre
    double z;        // -(n - 1) ln(1 - rho) of the ON chips: exponential in noise
    double z_off;    // the same sum over the OFF chips at the same place
    double off_carrier;  // OFF chips' carrier in the ON chips' phase, noise deviations
    double off_excess;   // OFF chips' energy above the noise, deviations
    double z_beside;     // the higher of the same sums one chip rate (1/T) up and down
    double on_spread;    // ON chips' in-phase spread over the noise's, deviations
    int32_t chips;   // ON chips inside the data
};

// What one search tried.
struct kvc_coh_stats {
    int32_t peaks = 0;     // map peaks looked at
    int32_t places = 0;    // (start, coarse bin) places summed
    int32_t drifts = 0;    // drift grid points per place
    double cells = 0.0;    // (place, drift, fine frequency) cells searched
    int64_t sums = 0;      // transforms over the chips formed (drifts only where promising)
    double threshold = 0;  // z a hit must reach
    double best_z = 0;     // highest z of the search
    int32_t refused = 0;   // finds above the threshold refused, for any of these:
    int32_t refused_off = 0;     // OFF chips hold the carrier or energy above the noise
    int32_t refused_below = 0;   // OFF chips far below the bin's noise
    int32_t refused_leak = 0;    // a strong signal's leak reaches the bin
    int32_t refused_beside = 0;  // as strong one chip rate away
    int32_t refused_spread = 0;  // ON chips spread wider than the noise
};

// Coherent sums of the known frames about the map's peaks: for each peak the starts
// within half a chip and the carrier within 1.5 map bins, every fine frequency and
// each drift of the grid (+-drift_step, 0; none above drift_max). Hits reach the
// threshold set by false_alarms over the cells tried and have no coherent carrier
// on their OFF chips; one per callsign and place, strongest first. Returns the
// number of hits (at most max_hits), or -1 (bad arguments, no memory).
int kvc_coh_search(const kv_baseband *bb, const kv_spectrogram *sg, const kvc_known *known,
                   int known_count, const kvc_deep_hit *peaks, int peak_count, double drift_max,
                   double outside_frac, double false_alarms, int max_hits, kvc_coh_hit *hits,
                   kvc_coh_stats *stats);

// Drift step of the grid for frames of t_frame seconds: the quadratic phase error
// across half a step stays within pi/4 at the frame's ends.
double kvc_coh_drift_step(double t_frame);
