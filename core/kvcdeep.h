// Deep search with known callsigns: one matched filter per known OPERA frame
// over the spectrogram, a false-alarm threshold, and refinement of the hits.
#pragma once

#include <cstdint>

#include "core/kvbb.h"
#include "core/kvframe.h"
#include "core/kvmeasure.h"
#include "core/kvspec.h"

struct kvc_known {
    char normalized[7];  // six-character field with NUL
    char call[7];        // field without spaces
    uint8_t chips[KV_OPERA_CHIPS];  // OPERA chip pattern
    int8_t sign[KV_OPERA_PAIRS];    // +1 where coded bit i is 1 (chip 2i+2 on), else -1
};

struct kvc_deep_hit {
    int32_t known_index;
    int32_t position;
    int32_t bin;
    double t_s;
    double df_hz;
    double z;
};

int kvc_known_init(const char *text, kvc_known *k);
double kvc_deep_threshold(double trials, double false_alarms);
int kvc_deep_search(const kv_spectrogram *sg, const kvc_known *known, int known_count,
                    double t_lo, double t_hi, double tol_hz, double outside_frac,
                    double false_alarms, int max_hits, kvc_deep_hit *hits,
                    double *threshold_out);
// How the matched-filter sums are formed: the plain signed sum over the 119 pairs
// (the reference), or through the frame's Walsh words, one Hadamard transform per
// group shared by every callsign (the same sums up to float rounding), optionally
// with tables of two groups. Automatic takes the Walsh path from four callsigns on.
enum kvc_deep_method : int32_t {
    KVC_DEEP_AUTO = 0,
    KVC_DEEP_PLAIN = 1,
    KVC_DEEP_WALSH = 2,
    KVC_DEEP_WALSH_PAIRS = 3,
};
int kvc_deep_search_by(const kv_spectrogram *sg, const kvc_known *known, int known_count,
                       double t_lo, double t_hi, double tol_hz, double outside_frac,
                       double false_alarms, int max_hits, kvc_deep_hit *hits,
                       double *threshold_out, kvc_deep_method method);
// The map's local maxima down to z_min (at most max of them, strongest first: those
// above the hit threshold, then the weak ones), for a later stage that looks closer
// at places the map alone cannot call. count is set by the search.
struct kvc_deep_low {
    double z_min;
    int32_t max;
    kvc_deep_hit *peaks;
    int32_t count;
};
// kvc_deep_search_by that also hands out the weak peaks (low may be null); its hits
// are those of kvc_deep_search_by.
int kvc_deep_search_low(const kv_spectrogram *sg, const kvc_known *known, int known_count,
                        double t_lo, double t_hi, double tol_hz, double outside_frac,
                        double false_alarms, int max_hits, kvc_deep_hit *hits,
                        double *threshold_out, kvc_deep_method method, kvc_deep_low *low);
// A known frame measured on the baseband at (start, df_hz, drift): chip energies,
// soft values, noise, and `metric` as its score. -1 when fewer than min_chips chips
// lie inside the data.
int kvc_deep_measure(const kv_baseband *bb, const kv_spectrogram *sg, int64_t start,
                     double df_hz, double drift, double metric, int min_chips,
                     kv_hypothesis *out);
int kvc_deep_refine(const kv_baseband *bb, const kv_spectrogram *sg, const kvc_known *k,
                    const kvc_deep_hit *hit, double drift_max, double outside_frac,
                    kv_hypothesis *out);
