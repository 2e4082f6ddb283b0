// Wideband scan: finds on-off keyed carriers in a wide band by the jump
// statistic of window-to-window power changes per frequency bin.
#pragma once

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
