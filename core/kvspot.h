// Spots: the record of one decoded beacon, the reasons a candidate yields none,
// and what every pass does with the spots it holds: de-duplication, the place
// test, conflicts between protocols, ordering and the merge of tiles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kvbb.h"
#include "core/kvframe.h"
#include "core/kvmeasure.h"

struct kv_spot {
    char call[8];
    double dt;
    double df;
    double snr;
    double drift;
    double z;
    double metric;
    int32_t rank;
    double lead;
    int32_t shift;
    int32_t chips_valid;
    int32_t deep;
    double contrast;
    int32_t protocol;
    char locator[12];
    double off_excess;
};

// Why a candidate gave no spot; a later reason outranks an earlier one when a
// pass tries several hypotheses of one candidate.
enum kv_reject : int32_t {
    KV_REJECT_NONE = 0,
    KV_REJECT_NO_FRAME,    // no hypothesis decoded to a valid frame
    KV_REJECT_IMPLAUSIBLE, // valid CRC, but an implausible (or unlisted) callsign
    KV_REJECT_OFF_CHIPS,   // valid CRC, but the OFF chips hold another signal
    KV_REJECT_TWIN,        // OPERA: a CRC twin decodes almost as well
    KV_REJECT_AMBIGUOUS,   // OPERA: two different callsigns both valid
    KV_REJECT_OFF_LOW,     // valid CRC, but the OFF chips lie below the noise: the noise
                           // there is raised by a stronger signal the frame is not
};

// Whether a frame's OFF chips hold another signal: their level above the noise
// exceeds off_limit + 5 % of the ON/OFF contrast, in noise units (off_limit 0: never).
bool kv_off_chips_full(double off_limit, double off_excess, double contrast);

// Whether a frame's OFF chips lie so far below the noise level of its bin (raised
// by a stronger signal at that carrier) that the frame cannot be what is there:
// more than 0.25 + 2 % of the ON/OFF contrast below, in noise units.
bool kv_off_below_noise(double off_excess, double contrast);

// A spot at a measured hypothesis: time, frequency, drift, metric and chips from
// it, z from its candidate; the rest zero.
kv_spot kv_spot_at(const kv_hypothesis &h, const kv_baseband *bb, double z, int protocol);

// The -D wording of a reason.
const char *kv_reject_text(kv_reject r);

// Plain callsign from a 6-character space-padded field; inner spaces are kept.
void kv_trim_call(const char *field, char *out);
// Copies a NUL-terminated text of at most cap-1 characters.
void kv_copy_text(char *dst, size_t cap, const char *src);

// Ascending order of frame start, for the C library sort.
int kv_cmp_spot_dt(const void *a, const void *b);
// Sorts spots by frame start.
void kv_sort_spots(kv_spot *spots, int count);

// Index of the first spot of this callsign starting less than `window` seconds
// from dt, or -1: a second decode of one frame.
int kv_spot_find(const kv_spot *spots, int count, const char *call, double dt, double window);
// Whether a spot (of the given protocol; 0: any) lies less than near_hz and t_window
// from (df, dt): the place is taken.
bool kv_spot_near(const kv_spot *spots, int count, double df, double dt, double near_hz,
                  double t_window, int protocol = 0);
// Frame duration of a protocol, seconds.
double kv_spot_duration(int protocol, double chip_seconds);
// Drops the weaker of two spots of different protocols at one place (one carrier,
// within half a natural bin, overlapping by more than half the shorter frame);
// returns the new count. layer (may be null, one per spot): spots of different
// layers were decoded with each other taken out of the baseband (a frame of a
// later round of successive decoding, a held-back frame and the frames beside it),
// so they are two signals and never dropped for one another; layer 0 is shared.
int kv_resolve_conflicts(kv_spot *spots, int count, double chip_seconds,
                         const int32_t *layer = nullptr);
// Keeps the `max` strongest spots (by SNR; a NaN SNR counts as weakest) in the
// first places, sorted by frame start. Returns the new count, min(count, max).
int kv_spot_keep_strongest(kv_spot *spots, int count, int max);
// Adds one tile's spot to a merged list: a callsign already held within `window`
// keeps the better of the two (a blind decode over a deep one, then the higher SNR).
// Returns the new count.
int kv_spot_merge(kv_spot *spots, int count, const kv_spot &s, double window);
