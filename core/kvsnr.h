// SNR estimate of a measured frame, dB in 2500 Hz.
#pragma once

#include "core/kvbb.h"
#include "core/kvmeasure.h"
#include "core/kvspec.h"

// From the hypothesis' own chips: mean ON over mean OFF energy (-99 when either is missing).
double kv_estimate_snr(const kv_hypothesis *h, const unsigned char *on, double chip_seconds);
// With the noise measured inside the keyed carrier on the baseband; falls back to
// kv_estimate_snr where that cannot be measured.
double kv_estimate_snr_bb(const kv_baseband *bb, const kv_spectrogram *sg,
                          const kv_hypothesis *h, const unsigned char *on, double chip_seconds);
