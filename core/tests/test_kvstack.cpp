// Stacking of repeated frames, for known callsigns and blind: a beacon repeated
// on its period below the single-frame limit decodes only with stacking, one spot
// per frame at its own start and none in the slots it left empty; a single frame
// decodes as without stacking; noise with a full list of known callsigns gives
// nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvcdeep.h"
#include "core/kvparams.h"
#include "core/kvpipe.h"
#include "core/kvstack.h"
#include "core/tests/test_signal.h"

namespace {

const char *const CALLS[] = {"K1ABC", "G4XYZ", "DL1QRP", "VK2TQ"};

std::string describe(const kv_spot *s, int n) {
    std::string r;
    char line[160];
    for (int i = 0; i < n; i++) {
        std::snprintf(line, sizeof line, "[%s dt=%.2f df=%.2f snr=%.1f z=%.1f deep=%d] ", s[i].call,
                      s[i].dt, s[i].df, s[i].snr, s[i].z, s[i].deep);
        r += line;
    }
    return r;
}

// Parameters of a narrow search around 1500 Hz with the known callsigns given.
kv_params narrow(const kvc_known *known, int count, int stack, std::vector<double> periods) {
    kv_params p;
    kv_params_default(&p);
    p.tol = 20.0;
    p.known = known;
    p.known_count = count;
    p.stack = stack;
    p.stack_period_count = (int)periods.size();
    for (size_t i = 0; i < periods.size(); i++) p.stack_periods[i] = periods[i];
    return p;
}

TEST(StackKnown, RepeatedFramesBelowTheSingleFrameLimit) {
    std::vector<kvc_known> known(4);
    for (int i = 0; i < 4; i++) ASSERT_EQ(kvc_known_init(CALLS[i], &known[i]), 0);
    struct tcase {
        const char *what;
        std::vector<double> starts;  // frames of K1ABC
        double snr, seconds;
        int stack;
        std::vector<double> periods;
        std::vector<double> expect;  // frame starts reported
    };
    const std::vector<double> every35 = {3.2, 38.2, 73.2, 108.2, 143.2, 178.2, 213.2};
    const std::vector<double> every70 = {3.2, 73.2, 143.2, 213.2};
    const tcase cases[] = {
        {"seven frames every 35 s, stacked", every35, -29.0, 250, KV_STACK_KNOWN, {35}, every35},
        {"the same without stacking", every35, -29.0, 250, 0, {35}, {}},
        {"the same, periods 35 and 70 tried", every35, -29.0, 250, KV_STACK_KNOWN, {70, 35},
         every35},
        // Stacks of 35 s hold the empty slots between the frames: none is reported.
        {"four frames every 70 s, periods 35 and 70", every70, -28.0, 250, KV_STACK_KNOWN,
         {35, 70}, every70},
            };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<kvt_beacon> bs;
        for (double s : t.starts) bs.push_back({KV_PROTO_OPERA, "K1ABC", nullptr, s, 1503.0, t.snr});
        const std::vector<double> x = kvt_recording(t.seconds, bs, 21);
        const kv_params p = narrow(known.data(), 4, t.stack, t.periods);
        kv_spot out[32];
        const int n = kv_decode_real(x.data(), (int)x.size(), KVT_FS, &p, out, 32);
        ASSERT_EQ(n, (int)t.expect.size()) << describe(out, std::max(n, 0));
        for (int i = 0; i < n; i++) {
            EXPECT_STREQ(out[i].call, "K1ABC");
            EXPECT_NEAR(out[i].dt, t.expect[i], 0.1) << describe(out, n);
            EXPECT_NEAR(out[i].df, 1503.0, 2.0) << describe(out, n);
            EXPECT_EQ(out[i].deep, 1);
        }
    }
}

