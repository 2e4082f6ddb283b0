#include "core/kvpipe.h"
// Placeholder: replaced by the pipeline implementation.
void kv_params_default(kv_params *p) { *p = kv_params{}; }
void trim_call(const char *, char *out) { out[0] = 0; }
int cmp_pooled(const void *, const void *) { return 0; }
int cmp_spot_dt(const void *, const void *) { return 0; }
int kv_baseband_rate(double, double, double) { return 0; }
int kv_decode_real(const double *, int, int, const kv_params *, kv_spot *, int) { return -1; }
int kv_decode_iq(const double *, const double *, int, int, const kv_params *, kv_spot *, int) { return -1; }
int kv_decode_wide(const double *, const double *, int, int, const kv_params *, double, int, kv_spot *, int) { return -1; }
void frame_consistency(const kv_hypothesis *, const unsigned char *, double *c, double *o) { *c = 0; *o = 0; }
int run(const kv_baseband *, const kv_params *, kv_spot *, int) { return -1; }
int run_kavel(const kv_baseband *, const kv_spectrogram *, const kv_params *, int, double, kv_spot *, int count, int) { return count; }
int kv_resolve_conflicts(kv_spot *, int count, double) { return count; }
