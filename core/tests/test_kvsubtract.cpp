// Successive decoding: a decoded frame's footprint (its carrier and the frames
// overlapping it, narrower once it is subtracted), its subtraction from the
// baseband (a weak frame beside it is measured as if it were alone), the rules of
// the rounds (footprint and retry skips, sidelobes tried outside the budget), and
// decodes where the passes share one budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/kvmeasure.h"
#include "core/kvpipe.h"
#include "core/kvround.h"
#include "core/kvsubtract.h"
#include "core/tests/band_fixture.h"
#include "core/tests/test_signal.h"

namespace {

constexpr double CHIP = 0.128;

kv_frame_model model_at(double start_s, double df, int chips, bool subtracted) {
    kv_frame_model m{};
    m.start = (int32_t)std::lround(start_s * band::RATE);
    m.df_hz = df;
    m.chip_samples = band::L;
    m.chips = chips;
    m.level = 30;
    m.subtracted = subtracted;
    return m;
}

TEST(Footprint, CarrierAndOverlapNarrowerOnceSubtracted) {
    const double T = 239 * CHIP; // 30.592 s
    struct tcase {
        const char *what;
        bool subtracted;
        double t_s, df; // candidate
        bool in;
    };
    const tcase cases[] = {
        {"the frame itself", false, 10.0, 0.0, true},
        {"a sidelobe 20 chips later", false, 10.0 + 20 * CHIP, 0.5, true},
        {"just within 1.5 bins", false, 10.0, 11.6, true},
        {"beyond 1.5 bins", false, 10.0, 11.8, false},
        {"overlapping by 9 chips", false, 10.0 + T - 9 * CHIP, 0.0, true},
        {"overlapping by 7 chips", false, 10.0 - T + 7 * CHIP, 0.0, false},
        {"subtracted: the frame itself", true, 10.0, 1.0, true},
        {"subtracted: a frame 5 Hz off", true, 10.0, 5.0, false},
        {"subtracted: a frame 2.5 Hz off, within its bin", true, 10.0, 2.5, false},
        {"subtracted: overlapping by 9 chips", true, 10.0 + T - 9 * CHIP, 0.0, true},
        {"subtracted: overlapping by 7 chips", true, 10.0 + T - 7 * CHIP, 0.0, false},
    };
    for (const tcase &t : cases) {
        const kv_frame_model m = model_at(10.0, 0.0, 239, t.subtracted);
        EXPECT_EQ(kv_in_footprint(&m, band::RATE, t.t_s, t.df, T), t.in) << t.what;
    }
    kv_frame_model bad = model_at(10.0, 0.0, 0, false);
    EXPECT_FALSE(kv_in_footprint(&bad, band::RATE, 10.0, 0.0, T)) << "a frame without chips";
    // A strong frame disturbs a wider band than a weak one; never less than 2 bins.
    kv_frame_model weak = model_at(0, 0, 239, false), strong = weak;
    weak.level = 1;
    strong.level = 1000;
    EXPECT_NEAR(kv_influence_hz(&weak, band::RATE), 2 / CHIP, 1e-9);
    EXPECT_GT(kv_influence_hz(&strong, band::RATE), 5 * kv_influence_hz(&weak, band::RATE));
}

// A weak frame 9 Hz from a strong one, overlapping it: its chips are disturbed by
// the strong frame's sidelobes until the strong frame is subtracted.
TEST(Subtraction, WeakFrameBesideAStrongOneAsIfAlone) {
    const std::vector<unsigned char> strong_chips = band::random_chips(239, 31);
    const std::vector<unsigned char> weak_chips = band::random_chips(239, 32);
    const int s0 = 1000, w0 = 3500;
    band::samples alone = band::noise(22000, 41);
    band::add_keyed(alone, 29.0, 5.0, w0, weak_chips);
    band::samples both = alone;
    band::add_keyed(both, 20.0, 3000.0, s0, strong_chips);
    kv_baseband a = band::baseband(alone), b = band::baseband(both);

    std::vector<float> ea(239), eb(239);
    auto rms_diff = [&]() {
        kv_chip_energies(&a, band::L, 239, w0, 29.0, 0.0, ea.data());
        kv_chip_energies(&b, band::L, 239, w0, 29.0, 0.0, eb.data());
        double d = 0;
        for (int i = 0; i < 239; i++) d += (eb[i] - ea[i]) * (eb[i] - ea[i]);
        return std::sqrt(d / 239) / band::L;
    };
    EXPECT_GT(rms_diff(), 3.0) << "the fixture must show the strong frame's leakage";

    kv_frame_model m{};
    m.start = s0;
    m.df_hz = 20.0 + 0.03; // as refinement would leave it, a little off
    m.chip_samples = band::L;
    m.chips = 239;
    for (int i = 0; i < 239; i++) m.on[i] = strong_chips[i];
    ASSERT_EQ(kv_subtract_frame(&b, &m), 0);
    EXPECT_LT(rms_diff(), 0.3);
    // Of the strong frame itself little is left: its ON chips hold about the noise.
    std::vector<float> e(239);
    kv_chip_energies(&b, band::L, 239, s0, 20.0, 0.0, e.data());
    double on = 0;
    int n = 0;
    for (int i = 0; i < 239; i++)
        if (strong_chips[i]) on += e[i] / band::L, n++;
    EXPECT_LT(on / n, 3.0) << "from 3000 noise units";
}

TEST(Subtraction, ChipsOutsideTheDataAndBadModels) {
    band::samples s = band::noise(2000, 5);
    kv_baseband bb = band::baseband(s);
    kv_frame_model m{};
    m.start = -500; // most of the frame lies outside the baseband
    m.chip_samples = band::L;
    m.chips = 239;
    for (int i = 0; i < 239; i++) m.on[i] = 1;
    EXPECT_EQ(kv_subtract_frame(&bb, &m), 0);
    m.chips = 0;
    EXPECT_EQ(kv_subtract_frame(&bb, &m), -1);
    m.chips = 239;
    m.df_hz = NAN;
    EXPECT_EQ(kv_subtract_frame(&bb, &m), -1);
    EXPECT_EQ(kv_subtract_frame(nullptr, &m), -1);
}

TEST(Rounds, FootprintAndRetrySkips) {
    kv_frame_model models[2] = {model_at(10.0, 0.0, 239, false), model_at(10.0, 60.0, 239, true)};
    models[1].level = 4; // influence 2 bins
    kv_failed_try failed[4];
    kv_round rd;
    rd.models = models;
    rd.rate = band::RATE;
    rd.failed[KV_PASS_KAVEL_S] = failed;
    rd.failed_cap = 4;
    const double T = 239 * CHIP, bin = 1.953125;
    // Any pass skips a candidate on a decoded frame of any protocol.
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_KAVEL_S, 1, 12.0, 0.5, T, CHIP, bin), KV_SKIP_FOOTPRINT);
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_OPERA, 1, 12.0, 0.5, T, CHIP, bin), KV_SKIP_FOOTPRINT);
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_KAVEL_S, 1, 12.0, -40.0, T, CHIP, bin), KV_TRY);
    // A failed try is not repeated at its place, unless a frame subtracted since
    // disturbs the chips there; other passes may try it.
    kv_round_failed(&rd, KV_PASS_KAVEL_S, 1, 12.0, -40.0);
    kv_round_failed(&rd, KV_PASS_KAVEL_S, 1, 12.0, 50.0);
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_KAVEL_S, 1, 12.01, -40.5, T, CHIP, bin), KV_SKIP_RETRY);
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_KAVEL_S, 1, 12.2, -40.0, T, CHIP, bin), KV_TRY);
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_KAVEL_L, 1, 12.0, -40.0, T, CHIP, bin), KV_TRY);
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_KAVEL_S, 2, 12.0, -40.0, T, CHIP, bin), KV_SKIP_RETRY);
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_KAVEL_S, 2, 12.0, 50.0, T, CHIP, bin), KV_TRY)
        << "10 Hz from the frame decoded after the failure";
    EXPECT_EQ(rd.skipped_footprint, 2);
    EXPECT_EQ(rd.skipped_retry, 2);
    EXPECT_FALSE(rd.deferred) << "both skips at the carrier itself";
    EXPECT_EQ(kv_round_skip(&rd, KV_PASS_KAVEL_S, 1, 12.0, 9.0, T, CHIP, bin), KV_SKIP_FOOTPRINT);
    EXPECT_TRUE(rd.deferred) << "9 Hz from a frame not yet subtracted";
    // Another round follows a strong frame, not a weak one.
    kv_round plain;
    plain.models = models;
    plain.rate = band::RATE;
    models[0].level = 4;
    EXPECT_FALSE(kv_round_again(&plain, 0, 1));
    models[0].level = KV_STRONG_FRAME_LEVEL;
    EXPECT_TRUE(kv_round_again(&plain, 0, 1));
    // Nor a weak one, unless a weaker neighbour of its candidate was passed over.
    models[0].level = 4;
    kv_round_shadowed(&plain, 1, 45.0, 0.0, T, 3 / CHIP);
    EXPECT_FALSE(kv_round_again(&plain, 0, 1)) << "a frame and more away";
    kv_round_shadowed(&plain, 1, 12.0, 15.0, T, 3 / CHIP);
    EXPECT_TRUE(kv_round_again(&plain, 0, 1));
    // The list is bounded.
    for (int i = 0; i < 10; i++) kv_round_failed(&rd, KV_PASS_KAVEL_S, 1, 1.0 * i, 0.0);
    EXPECT_EQ(rd.failed_n[KV_PASS_KAVEL_S], 4);
    EXPECT_EQ(kv_round_skip(nullptr, KV_PASS_OPERA, 1, 12.0, 0.0, T, CHIP, bin), KV_TRY);
}

