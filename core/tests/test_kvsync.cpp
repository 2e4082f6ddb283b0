// Spectrogram geometry and noise, candidate search (transform path against the
// plain correlation), chip energies, refinement, shift fits and SNR, on generated
// keyed carriers at a known time and frequency in seeded noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "core/kvbb.h"
#include "core/kvcdec.h"
#include "core/kvsync.h"
#include "core/tests/test_signal.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double CHIP = 0.128; // Op05
using cd = std::complex<double>;

float median(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n & 1 ? v[n / 2] : (v[n / 2] + v[n / 2 - 1]) * 0.5f;
}

// A hand-made spectrogram: geometry and cells set directly (chip of 1 s, one
// position per sample, 1 Hz bins), for map and peak tests.
// Frame description of a test case: `abs` nonzero scores by the sum of |soft|.
kv_frame_desc frame_of(int pairs, int abs) {
    return kv_frame_of(pairs, abs ? KV_METRIC_ABS : KV_METRIC_OPERA);
}

struct hand_sg {
    kv_spectrogram sg;
    kv_frame_desc frame = KV_FRAME_OPERA;
    hand_sg(int positions, int centre_bin, int g, int pairs) {
        sg.chip_seconds = 1.0;
        sg.rate = g;
        sg.chip_samples = g;
        sg.steps_per_chip = g;
        sg.hop = 1;
        sg.fft_size = 4 * g;
        sg.bin_hz = 1.0;
        sg.centre_bin = centre_bin;
        sg.bin_count = 2 * centre_bin + 1;
        sg.positions = positions;
        sg.cells = kv_alloc_shared<float>((size_t)positions * sg.bin_count);
        sg.noise = kv_alloc_shared<float>((size_t)sg.bin_count);
        for (int c = 0; c < sg.bin_count; c++) sg.noise[c] = 1.0f;
        sg.oversample = 4;
        sg.guard_bins = 32;
        frame = frame_of(pairs, 1);
    }
    float &cell(int p, int c) { return sg.cells[(size_t)p * sg.bin_count + c]; }
};

// ---------------------------------------------------------------------------
// Spectrogram

struct geom_case {
    double rate;
    int count;
    double chip, tol, spread;
    int L, hop, steps, F;
    double bin_hz;
    int centre_bin, bin_count, positions, spread_bins;
    double spread_gain;
};

TEST(Spectrogram, Geometry) {
    const geom_case cases[] = {
        // Op05, 200 Hz, 500 Hz baseband: w = 143 does not fit, centre (255 / 2) = 127
        {500, 5000, CHIP, 200, 0, 64, 4, 16, 256, 1.953125, 127, 255, 1235, 0, 1.0},
        // 20 Hz, 250 Hz baseband: w = 32 + ceil(35.625 / 1.953125) = 51
        {250, 5000, CHIP, 20, 0, 32, 2, 16, 128, 1.953125, 51, 103, 2485, 0, 1.0},
        // spread well below one bin still sums 2 * oversample + 1 = 9 bins
        {500, 5000, CHIP, 200, 0.1, 64, 4, 16, 256, 1.953125, 123, 247, 1235, 4, 2.25},
        // 20 Hz spread: u = round(10 / 1.953125) = 5
        {500, 5000, CHIP, 20, 20, 64, 4, 16, 256, 1.953125, 51, 103, 1235, 5, 2.75},
        // a chip of 125 samples: one position per sample; w = 32 + ceil(36 / 2) = 50
        {1000, 400, 0.125, 20, 0, 125, 1, 125, 500, 2.0, 50, 101, 276, 0, 1.0},
        // long chips: oversample 2, guard 16; w = 16 + ceil(35.625 / 3.90625) = 26
        {8000, 4096, CHIP, 20, 0, 1024, 64, 16, 2048, 3.90625, 26, 53, 49, 0, 1.0},
        // exactly one chip of data: one position
        {500, 64, CHIP, 200, 0, 64, 4, 16, 256, 1.953125, 127, 255, 1, 0, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " tol " << c.tol << " spread " << c.spread);
        kvt_keyed k;
        k.rate = c.rate;
        k.count = c.count;
        kv_baseband bb = kvt_baseband(k);
        kv_spectrogram sg;
        ASSERT_EQ(kv_spectrogram_build(&bb, c.chip, c.tol, c.spread, &sg), 0);
        EXPECT_EQ(sg.chip_samples, c.L);
        EXPECT_EQ(sg.hop, c.hop);
        EXPECT_EQ(sg.steps_per_chip, c.steps);
        EXPECT_EQ(sg.fft_size, c.F);
        EXPECT_DOUBLE_EQ(sg.bin_hz, c.bin_hz);
        EXPECT_EQ(sg.centre_bin, c.centre_bin);
        EXPECT_EQ(sg.bin_count, c.bin_count);
        EXPECT_EQ(sg.positions, c.positions);
        EXPECT_EQ(sg.spread_bins, c.spread_bins);
        EXPECT_DOUBLE_EQ(sg.spread_gain, c.spread_gain);
        EXPECT_EQ(sg.noise_rescale, 1.0);
        for (int b = 0; b < sg.bin_count; b++) ASSERT_GT(sg.noise[b], 0.0f);
        kv_spectrogram_free(&sg);
        kv_spectrogram_free(&sg);
        EXPECT_FALSE(sg.cells);
    }
}

