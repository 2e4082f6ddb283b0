// Tests of the transmit sequence renderer: sequence lengths and keying
// segments, raised-cosine edges, a continuous envelope, the level smoother,
// the stop fade, the transmitter's on/off state, every refusal text, and that
// rendering allocates nothing and may run beside a host thread.
#include "lib/tests/alloc_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "kavel.h"
#include "lib/kvtx.h"

namespace {

constexpr double PI = std::numbers::pi;

struct Tx {
    kvtx_state *tx = kvtx_create();
    ~Tx() { kvtx_destroy(tx); }
};

kvl_tx_settings settings(int rate = 48000, double ramp_s = 0.005, double tone = 1500.0,
                         double level = 0.5) {
    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    s.sample_rate = rate;
    s.ramp_s = ramp_s;
    s.tone_hz = tone;
    s.level = level;
    return s;
}

kvl_tx_step carrier(double seconds) {
    kvl_tx_step st{};
    st.kind = KVL_TX_CARRIER;
    st.duration_s = seconds;
    return st;
}
kvl_tx_step pause(double seconds, int hold = 0) {
    kvl_tx_step st{};
    st.kind = KVL_TX_PAUSE;
    st.duration_s = seconds;
    st.hold = hold;
    return st;
}
kvl_tx_step frame(int protocol, const char *call, const char *loc = "") {
    kvl_tx_step st{};
    st.kind = KVL_TX_FRAME;
    st.protocol = protocol;
    std::snprintf(st.call, sizeof st.call, "%s", call);
    std::snprintf(st.locator, sizeof st.locator, "%s", loc);
    return st;
}

// Renders one sample at a time and records the keying envelope of each.
std::vector<float> envelope_of(kvtx_state *tx, int n, int stop_at = -1) {
    std::vector<float> env;
    float y;
    for (int i = 0; i < n; i++) {
        if (i == stop_at) kvtx_stop(tx);
        if (kvtx_render(tx, &y, 1) != 1) break;
        env.push_back(tx->envelope.load());
    }
    return env;
}

kvl_tx_progress status(const kvtx_state *tx) {
    kvl_tx_progress p;
    kvtx_status(tx, &p);
    return p;
}

void render_samples(kvtx_state *tx, int n) {
    std::vector<float> buf(4096);
    while (n > 0) {
        int k = std::min(n, (int)buf.size());
        kvtx_render(tx, buf.data(), k);
        n -= k;
    }
}

TEST(TxSequence, OneSecondCarrierAt48kHz) {
    Tx t;
    kvl_tx_settings s = settings();
    kvl_tx_step st = carrier(1.0);
    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0) << kvtx_error(t.tx);
    EXPECT_EQ(t.tx->total, 48000);
    EXPECT_EQ(t.tx->ramp, 240);
    EXPECT_EQ(t.tx->end, 48240);
    EXPECT_EQ(kvtx_rate(t.tx), 48000);
    EXPECT_DOUBLE_EQ(status(t.tx).total_s, 1.005);

    std::vector<float> out(50000, 7.0f);
    EXPECT_EQ(kvtx_render(t.tx, out.data(), 50000), 48240);
    for (int i = 48240; i < 50000; i++) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
    EXPECT_NE(out[24000], 0.0f);
    kvl_tx_progress p = status(t.tx);
    EXPECT_EQ(p.done, 1);
    EXPECT_DOUBLE_EQ(p.elapsed_s, 1.005);
    EXPECT_EQ(kvtx_render(t.tx, out.data(), 100), 0);
}

