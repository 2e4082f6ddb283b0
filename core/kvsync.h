// Synchronisation: chip-rate spectrogram with per-bin noise, candidate search
// over start and frequency, chip energies, refinement and shift fitting, SNR.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kvbb.h"

// Noise-normalised chip-rate spectrogram. Copies share cells and noise; the KAVEL
// pass changes only the frame settings of its own copy (kv_spec_frame).
struct kv_spectrogram {
    double chip_seconds = 0.0;
    double rate = 0.0;
    int32_t chip_samples = 0;   // L
    int32_t steps_per_chip = 0; // 16 when L % 16 == 0, else L
    int32_t hop = 0;            // L / steps_per_chip
    int32_t fft_size = 0;       // L * oversample
    double bin_hz = 0.0;
    int32_t bin_count = 0;      // 2 * centre_bin + 1
    int32_t centre_bin = 0;
    int32_t positions = 0;
    std::shared_ptr<float[]> cells; // positions x bin_count, row per position
    std::shared_ptr<float[]> noise; // bin_count
    int32_t spread_bins = 0;
    double noise_rescale = 1.0;
    double spread_gain = 1.0;
    int32_t pairs = 0;
    int32_t frame_chips = 0;
    int32_t abs_metric = 0;
    int32_t oversample = 0;
    int32_t guard_bins = 0;
};

// One peak of the score map.
struct kv_candidate {
    int32_t position;
    int32_t bin;
    double t_s;
    double df_hz;
    double score;
    double z;
};

// One fully measured frame hypothesis (plain value, copied freely).
struct kv_hypothesis {
    int32_t start;
    double df_hz;
    double drift;
    double metric;
    double noise;
    int32_t chips_valid;
    double noise_rescale;
    double spread_gain;
    int32_t chips;
    float energy[321];
    float soft[160];
};

// Builds the spectrogram of a baseband (named _build so that it does not hide the record type).
int kv_spectrogram_build(const kv_baseband *bb, double chip_seconds, double tol_hz,
                         double spread_hz, kv_spectrogram *out);
void kv_spectrogram_free(kv_spectrogram *sg);
void kv_spec_frame(kv_spectrogram *sg, int pairs, int abs_metric);
double kv_noise_at(const kv_spectrogram *sg, double df_hz);

// Score map of frame starts lo ... hi (spectrogram positions) over the 2m + 1 bins
// about 0 Hz, row s - lo holding 2m + 1 floats. reference != 0 selects the plain
// per-code-word correlation instead of the transform path. 0, or -1 on bad
// arguments or no memory.
int kv_score_map(const kv_spectrogram *sg, int lo, int hi, int m, int reference, float *map);

int kv_find_candidates(const kv_spectrogram *sg, double t_min_s, double t_max_s, double tol_hz,
                       double outside_frac, double threshold_sigma, int max_out,
                       kv_candidate *out, double *median_out, double *sigma_out);

int kv_chip_energies(const kv_baseband *bb, int chip_samples, int chips, int start, double df_hz,
                     double drift, float *energy);
int kv_chip_energies_sp(const kv_baseband *bb, const kv_spectrogram *sg, int start,
                        double df_hz, double drift, float *energy);
int kv_refine(const kv_baseband *bb, const kv_spectrogram *sg, const kv_candidate *cand,
              double drift_max, double outside_frac, kv_hypothesis *out);
int kv_fit_shift(const kv_baseband *bb, const kv_spectrogram *sg, const kv_hypothesis *in,
                 int shift_chips, double outside_frac, kv_hypothesis *out);

double kv_estimate_snr(const kv_hypothesis *h, const unsigned char *on, double chip_seconds);
double kv_estimate_snr_bb(const kv_baseband *bb, const kv_spectrogram *sg,
                          const kv_hypothesis *h, const unsigned char *on, double chip_seconds);
