// Tests of capture and playback against a real sound server: a JACK server
// with its dummy backend, started by the test (test_kvaudio_jackd.h), which
// PortAudio presents as a device of its JACK host API. Device listing and
// defaults, capture at 48000 Hz into a 12000 Hz ring, device refusals and
// open failures with the library's text, a start 2 s ahead placed to within
// a millisecond on the stream's clock, a start in the past, a stream that
// ends by itself, and a stop fade; and a loopback: a frame played on the
// JACK device, routed by JACK port connections into the capture of the same
// handle, decodes from the capture ring. The dummy backend keeps real time,
// so the loopback lasts as long as its 30.6 s frame.
#if !KAVEL_WITH_AUDIO
// A build without PortAudio has no audio module (and no example hosts).
#include <gtest/gtest.h>
TEST(AudioNotBuilt, Jack) { GTEST_SKIP() << "built without PortAudio"; }
#else
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kavel.h"
#include "lib/kvaudio.h"
#include "lib/tests/audio_handles.h"
#include "lib/tests/test_kvaudio_jackd.h"

namespace {

jackd::Server *const g_server =
    static_cast<jackd::Server *>(::testing::AddGlobalTestEnvironment(new jackd::Server()));

constexpr const char *JACK_API = "JACK Audio Connection Kit";

// The device of the JACK host API, or -1.
int jack_device() {
    for (int i = 0; i < kvl_audio_device_count(); i++) {
        kvl_audio_device d;
        if (kvl_audio_device_info(i, &d) == 0 && std::strcmp(d.host_api, JACK_API) == 0) return i;
    }
    return -1;
}

// Polls `done` every 10 ms for up to `seconds`; true when it came true.
template <class F>
bool wait_for(F done, double seconds) {
    for (int i = 0; i < (int)(seconds * 100); i++) {
        if (done()) return true;
        jackd::sleep_s(0.01);
    }
    return done();
}

TEST(AudioDevices, ListingAndDefaults) {
    KAVEL_NEED_JACK(g_server);
    const int count = kvl_audio_device_count();
    ASSERT_GE(count, 1);
    const int j = jack_device();
    ASSERT_GE(j, 0) << "PortAudio shows no device of the " << JACK_API << " host API";
    kvl_audio_device d;
    ASSERT_EQ(kvl_audio_device_info(j, &d), 0);
    EXPECT_STREQ(d.host_api, JACK_API);
    EXPECT_GT(std::strlen(d.name), 0u);
    EXPECT_EQ(d.max_input_channels, 2);
    EXPECT_EQ(d.max_output_channels, 2);
    EXPECT_EQ(d.default_sample_rate, 48000.0);

    // Exactly one default input and one default output, and they are what
    // PortAudio names.
    int inputs = 0, outputs = 0;
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(kvl_audio_device_info(i, &d), 0) << i;
        EXPECT_EQ(d.is_default_input, i == Pa_GetDefaultInputDevice()) << i;
        EXPECT_EQ(d.is_default_output, i == Pa_GetDefaultOutputDevice()) << i;
        inputs += d.is_default_input;
        outputs += d.is_default_output;
        EXPECT_LT(std::strlen(d.name), sizeof d.name);
        EXPECT_LT(std::strlen(d.host_api), sizeof d.host_api);
    }
    EXPECT_EQ(inputs, 1);
    EXPECT_EQ(outputs, 1);

    for (int bad : {-1, -2, count, count + 5}) {
        std::memset(&d, 0x55, sizeof d);
        EXPECT_EQ(kvl_audio_device_info(bad, &d), -1) << bad;
        EXPECT_EQ(d.name[0], 0) << "a refused query still zero-fills";
        EXPECT_EQ(d.max_input_channels, 0);
    }
    EXPECT_EQ(kvl_audio_device_info(j, nullptr), -1);
}

