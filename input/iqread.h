// Stereo I/Q capture reader (RIFF or RF64; integer PCM or 32/64-bit float):
// left channel = I, right channel = Q, as doubles.
#pragma once

#include <cstdint>
#include <memory>

struct iq_data {
    uint32_t sample_rate = 0;
    int32_t bits = 0;
    std::unique_ptr<double[]> i_samples;
    std::unique_ptr<double[]> q_samples;
    int32_t count = 0;                  // samples per channel
    int32_t is_float = 0;               // IEEE float samples (tag 3 or extensible float)
    int64_t nonfinite = 0;              // NaN or infinite values read as 0
};

int iq_read(const char *path, iq_data *iq);
void iq_free(iq_data *iq);
double pcm_value(const unsigned char *bytes, int bits);