// Frames last chips x 0.128 s and give one keying segment per chip, ON where
// the encoder's chip is 1.
TEST(TxSequence, FramesGiveOneSegmentPerChip) {
    struct Case {
        int protocol;
        const char *call, *loc;
        int chips;
    } cases[] = {{KVL_PROTO_OPERA, "K1ABC", "", 239},
                 {KVL_PROTO_KAVEL_S, "G4XYZ", "", 239},
                 {KVL_PROTO_KAVEL_L, "DL2QRP", "JO62QM", 321}};
    for (const Case &c : cases) {
        Tx t;
        kvl_tx_settings s = settings(12000);
        kvl_tx_step st = frame(c.protocol, c.call, c.loc);
        ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0) << kvtx_error(t.tx);
        unsigned char chips[321];
        ASSERT_EQ(kvl_encode(c.protocol, c.call, c.loc, chips, 321), c.chips);
        ASSERT_EQ(t.tx->seg_count, c.chips);
        EXPECT_EQ(t.tx->chip_count[0], c.chips);
        EXPECT_EQ(t.tx->total, (int)std::lround(c.chips * 0.128 * 12000)) << c.call;
        for (int j = 0; j < c.chips; j++) {
            const kvtx_segment &g = t.tx->seg[j];
            ASSERT_EQ(g.level, chips[j] ? 1.0f : 0.0f) << c.call << " chip " << j;
            ASSERT_EQ(g.chip, j);
            ASSERT_EQ(g.step, 0);
            ASSERT_EQ(g.start, (int)std::floor(12000 * j * 0.128 + 0.5));
        }
    }
}

TEST(TxEnvelope, RaisedCosineRampsAtStartAndEnd) {
    Tx t;
    kvl_tx_settings s = settings();
    kvl_tx_step st = carrier(1.0);
    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0);
    std::vector<float> env = envelope_of(t.tx, 60000);
    ASSERT_EQ(env.size(), 48240u);
    for (int k = 0; k < 240; k++) {
        ASSERT_NEAR(env[k], (1 - std::cos(PI * k / 240)) / 2, 1e-6) << k;
        ASSERT_NEAR(env[48000 + k], (1 + std::cos(PI * k / 240)) / 2, 1e-6) << k;
    }
    for (int k = 240; k < 48000; k++) ASSERT_EQ(env[k], 1.0f) << k;
}

// With no ramp the envelope moves in one sample: 0 at the edge, full after it.
TEST(TxEnvelope, ZeroRampIsOneSample) {
    Tx t;
    kvl_tx_settings s = settings(8000, 0.0);
    kvl_tx_step st[2] = {carrier(0.1), pause(0.1)};
    ASSERT_EQ(kvtx_start(t.tx, &s, st, 2), 0);
    EXPECT_EQ(t.tx->ramp, 1);
    std::vector<float> env = envelope_of(t.tx, 4000);
    ASSERT_EQ(env.size(), 1601u);
    EXPECT_EQ(env[0], 0.0f);
    EXPECT_EQ(env[1], 1.0f);
    EXPECT_EQ(env[799], 1.0f);
    EXPECT_EQ(env[800], 1.0f);  // the falling edge begins at the pause
    EXPECT_EQ(env[801], 0.0f);
}