TEST(Spectrogram, Failures) {
    struct bad {
        double rate;
        int count;
        double chip, tol, spread;
        const char *why;
    } cases[] = {
        {1000, 5000, 0.1285, 20, 0, "128.5 samples per chip"},
        {20, 5000, CHIP, 20, 0, "2.56 samples per chip"},
        {25, 5000, 0.12, 20, 0, "3 samples per chip"},
        {500, 63, CHIP, 20, 0, "shorter than one chip"},
        {0, 5000, CHIP, 20, 0, "rate 0"},
        {500, 5000, 0.0, 20, 0, "chip 0"},
        {500, 5000, -CHIP, 20, 0, "negative chip"},
        {500, 5000, std::nan(""), 20, 0, "NaN chip"},
        {500, 5000, CHIP, std::nan(""), 0, "NaN tolerance"},
        {500, 5000, CHIP, -1e9, 0, "no band left"},
        {500, 5000, CHIP, 20, 1e9, "spread wider than the transform"},
        {500, 5000, CHIP, 20, INFINITY, "infinite spread"},
        {1e12, 5000, CHIP, 20, 0, "chip beyond int range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        kvt_keyed k;
        k.rate = c.rate;
        k.count = c.count;
        kv_baseband bb = kvt_baseband(k);
        kv_spectrogram sg;
        sg.positions = 7;
        EXPECT_EQ(kv_spectrogram_build(&bb, c.chip, c.tol, c.spread, &sg), -1);
        EXPECT_EQ(sg.positions, 0);
        EXPECT_FALSE(sg.cells);
    }
    kv_spectrogram sg;
    EXPECT_EQ(kv_spectrogram_build(nullptr, CHIP, 20, 0, &sg), -1);
    kv_baseband empty;
    EXPECT_EQ(kv_spectrogram_build(&empty, CHIP, 20, 0, &sg), -1);
    // An infinite tolerance keeps the widest band that fits.
    kvt_keyed k;
    kv_baseband bb = kvt_baseband(k);
    ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, INFINITY, 0, &sg), 0);
    EXPECT_EQ(sg.centre_bin, 127);
}

// A one-position baseband: the noise is that row's power / ln 2, smoothed by a
// median over 2 * 32 + 1 bins; checked against a direct DFT of the chip.
TEST(Spectrogram, OnePositionNoise) {
    kvt_keyed k;
    k.count = 64;
    kv_baseband bb = kvt_baseband(k);
    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 200, 0, &sg), 0);
    ASSERT_EQ(sg.positions, 1);
    const int B = sg.centre_bin, F = sg.fft_size;
    std::vector<float> level(sg.bin_count), raw(sg.bin_count);
    for (int c = 0; c < sg.bin_count; c++) {
        cd acc = 0;
        for (int j = 0; j < 64; j++)
            acc += cd(bb.samples[j][0], bb.samples[j][1]) * std::polar(1.0, -2 * PI * (c - B) * j / F);
        raw[c] = (float)std::norm(acc);
        level[c] = raw[c] / 0.6931472f;
    }
    for (int c = 0; c < sg.bin_count; c++) {
        const int lo = std::max(0, c - 32), hi = std::min(c + 32, sg.bin_count - 1);
        const float want = median(std::vector<float>(level.begin() + lo, level.begin() + hi + 1));
        ASSERT_NEAR(sg.noise[c], want, 1e-4 * want) << c;
        ASSERT_NEAR(sg.cells[c], raw[c] / want, 1e-4 * (1 + raw[c] / want)) << c;
    }
}

// Noise-only cells average about 1, the noise level is about L times the sample
// power; a steady tone leaves the noise of its own and other bins near that level.
TEST(Spectrogram, NoiseUnitsAndSteadyTone) {
    kvt_keyed k;
    k.count = 20000;
    k.sigma = 2.0;
    k.seed = 21;
    kv_baseband noise_bb = kvt_baseband(k);
    kv_spectrogram ref;
    ASSERT_EQ(kv_spectrogram_build(&noise_bb, CHIP, 200, 0, &ref), 0);
    double sum = 0;
    const size_t n = (size_t)ref.positions * ref.bin_count;
    for (size_t i = 0; i < n; i++) sum += ref.cells[i];
    EXPECT_NEAR(sum / n, 1.0, 0.03);
    for (int c = 0; c < ref.bin_count; c += 17) EXPECT_NEAR(ref.noise[c], 64 * k.sigma, 0.1 * 64 * k.sigma) << c;

    // The same noise with a steady tone at bin centre + 40 (78.125 Hz), 10 dB above
    // the noise of one bin.
    k.chips.assign(1000, 1);
    k.start = 0;
    k.f0 = 40 * ref.bin_hz;
    k.amp = std::sqrt(10.0 * k.sigma / 64);
    kv_baseband tone_bb = kvt_baseband(k);
    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&tone_bb, CHIP, 200, 0, &sg), 0);
    const int tb = sg.centre_bin + 40;
    double on = 0;
    for (int p = 0; p < sg.positions; p++) on += sg.cells[(size_t)p * sg.bin_count + tb];
    EXPECT_GT(on / sg.positions, 8.0); // the tone stands out in noise units
    for (int c : {tb - 40, tb - 8, tb, tb + 8, tb + 40})
        EXPECT_NEAR(sg.noise[c] / ref.noise[c], 1.0, 0.08) << c;
}

