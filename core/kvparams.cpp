// Decoder parameters: defaults, checks and the settings the passes derive.
#include "core/kvparams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

// The assignment of a fresh kv_params{} first zeroes any field not set below.
void kv_params_default(kv_params *p) {
    *p = kv_params{};
    p->mode = 0.5;
    p->freq = 1500.0;
    p->tol = 200.0;
    p->start_min = -1e9;
    p->start_max = -1.0;
    // A negative start_max, end_max or drift_max means no limit was given: kv_start_window opens
    // the upper bound, and run_body derives the drift limit from the bin width and frame length.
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
    p->coherent = 0;
    p->snr_average = 1;
    p->diagnostics = 0;
    p->protocols = KV_PROTO_ALL;
    p->tap = nullptr;
    p->stack = 0;
    p->stack_period_count = 2;
    p->stack_periods[0] = 60.0;
    p->stack_periods[1] = 120.0;
}

static bool is_num(double v) { return std::isfinite(v); }

bool kv_params_ok(const kv_params *p) {
    if (!p) return false;
    if (!is_num(p->mode) || p->mode <= 0.0) return false;
    if (!is_num(p->freq) || !is_num(p->tol) || p->tol < 0.0) return false;
    if (!is_num(p->spread_hz) || !is_num(p->drift_max)) return false;
    if (!is_num(p->start_min) || !is_num(p->start_max)) return false;
    if (!is_num(p->end_min) || !is_num(p->end_max)) return false;
    if (p->stack != 0) {
        // The count is checked before the loop, which would otherwise read past the fixed
        // stack_periods array.
        if (p->stack_period_count < 1 || p->stack_period_count > KVST_MAX_PERIODS) return false;
        for (int i = 0; i < p->stack_period_count; i++)
            if (!is_num(p->stack_periods[i]) || p->stack_periods[i] <= 0.0) return false;
    }
    return true;
}

// End limits become start limits by subtracting the frame length: with end_max 300, t_frame 120
// and no start_max, t_hi is 180. The result may be empty (t_lo above t_hi); callers get it as it
// is.
void kv_start_window(const kv_params *p, double t_frame, double *t_lo, double *t_hi) {
    double e = p->end_max < 0.0 ? 1e9 : p->end_max;
    double s = p->start_max < 0.0 ? 1e9 : p->start_max;
    *t_lo = std::max(p->end_min - t_frame, p->start_min);
    *t_hi = std::min(e - t_frame, s);
}

int kv_candidate_capacity(const kv_params *p) {
    // The 64-bit product cannot overflow before the clamp to int; 30 candidates give 1500, zero or
    // fewer give 50.
    long long c = 50LL * std::max(1, (int)p->max_candidates);
    return (int)std::min<long long>(c, INT_MAX);
}

bool kv_known_has(const kv_params *p, const char *call) {
    if (!p->known) return false;
    for (int i = 0; i < p->known_count; i++)
        if (std::strcmp(p->known[i].call, call) == 0) return true;
    return false;
}

bool kv_shadowed(const kv_candidate &c, const kv_candidate *tried, int n_tried, double near_hz,
                 double t_frame) {
    for (int i = 0; i < n_tried; i++) {
        const kv_candidate &t = tried[i];
        // Both distances are strict and the strength must differ clearly: a tried z of 10 shadows
        // 7 (7.5 > 7) but not 8.
        if (std::fabs(c.df_hz - t.df_hz) < near_hz && std::fabs(c.t_s - t.t_s) < t_frame &&
            0.75 * t.z > c.z)
            return true;
    }
    return false;
}
