// Block decoding of a recording of any length, in bounded memory: samples go
// into one block; a full block (or, when the input pauses, enough new
// samples) is decoded by the narrowband or wideband entry point, and the block
// keeps only its last frame-length-plus-margins of samples for the next one.
//
//   block:   |<-------------- at most `cap` samples --------------->|
//            |<- kept: longest frame + 2 margins ->|<- new samples ->|
//   next:                                          decoded again with what follows
//
// A frame lies whole, with a margin on each side, in the first block whose
// end lies a margin past the frame's end; that block reports it, later blocks
// that see it again drop it as a duplicate (same callsign, start within half
// a frame), so every frame is reported once, as soon as it is complete.
// Spot times (dt) count from the first sample of the recording.
//
// Wideband blocks keep no samples: the scan and the channelizer take each
// sample once as it arrives (kv_scan_stream, kv_chan), and a decode picks the
// block's frequencies from the runs that start in it and decodes each tile's
// baseband from the kept segments, so the block's overlap costs only the narrow
// work. (Rates the channelizer cannot divide, and decodes with a tap, keep the
// block of samples.)
#pragma once

#include <cstdint>
#include <memory>

#include "core/kvchan.h"
#include "core/kvpipe.h"
#include "core/kvscan.h"

struct kvb_config {
    kv_params params{};      // as for the entry points; windows from the recording start
    int rate = 0;            // input samples per second
    int iq = 0;              // samples come as I/Q pairs
    int wide = 0;            // wideband path (kv_decode_wide)
    double scan_sigma = 6.0; // wideband scan threshold
    int max_freqs = 40;      // wideband frequencies decoded at most
    double block_s = 0.0;    // longest block, s; 0: what the memory budget allows
};

// Receives each spot once, with dt from the start of the recording.
typedef void (*kvb_emit)(const kv_spot *spot, void *user);

constexpr int KVB_SPOTS = 64;         // spots one block decode can return
constexpr int KVB_REPORTED_MAX = 512; // recent spots kept to recognise duplicates

struct kvb_decoder {
    kvb_config cfg{};
    std::unique_ptr<double[]> x, q;   // the block: mono or I, and Q
    long cap = 0;                     // samples a block holds
    long keep = 0;                    // samples kept after a decode
    long min_new = 0;                 // new samples that make a decode worth it when the input pauses
    long have = 0;                    // samples in the block
    long fresh = 0;                   // samples added since the last decode
    int64_t start = 0;                // index of the block's first sample in the recording
    double chip = 0.0;
    double margin_s = 0.0;            // refinement and shift margin on each side of a frame
    int64_t blocks = 0;               // block decodes run
    int64_t failed = 0;               // block decodes that returned -1
    int64_t last_start = 0;           // block start of the last decode
    long last_have = 0;               // and its length
    kv_spot last[KVB_SPOTS];          // spots of the last decode, dt from the recording start
    int last_count = 0;
    kv_spot reported[KVB_REPORTED_MAX];  // recent spots reported, oldest first
    int reported_count = 0;
    double last_b = 0.0, last_e = 0.0;  // the last decode's span, s of the recording
    // Wideband blocks from the stream scan and channelizer.
    bool streamed = false;
    kv_scan_stream scan;
    kv_chan chan;
    int64_t last_ready = -1;          // channelizer output at the last decode
};

// Samples one block holds for this configuration (at least the longest frame,
// two margins and the new samples of one step); 0 when the configuration is
// unusable.
long kvb_block_samples(const kvb_config *c);
// Samples a whole-record decode of this configuration may take within the same
// memory budget, or within one block of block_s (longer recordings go block by
// block).
long kvb_whole_samples(const kvb_config *c);
// Prepares a decoder; 0, or -1 on a bad configuration or no memory.
int kvb_init(kvb_decoder *d, const kvb_config *c);
// Appends n samples (x, and q for I/Q) and decodes each block that fills.
// Returns the number of spots reported.
long kvb_push(kvb_decoder *d, const double *x, const double *q, long n, kvb_emit emit, void *user);
// The input pauses: decodes now when enough new samples wait. Spots reported.
long kvb_idle(kvb_decoder *d, kvb_emit emit, void *user);
// The input has ended: decodes what no decode has seen and reports every
// frame found that was not reported yet. Spots reported.
long kvb_finish(kvb_decoder *d, kvb_emit emit, void *user);
void kvb_free(kvb_decoder *d);