// No sample-to-sample step of the envelope exceeds the steepest point of the
// raised cosine, pi / (2 ramp), across frames, carriers, pauses and stops.
TEST(TxEnvelope, ContinuousEverywhere) {
    struct Case {
        int rate;
        double ramp_s;
        std::vector<kvl_tx_step> steps;
        int stop_at;  // sample at which a stop is requested, -1 for none
    } cases[] = {
        {12000, 0.005,
         {frame(1, "K1ABC"), carrier(0.3), pause(0.2), frame(2, "G4XYZ"), frame(4, "DL2QRP", "JO62")},
         -1},
        {8000, 0.05, {pause(0.05), carrier(0.05), pause(0.05), carrier(0.05), frame(1, "K1ABC")}, -1},
        {8010, 0.05, {carrier(0.05), pause(0.05), carrier(0.05), pause(0.05)}, -1},
        {48000, 0.005, {carrier(1.0)}, 100},         // stop while ramping up
        {12000, 0.02, {frame(1, "K1ABC")}, 20000},   // stop in a frame
        {12000, 0.02, {carrier(0.5), pause(0.5)}, 6050},  // stop on the falling edge
    };
    for (const Case &c : cases) {
        Tx t;
        kvl_tx_settings s = settings(c.rate, c.ramp_s);
        ASSERT_EQ(kvtx_start(t.tx, &s, c.steps.data(), (int)c.steps.size()), 0) << kvtx_error(t.tx);
        std::vector<float> env = envelope_of(t.tx, t.tx->end + 10, c.stop_at);
        ASSERT_GT(env.size(), 10u);
        const double bound = PI / (2.0 * t.tx->ramp) + 1e-6;
        double worst = env[0];
        for (size_t n = 0; n + 1 < env.size(); n++)
            worst = std::max(worst, (double)std::fabs(env[n + 1] - env[n]));
        worst = std::max(worst, (double)env.back());  // the step to silence after the end
        EXPECT_LE(worst, bound) << "rate " << c.rate << " ramp " << c.ramp_s << " stop " << c.stop_at;
        if (c.stop_at >= 0) {
            EXPECT_EQ((int)env.size(), c.stop_at + t.tx->ramp);
            EXPECT_EQ(status(t.tx).done, 1);
        }
    }
}

// The output is level x envelope x sin of a continuous phase.
TEST(TxOutput, ToneTimesEnvelopeTimesLevel) {
    Tx t;
    kvl_tx_settings s = settings(48000, 0.005, 1234.5, 0.8);
    kvl_tx_step st = carrier(0.5);
    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0);
    std::vector<float> out(t.tx->end);
    ASSERT_EQ(kvtx_render(t.tx, out.data(), (int)out.size()), t.tx->end);
    for (int n = 0; n < t.tx->end; n++) {
        double env = n < 240 ? (1 - std::cos(PI * n / 240)) / 2
                     : n < 24000 ? 1.0
                                 : (1 + std::cos(PI * (n - 24000) / 240.0)) / 2;
        ASSERT_NEAR(out[n], 0.8 * env * std::sin(2 * PI * 1234.5 * n / 48000), 2e-5) << n;
    }
}

// A level change follows a one-pole smoother of 10 ms: after 10 ms the level
// has covered 1 - 1/e of the way, after 100 ms all of it.
TEST(TxLevel, SmootherWithTenMillisecondTimeConstant) {
    Tx t;
    kvl_tx_settings s = settings();
    kvl_tx_step st = carrier(2.0);
    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0);
    render_samples(t.tx, 24000);
    EXPECT_FLOAT_EQ(t.tx->level, 0.5f);
    ASSERT_EQ(kvtx_set_level(t.tx, 0.25), 0);
    EXPECT_EQ(t.tx->settings.level, 0.25);
    std::vector<float> out(4800);
    ASSERT_EQ(kvtx_render(t.tx, out.data(), 480), 480);
    EXPECT_NEAR(t.tx->level, 0.25 + 0.25 * std::exp(-1.0), 2e-4);
    // No click: the output never steps by more than the tone's own slope allows.
    double worst = 0;
    for (int n = 1; n < 480; n++) worst = std::max(worst, (double)std::fabs(out[n] - out[n - 1]));
    EXPECT_LE(worst, 0.5 * 2 * PI * 1500 / 48000 + 1e-3);
    ASSERT_EQ(kvtx_render(t.tx, out.data(), 4800), 4800);
    EXPECT_NEAR(t.tx->level, 0.25, 1e-4);
    double peak = 0;
    for (int n = 4000; n < 4800; n++) peak = std::max(peak, (double)std::fabs(out[n]));
    EXPECT_NEAR(peak, 0.25, 1e-3);
}