// Blind: the same frames without a known list, soft values combined over the
// stack; the empty slots of a beacon heard every other period stay empty.
TEST(StackBlind, RepeatedFramesBelowTheSingleFrameLimit) {
    struct tcase {
        const char *what;
        std::vector<double> starts;  // frames of G4XYZ
        double snr;
        int stack;
        std::vector<double> periods;
        size_t expect;
    };
    const std::vector<double> every35 = {3.2, 38.2, 73.2, 108.2, 143.2, 178.2, 213.2};
    const std::vector<double> every70 = {3.2, 73.2, 143.2, 213.2};
    const tcase cases[] = {
        {"seven frames every 35 s, stacked", every35, -26.5, KV_STACK_BLIND, {35}, 7},
        {"the same without stacking", every35, -26.5, 0, {35}, 0},
        {"four frames every 70 s, periods 35 and 70", every70, -26.0, KV_STACK_BLIND, {35, 70}, 4},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<kvt_beacon> bs;
        for (double s : t.starts) bs.push_back({KV_PROTO_OPERA, "G4XYZ", nullptr, s, 1497.0, t.snr});
        const std::vector<double> x = kvt_recording(250, bs, 31);
        const kv_params p = narrow(nullptr, 0, t.stack, t.periods);
        kv_spot out[32];
        const int n = kv_decode_real(x.data(), (int)x.size(), KVT_FS, &p, out, 32);
        ASSERT_EQ(n, (int)t.expect) << describe(out, std::max(n, 0));
        for (int i = 0; i < n; i++) {
            EXPECT_STREQ(out[i].call, "G4XYZ");
            EXPECT_NEAR(out[i].dt, t.starts[i], 0.1) << describe(out, n);
            EXPECT_NEAR(out[i].df, 1497.0, 2.0) << describe(out, n);
            EXPECT_EQ(out[i].deep, 0);
        }
    }
}

// A frame found alone is the same spot with every stage of stacking on or off:
// one the blind pass decodes, one only the deep search finds.
TEST(StackBoth, SingleFrameSpotUnchanged) {
    std::vector<kvc_known> known(4);
    for (int i = 0; i < 4; i++) ASSERT_EQ(kvc_known_init(CALLS[i], &known[i]), 0);
    for (double snr : {-20.0, -27.5}) {
        SCOPED_TRACE(snr);
        const std::vector<double> x =
            kvt_recording(120, {{KV_PROTO_OPERA, "G4XYZ", nullptr, 40.3, 1495.0, snr}}, 5);
        kv_spot a[8], b[8];
        const kv_params off = narrow(known.data(), 4, 0, {35});
        const kv_params on = narrow(known.data(), 4, KV_STACK_KNOWN | KV_STACK_BLIND, {35, 70});
        const int na = kv_decode_real(x.data(), (int)x.size(), KVT_FS, &off, a, 8);
        const int nb = kv_decode_real(x.data(), (int)x.size(), KVT_FS, &on, b, 8);
        ASSERT_EQ(na, 1) << describe(a, std::max(na, 0));
        ASSERT_EQ(nb, 1) << describe(b, std::max(nb, 0));
        EXPECT_EQ(a[0].deep, snr < -22 ? 1 : 0);
        EXPECT_STREQ(a[0].call, b[0].call);
        EXPECT_EQ(a[0].dt, b[0].dt);
        EXPECT_EQ(a[0].df, b[0].df);
        EXPECT_EQ(a[0].snr, b[0].snr);
        EXPECT_EQ(a[0].z, b[0].z);
        EXPECT_EQ(a[0].deep, b[0].deep);
    }
}

// Noise with 256 known callsigns and every period: no spot, and the searches
// each had their share of the false-alarm rate (a higher threshold than one
// search at the whole rate).
TEST(StackKnown, NoiseWithManyKnownCallsignsGivesNothing) {
    std::vector<kvc_known> known;
    char call[8];
    for (int i = 0; known.size() < 256; i++) {
        std::snprintf(call, sizeof call, "%c%d%c%c%c", "KWNG"[i % 4], i % 10, 'A' + i / 10 % 26,
                      'A' + i / 260 % 26, 'A' + i % 7);
        kvc_known k;
        if (kvc_known_init(call, &k) == 0) known.push_back(k);
    }
    const std::vector<double> x = kvt_recording(180, {}, 77);
    kv_params p =
        narrow(known.data(), (int)known.size(), KV_STACK_KNOWN | KV_STACK_BLIND, {35, 60, 120});
    kv_spot out[8];
    EXPECT_EQ(kv_decode_real(x.data(), (int)x.size(), KVT_FS, &p, out, 8), 0)
        << describe(out, 8);
}

} // namespace
