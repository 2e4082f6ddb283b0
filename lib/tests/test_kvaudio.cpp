// Tests of the audio module that need no sound server: the capture chain in
// push mode (decimation factors, tap counts, the low-pass against a plain
// convolution, mono mixing, ring lengths and wrap, levels, sample counts,
// refusal texts) and both stream callbacks driven with made-up buffers and
// times (placement of a scheduled start, the latency estimate, channel
// copies, completion, stop fade), including that neither allocates.
#if !KAVEL_WITH_AUDIO
// A build without PortAudio has no audio module (and no example hosts).
#include <gtest/gtest.h>
TEST(AudioNotBuilt, Push) { GTEST_SKIP() << "built without PortAudio"; }
#else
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
#include <random>
#include <string>
#include <vector>

#include "kavel.h"
#include "lib/kvaudio.h"
#include "lib/kvtx.h"
#include "lib/tests/audio_handles.h"

namespace {

constexpr double PI = std::numbers::pi;

std::vector<float> sine(int rate, double hz, double amp, int frames, int channels = 1) {
    std::vector<float> v((size_t)frames * channels);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            v[(size_t)i * channels + c] = (float)(amp * std::sin(2 * PI * hz * i / rate));
    return v;
}

std::vector<float> last(kva_audio *a, int n) {
    std::vector<float> v((size_t)n);
    v.resize((size_t)kvl_audio_last(a, v.data(), n));
    return v;
}

double rms_of(const std::vector<float> &v, size_t from) {
    double s = 0;
    for (size_t i = from; i < v.size(); i++) s += (double)v[i] * v[i];
    return std::sqrt(s / (double)(v.size() - from));
}

// ---------------------------------------------------------------------------
// Capture chain
// ---------------------------------------------------------------------------

TEST(AudioChain, DecimationRingRateAndTaps) {
    struct Case {
        int rate, d, ring_rate, taps;
    } cases[] = {
        {48000, 4, 12000, 65}, {44100, 4, 11025, 65}, {96000, 8, 12000, 129},
        {22050, 2, 11025, 33}, {22049, 1, 22049, 1},  {16000, 1, 16000, 1},
        {8000, 1, 8000, 1},    {384000, 34, 11294, 545},
    };
    for (const Case &c : cases) {
        Audio h;
        ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, c.rate, 2.0), 0) << c.rate;
        EXPECT_EQ(h.a->decim, c.d) << c.rate;
        EXPECT_EQ(h.a->ring_rate, c.ring_rate) << c.rate;
        EXPECT_EQ(h.a->taps, c.taps) << c.rate;
        EXPECT_EQ(kva_input_rate(h.a), c.ring_rate) << c.rate;
        kvl_audio_stats s;
        kvl_audio_input_stats(h.a, &s);
        EXPECT_EQ(s.sample_rate, c.ring_rate) << c.rate;
        // The coefficients are symmetric and add up to one.
        double sum = 0;
        for (int i = 0; i < c.taps; i++) {
            sum += h.a->coef[i];
            EXPECT_FLOAT_EQ(h.a->coef[i], h.a->coef[c.taps - 1 - i]) << c.rate << " tap " << i;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5) << c.rate;
    }
}

// Below 22050 Hz the ring holds the mono input itself, bit for bit.
TEST(AudioChain, LowRatesPassUnfiltered) {
    for (int rate : {8000, 16000, 22049}) {
        Audio h;
        ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, rate, 1.0), 0);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> in(3000);
        for (float &x : in) x = u(rng);
        ASSERT_EQ(kvl_audio_push(h.a, in.data(), 3000, 1), 3000);
        std::vector<float> out = last(h.a, 3000);
        ASSERT_EQ(out.size(), 3000u);
        EXPECT_EQ(std::memcmp(out.data(), in.data(), sizeof(float) * 3000), 0) << rate;
    }
}

// The decimated output of a random stereo input equals a plain convolution of
// the mono mean with the windowed sinc, evaluated at every D-th input with the
// newest input meeting coefficient 0.
TEST(AudioChain, FilterMatchesPlainConvolution) {
    struct Case {
        int rate, channels;
    } cases[] = {{48000, 2}, {22050, 1}, {96000, 3}};
    for (const Case &c : cases) {
        const unsigned seed = 1234u + (unsigned)c.rate;
        Audio h;
        ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, c.rate, 1.0), 0);
        const int d = c.rate / 11025, n = 16 * d, taps = n + 1;
        const int ring_rate = c.rate / d;
        const double fc = 0.4 * ring_rate / c.rate;
        std::vector<double> coef((size_t)taps);
        double sum = 0;
        for (int i = 0; i <= n; i++) {
            int m = i - n / 2;
            double ideal = m == 0 ? 2 * fc : std::sin(2 * PI * fc * m) / (PI * m);
            coef[i] = ideal * (0.42 - 0.5 * std::cos(2 * PI * i / n) + 0.08 * std::cos(4 * PI * i / n));
            sum += coef[i];
        }
        for (double &x : coef) x /= sum;

        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const int frames = 5000;
        std::vector<float> in((size_t)frames * c.channels);
        for (float &x : in) x = u(rng);
        // Pushed in uneven pieces, so that blocks end in mid-phase.
        int done = 0, piece = 1;
        while (done < frames) {
            int k = std::min(frames - done, piece);
            ASSERT_EQ(kvl_audio_push(h.a, in.data() + (size_t)done * c.channels, k, c.channels), k);
            done += k;
            piece = piece * 3 + 1;
        }
        std::vector<double> mono((size_t)frames);
        for (int i = 0; i < frames; i++) {
            float s = 0;
            for (int ch = 0; ch < c.channels; ch++) s += in[(size_t)i * c.channels + ch];
            mono[i] = s / (float)c.channels;
        }
        const int outputs = frames / d;
        std::vector<float> got = last(h.a, outputs);
        ASSERT_EQ((int)got.size(), outputs) << c.rate;
        for (int k = 0; k < outputs; k++) {
            const int t = (k + 1) * d - 1;
            double y = 0;
            for (int i = 0; i < taps && t - i >= 0; i++) y += mono[t - i] * coef[i];
            ASSERT_NEAR(got[k], y, 2e-5) << "rate " << c.rate << " output " << k << " seed " << seed;
        }
    }
}

