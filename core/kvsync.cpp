#include "core/kvsync.h"
// Placeholder: replaced by the synchronisation implementation.
int kv_spectrogram_build(const kv_baseband *, double, double, double, kv_spectrogram *) { return -1; }
void kv_spectrogram_free(kv_spectrogram *sg) { *sg = kv_spectrogram{}; }
void kv_spec_frame(kv_spectrogram *, int, int) {}
double kv_noise_at(const kv_spectrogram *, double) { return 1.0; }
int kv_find_candidates(const kv_spectrogram *, double, double, double, double, double, int, kv_candidate *, double *, double *) { return -1; }
int kv_chip_energies(const kv_baseband *, int, int, int, double, double, float *) { return 0; }
int kv_chip_energies_sp(const kv_baseband *, const kv_spectrogram *, int, double, double, float *) { return 0; }
int kv_refine(const kv_baseband *, const kv_spectrogram *, const kv_candidate *, double, double, kv_hypothesis *) { return -1; }
int kv_fit_shift(const kv_baseband *, const kv_spectrogram *, const kv_hypothesis *, int, double, kv_hypothesis *) { return -1; }
double kv_estimate_snr(const kv_hypothesis *, const unsigned char *, double) { return -99.0; }
double kv_estimate_snr_bb(const kv_baseband *, const kv_spectrogram *, const kv_hypothesis *, const unsigned char *, double) { return -99.0; }
