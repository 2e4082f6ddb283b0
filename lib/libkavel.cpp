// Exported C interface of libkavel: version queries, decode settings, the
// decoder handle and its known list, block decoding, the keyed-carrier test,
// frame encoding, and the transmitter family forwarded to kvtx.
#include "lib/libkavel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/kvcenc.h"
#include "core/kvframe.h"
#include "core/kvkavel.h"
#include "core/kvlist.h"
#include "core/kvmem.h"
#include "core/kvscan.h"
#include "lib/kvtx.h"
#if KAVEL_WITH_AUDIO
#include "lib/kvaudio.h"
#endif

static_assert(sizeof(kvl_hit) == sizeof(kv_scan_hit) &&
                  offsetof(kvl_hit, freq_hz) == offsetof(kv_scan_hit, freq_hz) &&
                  offsetof(kvl_hit, z) == offsetof(kv_scan_hit, z),
              "kvl_hit must keep the layout of the scan hit");
static_assert(KVL_PROTO_OPERA == KV_PROTO_OPERA && KVL_PROTO_KAVEL_S == KV_PROTO_KAVEL_S &&
                  KVL_PROTO_KAVEL_L == KV_PROTO_KAVEL_L,
              "the public protocol bits are the decoder's");

namespace {

constexpr double CHIP_S = kv_chip_seconds(0.5);  // Op05

void set_error(kvl_decoder *h, const char *text) {
    std::snprintf(h->error, sizeof h->error, "%s", text);
}

// Appends a note to the text of a successful call, "; " between notes.
void add_note(kvl_decoder *h, const char *text) {
    size_t used = std::strlen(h->error);
    std::snprintf(h->error + used, sizeof h->error - used, "%s%s", used ? "; " : "", text);
}

// Chips of a frame of one protocol; 0 for anything that is not a single protocol.
int frame_chips(int protocol) {
    switch (protocol) {
    case KV_PROTO_OPERA: return KV_OPERA_CHIPS;
    case KV_PROTO_KAVEL_S: return 2 * kv_ncoded(0) + 1;
    case KV_PROTO_KAVEL_L: return 2 * kv_ncoded(1) + 1;
    default: return 0;
    }
}

// NUL-terminated copy of at most dst_size - 1 characters of a text field.
void copy_text(char *dst, size_t dst_size, const char *src, size_t src_size) {
    size_t n = 0;
    while (n + 1 < dst_size && n < src_size && src[n]) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
}

}  // namespace

