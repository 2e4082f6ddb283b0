/*
 * Turns a list of transmit steps into timed on/off segments and renders them as a keyed audio
 * tone. kvtx_start checks the request, encodes frames into chips, lays the segments on one sample
 * timeline and resets the renderer; kvtx_render then walks that timeline sample by sample, in
 * blocks of whatever size the caller asks for. Stop and level requests only store atomics, which
 * the renderer picks up at its next sample, and the status is worked out from the position it
 * publishes. The segment array and many fields are plain data and the atomics are relaxed, so
 * kvtx_start must not overlap a render or status call.
 */
#include "lib/kvtx.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numbers>

#include "core/kvcenc.h"
#include "core/kvframe.h"
#include "core/kvkavel.h"
#include "core/kvmem.h"

namespace {

constexpr double CHIP_S = kv_chip_seconds(0.5);  // Op05 chip
constexpr double PI = std::numbers::pi;
constexpr double TWO_PI = 2.0 * std::numbers::pi;
// Room for one frame of either length: a second 321-chip frame needs 642 entries and doubles the
// array to 1024.
constexpr int FIRST_SEGMENTS = 512;
constexpr int MAX_CHIPS = KV_MAX_CHIPS;

void set_error(kvtx_state *tx, const char *text) {
    std::snprintf(tx->error, sizeof tx->error, "%s", text);
}

// Appends a keying segment beginning at time t; doubles the array when full.
// A failed growth leaves the array as it was and returns -1.
int add_seg(kvtx_state *tx, double t, float level, int step, int chip) {
    if (tx->seg_count >= tx->seg_capacity) {
        int cap = tx->seg_capacity > 0 ? tx->seg_capacity * 2 : FIRST_SEGMENTS;
        auto grown = kv_alloc<kvtx_segment>((size_t)cap);
        if (!grown) return -1;
        if (tx->seg_count > 0)
            std::memcpy(grown.get(), tx->seg.get(), sizeof(kvtx_segment) * tx->seg_count);
        tx->seg = std::move(grown);
        tx->seg_capacity = cap;
    }
    kvtx_segment &s = tx->seg[tx->seg_count++];
    // Each start is rounded from the absolute time, so rounding errors do not add up. At 11025 Hz
    // a chip is 1411.2 samples and the starts are 0, 1411, 2822, 4234.
    s.start = (int32_t)std::floor(tx->settings.sample_rate * t + 0.5);
    s.level = level;
    s.step = (uint16_t)step;
    s.chip = (int16_t)chip;
    return 0;
}

// Sample indices are 32-bit: a step ending at t_end (plus the final ramp) must
// stay below the limit, checked before any of its segment starts is converted.
bool fits(kvtx_state *tx, double t_end, double rate, int32_t ramp) {
    // Compared as doubles, because converting an out-of-range value to int32_t is undefined. At
    // 48000 Hz the limit is about 44739 s, so twelve pauses of 3600 s fit and a thirteenth is
    // refused.
    if (std::floor(t_end * rate + 0.5) + ramp <= (double)INT32_MAX - 1.0) return true;
    set_error(tx, "sequence too long for the sample rate");
    tx->seg_count = 0;
    return false;
}

// Chips of a frame step into `chips`; returns the chip count, 0 for an unknown
// protocol, -1 when the callsign or locator cannot be encoded. The encoders
// code nothing when the built-in LDPC tables are unusable (the test suite
// verifies them), which then shows as a frame that cannot be encoded.
int encode_frame(const kvl_tx_step &st, uint8_t chips[MAX_CHIPS]) {
    switch (st.protocol) {
    case KV_PROTO_OPERA:
        return kvc_encode(st.call, chips, nullptr) == 0 ? KV_OPERA_CHIPS : -1;
    case KV_PROTO_KAVEL_S:
    case KV_PROTO_KAVEL_L: {
        int type = st.protocol == KV_PROTO_KAVEL_L ? 1 : 0;
        int n = 2 * kv_ncoded(type) + 1;
        // The encoder writes into a buffer of MAX_CHIPS, so a longer frame must be refused before
        // the call.
        if (n > MAX_CHIPS) return -1;
        // The long type carries a locator and cannot go without one; the short type ignores
        // whatever the step holds there.
        if (type == 1 && st.locator[0] == 0) return -1;
        return kv_encode(type, st.call, type == 1 ? st.locator : nullptr, chips) == 0 ? n : -1;
    }
    default:
        return 0;
    }
}

}  // namespace