// 1 kHz passes at 48000 Hz; 9 kHz, which would alias into the 6 kHz band of
// the ring, is suppressed by more than 60 dB.
TEST(AudioChain, LowPassKeepsTheBandAndStopsAliases) {
    struct Case {
        double hz, lo_db, hi_db;
    } cases[] = {{1000, -0.1, 0.1}, {3000, -0.2, 0.1}, {9000, -300, -60}, {20000, -300, -60}};
    for (const Case &c : cases) {
        Audio h;
        ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 48000, 1.0), 0);
        std::vector<float> in = sine(48000, c.hz, 1.0, 48000);
        ASSERT_EQ(kvl_audio_push(h.a, in.data(), 48000, 1), 48000);
        std::vector<float> out = last(h.a, 12000);
        ASSERT_EQ(out.size(), 12000u);
        double gain_db = 20 * std::log10(rms_of(out, 100) / std::sqrt(0.5));
        EXPECT_GT(gain_db, c.lo_db) << c.hz;
        EXPECT_LT(gain_db, c.hi_db) << c.hz;
    }
}

TEST(AudioChain, MonoMixing) {
    struct Case {
        std::vector<float> frame;
        float mono;
    } cases[] = {
        {{0.5f, -0.5f}, 0.0f},
        {{1.0f, 0.0f}, 0.5f},
        {{0.25f}, 0.25f},
        {{0.3f, 0.3f, 0.3f}, 0.3f},
        {std::vector<float>(16, -0.75f), -0.75f},
    };
    for (const Case &c : cases) {
        Audio h;
        ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 16000, 1.0), 0);
        const int ch = (int)c.frame.size();
        std::vector<float> in;
        for (int i = 0; i < 100; i++) in.insert(in.end(), c.frame.begin(), c.frame.end());
        ASSERT_EQ(kvl_audio_push(h.a, in.data(), 100, ch), 100);
        std::vector<float> out = last(h.a, 100);
        ASSERT_EQ(out.size(), 100u);
        for (float y : out) EXPECT_NEAR(y, c.mono, 1e-7) << ch << " channels";
    }
    // (0.5, -0.5) through the 48 kHz filter is silence as well, and meters as such.
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 48000, 1.0), 0);
    std::vector<float> in;
    for (int i = 0; i < 9600; i++) in.insert(in.end(), {0.5f, -0.5f});
    ASSERT_EQ(kvl_audio_push(h.a, in.data(), 9600, 2), 9600);
    for (float y : last(h.a, 2400)) ASSERT_EQ(y, 0.0f);
    kvl_audio_stats s;
    kvl_audio_input_stats(h.a, &s);
    EXPECT_EQ(s.peak_dbfs, -120.0);
    EXPECT_EQ(s.rms_dbfs, -120.0);
}

TEST(AudioChain, RingLengths) {
    struct Case {
        int rate;
        double seconds;
        int64_t len;
    } cases[] = {
        {48000, 0.0, 720000},  {48000, -5.0, 720000}, {48000, 0.5, 12000},
        {48000, 2.5, 30000},   {16000, 1.0, 16000},   {44100, 0.01, 11025},
        {48000, std::numeric_limits<double>::quiet_NaN(), 720000},
    };
    for (const Case &c : cases) {
        Audio h;
        ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, c.rate, c.seconds), 0) << c.seconds;
        EXPECT_EQ(h.a->ring_len, c.len) << c.rate << " Hz, " << c.seconds << " s";
    }
}

// Sample n of the ring is found at n mod length: after 2.5 rings of a counter
// ramp the newest ring's worth reads back in order.
TEST(AudioChain, RingWrapsAndKeepsTheNewest) {
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 16000, 1.0), 0);
    std::vector<float> ramp(40000);
    for (int i = 0; i < 40000; i++) ramp[i] = (float)i;
    ASSERT_EQ(kvl_audio_push(h.a, ramp.data(), 40000, 1), 40000);
    for (int n : {1, 100, 15999, 16000, 16001, 1000000}) {
        std::vector<float> out = last(h.a, n);
        const int k = std::min(n, 16000);
        ASSERT_EQ((int)out.size(), k) << n;
        for (int j = 0; j < k; j++) ASSERT_EQ(out[j], (float)(40000 - k + j)) << n << " at " << j;
    }
}

