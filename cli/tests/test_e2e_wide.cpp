// End-to-end tests of wideband decoding: an SSB channel with beacons from 300 to
// 2700 Hz, and a 100 kHz I/Q capture with ten beacons of mixed protocols and a
// steady carrier; kavelsim makes the recordings, kaveld scans and decodes them.
#include "cli/tests/e2e_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The frequencies the scan handed to the tiles ("--- tile i/H: F Hz" lines).
std::vector<double> tile_freqs(const std::string &diag) {
    std::vector<double> f;
    std::istringstream lines(diag);
    std::string line;
    while (std::getline(lines, line)) {
        int i, h;
        double hz;
        if (std::sscanf(line.c_str(), "--- tile %d/%d: %lf Hz", &i, &h, &hz) == 3) f.push_back(hz);
    }
    return f;
}

// A whole SSB channel: -t 1200 around 1500 Hz covers 300 to 2700 Hz.
TEST_F(E2E, SsbChannelWithBeaconsAcrossTheBand) {
    const Frame fr[] = {
        {"opera", "K1ABC", "", 3.0, 330.0, -15.0, 0.0},
        {"kvs", "G4XYZ", "", 7.5, 870.0, -15.0, 0.0},
        {"opera", "DL2QRP", "", 11.2, 1460.0, -17.0, 0.0},
        {"kvl", "F5ABC", "JN18DU", 1.4, 2050.0, -15.0, 0.0},
        {"opera", "VK3XY", "", 9.9, 2670.0, -15.0, 0.0},
    };
    std::string args;
    for (const Frame &f : fr) args += f.arg() + " ";
    const std::string file = path("ssb.wav");
    simulate(args + "-n 50 -s 41", file);
    Result r = decode("-t 1200", file);
    ASSERT_EQ(r.status, 0) << listing(r);
    EXPECT_EQ(r.spots.size(), 5u) << listing(r);
    for (const Frame &f : fr) expect_frame(r, f, 0.128, 1.5);
    EXPECT_NE(r.diag.find("Baseband: 250 Hz around "), std::string::npos);
}

// A 100 kHz I/Q capture: ten beacons of the three protocols over the whole band,
// some weak, and a strong steady carrier that the scan must pass over.
TEST_F(E2E, WideIqCaptureWithTenBeaconsAndACarrier) {
    const int seconds = KAVEL_E2E_LIGHT ? 50 : 150;
    std::mt19937 draw(777);
    auto start = [&](double frame_s) {
        return std::uniform_real_distribution<double>(-3.0, seconds - frame_s - 0.5)(draw);
    };
    std::vector<Frame> fr = {
        {"opera", "K1ABC", "", 0, -46500.0, -14.0, 0.0},
        {"kvs", "G4XYZ", "", 0, -35210.0, -19.0, 0.0},
        {"kvl", "DL2QRP", "JO62QM", 0, -24800.0, -14.0, 0.0},
        {"opera", "VK3XY", "", 0, -13333.0, -20.0, 0.0},
        {"kvs", "JA1QRP", "", 0, -2100.0, -14.0, 0.0},
        {"opera", "W9ABC", "", 0, 4750.0, -14.0, 0.0},
        {"kvl", "PY2XY", "GG66", 0, 15020.0, -19.0, 0.0},
        {"opera", "ZS6ABC", "", 0, 26400.0, -14.0, 0.0},
        {"kvs", "OH2QRP", "", 0, 37777.0, -14.0, 0.0},
        {"opera", "EA8XY", "", 0, 48200.0, -19.0, 0.0},
    };
    for (Frame &f : fr) f.start = start((f.proto == "kvl" ? 321 : 239) * 0.128);
    const double carrier = 9000.0;
    std::string args;
    for (const Frame &f : fr) args += f.arg() + " ";
    args += "-C " + fmt("%.1f", carrier) + "@10";
    const std::string file = path("wide_iq.wav");
    simulate(args + " -i -r 100000 -n " + std::to_string(seconds) + " -s 43", file);
    Result r = decode("-i -t 50000 -S 40", file);
    ASSERT_EQ(r.status, 0) << listing(r);
    EXPECT_EQ(r.spots.size(), fr.size()) << listing(r);
    for (const Frame &f : fr) expect_frame(r, f, 0.128, 2.0);
    for (double hz : tile_freqs(r.diag)) EXPECT_GT(std::fabs(hz - carrier), 30.0) << hz;
    for (const Spot &s : r.spots) EXPECT_GT(std::fabs(s.df - carrier), 30.0) << s.call;
}

// Noise alone, over the wide band: no spot.
TEST_F(E2E, WideNoiseAloneGivesNoSpot) {
    const int seconds = KAVEL_E2E_LIGHT ? 40 : 120;
    const std::string file = path("wide_noise.wav");
    simulate("-i -r 100000 -n " + std::to_string(seconds) + " -s 44", file);
    // An absurd number of scan frequencies costs no more than the band can yield.
    Result r = decode("-i -t 50000 -S 999999999", file);
    EXPECT_EQ(r.status, 1) << listing(r);
    EXPECT_TRUE(r.spots.empty()) << listing(r);

    const std::string ssb = path("ssb_noise.wav");
    simulate("-n 120 -s 45", ssb);
    r = decode("-t 1200", ssb);
    EXPECT_EQ(r.status, 1) << listing(r);
    EXPECT_TRUE(r.spots.empty()) << listing(r);
}

}  // namespace