kvtx_state *kvtx_create() {
    kvtx_state *tx = new (std::nothrow) kvtx_state();
    if (!tx) return nullptr;
    // A new handle counts as finished, so rendering before a successful start gives silence and
    // never touches the segment array, which is still null.
    tx->done.store(1, std::memory_order_relaxed);
    tx->stop_position.store(-1, std::memory_order_relaxed);
    return tx;
}

void kvtx_destroy(kvtx_state *tx) { delete tx; }

// Validates and encodes a sequence into keying segments and resets the
// renderer to its first sample.
int kvtx_start(kvtx_state *tx, const kvl_tx_settings *s, const kvl_tx_step *steps,
               int step_count) {
    if (!tx) return -1;
    tx->error[0] = 0;
    tx->started = 0;
    // The old sequence is dropped before any check, so a refused start leaves a silent renderer
    // and not the previous transmission.
    tx->done.store(1, std::memory_order_relaxed);
    tx->seg_count = 0;

    if (!steps || step_count <= 0 || !s) {
        set_error(tx, "empty sequence");
        return -1;
    }
    if (step_count > KVTX_MAX_STEPS) {
        set_error(tx, "too many steps (max 64)");
        return -1;
    }
    if (s->sample_rate < 8000 || s->sample_rate > 384000) {
        set_error(tx, "sample rate out of range (8000-384000 Hz)");
        return -1;
    }
    // The negated comparisons here and below also reject NaN, which would pass a plain "<= 0"
    // test. The upper bound keeps the tone below half the sample rate: 21600 Hz at 48000.
    if (!(s->tone_hz > 0.0) || !(s->tone_hz < 0.45 * s->sample_rate)) {
        set_error(tx, "tone frequency out of range");
        return -1;
    }
    if (!(s->level > 0.0) || s->level > 1.0) {
        set_error(tx, "level out of range (0 < level <= 1)");
        return -1;
    }
    if (!(s->ramp_s >= 0.0 && s->ramp_s <= 0.05)) {
        set_error(tx, "ramp out of range (0-50 ms)");
        return -1;
    }

    tx->settings = *s;
    const double rate = s->sample_rate;
    int32_t ramp = (int32_t)std::floor(rate * s->ramp_s + 0.5);
    // The renderer divides by the ramp, so a ramp time of 0 becomes one sample. The default 5 ms
    // at 48000 Hz gives 240.
    if (ramp < 1) ramp = 1;

    double t = 0.0;
    for (int i = 0; i < step_count; i++) {
        kvl_tx_step &st = tx->steps[i];
        st = steps[i];
        // The host may have filled the text fields to the last byte; the encoders and the error
        // text need a terminator.
        st.call[sizeof st.call - 1] = 0;
        st.locator[sizeof st.locator - 1] = 0;
        tx->chip_count[i] = 0;
        int seg_failed = 0;
        if (st.kind == KVL_TX_FRAME) {
            uint8_t chips[MAX_CHIPS];
            int n = encode_frame(st, chips);
            if (n == 0) {
                set_error(tx, "unknown protocol in a frame step");
                tx->seg_count = 0;
                return -1;
            }
            if (n < 0) {
                std::snprintf(tx->error, sizeof tx->error, "cannot encode %s %s", st.call,
                              st.locator);
                tx->seg_count = 0;
                return -1;
            }
            tx->chip_count[i] = n;
            if (!fits(tx, t + n * CHIP_S, rate, ramp)) return -1;
            for (int j = 0; j < n && !seg_failed; j++)
                seg_failed = add_seg(tx, t + j * CHIP_S, chips[j] ? 1.0f : 0.0f, i, j);
            t += n * CHIP_S;
        } else if (st.kind == KVL_TX_CARRIER || st.kind == KVL_TX_PAUSE) {
            // The shortest step equals the longest permitted ramp, so an edge has in essence
            // finished when the next segment takes this level as its starting point.
            if (!(st.duration_s >= 0.05 && st.duration_s <= 3600.0)) {
                set_error(tx, "carrier or pause duration out of range (0.05-3600 s)");
                tx->seg_count = 0;
                return -1;
            }
            if (!fits(tx, t + st.duration_s, rate, ramp)) return -1;
            seg_failed = add_seg(tx, t, st.kind == KVL_TX_CARRIER ? 1.0f : 0.0f, i, -1);
            t += st.duration_s;
        } else {
            set_error(tx, "unknown step kind");
            tx->seg_count = 0;
            return -1;
        }
        if (seg_failed) {
            set_error(tx, "out of memory");
            tx->seg_count = 0;
            return -1;
        }
    }
    tx->step_count = step_count;

    tx->total = (int32_t)std::floor(t * rate + 0.5);
    tx->ramp = ramp;
    tx->end = tx->total + ramp;

    tx->position.store(0, std::memory_order_relaxed);
    tx->seg_index.store(0, std::memory_order_relaxed);
    tx->envelope.store(0.0f, std::memory_order_relaxed);
    tx->phase = 0.0;
    tx->phase_inc = TWO_PI * s->tone_hz / rate;
    tx->stop_requested.store(0, std::memory_order_relaxed);
    tx->stop_position.store(-1, std::memory_order_relaxed);
    tx->stop_envelope = 0.0f;
    tx->target_level.store((float)s->level, std::memory_order_relaxed);
    tx->level = (float)s->level;
    // One-pole smoothing with a 10 ms time constant: about 0.0021 per sample at 48000 Hz, so a
    // level change covers 63% of its way in 480 samples.
    tx->level_coef = (float)(1.0 - std::exp(-1.0 / (0.01 * rate)));

    tx->started = 1;
    tx->done.store(0, std::memory_order_relaxed);
    return 0;
}

