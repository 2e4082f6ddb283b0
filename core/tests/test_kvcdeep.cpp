// Deep search with known callsigns: threshold, matched filter on hand-built
// spectrograms with a planted frame, the three-row search against a plain
// full-map search, and refinement of hits on a generated baseband.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/kvcdeep.h"
#include "core/kvcenc.h"
#include "core/kvmem.h"
#include "core/tests/test_signal.h"

namespace {

// ---- known records and threshold ------------------------------------------------

TEST(DeepKnown, Init) {
    kvc_known k;
    std::memset(&k, 0x5A, sizeof k);
    EXPECT_EQ(kvc_known_init("K1/ABC", &k), -1);
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&k);
    for (size_t i = 0; i < sizeof k; i++) ASSERT_EQ(raw[i], 0) << "byte " << i;
    EXPECT_EQ(kvc_known_init(nullptr, &k), -1);
    EXPECT_EQ(kvc_known_init("K1ABC", nullptr), -1);

    const struct {
        const char *text, *normalized, *call;
    } cases[] = {
        {"k1abc", " K1ABC", "K1ABC"},
        {"W1AW", " W1AW ", "W1AW"},
        {"DL1ABC", "DL1ABC", "DL1ABC"},
        {"VK2 XYZ", "VK2   ", "VK2"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(kvc_known_init(c.text, &k), 0) << c.text;
        EXPECT_STREQ(k.normalized, c.normalized);
        EXPECT_STREQ(k.call, c.call);
        unsigned char chips[239];
        ASSERT_EQ(kvc_encode(c.text, chips, nullptr), 0);
        EXPECT_EQ(0, std::memcmp(chips, k.chips, 239));
        for (int i = 0; i < 119; i++) ASSERT_EQ(k.sign[i], chips[2 * i + 2] ? 1 : -1);
    }
}

TEST(DeepThreshold, UpperTailOfTheNormal) {
    EXPECT_NEAR(kvc_deep_threshold(1, 1e-4), 3.719, 0.001);
    EXPECT_EQ(kvc_deep_threshold(1, 0), kvc_deep_threshold(1, 1e-6));
    EXPECT_EQ(kvc_deep_threshold(1, -3), kvc_deep_threshold(1, 1e-6));
    EXPECT_EQ(kvc_deep_threshold(0.2, 1e-4), kvc_deep_threshold(1, 1e-4));
    EXPECT_EQ(kvc_deep_threshold(-5, 1e-4), kvc_deep_threshold(1, 1e-4));
    // The tail beyond the threshold is the false-alarm rate per trial.
    for (double trials : {1.0, 1e3, 1e6, 3.7e8})
        for (double fa : {1e-4, 1e-2, 0.3}) {
            const double z = kvc_deep_threshold(trials, fa);
            EXPECT_NEAR(0.5 * std::erfc(z / std::sqrt(2.0)) / (fa / trials), 1.0, 1e-9)
                << trials << " " << fa;
        }
    // A rate of one half or more per trial gives a threshold of 0.
    EXPECT_NEAR(kvc_deep_threshold(1, 0.7), 0.0, 1e-9);
}

// ---- hand-built spectrograms ----------------------------------------------------

constexpr int S = 16;

// Op05 geometry at 500 Hz (64 samples per chip, hop 4). Cells are 1 plus Gaussian
// noise of deviation sigma that, as in a real spectrogram of overlapping chip
// windows, is shared by neighbouring positions (a running sum over S rows).
kv_spectrogram make_sg(int positions, int centre_bin, unsigned seed, float sigma = 1.0f) {
    kv_spectrogram sg;
    sg.chip_seconds = 0.128;
    sg.rate = 500.0;
    sg.chip_samples = 64;
    sg.steps_per_chip = S;
    sg.hop = 4;
    sg.fft_size = 256;
    sg.bin_hz = 500.0 / 256;
    sg.centre_bin = centre_bin;
    sg.bin_count = 2 * centre_bin + 1;
    sg.positions = positions;
    sg.oversample = 4;
    sg.guard_bins = 32;
    const int nb = sg.bin_count;
    sg.cells = kv_alloc_shared<float>((size_t)positions * nb);
    sg.noise = kv_alloc_shared<float>((size_t)nb);
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.f, 1.f);
    std::vector<float> w((size_t)(positions + S) * nb);
    for (float &x : w) x = nd(rng);
    for (int b = 0; b < nb; b++) {
        float run = 0.f;
        for (int j = 0; j < S; j++) run += w[(size_t)j * nb + b];
        for (int r = 0; r < positions; r++) {
            sg.cells[(size_t)r * nb + b] = 1.f + sigma * run / std::sqrt((float)S);
            run += w[(size_t)(r + S) * nb + b] - w[(size_t)r * nb + b];
        }
        sg.noise[b] = 1.f;
    }
    return sg;
}