TEST(Rounds, SidelobesOfAStrongTryUseNoBudget) {
    const double T = 239 * CHIP;
    kv_candidate tried[2] = {};
    tried[0].t_s = 10.0;
    tried[0].df_hz = 0.0;
    tried[0].z = 60.0;
    kv_candidate side = tried[0], other = tried[0], weak_tried = tried[0], far = tried[0];
    side.t_s = 10.0 + 7.5 * CHIP;
    side.z = 55.0;
    far.t_s = 10.0 + 9 * CHIP; // beyond 8 chips and 4 x 119 / 60 chips
    far.z = 50.0;
    other.df_hz = 30.0;
    other.z = 20.0;
    int counted = 0, free = 0;
    // max_candidates 1: one counted try, two free ones.
    const int P = 119;
    kv_round rd;
    EXPECT_TRUE(kv_take_try(side, tried, 1, CHIP, T, P, 7.0, 1, &counted, &free, &rd));
    EXPECT_TRUE(kv_take_try(side, tried, 1, CHIP, T, P, 7.0, 1, &counted, &free, &rd));
    EXPECT_FALSE(kv_round_again(&rd, 0, 0));
    EXPECT_FALSE(kv_take_try(side, tried, 1, CHIP, T, P, 7.0, 1, &counted, &free, &rd));
    EXPECT_TRUE(kv_round_again(&rd, 0, 0)) << "candidates left untried";
    EXPECT_EQ(free, 2);
    EXPECT_TRUE(kv_take_try(other, tried, 1, CHIP, T, P, 7.0, 1, &counted, &free, nullptr));
    EXPECT_FALSE(kv_take_try(other, tried, 1, CHIP, T, P, 7.0, 1, &counted, &free, nullptr));
    EXPECT_EQ(counted, 1);
    // Farther off, a weaker candidate at its carrier is only that signal's sidelobe.
    counted = free = 0;
    kv_round quiet;
    EXPECT_FALSE(kv_take_try(far, tried, 1, CHIP, T, P, 7.0, 5, &counted, &free, &quiet));
    EXPECT_EQ(counted + free, 0);
    EXPECT_FALSE(quiet.budget_spent);
    // Beside a weak try (below twice the threshold) a candidate counts as usual.
    weak_tried.z = 12.0;
    side.z = 11.0;
    counted = free = 0;
    EXPECT_TRUE(kv_take_try(side, &weak_tried, 1, CHIP, T, P, 7.0, 1, &counted, &free, nullptr));
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(free, 0);
}