// Renders n samples: the keying envelope (segment edges, final ramp or stop
// fade) times the smoothed level times the tone. Allocates nothing.
int kvtx_render(kvtx_state *tx, float *out, int n) {
    if (!tx || !out || n < 1) return 0;
    constexpr auto relaxed = std::memory_order_relaxed;
    int32_t pos = tx->position.load(relaxed);
    int32_t si = tx->seg_index.load(relaxed);
    const kvtx_segment *seg = tx->seg.get();
    const double ramp = tx->ramp;
    int produced = 0;
    for (int i = 0; i < n; i++) {
        // The whole buffer is always filled: samples after the end are zero and are not counted,
        // so a result below n tells the caller that the sequence ended within this block.
        if (tx->done.load(relaxed)) {
            out[i] = 0.0f;
            continue;
        }
        double env;
        if (tx->stop_requested.load(relaxed)) {
            // The first sample that sees the request fixes where the fade starts and the envelope
            // it starts from, so a stop in the middle of an edge continues without a jump.
            if (tx->stop_position.load(relaxed) < 0) {
                tx->stop_position.store(pos, relaxed);
                tx->stop_envelope = tx->envelope.load(relaxed);
            }
            int32_t k = pos - tx->stop_position.load(relaxed);
            if (k >= tx->ramp) {
                tx->done.store(1, relaxed);
                out[i] = 0.0f;
                continue;
            }
            // Half a cosine down from the held envelope: with a ramp of 240 the factor is 1 at k =
            // 0 and 0.5 at k = 120.
            env = tx->stop_envelope * (1.0 + std::cos(PI * k / ramp)) * 0.5;
        } else if (pos >= tx->end) {
            tx->done.store(1, relaxed);
            out[i] = 0.0f;
            continue;
        } else if (pos < tx->total) {
            while (si + 1 < tx->seg_count && seg[si + 1].start <= pos) si++;
            tx->seg_index.store(si, relaxed);
            double L = seg[si].level;
            // The edge runs from the previous segment's level, or from silence for the first.
            // Equal neighbours give L - P = 0, so consecutive "on" chips form one unbroken
            // carrier.
            double P = si > 0 ? seg[si - 1].level : 0.0;
            double x = (pos - seg[si].start) / ramp;
            env = x >= 1.0 ? L : P + (L - P) * (1.0 - std::cos(PI * x)) * 0.5;
        } else {
            double L = seg[tx->seg_count - 1].level;
            double x = (pos - tx->total) / ramp;
            env = x >= 1.0 ? 0.0 : L * (1.0 + std::cos(PI * x)) * 0.5;
        }
        float envf = (float)env;
        tx->envelope.store(envf, relaxed);
        tx->level = tx->level + (tx->target_level.load(relaxed) - tx->level) * tx->level_coef;
        out[i] = (float)(tx->level * envf * std::sin(tx->phase));
        // The phase advances through "off" segments too, keeping the tone coherent over the
        // sequence. One subtraction is enough to wrap it, as the tone limit keeps the increment
        // below 0.9 pi.
        tx->phase += tx->phase_inc;
        if (tx->phase > TWO_PI) tx->phase -= TWO_PI;
        pos++;
        tx->position.store(pos, relaxed);
        produced++;
    }
    return produced;
}