// Adds a known frame starting at position p0 in bin b: a row whose chip window
// overlaps an ON chip by a fraction x gains amp * x^2 (a carrier's power grows with
// the square of the overlap), and the neighbouring bins get a share of it.
void plant(kv_spectrogram &sg, const kvc_known &k, int p0, int b, float amp) {
    for (int j = 0; j < 239; j++) {
        if (!k.chips[j]) continue;
        for (int d = -(S - 1); d <= S - 1; d++) {
            const int r = p0 + j * S + d;
            if (r < 0 || r >= sg.positions) continue;
            const float x = 1.f - std::abs(d) / (float)S;
            const float w = amp * x * x;
            float *row = sg.cells.get() + (size_t)r * sg.bin_count;
            row[b] += w;
            if (b > 0) row[b - 1] += 0.3f * w;
            if (b + 1 < sg.bin_count) row[b + 1] += 0.3f * w;
        }
    }
}

std::vector<kvc_known> knowns(std::initializer_list<const char *> calls) {
    std::vector<kvc_known> out;
    for (const char *c : calls) {
        kvc_known k;
        EXPECT_EQ(kvc_known_init(c, &k), 0) << c;
        out.push_back(k);
    }
    return out;
}

// ---- plain full-map search, the reference ---------------------------------------

struct search_args {
    double t_lo = -1e9, t_hi = 1e9, tol = 20.0, outside = 0.2, fa = 1e-4;
    int max_hits = 64;
};

bool hit_before(const kvc_deep_hit &a, const kvc_deep_hit &b) {
    if (a.z != b.z) return a.z > b.z;
    if (a.known_index != b.known_index) return a.known_index < b.known_index;
    if (a.position != b.position) return a.position < b.position;
    return a.bin < b.bin;
}

// Every score in one map (callsign x position x bin), then every peak, sorted, then
// the same selection. Returns the selected hits; peaks_out gets all map peaks.
std::vector<kvc_deep_hit> ref_search(const kv_spectrogram &sg, const std::vector<kvc_known> &kn,
                                     const search_args &a, double *thr,
                                     std::vector<kvc_deep_hit> *peaks_out = nullptr) {
    const int K = (int)kn.size();
    const long P = sg.positions, C = sg.centre_bin;
    const long g = a.outside < 0 ? 0 : (long)std::floor(std::min(a.outside, 0.5) * 239) * S;
    const long p_lo = std::max((long)std::ceil(a.t_lo * sg.rate / sg.hop), -g);
    const long p_hi = std::min(P - 1 - 238L * S + g, (long)std::floor(a.t_hi * sg.rate / sg.hop));
    if (K < 1 || p_lo > p_hi) return {};
    const long npos = p_hi - p_lo + 1;
    const long F = std::min(C, (long)std::floor(a.tol / sg.bin_hz));
    const long nb = 2 * F + 1;
    const double trials = (3.0 * npos / S + 1) * (3.0 * nb * sg.bin_hz * sg.chip_seconds + 1) * K;
    *thr = kvc_deep_threshold(trials, a.fa);
    std::vector<float> map((size_t)K * npos * nb);
    const float *cells = sg.cells.get();
    std::vector<float> dv(119 * nb), sqv(nb);
    std::vector<char> in(119);
    float *d = dv.data(), *sq = sqv.data();
    for (long p = p_lo; p <= p_hi; p++) {
        std::fill(sqv.begin(), sqv.end(), 0.f);
        for (int i = 0; i < 119; i++) {
            const long r1 = p + (2 * i + 1) * S, r2 = p + (2 * i + 2) * S;
            in[i] = r1 >= 0 && r2 < P;
            if (!in[i]) continue;
            for (long b = 0; b < nb; b++) {
                d[i * nb + b] = cells[r2 * sg.bin_count + C - F + b] -
                                cells[r1 * sg.bin_count + C - F + b];
                sq[b] += d[i * nb + b] * d[i * nb + b];
            }
        }
        for (int k = 0; k < K; k++) {
            float *row = &map[((size_t)k * npos + (p - p_lo)) * nb];
            for (int i = 0; i < 119; i++) {
                if (!in[i]) continue;
                const float *di = d + i * nb;
                if (kn[k].sign[i] > 0)
                    for (long b = 0; b < nb; b++) row[b] += di[b];
                else
                    for (long b = 0; b < nb; b++) row[b] -= di[b];
            }
            for (long b = 0; b < nb; b++) row[b] = sq[b] > 0.f ? row[b] / std::sqrt(sq[b]) : 0.f;
        }
    }
    std::vector<kvc_deep_hit> peaks;
    for (int k = 0; k < K; k++)
        for (long q = 0; q < npos; q++)
            for (long b = 0; b < nb; b++) {
                const float v = map[((size_t)k * npos + q) * nb + b];
                if (!((double)v >= *thr)) continue;
                bool peak = true;
                for (long dq = -1; dq <= 1; dq++)
                    for (long db = -1; db <= 1; db++) {
                        const long qq = q + dq, bb = b + db;
                        if ((dq || db) && qq >= 0 && qq < npos && bb >= 0 && bb < nb &&
                            map[((size_t)k * npos + qq) * nb + bb] > v)
                            peak = false;
                    }
                if (!peak) continue;
                kvc_deep_hit h{};
                h.known_index = k;
                h.position = (int32_t)(p_lo + q);
                h.bin = (int32_t)(C - F + b);
                h.t_s = (double)(p_lo + q) * sg.hop / sg.rate;
                h.df_hz = (double)(b - F) * sg.bin_hz;
                h.z = v;
                peaks.push_back(h);
            }
    std::sort(peaks.begin(), peaks.end(), hit_before);
    if (peaks_out) *peaks_out = peaks;
    std::vector<kvc_deep_hit> sel;
    for (const kvc_deep_hit &h : peaks) {
        if ((int)sel.size() >= a.max_hits) break;
        bool dup = false;
        for (const kvc_deep_hit &t : sel)
            dup = dup || (t.known_index == h.known_index &&
                          std::fabs(t.t_s - h.t_s) < 0.5 * 239 * sg.chip_seconds &&
                          std::fabs(t.df_hz - h.df_hz) < 3.0 / sg.chip_seconds);
        if (!dup) sel.push_back(h);
    }
    return sel;
}