TEST(Spectrogram, FrameShapeAndNoiseLookup) {
    hand_sg h(10, 5, 4, 119);
    kv_spectrogram &sg = h.sg;
    for (int c = 0; c < sg.bin_count; c++) sg.noise[c] = 1.0f + c;
    const struct {
        int pairs, abs;
        int want_pairs, want_chips;
    } frames[] = {{200, 1, 160, 321}, {160, 1, 160, 321}, {119, 0, 119, 239}, {0, 1, 1, 3}, {-5, 1, 1, 3}};
    for (const auto &f : frames) {
        const kv_frame_desc fr = frame_of(f.pairs, f.abs);
        EXPECT_EQ(fr.pairs, f.want_pairs);
        EXPECT_EQ(fr.chips, f.want_chips);
        EXPECT_EQ(fr.metric, f.abs ? KV_METRIC_ABS : KV_METRIC_OPERA);
        EXPECT_TRUE(kv_frame_ok(fr));
    }
    EXPECT_FALSE(kv_frame_ok(kv_frame_desc{119, 238, KV_METRIC_OPERA}));
    EXPECT_FALSE(kv_frame_ok(kv_frame_desc{0, 1, KV_METRIC_ABS}));
    EXPECT_FALSE(kv_frame_ok(kv_frame_desc{161, 323, KV_METRIC_ABS}));
    const struct {
        double df;
        double want;
    } looks[] = {{0.0, 6}, {2.4, 8}, {-2.6, 3}, {-1e9, 1}, {1e9, 11}, {-INFINITY, 1}, {std::nan(""), 6}};
    for (const auto &l : looks) EXPECT_EQ(kv_noise_at(&sg, l.df), l.want) << l.df;
    kv_spectrogram empty;
    EXPECT_EQ(kv_noise_at(&empty, 3.0), 1.0);
    EXPECT_EQ(kv_noise_at(nullptr, 3.0), 1.0);
}

// ---------------------------------------------------------------------------
// Candidate search

struct frame_fixture {
    kvt_keyed k;
    kv_baseband bb;
    kv_spectrogram sg;
    kv_frame_desc frame = KV_FRAME_OPERA;
};

// A frame at position 900 (start 3600 samples) and +20 bins in a 40 s baseband
// (50 s for frames longer than 239 chips).
frame_fixture keyed_frame(std::vector<unsigned char> chips, double amp, unsigned seed,
                          double tol = 200) {
    frame_fixture f;
    if (chips.size() > 239) f.k.count = 25000;
    f.k.chips = std::move(chips);
    f.k.start = 900 * 4;
    f.k.f0 = 20 * 1.953125;
    f.k.amp = amp;
    f.k.seed = seed;
    f.bb = kvt_baseband(f.k);
    EXPECT_EQ(kv_spectrogram_build(&f.bb, CHIP, tol, 0, &f.sg), 0);
    return f;
}