kv_params defaults() {
    kv_params p;
    kv_params_default(&p);
    return p;
}

const kv_spot *find(const kv_spot *s, int n, const char *call, int proto) {
    for (int i = 0; i < n; i++)
        if (std::string(s[i].call) == call && s[i].protocol == proto) return &s[i];
    return nullptr;
}

// A frame decoded on the sidelobes of a much stronger one (its ON chips where the
// strong frame is ON, 4.5 natural bins off) loses its contrast once the strong
// frame is out and is dropped; a real weak frame there keeps its contrast.
TEST(Rounds, FrameMadeOfAStrongFramesSidelobesDropped) {
    const std::vector<unsigned char> strong = band::random_chips(239, 51);
    const std::vector<unsigned char> weak = band::random_chips(239, 52);
    const int s0 = 2000;
    band::samples s = band::noise(20000, 53);
    band::add_keyed(s, 0.0, 3000.0, s0, strong);
    band::add_keyed(s, -35.0, 4.0, s0 + 5 * band::L, weak);
    kv_baseband work = band::baseband(s);
    auto model = [](double df, int start, const std::vector<unsigned char> &on, double level) {
        kv_frame_model m{};
        m.start = start;
        m.df_hz = df;
        m.chip_samples = band::L;
        m.chips = 239;
        m.level = level;
        for (int i = 0; i < 239; i++) m.on[i] = on[i];
        return m;
    };
    // Weakest first, as the passes may find them; the strong frame is taken out first.
    kv_frame_model models[3] = {model(35.0, s0, strong, 3.0), model(-35.0, s0 + 5 * band::L, weak, 4.0),
                                model(0.0, s0, strong, 3000.0)};
    kv_spot out[3] = {};
    const char *calls[3] = {"SIDE", "WEAK", "STRONG"};
    for (int i = 0; i < 3; i++) std::snprintf(out[i].call, sizeof out[i].call, "%s", calls[i]);
    const double side_before = kv_frame_contrast(&work, &models[0]);
    ASSERT_GT(side_before, 1.0 / band::L) << "the fixture must give the sidelobe frame a contrast";
    ASSERT_EQ(kv_round_subtract(&work, out, models, 0, 3, false), 2);
    EXPECT_STREQ(out[0].call, "WEAK");
    EXPECT_STREQ(out[1].call, "STRONG");
    EXPECT_TRUE(models[0].subtracted && models[1].subtracted);
    EXPECT_EQ(kv_round_subtract(&work, out, models, 0, 0, false), 0);
}

