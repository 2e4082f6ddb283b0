// OPERA pass: the blind pass (candidates, refinement, shift fits, pooled list
// decoding and the checks of each pooled frame) and the deep search with known
// callsigns, both on the spectrogram of one round.
#pragma once

#include <cstdint>

#include "core/kvbb.h"
#include "core/kvcdec.h"
#include "core/kvmeasure.h"
#include "core/kvparams.h"
#include "core/kvround.h"
#include "core/kvsearch.h"
#include "core/kvspec.h"
#include "core/kvspot.h"

// One entry of the pooled OPERA frame list (metric first, for kv_cmp_pooled).
struct kv_pooled {
    kvc_frame frame;
    int32_t hyp;  // index of the shift hypothesis
    int32_t pos;  // position in that hypothesis' list
};

// Descending order of the leading double (the frame metric of a pooled entry).
int kv_cmp_pooled(const void *a, const void *b);

// What the blind pass and the deep search of one round share.
struct kv_opera_ctx {
    const kv_baseband *bb;
    const kv_spectrogram *sg;
    const kv_params *p;
    double chip;
    double t_frame;
    double near_hz;
    double same_hz; // a decoded frame's own carrier: half a natural bin
    double snr_offset;
    double drift_limit;
    double t_lo, t_hi;
    kv_candidate *cands;
    kv_candidate *tried;
    int cap;
    kv_round *rd; // the rounds of successive decoding (may be null)
};

// Blind OPERA pass: spots appended to out[count ...]; returns the new count.
int kv_opera_blind(const kv_opera_ctx &c, kv_spot *out, int count, int max);
// Deep search: a matched filter per known callsign; hits not yet held become spots.
int kv_opera_deep(const kv_opera_ctx &c, kv_spot *out, int count, int max);
// The frame the blind pass would take from a set of n shift hypotheses (their
// chip shifts in shifts): list decoding of each, the pool, the checks. The
// reason, and on success the six-character field and the hypothesis it came from.
kv_reject kv_opera_pick(const kv_opera_ctx &c, const kv_hypothesis *hyps, const int *shifts, int n,
                        int number, char field[7], int *hyp);
