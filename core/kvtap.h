// Read-only looks into a decode, for a program that draws what the decoder
// saw: the chip-rate spectrogram of every narrowband pass (once per tile on
// the wideband path). The core only hands out what it built; it keeps nothing.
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

// Callbacks a caller may hand to a decode (kv_params tap); each may be null.
// They run on the decoding thread, during the decode, and must not keep the
// pointers they receive.
struct kv_tap {
    void (*spectrogram)(void *ctx, const kv_spec_look *look) = nullptr;
    void *ctx = nullptr;
};
