// Coherent stage of the deep search: the whole decode of real audio with a
// phase-stable frame below the matched filter's reach, the search itself on
// generated basebands (the fitted place, refusal of carriers and of other frames,
// noise), and its arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/kvcdeep.h"
#include "core/kvcoh.h"
#include "core/kvpipe.h"
#include "core/kvspec.h"
#include "core/tests/test_signal.h"

namespace {

const char *const CALLS[] = {"K1ABC", "G4XYZ", "DL1AA", "W1AW", "F5ABC",
                             "PA3X",  "ON4KST", "VK3AB", "JA1ZZ", "SM5Q"};

std::vector<kvc_known> known_list(int n) {
    std::vector<kvc_known> k((size_t)n);
    for (int i = 0; i < n; i++) EXPECT_EQ(kvc_known_init(CALLS[i], &k[(size_t)i]), 0);
    return k;
}

// ---- the whole decode ----------------------------------------------------------

// A phase-stable Op05 frame at -31.5 dB in 45 s of real audio, its callsign among
// ten known: far below the matched filter on the spectrogram (about -26 dB), found
// by the coherent stage at its start and carrier, and by nothing without it.
TEST(CoherentStage, FindsAPhaseStableFrameBelowTheMatchedFilter) {
    const std::vector<kvc_known> known = known_list(10);
    const struct {
        unsigned seed;
        double start, freq;
    } cases[] = {{7, 4.1, 1441.37}, {8, 11.3, 1586.02}};
    for (const auto &c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        const std::vector<double> x =
            kvt_recording(45.0, {{KV_PROTO_OPERA, "K1ABC", nullptr, c.start, c.freq, -31.5}}, c.seed);
        for (int on : {1, 0}) {
            kv_params p;
            kv_params_default(&p);
            p.known = known.data();
            p.known_count = (int32_t)known.size();
            p.coherent = on;
            kv_spot out[8];
            const int n = kv_decode_real(x.data(), (int)x.size(), KVT_FS, &p, out, 8, nullptr);
            if (!on) {
                EXPECT_EQ(n, 0) << "found without the coherent stage";
                continue;
            }
            ASSERT_EQ(n, 1);
            EXPECT_STREQ(out[0].call, "K1ABC");
            EXPECT_EQ(out[0].deep, 1);
            EXPECT_NEAR(out[0].dt, c.start, 0.128 / 4);
            EXPECT_NEAR(out[0].df, c.freq, 0.05);  // a frame of 30.6 s: 1/T = 0.033 Hz
            EXPECT_NEAR(out[0].snr, -31.5, 3.0);
        }
    }
}

// ---- the search on a baseband --------------------------------------------------

// Op05 at 500 Hz: 64 samples a chip, frames of 30.6 s.
constexpr int L = 64;
constexpr double CHIP = 0.128;

struct coh_case {
    std::vector<unsigned char> chips;  // what is sent
    int start = 40 * L;
    double f0 = 3.37, drift = 0.0, amp = 0.0;
    unsigned seed = 1;
};

kv_baseband make_bb(const coh_case &c, double seconds = 45.0) {
    kvt_keyed g;
    g.count = (int)(seconds * 500);
    g.start = c.start;
    g.f0 = c.f0;
    g.drift = c.drift;
    g.amp = c.amp;
    g.seed = c.seed;
    g.chips = c.chips;
    return kvt_baseband(g);
}

// Per-chip energy over noise s = amp^2 L for unit noise power a sample.
double amp_for(double s) { return std::sqrt(s / L); }

// Map peaks of every callsign at each whole chip within +-span of `start`, at f0.
std::vector<kvc_deep_hit> peaks_about(const kv_spectrogram &sg, int calls, int start, double f0,
                                      int span = 12) {
    std::vector<kvc_deep_hit> p;
    for (int k = 0; k < calls; k++)
        for (int d = -span; d <= span; d++) {
            kvc_deep_hit h{};
            h.known_index = k;
            h.position = (start + d * L) / sg.hop;
            h.df_hz = f0;
            h.z = 3.0;
            p.push_back(h);
        }
    return p;
}

struct search_result {
    int n = 0;
    kvc_coh_hit hits[16];
    kvc_coh_stats st;
};

search_result search(const kv_baseband &bb, const std::vector<kvc_known> &known,
                     const std::vector<kvc_deep_hit> &peaks) {
    kv_spectrogram sg;
    EXPECT_EQ(kv_spectrogram_build(&bb, CHIP, 20.0, 0.0, &sg), 0);
    search_result r;
    r.n = kvc_coh_search(&bb, &sg, known.data(), (int)known.size(), peaks.data(),
                         (int)peaks.size(), 0.1, 0.2, 1e-4, 16, r.hits, &r.st);
    return r;
}

// A weak frame of the first callsign: one hit, at its start (to a quarter chip),
// carrier (to a fraction of 1/T) and drift (the grid's step), for frames that start
// before the data too. (The OFF-chip tests refuse about one true frame in 12 at any
// strength; the noise of seed 12 keeps all four.)
TEST(CoherentSearch, FitsStartCarrierAndDrift) {
    const std::vector<kvc_known> known = known_list(3);
    const double step = kvc_coh_drift_step(KV_OPERA_CHIPS * CHIP);
    EXPECT_NEAR(step, 2.0 / (30.592 * 30.592), 1e-12);
    const struct {
        const char *what;
        int start;
        double f0, drift;
    } cases[] = {
        {"steady carrier", 40 * L + 16, 3.37, 0.0},
        {"drifting by one step", 23 * L, -7.91, step},
        {"drifting down", 61 * L + 48, 0.52, -step},
        {"starting 20 chips before the data", -20 * L, 5.0, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        coh_case cc;
        cc.chips.assign(known[0].chips, known[0].chips + KV_OPERA_CHIPS);
        cc.start = c.start;
        cc.f0 = c.f0;
        cc.drift = c.drift;
        cc.amp = amp_for(0.6);
        cc.seed = 12;
        kv_baseband bb = make_bb(cc);
        kv_spectrogram sg;
        ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 20.0, 0.0, &sg), 0);
        const search_result r = search(bb, known, peaks_about(sg, 3, c.start, c.f0 + 0.7));
        ASSERT_EQ(r.n, 1);
        const kvc_coh_hit &h = r.hits[0];
        EXPECT_EQ(h.known_index, 0);
        EXPECT_LE(std::abs(h.start - c.start), L / 4);
        EXPECT_NEAR(h.t_s, h.start / 500.0, 1e-12);
        EXPECT_NEAR(h.df_hz, c.f0, 0.015);
        EXPECT_EQ(h.drift, c.drift);
        EXPECT_GE(h.z, r.st.threshold);
        EXPECT_LT(h.off_carrier, 1.5);
        EXPECT_LT(h.off_excess, 2.0);
        EXPECT_EQ(r.st.drifts, 3);
    }
}

