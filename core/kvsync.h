// Synchronisation, stage by stage: the spectrogram and its noise (kvspec), the
// candidate search (kvsearch), the measurement of hypotheses (kvmeasure) and the
// SNR estimate (kvsnr).
#pragma once

#include "core/kvmeasure.h"
#include "core/kvsearch.h"
#include "core/kvsnr.h"
#include "core/kvspec.h"
