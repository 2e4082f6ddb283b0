// White-box tests of the decoder interface: encoders agree with the core's,
// the known list keeps its first 256 entries, the handle starts empty and
// reuses its conversion buffer, defaults follow the decoder's parameters, the
// keyed-carrier test looks at the newest seconds only, and the END window is
// kept by the decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/kvkavel.h"
#include "core/kvcenc.h"
#include "core/kvpipe.h"
#include "kavel.h"
#include "lib/libkavel.h"

namespace {

constexpr int FS = 12000;

struct Decoder {
    kvl_decoder *h = kvl_create();
    ~Decoder() { kvl_destroy(h); }
};

TEST(LibEncode, SameChipsAsTheCoreEncoders) {
    struct Case {
        const char *call, *loc;
    } cases[] = {{"K1ABC", "FN42"}, {"DL2QRP", "JO62QM"}, {"g4xyz", "io91wm"}, {"F5AB", "JN18"}};
    for (const Case &c : cases) {
        unsigned char lib[321], core[321];
        ASSERT_EQ(kvl_encode(1, c.call, nullptr, lib, 321), 239) << c.call;
        ASSERT_EQ(kvc_encode(c.call, core, nullptr), 0) << c.call;
        EXPECT_EQ(std::memcmp(lib, core, 239), 0) << "OPERA " << c.call;
        ASSERT_EQ(kvl_encode(2, c.call, nullptr, lib, 321), 239) << c.call;
        ASSERT_EQ(kv_encode(0, c.call, nullptr, core), 0) << c.call;
        EXPECT_EQ(std::memcmp(lib, core, 239), 0) << "KAVEL S " << c.call;
        ASSERT_EQ(kvl_encode(4, c.call, c.loc, lib, 321), 321) << c.call;
        ASSERT_EQ(kv_encode(1, c.call, c.loc, core), 0) << c.call;
        EXPECT_EQ(std::memcmp(lib, core, 321), 0) << "KAVEL L " << c.call;
    }
}

TEST(LibHandle, CreatedEmpty) {
    Decoder d;
    ASSERT_NE(d.h, nullptr);
    EXPECT_EQ(d.h->known_count, 0);
    EXPECT_EQ(d.h->buffer, nullptr);
    EXPECT_EQ(d.h->buffer_capacity, 0);
    EXPECT_STREQ(kvl_last_error(d.h), "");
    // The longest error text fits the handle's buffer.
    EXPECT_GT(sizeof d.h->error,
              std::strlen("known_only needs a list of known callsigns (kvl_set_known)"));
}

TEST(LibKnownList, TokensBecomeOperaRecords) {
    Decoder d;
    ASSERT_EQ(kvl_set_known(d.h, " k1abc;\tG4XYZ,,F5AB\n"), 3);
    EXPECT_STREQ(d.h->known[0].call, "K1ABC");
    EXPECT_STREQ(d.h->known[1].call, "G4XYZ");
    EXPECT_STREQ(d.h->known[2].call, "F5AB");
    unsigned char chips[239];
    ASSERT_EQ(kvc_encode("K1ABC", chips, nullptr), 0);
    EXPECT_EQ(std::memcmp(d.h->known[0].chips, chips, 239), 0);
}

TEST(LibKnownList, A257thCallsignFailsAndTheFirst256Stay) {
    Decoder d;
    std::string list;
    std::vector<std::string> calls;
    for (int i = 0; i < 257; i++) {
        char c[8];
        std::snprintf(c, sizeof c, "W%d%c%c", i / 26 % 10, 'A' + i % 26, 'A' + i / 260);
        calls.push_back(c);
        list += c;
        list += i % 2 ? " ; " : ",";
    }
    EXPECT_EQ(kvl_set_known(d.h, list.c_str()), -1);
    EXPECT_STREQ(kvl_last_error(d.h), "too many known callsigns (max 256)");
    ASSERT_EQ(d.h->known_count, 256);
    EXPECT_EQ(calls[0], d.h->known[0].call);
    EXPECT_EQ(calls[255], d.h->known[255].call);
}

TEST(LibSettings, DefaultsFollowTheDecoderParameters) {
    kv_params p;
    kv_params_default(&p);
    kvl_settings s;
    kvl_settings_default(&s);
    EXPECT_EQ(s.freq_hz, p.freq);
    EXPECT_EQ(s.tol_hz, p.tol);
    EXPECT_EQ(s.end_min_s, p.end_min);
    EXPECT_EQ(s.end_max_s, p.end_max);
    EXPECT_EQ(s.protocols, p.protocols);
    EXPECT_EQ(s.deep_search, p.deep);
}

// The conversion buffer holds the block as doubles, grows to the largest
// block and is reused, also by failing decodes; refusals leave it alone.
TEST(LibDecode, ReusesTheConversionBuffer) {
    Decoder d;
    kvl_settings s;
    kvl_settings_default(&s);
    std::vector<float> x(30000);
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (float &v : x) v = g(rng);
    kvl_spot spots[4];

    kvl_decode(d.h, x.data(), 20000, FS, &s, spots, 4);
    ASSERT_EQ(d.h->buffer_capacity, 20000);
    const double *first = d.h->buffer.get();
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 20000; i++) ASSERT_EQ(d.h->buffer[i], (double)x[i]) << i;

