// End to end, the coherent stage of the deep search: kavelsim recordings of a
// phase-stable frame below the matched filter's reach, of a frame whose carrier
// phase walks (coherence shorter than the frame), and of noise with a full list
// of known callsigns, decoded by kaveld with the stage on and off.
#include "cli/tests/e2e_support.h"

#include <fstream>

namespace {

const std::string KNOWN = "-c G0AAA,K1ABC,DL9ZZ,F6XYZ,JA1AAA,VK3ABC,W1AW,ON4KST,PA0QRP,SM6XYZ";

// -31 dB, 45 s: found with the stage on (marked deep, at its start and carrier),
// by nothing without it (the default).
TEST_F(E2E, CoherentStageFindsAPhaseStableCallBelowTheMatchedFilter) {
    const unsigned seeds[] = {51, 52};
    const int count = KAVEL_E2E_LIGHT ? 1 : 2;
    for (int i = 0; i < count; i++) {
        Frame f{"opera", "K1ABC", "", 3.7 + 4.4 * i, 1500.0 + 83.3 - 141.7 * i, -31.0, 0.0};
        SCOPED_TRACE("seed " + std::to_string(seeds[i]) + ", " + f.arg());
        const std::string file = path("coh.wav");
        simulate(f.arg() + " -n 45 -s " + std::to_string(seeds[i]), file);
        Result on = decode(KNOWN + " --coherent on", file);
        ASSERT_EQ(on.status, 0) << listing(on);
        EXPECT_EQ(on.spots.size(), 1u) << listing(on);
        expect_frame(on, f, 0.128, 3.0, true, 0.1);
        EXPECT_NE(on.diag.find("Coherent search: "), std::string::npos);
        Result off = decode(KNOWN, file);
        EXPECT_EQ(off.status, 1) << listing(off);
        EXPECT_EQ(off.diag.find("Coherent search: "), std::string::npos);
    }
}

// A carrier whose phase walks with a coherence time of 2 s (kavelsim -P 2) at
// -24 dB, within the matched filter's reach: the same spots with the stage on.
TEST_F(E2E, CoherentStageKeepsTheSpotOfAShortCoherenceBeacon) {
    Frame f{"opera", "K1ABC", "", 6.2, 1437.5, -24.0, 0.0};
    const std::string file = path("walk.wav");
    simulate(f.arg() + " -P 2 -n 45 -s 61", file);
    Result off = decode(KNOWN, file);
    Result on = decode(KNOWN + " --coherent on", file);
    ASSERT_NE(find(off, "K1ABC"), nullptr) << listing(off);
    EXPECT_EQ(listing(on), listing(off));
}

// Noise with 256 known callsigns: nothing, though the stage sums thousands of places.
TEST_F(E2E, CoherentStageInNoiseWithManyKnownCallsGivesNothing) {
    const std::string list = path("calls.txt");
    {
        std::ofstream o(list);
        const char *pre[] = {"K", "W", "G", "F", "DL", "PA", "ON", "VK"};
        for (int i = 0; i < 256; i++)
            o << pre[i % 8] << (i / 8) % 10 << (char)('A' + i % 26) << (char)('A' + (i / 26) % 26)
              << (char)('B' + i % 7) << "\n";
    }
    const std::string file = path("noise.wav");
    simulate("-n 120 -s 71", file);
    Result r = decode("-c " + list + " --coherent on", file);
    EXPECT_EQ(r.status, 1) << listing(r);
    EXPECT_TRUE(r.spots.empty()) << listing(r);
    EXPECT_NE(r.diag.find("Deep search: 256 known callsign(s)"), std::string::npos) << r.diag;
    EXPECT_NE(r.diag.find("Coherent search: "), std::string::npos);
}

}  // namespace