TEST(AudioChain, SampleCounts) {
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 48000, 0.0), 0);
    std::vector<float> buf(120000);
    EXPECT_EQ(kvl_audio_last(h.a, buf.data(), 120000), 0);
    std::vector<float> in = sine(48000, 1000, 0.1, 48000);
    for (int s = 0; s < 5; s++) ASSERT_EQ(kvl_audio_push(h.a, in.data(), 48000, 1), 48000);
    EXPECT_EQ(kvl_audio_last(h.a, buf.data(), 120000), 60000);
    kvl_audio_stats st;
    kvl_audio_input_stats(h.a, &st);
    EXPECT_DOUBLE_EQ(st.captured_s, 5.0);
    EXPECT_EQ(st.sample_rate, 12000);
    EXPECT_EQ(st.input_latency_s, 0.0);
    EXPECT_EQ(st.overflows, 0);
    // The newest ten are the tail of the whole read.
    std::vector<float> tail = last(h.a, 10);
    ASSERT_EQ(tail.size(), 10u);
    EXPECT_EQ(std::memcmp(tail.data(), buf.data() + 59990, 10 * sizeof(float)), 0);
    // Frames short of a whole decimation step wait in the phase.
    ASSERT_EQ(kvl_audio_push(h.a, in.data(), 3, 1), 3);
    EXPECT_EQ(kvl_audio_last(h.a, buf.data(), 120000), 60000);
    ASSERT_EQ(kvl_audio_push(h.a, in.data(), 1, 1), 1);
    EXPECT_EQ(kvl_audio_last(h.a, buf.data(), 120000), 60001);
    EXPECT_EQ(kvl_audio_push(h.a, in.data(), 0, 1), 0);
}

TEST(AudioChain, LevelsOfAFullScaleSine) {
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 48000, 1.0), 0);
    kvl_audio_stats s;
    kvl_audio_input_stats(h.a, &s);
    EXPECT_EQ(s.peak_dbfs, -120.0);
    EXPECT_EQ(s.rms_dbfs, -120.0);
    std::vector<float> in = sine(48000, 1000, 1.0, 4800);
    // 4796 frames are 1199 ring samples: one short of the first 100 ms block.
    ASSERT_EQ(kvl_audio_push(h.a, in.data(), 4796, 1), 4796);
    kvl_audio_input_stats(h.a, &s);
    EXPECT_EQ(s.peak_dbfs, -120.0);
    EXPECT_EQ(s.rms_dbfs, -120.0);
    ASSERT_EQ(kvl_audio_push(h.a, in.data() + 4796, 4, 1), 4);
    kvl_audio_input_stats(h.a, &s);
    EXPECT_NEAR(s.peak_dbfs, 0.0, 0.1);
    EXPECT_NEAR(s.rms_dbfs, -3.01, 0.1);
    // Quieter blocks replace the first (the filter's memory of the loud part
    // still shows in the second block, so the third is measured).
    std::vector<float> quiet = sine(48000, 1000, 0.1, 4800);
    ASSERT_EQ(kvl_audio_push(h.a, quiet.data(), 4800, 1), 4800);
    kvl_audio_input_stats(h.a, &s);
    EXPECT_LT(s.rms_dbfs, -15.0);
    ASSERT_EQ(kvl_audio_push(h.a, quiet.data(), 4800, 1), 4800);
    kvl_audio_input_stats(h.a, &s);
    EXPECT_NEAR(s.peak_dbfs, -20.0, 0.2);
    EXPECT_NEAR(s.rms_dbfs, -23.01, 0.2);
}

TEST(AudioChain, RestartBeginsAfresh) {
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 48000, 1.0), 0);
    std::vector<float> in = sine(48000, 1000, 1.0, 9600);
    ASSERT_EQ(kvl_audio_push(h.a, in.data(), 9600, 1), 9600);
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 16000, 1.0), 0);
    kvl_audio_stats s;
    kvl_audio_input_stats(h.a, &s);
    EXPECT_EQ(s.peak_dbfs, -120.0);
    EXPECT_EQ(s.captured_s, 0.0);
    EXPECT_EQ(s.sample_rate, 16000);
    float out[4];
    EXPECT_EQ(kvl_audio_last(h.a, out, 4), 0);
    kvl_audio_stop_input(h.a);
    EXPECT_EQ(kvl_audio_last(h.a, out, 4), 0);
    EXPECT_EQ(kva_input_rate(h.a), 0);
    EXPECT_EQ(h.a->ring, nullptr);
    kvl_audio_input_stats(h.a, &s);
    EXPECT_EQ(s.sample_rate, 0);
    EXPECT_EQ(s.rms_dbfs, -120.0);
    kvl_audio_stop_input(h.a);  // twice is harmless
}

