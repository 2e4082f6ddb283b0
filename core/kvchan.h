// Streaming channelizer: a wide band, as its samples arrive, is cut into
// overlapping segments and transformed once each (overlap-save); the bins of
// the band are kept for the last stretch of the stream, so the narrow
// baseband of any carrier in it can be had afterwards for any recent span at
// the cost of one small inverse transform a segment.
//
//   input:   |--- segment s (N samples) ---|
//                  |--- segment s + 1 ---|      (segments L = N - P apart)
//   output:     [s Lo, (s + 1) Lo) from segment s: its middle, P/2 each side dropped
//
// The pass band is flat to `pass_hz` either side of the carrier and falls
// with a raised cosine to zero at half the output rate, so the tail of the
// filter response stays inside the dropped overlap. Output sample j stands
// for time j / out_rate from the first input sample, as for kv_baseband_iq.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kvbb.h"
#include "core/kvfft.h"

struct kv_chan_geom {
    int rate = 0, out_rate = 0;
    int64_t A = 0, Bq = 0;          // rate / out_rate in lowest terms: A input samples give Bq
    int64_t N = 0, L = 0, P = 0;    // segment, step and overlap, input samples
    int64_t m = 0, Lo = 0, Po = 0;  // the same in output samples
    int64_t klo = 0, kn = 0;        // bins kept: klo ... klo + kn - 1 (negative: upper half, I/Q)
};

struct kv_chan {
    kv_chan_geom g{};
    bool iq = false;
    double pass_hz = 0.0;
    int64_t seg_rows = 0;              // segments kept
    std::unique_ptr<float[]> spec;     // seg_rows x kn complex floats (re, im)
    std::unique_ptr<int64_t[]> sid;    // the segment each row holds, -1 none
    std::unique_ptr<double[]> rx, rq;  // input ring: sample t at t % N
    kv_cbuf buf;                       // N points, transformed in place
    kv_fft_plan plan;
    std::unique_ptr<double[]> taper;   // m gains, output bin i - m/2 at i
    int64_t pushed = 0;                // input samples seen
    int64_t segs = 0;                  // segments transformed
    bool ended = false;
};

// Geometry for a band f_lo ... f_hi (the carriers that may be asked for) at an
// output rate; false when the rates do not suit (output rate not below the input
// rate, or either not a product of 2, 3, 5 and 7 once reduced) or the pass band
// leaves too little room for the fall.
bool kv_chan_plan(int rate, bool iq, int out_rate, double pass_hz, double f_lo, double f_hi,
                  kv_chan_geom *g);
// Prepares a channelizer that keeps at least span input samples of segments.
// 0, -1 on bad arguments, or KV_ERR_MEMORY.
int kv_chan_init(kv_chan *c, int rate, bool iq, int out_rate, double pass_hz, double f_lo,
                 double f_hi, int64_t span);
// Adds n samples (q null for real input), transforming each segment completed.
void kv_chan_push(kv_chan *c, const double *x, const double *q, int64_t n);
// The input has ended: transforms the segments that hold its last samples.
void kv_chan_finish(kv_chan *c);
// Output samples ready: every output sample before this index can be extracted.
int64_t kv_chan_ready(const kv_chan *c);
// Baseband with the carrier at 0 Hz, from output sample `from` to kv_chan_ready
// (the first sample at index 0 of out). 0, -1 when the span is no longer kept or
// empty, or KV_ERR_MEMORY.
int kv_chan_extract(const kv_chan *c, double carrier_hz, int64_t from, kv_baseband *out);
// Bytes of kept segments per input sample (for memory budgets).
double kv_chan_bytes_per_sample(const kv_chan_geom *g);
