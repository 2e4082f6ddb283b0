// OPERA soft list decoder: Walsh correlations per group, a ranked list of frames,
// the frame check, the CRC-twin margin and the callsign plausibility test.
#pragma once

#include <cstdint>

#include "core/kvframe.h"

// One decoded frame candidate. metric is the first field (the pool sorts on it).
struct kvc_frame {
    double metric;
    double cost;
    uint8_t symbol[17];
};

// One CRC-twin pattern: XOR value[j] into the Walsh word of group[j], j < count.
struct kvc_twin {
    uint8_t count;
    uint8_t group[4];
    uint8_t value[4];
};
extern const kvc_twin KVC_TWINS[153];

double kvc_frame_metric(const float soft[KV_OPERA_PAIRS]);
int kvc_list_frames(const float soft[KV_OPERA_PAIRS], int max, kvc_frame *out);
int kvc_check_frame(const kvc_frame *f, char call[7], uint32_t *value);
double kvc_twin_margin(const float soft[KV_OPERA_PAIRS], const kvc_frame *f, int require_plausible,
                       char twin_call[7]);
int kv_call_plausible(const char field[7]);