// Non-finite input samples enter as zero and are counted: the ring holds only
// finite samples, the levels are those of the finite part (an all-infinite
// input reads as silence), and the handle's text reports the count.
TEST(AudioChain, NonFiniteSamplesEnterAsZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 48000, 10.0), 0);
    std::vector<float> in = sine(48000, 1000, 1.0, 48000, 2);
    // One bad sample in every 13 on the left channel, NaN and infinities.
    const float bad[] = {nan, inf, -inf};
    int n_bad = 0;
    for (size_t i = 0; i < in.size(); i += 26) in[i] = bad[n_bad++ % 3];
    ASSERT_EQ(kvl_audio_push(h.a, in.data(), 48000, 2), 48000);
    std::vector<float> ring = last(h.a, 12000);
    ASSERT_EQ(ring.size(), 12000u);
    for (size_t i = 0; i < ring.size(); i++) ASSERT_TRUE(std::isfinite(ring[i])) << i;
    EXPECT_EQ(kva_nonfinite(h.a), n_bad);
    EXPECT_EQ(std::string(kvl_audio_last_error(h.a)),
              std::to_string(n_bad) + " non-finite samples replaced by zero");
    kvl_audio_stats s;
    kvl_audio_input_stats(h.a, &s);
    // A full-scale sine with a few dips where a channel was zeroed.
    EXPECT_NEAR(s.peak_dbfs, 0.0, 0.5);
    EXPECT_NEAR(s.rms_dbfs, -3.0, 0.6);

    // An all-infinite input is silence on the meters.
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 48000, 1.0), 0);
    EXPECT_STREQ(kvl_audio_last_error(h.a), "");
    std::vector<float> all_inf(9600, inf);
    ASSERT_EQ(kvl_audio_push(h.a, all_inf.data(), 9600, 1), 9600);
    kvl_audio_input_stats(h.a, &s);
    EXPECT_EQ(s.peak_dbfs, -120.0);
    EXPECT_EQ(s.rms_dbfs, -120.0);
    EXPECT_EQ(kva_nonfinite(h.a), 9600);
    ring = last(h.a, 2400);
    ASSERT_EQ(ring.size(), 2400u);
    for (float v : ring) ASSERT_EQ(v, 0.0f);
    // The count is of this capture only.
    kvl_audio_stop_input(h.a);
    EXPECT_STREQ(kvl_audio_last_error(h.a), "");
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(AudioRefusals, PushModeStart) {
    struct Case {
        int rate;
        double seconds;
        int result;
        const char *text;
    } cases[] = {
        {7999, 1, -1, "rate out of range (8000-384000 Hz)"},
        {384001, 1, -1, "rate out of range (8000-384000 Hz)"},
        {0, 1, -1, "rate out of range (8000-384000 Hz)"},
        {-48000, 1, -1, "rate out of range (8000-384000 Hz)"},
        {8000, 1, 0, ""},
        {384000, 1, 0, ""},
        {48000, 1e300, -1, "out of memory"},
        {48000, std::numeric_limits<double>::infinity(), -1, "out of memory"},
    };
    for (const Case &c : cases) {
        Audio h;
        EXPECT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, c.rate, c.seconds), c.result) << c.rate;
        EXPECT_STREQ(kvl_audio_last_error(h.a), c.text) << c.rate;
        if (c.result < 0) {
            // Nothing stays allocated and capture is off.
            EXPECT_EQ(h.a->input_active, 0);
            EXPECT_EQ(h.a->ring, nullptr);
            EXPECT_EQ(h.a->coef, nullptr);
            EXPECT_EQ(kva_input_rate(h.a), 0);
            float x = 0;
            EXPECT_EQ(kvl_audio_push(h.a, &x, 1, 1), -1);
        }
    }
    EXPECT_EQ(kvl_audio_start_input(nullptr, KVL_AUDIO_NONE, 48000, 1), -1);
    EXPECT_STREQ(kvl_audio_last_error(nullptr), "no audio");
}

TEST(AudioRefusals, Push) {
    Audio h;
    float buf[64] = {};
    EXPECT_EQ(kvl_audio_push(h.a, buf, 1, 1), -1);  // capture not started
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 48000, 1), 0);
    struct Case {
        const float *samples;
        int frames, channels, result;
    } cases[] = {
        {buf, 1, 17, -1}, {buf, 1, 0, -1},    {buf, 1, -1, -1}, {buf, -1, 1, -1},
        {nullptr, 1, 1, -1}, {buf, 4, 16, 4}, {buf, 0, 2, 0},   {buf, 64, 1, 64},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kvl_audio_push(h.a, c.samples, c.frames, c.channels), c.result)
            << c.frames << " frames, " << c.channels << " channels";
    EXPECT_EQ(kvl_audio_push(nullptr, buf, 1, 1), -1);
    EXPECT_STREQ(kvl_audio_last_error(h.a), "");
}

TEST(AudioRefusals, QueriesWithoutCapture) {
    float out[8];
    Audio h;
    EXPECT_EQ(kvl_audio_last(nullptr, out, 8), 0);
    EXPECT_EQ(kvl_audio_last(h.a, out, 8), 0);
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 16000, 1), 0);
    ASSERT_EQ(kvl_audio_push(h.a, out, 8, 1), 8);
    EXPECT_EQ(kvl_audio_last(h.a, nullptr, 8), 0);
    EXPECT_EQ(kvl_audio_last(h.a, out, 0), 0);
    EXPECT_EQ(kvl_audio_last(h.a, out, -3), 0);
    kvl_audio_stats s;
    std::memset(&s, 0x55, sizeof s);
    kvl_audio_input_stats(nullptr, &s);
    EXPECT_EQ(s.peak_dbfs, -120.0);
    EXPECT_EQ(s.rms_dbfs, -120.0);
    EXPECT_EQ(s.captured_s, 0.0);
    EXPECT_EQ(s.input_latency_s, 0.0);
    EXPECT_EQ(s.overflows, 0);
    EXPECT_EQ(s.sample_rate, 0);
    kvl_audio_input_stats(h.a, nullptr);
    EXPECT_EQ(kvl_audio_available(), 1);
    EXPECT_EQ(kvl_audio_output_active(nullptr), 0);
    EXPECT_EQ(kvl_audio_output_started(nullptr), 0.0);
    EXPECT_EQ(kvl_audio_output_latency(nullptr), 0.0);
    EXPECT_EQ(kvl_audio_output_active(h.a), 0);
    EXPECT_EQ(kvl_audio_output_started(h.a), 0.0);
    EXPECT_EQ(kvl_audio_output_latency(h.a), 0.0);
    kvl_audio_stop_output(nullptr);
    kvl_audio_stop_output(h.a);
    kvl_audio_stop_input(nullptr);
    kvl_audio_destroy(nullptr);
}

