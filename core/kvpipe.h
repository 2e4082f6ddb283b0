// Decoding pipeline: the narrowband entry points, one round of passes over a
// baseband, and wideband decoding tile by tile.
//
//  baseband -> spectrogram -> candidate search -> measurement -> decoders -> spots
//  (kvbb)      (kvspec)       (kvsearch)          (kvmeasure,    (kvoperapass,  (kvspot)
//                                                  kvsnr)         kvkavelpass)
#pragma once

#include <cstdint>

#include "core/kvbb.h"
#include "core/kvcdeep.h"
#include "core/kvframe.h"
#include "core/kvparams.h"
#include "core/kvspot.h"

// Failures of a decode, below zero; every caller may treat any negative value as
// failure.
enum {
    KV_ERR_ARGS = -1,  // bad arguments, or a band the recording cannot hold
    KV_ERR_SHORT = -2, // the recording is too short (or invalid) for one chip
};

// Baseband rate for a search half-width: at least 16 samples per chip, wide
// enough for the band, the spread and three chip rates on each side.
int kv_baseband_rate(double mode, double tol, double spread_hz);

// One round on a baseband: the spectrogram, the OPERA blind pass and deep search,
// the KAVEL S and L passes, the conflicts between protocols; spots sorted by DT.
// The spot count, or a KV_ERR_ value.
int kv_run(const kv_baseband *bb, const kv_params *p, kv_spot *out, int max);

int kv_decode_real(const double *x, int n, int rate, const kv_params *p, kv_spot *out, int max);
int kv_decode_iq(const double *i, const double *q, int n, int rate, const kv_params *p,
                 kv_spot *out, int max);
int kv_decode_wide(const double *x, const double *q, int n, int rate, const kv_params *p,
                   double scan_sigma, int max_freqs, kv_spot *out, int max);
// Scan hits the wideband path keeps room for: max(1, max_freqs), but no more than one
// per merge distance across the band the samples can hold.
int kv_wide_hit_capacity(double tol, int rate, double merge_hz, int max_freqs);
