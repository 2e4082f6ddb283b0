// Transmit sequence renderer: frames, steady carriers and pauses keyed into an
// audio tone with raised-cosine edges, a smoothed level and a stop fade.
//
// A sequence becomes a list of keying segments, one per chip of a frame and
// one per carrier or pause; each segment starts at a sample index and holds a
// level of 1 (carrier on) or 0 (off):
//
//   steps     | frame (239/321 chips of 0.128 s) | carrier | pause | ...
//   segments  | c0 c1 c2 ... c238                | 1       | 0     |
//   envelope  __/""\__/""""\__ ...    (each edge a ramp of ramp_s)  ""\__ final ramp
//
// Samples from 0 to total - 1 follow the segments; total ... total + ramp - 1
// ramp the last level down to silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kavel.h"

// One keying interval: from sample `start` on, the envelope moves to `level`.
struct kvtx_segment {
    int32_t start;
    float level;    // 1.0 on, 0.0 off
    uint16_t step;  // index of the step it belongs to
    int16_t chip;   // chip within the frame, -1 for carriers and pauses
};

enum { KVTX_MAX_STEPS = 64, KVTX_ERROR_SIZE = 160 };

struct kvtx_state {
    kvl_tx_settings settings;
    kvl_tx_step steps[KVTX_MAX_STEPS];
    int32_t step_count;
    int32_t chip_count[KVTX_MAX_STEPS];  // 0 for carriers and pauses

    std::unique_ptr<kvtx_segment[]> seg;
    int32_t seg_count;
    int32_t seg_capacity;

    int32_t total;  // end of the last segment's interval, samples
    int32_t ramp;   // ramp samples, at least 1
    int32_t end;    // total + ramp

    // Written by the renderer, read by the status on another thread.
    std::atomic<int32_t> position;
    std::atomic<int32_t> seg_index;
    std::atomic<float> envelope;
    std::atomic<int32_t> done;

    double phase;
    double phase_inc;

    // Written by the host (stop, set_level), read by the renderer every sample.
    std::atomic<int32_t> stop_requested;
    std::atomic<float> target_level;

    std::atomic<int32_t> stop_position;  // -1 until the stop fade begins (read by the status)
    float stop_envelope;
    float level;            // current (smoothed) level
    float level_coef;

    int32_t started;
    char error[KVTX_ERROR_SIZE];
};

kvtx_state *kvtx_create();
void kvtx_destroy(kvtx_state *tx);
int kvtx_start(kvtx_state *tx, const kvl_tx_settings *s, const kvl_tx_step *steps,
               int step_count);
int kvtx_render(kvtx_state *tx, float *out, int n);
void kvtx_stop(kvtx_state *tx);
int kvtx_set_level(kvtx_state *tx, double level);
void kvtx_status(const kvtx_state *tx, kvl_tx_progress *p);
const char *kvtx_error(const kvtx_state *tx);
// Sample rate of the accepted sequence; 0 for a null handle or when none was accepted.
int kvtx_rate(const kvtx_state *tx);