// The transmitter is checked before the sound system is touched.
TEST(AudioRefusals, OutputWithoutSequence) {
    Audio h;
    Tx never, failed;
    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    s.tone_hz = 30000;  // above 0.45 x 48000
    kvl_tx_step st{};
    st.kind = KVL_TX_CARRIER;
    st.duration_s = 1;
    ASSERT_EQ(kvl_tx_start(failed.tx, &s, &st, 1), -1);
    for (kvtx_state *tx : {(kvtx_state *)nullptr, never.tx, failed.tx}) {
        std::snprintf(h.a->error, sizeof h.a->error, "old");
        EXPECT_EQ(kvl_audio_start_output(h.a, KVL_AUDIO_DEFAULT, tx), -1);
        EXPECT_STREQ(kvl_audio_last_error(h.a), "no transmit sequence prepared");
        EXPECT_EQ(kvl_audio_start_output_at(h.a, 0, tx, 1e9), -1);
        EXPECT_STREQ(kvl_audio_last_error(h.a), "no transmit sequence prepared");
        EXPECT_EQ(h.a->tx, nullptr);
        EXPECT_EQ(h.a->out_stream, nullptr);
    }
    EXPECT_EQ(kvl_audio_start_output(nullptr, 0, never.tx), -1);
}

// ---------------------------------------------------------------------------
// Callbacks driven directly
// ---------------------------------------------------------------------------

// A handle set up as kva_start_output_at leaves it, without a stream.
struct Playback {
    Audio h;
    Tx t, ref;
    explicit Playback(int channels, double seconds = 0.5, int rate = 48000) {
        EXPECT_TRUE(t.carrier(seconds, rate));
        EXPECT_TRUE(ref.carrier(seconds, rate));
        h.a->tx = t.tx;
        h.a->out_channels = channels;
        h.a->out_latency = 0.02;
    }
    // The first n samples of the same sequence, rendered apart.
    std::vector<float> reference(int n) {
        std::vector<float> v((size_t)n);
        kvl_tx_render(ref.tx, v.data(), n);
        return v;
    }
    int call(std::vector<float> &out, unsigned long frames, const PaStreamCallbackTimeInfo *ti) {
        out.assign(frames * h.a->out_channels, 12345.0f);
        return kva_out_cb(nullptr, out.data(), frames, ti, 0, h.a);
    }
};

// Silent frames before the sequence; its own first sample (the foot of the
// ramp) is zero too and is not counted.
int leading_zero_frames(const std::vector<float> &out, int channels) {
    size_t k = 0;
    while ((k + 1) * channels <= out.size() && out[k * channels] == 0.0f &&
           out[k * channels + channels - 1] == 0.0f)
        k++;
    return (int)k - 1;
}

TEST(AudioOutputCallback, StartsAtOnceOnEveryChannel) {
    for (int ch : {1, 2}) {
        Playback p(ch);
        std::vector<float> out;
        const double before = kva_wall_clock();
        EXPECT_EQ(p.call(out, 1024, nullptr), paContinue);
        EXPECT_EQ(p.h.a->started.load(), 1);
        // Without time information the stream's latency places the start.
        EXPECT_GE(kvl_audio_output_started(p.h.a), before + 0.02);
        EXPECT_LT(kvl_audio_output_started(p.h.a), kva_wall_clock() + 0.02);
        std::vector<float> ref = p.reference(2048);
        for (int i = 0; i < 1024; i++)
            for (int c = 0; c < ch; c++) ASSERT_EQ(out[(size_t)i * ch + c], ref[i]) << ch << " ch, frame " << i;
        // The next buffer goes on where this one ended.
        EXPECT_EQ(p.call(out, 1024, nullptr), paContinue);
        for (int i = 0; i < 1024; i++) ASSERT_EQ(out[(size_t)i * ch], ref[1024 + i]) << i;
    }
}

// A start inside the buffer pads the first frames with silence and lands on
// the requested time to within half a sample.
TEST(AudioOutputCallback, ScheduledStartInsideTheBuffer) {
    Playback p(2);
    PaStreamCallbackTimeInfo ti{0.0, 100.0, 100.04};  // adc, current, dac: 40 ms latency
    const double req = kva_wall_clock() + 0.04 + 300.0 / 48000;
    p.h.a->start_req = req;
    std::vector<float> out;
    EXPECT_EQ(p.call(out, 1024, &ti), paContinue);
    ASSERT_EQ(p.h.a->started.load(), 1);
    const int delay = leading_zero_frames(out, 2);
    // The clock moved on a little between the request and the callback.
    EXPECT_LE(delay, 300);
    EXPECT_GE(delay, 250);
    std::vector<float> ref = p.reference(1024);
    for (int i = delay; i < 1024; i++) ASSERT_EQ(out[(size_t)i * 2 + 1], ref[i - delay]) << i;
    EXPECT_NEAR(kvl_audio_output_started(p.h.a), req, 0.5 / 48000 + 1e-9);
    EXPECT_NEAR(p.h.a->start_stream_time, 100.04 + delay / 48000.0, 1e-9);
}

TEST(AudioOutputCallback, StartBeyondTheBufferGivesSilence) {
    Playback p(2);
    p.h.a->start_req = kva_wall_clock() + 2.0;
    std::vector<float> out;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p.call(out, 1024, nullptr), paContinue);
        for (float x : out) ASSERT_EQ(x, 0.0f);
    }
    EXPECT_EQ(p.h.a->started.load(), 0);
    EXPECT_EQ(kvl_audio_output_started(p.h.a), 0.0);
    kvl_tx_progress pr;
    kvl_tx_status(p.t.tx, &pr);
    EXPECT_EQ(pr.elapsed_s, 0.0);  // nothing rendered yet
}