TEST(Candidates, FindsKeyedFrames) {
    struct fcase {
        const char *what;
        int pairs, abs;
        std::vector<unsigned char> chips;
    } cases[] = {
        {"OPERA words", 119, 0, kvt_opera_chips(3)},
        {"KAVEL S", 119, 1, kvt_random_chips(119, 4)},
        {"KAVEL L", 160, 1, kvt_random_chips(160, 5)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        frame_fixture f = keyed_frame(c.chips, 0.3, 77);
        f.frame = frame_of(c.pairs, c.abs);
        kv_candidate out[20];
        double med = 0, sig = 0;
        const int n = kv_find_candidates(&f.sg, f.frame, -1e9, 1e9, 200, 0.2, 7.0, 20, out, &med, &sig);
        ASSERT_GE(n, 1);
        // The sum of magnitudes cannot tell a shift by whole pairs (32 positions)
        // from the true start; the shift fits settle that.
        if (c.abs) {
            EXPECT_EQ((out[0].position - 900) % 32, 0) << out[0].position;
            EXPECT_LE(std::abs(out[0].position - 900), 6 * 16) << out[0].position;
        } else {
            EXPECT_EQ(out[0].position, 900);
            EXPECT_DOUBLE_EQ(out[0].t_s, 900 * 4 / 500.0);
        }
        EXPECT_EQ(out[0].bin, f.sg.centre_bin + 20);
        EXPECT_DOUBLE_EQ(out[0].df_hz, 20 * 1.953125);
        EXPECT_GT(out[0].z, 25.0);
        EXPECT_GT(sig, 0.0);
        EXPECT_NEAR(out[0].z, (out[0].score - med) / sig, 1e-9);
        for (int i = 1; i < n; i++) EXPECT_LE(out[i].score, out[i - 1].score);
    }
}

// The transform path and the plain correlation give the same map, over starts
// partly outside the data, band widths with and without a lane tail, both metrics.
TEST(Candidates, TransformMapEqualsReference) {
    frame_fixture f = keyed_frame(kvt_opera_chips(8), 0.2, 91, 20);
    const int g = f.sg.steps_per_chip;
    const int lo = -47 * g - 5, hi = f.sg.positions - 1 - 238 * g + 47 * g + 5;
    const struct {
        int pairs, abs, m;
    } cases[] = {{119, 0, 10}, {119, 0, 0}, {119, 0, 3}, {119, 0, 4}, {119, 1, 10}, {160, 1, 7}, {5, 1, 2}, {60, 0, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pairs " << c.pairs << " abs " << c.abs << " m " << c.m);
        kv_spectrogram sg = f.sg;
        const kv_frame_desc fr = frame_of(c.pairs, c.abs);
        const size_t n = (size_t)(hi - lo + 1) * (2 * c.m + 1);
        std::vector<float> fast(n), ref(n);
        ASSERT_EQ(kv_score_map(&sg, fr, lo, hi, c.m, 0, fast.data()), 0);
        ASSERT_EQ(kv_score_map(&sg, fr, lo, hi, c.m, 1, ref.data()), 0);
        float scale = 0;
        for (float v : ref) scale = std::max(scale, std::fabs(v));
        ASSERT_GT(scale, 0.0f);
        for (size_t i = 0; i < n; i++) ASSERT_NEAR(fast[i], ref[i], 1e-5f * scale) << i;
    }
    kv_spectrogram sg = f.sg;
    const kv_frame_desc fr = KV_FRAME_OPERA;
    std::vector<float> map(100);
    EXPECT_EQ(kv_score_map(&sg, fr, 5, 4, 0, 0, map.data()), -1);
    EXPECT_EQ(kv_score_map(&sg, fr, 0, 0, sg.centre_bin + 1, 0, map.data()), -1);
    EXPECT_EQ(kv_score_map(&sg, fr, 0, 0, 0, 0, nullptr), -1);
}

// The KAVEL S and KAVEL L candidates found together, from maps made in one walk,
// are those each search finds alone: the same count, map statistics and
// candidates, for windows that overlap, differ, or admit no start for one frame.
TEST(Candidates, KavelMapsMadeTogetherEqualEachAlone) {
    frame_fixture f = keyed_frame(kvt_random_chips(160, 5), 0.3, 77);
    const kv_frame_desc s = frame_of(119, 1), l = frame_of(160, 1);
    const struct {
        const char *what;
        double s_lo, s_hi, l_lo, l_hi, tol;
    } cases[] = {
        {"whole recording", -1e9, 1e9, -1e9, 1e9, 200},
        {"other windows", 2.0, 9.0, 0.0, 5.0, 200},
        {"narrow band", -1e9, 1e9, -1e9, 1e9, 5},
        {"no start of the short frame", 1e6, 2e6, -1e9, 1e9, 200},
        {"no start of the long frame", -1e9, 1e9, 1e6, 2e6, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kv_candidate alone[2][20], both[2][20];
        double med[2] = {-1, -1}, sig[2] = {-1, -1};
        const int n_s = kv_find_candidates(&f.sg, s, c.s_lo, c.s_hi, c.tol, 0.2, 7.0, 20, alone[0],
                                           &med[0], &sig[0]);
        const int n_l = kv_find_candidates(&f.sg, l, c.l_lo, c.l_hi, c.tol, 0.2, 7.0, 20, alone[1],
                                           &med[1], &sig[1]);
        const kv_candidate_search search_s{s, c.s_lo, c.s_hi, 20, both[0]};
        const kv_candidate_search search_l{l, c.l_lo, c.l_hi, 20, both[1]};
        kv_candidates_found fs, fl;
        ASSERT_EQ(kv_find_candidates_abs2(&f.sg, &search_s, &search_l, c.tol, 0.2, 7.0, &fs, &fl), 0);
        const int n[2] = {n_s, n_l};
        const kv_candidates_found *found[2] = {&fs, &fl};
        for (int k = 0; k < 2; k++) {
            ASSERT_EQ(found[k]->count, n[k]) << k;
            if (n[k] == 0 && med[k] == -1) continue; // no start: nothing measured
            EXPECT_EQ(found[k]->median, med[k]) << k;
            EXPECT_EQ(found[k]->sigma, sig[k]) << k;
            for (int i = 0; i < n[k]; i++) {
                EXPECT_EQ(both[k][i].position, alone[k][i].position) << k << " " << i;
                EXPECT_EQ(both[k][i].bin, alone[k][i].bin) << k << " " << i;
                EXPECT_EQ(both[k][i].score, alone[k][i].score) << k << " " << i;
            }
        }
    }
    EXPECT_GE(kv_find_candidates(&f.sg, l, -1e9, 1e9, 200, 0.2, 7.0, 0, nullptr, nullptr, nullptr), 0);
}

// Start windows that admit no start return 0 without touching median and sigma;
// a frame may start at most 47 chips (outside_frac 0.2 of 239, clamped to 0.5)
// before the data.
TEST(Candidates, StartWindow) {
    hand_sg h(4000, 3, 16, 119);
    for (int p = 0; p < 4000; p++) h.cell(p, 3) = (float)((p * 7919) % 13);
    const double pos = 1.0 / 16; // seconds per position
    const struct {
        double t_min, t_max, outside;
        bool searched;
    } cases[] = {
        {1e9, 2e9, 0.2, false},
        {-1e9, -1e8, 0.2, false},
        {5.0, 4.0, 0.2, false},
        {std::nan(""), 1e9, 0.2, false},
        {-1e9, std::nan(""), 0.2, false},
        {-47 * 16 * pos, -47 * 16 * pos, 0.2, true},
        {-48 * 16 * pos, -48 * 16 * pos, 0.2, false},
        {-119 * 16 * pos, -119 * 16 * pos, 0.7, true}, // 0.5 of 239 chips
        {-120 * 16 * pos, -120 * 16 * pos, 0.7, false},
        {-1 * pos, -1 * pos, -0.3, false},             // 0: no chip outside
        {0.0, 0.0, -0.3, true},
        {-1 * pos, -1 * pos, std::nan(""), false},
        {(4000 - 1 - 238 * 16) * pos, 1e9, 0.0, true}, // last start that fits
        {(4000 - 238 * 16) * pos, 1e9, 0.0, false},
        {-INFINITY, INFINITY, 0.2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.t_min << " ... " << c.t_max << " outside " << c.outside);
        kv_candidate out[4];
        double med = -123, sig = -456;
        const int n = kv_find_candidates(&h.sg, h.frame, c.t_min, c.t_max, 3, c.outside, 7.0, 4, out, &med, &sig);
        EXPECT_GE(n, 0);
        if (c.searched) {
            EXPECT_NE(sig, -456);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(med, -123);
            EXPECT_EQ(sig, -456);
        }
    }
}

// Peaks of one bright cell: a frame of one pair sees it at two starts, a chip
// apart. Two bright cells are two candidates when more than 7 chips apart in
// time or more than 2 chip rates (2 Hz) apart in frequency.
TEST(Candidates, PeakSeparation) {
    const struct {
        int dp;  // second cell's position offset, chips
        int dc;  // its bin offset
        int want;
    } cases[] = {{6, 0, 1}, {8, 0, 2}, {0, 2, 1}, {0, 3, 2}, {6, 3, 2}, {-8, 0, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "apart " << c.dp << " chips, " << c.dc << " bins");
        const int g = 16;
        hand_sg h(1000, 10, g, 1);
        h.cell(400, 5) = 10.0f;
        h.cell(400 + c.dp * g, 5 + c.dc) = 5.0f;
        kv_candidate out[8];
        double med, sig;
        const int n = kv_find_candidates(&h.sg, h.frame, -1e9, 1e9, 10, 0.0, 7.0, 8, out, &med, &sig);
        EXPECT_EQ(med, 0.0);
        EXPECT_EQ(sig, 1e-9);
        ASSERT_EQ(n, c.want);
        EXPECT_EQ(out[0].score, 10.0);
        EXPECT_EQ(out[0].bin, 5);
        EXPECT_TRUE(out[0].position == 400 - g || out[0].position == 400 - 2 * g);
        if (n == 2) {
            EXPECT_EQ(out[1].score, 5.0);
            EXPECT_EQ(out[1].bin, 5 + c.dc);
        }
    }
}

// An all-equal map has mad 0 and sigma 1e-9: every cell is a peak at z 0; an
// all-zero map has none. A band narrower than a bin scores the 0 Hz bin only.
TEST(Candidates, FlatMapsAndNarrowBand) {
    hand_sg flat(300, 4, 1, 1);
    for (int p = 0; p < 300; p++)
        for (int c = 0; c < flat.sg.bin_count; c++) flat.cell(p, c) = (float)(p & 1);
    kv_candidate out[3];
    double med, sig;
    int n = kv_find_candidates(&flat.sg, flat.frame, -1e9, 1e9, 4, 0.0, 7.0, 3, out, &med, &sig);
    EXPECT_EQ(med, 1.0);
    EXPECT_EQ(sig, 1e-9);
    ASSERT_EQ(n, 3);
    for (int i = 0; i < n; i++) EXPECT_EQ(out[i].z, 0.0);
    EXPECT_EQ(kv_find_candidates(&flat.sg, flat.frame, -1e9, 1e9, 4, 0.0, 7.0, 0, out, &med, &sig), 0);

    hand_sg zero(300, 4, 1, 1);
    EXPECT_EQ(kv_find_candidates(&zero.sg, zero.frame, -1e9, 1e9, 4, 0.0, 7.0, 3, out, &med, &sig), 0);

    // Tolerances below one bin, negative or NaN search bin 0 only; huge ones stop at the band edge.
    for (double tol : {0.5, -3.0, -1e300, std::nan(""), 1e300, (double)INFINITY}) {
        SCOPED_TRACE(tol);
        hand_sg h(300, 4, 1, 1);
        h.cell(100, 4) = 3.0f; // 0 Hz
        h.cell(200, 0) = 9.0f; // band edge, -4 Hz
        n = kv_find_candidates(&h.sg, h.frame, -1e9, 1e9, tol, 0.0, 7.0, 3, out, &med, &sig);
        ASSERT_GE(n, 1);
        const bool wide = tol > 4;
        EXPECT_EQ(out[0].bin, wide ? 0 : 4);
        EXPECT_EQ(out[0].score, wide ? 9.0 : 3.0);
    }
    EXPECT_EQ(kv_find_candidates(nullptr, KV_FRAME_OPERA, 0, 1, 1, 0, 7, 3, out, nullptr, nullptr), -1);
    EXPECT_EQ(kv_find_candidates(&zero.sg, zero.frame, 0, 1, 1, 0, 7, 3, nullptr, nullptr, nullptr), -1);
}

// ---------------------------------------------------------------------------
// Chip energies, refinement and fitting

// Chip energies are DFTs at the chip's own frequency on the drift line, -1
// outside the data; checked against a direct sum for chip counts that do not fill
// whole groups of four.
TEST(ChipEnergies, DirectDft) {
    kvt_keyed k;
    k.count = 1000;
    kv_baseband bb = kvt_baseband(k);
    const struct {
        int start, chips;
        double df, drift;
    } cases[] = {{-130, 7, 3.3, 0.0}, {100, 13, -7.1, 0.4}, {900, 5, 0.0, -1.0}, {0, 1, 60.0, 0.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " chips " << c.chips);
        std::vector<float> e(c.chips);
        const int n = kv_chip_energies(&bb, 64, c.chips, c.start, c.df, c.drift, e.data());
        const double t_mid = (c.start + c.chips * 64 / 2) / 500.0;
        int want_n = 0;
        for (int ch = 0; ch < c.chips; ch++) {
            const int s = c.start + ch * 64;
            if (s < 0 || s + 64 > bb.count) {
                EXPECT_EQ(e[ch], -1.0f) << ch;
                continue;
            }
            want_n++;
            const double f = c.df + c.drift * ((s + 32) / 500.0 - t_mid);
            cd acc = 0;
            for (int j = 0; j < 64; j++)
                acc += cd(bb.samples[s + j][0], bb.samples[s + j][1]) * std::polar(1.0, -2 * PI * f * j / 500.0);
            EXPECT_NEAR(e[ch], std::norm(acc), 1e-5 * std::norm(acc) + 1e-9) << ch;
        }
        EXPECT_EQ(n, want_n);
    }
    float e[3];
    EXPECT_EQ(kv_chip_energies(nullptr, 64, 3, 0, 0, 0, e), 0);
    EXPECT_EQ(e[0], -1.0f);
    EXPECT_EQ(kv_chip_energies(&bb, 64, 0, 0, 0, 0, e), 0);
    EXPECT_EQ(kv_chip_energies(&bb, 64, 3, INT_MAX, 0, 0, e), 0); // no overflow past the end
}

// In spread mode a chip energy is the sum of 2u + 1 DFT powers one bin apart.
TEST(ChipEnergies, SpreadSumsNeighbourBins) {
    frame_fixture f = keyed_frame(kvt_random_chips(119, 2), 0.3, 5);
    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&f.bb, CHIP, 20, 8.0, &sg), 0);
    const int u = sg.spread_bins;
    ASSERT_EQ(u, 4);
    std::vector<float> e(239), sum(239, 0.0f), one(239);
    const int n = kv_chip_energies_sp(&f.bb, &sg, KV_FRAME_OPERA, 3600, 39.0, 0.01, e.data());
    EXPECT_EQ(n, 239);
    for (int i = -u; i <= u; i++) {
        kv_chip_energies(&f.bb, 64, 239, 3600, 39.0 + i * sg.bin_hz, 0.01, one.data());
        for (int c = 0; c < 239; c++) sum[c] += one[c];
    }
    for (int c = 0; c < 239; c++) ASSERT_NEAR(e[c], sum[c], 1e-5f * sum[c]) << c;
}

struct refine_case {
    const char *what;
    int start;    // true first sample of chip 0
    double df;    // Hz
    double drift; // Hz/s
    double drift_max;
};

// Refinement from the nearest map cell recovers the start to a fraction of a
// hop, the frequency to a fraction of a bin and the drift within one step.
TEST(Refine, RecoversStartFrequencyDrift) {
    const double bw = 1.953125, T = 239 * CHIP, step = 0.5 * bw / T;
    const refine_case cases[] = {
        {"on the grid", 3600, 20 * bw, 0.0, 2 * bw / T},
        {"between positions and bins", 3602, 20.4 * bw, 0.0, 2 * bw / T},
        {"drifting", 3599, -10.3 * bw, 0.09, 2 * bw / T},
        {"wide drift search", 3601, 5.2 * bw, -0.25, 1.0},
    };
    for (const auto &c : cases) {
        for (int abs : {1, 0}) {
            SCOPED_TRACE(testing::Message() << c.what << (abs ? " (KAVEL metric)" : " (OPERA metric)"));
            kvt_keyed k;
            k.chips = abs ? kvt_random_chips(119, 12) : kvt_opera_chips(12);
            k.start = c.start;
            k.f0 = c.df;
            k.drift = c.drift;
            k.amp = 1.0;
            k.seed = 31;
            kv_baseband bb = kvt_baseband(k);
            kv_spectrogram sg;
            ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 200, 0, &sg), 0);
            const kv_frame_desc fr = frame_of(119, abs);
            kv_candidate cand{};
            cand.position = (int)std::lround(c.start / 4.0);
            cand.bin = sg.centre_bin + (int)std::lround(c.df / bw);
            cand.df_hz = (cand.bin - sg.centre_bin) * bw;
            kv_hypothesis h;
            ASSERT_EQ(kv_refine(&bb, &sg, fr, &cand, c.drift_max, 0.2, &h), 0);
            EXPECT_LE(std::abs(h.start - c.start), 1);
            EXPECT_LE(std::fabs(h.df_hz - c.df), 0.15 * bw);
            EXPECT_LE(std::fabs(h.drift - c.drift), std::max(step, c.drift_max / 12));
            EXPECT_EQ(h.chips, 239);
            EXPECT_EQ(h.chips_valid, 239);
            EXPECT_EQ(h.noise, kv_noise_at(&sg, h.df_hz));
            // The soft values follow the keyed pattern.
            int agree = 0;
            for (int i = 0; i < 119; i++) agree += (h.soft[i] > 0) == (k.chips[2 * i + 2] != 0);
            EXPECT_EQ(agree, 119);

            // Shift 0 re-measures the same hypothesis; shift 2 moves it by two chips.
            kv_hypothesis s0, s2;
            ASSERT_EQ(kv_fit_shift(&bb, &sg, fr, &h, 0, 0.2, &s0), 0);
            EXPECT_EQ(s0.metric, h.metric);
            ASSERT_EQ(kv_fit_shift(&bb, &sg, fr, &h, 2, 0.2, &s2), 0);
            EXPECT_EQ(s2.start, h.start + 128);
            EXPECT_LT(s2.metric, h.metric);
            kv_hypothesis same = h;
            ASSERT_EQ(kv_fit_shift(&bb, &sg, fr, &same, 0, 0.2, &same), 0); // in and out alike
            EXPECT_EQ(same.metric, h.metric);
        }
    }
}