    kvl_decode(d.h, x.data() + 5, 10000, FS, &s, spots, 4);
    EXPECT_EQ(d.h->buffer.get(), first);
    EXPECT_EQ(d.h->buffer_capacity, 20000);
    EXPECT_EQ(d.h->buffer[0], (double)x[5]);

    s.protocols = 0;
    EXPECT_EQ(kvl_decode(d.h, x.data(), 30000, FS, &s, spots, 4), -1);
    EXPECT_EQ(d.h->buffer_capacity, 20000);
    kvl_settings_default(&s);
    kvl_decode(d.h, x.data(), 30000, FS, &s, spots, 4);
    EXPECT_EQ(d.h->buffer_capacity, 30000);
}

TEST(LibDecode, NonFiniteSearchBandIsRefused) {
    Decoder d;
    kvl_settings s;
    kvl_settings_default(&s);
    std::vector<float> x(20000, 0.0f);
    kvl_spot spots[4];
    s.freq_hz = std::nan("");
    EXPECT_EQ(kvl_decode(d.h, x.data(), 20000, FS, &s, spots, 4), -1);
    EXPECT_STREQ(kvl_last_error(d.h), "invalid argument");
    kvl_settings_default(&s);
    s.tol_hz = INFINITY;
    EXPECT_EQ(kvl_decode(d.h, x.data(), 20000, FS, &s, spots, 4), -1);
    kvl_hit hits[4];
    EXPECT_EQ(kvl_keyed(x.data(), 20000, FS, &s, 3.0, 6.0, hits, 4), -1);
}

// A recording of one rendered frame with seeded noise at snr_db in 2500 Hz.
std::vector<float> rendered(int protocol, const char *call, const char *loc, double start,
                            double seconds, double freq, double snr_db, unsigned seed) {
    const int n = (int)(seconds * FS);
    std::vector<float> x(n, 0.0f);
    kvl_tx_settings ts;
    kvl_tx_settings_default(&ts);
    ts.sample_rate = FS;
    ts.tone_hz = freq;
    kvl_tx_step st[2] = {};
    st[0].kind = KVL_TX_PAUSE;
    st[0].duration_s = start;
    st[1].kind = KVL_TX_FRAME;
    st[1].protocol = protocol;
    std::snprintf(st[1].call, sizeof st[1].call, "%s", call);
    std::snprintf(st[1].locator, sizeof st[1].locator, "%s", loc);
    kvtx_state *tx = kvl_tx_create();
    if (kvl_tx_start(tx, &ts, st, 2) == 0) kvl_tx_render(tx, x.data(), n);
    kvl_tx_destroy(tx);
    // Frame-average power of a frame keyed ON for about half its chips.
    const double p_avg = ts.level * ts.level / 2 * 0.5;
    const double sigma = std::sqrt(p_avg / std::pow(10.0, snr_db / 10) / (2500.0 / (FS / 2.0)));
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    for (float &v : x) v += (float)g(rng);
    return x;
}