std::vector<kvc_deep_hit> run_search(const kv_spectrogram &sg, const std::vector<kvc_known> &kn,
                                     const search_args &a, double *thr, int *rc = nullptr,
                                     kvc_deep_method method = KVC_DEEP_AUTO) {
    std::vector<kvc_deep_hit> hits((size_t)std::max(a.max_hits, 1));
    const int n = kvc_deep_search_by(&sg, kn.data(), (int)kn.size(), a.t_lo, a.t_hi, a.tol,
                                     a.outside, a.fa, a.max_hits, hits.data(), thr, method);
    if (rc) *rc = n;
    hits.resize((size_t)std::max(n, 0));
    return hits;
}

const kvc_deep_hit *find_hit(const std::vector<kvc_deep_hit> &h, int k, int pos, int bin) {
    for (const kvc_deep_hit &x : h)
        if (x.known_index == k && x.position == pos && x.bin == bin) return &x;
    return nullptr;
}

// ---- search ---------------------------------------------------------------------

TEST(DeepSearch, PlantedFrameFoundAtItsPlace) {
    const int C = 20, p0 = 300, bin = C + 4;
    kv_spectrogram sg = make_sg(238 * S + 1 + 40 * S, C, 101);
    const std::vector<kvc_known> kn = knowns({"G4A", "K1ABC", "PA3FWM"});
    plant(sg, kn[1], p0, bin, 2.0f);
    double thr = 0;
    int rc = 0;
    const std::vector<kvc_deep_hit> hits = run_search(sg, kn, search_args{}, &thr, &rc);
    ASSERT_GE(rc, 1) << "seed 101";
    EXPECT_EQ(hits[0].known_index, 1);
    EXPECT_EQ(hits[0].position, p0);
    EXPECT_EQ(hits[0].bin, bin);
    EXPECT_DOUBLE_EQ(hits[0].t_s, p0 * 4 / 500.0);
    EXPECT_DOUBLE_EQ(hits[0].df_hz, 4 * 500.0 / 256);
    EXPECT_GT(hits[0].z, thr);
    EXPECT_GT(hits[0].z, 8.0);  // sqrt(119) x 2 / sqrt(2^2 + 2) for this amplitude
    EXPECT_GT(thr, 5.0);
    EXPECT_LT(thr, 7.0);
    for (size_t i = 1; i < hits.size(); i++) EXPECT_LE(hits[i].z, hits[i - 1].z);
    // The same frame 30 chips before the data: still found, at a negative position.
    kv_spectrogram early = make_sg(238 * S + 1 + 40 * S, C, 102);
    plant(early, kn[1], -30 * S, bin, 2.0f);
    const std::vector<kvc_deep_hit> eh = run_search(early, kn, search_args{}, &thr);
    ASSERT_FALSE(eh.empty()) << "seed 102";
    EXPECT_EQ(eh[0].known_index, 1);
    EXPECT_EQ(eh[0].position, -30 * S);
    EXPECT_EQ(eh[0].bin, bin);
    EXPECT_LT(eh[0].t_s, 0.0);
}

