#include "core/kvpipe.h"

void kv_params_default(kv_params *p) {
    *p = kv_params{};
    p->mode = 0.5;
    p->freq = 1500.0;
    p->tol = 200.0;
    p->start_min = -1e9;
    p->start_max = -1.0;
    p->end_min = -1e9;
    p->end_max = -1.0;
    p->drift_max = -1.0;
    p->spread_hz = 0.0;
    p->outside_frac = 0.2;
    p->threshold_sigma = 7.0;
    p->max_candidates = 30;
    p->list_depth = 32;
    p->plausibility = 1;
    p->twin_margin = 10.0;
    p->off_limit = 0.6;
    p->known = nullptr;
    p->known_count = 0;
    p->known_only = 0;
    p->deep = 1;
    p->deep_fa = 1e-4;
    p->snr_average = 1;
    p->diagnostics = 0;
    p->protocols = KV_PROTO_ALL;
}

// Plain callsign from a 6-character space-padded field; inner spaces are kept.
void trim_call(const char *field, char *out) {
    int a = 0;
    while (a < 6 && field[a] == ' ') a++;
    if (a == 6) {
        out[0] = 0;
        return;
    }
    int b = 5;
    while (b > a && field[b] == ' ') b--;
    int n = 0;
    for (int i = a; i <= b; i++) out[n++] = field[i];
    out[n] = 0;
}

// Descending order of the leading double (the frame metric of a pooled entry).
int cmp_pooled(const void *a, const void *b) {
    double x = *static_cast<const double *>(a), y = *static_cast<const double *>(b);
    return (y > x) - (x > y);
}

// Ascending order of frame start.
int cmp_spot_dt(const void *a, const void *b) {
    double x = static_cast<const kv_spot *>(a)->dt, y = static_cast<const kv_spot *>(b)->dt;
    return (x > y) - (x < y);
}

// Placeholders below: replaced by the pipeline implementation.
// Placeholder: replaced by the pipeline implementation.
int kv_baseband_rate(double, double, double) { return 0; }
int kv_decode_real(const double *, int, int, const kv_params *, kv_spot *, int) { return -1; }
int kv_decode_iq(const double *, const double *, int, int, const kv_params *, kv_spot *, int) { return -1; }
int kv_decode_wide(const double *, const double *, int, int, const kv_params *, double, int, kv_spot *, int) { return -1; }
void frame_consistency(const kv_hypothesis *, const unsigned char *, double *c, double *o) { *c = 0; *o = 0; }
int run(const kv_baseband *, const kv_params *, kv_spot *, int) { return -1; }
int run_kavel(const kv_baseband *, const kv_spectrogram *, const kv_params *, int, double, kv_spot *, int count, int) { return count; }
int kv_resolve_conflicts(kv_spot *, int count, double) { return count; }
