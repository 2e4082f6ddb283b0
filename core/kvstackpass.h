// Stacking pass: known callsigns' repeated frames found together by the stacked
// deep search, one spot per frame at its own start.
#pragma once

#include "core/kvoperapass.h"
#include "core/kvspot.h"

// Stacks of the known frames; each frame not yet held becomes a spot (at most
// max in all). Returns the new count.
int kv_opera_stack(const kv_opera_ctx &c, kv_spot *out, int count, int max);

// Whether a frame of `call` at (t_s, df_hz) is held already: that callsign there,
// another frame on that carrier, or inside a decoded frame's footprint.
bool kv_stack_held(const kv_opera_ctx &c, const kv_spot *out, int count, const char *call,
                   double t_s, double df_hz);
// The frames of a stack kept for spots (keep[j]): those not held, without the ones
// whose score is at most half the mean of the kept ones (repeated until none goes).
// Their number; the score of their own stack in *zs.
int kv_stack_keep(const double *z, const bool *held, int n, bool *keep, double *zs);