TEST(TxLevel, RefusesLevelsOutsideZeroToOne) {
    Tx t;
    EXPECT_EQ(kvtx_set_level(t.tx, 0.0), -1);
    EXPECT_EQ(kvtx_set_level(t.tx, 1.5), -1);
    EXPECT_EQ(kvtx_set_level(t.tx, -0.1), -1);
    EXPECT_EQ(kvtx_set_level(t.tx, std::numeric_limits<double>::quiet_NaN()), -1);
    EXPECT_EQ(kvtx_set_level(t.tx, 1.0), 0);
    EXPECT_EQ(kvtx_set_level(nullptr, 0.5), -1);
    EXPECT_EQ(kvl_tx_set_level(t.tx, 1e-6), 0);
}

// A stop fades the envelope from its value at the stop to zero over one ramp,
// then the sequence is done; a new start clears the stop.
TEST(TxStop, FadesOutOverOneRamp) {
    Tx t;
    kvl_tx_settings s = settings();
    kvl_tx_step st = carrier(1.0);
    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0);
    render_samples(t.tx, 10000);
    kvtx_stop(t.tx);
    std::vector<float> env = envelope_of(t.tx, 1000);
    ASSERT_EQ(env.size(), 240u);
    for (int k = 0; k < 240; k++) ASSERT_NEAR(env[k], (1 + std::cos(PI * k / 240)) / 2, 1e-6);
    kvl_tx_progress p = status(t.tx);
    EXPECT_EQ(p.done, 1);
    EXPECT_DOUBLE_EQ(p.elapsed_s, 10240.0 / 48000);

    std::vector<float> out(1000, 3.0f);
    EXPECT_EQ(kvtx_render(t.tx, out.data(), 1000), 0);
    for (float v : out) ASSERT_EQ(v, 0.0f);

    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0);
    std::vector<float> all(50000);
    EXPECT_EQ(kvtx_render(t.tx, all.data(), 50000), 48240);
    kvl_tx_stop(nullptr);
}

// tx_on follows the steps: on in frames (OFF chips too), carriers, held
// pauses and the final ramp; off in plain pauses unless a stop fade runs.
TEST(TxStatus, StepsChipsAndTransmitterState) {
    Tx t;
    kvl_tx_settings s = settings(8000);
    kvl_tx_step st[4] = {carrier(0.5), pause(1.0, 0), pause(1.0, 1), frame(1, "K1ABC")};
    ASSERT_EQ(kvtx_start(t.tx, &s, st, 4), 0);
    struct Probe {
        int at;  // sample position
        int step, kind, chip, chip_count, tx_on;
    } probes[] = {
        {0, 0, KVL_TX_CARRIER, -1, 0, 1},
        {2000, 0, KVL_TX_CARRIER, -1, 0, 1},
        {8000, 1, KVL_TX_PAUSE, -1, 0, 0},
        {16000, 2, KVL_TX_PAUSE, -1, 0, 1},
        {20000 + 10 * 1024 + 512, 3, KVL_TX_FRAME, 10, 239, 1},
        {20000 + 238 * 1024 + 10, 3, KVL_TX_FRAME, 238, 239, 1},
        {20000 + 239 * 1024 + 5, 3, KVL_TX_FRAME, -1, 239, 1},  // final ramp
    };
    int pos = 0;
    for (const Probe &pr : probes) {
        render_samples(t.tx, pr.at - pos);
        pos = pr.at;
        kvl_tx_progress p = status(t.tx);
        EXPECT_EQ(p.step, pr.step) << pr.at;
        EXPECT_EQ(p.kind, pr.kind) << pr.at;
        EXPECT_EQ(p.chip, pr.chip) << pr.at;
        EXPECT_EQ(p.chip_count, pr.chip_count) << pr.at;
        EXPECT_EQ(p.tx_on, pr.tx_on) << pr.at;
        EXPECT_EQ(p.done, 0) << pr.at;
        EXPECT_DOUBLE_EQ(p.elapsed_s, pr.at / 8000.0);
        EXPECT_DOUBLE_EQ(p.total_s, (20000 + 239 * 1024 + 40) / 8000.0);
    }
    render_samples(t.tx, 100);
    kvl_tx_progress p = status(t.tx);
    EXPECT_EQ(p.done, 1);
    EXPECT_EQ(p.tx_on, 0);
    EXPECT_EQ(p.step, -1);
}