// One budget: the KAVEL passes never try the decoded OPERA frame, and a weak
// OPERA frame 12 Hz from a strong KAVEL S frame (whose sidelobes would fill the
// OPERA pass's budget) surfaces once the KAVEL frame is decoded and subtracted.
TEST(Rounds, DecodesShareOneBudget) {
    const std::vector<kvt_beacon> bs = {
        {KV_PROTO_KAVEL_S, "G4XYZ", nullptr, 8.0, 1450.0, -11.0},
        {KV_PROTO_OPERA, "K1ABC", nullptr, 12.0, 1462.0, -21.0},
        {KV_PROTO_OPERA, "DL2QRP", nullptr, 4.0, 1600.0, -12.0},
    };
    const std::vector<double> x = kvt_recording(50.0, bs, 21);
    kv_params p = defaults();
    p.diagnostics = 1;
    kv_spot out[16];
    testing::internal::CaptureStderr();
    const int n = kv_decode_real(x.data(), (int)x.size(), KVT_FS, &p, out, 16);
    const std::string diag = testing::internal::GetCapturedStderr();
    ASSERT_EQ(n, 3) << diag.substr(0, 3000);
    EXPECT_NE(find(out, n, "G4XYZ", KV_PROTO_KAVEL_S), nullptr);
    EXPECT_NE(find(out, n, "K1ABC", KV_PROTO_OPERA), nullptr);
    EXPECT_NE(find(out, n, "DL2QRP", KV_PROTO_OPERA), nullptr);
    EXPECT_NE(diag.find("Round 2: "), std::string::npos);
    // No KAVEL candidate at the strong OPERA frame's carrier is tried.
    for (size_t at = diag.find("KAVEL-"); at != std::string::npos; at = diag.find("KAVEL-", at + 1)) {
        const size_t f = diag.find(" f=", at), end = diag.find('\n', at);
        if (f == std::string::npos || f > end) continue;
        const double hz = std::atof(diag.c_str() + f + 3);
        EXPECT_GT(std::fabs(hz - 1600.0), 11.7) << diag.substr(at, end - at);
    }
}

} // namespace