TEST(DeepSearch, HitsOfDifferentCallsignsAtOnePlaceAreAllKept) {
    const int C = 20, p0 = 500, bin = C - 3;
    kv_spectrogram sg = make_sg(238 * S + 1 + 60 * S, C, 103);
    // The same frame under two entries of the list, and a second frame elsewhere.
    const std::vector<kvc_known> kn = knowns({"K1ABC", "G4A", "K1ABC", "DL1ABC"});
    plant(sg, kn[0], p0, bin, 2.0f);
    plant(sg, kn[3], p0 + 5 * S, C + 6, 2.0f);
    double thr;
    const std::vector<kvc_deep_hit> hits = run_search(sg, kn, search_args{}, &thr);
    const kvc_deep_hit *a = nullptr;
    for (const kvc_deep_hit &h : hits)
        if (!a && h.known_index == 0 && std::abs(h.position - p0) <= 1 &&
            std::abs(h.bin - bin) <= 1)
            a = &h;
    ASSERT_TRUE(a) << "seed 103";
    const kvc_deep_hit *b = find_hit(hits, 2, a->position, a->bin);
    ASSERT_TRUE(b) << "seed 103";
    EXPECT_EQ(a->z, b->z);
    EXPECT_TRUE(find_hit(hits, 3, p0 + 5 * S, C + 6)) << "seed 103";
}

// Two equal neighbouring scores are both peaks; the selection keeps one of them.
TEST(DeepSearch, EqualNeighboursGiveOneHit) {
    const int C = 20, p0 = 200, bin = C + 2;
    kv_spectrogram sg = make_sg(238 * S + 1 + 30 * S, C, 104);
    const std::vector<kvc_known> kn = knowns({"K1ABC"});
    plant(sg, kn[0], p0, bin, 2.0f);
    for (int r = 0; r < sg.positions; r++) {
        float *row = sg.cells.get() + (size_t)r * sg.bin_count;
        row[bin + 1] = row[bin];
    }
    double thr;
    std::vector<kvc_deep_hit> peaks;
    ref_search(sg, kn, search_args{}, &thr, &peaks);
    ASSERT_TRUE(find_hit(peaks, 0, p0, bin) && find_hit(peaks, 0, p0, bin + 1)) << "seed 104";
    const std::vector<kvc_deep_hit> hits = run_search(sg, kn, search_args{}, &thr);
    int near = 0;
    for (const kvc_deep_hit &h : hits) near += std::abs(h.position - p0) < 119 * S;
    EXPECT_EQ(near, 1);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].position, p0);
    EXPECT_TRUE(hits[0].bin == bin || hits[0].bin == bin + 1);
}

TEST(DeepSearch, EmptyListOrWindowGivesNoHits) {
    const std::vector<kvc_known> kn = knowns({"K1ABC"});
    kvc_deep_hit hits[4];
    double thr = -7;
    kv_spectrogram sg = make_sg(238 * S + 1 + 10 * S, 20, 105);
    EXPECT_EQ(kvc_deep_search(&sg, kn.data(), 0, -1e9, 1e9, 20, 0.2, 1e-4, 4, hits, &thr), 0);
    EXPECT_EQ(kvc_deep_search(&sg, nullptr, -2, -1e9, 1e9, 20, 0.2, 1e-4, 4, hits, &thr), 0);
    EXPECT_EQ(thr, -7);
    const struct {
        int positions;
        double t_lo, t_hi, outside;
        const char *what;
    } cases[] = {
        {238 * S, -1e9, 1e9, -1, "shorter than a frame, no guard"},
        {238 * S + 1 - 2 * 47 * S - 1, -1e9, 1e9, 0.2, "shorter than a frame and both guards"},
        {238 * S + 1 + 10 * S, 5.0, 4.0, 0.2, "start window reversed"},
        {238 * S + 1 + 10 * S, 100.0, 1e9, 0.2, "window after the data"},
        {238 * S + 1 + 10 * S, -1e9, -50.0, 0.2, "window before the data"},
        {238 * S + 1 + 10 * S, NAN, 1e9, 0.2, "window bound not a number"},
    };
    for (const auto &c : cases) {
        kv_spectrogram s = make_sg(c.positions, 20, 106);
        thr = -7;
        EXPECT_EQ(kvc_deep_search(&s, kn.data(), 1, c.t_lo, c.t_hi, 20, c.outside, 1e-4, 4, hits,
                                  &thr),
                  0)
            << c.what;
        EXPECT_EQ(thr, -7) << c.what;
    }
    // Exactly one start position: a frame that just fits.
    kv_spectrogram one = make_sg(238 * S + 1, 20, 107);
    search_args a;
    a.outside = -1;
    a.fa = 1e12;  // threshold 0: every peak counts
    int rc = -5;
    const std::vector<kvc_deep_hit> h = run_search(one, kn, a, &thr, &rc);
    EXPECT_GE(rc, 0);
    for (const kvc_deep_hit &x : h) EXPECT_EQ(x.position, 0);
    // No room for hits, and bad arguments.
    EXPECT_EQ(kvc_deep_search(&sg, kn.data(), 1, -1e9, 1e9, 20, 0.2, 1e12, 0, nullptr, &thr), 0);
    EXPECT_EQ(kvc_deep_search(nullptr, kn.data(), 1, -1e9, 1e9, 20, 0.2, 1e-4, 4, hits, &thr), -1);
    kv_spectrogram empty;
    EXPECT_EQ(kvc_deep_search(&empty, kn.data(), 1, -1e9, 1e9, 20, 0.2, 1e-4, 4, hits, &thr), 0);
}

