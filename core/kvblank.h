// Noise blanker: short bursts of impulsive noise (lightning crashes, power-line
// clicks) set to zero in the baseband ahead of the spectrogram.
#pragma once

#include <cstdint>

#include "core/kvbb.h"

// What the blanker took out.
struct kv_blank_stats {
    int32_t bursts;  // stretches blanked
    int64_t samples; // baseband samples set to zero
};

// Blanks every stretch whose power, averaged over about 8 ms, exceeds 3 times the
// level of the baseband half a chip to either side (the louder side, so that a
// keyed carrier's own chips are never taken for a burst), and every sample above
// 12 times that level, with one sample to spare on each side. 0, or -1 on bad
// arguments or no memory (baseband unchanged).
int kv_blank_noise(kv_baseband *bb, int chip_samples, kv_blank_stats *stats);
