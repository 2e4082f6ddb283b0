// End-to-end tests of narrowband decoding: recordings made by kavelsim, decoded by
// kaveld, spot lines and the refined values of the diagnostics compared with what
// was simulated (start, carrier, SNR), for OPERA and KAVEL frames, audio and I/Q.
#include "cli/tests/e2e_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Single {
    const char *what;
    const char *proto, *call, *loc;
    const char *mode;  // kavelsim and kaveld -m
    double chip;
    int rate;
    bool iq;
    double seconds;
    double snr;
    double start;      // NaN: drawn at random inside the recording
    double freq_off;   // NaN: drawn at random inside the +-200 Hz band
    double drift;      // Hz/min
    double snr_tol;    // 0: SNR not checked (weak frames)
};

const double RND = std::nan("");

// One beacon per recording: strong and weak, random starts and carriers, a frame
// begun before the recording, drift at the automatic limit, a slower sub-mode,
// 8000 Hz audio and I/Q captures.
TEST_F(E2E, SingleBeaconsAreDecodedWhereTheyWereSent) {
    const Single cases[] = {
        {"strong Op05", "opera", "K1ABC", "", "05", 0.128, 12000, false, 60, -10, RND, RND, 0, 1.5},
        {"weak Op05", "opera", "W9XYZ", "", "05", 0.128, 12000, false, 60, -20, RND, RND, 0, 0},
        {"moderate Op05 at 8000 Hz", "opera", "G4ABC", "", "05", 0.128, 8000, false, 50, -15, RND,
         RND, 0, 1.5},
        {"frame begun 4 s before the recording", "opera", "DL1AA", "", "05", 0.128, 12000, false, 40,
         -12, -4.0, 37.0, 0, 1.5},
        {"band edge", "opera", "VK2XY", "", "05", 0.128, 12000, false, 45, -12, 6.0, 196.0, 0, 1.5},
        {"drift 7 Hz/min", "opera", "JA1QRP", "", "05", 0.128, 12000, false, 50, -12, RND, RND, 7.0,
         1.5},
        {"negative drift", "opera", "F5XYZ", "", "05", 0.128, 12000, false, 50, -12, RND, RND, -7.0,
         1.5},
        {"Op1", "opera", "ON4ABC", "", "1", 0.256, 12000, false, 80, -15, RND, RND, 0, 1.5},
        {"Op1 drifting 1.8 Hz/min", "opera", "OH2XX", "", "1", 0.256, 8000, false, 80, -14, RND, RND,
         1.8, 1.5},
        {"I/Q Op05", "opera", "PA3ABC", "", "05", 0.128, 12000, true, 50, -15, RND, RND, 0, 1.5},
        {"KAVEL S", "kvs", "SM5XYZ", "", "05", 0.128, 12000, false, 50, -15, RND, RND, 0, 1.5},
        {"KAVEL L", "kvl", "EA3QRP", "JN11CK", "05", 0.128, 12000, false, 60, -15, RND, RND, 0, 1.5},
        {"KAVEL L I/Q at 8000 Hz, RF64", "kvl", "I2ABC", "JN45", "05", 0.128, 8000, true, 60, -15, RND,
         RND, 0, 1.5},
    };
    std::mt19937 rng(20240611);
    int index = 0;
    for (const Single &c : cases) {
        if (KAVEL_E2E_LIGHT && (index++ % 3) != 0) continue;
        const unsigned seed = rng() % 100000 + 1;
        std::mt19937 draw(seed);
        const double frame_s = (std::string(c.proto) == "kvl" ? 321 : 239) * c.chip;
        Frame f;
        f.proto = c.proto;
        f.call = c.call;
        f.loc = c.loc;
        f.snr = c.snr;
        f.drift = c.drift;
        f.start = std::isnan(c.start)
                      ? std::uniform_real_distribution<double>(0.0, c.seconds - frame_s - 0.5)(draw)
                      : c.start;
        const double off = std::isnan(c.freq_off)
                               ? std::uniform_real_distribution<double>(-190.0, 190.0)(draw)
                               : c.freq_off;
        const double centre = c.iq ? -300.0 : 1500.0;
        f.freq = centre + off;
        SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed) + ", " + f.arg());
        const std::string file = path("single.wav");
        simulate(f.arg() + " -m " + c.mode + " -r " + std::to_string(c.rate) + " -n " +
                     fmt("%g", c.seconds) + " -s " + std::to_string(seed) + (c.iq ? " -i" : "") +
                     (std::strstr(c.what, "RF64") ? " -6" : ""),
                 file);
        std::string args = std::string("-m ") + c.mode;
        if (c.iq) args += " -i -f -300";
        Result r = decode(args, file);
        ASSERT_EQ(r.status, 0) << listing(r);
        EXPECT_EQ(r.spots.size(), 1u) << listing(r);
        expect_frame(r, f, c.chip, c.snr_tol);
        if (c.iq) {
            const Spot *s = find(r, f.call);
            ASSERT_NE(s, nullptr);
            EXPECT_NEAR(s->df, s->f, 0.051);  // signed offset printed to 0.1 Hz
        }
    }
}

