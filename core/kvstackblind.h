// Blind OPERA stacking: repeated frames of one carrier and drift, found on the
// spectrogram summed over their period, measured together (the soft value of
// each chip pair summed over the frames) and list-decoded as one frame; each
// frame then becomes a spot of its own.
#pragma once

#include "core/kvoperapass.h"
#include "core/kvspot.h"

// Tries of stacked candidates in one round at most.
constexpr int KV_STACK_BLIND_TRIES = 12;

// Stacked blind pass: spots appended to out[count ...]; returns the new count.
int kv_opera_stack_blind(const kv_opera_ctx &c, kv_spot *out, int count, int max);
