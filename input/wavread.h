// RIFF/WAVE reader: the whole recording as mono doubles; integer PCM in
// -1 ... +1, IEEE float (32 or 64 bits) as it stands.
#pragma once

#include <cstdint>
#include <memory>

struct wav_data {
    uint32_t sample_rate = 0;           // as the fmt chunk gives it
    int32_t channels = 0;
    int32_t bits = 0;                   // 8, 16, 24 or 32; float: 32 or 64
    std::unique_ptr<double[]> samples;  // count mono samples
    int32_t count = 0;
    int32_t is_float = 0;               // IEEE float samples (tag 3 or extensible float)
    int64_t nonfinite = 0;              // NaN or infinite samples read as 0
};

int wav_read(const char *path, wav_data *wav);
void wav_free(wav_data *wav);
