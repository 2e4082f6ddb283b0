// KAVEL pass: KAVEL S or KAVEL L frames on the spectrogram of one round.
#pragma once

#include "core/kvbb.h"
#include "core/kvparams.h"
#include "core/kvround.h"
#include "core/kvspec.h"
#include "core/kvspot.h"

// Candidates of the frame type (0 KAVEL S, anything else KAVEL L) by the sum of
// |soft|, refinement and shift fits, log-likelihood ratios, LDPC decoding and the
// frame check, then plausibility, the known list and the OFF-chip test. Spots are
// appended to out[count ...]; returns the new count. rd (may be null): the rounds
// of successive decoding the pass takes part in.
int kv_run_kavel(const kv_baseband *bb, const kv_spectrogram *sg, const kv_params *p, int type,
                 double drift_limit, kv_spot *out, int count, int max, kv_round *rd = nullptr);