// The keyed-carrier test looks only at the newest window_s + 0.256 seconds.
TEST(LibKeyed, LooksAtTheNewestSecondsOnly) {
    const unsigned seed = 31;
    std::vector<float> x = rendered(1, "K1ABC", "", 0.5, 50.0, 1500.0, -3.0, seed);
    kvl_settings s;
    kvl_settings_default(&s);
    kvl_hit hits[4];
    // The frame ends at 31.1 s: a block that ends 12 s later holds no keying in
    // its newest 10.256 s, one that ends at 30 s does.
    const int late_end = (int)(43.5 * FS), early_end = 30 * FS;
    EXPECT_EQ(kvl_keyed(x.data(), late_end, FS, &s, 10.0, 6.0, hits, 4), 0) << "seed " << seed;
    int k = kvl_keyed(x.data(), early_end, FS, &s, 10.0, 6.0, hits, 4);
    ASSERT_GE(k, 1) << "seed " << seed;
    EXPECT_NEAR(hits[0].freq_hz, 1500.0, 4.0);
}

// Frames whose estimated end lies outside the END window are not reported,
// even when the search finds them from a candidate inside the window.
TEST(LibDecode, EndWindowIsKept) {
    const unsigned seed = 5;
    // An OPERA frame from 2.0 s to 32.592 s.
    std::vector<float> x = rendered(1, "K1ABC", "", 2.0, 40.0, 1500.0, -10.0, seed);
    Decoder d;
    kvl_settings s;
    kvl_settings_default(&s);
    s.tol_hz = 50.0;
    kvl_spot spots[8];
    ASSERT_EQ(kvl_decode(d.h, x.data(), (int)x.size(), FS, &s, spots, 8), 1) << "seed " << seed;
    EXPECT_NEAR(spots[0].end_s, 32.592, 0.05);
    struct Case {
        double lo, hi;
        int spots;
    } cases[] = {{32.0, 33.0, 1}, {32.7, 40.0, 0}, {33.0, 40.0, 0}, {20.0, 32.4, 0}, {20.0, -1.0, 1}};
    for (const Case &c : cases) {
        s.end_min_s = c.lo;
        s.end_max_s = c.hi;
        int n = kvl_decode(d.h, x.data(), (int)x.size(), FS, &s, spots, 8);
        EXPECT_EQ(n, c.spots) << "window " << c.lo << " " << c.hi << " seed " << seed;
        for (int i = 0; i < n; i++) {
            EXPECT_GE(spots[i].end_s, c.lo);
            if (c.hi >= 0) {
                EXPECT_LE(spots[i].end_s, c.hi);
            }
        }
    }
}

// A non-finite sample is decoded as zero and counted in the handle's text:
// the beacon of the block is found as without it.
TEST(LibDecode, NonFiniteSamplesAreDecodedAsZero) {
    const unsigned seed = 11;
    const std::vector<float> clean = rendered(1, "K1ABC", "", 2.0, 36.0, 1500.0, -15.0, seed);
    Decoder d;
    kvl_settings s;
    kvl_settings_default(&s);
    kvl_spot want[8], got[8];
    ASSERT_EQ(kvl_decode(d.h, clean.data(), (int)clean.size(), FS, &s, want, 8), 1)
        << "seed " << seed;
    EXPECT_STREQ(kvl_last_error(d.h), "");
    struct Case {
        const char *name;
        std::vector<int> at;
        float value;
        const char *text;
    } cases[] = {
        {"one NaN", {200000}, NAN, "1 non-finite sample treated as zero"},
        {"one +inf", {12345}, INFINITY, "1 non-finite sample treated as zero"},
        {"three -inf", {0, 100000, 431999}, -INFINITY, "3 non-finite samples treated as zero"},
    };
    for (const Case &c : cases) {
        std::vector<float> x = clean;
        for (int i : c.at) x[i] = c.value;
        ASSERT_EQ(kvl_decode(d.h, x.data(), (int)x.size(), FS, &s, got, 8), 1) << c.name;
        EXPECT_STREQ(got[0].call, "K1ABC") << c.name;
        EXPECT_NEAR(got[0].dt_s, want[0].dt_s, 0.02) << c.name;
        EXPECT_NEAR(got[0].snr_db, want[0].snr_db, 0.5) << c.name;
        EXPECT_STREQ(kvl_last_error(d.h), c.text) << c.name;
    }
    // The next clean decode has no note.
    ASSERT_EQ(kvl_decode(d.h, clean.data(), (int)clean.size(), FS, &s, got, 8), 1);
    EXPECT_STREQ(kvl_last_error(d.h), "");
}