TEST(AudioCapture, DeviceAt48000FillsA12000HzRing) {
    KAVEL_NEED_JACK(g_server);
    const int j = jack_device();
    ASSERT_GE(j, 0);
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, j, 48000, 10.0), 0) << kvl_audio_last_error(h.a);
    EXPECT_NE(h.a->in_stream, nullptr);
    EXPECT_EQ(h.a->in_channels, 2);
    EXPECT_EQ(h.a->taps, 65);
    EXPECT_EQ(h.a->ring_len, 120000);
    kvl_audio_stats s;
    ASSERT_TRUE(wait_for(
        [&] {
            kvl_audio_input_stats(h.a, &s);
            return s.captured_s >= 0.5;
        },
        10.0))
        << "capture delivers nothing";
    EXPECT_EQ(s.sample_rate, 12000);
    EXPECT_GE(s.input_latency_s, 0.0);  // as PortAudio reports it; 0 for the dummy backend
    EXPECT_LT(s.input_latency_s, 1.0);
    // The dummy backend captures silence.
    EXPECT_EQ(s.peak_dbfs, -120.0);
    EXPECT_EQ(s.rms_dbfs, -120.0);

    // Every 1024-frame period adds 256 ring samples; a copy never exceeds
    // what was written.
    std::vector<float> buf(200000);
    const int64_t w0 = h.a->written.load();
    const int k = kvl_audio_last(h.a, buf.data(), 200000);
    const int64_t w1 = h.a->written.load();
    EXPECT_EQ(w0 % 256, 0);
    EXPECT_GE(k, std::min<int64_t>(w0, 120000));
    EXPECT_LE(k, std::min<int64_t>(w1, 120000));
    for (int i = 0; i < k; i++) ASSERT_EQ(buf[i], 0.0f) << i;

    float x[2] = {0.5f, 0.5f};
    EXPECT_EQ(kvl_audio_push(h.a, x, 1, 2), -1);
    EXPECT_STREQ(kvl_audio_last_error(h.a), "push needs device KVL_AUDIO_NONE");

    kvl_audio_stop_input(h.a);
    EXPECT_EQ(h.a->in_stream, nullptr);
    EXPECT_EQ(kvl_audio_last(h.a, buf.data(), 10), 0);
    kvl_audio_input_stats(h.a, &s);
    EXPECT_EQ(s.sample_rate, 0);
}

// The default device at its own rate, with the default ring.
TEST(AudioCapture, DefaultDeviceAndRate) {
    KAVEL_NEED_JACK(g_server);
    Audio h;
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_DEFAULT, 0, 0.0), 0) << kvl_audio_last_error(h.a);
    EXPECT_EQ(h.a->device_rate, 48000);
    EXPECT_EQ(kva_input_rate(h.a), 12000);
    EXPECT_EQ(h.a->ring_len, 720000);
    // A push-mode start on the same handle replaces the device stream.
    ASSERT_EQ(kvl_audio_start_input(h.a, KVL_AUDIO_NONE, 16000, 1.0), 0);
    EXPECT_EQ(h.a->in_stream, nullptr);
    float x = 0.25f;
    EXPECT_EQ(kvl_audio_push(h.a, &x, 1, 1), 1);
}

TEST(AudioCapture, Refusals) {
    KAVEL_NEED_JACK(g_server);
    const int j = jack_device();
    ASSERT_GE(j, 0);
    const int count = kvl_audio_device_count();
    Audio h;
    for (int bad : {-3, count, count + 1, -1000}) {
        EXPECT_EQ(kvl_audio_start_input(h.a, bad, 48000, 1.0), -1) << bad;
        EXPECT_STREQ(kvl_audio_last_error(h.a), "no such input device") << bad;
        EXPECT_EQ(h.a->input_active, 0);
    }
    // The JACK server runs at 48000 Hz only: opening at another rate fails
    // with PortAudio's own words, and nothing stays allocated.
    EXPECT_EQ(kvl_audio_start_input(h.a, j, 44100, 1.0), -1);
    const std::string text = kvl_audio_last_error(h.a);
    EXPECT_EQ(text, std::string("cannot open the input device: ") + Pa_GetErrorText(paInvalidSampleRate));
    EXPECT_EQ(h.a->input_active, 0);
    EXPECT_EQ(h.a->in_stream, nullptr);
    EXPECT_EQ(h.a->ring, nullptr);
    EXPECT_EQ(kva_input_rate(h.a), 0);
}