// Same hits in the same order; scores equal, or within z_tol for a search whose
// sums are rounded in another order.
void expect_same_hits(const std::vector<kvc_deep_hit> &got, const std::vector<kvc_deep_hit> &want,
                      double z_tol = 0.0) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].known_index, want[i].known_index) << i;
        EXPECT_EQ(got[i].position, want[i].position) << i;
        EXPECT_EQ(got[i].bin, want[i].bin) << i;
        EXPECT_EQ(got[i].t_s, want[i].t_s) << i;
        EXPECT_EQ(got[i].df_hz, want[i].df_hz) << i;
        if (z_tol == 0.0)
            EXPECT_EQ(got[i].z, want[i].z) << i;
        else
            EXPECT_NEAR(got[i].z, want[i].z, z_tol) << i;
    }
}

// The search keeps three score rows per callsign; the plain full map gives the
// same hits, scores and threshold in every setting.
TEST(DeepSearch, ThreeRowSearchEqualsFullMap) {
    const int C = 16;
    const std::vector<kvc_known> kn = knowns({"K1ABC", "G4A", "K1ABC", "DL1ABC", "9A1AA"});
    kv_spectrogram sg = make_sg(238 * S + 1 + 24 * S, C, 108);
    plant(sg, kn[0], 200, C + 5, 1.5f);
    plant(sg, kn[3], -20 * S, C - 7, 1.5f);
    plant(sg, kn[4], 50 * S, C, 1.5f);  // runs 26 chips past the end
    // The same cells on a time and frequency scale so coarse that the selection
    // drops nothing: every peak of the map comes out and is compared.
    kv_spectrogram coarse = make_sg(238 * S + 1 + 8 * S, 8, 110);
    plant(coarse, kn[1], 3 * S, 9, 1.5f);
    coarse.rate = 0.1;
    coarse.bin_hz = 30.0;
    struct named {
        const char *what;
        const kv_spectrogram *sg;
        search_args a;
    };
    std::vector<named> cases;
    cases.push_back({"defaults", &sg, search_args{}});
    search_args all;
    all.fa = 1e12;  // threshold 0
    all.max_hits = 100000;
    cases.push_back({"threshold 0", &sg, all});
    search_args few = all;
    few.max_hits = 3;
    cases.push_back({"three hits", &sg, few});
    search_args mid = all;
    mid.t_lo = 1.0;
    mid.t_hi = 2.5;
    cases.push_back({"narrow window", &sg, mid});
    search_args wide = all;
    wide.tol = 1000;  // clipped to the band
    wide.outside = 0.9;
    cases.push_back({"whole band, half a frame outside", &sg, wide});
    search_args single = all;
    single.t_lo = single.t_hi = 0.8;
    cases.push_back({"one position", &sg, single});
    search_args every = all;
    every.tol = 1e6;
    every.outside = -1;
    cases.push_back({"every peak", &coarse, every});
    search_args one_bin = every;
    one_bin.tol = 0;
    cases.push_back({"every peak, one bin", &coarse, one_bin});
    search_args guard = every;
    guard.outside = 0.02;
    cases.push_back({"every peak, four chips outside", &coarse, guard});
    for (const named &c : cases) {
        SCOPED_TRACE(c.what);
        double thr_a = -1, thr_b = -2;
        std::vector<kvc_deep_hit> peaks;
        const std::vector<kvc_deep_hit> want = ref_search(*c.sg, kn, c.a, &thr_a, &peaks);
        const std::vector<kvc_deep_hit> got = run_search(*c.sg, kn, c.a, &thr_b, nullptr,
                                                         KVC_DEEP_PLAIN);
        EXPECT_EQ(thr_a, thr_b);
        expect_same_hits(got, want);
        if (c.sg == &coarse) {
            EXPECT_EQ(want.size(), peaks.size());
            EXPECT_GT(peaks.size(), c.a.tol > 0 ? 500u : 40u);
        }
    }
}

