// Wideband scan: finds on-off keyed carriers in a wide band by the jump
// statistic of window-to-window power changes per frequency bin. The scans return
// the number of hits, -1 on bad arguments or KV_ERR_MEMORY (kverr.h).
#pragma once

#include "core/kvtap.h"

// Same layout as the library's kvl_hit.
struct kv_scan_hit {
    double freq_hz;
    double z;
};

int kv_scan_w(const double *x, const double *q, int n, int rate, double window_s, double f_lo,
              double f_hi, double threshold_sigma, double merge_hz, int max_hits,
              kv_scan_hit *out, int *bins_out, int run_jumps, double cv_min, int diagnostics);
int kv_scan(const double *x, const double *q, int n, int rate, double window_s, double f_lo,
            double f_hi, double threshold_sigma, double merge_hz, int max_hits, kv_scan_hit *out,
            int *bins_out, int diagnostics);
// kv_scan that also shows its chip windows to tap->scan_window (tap may be null).
int kv_scan_tapped(const double *x, const double *q, int n, int rate, double window_s,
                   double f_lo, double f_hi, double threshold_sigma, double merge_hz,
                   int max_hits, kv_scan_hit *out, int *bins_out, int diagnostics,
                   const kv_tap *tap);

// kv_scan_w computed from the whole power map held in memory and sorted with
// the C library sort: the plain path that the streamed scan must equal hit for
// hit. Needs windows x bins floats; meant for tests.
int kv_scan_w_ref(const double *x, const double *q, int n, int rate, double window_s,
                  double f_lo, double f_hi, double threshold_sigma, double merge_hz,
                  int max_hits, kv_scan_hit *out, int *bins_out, int run_jumps, double cv_min);

// Hits from a per-bin jump statistic: z in robust sigmas above the median of
// all B bins (B >= 2), local maxima at or above threshold_sigma, strongest
// first, at least merge_hz apart, at most max_hits. Bin j lies at
// (lo_bin + j) x bin_hz. diag_windows >= 0 prints the "Scan:" line with that
// window count. Returns the number of hits, -1 on bad arguments, or
// KV_ERR_MEMORY.
int kv_scan_pick(const float *stat, int B, long lo_bin, double bin_hz, double threshold_sigma,
                 double merge_hz, int max_hits, kv_scan_hit *out, long diag_windows);