TEST(AudioPlayback, Refusals) {
    KAVEL_NEED_JACK(g_server);
    const int j = jack_device();
    ASSERT_GE(j, 0);
    const int count = kvl_audio_device_count();
    Audio h;
    Tx t;
    ASSERT_TRUE(t.carrier(1.0));
    for (int bad : {KVL_AUDIO_NONE, -3, count, count + 1}) {
        EXPECT_EQ(kvl_audio_start_output(h.a, bad, t.tx), -1) << bad;
        EXPECT_STREQ(kvl_audio_last_error(h.a), "no such output device") << bad;
        EXPECT_EQ(h.a->out_stream, nullptr);
    }
    Tx slow;
    ASSERT_TRUE(slow.carrier(1.0, 44100));
    EXPECT_EQ(kvl_audio_start_output(h.a, j, slow.tx), -1);
    const std::string text = kvl_audio_last_error(h.a);
    EXPECT_EQ(text, std::string("cannot open the output device: ") + Pa_GetErrorText(paInvalidSampleRate));
    EXPECT_EQ(h.a->out_stream, nullptr);
    EXPECT_EQ(h.a->tx, nullptr);
    EXPECT_EQ(kvl_audio_output_active(h.a), 0);
}

// Wall clock minus stream clock, read as closely together as the clocks allow.
double stream_clock_offset(PaStream *s) {
    double best_gap = 1e9, offset = 0;
    for (int i = 0; i < 20; i++) {
        const double w0 = kva_wall_clock();
        const double st = Pa_GetStreamTime(s);
        const double w1 = kva_wall_clock();
        if (w1 - w0 < best_gap) {
            best_gap = w1 - w0;
            offset = 0.5 * (w0 + w1) - st;
        }
    }
    return offset;
}

// A start 2 s ahead: silent buffers until the one that holds the start, the
// first sample placed on the requested time to within a millisecond as the
// stream's own clock sees it; then the stream ends by itself.
TEST(AudioPlayback, ScheduledStartTwoSecondsAhead) {
    KAVEL_NEED_JACK(g_server);
    const int j = jack_device();
    ASSERT_GE(j, 0);
    Audio h;
    Tx t;
    ASSERT_TRUE(t.carrier(0.5));
    const double req = kva_wall_clock() + 2.0;
    ASSERT_EQ(kvl_audio_start_output_at(h.a, j, t.tx, req), 0) << kvl_audio_last_error(h.a);
    EXPECT_EQ(h.a->out_channels, 2);
    EXPECT_GT(kvl_audio_output_latency(h.a), 0.0);
    EXPECT_EQ(kvl_audio_output_active(h.a), 1);
    EXPECT_EQ(kvl_audio_output_started(h.a), 0.0);
    // The stream's clock follows the server's cycles, whose wake-ups a loaded
    // machine delays: against the wall clock it wobbles. Its offset is read
    // all along until the start is placed, and once after.
    double lo = 1e300, hi = -1e300;
    ASSERT_TRUE(wait_for(
        [&] {
            const double o = stream_clock_offset(h.a->out_stream);
            lo = std::min(lo, o);
            hi = std::max(hi, o);
            return kvl_audio_output_started(h.a) != 0.0;
        },
        5.0))
        << "the start was never placed";
    EXPECT_GE(kva_wall_clock(), req - 0.5) << "started long before the request";

    const double actual = kvl_audio_output_started(h.a);
    EXPECT_NEAR(actual, req, 0.5 / 48000 + 1e-6);
    const double offset = stream_clock_offset(h.a->out_stream);
    lo = std::min(lo, offset);
    hi = std::max(hi, offset);
    // Within a millisecond of the request on the stream's clock, beyond its wobble.
    const double placed = h.a->start_stream_time;
    EXPECT_GE(placed + hi, req - 1e-3) << "placed " << (placed + hi - req) * 1e3
                                       << " ms from the request; wobble " << (hi - lo) * 1e3;
    EXPECT_LE(placed + lo, req + 1e-3) << "placed " << (placed + lo - req) * 1e3
                                       << " ms from the request; wobble " << (hi - lo) * 1e3;

    ASSERT_TRUE(wait_for([&] { return kvl_audio_output_active(h.a) == 0; }, 10.0))
        << "the stream did not end after the sequence";
    EXPECT_EQ(kvl_audio_output_started(h.a), actual);
    kvl_tx_progress p;
    kvl_tx_status(t.tx, &p);
    EXPECT_EQ(p.done, 1);
    kvl_audio_stop_output(h.a);
    EXPECT_EQ(h.a->out_stream, nullptr);
    EXPECT_EQ(kvl_audio_output_started(h.a), actual);
}

