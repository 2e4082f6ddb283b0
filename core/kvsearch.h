// Candidate search: score maps of a frame over start position and frequency on
// the spectrogram, and their peaks as candidates.
#pragma once

#include <cstdint>

#include "core/kvframe.h"
#include "core/kvspec.h"

// One peak of the score map.
struct kv_candidate {
    int32_t position;
    int32_t bin;
    double t_s;
    double df_hz;
    double score;
    double z;
};

// Score map of frame starts lo ... hi (spectrogram positions) over the 2m + 1 bins
// about 0 Hz, row s - lo holding 2m + 1 floats. reference != 0 selects the plain
// per-code-word correlation instead of the transform path. 0, or -1 on bad
// arguments or no memory.
int kv_score_map(const kv_spectrogram *sg, kv_frame_desc frame, int lo, int hi, int m, int reference,
                 float *map);

// Candidates of a frame starting within [t_min_s, t_max_s] and lying within
// tol_hz: peaks of the score map at least threshold_sigma robust sigmas above its
// median, strongest first, one per signal; the map's median and sigma are
// returned too. The count, or -1 on bad arguments or no memory.
int kv_find_candidates(const kv_spectrogram *sg, kv_frame_desc frame, double t_min_s,
                       double t_max_s, double tol_hz, double outside_frac, double threshold_sigma,
                       int max_out, kv_candidate *out, double *median_out, double *sigma_out);
