#include "core/kvcdeep.h"
// Placeholder: replaced by the deep-search implementation.
int kvc_known_init(const char *, kvc_known *k) { *k = kvc_known{}; return -1; }
double kvc_deep_threshold(double, double) { return 40.0; }
int kvc_deep_search(const kv_spectrogram *, const kvc_known *, int, double, double, double, double, double, int, kvc_deep_hit *, double *) { return 0; }
int kvc_deep_refine(const kv_baseband *, const kv_spectrogram *, const kvc_known *, const kvc_deep_hit *, double, double, kv_hypothesis *) { return -1; }
