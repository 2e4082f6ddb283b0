// Decoder parameters, and what every pass derives from them: the frame-start
// window, the size of its candidate lists, the known-list lookup and the rule
// that skips a candidate shadowed by a stronger one already tried.
#pragma once

#include <cstdint>

#include "core/kvcdeep.h"
#include "core/kvframe.h"
#include "core/kvsearch.h"
#include "core/kvstack.h"
#include "core/kvtap.h"

struct kv_params {
    double mode;
    double freq;
    double tol;
    double start_min;
    double start_max;
    double end_min;
    double end_max;
    double drift_max;
    double spread_hz;
    double outside_frac;
    double threshold_sigma;
    int32_t max_candidates;
    int32_t list_depth;
    int32_t plausibility;
    double twin_margin;
    double off_limit;
    const kvc_known *known;
    int32_t known_count;
    int32_t known_only;
    int32_t deep;
    double deep_fa;
    int32_t coherent;  // coherent stage of the deep search (off by default)
    int32_t snr_average;
    int32_t diagnostics;
    int32_t protocols;
    const kv_tap *tap;  // read-only looks for pictures, or null
    int32_t stack;      // stacking of repeated frames: KV_STACK_ bits, 0 none
    int32_t stack_period_count;
    double stack_periods[KVST_MAX_PERIODS];  // repeat periods tried, s
};

// What is stacked: the known callsigns' deep search, the blind OPERA pass.
enum kv_stack_what : int32_t { KV_STACK_KNOWN = 1, KV_STACK_BLIND = 2 };

// Chip shifts tried about every refined hypothesis.
constexpr int KV_SHIFT_COUNT = 7;
constexpr int KV_SHIFTS[KV_SHIFT_COUNT] = {-6, -4, -2, 0, 2, 4, 6};

void kv_params_default(kv_params *p);
// Parameters that would make the chip, the band or the windows meaningless fail.
bool kv_params_ok(const kv_params *p);
// Frame-start window for frames of duration t_frame (from the -d and -e limits).
void kv_start_window(const kv_params *p, double t_frame, double *t_lo, double *t_hi);
// Candidate lists of one pass: 50 per candidate tried, at least one.
int kv_candidate_capacity(const kv_params *p);
// Whether a plain callsign is on the known list.
bool kv_known_has(const kv_params *p, const char *call);
// Skip rule shared by the passes: a tried candidate close by and much stronger.
bool kv_shadowed(const kv_candidate &c, const kv_candidate *tried, int n_tried, double near_hz,
                 double t_frame);