// A start already past begins at once, from the sequence's beginning; a stop
// fades it out and the stream then completes.
TEST(AudioPlayback, PastStartThenStopFade) {
    KAVEL_NEED_JACK(g_server);
    Audio h;
    Tx t;
    ASSERT_TRUE(t.carrier(60.0));
    const double req = kva_wall_clock() - 5.0;
    ASSERT_EQ(kvl_audio_start_output_at(h.a, KVL_AUDIO_DEFAULT, t.tx, req), 0)
        << kvl_audio_last_error(h.a);
    ASSERT_TRUE(wait_for([&] { return kvl_audio_output_started(h.a) != 0.0; }, 5.0));
    EXPECT_GT(kvl_audio_output_started(h.a), req + 4.9);
    ASSERT_TRUE(wait_for(
        [&] {
            kvl_tx_progress p;
            kvl_tx_status(t.tx, &p);
            return p.elapsed_s > 0.2;
        },
        5.0));
    kvl_tx_stop(t.tx);
    ASSERT_TRUE(wait_for([&] { return kvl_audio_output_active(h.a) == 0; }, 5.0))
        << "the stream did not end after the stop";
    kvl_tx_progress p;
    kvl_tx_status(t.tx, &p);
    EXPECT_EQ(p.done, 1);
    EXPECT_LT(p.elapsed_s, 10.0);

    // A new start on the same handle closes the finished stream and begins afresh.
    Tx again;
    ASSERT_TRUE(again.carrier(0.2));
    ASSERT_EQ(kvl_audio_start_output(h.a, KVL_AUDIO_DEFAULT, again.tx), 0);
    ASSERT_TRUE(wait_for([&] { return kvl_audio_output_active(h.a) == 0; }, 5.0));
    EXPECT_GT(kvl_audio_output_started(h.a), req + 4.9);
}

// Connects every output port of our own client to its input port of the same number.
bool connect_loopback(std::string *why) {
    std::vector<std::string> outs, ins;
    for (const std::string &p : jackd::ports()) {
        if (p.rfind("system:", 0) == 0) continue;
        if (p.find(":out_") != std::string::npos) outs.push_back(p);
        if (p.find(":in_") != std::string::npos) ins.push_back(p);
    }
    if (outs.empty() || outs.size() != ins.size()) {
        *why = "expected matching input and output ports, found " + std::to_string(outs.size()) +
               " out and " + std::to_string(ins.size()) + " in";
        return false;
    }
    for (size_t i = 0; i < outs.size(); i++) {
        if (jackd::run({"jack_connect", outs[i], ins[i]}) != 0) {
            *why = "jack_connect " + outs[i] + " " + ins[i] + " failed";
            return false;
        }
    }
    return true;
}