void kvtx_stop(kvtx_state *tx) {
    // Only a request: the fade and the done flag come from later kvtx_render calls, so the host
    // must keep rendering for about one ramp. The next accepted start clears it.
    if (tx) tx->stop_requested.store(1, std::memory_order_relaxed);
}

int kvtx_set_level(kvtx_state *tx, double level) {
    if (!tx || !(level > 0.0) || level > 1.0) return -1;
    // The renderer glides to target_level, not to this copy. Both are overwritten by the next
    // accepted start.
    tx->settings.level = level;
    tx->target_level.store((float)level, std::memory_order_relaxed);
    return 0;
}

// Progress for the host: the step and chip at the renderer's position and
// whether the transmitter is to be keyed on.
void kvtx_status(const kvtx_state *tx, kvl_tx_progress *p) {
    if (!p) return;
    *p = kvl_tx_progress{-1, 0, -1, 0, 0.0, 0.0, 0, 0};
    if (!tx || !tx->started) {
        p->done = 1;
        return;
    }
    constexpr auto relaxed = std::memory_order_relaxed;
    const double rate = tx->settings.sample_rate;
    int32_t si = tx->seg_index.load(relaxed);
    int32_t pos = tx->position.load(relaxed);
    p->elapsed_s = pos / rate;
    p->total_s = tx->end / rate;
    p->done = tx->done.load(relaxed);
    // A finished sequence reports its times but keeps step and chip at -1 and the transmitter off.
    if (p->done) return;
    // Index and position are separate loads, not one snapshot, so the index may lag; the walk
    // below catches up with the position.
    if (si < 0 || si >= tx->seg_count) si = 0;
    while (si + 1 < tx->seg_count && tx->seg[si + 1].start <= pos) si++;
    const kvtx_segment &sg = tx->seg[si];
    const kvl_tx_step &st = tx->steps[sg.step];
    p->step = sg.step;
    p->kind = st.kind;
    p->chip_count = tx->chip_count[sg.step];
    // Within a frame the transmitter stays on during "off" chips as well; only a pause without
    // hold releases it.
    if (pos < tx->total) {
        p->chip = sg.chip;
        if (st.kind == KVL_TX_PAUSE && !st.hold)
            p->tx_on = tx->stop_position.load(relaxed) >= 0 ? 1 : 0;  // a stop fade is playing
        else
            p->tx_on = 1;
    } else {
        p->tx_on = 1;
    }
}

const char *kvtx_error(const kvtx_state *tx) { return tx ? tx->error : "no transmitter"; }

// A refused start clears the flag, so the rate of an earlier sequence is not reported.
int kvtx_rate(const kvtx_state *tx) { return tx && tx->started ? tx->settings.sample_rate : 0; }
