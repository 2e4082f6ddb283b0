// Rounds of successive decoding: what the passes of a decode share so that one
// candidate budget is spent on what is new. A candidate on a frame decoded by any
// pass is not tried; nor is one at the place of an earlier round's failed try that
// no frame subtracted since has disturbed; and the sidelobes of a strong tried
// candidate are tried without using up the budget.
#pragma once

#include <cstdint>

#include "core/kvmeasure.h"
#include "core/kvsearch.h"
#include "core/kvsubtract.h"

struct kv_tentatives;
struct kv_spot;

enum { KV_PASS_OPERA = 0, KV_PASS_KAVEL_S = 1, KV_PASS_KAVEL_L = 2, KV_PASSES = 3 };

// Why a candidate was not tried.
enum kv_round_skip_reason { KV_TRY = 0, KV_SKIP_FOOTPRINT = 1, KV_SKIP_RETRY = 2 };

// A failed try: its place and the number of frame models that existed then.
struct kv_failed_try {
    double t_s;
    double df_hz;
    int32_t models_before;
};

struct kv_round {
    kv_frame_model *models = nullptr; // one per spot of the decode, same index
    int32_t round = 1;
    int32_t round_first = 0;          // models of this round: round_first ... count - 1
    double rate = 0.0;                // baseband rate
    kv_failed_try *failed[KV_PASSES] = {};
    int32_t failed_n[KV_PASSES] = {};
    int32_t failed_cap = 0;
    int32_t skipped_footprint = 0;    // counters of the round running now
    int32_t skipped_retry = 0;
    bool budget_spent = false;        // a pass left candidates untried this round
    bool deferred = false;            // a candidate skipped now may be tried once
                                      // this round's frames are subtracted
    kv_tentatives *tent = nullptr;    // frames held back by the OFF-chip test (may be null)
    const kv_frame_model *trial = nullptr; // taken out of this round's baseband on trial:
    int32_t trial_n = 0;                   // they disturb the places of failed tries too
};

// A decoded frame this strong (mean ON chip energy over the noise) raises the
// score map's spread, so weaker candidates may pass the threshold once it is
// subtracted.
constexpr double KV_STRONG_FRAME_LEVEL = 30.0;

// A candidate a pass skipped as the weaker neighbour of a tried one (within near_hz
// and a frame): when a frame of this round lies there, it may be tried once that
// frame is subtracted.
void kv_round_shadowed(kv_round *rd, int count, double t_s, double df_hz, double t_frame,
                       double near_hz);

// Whether another round can find anything new: a pass left candidates untried,
// a candidate beside a frame of this round waits for its subtraction, or a frame
// of this round (models first ... count - 1) is strong.
bool kv_round_again(const kv_round *rd, int first, int count);

// KV_TRY, or why the candidate (start t_s, offset df_hz from the baseband centre,
// frame of t_frame seconds) of pass `pass` is not tried, given the first `count`
// spots' models; counts the skip.
int kv_round_skip(kv_round *rd, int pass, int count, double t_s, double df_hz, double t_frame,
                  double chip, double bin_hz);

// Records a tried candidate that gave no spot, with the number of models so far.
void kv_round_failed(kv_round *rd, int pass, int models, double t_s, double df_hz);

// Tries of sidelobes a pass may make beyond its max_candidates.
int kv_free_tries(int max_candidates);

// Whether a candidate not skipped is tried. A sidelobe of a tried candidate (at its
// carrier within 1.5 natural bins, less than a frame away, no stronger, while that
// one stood at twice the threshold or more) is tried against the free tries when
// it lies so close that noise could have put it above the frame's true peak
// (within 4 pairs / z chips, at least 8); farther off it is that signal's sidelobe
// and is not tried. Any other candidate counts against max_candidates. False when
// the candidate is not tried, or the count it needs is spent (then rd, may be
// null, records that the pass left candidates untried).
bool kv_take_try(const kv_candidate &c, const kv_candidate *tried, int n_tried, double chip,
                 double t_frame, int pairs, double threshold_sigma, int max_candidates,
                 int *n_counted, int *n_free, kv_round *rd);

// Subtracts the new frames of a round (spots and models first ... count - 1) from
// the working baseband, strongest first. A weaker one that lies within the band a
// stronger one disturbs (kv_influence_hz), overlapping it, is measured again once
// that one is out: when less than half of its ON/OFF contrast is left, it was made
// of the stronger frame's sidelobes and is dropped (spots and models compacted).
// Returns the new count. -D lines when diag.
int kv_round_subtract(kv_baseband *work, kv_spot *out, kv_frame_model *models, int first,
                      int count, bool diag);

// Model of an accepted frame: the hypothesis' place and the chip pattern.
void kv_round_model(const kv_hypothesis *h, const unsigned char *on, int chip_samples,
                    kv_frame_model *m);
