// Frames held back by the OFF-chip test. Two beacons within one natural bin,
// overlapping in time, fill each other's OFF chips: each one decodes, yet each is
// refused as lying on another signal, and neither is subtracted. Such a frame is
// kept as a tentative: the next round runs on a baseband with it taken out, and it
// is accepted only when a frame of another callsign then decodes beside it and its
// own OFF chips come out empty once that frame is subtracted instead.
#pragma once

#include <cstdint>

#include "core/kvbb.h"
#include "core/kvframe.h"
#include "core/kvmeasure.h"
#include "core/kvparams.h"
#include "core/kvspec.h"
#include "core/kvspot.h"
#include "core/kvsubtract.h"

// Tentatives of one round at most, and tentatives of one decode at most.
constexpr int KV_MAX_TENTATIVES = 8;
constexpr int KV_MAX_TENTATIVES_TRIED = 32;

// A frame refused only because its OFF chips hold another signal.
struct kv_tentative {
    kv_spot spot;
    kv_hypothesis hyp;
    kv_frame_model model;
    kv_frame_desc frame;
    double snr_offset; // dB added to the measured SNR (the pass's convention)
    int32_t partners;  // frames of other callsigns decoded beside it with it taken out
};

// The tentatives of a decode: those waiting for their trial round, those taken
// out of the baseband of the round running now, and which were made already.
struct kv_tentatives {
    kv_tentative waiting[KV_MAX_TENTATIVES];
    int32_t waiting_n = 0;
    kv_tentative trying[KV_MAX_TENTATIVES];
    int32_t trying_n = 0;
    kv_frame_model trial_models[KV_MAX_TENTATIVES]; // the models of trying[]
    struct key {
        char call[8];
        int32_t start; // baseband sample
    } made[KV_MAX_TENTATIVES_TRIED];
    int32_t made_n = 0;
};

// Keeps a frame refused only by the OFF-chip test (measured by hypothesis h
// against chip pattern on) for a trial round; false when it was a tentative
// already in this decode, or there is no room.
bool kv_tentative_add(kv_tentatives *t, const kv_spot &s, const kv_hypothesis &h,
                      const unsigned char *on, int chip_samples, kv_frame_desc frame,
                      double snr_offset);

// Moves the waiting tentatives that no frame of models[first ... count - 1] lies
// beside (such a frame is subtracted and the tentative retried as it is) to the
// trial, and takes them out of trial (a copy of the baseband after this round's
// subtractions). Returns the number now trying.
int kv_tentative_start(kv_tentatives *t, const kv_frame_model *models, int first, int count,
                       double rate, kv_baseband *trial);

// After the trial round (spots and models first ... *count - 1 were found on the
// trial baseband): drops repeats of a trying frame's own callsign beside it,
// counts the other frames beside each as its partners, and appends each trying
// frame that has partners and whose OFF chips pass the tests with its partners
// subtracted from the trial baseband; one without partners waits for the next
// trial when a frame held back in this round lies beside it. `accepted` receives
// the indices of the appended spots. Returns their number; *count is updated.
// -D lines when diag.
int kv_tentative_resolve(kv_tentatives *t, const kv_baseband *trial, const kv_spectrogram *sg,
                         const kv_params *p, double chip, kv_spot *out, kv_frame_model *models,
                         int first, int *count, int max, int *accepted);
