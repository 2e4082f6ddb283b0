// Decoding pipeline: parameters and spot records, the narrowband entry points,
// the OPERA and KAVEL passes, and wideband decoding tile by tile.
#pragma once

#include <cstdint>

#include "core/kvcdec.h"
#include "core/kvcdeep.h"
#include "core/kvsync.h"

enum {
    KV_PROTO_OPERA = 1,
    KV_PROTO_KAVEL_S = 2,
    KV_PROTO_KAVEL_L = 4,
    KV_PROTO_ALL = 7,
};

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
    int32_t snr_average;
    int32_t diagnostics;
    int32_t protocols;
};

struct kv_spot {
    char call[8];
    double dt;
    double df;
    double snr;
    double drift;
    double z;
    double metric;
    int32_t rank;
    double lead;
    int32_t shift;
    int32_t chips_valid;
    int32_t deep;
    double contrast;
    int32_t protocol;
    char locator[12];
    double off_excess;
};

// One entry of the pooled OPERA frame list (metric first, for cmp_pooled).
struct kv_pooled {
    kvc_frame frame;
    int32_t hyp;  // index of the shift hypothesis
    int32_t pos;  // position in that hypothesis' list
};

void kv_params_default(kv_params *p);
void trim_call(const char *field, char *out);
int cmp_pooled(const void *a, const void *b);
int cmp_spot_dt(const void *a, const void *b);

// Baseband rate for a search half-width: at least 16 samples per chip, wide
// enough for the band, the spread and three chip rates on each side.
int kv_baseband_rate(double mode, double tol, double spread_hz);

int kv_decode_real(const double *x, int n, int rate, const kv_params *p, kv_spot *out, int max);
int kv_decode_iq(const double *i, const double *q, int n, int rate, const kv_params *p,
                 kv_spot *out, int max);
int kv_decode_wide(const double *x, const double *q, int n, int rate, const kv_params *p,
                   double scan_sigma, int max_freqs, kv_spot *out, int max);
// Scan hits the wideband path keeps room for: max(1, max_freqs), but no more than one
// per merge distance across the band the samples can hold.
int kv_wide_hit_capacity(double tol, int rate, double merge_hz, int max_freqs);

void frame_consistency(const kv_hypothesis *h, const unsigned char *on, double *contrast,
                       double *off_excess);
int run(const kv_baseband *bb, const kv_params *p, kv_spot *out, int max);
struct kv_round;
// rd (may be null): the rounds of successive decoding this pass takes part in.
int run_kavel(const kv_baseband *bb, const kv_spectrogram *sg, const kv_params *p, int type,
              double drift_limit, kv_spot *out, int count, int max, kv_round *rd = nullptr);
// Drops the weaker of two spots of different protocols at one place; returns the new count.
int kv_resolve_conflicts(kv_spot *spots, int count, double chip_seconds);