// drift_max <= 0 searches no drift; a frame partly before the data keeps its
// inside chips down to ceil(0.8 * 239) = 192 of them.
TEST(Refine, NoDriftSearchAndPartialFrames) {
    kvt_keyed k;
    k.chips = kvt_random_chips(119, 40);
    k.start = 3600;
    k.f0 = 10 * 1.953125;
    k.drift = 0.1;
    k.amp = 0.4;
    kv_baseband bb = kvt_baseband(k);
    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 200, 0, &sg), 0);
    const kv_frame_desc fr = frame_of(119, 1);
    kv_candidate cand{};
    cand.position = 900;
    cand.df_hz = k.f0;
    kv_hypothesis h;
    for (double dm : {0.0, -1.0, std::nan("")}) {
        ASSERT_EQ(kv_refine(&bb, &sg, fr, &cand, dm, 0.2, &h), 0);
        EXPECT_EQ(h.drift, 0.0);
    }

    const struct {
        int chips_before;
        double outside;
        int rc, valid;
    } cases[] = {{20, 0.2, 0, 219}, {47, 0.2, 0, 192}, {48, 0.2, -1, 0}, {48, 0.3, 0, 191},
                 {20, 0.0, -1, 0},  {0, -1.0, 0, 239}, {0, std::nan(""), 0, 239}, {239, 1.0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.chips_before << " chips before the data, outside " << c.outside);
        cand.position = -c.chips_before * 16;
        const int rc = kv_refine(&bb, &sg, fr, &cand, 0.0, c.outside, &h);
        ASSERT_EQ(rc, c.rc);
        if (rc != 0) continue;
        EXPECT_EQ(h.chips_valid, c.valid);
        if (c.valid == 0) continue;
        const int first = h.start < 0 ? (int)((-h.start + 63) / 64) : 0;
        for (int ch = 0; ch < first && ch < 239; ch++) ASSERT_EQ(h.energy[ch], -1.0f) << ch;
        for (int i = 0; 2 * i + 1 < first; i++) ASSERT_EQ(h.soft[i], 0.0f) << i;
    }
    // A shift that leaves too few chips inside fails.
    cand.position = 900;
    ASSERT_EQ(kv_refine(&bb, &sg, fr, &cand, 0.0, 0.2, &h), 0);
    kv_hypothesis s;
    EXPECT_EQ(kv_fit_shift(&bb, &sg, fr, &h, -104, 0.2, &s), -1);
    EXPECT_EQ(kv_fit_shift(&bb, &sg, fr, &h, INT_MAX, 0.2, &s), -1);
    EXPECT_EQ(kv_refine(&bb, nullptr, fr, &cand, 0.0, 0.2, &h), -1);
}