// Signals that are not the listed frames give no hit however strong: a steady
// carrier (as coherent on the OFF chips), a carrier keyed at random, and the frame
// of a callsign off the list (its ON chips overlap every listed frame's at some
// shift). The listed frame itself, as strong, is found.
TEST(CoherentSearch, RefusesCarriersAndOtherFrames) {
    const std::vector<kvc_known> known = known_list(10);
    kvc_known other;
    ASSERT_EQ(kvc_known_init("SM1NIK", &other), 0);
    const std::vector<unsigned char> listed(known[4].chips, known[4].chips + KV_OPERA_CHIPS);
    // A carrier keyed ON in 3 of every 5 of the listed frame's ON chips and never in
    // its OFF chips: the OFF chips hold nothing, but the ON chips' amplitudes spread
    // far wider than the noise.
    std::vector<unsigned char> part = listed;
    for (int c = 0, on = 0; c < KV_OPERA_CHIPS; c++)
        if (part[(size_t)c] && on++ % 5 >= 3) part[(size_t)c] = 0;
    const struct {
        const char *what;
        std::vector<unsigned char> chips;
        int hits_weak, hits_strong;
    } cases[] = {
        {"steady carrier", std::vector<unsigned char>(KV_OPERA_CHIPS, 1), 0, 0},
        {"randomly keyed carrier", kvt_random_chips(KV_OPERA_PAIRS, 5), 0, 0},
        {"frame off the list", std::vector<unsigned char>(other.chips, other.chips + KV_OPERA_CHIPS), 0, 0},
        {"carrier keyed in part of the listed ON chips", part, 0, 0},
        {"listed frame", listed, 1, 1},
    };
    for (const auto &c : cases)
        for (double s : {0.6, 4.0}) {
            SCOPED_TRACE(std::string(c.what) + ", chip energy " + std::to_string(s));
            coh_case cc;
            cc.chips = c.chips;
            cc.amp = amp_for(s);
            cc.seed = 21;
            kv_baseband bb = make_bb(cc);
            kv_spectrogram sg;
            ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 20.0, 0.0, &sg), 0);
            const search_result r = search(bb, known, peaks_about(sg, 10, cc.start, cc.f0, 30));
            const int hits = s < 1.0 ? c.hits_weak : c.hits_strong;
            ASSERT_EQ(r.n, hits);
            if (hits) {
                EXPECT_EQ(r.hits[0].known_index, 4);
                EXPECT_LE(std::abs(r.hits[0].start - cc.start), L / 4);
            }
        }
}