TEST(AudioOutputCallback, StartInThePastBeginsAtOnceFromTheStart) {
    Playback p(1);
    const double req = kva_wall_clock() - 10.0;
    p.h.a->start_req = req;
    std::vector<float> out;
    EXPECT_EQ(p.call(out, 512, nullptr), paContinue);
    EXPECT_EQ(leading_zero_frames(out, 1), 0);
    std::vector<float> ref = p.reference(512);
    EXPECT_EQ(std::memcmp(out.data(), ref.data(), 512 * sizeof(float)), 0);
    EXPECT_GT(kvl_audio_output_started(p.h.a), req + 9.0);
}

// A 6 s estimate from the time information is not believed: the stream's
// reported latency (20 ms) places the start instead.
TEST(AudioOutputCallback, ImplausibleLatencyEstimateIsReplaced) {
    struct Case {
        double current, dac;
    } cases[] = {{10.0, 16.0}, {10.0, 9.0}, {0.0, 5.0}, {10.0, 0.0}};
    for (const Case &c : cases) {
        Playback p(2);
        PaStreamCallbackTimeInfo ti{0.0, c.current, c.dac};
        const double req = kva_wall_clock() + 0.02 + 500.0 / 48000;
        p.h.a->start_req = req;
        std::vector<float> out;
        EXPECT_EQ(p.call(out, 1024, &ti), paContinue);
        const int delay = leading_zero_frames(out, 2);
        EXPECT_LE(delay, 500) << c.current << " " << c.dac;
        EXPECT_GE(delay, 450) << c.current << " " << c.dac;
        EXPECT_NEAR(kvl_audio_output_started(p.h.a), req, 0.5 / 48000 + 1e-9);
    }
}

// The stream completes in the callback after the one in which the sequence
// (2400 samples and a 240-sample ramp) ended; the rest is silence.
TEST(AudioOutputCallback, CompletesAfterTheSequence) {
    Playback p(2, 0.05);
    std::vector<float> out;
    EXPECT_EQ(p.call(out, 1024, nullptr), paContinue);
    EXPECT_EQ(p.call(out, 1024, nullptr), paContinue);
    EXPECT_EQ(p.call(out, 1024, nullptr), paContinue);
    // 2640 - 2048 = 592 frames of sequence, then zeros.
    for (size_t i = 592 * 2; i < out.size(); i++) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(p.call(out, 1024, nullptr), paComplete);
    for (float x : out) ASSERT_EQ(x, 0.0f);
}

// Blocks the sound system dropped while the callback ran late (an underflow)
// are skipped in the sequence: the blocks after the gap play what belongs to
// their time, as if nothing had been dropped, and the handle's note says so.
TEST(AudioOutputCallback, AnUnderflowSkipsTheDroppedPartOfTheSequence) {
    constexpr int B = 1024, RATE = 48000;
    Playback p(1, 2.0);
    const std::vector<float> ref = p.reference(16 * B);
    struct Block {
        int index;  // true block number since the start
        double late;
        bool underflow;
    } blocks[] = {{0, 0, false}, {1, 0, false}, {2, 0.2, false}, {3, -0.1, false},
                  {7, 0.3, true}, {8, 0, false}, {9, 0, false}};  // 4, 5 and 6 dropped
    std::vector<float> out(B);
    for (const Block &b : blocks) {
        const PaStreamCallbackTimeInfo ti{0.0, 0.0, 100.0 + (b.index + b.late) * B / RATE};
        ASSERT_EQ(kva_out_cb(nullptr, out.data(), B, &ti, b.underflow ? paOutputUnderflow : 0, p.h.a),
                  paContinue);
        for (int i = 0; i < B; i++)
            ASSERT_EQ(out[(size_t)i], ref[(size_t)(b.index * B + i)]) << b.index << " " << i;
    }
    char text[120];
    std::snprintf(text, sizeof text,
                  "%.3f s of the sequence skipped in 1 gap, to keep its schedule",
                  3.0 * B / RATE);
    EXPECT_STREQ(kvl_audio_last_error(p.h.a), text);
}

// A buffer longer than the renderer's chunk is filled in several pieces.
TEST(AudioOutputCallback, LongBuffersAreRenderedInChunks) {
    Playback p(2);
    std::vector<float> out;
    EXPECT_EQ(p.call(out, 5000, nullptr), paContinue);
    std::vector<float> ref = p.reference(5000);
    for (int i = 0; i < 5000; i++) {
        ASSERT_EQ(out[(size_t)i * 2], ref[i]) << i;
        ASSERT_EQ(out[(size_t)i * 2 + 1], ref[i]) << i;
    }
}

TEST(AudioOutputCallback, StopFadesOutAndCompletes) {
    Playback p(1, 10.0);
    std::vector<float> out;
    EXPECT_EQ(p.call(out, 4800, nullptr), paContinue);
    kvl_tx_stop(p.t.tx);
    EXPECT_EQ(p.call(out, 1024, nullptr), paContinue);
    for (size_t i = 240; i < out.size(); i++) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(p.call(out, 1024, nullptr), paComplete);
    kvl_tx_progress pr;
    kvl_tx_status(p.t.tx, &pr);
    EXPECT_EQ(pr.done, 1);
}