// A full known list: 256 distinct callsigns K0AAA ... K5AJV.
std::vector<kvc_known> full_list() {
    std::vector<kvc_known> out;
    for (int i = 0; i < 256; i++) {
        char text[8];
        std::snprintf(text, sizeof text, "K%dA%c%c", i % 10, 'A' + i / 26 % 26, 'A' + i % 26);
        kvc_known k;
        EXPECT_EQ(kvc_known_init(text, &k), 0) << text;
        out.push_back(k);
    }
    return out;
}

// A full list of 256 callsigns: memory stays at three rows per callsign, and the
// planted frame is found under its own index.
TEST(DeepSearch, FullKnownList) {
    const int C = 12;
    const std::vector<kvc_known> kn = full_list();
    ASSERT_EQ(kn.size(), 256u);
    kv_spectrogram sg = make_sg(238 * S + 1 + 20 * S, C, 109);
    plant(sg, kn[201], 100, C + 1, 2.0f);
    search_args a;
    a.tol = 10;
    a.outside = 0;
    double thr;
    const std::vector<kvc_deep_hit> hits = run_search(sg, kn, a, &thr);
    ASSERT_FALSE(hits.empty()) << "seed 109";
    EXPECT_EQ(hits[0].known_index, 201);
    EXPECT_EQ(hits[0].position, 100);
    EXPECT_EQ(hits[0].bin, C + 1);
}

// The Walsh paths form the same sums as the plain loop, added in another order:
// the same hits at every setting, with scores equal to float rounding, for a few
// callsigns and for a full list (tables of two groups).
TEST(DeepSearch, WalshPathsEqualThePlainLoop) {
    const int C = 16;
    std::vector<kvc_known> few = knowns({"K1ABC", "G4A", "K1ABC", "DL1ABC", "9A1AA"});
    const std::vector<kvc_known> full = full_list();
    ASSERT_EQ(full.size(), 256u);
    kv_spectrogram sg = make_sg(238 * S + 1 + 24 * S, C, 111);
    plant(sg, few[0], 200, C + 5, 1.5f);
    plant(sg, few[3], -20 * S, C - 7, 1.5f);
    plant(sg, full[77], 30 * S, C + 2, 1.2f);
    plant(sg, few[4], 50 * S, C, 1.5f);  // runs 26 chips past the end
    search_args many;
    many.fa = 1e6;  // a low threshold: hundreds of hits, most of them noise
    many.max_hits = 100000;
    search_args wide = many;
    wide.tol = 1000;
    wide.outside = 0.9;
    const struct {
        const char *what;
        const std::vector<kvc_known> *kn;
        search_args a;
    } cases[] = {{"few, defaults", &few, search_args{}}, {"few, many hits", &few, many},
                 {"few, whole band", &few, wide},   {"full, defaults", &full, search_args{}},
                 {"full, many hits", &full, many}};
    for (const auto &c : cases)
        for (kvc_deep_method m : {KVC_DEEP_WALSH, KVC_DEEP_WALSH_PAIRS}) {
            SCOPED_TRACE(std::string(c.what) + (m == KVC_DEEP_WALSH ? ", groups" : ", pairs"));
            double thr_a = -1, thr_b = -2;
            const std::vector<kvc_deep_hit> want =
                run_search(sg, *c.kn, c.a, &thr_a, nullptr, KVC_DEEP_PLAIN);
            const std::vector<kvc_deep_hit> got = run_search(sg, *c.kn, c.a, &thr_b, nullptr, m);
            EXPECT_EQ(thr_a, thr_b);
            EXPECT_FALSE(want.empty());
            expect_same_hits(got, want, 1e-4);
        }
}