// Two strong steady carriers 3.9 Hz apart (half a cycle of their beat a chip, so
// their sum is keyed from chip to chip; too close to be found as steady carriers)
// leak through the chips' unwindowed transform into every bin of the band,
// coherently: some listed pattern at some shift matches that keying 40 to 220 Hz
// from the carriers. Where their leak reaches a tenth of the noise, or a find is as
// strong one chip rate higher or lower, the chips are not the noise the threshold
// assumes: no hit there. The weak listed frame 250 Hz away is found, once (a listed
// pattern that matches part of its chips on its carrier is not a frame of its own).
TEST(CoherentSearch, RefusesTheLeakOfStrongCarriersElsewhereInTheBand) {
    const std::vector<kvc_known> known = known_list(10);
    coh_case cc;
    cc.chips.assign(known[4].chips, known[4].chips + KV_OPERA_CHIPS);
    cc.f0 = 185.0;
    cc.amp = amp_for(0.6);
    cc.seed = 23;
    kv_baseband bb = make_bb(cc);
    // Chip energies 300 and 340 over the noise (+25 dB).
    const struct {
        double f, energy;
    } carriers[] = {{-67.814, 300.0}, {-71.681, 340.0}};
    for (int64_t i = 0; i < bb.count; i++) {
        const double t = (double)i / bb.rate;
        for (const auto &c : carriers) {
            bb.samples[i][0] += amp_for(c.energy) * std::cos(2.0 * KVT_PI * c.f * t);
            bb.samples[i][1] += amp_for(c.energy) * std::sin(2.0 * KVT_PI * c.f * t);
        }
    }
    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 20.0, 0.0, &sg), 0);
    std::vector<kvc_deep_hit> peaks = peaks_about(sg, 10, cc.start, cc.f0, 30);
    for (double f = 0.0; f < 150.0; f += 11.7)
        for (int at : {20 * L, 80 * L}) {
            std::vector<kvc_deep_hit> more = peaks_about(sg, 10, at, f, 30);
            peaks.insert(peaks.end(), more.begin(), more.end());
        }
    const search_result r = search(bb, known, peaks);
    ASSERT_EQ(r.n, 1);
    EXPECT_EQ(r.hits[0].known_index, 4);
    EXPECT_LE(std::abs(r.hits[0].start - cc.start), L / 4);
    EXPECT_NEAR(r.hits[0].df_hz, cc.f0, 0.05);
    EXPECT_GT(r.st.refused, 0);  // the leak reached the threshold
}

// One carrier sends one frame at a time. Two listed entries whose chips are the
// same pattern 12 chips apart both match the one frame sent (the second from its
// 13th chip on, its OFF chips on the frame's OFF chips and beyond its end): one
// hit, the stronger, where the frame starts. When the signal sent also holds the
// carrier in the first entry's first 12 chips (so that entry is refused: its OFF
// chips hold the carrier), the second is part of that other signal: no hit.
TEST(CoherentSearch, OneFramePerCarrierAtATime) {
    std::vector<kvc_known> known = known_list(2);
    constexpr int SHIFT = 12;
    for (int c = 0; c < KV_OPERA_CHIPS; c++)
        known[1].chips[c] = c + SHIFT < KV_OPERA_CHIPS ? known[0].chips[c + SHIFT] : 0;
    for (bool head_on : {false, true}) {
        SCOPED_TRACE(head_on ? "first chips all ON" : "the listed frame");
        coh_case cc;
        cc.chips.assign(known[0].chips, known[0].chips + KV_OPERA_CHIPS);
        if (head_on)
            for (int c = 0; c < SHIFT; c++) cc.chips[(size_t)c] = 1;
        cc.amp = amp_for(9.0);
        cc.seed = 12;
        kv_baseband bb = make_bb(cc);
        kv_spectrogram sg;
        ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 20.0, 0.0, &sg), 0);
        std::vector<kvc_deep_hit> peaks = peaks_about(sg, 1, cc.start, cc.f0);
        for (kvc_deep_hit h : peaks_about(sg, 1, cc.start + SHIFT * L, cc.f0)) {
            h.known_index = 1;
            peaks.push_back(h);
        }
        const search_result r = search(bb, known, peaks);
        ASSERT_EQ(r.n, head_on ? 0 : 1);
        if (head_on) continue;
        EXPECT_EQ(r.hits[0].known_index, 0);
        EXPECT_LE(std::abs(r.hits[0].start - cc.start), L / 4);
    }
}