TEST(AudioInputCallback, CountsOverflowsAndFeedsTheRing) {
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 16000, 1.0), 0);
    h.a->in_channels = 2;
    float frames[8] = {0.5f, -0.5f, 1.0f, 0.0f, 0.25f, 0.25f, -1.0f, -1.0f};
    EXPECT_EQ(kva_in_cb(frames, nullptr, 4, nullptr, 0, h.a), paContinue);
    EXPECT_EQ(kva_in_cb(frames, nullptr, 4, nullptr, paInputOverflow, h.a), paContinue);
    EXPECT_EQ(kva_in_cb(nullptr, nullptr, 4, nullptr, paInputOverflow | paInputUnderflow, h.a),
              paContinue);
    EXPECT_EQ(kva_in_cb(frames, nullptr, 4, nullptr, paInputUnderflow, h.a), paContinue);
    kvl_audio_stats s;
    kvl_audio_input_stats(h.a, &s);
    EXPECT_EQ(s.overflows, 2);
    std::vector<float> out = last(h.a, 100);
    ASSERT_EQ(out.size(), 12u);
    const float mono[4] = {0.0f, 0.5f, 0.25f, -1.0f};
    for (int i = 0; i < 12; i++) EXPECT_EQ(out[i], mono[i % 4]) << i;
}

// Input the sound system dropped enters the ring as silence. At 8000 Hz the
// ring holds the mono input itself, so a ramp of true frame numbers (counted
// from 1) shows where every delivered frame landed. Blocks of 256 frames come
// with the stream time of their first frame; `late` moves that time by a
// fraction of a block (a callback woken in the middle of the server's cycle),
// `lost` blocks before it never came. The overflow flag is only counted: the
// sound system may raise it a block late, or for another client's delay.
struct GapBlock {
    int lost;
    double late;
    bool overflow;
};

struct GapCase {
    const char *what;
    std::vector<GapBlock> blocks;  // after 8 blocks that came in time
    bool time_info;
    int64_t lost_frames;  // counted and filled with silence
    int gaps;
};

TEST(AudioInputCallback, InputLostToAnOverflowEntersAsSilenceAndKeepsTheTimes) {
    constexpr int B = 256, RATE = 8000;
    const GapCase cases[] = {
        {"3 blocks lost, the next one woken late", {{3, 0.3, true}, {0, 0, false}}, true, 3 * B, 1},
        {"1 block lost, times exact", {{1, 0, true}, {0, 0, false}}, true, B, 1},
        {"1 block lost, the overflow told a block later", {{1, 0, false}, {0, 0, true}}, true, B, 1},
        {"two gaps in a row", {{2, 0.6, true}, {4, 0.1, true}, {0, 0, false}}, true, 6 * B, 2},
        {"an early block, then a gap woken late", {{0, -0.4, false}, {2, 0.5, true}}, true, 2 * B, 1},
        {"an overflow without a gap", {{0, 0, true}, {0, 0, false}}, true, 0, 0},
        {"callbacks woken late and early", {{0, 0.9, false}, {0, -0.3, false}, {0, 0.6, false}}, true, 0, 0},
        {"no stream times: nothing to measure by", {{3, 0, true}, {0, 0, false}}, false, 0, 0},
    };
    for (const GapCase &c : cases) {
        SCOPED_TRACE(c.what);
        Audio h;
        ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, RATE, 10.0), 0);
        h.a->in_channels = 1;
        std::vector<GapBlock> blocks(8, GapBlock{0, 0.0, false});
        blocks.insert(blocks.end(), c.blocks.begin(), c.blocks.end());
        std::vector<float> want;  // the ring as it should read: true frames, silence where lost
        int64_t next = 0;         // true number of the next frame
        int flagged = 0;
        for (const GapBlock &b : blocks) {
            want.insert(want.end(), (size_t)b.lost * B, 0.0f);
            next += (int64_t)b.lost * B;
            std::vector<float> x(B);
            for (int i = 0; i < B; i++) x[(size_t)i] = (float)(next + i + 1);
            const PaStreamCallbackTimeInfo ti{(1.0 + (next + b.late * B)) / RATE, 0.0, 0.0};
            ASSERT_EQ(kva_in_cb(x.data(), nullptr, B, c.time_info ? &ti : nullptr,
                            b.overflow ? paInputOverflow : 0, h.a),
                      paContinue);
            want.insert(want.end(), x.begin(), x.end());
            next += B;
            flagged += b.overflow;
        }
        kvl_audio_stats s;
        kvl_audio_input_stats(h.a, &s);
        EXPECT_EQ(s.overflows, flagged);
        EXPECT_NEAR(kva_lost_seconds(h.a), (double)c.lost_frames / RATE, 0.5 / RATE);
        const std::vector<float> ring = last(h.a, 100000);
        if (c.time_info) {
            ASSERT_EQ(ring.size(), want.size()) << "the ring closed up over the gap";
            // Every delivered frame sits at its true place.
            for (size_t i = 0; i < ring.size(); i++) ASSERT_EQ(ring[i], want[i]) << i;
            size_t zeros = 0;
            for (float v : ring) zeros += v == 0.0f;
            EXPECT_EQ((int64_t)zeros, c.lost_frames);
        }
        const std::string note = kvl_audio_last_error(h.a);
        if (c.lost_frames > 0) {
            char text[100];
            std::snprintf(text, sizeof text, "%.3f s of input lost in %d gap%s, filled with silence",
                          (double)c.lost_frames / RATE, c.gaps, c.gaps == 1 ? "" : "s");
            EXPECT_EQ(note, text);
        } else {
            EXPECT_EQ(note, "");
        }
    }
}