// Non-finite samples (an I/Q file may hold them) give results of the documented
// kinds, never a crash or undefined behaviour.
TEST(Robustness, NonFiniteSamples) {
    kvt_keyed k;
    k.chips = kvt_random_chips(119, 3);
    k.start = 3600;
    k.amp = 0.5;
    kv_baseband bb = kvt_baseband(k);
    bb.samples[5000][0] = std::nan("");
    bb.samples[9000][1] = INFINITY;
    bb.samples[9001][0] = -INFINITY;
    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 200, 0, &sg), 0);
    for (int abs : {0, 1}) {
        const kv_frame_desc fr = frame_of(119, abs);
        kv_candidate out[10];
        double med, sig;
        const int n = kv_find_candidates(&sg, fr, -1e9, 1e9, 200, 0.2, 7.0, 10, out, &med, &sig);
        EXPECT_GE(n, 0);
        kv_candidate c{};
        c.position = 900;
        kv_hypothesis h;
        const int rc = kv_refine(&bb, &sg, fr, &c, 0.1, 0.2, &h);
        EXPECT_TRUE(rc == 0 || rc == -1);
        if (rc == 0) {
            const double snr = kv_estimate_snr_bb(&bb, &sg, &h, k.chips.data(), CHIP);
            EXPECT_FALSE(std::isinf(snr));
        }
    }
    kv_spectrogram spread;
    EXPECT_EQ(kv_spectrogram_build(&bb, CHIP, 20, 10, &spread), 0);
}