TEST(TxStatus, StopInAPlainPauseKeysOnForTheFade) {
    Tx t;
    kvl_tx_settings s = settings(8000);
    kvl_tx_step st[2] = {carrier(0.5), pause(1.0, 0)};
    ASSERT_EQ(kvtx_start(t.tx, &s, st, 2), 0);
    render_samples(t.tx, 4010);  // just inside the pause, the envelope still falling
    EXPECT_EQ(status(t.tx).tx_on, 0);
    kvtx_stop(t.tx);
    // Requested but not yet begun: the fade starts with the next rendered sample.
    EXPECT_EQ(status(t.tx).tx_on, 0);
    float y;
    kvtx_render(t.tx, &y, 1);
    EXPECT_EQ(status(t.tx).tx_on, 1);
    render_samples(t.tx, 100);
    EXPECT_EQ(status(t.tx).done, 1);
    EXPECT_EQ(status(t.tx).tx_on, 0);
}

TEST(TxStatus, NothingPlaying) {
    Tx t;
    kvl_tx_progress p = status(t.tx);
    EXPECT_EQ(p.step, -1);
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.chip, -1);
    EXPECT_EQ(p.chip_count, 0);
    EXPECT_EQ(p.elapsed_s, 0.0);
    EXPECT_EQ(p.total_s, 0.0);
    EXPECT_EQ(p.tx_on, 0);
    EXPECT_EQ(p.done, 1);
    p = status(nullptr);
    EXPECT_EQ(p.done, 1);
    kvtx_status(t.tx, nullptr);
    EXPECT_EQ(kvtx_rate(t.tx), 0);
    EXPECT_EQ(kvtx_rate(nullptr), 0);
}

TEST(TxRender, SilenceAndInvalidArguments) {
    Tx t;
    std::vector<float> out(64, 5.0f);
    EXPECT_EQ(kvtx_render(t.tx, out.data(), 64), 0);  // never started
    for (float v : out) EXPECT_EQ(v, 0.0f);
    std::fill(out.begin(), out.end(), 5.0f);
    EXPECT_EQ(kvtx_render(nullptr, out.data(), 64), 0);
    EXPECT_EQ(kvtx_render(t.tx, nullptr, 64), 0);
    EXPECT_EQ(kvtx_render(t.tx, out.data(), 0), 0);
    EXPECT_EQ(kvtx_render(t.tx, out.data(), -3), 0);
    for (float v : out) EXPECT_EQ(v, 5.0f);

    // A failed start after a good one leaves the handle silent and not started.
    kvl_tx_settings s = settings();
    kvl_tx_step st = carrier(1.0);
    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0);
    render_samples(t.tx, 1000);
    st.duration_s = 0.0;
    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), -1);
    EXPECT_EQ(kvtx_rate(t.tx), 0);
    EXPECT_EQ(kvtx_render(t.tx, out.data(), 64), 0);
    EXPECT_EQ(status(t.tx).done, 1);
}

