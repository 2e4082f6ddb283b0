// Read-only looks into a decode, for a program that draws what the decoder
// saw: the chip-rate spectrogram of every narrowband pass (once per tile on
// the wideband path), and the chip windows of the wideband scan. The core only hands out what it built; it keeps nothing.
#pragma once

#include <cstdint>

// The noise-normalised spectrogram of one pass, as built.
struct kv_spec_look {
    const float *cells = nullptr;  // positions x bin_count, row per position
    int32_t positions = 0;
    int32_t bin_count = 0;
    int32_t centre_bin = 0;        // index of the baseband centre
    int32_t steps_per_chip = 0;    // positions per chip
    double bin_hz = 0.0;
    double chip_seconds = 0.0;
    double hop_seconds = 0.0;      // time between positions
    double centre_hz = 0.0;        // baseband centre: audio Hz, or offset from an I/Q centre
    double t_first_s = 0.0;        // start of position 0, s from the start of the recording
};

// One window of the wideband scan, one chip long: the power of the scanned
// bins as computed and the noise level of each bin (divide to get noise units).
struct kv_scan_look {
    const float *power = nullptr;  // bins values
    const float *noise = nullptr;  // bins values, never <= 0
    int64_t bins = 0;
    int64_t lo_bin = 0;            // bin j lies at (lo_bin + j) x bin_hz
    double bin_hz = 0.0;
    double t_s = 0.0;              // start of the window, s from the start of the recording
    double window_s = 0.0;
};

// Callbacks a caller may hand to a decode (kv_params tap); each may be null.
// They run on the decoding thread, during the decode, and must not keep the
// pointers they receive.
struct kv_tap {
    void (*spectrogram)(void *ctx, const kv_spec_look *look) = nullptr;
    // Every window of a wideband scan that starts a chip (every fourth), in order.
    void (*scan_window)(void *ctx, const kv_scan_look *look) = nullptr;
    // A steady carrier the pass found, at freq_hz (audio Hz, or offset from an
    // I/Q centre), level in noise units.
    void (*carrier)(void *ctx, double freq_hz, double level) = nullptr;
    void *ctx = nullptr;
    // Start of the samples being decoded in the whole recording, s (a decoder
    // of blocks sets it on its own copy); added to the times of every look.
    double t_offset_s = 0.0;
};