// ---------------------------------------------------------------------------
// SNR

// Carrier-on SNR in 2500 Hz of a keyed carrier in real 12000 Hz audio: carrier
// power while on over the noise power in 2500 Hz of the 6000 Hz audio band.
TEST(Snr, KeyedCarrierAtKnownSnr) {
    const int in = 12000, n = 34 * in;
    const std::vector<unsigned char> chips = kvt_opera_chips(17);
    for (double snr_db : {-12.0, -8.0, -4.0, 0.0}) {
        SCOPED_TRACE(snr_db);
        const unsigned seed = 1000 + (unsigned)(snr_db + 100);
        std::mt19937 rng(seed);
        std::normal_distribution<double> nd(0.0, 1.0);
        // (A^2 / 2) / (1 * 2500 / 6000) = 10^(snr / 10)
        const double A = std::sqrt(2.0 * std::pow(10.0, snr_db / 10) * 2500.0 / 6000.0);
        const int start = 2 * in + 123;
        const double f = 1512.3;
        std::vector<double> x(n);
        for (int j = 0; j < n; j++) {
            x[j] = nd(rng);
            const int c = j >= start ? (j - start) / (int)(CHIP * in) : -1;
            if (c >= 0 && c < 239 && chips[c]) x[j] += A * std::cos(2 * PI * f * j / in + 1.0);
        }
        kv_baseband bb;
        ASSERT_EQ(kv_baseband_real(x.data(), n, in, 1500.0, 500, &bb), 0);
        kv_spectrogram sg;
        ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 200, 0, &sg), 0);
        kv_hypothesis h{};
        h.start = (int)std::lround(start * 500.0 / in);
        h.df_hz = f - bb.centre_hz;
        h.chips = 239;
        h.spread_gain = 1.0;
        ASSERT_EQ(kv_chip_energies(&bb, 64, 239, h.start, h.df_hz, 0.0, h.energy), 239);
        const double got = kv_estimate_snr_bb(&bb, &sg, &h, chips.data(), CHIP);
        EXPECT_NEAR(got, snr_db, 0.5) << "seed " << seed;
        // The simple estimator measures the same within a dB or so.
        EXPECT_NEAR(kv_estimate_snr(&h, chips.data(), CHIP), snr_db, 1.5) << "seed " << seed;
    }
}

