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

// Where a frame's candidates are looked for: starts lo ... hi (spectrogram
// positions) and the 2m + 1 bins about 0 Hz.
struct kv_search_span {
    int lo = 0, hi = -1, m = 0;
};

// The span of a frame starting within [t_min_s, t_max_s] (reaching outside_frac
// of its chips beyond the data at most) and lying within tol_hz: 1, or 0 when no
// start fits, -1 on bad arguments.
int kv_search_span_of(const kv_spectrogram *sg, kv_frame_desc frame, double t_min_s,
                      double t_max_s, double tol_hz, double outside_frac, kv_search_span *span);

// The candidates of a score map made over span (as kv_find_candidates gives them).
int kv_map_candidates(const kv_spectrogram *sg, const float *map, kv_search_span span,
                      double threshold_sigma, int max_out, kv_candidate *out, double *median_out,
                      double *sigma_out);

// One frame's search: its description, its start window, room for its candidates.
struct kv_candidate_search {
    kv_frame_desc frame;
    double t_min_s, t_max_s;
    int max_out;
    kv_candidate *out;
};

// What a search found: the count (as kv_find_candidates returns it) and the
// map's median and sigma.
struct kv_candidates_found {
    int count = 0;
    double median = 0.0, sigma = 0.0;
};

// The candidates of two sum-of-magnitudes frames (KAVEL S and KAVEL L) from maps
// made in one walk over the spectrogram, each exactly as kv_find_candidates finds
// them alone; both maps are held at once. 0, or -1 on bad arguments or no memory.
int kv_find_candidates_abs2(const kv_spectrogram *sg, const kv_candidate_search *a,
                            const kv_candidate_search *b, double tol_hz, double outside_frac,
                            double threshold_sigma, kv_candidates_found *found_a,
                            kv_candidates_found *found_b);
