// Stacking of repeated frames for known callsigns: a beacon that sends its frame
// again every PERIOD seconds on the same carrier adds up, frame by frame, in the
// spectrogram. The deep search run on the sum of m shifted copies of the map
// (rows r, r + T, ..., r + (m-1)T) scores m frames at once: their pair differences
// add, the noise of the sum only as its square root.
#pragma once

#include <cstdint>

#include "core/kvcdeep.h"
#include "core/kvspec.h"

// Frames of one stack at most, and repeat periods tried at most.
constexpr int KVST_MAX_FRAMES = 8;
constexpr int KVST_MAX_PERIODS = 8;

// One stack shape: frames `frames`, `rows` map positions apart (period_s seconds).
struct kvst_combo {
    int64_t rows;
    double period_s;
    int32_t frames;
};
constexpr int KVST_MAX_COMBOS = KVST_MAX_PERIODS * KVST_MAX_FRAMES;

// The stack shapes searched for a list of periods (seconds; those shorter than a
// frame left out): 2, 4 and 8 frames (no more than max_frames) and the most that
// fit the map with a frame's inside share (1 - outside_frac). Their count,
// into out (room for KVST_MAX_COMBOS).
int kvst_combos(const kv_spectrogram *sg, const double *periods, int period_count, int max_frames,
                double outside_frac, kvst_combo *out);

// A stack found: the first frame's map place, the period and the frame count,
// the stacked score and the threshold of its search.
struct kvst_hit {
    kvc_deep_hit first;    // known_index, position, bin, t_s, df_hz of the first frame; z
    int32_t period_rows;   // map positions from one frame to the next
    int32_t frames;        // frames in the stack
    double period_s;
    double threshold;      // score the stack's search needed
};

// The map of `frames` frames `period_rows` apart summed: row r of the result holds
// rows r, r + T, ... of sg, for every r where all of them exist. 0; 1 when the map
// is too short for the stack; -1 on bad arguments or without memory.
int kvst_stack_map(const kv_spectrogram *sg, int64_t period_rows, int frames, kv_spectrogram *out);

// The deep search's single-frame score of a known frame at map position p and
// bin b (pairs outside the map left out; 0 when none is inside).
double kvst_frame_score(const kv_spectrogram *sg, const kvc_known *k, int64_t p, int32_t b);

// Deep search over the stack shapes of kvst_combos: each is one search of its own at
// false_alarms over the number of them, so that the whole stays at false_alarms a
// run. Hits of every search, strongest first, at most max_hits; the searches run
// (may be null) and the lowest threshold (may be null). -1 on bad arguments or
// without memory.
int kvst_search(const kv_spectrogram *sg, const kvc_known *known, int known_count, double t_lo,
                double t_hi, double tol_hz, double outside_frac, double false_alarms,
                const double *periods, int period_count, int max_frames, int max_hits,
                kvst_hit *hits, int *searches_out, double *threshold_out);
