// Audio module: capture from a sound card (or from samples pushed by the
// host) into a ring of recent mono audio at about 11-12 kHz with level
// metering, and playback of a transmit sequence scheduled to the sample;
// libkavel exports it as the kvl_audio_ family.
// Both callbacks allocate nothing and take no lock: the capture chain is
// allocated when capture starts, rendering uses a buffer on the stack, and
// every value shared with the host's thread is a lock-free atomic.
#include "lib/kvaudio.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>

#include "core/kvmem.h"
#include "lib/kvquiet.h"

#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
// ThreadSanitizer does not model fences; the release store and acquire load
// of the written count carry the same ordering in a form it follows.
#pragma GCC diagnostic ignored "-Wtsan"
#endif

static_assert(std::atomic<int64_t>::is_always_lock_free, "the written count must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "flags must be lock-free");
static_assert(std::atomic<double>::is_always_lock_free, "levels must be lock-free");
static_assert(std::atomic_ref<float>::is_always_lock_free, "ring cells must be lock-free");

namespace {

constexpr double PI = std::numbers::pi;
constexpr int MIN_RATE = 8000;
constexpr int MAX_RATE = 384000;
constexpr int MAX_PUSH_CHANNELS = 16;
constexpr double NO_LEVEL = -120.0;
// Stream latency estimates at or above this are not believed.
constexpr double MAX_LATENCY_S = 5.0;

void pa_atexit() {
    kvq_guard quiet;
    Pa_Terminate();
}

// Initialises PortAudio once, on first use (a guarded static: callers on other
// threads wait for it); true when it is usable. A failed initialisation is
// not retried; its text (with the sound system's last message) is kept.
char g_init_error[KVA_ERROR_SIZE];

bool pa_ready() {
    static const bool ready = [] {
        kvq_guard quiet;
        if (Pa_Initialize() != paNoError) {
            const char *m = kvq_last_message();
            std::snprintf(g_init_error, sizeof g_init_error, "PortAudio initialization failed%s%s",
                          m[0] ? ": " : "", m);
            return false;
        }
        std::atexit(pa_atexit);
        return true;
    }();
    return ready;
}

void set_error(kva_audio *a, const char *text) {
    std::snprintf(a->error, sizeof a->error, "%s", text);
}

// "message: library text", or the message alone when the library has no text.
void set_pa_error(kva_audio *a, const char *message, PaError err) {
    const char *detail = Pa_GetErrorText(err);
    if (detail && detail[0])
        std::snprintf(a->error, sizeof a->error, "%s: %s", message, detail);
    else
        set_error(a, message);
}

void release_capture(kva_audio *a) {
    a->coef.reset();
    a->hist.reset();
    a->ring.reset();
    a->ring_len = 0;
    a->taps = 0;
}

// Builds the decimating low-pass and the ring for device rate R and a ring of
// S seconds; resets counters and levels. False when memory is short (nothing
// stays allocated then).
bool setup_capture(kva_audio *a, int rate, double seconds) {
    release_capture(a);
    const int d = std::max(1, rate / 11025);
    const int ring_rate = rate / d;
    const int n = rate > 22049 ? 16 * d : 0;
    const int taps = n + 1;

    const double want = std::floor(seconds * ring_rate);
    if (!(want < 4e18)) return false;  // beyond any memory; also keeps the cast defined
    const int64_t len = std::max((int64_t)want, (int64_t)ring_rate);

    auto coef = kv_alloc<float>((size_t)taps);
    auto hist = kv_alloc<float>((size_t)taps);
    auto ring = len > 0 ? kv_alloc<float>((size_t)len) : std::unique_ptr<float[]>();
    if (!coef || !hist || !ring) return false;

    // Windowed sinc, cut-off at 0.4 of the ring rate, normalised to unity gain at 0 Hz.
    const double fc = 0.4 * ring_rate / rate;
    double sum = 0.0;
    auto ideal = kv_alloc<double>((size_t)taps);
    if (!ideal) return false;
    for (int i = 0; i <= n; i++) {
        const int m = i - n / 2;
        double v = m == 0 ? 2.0 * fc : std::sin(2.0 * PI * fc * m) / (PI * m);
        if (n > 0)
            v *= 0.42 - 0.5 * std::cos(2.0 * PI * i / n) + 0.08 * std::cos(4.0 * PI * i / n);
        ideal[i] = v;
        sum += v;
    }
    for (int i = 0; i < taps; i++) coef[i] = (float)(ideal[i] / sum);

    a->device_rate = rate;
    a->decim = d;
    a->ring_rate = ring_rate;
    a->coef = std::move(coef);
    a->hist = std::move(hist);
    a->ring = std::move(ring);
    a->taps = taps;
    a->ring_len = len;
    a->hist_index = 0;
    a->phase = 0;
    a->written.store(0, std::memory_order_relaxed);
    a->claimed.store(0, std::memory_order_relaxed);
    a->peak_acc = 0.0;
    a->sum_sq = 0.0;
    a->block_count = 0;
    a->block_len = ring_rate / 10;
    a->peak_db.store(NO_LEVEL, std::memory_order_relaxed);
    a->rms_db.store(NO_LEVEL, std::memory_order_relaxed);
    a->overflows.store(0, std::memory_order_relaxed);
    a->in_gap = kva_gap{};
    a->in_gaps.store(0, std::memory_order_relaxed);
    a->lost_frames.store(0, std::memory_order_relaxed);
    a->nonfinite.store(0, std::memory_order_relaxed);
    a->input_latency.store(0.0, std::memory_order_relaxed);
    return true;
}

// Mixes `count` interleaved frames to mono, filters, decimates into the ring
// and meters 100 ms blocks; then publishes the new samples to the reader.
// A non-finite input sample (NaN or infinite) would spoil the filter's
// history and every level block after it: it enters as zero and is counted.
void feed(kva_audio *a, const float *data, int64_t count, int channels) {
    const int d = a->decim;
    const int taps = a->taps;
    const int64_t len = a->ring_len;
    float *hist = a->hist.get();
    const float *coef = a->coef.get();
    float *ring = a->ring.get();

    int64_t w = a->written.load(std::memory_order_relaxed);
    const int64_t outputs = (a->phase + count) / d;
    if (outputs > 0) {
        // Announce the cells about to be reused before touching them.
        a->claimed.store(w + outputs, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    int64_t pos = w % len;
    int hi = a->hist_index;
    int phase = a->phase;
    const float inv_channels = (float)channels;

    int64_t bad = 0;
    for (int64_t f = 0; f < count; f++) {
        const float *frame = data + f * channels;
        float s = 0.0f;
        for (int c = 0; c < channels; c++) {
            if (std::isfinite(frame[c]))
                s += frame[c];
            else
                bad++;
        }
        hist[hi] = s / inv_channels;
        if (++hi == taps) hi = 0;
        if (++phase < d) continue;
        phase = 0;

        // The oldest input (at hi) meets the last coefficient.
        double y = 0.0;
        const float *cj = coef + taps - 1;
        for (int p = hi; p < taps; p++) y += (double)(hist[p] * *cj--);
        for (int p = 0; p < hi; p++) y += (double)(hist[p] * *cj--);

        std::atomic_ref<float>(ring[pos]).store((float)y, std::memory_order_relaxed);
        if (++pos == len) pos = 0;
        w++;

        a->peak_acc = std::max(a->peak_acc, std::fabs(y));
        a->sum_sq += y * y;
        if (++a->block_count >= a->block_len) {
            const double rms = std::sqrt(a->sum_sq / a->block_count);
            a->peak_db.store(a->peak_acc > 1e-6 ? 20.0 * std::log10(a->peak_acc) : NO_LEVEL,
                             std::memory_order_relaxed);
            a->rms_db.store(rms > 1e-6 ? 20.0 * std::log10(rms) : NO_LEVEL,
                            std::memory_order_relaxed);
            a->block_count = 0;
            a->peak_acc = 0.0;
            a->sum_sq = 0.0;
        }
    }
    a->hist_index = hi;
    a->phase = phase;
    if (bad > 0)
        a->nonfinite.store(a->nonfinite.load(std::memory_order_relaxed) + bad,
                           std::memory_order_relaxed);
    if (outputs > 0) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        a->written.store(w, std::memory_order_release);
    }
}

// Feeds `count` frames of silence, a bounded buffer at a time.
void feed_silence(kva_audio *a, int64_t count) {
    static const float zeros[4096] = {};
    while (count > 0) {
        const int64_t k = std::min<int64_t>(count, 4096);
        feed(a, zeros, k, 1);
        count -= k;
    }
}

}  // namespace

int64_t kva_gap_before(kva_gap *g, double t, unsigned long n, int rate, int64_t cap,
                       int64_t *lost) {
    constexpr double RISE = 1e-3;  // s per s: far beyond any sound card's clock error
    *lost = 0;
    if (!(t > 0.0) || !std::isfinite(t) || rate <= 0 || n == 0) {
        g->anchored = false;  // no clock to measure a gap by
        return 0;
    }
    if (!g->anchored) {
        g->origin_t = t;
        g->done = (int64_t)n;
        g->base = 0.0;
        g->anchored = true;
        return 0;
    }
    const double lag = (t - g->origin_t) - (double)g->done / rate;
    // In blocks; a whole block short by a rounding error is a whole block.
    const double late = (lag - g->base) * rate / (double)n + 1e-6;
    g->base = std::min(g->base + RISE * (double)n / rate, lag);
    int64_t fill = 0;
    if (late >= 1.0) {
        const double whole = std::floor(late) * (double)n;
        *lost = whole < 9e18 ? (int64_t)whole : INT64_MAX;
        if (*lost <= cap) {
            fill = *lost;
            g->done += fill;
        } else {
            fill = cap;  // what came before it is gone: count afresh from this block
            g->origin_t = t;
            g->done = 0;
            g->base = 0.0;
        }
    }
    g->done += (int64_t)n;
    return fill;
}

double kva_wall_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// ---------------------------------------------------------------------------
// Capture
// ---------------------------------------------------------------------------

int kva_available() { return 1; }

int kva_device_count() {
    kvq_guard quiet;
    if (!pa_ready()) return 0;
    return std::max(0, (int)Pa_GetDeviceCount());
}

int kva_device_info(int index, kvl_audio_device *info) {
    kvq_guard quiet;
    if (!info || !pa_ready()) return -1;
    std::memset(info, 0, sizeof *info);
    if (index < 0 || index >= kva_device_count()) return -1;
    const PaDeviceInfo *di = Pa_GetDeviceInfo(index);
    if (!di) return -1;
    std::snprintf(info->name, sizeof info->name, "%s", di->name ? di->name : "");
    const PaHostApiInfo *hi = Pa_GetHostApiInfo(di->hostApi);
    std::snprintf(info->host_api, sizeof info->host_api, "%s", hi && hi->name ? hi->name : "");
    info->max_input_channels = di->maxInputChannels;
    info->max_output_channels = di->maxOutputChannels;
    info->default_sample_rate = di->defaultSampleRate;
    info->is_default_input = index == Pa_GetDefaultInputDevice();
    info->is_default_output = index == Pa_GetDefaultOutputDevice();
    return 0;
}

kva_audio *kva_create() { return new (std::nothrow) kva_audio(); }

void kva_destroy(kva_audio *a) {
    if (!a) return;
    kva_stop_output(a);
    kva_stop_input(a);
    delete a;
}

int kva_in_cb(const void *input, void *, unsigned long frame_count,
              const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status, void *user) {
    kva_audio *a = static_cast<kva_audio *>(user);
    const bool overflow = (status & paInputOverflow) != 0;
    if (overflow)
        a->overflows.store(a->overflows.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    if (!input) return paContinue;
    // A gap longer than the ring fills the ring once.
    const int64_t cap = a->ring_len * a->decim + a->taps;
    int64_t lost = 0;
    const int64_t fill = kva_gap_before(&a->in_gap, time_info ? time_info->inputBufferAdcTime : 0.0,
                                        frame_count, a->device_rate, cap, &lost);
    if (fill > 0) feed_silence(a, fill);
    if (lost > 0) {
        a->in_gaps.store(a->in_gaps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        a->lost_frames.store(a->lost_frames.load(std::memory_order_relaxed) + lost,
                             std::memory_order_relaxed);
    }
    feed(a, static_cast<const float *>(input), (int64_t)frame_count, a->in_channels);
    return paContinue;
}

// Starts capture: from a device stream, or (device KVL_AUDIO_NONE) from
// samples the host pushes. A running capture is stopped first.
int kva_start_input(kva_audio *a, int device, int sample_rate, double ring_seconds) {
    if (!a) return -1;
    a->error[0] = 0;
    kva_stop_input(a);
    if (!(ring_seconds > 0.0)) ring_seconds = 60.0;

    if (device == KVL_AUDIO_NONE) {
        if (sample_rate < MIN_RATE || sample_rate > MAX_RATE) {
            set_error(a, "rate out of range (8000-384000 Hz)");
            return -1;
        }
        if (!setup_capture(a, sample_rate, ring_seconds)) {
            set_error(a, "out of memory");
            return -1;
        }
        a->in_channels = 0;
        a->input_active = 1;
        return 0;
    }

    kvq_guard quiet;
    if (!pa_ready()) {
        set_error(a, g_init_error);
        return -1;
    }
    if (device == KVL_AUDIO_DEFAULT) device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo *di =
        device >= 0 && device < kva_device_count() ? Pa_GetDeviceInfo(device) : nullptr;
    if (!di || di->maxInputChannels < 1) {
        set_error(a, "no such input device");
        return -1;
    }
    if (sample_rate <= 0) sample_rate = (int)di->defaultSampleRate;

    PaStreamParameters in{};
    in.device = device;
    in.channelCount = di->maxInputChannels >= 2 ? 2 : 1;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = di->defaultHighInputLatency;
    in.hostApiSpecificStreamInfo = nullptr;

    if (!setup_capture(a, sample_rate, ring_seconds)) {
        set_error(a, "out of memory");
        return -1;
    }
    a->in_channels = in.channelCount;

    PaStream *stream = nullptr;
    PaError err = Pa_OpenStream(&stream, &in, nullptr, sample_rate, paFramesPerBufferUnspecified,
                                paNoFlag, kva_in_cb, a);
    if (err == paNoError) err = Pa_StartStream(stream);
    if (err != paNoError) {
        if (stream) Pa_CloseStream(stream);
        release_capture(a);
        a->input_active = 0;
        set_pa_error(a, "cannot open the input device", err);
        return -1;
    }
    a->in_stream = stream;
    const PaStreamInfo *si = Pa_GetStreamInfo(stream);
    a->input_latency.store(si ? si->inputLatency : 0.0, std::memory_order_relaxed);
    a->input_active = 1;
    return 0;
}

void kva_stop_input(kva_audio *a) {
    if (!a || !a->input_active) return;
    if (a->in_stream) {
        kvq_guard quiet;
        Pa_StopStream(a->in_stream);
        Pa_CloseStream(a->in_stream);
        a->in_stream = nullptr;
    }
    release_capture(a);
    a->input_active = 0;
}

int kva_push(kva_audio *a, const float *samples, int frames, int channels) {
    if (!a || !a->input_active || !samples || frames < 0 || channels < 1 ||
        channels > MAX_PUSH_CHANNELS)
        return -1;
    if (a->in_stream) {
        set_error(a, "push needs device KVL_AUDIO_NONE");
        return -1;
    }
    feed(a, samples, frames, channels);
    return frames;
}

// Copies the newest n samples (oldest first). Samples whose cells the
// producer began to reuse during the copy are dropped from the front, so
// what is returned is always one intact, contiguous run.
int kva_last(kva_audio *a, float *out, int n) {
    if (!a || !a->input_active || !out || n <= 0) return 0;
    const int64_t w = a->written.load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int64_t len = a->ring_len;
    const int64_t k = std::min({(int64_t)n, w, len});
    if (k <= 0) return 0;
    const int64_t first = w - k;
    float *ring = a->ring.get();
    int64_t pos = first % len;
    for (int64_t j = 0; j < k; j++) {
        out[j] = std::atomic_ref<float>(ring[pos]).load(std::memory_order_relaxed);
        if (++pos == len) pos = 0;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int64_t lost = a->claimed.load(std::memory_order_relaxed) - len - first;
    if (lost <= 0) return (int)k;
    if (lost >= k) return 0;
    std::memmove(out, out + lost, sizeof(float) * (size_t)(k - lost));
    return (int)(k - lost);
}

void kva_input_stats(kva_audio *a, kvl_audio_stats *s) {
    if (!s) return;
    *s = kvl_audio_stats{};
    s->peak_dbfs = NO_LEVEL;
    s->rms_dbfs = NO_LEVEL;
    if (!a || !a->input_active) return;
    s->peak_dbfs = a->peak_db.load(std::memory_order_relaxed);
    s->rms_dbfs = a->rms_db.load(std::memory_order_relaxed);
    s->captured_s = (double)a->written.load(std::memory_order_relaxed) / a->ring_rate;
    s->input_latency_s = a->input_latency.load(std::memory_order_relaxed);
    s->overflows = a->overflows.load(std::memory_order_relaxed);
    s->sample_rate = a->ring_rate;
}

int kva_input_rate(kva_audio *a) { return a && a->input_active ? a->ring_rate : 0; }

const char *kva_error(kva_audio *a) {
    if (!a) return "no audio";
    if (a->error[0]) return a->error;
    const int64_t bad = kva_nonfinite(a);
    const double lost = kva_lost_seconds(a);
    a->note[0] = 0;
    int len = 0;
    if (bad > 0)
        len = std::snprintf(a->note, sizeof a->note, "%lld non-finite sample%s replaced by zero",
                            (long long)bad, bad == 1 ? "" : "s");
    if (lost > 0.0 && len >= 0 && len < (int)sizeof a->note) {
        const int n = a->in_gaps.load(std::memory_order_relaxed);
        len += std::snprintf(a->note + len, sizeof a->note - (size_t)len,
                             "%s%.3f s of input lost in %d gap%s, filled with silence",
                             len > 0 ? "; " : "", lost, n, n == 1 ? "" : "s");
    }
    const int64_t skipped = a->skipped_frames.load(std::memory_order_relaxed);
    const int tx_rate = a->tx ? kvtx_rate(a->tx) : a->out_rate;
    if (skipped > 0 && tx_rate > 0 && len >= 0 && len < (int)sizeof a->note) {
        const int n = a->out_gaps.load(std::memory_order_relaxed);
        std::snprintf(a->note + len, sizeof a->note - (size_t)len,
                      "%s%.3f s of the sequence skipped in %d gap%s, to keep its schedule",
                      len > 0 ? "; " : "", (double)skipped / tx_rate, n, n == 1 ? "" : "s");
    }
    return a->note;
}

int64_t kva_nonfinite(kva_audio *a) {
    return a && a->input_active ? a->nonfinite.load(std::memory_order_relaxed) : 0;
}

double kva_lost_seconds(kva_audio *a) {
    if (!a || !a->input_active || a->device_rate <= 0) return 0.0;
    return (double)a->lost_frames.load(std::memory_order_relaxed) / a->device_rate;
}

// ---------------------------------------------------------------------------
// Playback
// ---------------------------------------------------------------------------

// Fills the output with the sequence, placing its first sample at the
// requested time: the first callback that reaches it pads with `delay` zero
// frames; earlier callbacks are silent. Returns paComplete in the callback
// after the one in which the sequence ended.
int kva_out_cb(const void *, void *output, unsigned long frame_count,
               const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags, void *user) {
    kva_audio *a = static_cast<kva_audio *>(user);
    float *out = static_cast<float *>(output);
    const int ch = a->out_channels;
    const int rate = kvtx_rate(a->tx);
    if (!out) return paContinue;
    if (rate <= 0) {
        std::memset(out, 0, sizeof(float) * frame_count * ch);
        return paComplete;
    }

    unsigned long delay = 0;
    const double block_t = time_info ? time_info->outputBufferDacTime : 0.0;
    int64_t lost = 0;
    if (a->started.load(std::memory_order_relaxed)) {
        // Output that the sound system dropped while this callback ran late
        // is skipped in the sequence: the rest of a frame keeps its chip times.
        const int64_t skip =
            kva_gap_before(&a->out_gap, block_t, frame_count, rate, 10LL * rate, &lost);
        if (skip > 0) {
            float scratch[KVA_RENDER_CHUNK];
            for (int64_t left = skip; left > 0;) {
                const int want = (int)std::min<int64_t>(KVA_RENDER_CHUNK, left);
                const int got = kvtx_render(a->tx, scratch, want);
                left = got < want ? 0 : left - want;
            }
            a->out_gaps.store(a->out_gaps.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
            a->skipped_frames.store(a->skipped_frames.load(std::memory_order_relaxed) + skip,
                                    std::memory_order_relaxed);
        }
    } else {
        double latency = a->out_latency;
        double stream_now = 0.0;
        if (time_info) {
            stream_now = time_info->currentTime;
            if (time_info->outputBufferDacTime > 0 && time_info->currentTime > 0)
                latency = time_info->outputBufferDacTime - time_info->currentTime;
        }
        const double now = kva_wall_clock();
        if (latency < 0 || latency >= MAX_LATENCY_S) latency = a->out_latency;
        const double dac = now + latency;
        if (a->start_req > 0) {
            const double frames = std::floor(rate * (a->start_req - dac) + 0.5);
            if (frames >= (double)frame_count) {
                std::memset(out, 0, sizeof(float) * frame_count * ch);
                return paContinue;
            }
            if (frames > 0) {
                delay = (unsigned long)frames;
                std::memset(out, 0, sizeof(float) * delay * ch);
            }
        }
        a->actual_start = dac + (double)delay / rate;
        a->start_stream_time = stream_now + latency + (double)delay / rate;
        kva_gap_before(&a->out_gap, block_t, frame_count, rate, 0, &lost);
        a->started.store(1, std::memory_order_release);
    }

    float chunk[KVA_RENDER_CHUNK];
    int last = 1;
    unsigned long f = delay;
    while (f < frame_count) {
        const int want = (int)std::min<unsigned long>(KVA_RENDER_CHUNK, frame_count - f);
        last = kvtx_render(a->tx, chunk, want);
        float *dst = out + f * ch;
        for (int i = 0; i < want; i++)
            for (int c = 0; c < ch; c++) *dst++ = chunk[i];
        f += want;
        if (last < want) {
            std::memset(out + f * ch, 0, sizeof(float) * (frame_count - f) * ch);
            break;
        }
    }
    return last <= 0 ? paComplete : paContinue;
}

int kva_start_output(kva_audio *a, int device, kvtx_state *tx) {
    return kva_start_output_at(a, device, tx, 0.0);
}

// Opens and starts an output stream at the sequence's rate that plays `tx`
// from `start_time` (UTC seconds; <= 0 at once). A running playback is closed first.
int kva_start_output_at(kva_audio *a, int device, kvtx_state *tx, double start_time) {
    if (!a) return -1;
    a->error[0] = 0;
    kva_stop_output(a);
    a->tx = nullptr;
    a->started.store(0, std::memory_order_relaxed);
    a->actual_start = 0.0;
    a->start_stream_time = 0.0;
    a->out_latency = 0.0;
    a->start_req = start_time;
    a->out_gap = kva_gap{};
    a->out_gaps.store(0, std::memory_order_relaxed);
    a->skipped_frames.store(0, std::memory_order_relaxed);
    a->out_rate = kvtx_rate(tx);

    const int rate = kvtx_rate(tx);
    if (rate <= 0) {
        set_error(a, "no transmit sequence prepared");
        return -1;
    }
    kvq_guard quiet;
    if (!pa_ready()) {
        set_error(a, g_init_error);
        return -1;
    }
    if (device == KVL_AUDIO_DEFAULT) device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo *di =
        device >= 0 && device < kva_device_count() ? Pa_GetDeviceInfo(device) : nullptr;
    if (!di || di->maxOutputChannels < 1) {
        set_error(a, "no such output device");
        return -1;
    }

    PaStreamParameters out{};
    out.device = device;
    out.channelCount = di->maxOutputChannels >= 2 ? 2 : 1;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = di->defaultHighOutputLatency;
    out.hostApiSpecificStreamInfo = nullptr;
    a->tx = tx;
    a->out_channels = out.channelCount;

    PaStream *stream = nullptr;
    PaError err = Pa_OpenStream(&stream, nullptr, &out, rate, paFramesPerBufferUnspecified,
                                paClipOff, kva_out_cb, a);
    if (err == paNoError) {
        const PaStreamInfo *si = Pa_GetStreamInfo(stream);
        a->out_latency = si ? si->outputLatency : 0.0;
        err = Pa_StartStream(stream);
    }
    if (err != paNoError) {
        if (stream) Pa_CloseStream(stream);
        a->tx = nullptr;
        set_pa_error(a, "cannot open the output device", err);
        return -1;
    }
    a->out_stream = stream;
    return 0;
}

void kva_stop_output(kva_audio *a) {
    if (!a) return;
    if (a->out_stream) {
        kvq_guard quiet;
        Pa_StopStream(a->out_stream);
        Pa_CloseStream(a->out_stream);
        a->out_stream = nullptr;
    }
    a->tx = nullptr;
}

int kva_output_active(kva_audio *a) {
    return a && a->out_stream && Pa_IsStreamActive(a->out_stream) == 1 ? 1 : 0;
}

double kva_output_started(kva_audio *a) {
    if (!a || !a->started.load(std::memory_order_acquire)) return 0.0;
    return a->actual_start;
}

double kva_output_latency(kva_audio *a) { return a ? a->out_latency : 0.0; }
