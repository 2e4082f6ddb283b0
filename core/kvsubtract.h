// Successive decoding: a decoded frame's footprint, where it yields no more
// candidates, and its subtraction from the baseband so that weaker frames under
// it and beside it surface in the next round.
#pragma once

#include <cstdint>

#include "core/kvbb.h"

// A decoded frame as keyed: where and at what frequency each chip lies.
struct kv_frame_model {
    int32_t start;        // baseband sample of the first sample of chip 0
    double df_hz;         // carrier at the frame centre, Hz from the baseband centre
    double drift;         // Hz/s
    int32_t chip_samples; // L
    int32_t chips;        // 239 or 321
    double level;         // mean ON chip energy over the noise of one chip (0 unknown)
    int32_t subtracted;   // taken out of the baseband already
    unsigned char on[321];
};

// Whether a candidate frame (start t_s seconds, df_hz, t_frame seconds long) lies in
// the footprint of a decoded frame: at its carrier (within 1.5 natural bins) and
// overlapping it by more than 8 chips, where only the frame itself and its
// sidelobes at whole-chip shifts can score. Once the frame is subtracted its
// sidelobes beside the carrier are gone: then the footprint narrows to a quarter
// of a natural bin (what is left of the frame lies at its carrier), and a frame
// beside it, even within the same bin, may surface.
bool kv_in_footprint(const kv_frame_model *m, double rate, double t_s, double df_hz,
                     double t_frame);

// Half-width, Hz, of the band about a decoded frame whose chips its sidelobes
// disturb by more than a fifth of the noise (at least two natural bins).
double kv_influence_hz(const kv_frame_model *m, double rate);

// Subtracts the frame from the baseband: for each ON chip its complex amplitude at
// the frame's frequency (refined from the phase advance between consecutive ON
// chips), smoothed over the ON chips within 8 chips, is taken out. Chips not
// wholly inside the baseband are left alone. 0, or -1 on bad arguments or no
// memory (baseband unchanged).
int kv_subtract_frame(kv_baseband *bb, const kv_frame_model *m);
// The same with the frame measured on another baseband of the same samples (one
// where frames that lie under it are taken out already): a frame measured where
// it stands almost alone is subtracted where they still are. bb may be from.
int kv_subtract_measured(kv_baseband *bb, const kv_baseband *from, const kv_frame_model *m);

// Mean ON chip energy minus mean OFF chip energy of the frame on the baseband (per
// sample, not in noise units: for comparing one frame before and after another is
// subtracted). 0 when no chip of either kind lies inside the data.
double kv_frame_contrast(const kv_baseband *bb, const kv_frame_model *m);
