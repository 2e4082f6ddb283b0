// Steady carriers: found at their frequency and level, one report per carrier
// whatever its sidelobes, never a keyed beacon or noise; removed from the
// baseband so that a beacon one natural bin away keeps its chip energies.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/kvcarrier.h"
#include "core/kvsync.h"
#include "core/tests/band_fixture.h"

namespace {

constexpr double CHIP = 0.128;
constexpr int COUNT = 20000; // 40 s at 500 Hz

std::vector<kv_carrier> find(const band::samples &s) {
    kv_baseband bb = band::baseband(s);
    kv_spectrogram sg;
    EXPECT_EQ(kv_spectrogram_build(&bb, CHIP, 200.0, 0.0, &sg), 0);
    std::vector<kv_carrier> c(16);
    const int n = kv_find_carriers(&sg, 16, c.data());
    EXPECT_GE(n, 0);
    c.resize((size_t)std::max(n, 0));
    return c;
}

TEST(Carriers, FoundAtTheirFrequencyAndLevelOncePerCarrier) {
    struct tcase {
        double f, level; // Hz, cell level in noise units (+20 dB in 2500 Hz is about 32000)
    };
    const tcase cases[] = {{31.3, 12}, {-77.9, 100}, {140.2, 3000}, {-5.0, 32000}};
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.level);
        band::samples s = band::noise(COUNT, 7);
        band::add_tone(s, t.f, t.level);
        const std::vector<kv_carrier> c = find(s);
        ASSERT_EQ(c.size(), 1u) << "sidelobes must not count as carriers of their own";
        EXPECT_NEAR(c[0].df_hz, t.f, 0.5);
        EXPECT_GT(c[0].steadiness, 0.5);
        // Against the band's floor; the skirt of a very strong carrier raises even that.
        if (t.level <= 100)
            EXPECT_NEAR(10 * std::log10(c[0].level), 10 * std::log10(t.level), 1.5);
        else
            EXPECT_GT(10 * std::log10(c[0].level), 30.0);
    }
}

TEST(Carriers, KeyedBeaconsAndNoiseAreNotCarriers) {
    band::samples s = band::noise(COUNT, 8);
    EXPECT_TRUE(find(s).empty());
    // A strong beacon keyed through the whole recording, and a weak steady carrier.
    band::add_keyed(s, 60.0, 400.0, 0, band::random_chips(COUNT / band::L, 3));
    band::add_keyed(s, -100.0, 30.0, 0, band::random_chips(COUNT / band::L, 4));
    band::add_tone(s, -30.0, 2.0);
    EXPECT_TRUE(find(s).empty());
    band::add_tone(s, 120.0, 50.0);
    const std::vector<kv_carrier> c = find(s);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(c[0].df_hz, 120.0, 0.5);
}

// Chip energies of a beacon 8 Hz from a +20 dB carrier: ruined by the carrier's
// leakage until it is removed, then those of the same beacon without the carrier.
TEST(Carriers, RemovalLeavesABeaconOneBinAwayAsWithoutTheCarrier) {
    const std::vector<unsigned char> chips = band::random_chips(239, 11);
    const int start = 2000;
    band::samples clean = band::noise(COUNT, 9);
    band::add_keyed(clean, 40.0, 4.0, start, chips);
    band::samples loud = clean;
    band::add_tone(loud, 48.0, 32000.0);

    kv_baseband a = band::baseband(clean), b = band::baseband(loud);
    std::vector<float> ea(239), eb(239);
    auto rms_diff = [&](kv_baseband &bb) {
        kv_chip_energies(&a, band::L, 239, start, 40.0, 0.0, ea.data());
        kv_chip_energies(&bb, band::L, 239, start, 40.0, 0.0, eb.data());
        double d = 0;
        for (int i = 0; i < 239; i++) d += (eb[i] - ea[i]) * (eb[i] - ea[i]);
        return std::sqrt(d / 239) / band::L; // in noise units of one chip
    };
    EXPECT_GT(rms_diff(b), 5.0) << "the fixture must show the carrier's leakage";

    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&b, CHIP, 200.0, 0.0, &sg), 0);
    kv_carrier c[4];
    ASSERT_EQ(kv_find_carriers(&sg, 4, c), 1);
    ASSERT_EQ(kv_remove_carriers(&b, band::L, c, 1), 0);
    EXPECT_LT(rms_diff(b), 0.1);

    // Nothing steady is left: a second look finds no carrier.
    kv_spectrogram again;
    ASSERT_EQ(kv_spectrogram_build(&b, CHIP, 200.0, 0.0, &again), 0);
    EXPECT_EQ(kv_find_carriers(&again, 4, c), 0);
}

TEST(Carriers, BadArguments) {
    kv_carrier c[2];
    EXPECT_EQ(kv_find_carriers(nullptr, 2, c), -1);
    kv_spectrogram empty;
    EXPECT_EQ(kv_find_carriers(&empty, 2, c), -1);
    EXPECT_EQ(kv_remove_carriers(nullptr, 64, c, 1), -1);
    band::samples s = band::noise(1000, 1);
    kv_baseband bb = band::baseband(s);
    EXPECT_EQ(kv_remove_carriers(&bb, 0, c, 1), -1);
    EXPECT_EQ(kv_remove_carriers(&bb, 64, nullptr, 1), -1);
    EXPECT_EQ(kv_remove_carriers(&bb, 64, c, 0), 0);
    kv_baseband shortbb = band::baseband(band::noise(100, 2));
    c[0] = kv_carrier{10.0, 0, 100.0, 1.0};
    EXPECT_EQ(kv_remove_carriers(&shortbb, 64, c, 1), 0) << "shorter than two chips: left alone";
}

} // namespace