// Spots found but not returned are counted in the handle's text: a block with
// two beacons decoded into room for one.
TEST(LibDecode, SpotsNotReturnedAreCounted) {
    const unsigned seed = 17;
    std::vector<float> x = rendered(1, "K1ABC", "", 2.0, 36.0, 1450.0, -10.0, seed);
    const std::vector<float> y = rendered(1, "G4XYZ", "", 3.0, 36.0, 1550.0, -10.0, seed + 1);
    for (size_t i = 0; i < x.size(); i++) x[i] += y[i];
    Decoder d;
    kvl_settings s;
    kvl_settings_default(&s);
    kvl_spot spots[4];
    ASSERT_EQ(kvl_decode(d.h, x.data(), (int)x.size(), FS, &s, spots, 4), 2) << "seed " << seed;
    EXPECT_STREQ(kvl_last_error(d.h), "");
    ASSERT_EQ(kvl_decode(d.h, x.data(), (int)x.size(), FS, &s, spots, 1), 1);
    EXPECT_STREQ(spots[0].call, "K1ABC");  // the earlier frame
    EXPECT_STREQ(kvl_last_error(d.h), "1 spot not returned");
    EXPECT_EQ(kvl_decode(d.h, x.data(), (int)x.size(), FS, &s, nullptr, 0), 0);
    EXPECT_STREQ(kvl_last_error(d.h), "2 spots not returned");
}

#if !KAVEL_WITH_AUDIO
// Without sound-card support the audio family is there and says why nothing starts.
TEST(LibNoAudio, FamilyFailsWithAClearText) {
    const char *text = "no sound-card support in this build (built without PortAudio)";
    EXPECT_EQ(kvl_audio_available(), 0);
    EXPECT_EQ(kvl_audio_device_count(), 0);
    kvl_audio_device info;
    EXPECT_EQ(kvl_audio_device_info(0, &info), -1);
    kva_audio *a = kvl_audio_create();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(kvl_audio_last_error(a), "");
    EXPECT_EQ(kvl_audio_start_input(a, KVL_AUDIO_NONE, 48000, 1.0), -1);
    EXPECT_STREQ(kvl_audio_last_error(a), text);
    float x[4] = {};
    EXPECT_EQ(kvl_audio_push(a, x, 4, 1), -1);
    EXPECT_EQ(kvl_audio_last(a, x, 4), 0);
    kvl_audio_stats st;
    kvl_audio_input_stats(a, &st);
    EXPECT_EQ(st.peak_dbfs, -120.0);
    EXPECT_EQ(st.sample_rate, 0);
    kvtx_state *tx = kvl_tx_create();
    EXPECT_EQ(kvl_audio_start_output_at(a, KVL_AUDIO_DEFAULT, tx, 0.0), -1);
    EXPECT_STREQ(kvl_audio_last_error(a), text);
    EXPECT_EQ(kvl_audio_output_active(a), 0);
    EXPECT_EQ(kvl_audio_output_started(a), 0.0);
    kvl_audio_stop_output(a);
    kvl_audio_stop_input(a);
    kvl_audio_destroy(a);
    kvl_tx_destroy(tx);
    EXPECT_STREQ(kvl_audio_last_error(nullptr), "no audio");
}
#endif

}  // namespace