extern "C" {

int kvl_api_version(void) { return KVL_API_VERSION; }

const char *kvl_version(void) { return KVL_VERSION; }

double kvl_chip_seconds(void) { return CHIP_S; }

int kvl_frame_chips(int protocol) { return frame_chips(protocol); }

const char *kvl_proto_name(int protocol) {
    switch (protocol) {
    case KV_PROTO_OPERA: return "OPERA 05";
    case KV_PROTO_KAVEL_S: return "KAVEL S";
    case KV_PROTO_KAVEL_L: return "KAVEL L";
    default: return "";
    }
}

// Defaults; the frequency and window fields come from the decoder's own
// parameter defaults so the two cannot drift apart.
void kvl_settings_default(kvl_settings *s) {
    if (!s) return;
    kv_params p;
    kv_params_default(&p);
    *s = kvl_settings{};
    s->protocols = KV_PROTO_ALL;
    s->freq_hz = p.freq;
    s->tol_hz = p.tol;
    s->spread_hz = 0.0;
    s->deep_search = 1;
    s->known_only = 0;
    s->end_min_s = p.end_min;
    s->end_max_s = p.end_max;
}

kvl_decoder *kvl_create(void) { return new (std::nothrow) kvl_decoder(); }

void kvl_destroy(kvl_decoder *h) { delete h; }

const char *kvl_last_error(const kvl_decoder *h) { return h ? h->error : "no decoder"; }

// Replaces the known list by the callsigns of a separated text; tokens that
// are not OPERA callsigns are skipped, a 257th token fails.
int kvl_set_known(kvl_decoder *h, const char *list) {
    if (!h) return -1;
    h->known_count = 0;
    h->error[0] = 0;
    if (!list) return 0;
    const size_t n = std::strlen(list);
    size_t pos = 0;
    char token[16];
    while (kv_list_next(list, n, &pos, KV_LIST_LIBRARY, token, sizeof token) >= 0) {
        if (h->known_count >= KVL_MAX_KNOWN) {
            set_error(h, "too many known callsigns (max 256)");
            return -1;
        }
        if (kvc_known_init(token, &h->known[h->known_count]) == 0) h->known_count++;
    }
    return h->known_count;
}

// Decodes a block of float samples through the narrowband pipeline (Op05),
// converting into the handle's buffer, which only grows.
int kvl_decode(kvl_decoder *h, const float *samples, int count, int sample_rate,
               const kvl_settings *s, kvl_spot *spots, int max_spots) {
    if (!h) return -1;
    h->error[0] = 0;
    if (!samples || !s || count <= 0 || sample_rate <= 0 || max_spots < 0 ||
        (max_spots > 0 && !spots) || !std::isfinite(s->freq_hz) || !std::isfinite(s->tol_hz)) {
        set_error(h, "invalid argument");
        return -1;
    }
    if ((s->protocols & KV_PROTO_ALL) == 0) {
        set_error(h, "no protocol selected");
        return -1;
    }
    if (h->buffer_capacity < count) {
        auto grown = kv_alloc<double>((size_t)count);
        if (!grown) {
            set_error(h, "out of memory");
            return -1;
        }
        h->buffer = std::move(grown);
        h->buffer_capacity = count;
    }
    // A NaN or infinite sample would spread through every transform of the
    // block and hide its beacons: it is decoded as zero, and counted.
    double *x = h->buffer.get();
    long long bad = 0;
    for (int i = 0; i < count; i++) {
        if (std::isfinite(samples[i])) {
            x[i] = samples[i];
        } else {
            x[i] = 0.0;
            bad++;
        }
    }

    kv_params p;
    kv_params_default(&p);
    p.protocols = s->protocols & KV_PROTO_ALL;
    p.freq = s->freq_hz;
    p.tol = s->tol_hz;
    p.spread_hz = s->spread_hz > 0.0 ? s->spread_hz : 0.0;
    p.deep = s->deep_search != 0;
    p.known_only = s->known_only != 0;
    p.end_min = s->end_min_s;
    p.end_max = s->end_max_s;
    if (h->known_count == 0) {
        if (p.known_only) {
            set_error(h, "known_only needs a list of known callsigns (kvl_set_known)");
            return -1;
        }
    } else {
        p.known = h->known;
        p.known_count = h->known_count;
    }

    // With unusable built-in LDPC tables (the test suite verifies them) the
    // KAVEL passes code nothing, and the decode simply finds no KAVEL spot.
    kv_report report;
    int found = kv_decode_real(x, count, sample_rate, &p, h->spots, KVL_MAX_SPOTS, &report);
    if (found < 0) {
        set_error(h, "block too short or invalid for decoding");
        return -1;
    }
    // The window limits where the pipeline searches, but refinement and the
    // chip-shift fits may move a frame's start across its edge: keep only the
    // frames whose estimated end lies inside, so that consecutive recent-window
    // decodes report a frame once.
    found = std::min(found, (int)KVL_MAX_SPOTS);
    int n = 0;
    for (int i = 0; i < found && n < max_spots; i++) {
        const kv_spot &in = h->spots[i];
        double end = in.dt + frame_chips(in.protocol) * CHIP_S;
        if (end < s->end_min_s || (s->end_max_s >= 0.0 && end > s->end_max_s)) continue;
        kvl_spot &o = spots[n++];
        o = kvl_spot{};
        copy_text(o.call, sizeof o.call, in.call, sizeof in.call);
        copy_text(o.locator, sizeof o.locator, in.locator, sizeof in.locator);
        o.protocol = in.protocol;
        o.deep = in.deep;
        o.dt_s = in.dt;
        o.end_s = end;
        o.df_hz = in.df;
        o.snr_db = in.snr;
        o.drift_hz_s = in.drift;
    }
    if (bad > 0) {
        char note[64];
        std::snprintf(note, sizeof note, "%lld non-finite sample%s treated as zero", bad,
                      bad == 1 ? "" : "s");
        add_note(h, note);
    }
    // Spots found but not returned: beyond the pipeline's 64 (the weakest) and,
    // within the end window, beyond the host's max_spots (the latest).
    int unreturned = 0;
    for (int i = 0; i < found; i++) {
        const kv_spot &in = h->spots[i];
        const double end = in.dt + frame_chips(in.protocol) * CHIP_S;
        if (end >= s->end_min_s && (s->end_max_s < 0.0 || end <= s->end_max_s)) unreturned++;
    }
    unreturned -= n;
    if (report.dropped > 0 || unreturned > 0) {
        char note[64];
        std::snprintf(note, sizeof note, "%d spot%s not returned", report.dropped + unreturned,
                      report.dropped + unreturned == 1 ? "" : "s");
        add_note(h, note);
    }
    return n;
}

// Decodes only frames that ended within the last recent_s seconds of the block.
int kvl_decode_recent(kvl_decoder *h, const float *samples, int count, int sample_rate,
                      const kvl_settings *s, double recent_s, kvl_spot *spots, int max_spots) {
    if (!h) return -1;
    if (!s || sample_rate <= 0 || !(recent_s > 0.0)) {
        set_error(h, "invalid argument");
        return -1;
    }
    kvl_settings c = *s;
    c.end_max_s = (double)count / sample_rate;
    c.end_min_s = c.end_max_s - recent_s;
    return kvl_decode(h, samples, count, sample_rate, &c, spots, max_spots);
}

// Keyed-carrier test: the wideband jump detector over at least +-300 Hz on
// the last window_s seconds, keeping the hits within the decode search band.
int kvl_keyed(const float *samples, int count, int sample_rate, const kvl_settings *s,
              double window_s, double threshold, kvl_hit *hits, int max_hits) {
    if (!samples || !s || !hits || max_hits < 1 || sample_rate < 4000 || !(window_s >= 3.0) ||
        !std::isfinite(s->freq_hz) || !std::isfinite(s->tol_hz))
        return -1;
    // Sizes in floating point first: a huge window must not overflow an int.
    double md = std::floor((window_s + 0.256) * sample_rate);
    if (md > count) md = count;
    double kd = std::floor(window_s / 0.128);
    double need = std::floor((std::floor(kd / 2.0) + 8.0) * 0.128 * sample_rate);
    if (need > md) return 0;
    int m = (int)md;
    int k = (int)kd;

    auto x = kv_alloc<double>((size_t)m);
    if (!x) return -1;
    const float *from = samples + (count - m);
    for (int i = 0; i < m; i++) x[i] = from[i];

    double half = std::max(s->tol_hz, 300.0);
    double f_lo = std::max(100.0, s->freq_hz - half);
    double f_hi = s->freq_hz + half;
    kv_scan_hit found[64];
    int nf = kv_scan_w(x.get(), nullptr, m, sample_rate, 0.128, f_lo, f_hi, threshold, 15.0, 64,
                       found, nullptr, k, 0.85, 0);
    x.reset();
    if (nf < 0) return -1;
    int n = 0;
    for (int i = 0; i < nf && n < max_hits; i++) {
        if (std::fabs(found[i].freq_hz - s->freq_hz) <= s->tol_hz + 5.0) {
            hits[n].freq_hz = found[i].freq_hz;
            hits[n].z = found[i].z;
            n++;
        }
    }
    return n;
}

// Chips of one frame; the encoders refuse to code when the built-in LDPC
// tables are unusable (the test suite verifies them), which gives -1 here.
int kvl_encode(int protocol, const char *call, const char *locator, unsigned char *chips,
               int max_chips) {
    int n = frame_chips(protocol);
    if (n == 0 || !call || !chips || n > max_chips || n > KV_MAX_CHIPS) return -1;
    unsigned char buf[KV_MAX_CHIPS];
    int rc;
    if (protocol == KV_PROTO_OPERA) {
        rc = kvc_encode(call, buf, nullptr);
    } else if (protocol == KV_PROTO_KAVEL_S) {
        rc = kv_encode(0, call, nullptr, buf);
    } else {
        if (!locator || !locator[0]) return -1;
        rc = kv_encode(1, call, locator, buf);
    }
    if (rc != 0) return -1;
    std::memcpy(chips, buf, (size_t)n);
    return n;
}

void kvl_tx_settings_default(kvl_tx_settings *s) {
    if (!s) return;
    s->sample_rate = 48000;
    s->tone_hz = 1500.0;
    s->level = 0.5;
    s->ramp_s = 0.005;
}

kvtx_state *kvl_tx_create(void) { return kvtx_create(); }

void kvl_tx_destroy(kvtx_state *tx) { kvtx_destroy(tx); }

int kvl_tx_start(kvtx_state *tx, const kvl_tx_settings *s, const kvl_tx_step *steps,
                 int step_count) {
    return kvtx_start(tx, s, steps, step_count);
}

int kvl_tx_render(kvtx_state *tx, float *out, int n) { return kvtx_render(tx, out, n); }

void kvl_tx_stop(kvtx_state *tx) { kvtx_stop(tx); }

int kvl_tx_set_level(kvtx_state *tx, double level) { return kvtx_set_level(tx, level); }

void kvl_tx_status(const kvtx_state *tx, kvl_tx_progress *p) { kvtx_status(tx, p); }

const char *kvl_tx_last_error(const kvtx_state *tx) { return kvtx_error(tx); }

#if KAVEL_WITH_AUDIO
// The audio family forwards to the kvaudio module (builds with PortAudio).
int kvl_audio_available(void) { return kva_available(); }
int kvl_audio_device_count(void) { return kva_device_count(); }
int kvl_audio_device_info(int index, kvl_audio_device *info) { return kva_device_info(index, info); }
kva_audio *kvl_audio_create(void) { return kva_create(); }
void kvl_audio_destroy(kva_audio *a) { kva_destroy(a); }
int kvl_audio_start_input(kva_audio *a, int device, int sample_rate, double ring_seconds) {
    return kva_start_input(a, device, sample_rate, ring_seconds);
}
void kvl_audio_stop_input(kva_audio *a) { kva_stop_input(a); }
int kvl_audio_push(kva_audio *a, const float *samples, int frames, int channels) {
    return kva_push(a, samples, frames, channels);
}
int kvl_audio_last(kva_audio *a, float *out, int n) { return kva_last(a, out, n); }
void kvl_audio_input_stats(kva_audio *a, kvl_audio_stats *s) { kva_input_stats(a, s); }
const char *kvl_audio_last_error(kva_audio *a) { return kva_error(a); }
int kvl_audio_start_output(kva_audio *a, int device, kvtx_state *tx) {
    return kva_start_output(a, device, tx);
}
int kvl_audio_start_output_at(kva_audio *a, int device, kvtx_state *tx, double start_time) {
    return kva_start_output_at(a, device, tx, start_time);
}
void kvl_audio_stop_output(kva_audio *a) { kva_stop_output(a); }
int kvl_audio_output_active(kva_audio *a) { return kva_output_active(a); }
double kvl_audio_output_started(kva_audio *a) { return kva_output_started(a); }
double kvl_audio_output_latency(kva_audio *a) { return kva_output_latency(a); }
#else
// Builds without PortAudio keep the whole audio family: the handle exists so
// that a host can read why nothing starts, every start fails with that text,
// and the queries report no devices, no capture and no playback.
}  // extern "C"