// Asking for the map's weak peaks leaves the hits as they were; the weak peaks are
// the local maxima down to z_min, strongest first (the hits ahead), and a smaller
// room keeps the first of them.
TEST(DeepSearch, WeakPeaksLeaveTheHitsAlone) {
    const int C = 16;
    std::vector<kvc_known> kn = knowns({"K1ABC", "G4A", "DL1ABC", "9A1AA", "W1AW"});
    kv_spectrogram sg = make_sg(238 * S + 1 + 24 * S, C, 112);
    plant(sg, kn[0], 200, C + 5, 1.5f);
    plant(sg, kn[2], 40 * S, C - 3, 1.2f);
    const search_args a;
    for (kvc_deep_method m : {KVC_DEEP_PLAIN, KVC_DEEP_WALSH}) {
        std::vector<kvc_deep_hit> all;
        for (int max : {100000, 40, 1, 0}) {
            SCOPED_TRACE(std::string(m == KVC_DEEP_PLAIN ? "plain" : "groups") + ", room " +
                         std::to_string(max));
            double thr = 0, thr_low = 0;
            const std::vector<kvc_deep_hit> want = run_search(sg, kn, a, &thr, nullptr, m);
            ASSERT_FALSE(want.empty());
            std::vector<kvc_deep_hit> got(64), weak((size_t)std::max(max, 1));
            kvc_deep_low low{2.0, max, weak.data(), -7};
            const int n = kvc_deep_search_low(&sg, kn.data(), (int)kn.size(), a.t_lo, a.t_hi, a.tol,
                                              a.outside, a.fa, 64, got.data(), &thr_low, m, &low);
            got.resize((size_t)std::max(n, 0));
            EXPECT_EQ(thr_low, thr);
            expect_same_hits(got, want, 0.0);
            weak.resize((size_t)low.count);
            if (max == 100000) {
                ASSERT_GT(low.count, 100);
                for (size_t i = 0; i < weak.size(); i++) {
                    EXPECT_GE(weak[i].z, 2.0);
                    if (i > 0) {
                        EXPECT_GE(weak[i - 1].z, weak[i].z);
                    }
                }
                // The strongest peak is the strongest hit.
                EXPECT_EQ(weak[0].known_index, want[0].known_index);
                EXPECT_EQ(weak[0].position, want[0].position);
                EXPECT_EQ(weak[0].bin, want[0].bin);
                all = weak;
                continue;
            }
            ASSERT_EQ(low.count, max);
            for (int i = 0; i < max; i++) {
                EXPECT_EQ(weak[i].known_index, all[i].known_index);
                EXPECT_EQ(weak[i].position, all[i].position);
                EXPECT_EQ(weak[i].bin, all[i].bin);
            }
        }
    }
    // Bad requests.
    kvc_deep_hit h[4];
    kvc_deep_low bad{2.0, 5, nullptr, 0};
    EXPECT_EQ(kvc_deep_search_low(&sg, kn.data(), (int)kn.size(), a.t_lo, a.t_hi, a.tol, a.outside,
                                  a.fa, 4, h, nullptr, KVC_DEEP_AUTO, &bad),
              -1);
    bad.max = -1;
    EXPECT_EQ(kvc_deep_search_low(&sg, kn.data(), (int)kn.size(), a.t_lo, a.t_hi, a.tol, a.outside,
                                  a.fa, 4, h, nullptr, KVC_DEEP_AUTO, &bad),
              -1);
}

// ---- refinement on a baseband ---------------------------------------------------

struct keyed_signal {
    int start;        // sample of chip 0
    double df_hz;     // carrier offset
    double drift;     // Hz/s about the frame centre
    double amp;       // carrier amplitude
};

// Op05 baseband at 500 Hz about 1000 Hz: the chips of k keyed on a carrier, plus
// complex noise of unit power per sample.
kv_baseband make_bb(const kvc_known &k, const keyed_signal &s, int count, unsigned seed) {
    kvt_keyed g;
    g.count = count;
    g.start = s.start;
    g.f0 = s.df_hz;
    g.drift = s.drift;
    g.amp = s.amp;
    g.seed = seed;
    g.centre_hz = 1000.0;
    g.chips.assign(k.chips, k.chips + KV_OPERA_CHIPS);
    return kvt_baseband(g);
}

bool sync_available(kv_spectrogram *sg, const kv_baseband &bb) {
    return kv_spectrogram_build(&bb, 0.128, 50.0, 0.0, sg) == 0 && sg->positions > 0;
}

