// Sound-card capture into a ring of recent mono audio, and playback of a
// transmit sequence whose first sample leaves the converter at a chosen UTC
// time, both through PortAudio.
//
// Capture chain, device rate R, decimation D = max(1, R / 11025):
//
//   frames (1..16 ch) -> mono mean -> FIR low-pass, 16 D + 1 taps (Blackman)
//     -> every D-th output -> ring[n mod L] at R / D Hz -> 100 ms level blocks
//
// The ring has one producer (the input callback, or the host through
// kva_push) and one reader (kva_last):
//
//   producer, per block of m new samples:  claimed = w + m; fence;
//                                          write ring[w .. w+m-1]; fence; written = w + m
//   reader:  w = written; fence; copy the newest k; fence; c = claimed;
//            drop the copied samples older than c - L (their cells were being reused)
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "kavel.h"
#include "lib/kvtx.h"

enum { KVA_ERROR_SIZE = 200, KVA_RENDER_CHUNK = 1024 };

// Gaps in a stream: periods that the sound system dropped while a callback
// ran late (an overflow on input, an underflow on output). Each block comes
// with the stream time of its first frame, taken when its callback runs: the
// period's start plus the callback's wake-up delay. Against the frames
// handled since the first block, a block's lag is that delay plus every gap
// before it; the smallest lag seen (allowed to rise by 1 ms a second, so that
// a sound card's clock drifting against the stream's time is followed) is the
// lag of a callback woken at once.
struct kva_gap {
    double origin_t = 0.0;  // stream time of the first block
    int64_t done = 0;       // frames handled since then, gaps included
    double base = 0.0;      // smallest lag, s
    bool anchored = false;  // false until a block with a stream time came
};

// Frames missing before a block of n frames at stream time t, at most `cap`;
// *lost gets the frames of the gap (also beyond the cap). A server drops
// whole periods, and a callback is never woken a period late without one
// being dropped: of the lag beyond the smallest, the whole blocks are the
// gap and the rest is this callback's delay. A gap longer than `cap` gives
// `cap` and starts the count afresh after it. The caller handles the frames
// returned, then the block.
int64_t kva_gap_before(kva_gap *g, double t, unsigned long n, int rate, int64_t cap,
                       int64_t *lost);

struct kva_audio {
    // Capture. Set up by kva_start_input; fed by the input callback or kva_push.
    int32_t input_active;
    int32_t device_rate;
    int32_t decim;      // D
    int32_t ring_rate;  // device rate / D
    std::unique_ptr<float[]> coef;  // low-pass coefficients, one per tap
    int32_t taps;
    std::unique_ptr<float[]> hist;  // the last `taps` mono inputs, circular
    int32_t hist_index;             // next write position = the oldest input
    int32_t phase;                  // inputs since the last output, 0 ... D - 1
    std::unique_ptr<float[]> ring;  // cells accessed through atomic_ref (relaxed)
    int64_t ring_len;
    std::atomic<int64_t> written;  // samples ever published; sample n is at n mod ring_len
    std::atomic<int64_t> claimed;  // written plus the samples of the block being written
    double peak_acc, sum_sq;       // of the current level block
    int32_t block_count, block_len;
    std::atomic<double> peak_db, rms_db;  // of the last complete block; -120 before
    std::atomic<int32_t> overflows;
    // Input lost to overflows enters the ring as silence, so that the samples
    // before a gap keep their times.
    kva_gap in_gap;
    std::atomic<int32_t> in_gaps;      // gaps filled since the start
    std::atomic<int64_t> lost_frames;  // input frames they held
    std::atomic<int64_t> nonfinite;  // non-finite input samples replaced by zero since the start
    std::atomic<double> input_latency;
    int32_t in_channels;
    PaStream *in_stream;  // null in push mode
    char error[KVA_ERROR_SIZE];
    char note[KVA_ERROR_SIZE];  // kva_error's text when there is no error but a count to report

    // Playback. The stream is stopped before any of these change on the host side.
    kvtx_state *tx;  // not owned
    int32_t out_channels;
    double start_req;  // UTC seconds; <= 0: at once
    std::atomic<int32_t> started;
    double out_latency;
    double actual_start;       // UTC seconds at which the first sample reaches the converter
    double start_stream_time;  // the same instant on the stream's own clock
    // Output the sound system dropped is skipped in the sequence, so that the
    // rest of it keeps its schedule.
    kva_gap out_gap;
    std::atomic<int32_t> out_gaps;        // gaps skipped since the start
    std::atomic<int64_t> skipped_frames;  // frames of the sequence they held
    int32_t out_rate;                     // of the last sequence started
    PaStream *out_stream;
};

// UTC seconds since 1970-01-01 from the system's real-time clock.
double kva_wall_clock();

int kva_available();
int kva_device_count();
int kva_device_info(int index, kvl_audio_device *info);
kva_audio *kva_create();
void kva_destroy(kva_audio *a);
int kva_start_input(kva_audio *a, int device, int sample_rate, double ring_seconds);
void kva_stop_input(kva_audio *a);
int kva_push(kva_audio *a, const float *samples, int frames, int channels);
int kva_last(kva_audio *a, float *out, int n);
void kva_input_stats(kva_audio *a, kvl_audio_stats *s);
// Ring rate in Hz; 0 without capture.
int kva_input_rate(kva_audio *a);
// The last error; without one, a note of the non-finite samples replaced by
// zero since capture started ("12 non-finite samples replaced by zero"), of
// the input the sound system dropped ("0.064 s of input lost in 1 gap, filled
// with silence") and of the sequence skipped for output it dropped ("0.043 s
// of the sequence skipped in 2 gaps, to keep its schedule"), joined by "; ",
// else "".
const char *kva_error(kva_audio *a);
// Non-finite input samples replaced by zero since capture started.
int64_t kva_nonfinite(kva_audio *a);
// Seconds of device input lost to overflows and filled with silence since capture started.
double kva_lost_seconds(kva_audio *a);

int kva_start_output(kva_audio *a, int device, kvtx_state *tx);
int kva_start_output_at(kva_audio *a, int device, kvtx_state *tx, double start_time);
void kva_stop_output(kva_audio *a);
int kva_output_active(kva_audio *a);
double kva_output_started(kva_audio *a);
double kva_output_latency(kva_audio *a);

// Stream callbacks, declared here so that tests can drive them with made-up
// buffers and times. The user data is the kva_audio handle.
int kva_in_cb(const void *input, void *output, unsigned long frame_count,
              const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status, void *user);
int kva_out_cb(const void *input, void *output, unsigned long frame_count,
               const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status, void *user);