// Noise alone: no hit; the threshold is ln(cells / FA), every place counted with
// each drift and fine frequency, and the best z of the search stays below it.
TEST(CoherentSearch, NoiseGivesNoHitAndTheThresholdCountsEveryCell) {
    const std::vector<kvc_known> known = known_list(10);
    for (unsigned seed : {31u, 32u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        coh_case cc;
        cc.seed = seed;
        cc.chips.assign(KV_OPERA_CHIPS, 0);
        kv_baseband bb = make_bb(cc);
        kv_spectrogram sg;
        ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 20.0, 0.0, &sg), 0);
        std::vector<kvc_deep_hit> peaks;
        for (double f : {-15.0, -6.2, 0.3, 9.9})
            for (int at : {10 * L, 50 * L, 90 * L}) {
                std::vector<kvc_deep_hit> more = peaks_about(sg, 10, at, f, 6);
                peaks.insert(peaks.end(), more.begin(), more.end());
            }
        const search_result r = search(bb, known, peaks);
        EXPECT_EQ(r.n, 0);
        EXPECT_EQ(r.st.peaks, (int)peaks.size());
        EXPECT_GT(r.st.places, 10000);
        EXPECT_DOUBLE_EQ(r.st.cells, (double)r.st.places * 3 * 257);
        EXPECT_NEAR(r.st.threshold, std::log(r.st.cells / 1e-4), 1e-9);
        EXPECT_LT(r.st.best_z, r.st.threshold);
        // Exponential of mean 1 in each cell: the best of the places' bests lies near
        // ln(cells) (about 18 here), far above a single cell's.
        EXPECT_GT(r.st.best_z, std::log(r.st.cells) - 4.0);
    }
}

TEST(CoherentSearch, Arguments) {
    const std::vector<kvc_known> known = known_list(2);
    coh_case cc;
    cc.chips.assign(KV_OPERA_CHIPS, 0);
    kv_baseband bb = make_bb(cc, 40.0);
    kv_spectrogram sg;
    ASSERT_EQ(kv_spectrogram_build(&bb, CHIP, 20.0, 0.0, &sg), 0);
    std::vector<kvc_deep_hit> peaks = peaks_about(sg, 2, 30 * L, 1.0, 2);
    kvc_coh_hit hits[4];
    kvc_coh_stats st;
    EXPECT_EQ(kvc_coh_search(nullptr, &sg, known.data(), 2, peaks.data(), 10, 0.1, 0.2, 1e-4, 4, hits, &st), -1);
    EXPECT_EQ(kvc_coh_search(&bb, nullptr, known.data(), 2, peaks.data(), 10, 0.1, 0.2, 1e-4, 4, hits, &st), -1);
    EXPECT_EQ(kvc_coh_search(&bb, &sg, nullptr, 2, peaks.data(), 10, 0.1, 0.2, 1e-4, 4, hits, &st), -1);
    EXPECT_EQ(kvc_coh_search(&bb, &sg, known.data(), 2, nullptr, 10, 0.1, 0.2, 1e-4, 4, hits, &st), -1);
    EXPECT_EQ(kvc_coh_search(&bb, &sg, known.data(), 2, peaks.data(), 10, 0.1, 0.2, 1e-4, 4, nullptr, &st), -1);
    EXPECT_EQ(kvc_coh_search(&bb, &sg, known.data(), 0, peaks.data(), 10, 0.1, 0.2, 1e-4, 4, hits, &st), 0);
    EXPECT_EQ(kvc_coh_search(&bb, &sg, known.data(), 2, peaks.data(), 0, 0.1, 0.2, 1e-4, 4, hits, &st), 0);
    // Peaks of callsigns off the list, or of a carrier beyond the band, are skipped.
    peaks[0].known_index = 2;
    peaks[1].known_index = -1;
    peaks[2].df_hz = NAN;
    peaks[3].df_hz = 1e6;
    EXPECT_EQ(kvc_coh_search(&bb, &sg, known.data(), 2, peaks.data(), 4, 0.1, 0.2, 1e-4, 4, hits, &st), 0);
    EXPECT_EQ(st.peaks, 0);
    // No drift grid when the drift searched is below a step.
    EXPECT_EQ(kvc_coh_search(&bb, &sg, known.data(), 2, peaks.data() + 4, 6, 0.0, 0.2, 1e-4, 4, hits, &st), 0);
    EXPECT_EQ(st.drifts, 1);
    EXPECT_EQ(st.sums, st.places);
}

}  // namespace