TEST(Snr, FloorAndFallbacks) {
    kvt_keyed k;
    k.chips = kvt_opera_chips(9);
    k.start = 3600;
    k.amp = 0.3;
    kv_baseband bb = kvt_baseband(k);
    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 200, 0, &sg), 0);
    kv_hypothesis h{};
    h.start = 3600;
    h.chips = 239;
    h.spread_gain = 1.0;
    ASSERT_EQ(kv_chip_energies(&bb, 64, 239, h.start, 0.0, 0.0, h.energy), 239);
    const unsigned char *on = k.chips.data();
    const double simple = kv_estimate_snr(&h, on, CHIP);
    const double floor_db = 10 * std::log10(1e-4 / 320.0);
    EXPECT_NEAR(floor_db, -65.05, 0.005);

    // ON chips weaker than the noise: the ratio is floored.
    kv_hypothesis weak = h;
    for (int c = 0; c < 239; c++)
        if (on[c]) weak.energy[c] = 0.0f;
    EXPECT_DOUBLE_EQ(kv_estimate_snr(&weak, on, CHIP), floor_db);
    EXPECT_DOUBLE_EQ(kv_estimate_snr_bb(&bb, &sg, &weak, on, CHIP), floor_db);

    // Spread mode: the simple estimate, scaled by the spread gain.
    kv_spectrogram spread = sg;
    spread.spread_bins = 4;
    kv_hypothesis hs = h;
    hs.spread_gain = 2.25;
    EXPECT_DOUBLE_EQ(kv_estimate_snr_bb(&bb, &spread, &hs, on, CHIP), kv_estimate_snr(&hs, on, CHIP));
    EXPECT_NEAR(kv_estimate_snr(&hs, on, CHIP), 10 * std::log10(std::pow(10, simple / 10) * 2.25), 1e-9);

    // Short chips: the simple estimate.
    kv_spectrogram shortchip = sg;
    shortchip.chip_samples = 15;
    EXPECT_DOUBLE_EQ(kv_estimate_snr_bb(&bb, &shortchip, &h, on, CHIP), simple);

    // Only one pair of consecutive ON chips: 33 noise bins, fewer than 200.
    std::vector<unsigned char> two(239, 0);
    two[0] = two[1] = 1;
    EXPECT_DOUBLE_EQ(kv_estimate_snr_bb(&bb, &sg, &h, two.data(), CHIP), kv_estimate_snr(&h, two.data(), CHIP));

    // No OFF chip: no simple estimate, but the baseband estimator still measures.
    std::vector<unsigned char> all(239, 1);
    EXPECT_EQ(kv_estimate_snr(&h, all.data(), CHIP), -99.0);
    EXPECT_GT(kv_estimate_snr_bb(&bb, &sg, &h, all.data(), CHIP), -40.0);

    // Chips outside the data are ignored; a frame starting before the data skips
    // the windows there.
    kv_hypothesis part{};
    part.start = -3000;
    part.chips = 239;
    part.spread_gain = 1.0;
    kv_chip_energies(&bb, 64, 239, part.start, 0.0, 0.0, part.energy);
    const double p = kv_estimate_snr_bb(&bb, &sg, &part, on, CHIP);
    EXPECT_GE(p, floor_db);
    EXPECT_LT(p, 0.0);

    // No estimate at all.
    kv_hypothesis none{};
    none.chips = 239;
    for (int c = 0; c < 239; c++) none.energy[c] = -1.0f;
    EXPECT_EQ(kv_estimate_snr(&none, on, CHIP), -99.0);
    EXPECT_EQ(kv_estimate_snr_bb(&bb, &sg, &none, on, CHIP), -99.0);
    none.chips = 0;
    EXPECT_EQ(kv_estimate_snr(&none, on, CHIP), -99.0);
    EXPECT_EQ(kv_estimate_snr(&h, on, 0.0), -99.0);
    EXPECT_EQ(kv_estimate_snr_bb(&bb, &sg, &h, on, std::nan("")), -99.0);

    // Silent OFF chips give no ratio rather than a division by zero.
    kv_hypothesis silent = h;
    for (int c = 0; c < 239; c++)
        if (!on[c]) silent.energy[c] = 0.0f;
    EXPECT_EQ(kv_estimate_snr(&silent, on, CHIP), -99.0);
}

} // namespace