struct kva_audio {
    char error[64];
};

namespace {
constexpr char NO_AUDIO[] = "no sound-card support in this build (built without PortAudio)";
int no_audio(kva_audio *a) {
    if (a) std::snprintf(a->error, sizeof a->error, "%s", NO_AUDIO);
    return -1;
}
}  // namespace

extern "C" {
int kvl_audio_available(void) { return 0; }
int kvl_audio_device_count(void) { return 0; }
int kvl_audio_device_info(int, kvl_audio_device *info) {
    if (info) *info = kvl_audio_device{};
    return -1;
}
kva_audio *kvl_audio_create(void) { return new (std::nothrow) kva_audio{}; }
void kvl_audio_destroy(kva_audio *a) { delete a; }
int kvl_audio_start_input(kva_audio *a, int, int, double) { return no_audio(a); }
void kvl_audio_stop_input(kva_audio *) {}
int kvl_audio_push(kva_audio *a, const float *, int, int) { return no_audio(a); }
int kvl_audio_last(kva_audio *, float *, int) { return 0; }
void kvl_audio_input_stats(kva_audio *, kvl_audio_stats *s) {
    if (!s) return;
    *s = kvl_audio_stats{};
    s->peak_dbfs = -120.0;
    s->rms_dbfs = -120.0;
}
const char *kvl_audio_last_error(kva_audio *a) { return a ? a->error : "no audio"; }
int kvl_audio_start_output(kva_audio *a, int, kvtx_state *) { return no_audio(a); }
int kvl_audio_start_output_at(kva_audio *a, int, kvtx_state *, double) { return no_audio(a); }
void kvl_audio_stop_output(kva_audio *) {}
int kvl_audio_output_active(kva_audio *) { return 0; }
double kvl_audio_output_started(kva_audio *) { return 0.0; }
double kvl_audio_output_latency(kva_audio *) { return 0.0; }
#endif

}  // extern "C"