TEST(AudioLoopback, PlayedFrameDecodesFromTheCaptureRing) {
    KAVEL_NEED_JACK(g_server);
    const int j = jack_device();
    ASSERT_GE(j, 0);
    kva_audio *a = kvl_audio_create();
    kvtx_state *tx = kvl_tx_create();
    kvl_decoder *dec = kvl_create();
    ASSERT_TRUE(a && tx && dec);

    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    s.sample_rate = 48000;
    s.tone_hz = 1400.0;
    s.level = 0.3;
    kvl_tx_step steps[2] = {};
    steps[0].kind = KVL_TX_PAUSE;
    steps[0].duration_s = 1.0;
    steps[1].kind = KVL_TX_FRAME;
    steps[1].protocol = KVL_PROTO_OPERA;
    std::strcpy(steps[1].call, "K1ABC");
    ASSERT_EQ(kvl_tx_start(tx, &s, steps, 2), 0) << kvl_tx_last_error(tx);

    ASSERT_EQ(kvl_audio_start_input(a, j, 48000, 90.0), 0) << kvl_audio_last_error(a);
    // The scheduled start leaves time to connect the ports while the stream
    // plays silence.
    const double req = kva_wall_clock() + 1.0;
    ASSERT_EQ(kvl_audio_start_output_at(a, j, tx, req), 0) << kvl_audio_last_error(a);
    std::string why;
    ASSERT_TRUE(connect_loopback(&why)) << why;
    ASSERT_LT(kva_wall_clock(), req) << "the ports were connected only after the start";

    ASSERT_TRUE(wait_for([&] { return kvl_audio_output_active(a) == 0; }, 60.0))
        << "the sequence did not end";
    // A few more periods, so that the last samples reach the ring.
    jackd::sleep_s(0.2);
    kvl_audio_stop_output(a);

    kvl_audio_stats st;
    kvl_audio_input_stats(a, &st);
    ASSERT_EQ(st.sample_rate, 12000);
    const int rate = st.sample_rate;
    std::vector<float> ring((size_t)90 * rate);
    const int k = kvl_audio_last(a, ring.data(), (int)ring.size());
    kvl_audio_stop_input(a);
    ASSERT_GT(k, 32 * rate) << "captured only " << k << " samples";
    ring.resize((size_t)k);

    // Where the keyed tone first appears: chip 0 of the frame is ON.
    int first_on = -1;
    for (int i = 0; i < k; i++)
        if (std::fabs(ring[i]) > 0.05f) {
            first_on = i;
            break;
        }
    ASSERT_GE(first_on, 0) << "the capture heard nothing of the playback";
    // The tone comes back at the level it was sent with (both channels
    // connected, so the mono mean keeps it).
    float peak = 0;
    for (float x : ring) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, 0.3f, 0.02f);

    kvl_settings ds;
    kvl_settings_default(&ds);
    ds.protocols = KVL_PROTO_OPERA;
    ds.freq_hz = 1400.0;
    ds.tol_hz = 50.0;
    kvl_spot spots[8];
    const int n = kvl_decode_recent(dec, ring.data(), k, rate, &ds, (double)k / rate, spots, 8);
    ASSERT_GE(n, 1) << kvl_last_error(dec);
    EXPECT_STREQ(spots[0].call, "K1ABC");
    EXPECT_EQ(spots[0].protocol, KVL_PROTO_OPERA);
    EXPECT_NEAR(spots[0].df_hz, 1400.0, 2.0);
    EXPECT_NEAR(spots[0].dt_s, (double)first_on / rate, 0.05);

    kvl_destroy(dec);
    kvl_tx_destroy(tx);
    kvl_audio_destroy(a);
}

// Seconds of the day of the first "HH:MM:SS.mmm" after `after` in text; -1 when none.
double clock_after(const std::string &text, const std::string &after) {
    size_t at = text.find(after);
    if (at == std::string::npos) return -1;
    for (size_t i = at + after.size(); i + 12 <= text.size(); i++) {
        int h, m, sec, ms;
        if (std::sscanf(text.c_str() + i, "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) == 4 &&
            text[i + 2] == ':' && text[i + 8] == '.')
            return h * 3600 + m * 60 + sec + ms / 1000.0;
    }
    return -1;
}

// kaveltx keys the transmitter (prints its first tx_on line) only once the
// first sample has reached the converter, not when the stream opens or the
// start is placed.
TEST(AudioPlayback, KaveltxKeysFromTheConverterStart) {
    KAVEL_NEED_JACK(g_server);
    const int j = jack_device();
    ASSERT_GE(j, 0);
    // The next whole second at least two seconds ahead, as HH:MM:SS UTC.
    time_t when = (time_t)std::ceil(kva_wall_clock() + 2.0);
    struct tm tm;
    gmtime_r(&when, &tm);
    if (tm.tm_hour == 23 && tm.tm_min == 59 && tm.tm_sec > 50) GTEST_SKIP() << "too close to midnight";
    char at[16];
    std::snprintf(at, sizeof at, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out;
    int rc = jackd::run({std::string(KAVEL_BIN_DIR) + "/kaveltx", "-d", std::to_string(j), "-t", at,
                         "carrier:0.5"},
                        &out);
    ASSERT_EQ(rc, 0) << out;
    const double started = clock_after(out, "kaveltx: started at ");
    const double keyed = clock_after(out, "output latency");
    ASSERT_GT(started, 0) << out;
    ASSERT_GT(keyed, 0) << out;
    EXPECT_NEAR(started, (double)(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec), 0.05) << out;
    EXPECT_NE(out.find("tx_on 1"), std::string::npos) << out;
    EXPECT_GE(keyed, started) << out;
}

}  // namespace

#endif  // KAVEL_WITH_AUDIO
