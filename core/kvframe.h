// Frame geometry shared by every stage: the chip clock, the frame sizes of the
// protocols, the protocol ids, and the frame description a pass hands to the
// search and the measuring functions.
//
//  frame of C = 2P + 1 chips: chip 0 always ON, then coded bit i as pair i
//
//     chip:  0 | 1  2 | 3  4 | ... | 2P-1  2P
//              pair 0  pair 1       pair P-1      soft[i] = chip(2i+2) - chip(2i+1)
//
//  OPERA and KAVEL S: P = 119, C = 239.  KAVEL L: P = 160, C = 321.
#pragma once

#include <algorithm>
#include <cstdint>

// One chip lasts KV_CHIP_UNIT_S x MODE seconds.
constexpr double KV_CHIP_UNIT_S = 0.256;

constexpr int KV_SHORT_PAIRS = 119; // OPERA and KAVEL S
constexpr int KV_SHORT_CHIPS = 2 * KV_SHORT_PAIRS + 1;
constexpr int KV_LONG_PAIRS = 160;  // KAVEL L
constexpr int KV_LONG_CHIPS = 2 * KV_LONG_PAIRS + 1;
constexpr int KV_OPERA_PAIRS = KV_SHORT_PAIRS;
constexpr int KV_OPERA_CHIPS = KV_SHORT_CHIPS;
// Largest frame of any protocol: the size of every per-frame array.
constexpr int KV_MAX_PAIRS = KV_LONG_PAIRS;
constexpr int KV_MAX_CHIPS = KV_LONG_CHIPS;
// OPERA pairs form 17 groups of 7 (group j = pairs j, j + 17, ..., j + 102),
// each carrying one Walsh word.
constexpr int KV_OPERA_GROUPS = 17;
constexpr int KV_OPERA_WORD_BITS = 7;

// Protocol set: one bit per protocol; a spot carries exactly one.
enum {
    KV_PROTO_OPERA = 1,
    KV_PROTO_KAVEL_S = 2,
    KV_PROTO_KAVEL_L = 4,
    KV_PROTO_ALL = 7,
};

// An OPERA frame lasts KV_OPERA_FRAME_UNIT_S x MODE seconds (239 chips of 0.256 s,
// written as one number so that the product with MODE is rounded once).
constexpr double KV_OPERA_FRAME_UNIT_S = 61.184;

// Chip length in seconds of a sub-mode.
constexpr double kv_chip_seconds(double mode) { return KV_CHIP_UNIT_S * mode; }

// How a frame hypothesis is scored: the best OPERA frame (Walsh words per group)
// or the sum of |soft| over all pairs (KAVEL frames, whose code the search cannot use).
enum kv_metric_kind : int32_t {
    KV_METRIC_OPERA = 0,
    KV_METRIC_ABS = 1,
};

// The frame a search looks for: pairs, chips (2 pairs + 1) and metric. A plain
// value, handed by value to the candidate search, the refinement and the fits.
struct kv_frame_desc {
    int32_t pairs;
    int32_t chips;
    kv_metric_kind metric;
};

constexpr kv_frame_desc KV_FRAME_OPERA{KV_OPERA_PAIRS, KV_OPERA_CHIPS, KV_METRIC_OPERA};

// Frame of `pairs` pairs (clamped to 1 ... KV_MAX_PAIRS) scored by `metric`.
constexpr kv_frame_desc kv_frame_of(int pairs, kv_metric_kind metric) {
    const int p = std::clamp(pairs, 1, KV_MAX_PAIRS);
    return kv_frame_desc{p, 2 * p + 1, metric};
}

// A description every measuring function can rely on.
constexpr bool kv_frame_ok(kv_frame_desc f) {
    return f.pairs >= 1 && f.pairs <= KV_MAX_PAIRS && f.chips == 2 * f.pairs + 1 &&
           (f.metric == KV_METRIC_OPERA || f.metric == KV_METRIC_ABS);
}
