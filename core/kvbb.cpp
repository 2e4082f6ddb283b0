#include "core/kvbb.h"
// Placeholder: replaced by the front-end implementation.
int kv_spectrum_real(const double *, int, int, int, kv_spectrum *) { return -1; }
int kv_spectrum_iq(const double *, const double *, int, int, int, kv_spectrum *) { return -1; }
int kv_baseband_extract(const kv_spectrum *, double, kv_baseband *) { return -1; }
void kv_spectrum_free(kv_spectrum *sp) { *sp = kv_spectrum{}; }
int kv_baseband_real(const double *, int, int, double, int, kv_baseband *) { return -1; }
int kv_baseband_iq(const double *, const double *, int, int, double, int, kv_baseband *) { return -1; }
void kv_baseband_free(kv_baseband *bb) { *bb = kv_baseband{}; }