// A gap longer than the ring leaves silence in the whole ring before the
// blocks after it, and all of it is counted.
TEST(AudioInputCallback, AGapLongerThanTheRingFillsTheRingOnce) {
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 8000, 1.0), 0);
    h.a->in_channels = 1;
    std::vector<float> x(256, 0.5f);
    PaStreamCallbackTimeInfo ti{1.0, 0.0, 0.0};
    ASSERT_EQ(kva_in_cb(x.data(), nullptr, 256, &ti, 0, h.a), paContinue);
    ti.inputBufferAdcTime = 1.0 + 256.0 / 8000 + 3600.0;  // an hour later
    ASSERT_EQ(kva_in_cb(x.data(), nullptr, 256, &ti, paInputOverflow, h.a), paContinue);
    ti.inputBufferAdcTime += 256.0 / 8000;
    ASSERT_EQ(kva_in_cb(x.data(), nullptr, 256, &ti, 0, h.a), paContinue);
    EXPECT_NEAR(kva_lost_seconds(h.a), 3600.0, 1e-3);
    const std::vector<float> ring = last(h.a, 8000);
    ASSERT_EQ(ring.size(), 8000u);
    for (size_t i = 0; i < ring.size(); i++)
        ASSERT_EQ(ring[i], i < 8000 - 512 ? 0.0f : 0.5f) << i;
}

// A frame that loses half a second of its input to an overflow still decodes
// at its own time: the silence keeps the chips after the gap in their places
// (closed up, every chip after the gap would come half a second early).
TEST(AudioInputCallback, AFrameWithAGapDecodesAtItsTime) {
    constexpr int RATE = 48000, B = 1024;
    Tx t;
    kvl_tx_settings ts;
    kvl_tx_settings_default(&ts);
    ts.sample_rate = RATE;
    ts.tone_hz = 1500.0;
    ts.level = 0.3;
    kvl_tx_step steps[3] = {};
    steps[0].kind = KVL_TX_PAUSE;
    steps[0].duration_s = 2.0;
    steps[1].kind = KVL_TX_FRAME;
    steps[1].protocol = KVL_PROTO_OPERA;
    std::strcpy(steps[1].call, "K1ABC");
    steps[2].kind = KVL_TX_PAUSE;
    steps[2].duration_s = 3.0;
    ASSERT_EQ(kvl_tx_start(t.tx, &ts, steps, 3), 0) << kvl_tx_last_error(t.tx);
    std::vector<float> audio;
    std::vector<float> chunk(B);
    int got;
    while ((got = kvl_tx_render(t.tx, chunk.data(), B)) > 0) audio.insert(audio.end(), chunk.begin(), chunk.begin() + got);
    // Weak noise, so that the decoder has a floor to measure against.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (float &v : audio) v += noise(rng);

    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, RATE, 60.0), 0);
    h.a->in_channels = 1;
    const int64_t gap_from = 17 * RATE, gap_to = gap_from + RATE / 2;  // 15 s into the frame
    for (int64_t f = 0; f + B <= (int64_t)audio.size(); f += B) {
        if (f + B > gap_from && f < gap_to) continue;  // never delivered
        const bool after_gap = f >= gap_to && f - B < gap_to;
        const PaStreamCallbackTimeInfo ti{1.0 + (double)f / RATE, 0.0, 0.0};
        kva_in_cb(audio.data() + f, nullptr, B, &ti, after_gap ? paInputOverflow : 0, h.a);
    }
    EXPECT_NEAR(kva_lost_seconds(h.a), 0.512, 0.03);
    kvl_audio_stats s;
    kvl_audio_input_stats(h.a, &s);
    std::vector<float> ring((size_t)60 * s.sample_rate);
    ring.resize((size_t)kvl_audio_last(h.a, ring.data(), (int)ring.size()));
    kvl_decoder *dec = kvl_create();
    ASSERT_NE(dec, nullptr);
    kvl_settings ds;
    kvl_settings_default(&ds);
    ds.protocols = KVL_PROTO_OPERA;
    ds.freq_hz = 1500.0;
    ds.tol_hz = 20.0;
    kvl_spot spots[4];
    const int n = kvl_decode(dec, ring.data(), (int)ring.size(), s.sample_rate, &ds, spots, 4);
    kvl_destroy(dec);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(spots[0].call, "K1ABC");
    // The ring holds everything from the first block on: the frame starts 2 s in.
    EXPECT_NEAR(spots[0].dt_s, 2.0, 0.05);
}

// Both callbacks, and the push path that shares the input chain, make no
// allocation. (Neither takes a lock: the shared values are lock-free atomics,
// checked at compile time in the module.)
TEST(AudioCallbacks, AllocateNothing) {
    Playback p(2, 2.0);
    Audio in;
    ASSERT_EQ(kvl_audio_start_input(in.a, KVL_AUDIO_NONE, 48000, 1.0), 0);
    in.a->in_channels = 2;
    std::vector<float> buf(2 * 4096, 0.25f), out(2 * 4096);
    std::vector<float> copy(12000);
    PaStreamCallbackTimeInfo ti{1.0, 2.0, 2.04};
    p.h.a->start_req = kva_wall_clock() + 0.04 + 0.01;

    const long before = g_allocations.load();
    int r = paContinue, calls = 0;
    while (r == paContinue && calls < 100) {
        r = kva_out_cb(nullptr, out.data(), 4096, &ti, 0, p.h.a);
        kva_in_cb(out.data(), nullptr, 4096, &ti, paInputOverflow, in.a);
        kvl_audio_push(in.a, buf.data(), 4096, 2);
        kvl_audio_last(in.a, copy.data(), 12000);
        calls++;
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(r, paComplete);
}

}  // namespace

#endif  // KAVEL_WITH_AUDIO
