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
#include "core/kverr.h"
#include "core/kvframe.h"
#include "core/kvparams.h"
#include "core/kvspot.h"

// Baseband rate for a search half-width: at least 16 samples per chip, wide
// enough for the band, the spread and three chip rates on each side.
int kv_baseband_rate(double mode, double tol, double spread_hz);

// Decoding on a baseband: the spectrogram; steady carriers removed and bursts
// blanked; rounds of the OPERA blind pass and deep search and the KAVEL S and L
// passes, each round's new frames subtracted before the next, until a round finds
// nothing new; the conflicts between protocols; spots sorted by DT. The spot
// count, or a KV_ERR_ value.
int kv_run(const kv_baseband *bb, const kv_params *p, kv_spot *out, int max);

// What a decode could not hand back. The entry points look for up to
// KV_SPOT_WORK spots (or `max`, if larger) and return the `max` strongest;
// `dropped` counts the weaker ones left out (at least that many when the
// search itself stopped at KV_SPOT_WORK).
struct kv_report {
    int32_t dropped = 0;
};
constexpr int KV_SPOT_WORK = 1024;

// The entry points: spots sorted by DT, at most `max` of them (the strongest),
// the count or a negative failure; `report` (may be null) says what was left out.
int kv_decode_real(const double *x, int n, int rate, const kv_params *p, kv_spot *out, int max,
                   kv_report *report = nullptr);
int kv_decode_iq(const double *i, const double *q, int n, int rate, const kv_params *p,
                 kv_spot *out, int max, kv_report *report = nullptr);
int kv_decode_wide(const double *x, const double *q, int n, int rate, const kv_params *p,
                   double scan_sigma, int max_freqs, kv_spot *out, int max,
                   kv_report *report = nullptr);
// Search half-width and baseband rate of a wideband tile.
double kv_wide_tile_tol(const kv_params *p);
int kv_wide_tile_rate(const kv_params *p);
// Baseband of one wideband tile around a carrier: 0, or a negative failure
// (KV_ERR_MEMORY fails the whole decode, others skip the tile).
typedef int (*kv_tile_source)(void *ctx, double carrier_hz, kv_baseband *out);
struct kv_scan_hit;
// The tiles of a wideband decode, the scan already done (it found h hits above scan_sigma): each hit's baseband from
// the source, decoded as kv_decode_wide decodes its tiles. Returns as kv_decode_wide.
int kv_decode_tiles(const kv_scan_hit *hits, int h, double scan_sigma, kv_tile_source source,
                    void *ctx, const kv_params *p, kv_spot *out, int max,
                    kv_report *report = nullptr);
// Scan hits the wideband path keeps room for: max(1, max_freqs), but no more than one
// per merge distance across the band the samples can hold.
int kv_wide_hit_capacity(double tol, int rate, double merge_hz, int max_freqs);