// Every refusal of a sequence, with its exact text; the neighbours of each
// limit are accepted.
TEST(TxStart, RefusalTexts) {
    struct Case {
        const char *what;
        kvl_tx_settings s;
        std::vector<kvl_tx_step> steps;
        const char *error;  // "" when accepted
    };
    const kvl_tx_settings d = settings();
    auto with = [&](auto f) {
        kvl_tx_settings s = d;
        f(s);
        return s;
    };
    std::vector<kvl_tx_step> one = {carrier(1.0)};
    std::vector<kvl_tx_step> many(65, carrier(0.1));
    std::vector<kvl_tx_step> max64(64, carrier(0.1));
    std::vector<kvl_tx_step> hours(64, carrier(3600.0));
    kvl_tx_step long_call = frame(1, "");
    std::memcpy(long_call.call, "K1ABCDEFGHIJKLMN", 16);  // no NUL in the field
    kvl_tx_step long_loc = frame(4, "DL2QRP");
    std::memcpy(long_loc.locator, "JO62QMXX", 8);
    kvl_tx_step kind0 = carrier(1.0);
    kind0.kind = 0;
    kvl_tx_step kind4 = carrier(1.0);
    kind4.kind = 4;

    Case cases[] = {
        {"no steps", d, {}, "empty sequence"},
        {"65 steps", d, many, "too many steps (max 64)"},
        {"64 steps", d, max64, ""},
        {"rate 7999", with([](auto &s) { s.sample_rate = 7999; }), one,
         "sample rate out of range (8000-384000 Hz)"},
        {"rate 384001", with([](auto &s) { s.sample_rate = 384001; }), one,
         "sample rate out of range (8000-384000 Hz)"},
        {"rate 8000", with([](auto &s) { s.sample_rate = 8000; }), one, ""},
        {"rate 384000", with([](auto &s) { s.sample_rate = 384000; }), one, ""},
        {"tone 21600", with([](auto &s) { s.tone_hz = 21600; }), one, "tone frequency out of range"},
        {"tone 21599", with([](auto &s) { s.tone_hz = 21599; }), one, ""},
        {"tone 0", with([](auto &s) { s.tone_hz = 0; }), one, "tone frequency out of range"},
        {"tone NaN", with([](auto &s) { s.tone_hz = std::nan(""); }), one,
         "tone frequency out of range"},
        {"level 0", with([](auto &s) { s.level = 0; }), one, "level out of range (0 < level <= 1)"},
        {"level 1.01", with([](auto &s) { s.level = 1.01; }), one,
         "level out of range (0 < level <= 1)"},
        {"level 1", with([](auto &s) { s.level = 1.0; }), one, ""},
        {"ramp -1 ms", with([](auto &s) { s.ramp_s = -0.001; }), one, "ramp out of range (0-50 ms)"},
        {"ramp 51 ms", with([](auto &s) { s.ramp_s = 0.051; }), one, "ramp out of range (0-50 ms)"},
        {"ramp NaN", with([](auto &s) { s.ramp_s = std::nan(""); }), one,
         "ramp out of range (0-50 ms)"},
        {"ramp 50 ms", with([](auto &s) { s.ramp_s = 0.05; }), one, ""},
        {"protocol 3", d, {frame(3, "K1ABC")}, "unknown protocol in a frame step"},
        {"protocol 0", d, {frame(0, "K1ABC")}, "unknown protocol in a frame step"},
        {"KAVEL L without locator", d, {frame(4, "K1ABC")}, "cannot encode K1ABC "},
        {"bad locator", d, {frame(4, "K1ABC", "ZZ99")}, "cannot encode K1ABC ZZ99"},
        {"bad callsign", d, {frame(1, "X/Y")}, "cannot encode X/Y "},
        {"bad KAVEL S callsign", d, {carrier(1.0), frame(2, "")}, "cannot encode  "},
        {"16-character callsign", d, {long_call}, "cannot encode K1ABCDEFGHIJKLM "},
        {"8-character locator", d, {long_loc}, "cannot encode DL2QRP JO62QMX"},
        {"carrier 0.049 s", d, {carrier(0.049)},
         "carrier or pause duration out of range (0.05-3600 s)"},
        {"pause 3600.1 s", d, {pause(3600.1)},
         "carrier or pause duration out of range (0.05-3600 s)"},
        {"pause 0.05 s", d, {pause(0.05)}, ""},
        {"carrier 3600 s", d, {carrier(3600)}, ""},
        {"kind 0", d, {kind0}, "unknown step kind"},
        {"kind 4", d, {carrier(1.0), kind4}, "unknown step kind"},
        // 64 hours of samples do not fit the 32-bit sample counts at 48 kHz;
        // at 8 kHz they do.
        {"64 h at 48 kHz", d, hours, "sequence too long for the sample rate"},
        {"64 h at 8 kHz", with([](auto &s) { s.sample_rate = 8000; }), hours, ""},
        // A frame that starts below the limit but ends beyond it: refused before
        // any of its chip starts is converted to a sample index.
        {"frame across the limit at 384 kHz", with([](auto &s) { s.sample_rate = 384000; }),
         {carrier(3600), carrier(1990), frame(4, "DL1ABC", "JO62")},
         "sequence too long for the sample rate"},
    };
    for (const Case &c : cases) {
        Tx t;
        int rc = kvtx_start(t.tx, &c.s, c.steps.empty() ? nullptr : c.steps.data(),
                            (int)c.steps.size());
        EXPECT_EQ(rc, c.error[0] ? -1 : 0) << c.what;
        EXPECT_STREQ(kvtx_error(t.tx), c.error) << c.what;
        EXPECT_EQ(kvtx_rate(t.tx), c.error[0] ? 0 : c.s.sample_rate) << c.what;
        EXPECT_EQ(status(t.tx).done, c.error[0] ? 1 : 0) << c.what;
    }
    Tx t;
    kvl_tx_settings s = d;
    kvl_tx_step st = carrier(1.0);
    EXPECT_EQ(kvtx_start(t.tx, nullptr, &st, 1), -1);
    EXPECT_STREQ(kvtx_error(t.tx), "empty sequence");
    EXPECT_EQ(kvtx_start(t.tx, &s, &st, 0), -1);
    EXPECT_STREQ(kvtx_error(t.tx), "empty sequence");
    EXPECT_EQ(kvtx_start(nullptr, &s, &st, 1), -1);
    EXPECT_STREQ(kvtx_error(nullptr), "no transmitter");
    EXPECT_EQ(kvtx_start(t.tx, &s, &st, 1), 0);
    EXPECT_STREQ(kvtx_error(t.tx), "");
}

