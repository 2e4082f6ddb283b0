// KAVEL pass: KAVEL S or KAVEL L frames on the spectrogram of one round.
#pragma once

#include <memory>

#include "core/kvbb.h"
#include "core/kvparams.h"
#include "core/kvround.h"
#include "core/kvsearch.h"
#include "core/kvspec.h"
#include "core/kvspot.h"

// Candidates of the frame type (0 KAVEL S, anything else KAVEL L) by the sum of
// |soft|, refinement and shift fits, log-likelihood ratios, LDPC decoding and the
// frame check, then plausibility, the known list and the OFF-chip test. Spots are
// appended to out[count ...]; returns the new count. rd (may be null): the rounds
// of successive decoding the pass takes part in.
// pre (may be null, or not ready): the pass's candidates found beforehand on sg.
struct kv_kavel_found;
int kv_run_kavel(const kv_baseband *bb, const kv_spectrogram *sg, const kv_params *p, int type,
                 double drift_limit, kv_spot *out, int count, int max, kv_round *rd = nullptr,
                 const kv_kavel_found *pre = nullptr);

// The candidates of both KAVEL passes of a round, found together from maps made in
// one walk over the spectrogram (the KAVEL S map's rows are those of the KAVEL L
// map's first pairs); each pass then takes the same candidates it would find alone.
struct kv_kavel_found {
    bool ready = false; // else each pass searches alone
    kv_candidates_found found[2];
    std::unique_ptr<kv_candidate[]> cands[2];
};

// Fills *f from sg; f->ready stays false when the search could not be made.
void kv_kavel_search_both(const kv_spectrogram *sg, const kv_params *p, kv_kavel_found *f);
