// RIFF/WAVE integer PCM reader: the whole recording as mono doubles in -1 ... +1.
#pragma once

#include <cstdint>
#include <memory>

struct wav_data {
    uint32_t sample_rate = 0;           // as the fmt chunk gives it
    int32_t channels = 0;
    int32_t bits = 0;                   // 8, 16, 24 or 32
    std::unique_ptr<double[]> samples;  // count mono samples
    int32_t count = 0;
};

int wav_read(const char *path, wav_data *wav);
void wav_free(wav_data *wav);
