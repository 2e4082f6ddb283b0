// Wideband scan: finds on-off keyed carriers in a wide band by the jump
// statistic of window-to-window power changes per frequency bin. The scans return
// the number of hits, -1 on bad arguments or KV_ERR_MEMORY (kverr.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "core/kvfft.h"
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

// The wideband scan of a stream, each window transformed once as its samples
// arrive. Runs of jumps are kept as per-bin maxima of their raw jump sums for
// every group of `group` windows in which runs start, and every `noise_every`-th
// window's power row is kept for the noise level, so that the statistic of any
// recent stretch (a block) can be had without transforming its samples again:
// kv_scan_stream_hits gives the hits of the runs that start at or after a given
// sample, with the noise level from the kept rows from that sample on.
// Memory: 4 x (run + 2) + group_rows + noise_rows rows of bins floats. When
// the noise rows that may still be asked for fill every row, rows are kept half
// as often from then on.
struct kv_scan_sums {
    double sj = 0, s1 = 0;
};

struct kv_scan_stream {
    int rate = 0;
    bool iq = false;
    int64_t W = 0, nfft = 0, lo = 0, B = 0, R = 0;  // window, transform, first bin, bins, jumps a run
    double h = 0, w = 0;                            // window step (samples), bin width (Hz)
    int64_t group = 0, noise_every = 0;             // windows a group; windows between noise rows
    int64_t ring_n = 0;                             // input samples held
    std::unique_ptr<double[]> rx, rq;               // input ring (absolute sample t at t % ring_n)
    int64_t pushed = 0;                             // samples seen
    int64_t next = 0;                               // next window to transform
    kv_cbuf in, out;
    kv_fft_plan plan;
    std::unique_ptr<float[]> power[4];              // per phase: last R + 2 power rows
    std::unique_ptr<kv_scan_sums[]> sums[4];        // per phase: sliding raw sums per bin
    int64_t group_rows = 0, noise_rows = 0;
    std::unique_ptr<float[]> gmax;                  // group_rows x B: largest raw run sum
    std::unique_ptr<int64_t[]> gid;                 // the group each row holds, -1 none
    std::unique_ptr<float[]> noise;                 // noise_rows x B power rows
    std::unique_ptr<int64_t[]> nid;                 // the window each row holds, -1 none
    int64_t noise_cursor = 0;                       // where the next free noise row is looked for
    int64_t needed_from = 0;                        // rows of earlier windows may go
};

// Prepares a stream scan of a band (as kv_scan_w with run_jumps jumps a run and
// no spread threshold); group_rows and noise_rows as above. 0, -1 on bad
// arguments, or KV_ERR_MEMORY.
int kv_scan_stream_init(kv_scan_stream *s, int rate, bool iq, double window_s, double f_lo,
                        double f_hi, int run_jumps, int64_t group, int64_t group_rows,
                        int64_t noise_every, int64_t noise_rows);
// Adds n samples (q null for real input), transforming each window completed.
void kv_scan_stream_push(kv_scan_stream *s, const double *x, const double *q, int64_t n);
// Hits of the runs that start at or after sample `from` (counted from the
// stream's first sample), as kv_scan_pick returns them (-1 when fewer than 32
// windows start there); bins_out (may be null) gets the bin count; diagnostics
// prints the "Scan:" line.
int kv_scan_stream_hits(const kv_scan_stream *s, int64_t from, double threshold_sigma,
                        double merge_hz, int max_hits, kv_scan_hit *out, int *bins_out,
                        int diagnostics);
// Noise rows of windows that start before sample `from` are no longer needed.
void kv_scan_stream_forget(kv_scan_stream *s, int64_t from);
// Start sample of window i.
inline int64_t kv_scan_stream_window_start(const kv_scan_stream *s, int64_t i) {
    return (int64_t)std::llround((double)i * s->h);
}