// Noise alone, several minutes and several seeds: no spot of any protocol.
TEST_F(E2E, NoiseAloneGivesNoSpot) {
    const unsigned seeds[] = {101, 202, 303};
    const int count = KAVEL_E2E_LIGHT ? 1 : 3;
    const int seconds = KAVEL_E2E_LIGHT ? 120 : 300;
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE("seed " + std::to_string(seeds[i]));
        const std::string file = path("noise.wav");
        simulate("-n " + std::to_string(seconds) + " -s " + std::to_string(seeds[i]), file);
        Result r = decode("", file);
        EXPECT_EQ(r.status, 1) << listing(r);
        EXPECT_TRUE(r.spots.empty()) << listing(r);
    }
    // The same for an I/Q capture.
    const std::string file = path("noise_iq.wav");
    simulate("-i -n 120 -s 404", file);
    Result r = decode("-i", file);
    EXPECT_EQ(r.status, 1) << listing(r);
    EXPECT_TRUE(r.spots.empty()) << listing(r);
}

// Two OPERA beacons overlapping in time at different frequencies.
TEST_F(E2E, TwoOverlappingBeaconsBothDecode) {
    Frame a{"opera", "K1ABC", "", 4.3, 1420.0, -14.0, 0.0};
    Frame b{"opera", "G3XYZ", "", 11.7, 1590.0, -16.0, 0.0};
    const std::string file = path("two.wav");
    simulate(a.arg() + " " + b.arg() + " -n 50 -s 17", file);
    Result r = decode("", file);
    ASSERT_EQ(r.status, 0) << listing(r);
    EXPECT_EQ(r.spots.size(), 2u) << listing(r);
    expect_frame(r, a, 0.128, 1.5);
    expect_frame(r, b, 0.128, 1.5);
    // Sorted by start.
    ASSERT_EQ(r.spots.size(), 2u);
    EXPECT_EQ(r.spots[0].call, "K1ABC");
}

// KAVEL S, KAVEL L and OPERA frames overlapping in time at different frequencies.
TEST_F(E2E, ThreeProtocolsOverlappingInTime) {
    const Frame fr[] = {
        {"opera", "ZL1ABC", "", 8.0, 1350.0, -14.0, 0.0},
        {"kvs", "KH6XY", "", 3.5, 1470.0, -14.0, 0.0},
        {"kvl", "VE3QRP", "FN03HR", 1.2, 1620.0, -14.0, 0.0},
    };
    std::string args;
    for (const Frame &f : fr) args += f.arg() + " ";
    const std::string file = path("three.wav");
    simulate(args + "-n 50 -s 23", file);
    Result r = decode("", file);
    ASSERT_EQ(r.status, 0) << listing(r);
    EXPECT_EQ(r.spots.size(), 3u) << listing(r);
    for (const Frame &f : fr) expect_frame(r, f, 0.128, 1.5);
    // The protocol set limits what is reported.
    r = decode("-p kvl", file);
    ASSERT_EQ(r.spots.size(), 1u) << listing(r);
    EXPECT_EQ(r.spots[0].call, "VE3QRP");
    EXPECT_EQ(r.spots[0].loc, "FN03HR");
}

// The deep search with known callsigns reports a beacon below the blind threshold
// with " *"; without the callsign in -c (or with -N) nothing is reported.
TEST_F(E2E, DeepSearchFindsAKnownCallBelowTheBlindThreshold) {
    const std::string known = "-c G0AAA,K1ABC,DL9ZZ,F6XYZ,JA1AAA,VK3ABC,W1AW,ON4KST,PA0QRP,SM6XYZ";
    const unsigned seeds[] = {31, 32};
    const int count = KAVEL_E2E_LIGHT ? 1 : 2;
    for (int i = 0; i < count; i++) {
        Frame f{"opera", "K1ABC", "", 5.0 + 3.1 * i, 1500.0 - 60.0 + 95.0 * i, -25.0, 0.0};
        SCOPED_TRACE("seed " + std::to_string(seeds[i]) + ", " + f.arg());
        const std::string file = path("deep.wav");
        simulate(f.arg() + " -n 45 -s " + std::to_string(seeds[i]), file);
        Result blind = decode("", file);
        EXPECT_EQ(blind.status, 1) << listing(blind);
        EXPECT_TRUE(blind.spots.empty()) << listing(blind);
        Result deep = decode(known, file);
        ASSERT_EQ(deep.status, 0) << listing(deep);
        EXPECT_EQ(deep.spots.size(), 1u) << listing(deep);
        // Far below the blind threshold the carrier is found to about a tenth of a bin.
        expect_frame(deep, f, 0.128, 2.0, true, 1.2);
        Result off = decode(known + " -N", file);
        EXPECT_EQ(off.status, 1) << listing(off);
        Result other = decode("-c G0AAA,DL9ZZ,F6XYZ", file);
        EXPECT_EQ(other.status, 1) << listing(other);
    }
}

}  // namespace
