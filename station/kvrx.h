// Receive side of the station: each cycle, every configured sub-mode whose
// turn it is decodes the newest audio in a window of its own frame length
// (every protocol of the configuration, with the known callsigns), and its
// spots become rows for the database: UTC of the frame, RF from the dial
// frequency, the receiving station. Spots of the station's own beacon
// during its transmissions are dropped.
#pragma once

#include <string>
#include <vector>

#include "core/kvcdeep.h"
#include "station/kvconf.h"
#include "station/kvdb.h"

// One transmission of the station's own beacon.
struct kvrx_own {
    std::string callsign;
    int protocol = 0;
    double start_utc = 0.0;
    double end_utc = 0.0;
};

// One decoded sub-mode and its timing.
struct kvrx_mode {
    double mode = 0.5;
    bool iq = false;        // decoded from the complex baseband (slow sub-modes)
    double frame_s = 0.0;   // longest frame of the protocols
    double step_s = 0.0;    // decoded every step_s seconds of audio
    double window_s = 0.0;  // seconds decoded each time
    double last_s = -1e300; // audio time of its last decode
};

struct kvrx {
    bool baseband = true;  // read by kvrx_setup: false decodes every sub-mode from the real audio
    kvconf cfg;
    std::vector<kvrx_mode> modes;
    std::vector<kvc_known> known;
    std::vector<double> buf;  // conversion buffer (real, or the I part), sized once for the longest window
    std::vector<double> qbuf; // Q part of a complex baseband
    int rate = 0;
    // Complex baseband of the slow sub-modes: the block mixed down from the
    // carrier, low-passed and decimated by iq_d (0 = every sub-mode decodes
    // the real audio); taps h[k] e^{-j w k} of the mixing low-pass filter.
    int iq_d = 0;
    std::vector<double> tap_re, tap_im;
    std::vector<std::string> own_heard;  // own beacons decoded in the last cycle (not stored)
};

// Seconds of audio the longest window needs (the ring holds at least this).
double kvrx_ring_seconds(const kvconf &c);

// The complex baseband of `n` real samples at `rate` around `carrier_hz`,
// decimated by r->iq_d into i and q (one sample per iq_d inputs, sample m at
// input m * iq_d + (taps - 1) / 2). Returns the samples written.
int kvrx_baseband(const kvrx &r, const float *x, int n, double carrier_hz, double *i, double *q);

// Sets up decoding of the configuration at ring rate `rate`. Returns 0, or
// -1 with *why (a band above the ring's top, memory).
int kvrx_setup(kvrx *r, const kvconf &c, int rate, std::string *why);

// The longest block a cycle asks for, in samples at the ring rate.
int kvrx_block_samples(const kvrx &r);

// One cycle: `block` holds the newest `n` samples at the ring rate, the last
// one at `end_utc`; `audio_s` is the capture's running time in seconds.
// Appends the cycle's spots (not yet checked against the database) to *out;
// returns the number of sub-modes decoded, or -1 with *why.
int kvrx_cycle(kvrx *r, const float *block, int n, double end_utc, double audio_s,
               const std::vector<kvrx_own> &own, std::vector<kvdb_spot> *out, std::string *why);