TEST(TxRender, AllocatesNothing) {
    Tx t;
    kvl_tx_settings s = settings(12000);
    kvl_tx_step st[3] = {frame(1, "K1ABC"), pause(0.5), carrier(0.5)};
    ASSERT_EQ(kvtx_start(t.tx, &s, st, 3), 0);
    float out[512];
    long before = g_allocations.load();
    kvl_tx_progress p;
    int total = 0, r;
    while ((r = kvl_tx_render(t.tx, out, 512)) > 0) {
        total += r;
        kvl_tx_status(t.tx, &p);
        if (total > 100000 && total < 101000) kvl_tx_set_level(t.tx, 0.3);
    }
    kvl_tx_stop(t.tx);
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(total, t.tx->end);
}

// A host thread polls, changes the level and stops while another thread
// renders; the renderer sees the stop and ends with its fade.
TEST(TxThreads, HostStopsWhileRendering) {
    Tx t;
    kvl_tx_settings s = settings();
    kvl_tx_step st = carrier(3600.0);
    ASSERT_EQ(kvtx_start(t.tx, &s, &st, 1), 0);
    std::atomic<int> rendered_blocks{0};
    std::thread renderer([&] {
        float out[256];
        while (kvl_tx_render(t.tx, out, 256) == 256) rendered_blocks.fetch_add(1);
    });
    kvl_tx_progress p{};
    int polls = 0;
    do {
        kvl_tx_status(t.tx, &p);
        kvl_tx_set_level(t.tx, (polls++ % 2) ? 0.4 : 0.6);
        std::this_thread::yield();
    } while (p.elapsed_s < 0.05 && !p.done);
    kvl_tx_stop(t.tx);
    renderer.join();
    kvl_tx_status(t.tx, &p);
    EXPECT_EQ(p.done, 1);
    EXPECT_LT(p.elapsed_s, 3600.0);
    EXPECT_GT(rendered_blocks.load(), 0);
}

}  // namespace
