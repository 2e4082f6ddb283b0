// Noise blanker: every burst taken out, nothing of noise or of a strong keyed
// carrier, and the chips of a weak beacon hit by bursts measured again as if
// the bursts had not been there.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/kvblank.h"
#include "core/kvsync.h"
#include "core/tests/band_fixture.h"

namespace {

constexpr int COUNT = 20000; // 40 s at 500 Hz

struct burst {
    int at, len;
    double power; // per sample, noise units
};

// Bursts of 2 .. 10 samples (4 .. 20 ms), 10 .. 35 dB above the noise, about two a second.
std::vector<burst> random_bursts(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<burst> b;
    for (int at = 100; at < COUNT - 100; at += 150 + (int)(rng() % 200))
        b.push_back({at, 2 + (int)(rng() % 9), std::pow(10.0, (10 + (int)(rng() % 26)) / 10.0)});
    return b;
}

void add_bursts(band::samples &s, const std::vector<burst> &bursts, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, std::sqrt(0.5));
    for (const burst &b : bursts)
        for (int j = b.at; j < b.at + b.len; j++)
            s.x[(size_t)j] += std::sqrt(b.power) * std::complex<double>(nd(rng), nd(rng));
}

bool zero(const kv_baseband &bb, int j) { return bb.samples[j][0] == 0 && bb.samples[j][1] == 0; }

TEST(Blanker, LeavesNoiseAndKeyedCarriersAlone) {
    struct tcase {
        const char *name;
        double level; // keyed carrier's cell level while ON (0: noise only)
    };
    // 6400 in a cell is 100 times the noise power per sample.
    const tcase cases[] = {{"noise", 0}, {"weak beacon", 8}, {"strong beacon", 6400}};
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        band::samples s = band::noise(COUNT, 21);
        if (t.level > 0) band::add_keyed(s, 30.0, t.level, 300, band::random_chips(300, 5));
        kv_baseband bb = band::baseband(s);
        kv_blank_stats st{};
        ASSERT_EQ(kv_blank_noise(&bb, band::L, &st), 0);
        EXPECT_LE(st.samples, COUNT / 500);
    }
}

// A strong keyed tone on the recording itself (a station hearing its own
// transmitter): at 48 kHz a 1500 Hz tone repeats every 32 samples, so a stretch's
// level read at a fixed step of 16 samples sees one phase only, for a sine its
// zero crossings, and every ON chip stood far above that level.
TEST(Blanker, LeavesAStrongToneAloneWhateverItsPeriod) {
    struct tcase {
        const char *name;
        double hz, phase;
    };
    const tcase cases[] = {{"1500 Hz sine", 1500.0, 0.0},
                           {"1500 Hz cosine", 1500.0, M_PI / 2},
                           {"1234.5 Hz", 1234.5, 0.3}};
    const double rate = 48000.0, chip = 0.128;
    const std::vector<unsigned char> chips = band::random_chips(120, 9);
    const int per_chip = (int)(chip * rate), n = per_chip * 130;
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        std::mt19937 rng(3);
        std::normal_distribution<double> nd(0.0, 0.01); // tone +37 dB in 2500 Hz
        std::vector<double> x((size_t)n);
        for (int i = 0; i < n; i++) {
            const int c = i / per_chip - 5;
            const bool on = c >= 0 && c < (int)chips.size() && chips[(size_t)c];
            x[(size_t)i] = (on ? 0.3 * std::sin(2 * M_PI * t.hz * i / rate + t.phase) : 0.0) + nd(rng);
        }
        kv_blank_stats st{};
        ASSERT_EQ(kv_blank_samples(x.data(), nullptr, n, rate, chip, &st, nullptr), 0);
        EXPECT_LE(st.samples, n / 500);
    }
}

TEST(Blanker, TakesOutEveryBurstAndRestoresTheChips) {
    const std::vector<unsigned char> chips = band::random_chips(239, 12);
    const int start = 1500;
    band::samples clean = band::noise(COUNT, 22);
    band::add_keyed(clean, 20.0, 6.0, start, chips);          // weak beacon
    band::add_keyed(clean, -90.0, 64.0, 0, band::random_chips(310, 6)); // strong one, -7 dB
    band::samples hit = clean;
    const std::vector<burst> bursts = random_bursts(4);
    add_bursts(hit, bursts, 5);

    kv_baseband a = band::baseband(clean), b = band::baseband(hit);
    std::vector<float> ea(239), eb(239);
    auto rms_diff = [&]() {
        kv_chip_energies(&a, band::L, 239, start, 20.0, 0.0, ea.data());
        kv_chip_energies(&b, band::L, 239, start, 20.0, 0.0, eb.data());
        double d = 0;
        for (int i = 0; i < 239; i++) d += (eb[i] - ea[i]) * (eb[i] - ea[i]);
        return std::sqrt(d / 239) / band::L;
    };
    EXPECT_GT(rms_diff(), 3.0) << "the fixture must show the bursts' harm";

    kv_blank_stats st{};
    ASSERT_EQ(kv_blank_noise(&b, band::L, &st), 0);
    double energy = 0, left = 0; // of the bursts, in noise units
    int64_t in_bursts = 0;
    for (const burst &u : bursts)
        for (int j = u.at; j < u.at + u.len; j++, in_bursts++) {
            energy += u.power;
            if (!zero(b, j)) left += u.power;
        }
    EXPECT_LT(left, 0.02 * energy) << "only short bursts barely above the noise may stay";
    EXPECT_GE(st.bursts, (int)bursts.size() * 9 / 10); // neighbours may merge
    EXPECT_LE(st.bursts, (int)bursts.size());
    EXPECT_LT(st.samples, 4 * in_bursts) << "a guard about each burst, not more";
    // Blanked stretches lower a chip's energy a little (a third of the harm left
    // by the bursts); the bursts' energy is gone.
    EXPECT_LT(rms_diff(), 1.5);
}

TEST(Blanker, BadArguments) {
    kv_blank_stats st{7, 7};
    EXPECT_EQ(kv_blank_noise(nullptr, 64, &st), -1);
    EXPECT_EQ(st.bursts, 0);
    kv_baseband bb = band::baseband(band::noise(100, 1));
    EXPECT_EQ(kv_blank_noise(&bb, 2, &st), -1);
    kv_baseband empty;
    empty.rate = 500;
    EXPECT_EQ(kv_blank_noise(&empty, 64, &st), 0);
    // Shorter than one stretch, and not a number among the samples.
    kv_baseband tiny = band::baseband(band::noise(3, 2));
    EXPECT_EQ(kv_blank_noise(&tiny, 64, nullptr), 0);
    bb.samples[50][0] = NAN;
    EXPECT_EQ(kv_blank_noise(&bb, 64, &st), 0);
    EXPECT_TRUE(zero(bb, 50)) << "a sample that is not a number is blanked";
}

} // namespace