TEST(DeepRefine, FitsStartFrequencyAndSoftValues) {
    std::vector<kvc_known> kn = knowns({"G4A", "K1ABC"});
    const keyed_signal sig{1037, 12.3, 0.0, 0.35};
    kv_baseband bb = make_bb(kn[1], sig, 239 * 64 + 3000, 201);
    kv_spectrogram sg;
    if (!sync_available(&sg, bb)) GTEST_SKIP() << "spectrogram builder not available";
    kvc_deep_hit hits[8];
    double thr;
    const int n = kvc_deep_search(&sg, kn.data(), 2, -1e9, 1e9, 50, 0.2, 1e-4, 8, hits, &thr);
    ASSERT_GE(n, 1) << "seed 201";
    EXPECT_EQ(hits[0].known_index, 1);
    EXPECT_NEAR(hits[0].position * sg.hop, sig.start, sg.hop);
    EXPECT_NEAR(hits[0].df_hz, sig.df_hz, sg.bin_hz);
    // The score is a normalised correlation: at this strength it is nearly flat
    // within a position and half a bin of the truth.
    kv_hypothesis h;
    ASSERT_EQ(kvc_deep_refine(&bb, &sg, &kn[1], &hits[0], 0.0, 0.2, &h), 0);
    EXPECT_NEAR(h.start, sig.start, 1.5 * sg.hop);
    EXPECT_NEAR(h.df_hz, sig.df_hz, 0.5 * sg.bin_hz);
    EXPECT_EQ(h.drift, 0.0);
    EXPECT_GT(h.metric, 9.0);
    EXPECT_EQ(h.chips_valid, 239);
    EXPECT_EQ(h.chips, 239);
    EXPECT_EQ(h.noise, kv_noise_at(&sg, h.df_hz));
    EXPECT_EQ(h.noise_rescale, sg.noise_rescale);
    int agree = 0;
    for (int i = 0; i < 119; i++) {
        const float e1 = h.energy[2 * i + 1], e2 = h.energy[2 * i + 2];
        EXPECT_FLOAT_EQ(h.soft[i], (float)((double)(e2 - e1) / h.noise * h.noise_rescale));
        agree += (h.soft[i] > 0) == (kn[1].sign[i] > 0);
    }
    EXPECT_GE(agree, 115);
}

// 0.5 Hz/s moves the carrier by 15 Hz over the frame, two chip bandwidths: without
// the drift stage the frame fits poorly.
TEST(DeepRefine, FollowsDrift) {
    std::vector<kvc_known> kn = knowns({"DL1ABC"});
    const keyed_signal sig{500, -8.0, 0.5, 0.35};
    kv_baseband bb = make_bb(kn[0], sig, 239 * 64 + 1500, 202);
    kv_spectrogram sg;
    if (!sync_available(&sg, bb)) GTEST_SKIP() << "spectrogram builder not available";
    kvc_deep_hit hit{};
    hit.known_index = 0;
    hit.position = (sig.start + 2) / sg.hop;
    hit.df_hz = sig.df_hz + 0.4;
    kv_hypothesis flat, drifting;
    ASSERT_EQ(kvc_deep_refine(&bb, &sg, &kn[0], &hit, 0.0, 0.2, &flat), 0);
    ASSERT_EQ(kvc_deep_refine(&bb, &sg, &kn[0], &hit, 1.0, 0.2, &drifting), 0);
    EXPECT_EQ(flat.drift, 0.0);
    // 1 Hz/s is more than 12 half-bin steps: 12 steps of 1/12 Hz/s each side.
    EXPECT_NEAR(drifting.drift * 12, std::round(drifting.drift * 12), 1e-9);
    EXPECT_NEAR(drifting.drift, sig.drift, 1.5 / 12) << "seed 202";
    EXPECT_NEAR(drifting.df_hz, sig.df_hz, 0.75 * sg.bin_hz);
    EXPECT_GT(drifting.metric, flat.metric + 1.0);
    EXPECT_NEAR(drifting.start, sig.start, 1.5 * sg.hop);
}

TEST(DeepRefine, FramePartlyOutsideTheData) {
    std::vector<kvc_known> kn = knowns({"PA3FWM"});
    const keyed_signal sig{-30 * 64, 3.0, 0.0, 0.35};
    kv_baseband bb = make_bb(kn[0], sig, 239 * 64, 203);
    kv_spectrogram sg;
    if (!sync_available(&sg, bb)) GTEST_SKIP() << "spectrogram builder not available";
    kvc_deep_hit hit{};
    hit.position = sig.start / sg.hop;
    hit.df_hz = sig.df_hz;
    kv_hypothesis h;
    // 209 of 239 chips inside: enough for outside_frac 0.2 (192 needed).
    ASSERT_EQ(kvc_deep_refine(&bb, &sg, &kn[0], &hit, 0.0, 0.2, &h), 0);
    EXPECT_NEAR(h.start, sig.start, 1.5 * sg.hop);
    EXPECT_NEAR(h.chips_valid, 209, 1);
    for (int i = 0; i < 14; i++) EXPECT_EQ(h.soft[i], 0.0f);  // pairs before the data
    // 179 inside: not enough.
    hit.position = -60 * 64 / sg.hop;
    EXPECT_EQ(kvc_deep_refine(&bb, &sg, &kn[0], &hit, 0.0, 0.2, &h), -1);
    EXPECT_EQ(kvc_deep_refine(nullptr, &sg, &kn[0], &hit, 0.0, 0.2, &h), -1);
}

}  // namespace
