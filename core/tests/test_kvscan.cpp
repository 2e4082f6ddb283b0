// Wideband scan: keyed carriers are found at their bins, steady carriers and
// noise are not; geometry limits, band clamping, merging and the plateau rule;
// the streamed scan equals the whole-map reference hit for hit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kvscan.h"
#include "core/tests/test_signal.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Amplitude giving an ON power of snr noise units in one bin of a window of W samples.
double amp_for(const kvt_capture &c, int W, double snr) {
    // A real carrier splits its power between the positive and negative frequency, so it needs
    // twice the I/Q amplitude for the same bin power. With W = 1024 and snr 16 that is 0.125 for
    // I/Q and 0.25 for real samples.
    return c.iq ? std::sqrt(snr / W) : std::sqrt(4 * snr / W);
}

// Frequencies and the merge distance are in Hz, the window in seconds: 0.128 s at 8000 Hz is W =
// 1024 samples. Tests change single fields and leave the rest at these values.
struct scan_args {
    double window = 0.128, f_lo = 300, f_hi = 3700, thr = 6, merge = 30;
    int max_hits = 40, run_jumps = 238;
    double cv_min = 0;
};

// Runs the scan on a capture and returns just the hits written. A failure and a scan without hits
// both give an empty vector, so tests that must tell them apart pass rc.
std::vector<kv_scan_hit> scan(const kvt_capture &c, const scan_args &a, int *rc = nullptr,
                              int *bins = nullptr) {
    std::vector<kv_scan_hit> out(4096);
    // A value no successful scan can report as its bin count. Tests that expect a failure check
    // that it is still there, which shows the output was not written.
    int b = -7;
    // The capacity is clipped to the buffer, so a larger max_hits in a test cannot make the scan
    // write past the end of out.
    int r = kv_scan_w(c.x.data(), c.qp(), c.n(), c.rate, a.window, a.f_lo, a.f_hi, a.thr, a.merge,
                      std::min<int>(a.max_hits, (int)out.size()), out.data(), &b, a.run_jumps,
                      a.cv_min, 0);
    if (rc) *rc = r;
    if (bins) *bins = b;
    out.resize(r > 0 ? r : 0);
    return out;
}

// Every local maximum with its z: threshold far below any value, no merging.
scan_args all_peaks(scan_args a) {
    a.thr = -1e300;
    a.merge = 0;
    a.max_hits = 4096;
    return a;
}

TEST(KvScan, KeyedCarrierIsHitAtItsFrequency) {
    struct tcase {
        const char *name;
        bool iq;
        double freq, window, merge, cv_min;
        bool steady_too;
    };
    const tcase cases[] = {
        {"real 1500 Hz", false, 1500.0, 0.128, 30, 0, false},
        {"real off-bin, steady carrier beside it", false, 1712.3, 0.128, 30, 0, true},
        {"I/Q negative offset", true, -1000.0, 0.128, 30, 0, false},
        {"I/Q positive offset", true, 2400.0, 0.128, 30, 0, true},
        {"keyed-test arguments", false, 1500.0, 0.128, 15, 0.85, false},
        {"Op1 chip", false, 1000.0, 0.256, 30, 0, false},
    };
    for (const tcase &t : cases) {
        for (uint64_t seed : {11u, 12u}) {
            SCOPED_TRACE(std::string(t.name) + " seed " + std::to_string(seed));
            // The length grows with the window, so each case has the same number of windows: 330
            // window lengths at a step of W/4 give 4 x 329 + 1 = 1317.
            kvt_capture c = kvt_noise(8000, t.window * 330, t.iq, seed);
            int W = (int)std::lround(t.window * c.rate);
            kvt_add_carrier(c, t.freq, amp_for(c, W, 16), t.window, seed * 7 + 1);
            // A fourth argument of 0 leaves the carrier unkeyed. At snr 1000 against 16 it is far
            // stronger than the keyed one, so a scan that ranked by power alone would put it
            // first.
            if (t.steady_too) kvt_add_carrier(c, t.freq + 300, amp_for(c, W, 1000), 0, seed);
            scan_args a;
            a.window = t.window;
            a.merge = t.merge;
            a.cv_min = t.cv_min;
            // Only I/Q captures have negative frequencies to search; the case at -1000 Hz would
            // lie outside the default band.
            a.f_lo = t.iq ? -3900 : 300;
            std::vector<kv_scan_hit> h = scan(c, a);
            ASSERT_GE(h.size(), 1u);
            // Bins are half a transform bin apart, 3.90625 Hz for W = 1024. The carrier at 1712.3
            // Hz falls at bin 438.35, so either neighbour, 1710.94 or 1714.84 Hz, is accepted; the
            // extra 1% absorbs rounding.
            double bin = c.rate / (2.0 * W);
            EXPECT_NEAR(h[0].freq_hz, t.freq, 1.01 * bin);
            EXPECT_GT(h[0].z, 20.0);
            // Runs in every case, including those with no steady carrier, where it only asks that
            // noise gives no hit there.
            for (const kv_scan_hit &x : h) EXPECT_GT(std::fabs(x.freq_hz - (t.freq + 300)), 20.0);
        }
    }
}

TEST(KvScan, SteadyCarrierIsNotHit) {
    // Its own bin has a high power but small jumps: statistic 0, below the median.
    // (Its odd sidelobes, a few noise units strong, can still rise above threshold.)
    for (double snr : {30.0, 3000.0}) {
        for (bool iq : {false, true}) {
            SCOPED_TRACE(std::string(iq ? "I/Q " : "real ") + std::to_string(snr));
            kvt_capture c = kvt_noise(8000, 40, iq, 5);
            kvt_add_carrier(c, 1500, amp_for(c, 1024, snr), 0, 3);
            scan_args a;
            // With the ordinary threshold a low z would simply be missing from the result. Listing
            // every peak lets the test see the value at the carrier itself.
            std::vector<kv_scan_hit> h = scan(c, all_peaks(a));
            ASSERT_FALSE(h.empty());
            for (const kv_scan_hit &x : h) {
                // 1500 Hz is exactly bin 384, and its neighbours are 3.9 Hz away, so this selects
                // that bin alone. If the bin is no local maximum it is not listed, which also
                // satisfies the test.
                if (std::fabs(x.freq_hz - 1500) < 2) {
                    EXPECT_LT(x.z, 0.0) << x.freq_hz;
                }
            }
            // Bins 382 to 386 must stay silent, since two bins are 7.81 Hz. From three bins away,
            // 11.72 Hz, a sidelobe hit is tolerated.
            for (const kv_scan_hit &x : scan(c, a)) EXPECT_GT(std::fabs(x.freq_hz - 1500), 8.0);
        }
    }
}

TEST(KvScan, PureNoiseClustersAroundMedian) {
    for (uint64_t seed = 100; seed < 106; seed++) {
        // Odd seeds make I/Q captures and even ones real captures, three of each.
        bool iq = seed & 1;
        SCOPED_TRACE("seed " + std::to_string(seed) + (iq ? " I/Q" : " real"));
        kvt_capture c = kvt_noise(8000, 40, iq, seed);
        scan_args a;
        EXPECT_TRUE(scan(c, a).empty());
        std::vector<kv_scan_hit> h = scan(c, all_peaks(a));
        // Keeps the share tested below meaningful: with only a few peaks, nine in ten would say
        // little about the spread.
        ASSERT_GT(h.size(), 100u);
        size_t close = 0;
        for (const kv_scan_hit &x : h) {
            EXPECT_LT(x.z, 6.0);
            close += std::fabs(x.z) < 3.0;
        }
        // Integer arithmetic rounds the bound down: for 101 peaks it is 90, so at least 91 must
        // lie within 3 of the median.
        EXPECT_GT(close, h.size() * 9 / 10);
    }
}

TEST(KvScan, NeedsThirtyTwoWindows) {
    // W = 1024, step 256: n = W + 31 x 256 gives 32 windows.
    kvt_capture c = kvt_noise(8000, 2, false, 1);
    int rc = 0, bins = 0;
    // One sample short: 8959 samples hold only 31 complete windows.
    c.x.resize(1024 + 31 * 256 - 1);
    scan(c, scan_args{}, &rc, &bins);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(bins, -7);  // failed before the band was known
    // Growing the vector again appends one zero sample, which completes the 32nd window. The
    // length alone decides between failure and success here.
    c.x.resize(1024 + 31 * 256);
    scan(c, scan_args{}, &rc, &bins);
    EXPECT_EQ(rc, 0);
    // The edges fall at bins 76.8 and 947.2. The lower one rounds up to 77 and the upper down to
    // 947, so no bin lies outside the band: 871 in all.
    EXPECT_EQ(bins, (int)(std::floor(3700 / 3.90625) - std::ceil(300 / 3.90625) + 1));
}

// Windows step by W/4, so every fourth one belongs to the same phase and these do not overlap.
// Jumps are taken between them, and a run longer than the phase, here 238, shrinks to what the
// phase holds.
TEST(KvScan, ShortRecordingUsesWholePhase) {
    // 68 windows give 17 per phase, a run of all 16 jumps; 64 give 16, too few.
    struct tcase {
        int windows;
        bool hit;
    };
    for (tcase t : {tcase{68, true}, tcase{64, false}}) {
        SCOPED_TRACE(t.windows);
        kvt_capture c = kvt_noise(8000, 4, false, 9);
        // Cut before the carrier is added, so the length is exact: 18176 samples for 68 windows,
        // 17152 for 64.
        c.x.resize(1024 + (t.windows - 1) * 256);
        kvt_add_carrier(c, 1500, amp_for(c, 1024, 400), 0.128, 4);
        int rc = 0;
        std::vector<kv_scan_hit> h = scan(c, scan_args{}, &rc);
        // Too few jumps is not an error: with 64 windows the scan succeeds and finds nothing, even
        // though the carrier is as strong as in the other case.
        EXPECT_EQ(rc, t.hit ? 1 : 0);
        if (t.hit && !h.empty()) {
            EXPECT_NEAR(h[0].freq_hz, 1500, 4);
        }
    }
}

TEST(KvScan, BandLimits) {
    // W = 1024 at 8000 Hz: bins of 3.90625 Hz, real bins 1 ... 1023, I/Q -1023 ... 1023.
    struct tcase {
        const char *name;
        bool iq;
        double f_lo, f_hi;
        int bins;  // -1: the scan fails
    };
    // Inner edges round inward: 1000.5 Hz is bin 256.13 and becomes 257, while 2000 Hz is exactly
    // 512. For I/Q the same holds mirrored, from -512 to -257. An infinite edge has no integer bin
    // number, so it must be clamped before it is converted. The narrowest band accepted has five
    // bins; 3.90625 is exact in binary, so the four and five bin cases do not depend on rounding.
    const tcase cases[] = {
        {"real, DC excluded, stops at W-1", false, -100, 1e6, 1023},
        {"real, infinite band", false, -kInf, kInf, 1023},
        {"real, inner band", false, 1000.5, 2000, 512 - 257 + 1},
        {"I/Q, down to 1-W", true, -1e9, 1e9, 2047},
        {"I/Q, infinite band", true, -kInf, kInf, 2047},
        {"I/Q, negative band", true, -2000, -1000.5, 512 - 257 + 1},
        {"real, entirely negative band", false, -3000, -10, -1},
        {"band far above the spectrum", false, 1e7, 2e7, -1},
        {"inverted band", true, 2000, 1000, -1},
        {"four bins", false, 1000, 1000 + 3 * 3.90625, -1},
        {"five bins", false, 1000, 1000 + 4 * 3.90625, 5},
        {"NaN low edge", false, kNaN, 2000, -1},
        {"NaN high edge", true, -2000, kNaN, -1},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        kvt_capture c = kvt_noise(8000, 5, t.iq, 2);
        scan_args a;
        a.f_lo = t.f_lo;
        a.f_hi = t.f_hi;
        int rc = 0, bins = 0;
        scan(c, a, &rc, &bins);
        if (t.bins < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(bins, -7);
        } else {
            // Noise might produce a hit in some band, so only success is required; the subject
            // here is the bin count.
            EXPECT_GE(rc, 0);
            EXPECT_EQ(bins, t.bins);
        }
    }
}

TEST(KvScan, BadArgumentsFailCleanly) {
    kvt_capture c = kvt_noise(8000, 5, false, 3);
    std::vector<kv_scan_hit> out(64);
    // Each case departs from a valid call in one respect, apart from the null output cases, where
    // the capacity decides: null is refused when a hit could be written and accepted when none is
    // wanted.
    struct tcase {
        const char *name;
        const double *x;
        int n, rate;
        double window;
        kv_scan_hit *out;
        int max_hits, expect;
    };
    const double *x = c.x.data();
    // The 7-sample window is 7.4 samples before rounding. The long window needs 48000 samples,
    // while the record has 40000.
    const tcase cases[] = {
        {"rate 0", x, c.n(), 0, 0.128, out.data(), 40, -1},
        {"negative rate", x, c.n(), -8000, 0.128, out.data(), 40, -1},
        {"negative count", x, -5, 8000, 0.128, out.data(), 40, -1},
        {"no samples", x, 0, 8000, 0.128, out.data(), 40, -1},
        {"null samples", nullptr, c.n(), 8000, 0.128, out.data(), 40, -1},
        {"NaN window", x, c.n(), 8000, kNaN, out.data(), 40, -1},
        {"infinite window", x, c.n(), 8000, kInf, out.data(), 40, -1},
        {"negative window", x, c.n(), 8000, -0.128, out.data(), 40, -1},
        {"7-sample window", x, c.n(), 8000, 7.4 / 8000, out.data(), 40, -1},
        {"window longer than the record", x, c.n(), 8000, 6.0, out.data(), 40, -1},
        {"null output", x, c.n(), 8000, 0.128, nullptr, 1, -1},
        {"no output wanted", x, c.n(), 8000, 0.128, nullptr, 0, 0},
        {"negative capacity", x, c.n(), 8000, 0.128, out.data(), -3, 0},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(kv_scan_w(t.x, nullptr, t.n, t.rate, t.window, 300, 3700, -1e300, 0, t.max_hits,
                            t.out, nullptr, 238, 0, 0),
                  t.expect);
    }
    // A huge capacity is bounded by the bins: one hit at most per bin.
    std::vector<kv_scan_hit> big(1024);
    // The band covers bins 77 to 179, which is 103. The capacity far exceeds the real buffer, so
    // the call relies on that limit and must not size or write anything by max_hits alone.
    int r = kv_scan_w(x, nullptr, c.n(), 8000, 0.128, 300, 700, -1e300, 0, INT32_MAX, big.data(),
                      nullptr, 238, 0, 0);
    EXPECT_GT(r, 0);
    EXPECT_LE(r, 103);
    // Thresholds, merge distances and cv_min that are not numbers select nothing odd.
    EXPECT_EQ(kv_scan_w(x, nullptr, c.n(), 8000, 0.128, 300, 3700, kNaN, 30, 40, out.data(),
                        nullptr, 238, 0, 0),
              0);
    // With a NaN merge distance no peak can prove to be far enough from one already taken, so at
    // most the first is kept.
    EXPECT_LE(kv_scan_w(x, nullptr, c.n(), 8000, 0.128, 300, 3700, -1e300, kNaN, 40, out.data(),
                        nullptr, 238, kNaN, 0),
              1);
}

TEST(KvScan, NonFiniteSamplesDoNotCrash) {
    kvt_capture c = kvt_noise(8000, 5, true, 4);
    // Each bad sample lies in four overlapping windows and spoils all bins of those windows. The
    // test fixes no particular hits, only that the scan returns normally.
    c.x[1000] = kNaN;
    c.q[20000] = kInf;
    std::vector<kv_scan_hit> out(64);
    int r = kv_scan_w(c.x.data(), c.q.data(), c.n(), 8000, 0.128, -3000, 3000, 6, 30, 64,
                      out.data(), nullptr, 238, 0, 0);
    EXPECT_GE(r, 0);
}

// The spacing of 19.53 Hz lies between the two merge distances, so 15 must keep both carriers and
// 30 must join them.
TEST(KvScan, NeighbouringCarriersMerge) {
    // 5 bins = 19.53 Hz apart.
    const double f1 = 1500, f2 = 1500 + 5 * 3.90625;
    for (uint64_t seed : {21u, 22u, 23u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        kvt_capture c = kvt_noise(8000, 42, false, seed);
        kvt_add_carrier(c, f1, amp_for(c, 1024, 16), 0.128, seed + 100);
        kvt_add_carrier(c, f2, amp_for(c, 1024, 16), 0.128, seed + 200);
        scan_args a;
        a.merge = 15;
        std::vector<kv_scan_hit> two = scan(c, a);
        ASSERT_EQ(two.size(), 2u);
        // Both carriers sit exactly on bins, 384 and 389, so the tolerance covers rounding only.
        // Hits come ordered by z, and which carrier is stronger varies with the seed, hence min
        // and max.
        EXPECT_NEAR(std::min(two[0].freq_hz, two[1].freq_hz), f1, 0.01);
        EXPECT_NEAR(std::max(two[0].freq_hz, two[1].freq_hz), f2, 0.01);
        EXPECT_GE(two[0].z, two[1].z);
        a.merge = 30;
        std::vector<kv_scan_hit> one = scan(c, a);
        ASSERT_EQ(one.size(), 1u);
        // Merging drops the weaker hit and leaves the stronger untouched; it does not average. The
        // same scan computed both values, so they must be identical.
        EXPECT_EQ(one[0].freq_hz, two[0].freq_hz);
        EXPECT_EQ(one[0].z, two[0].z);
    }
}

TEST(KvScan, PeakPicking) {
    // Median 0 and MAD 0 (sigma floored): every non-zero bin is far above threshold 1.
    struct tcase {
        const char *name;
        std::vector<float> stat;
        double thr, merge;
        int max_hits;
        std::vector<int> bins;  // expected hits, strongest first
    };
    // Bin i is reported at 10 + i. In the flat case z is 0 and the threshold 0, so reaching the
    // threshold is enough. With merge 2.5 the peak at 6 is dropped for being 2 from the one at 4,
    // while the peak at 1, 3 away, stays. The last case needs the floored sigma to be above 7e-12,
    // or z would pass 1e12.
    const tcase cases[] = {
        {"flat: only the right-hand end", {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 40, {7}},
        {"bin 0 equal to bin 1 is no peak", {5, 5, 0, 0, 0, 0, 0, 0}, 1, 0, 40, {1}},
        {"bin 0 strictly above bin 1", {5, 4, 0, 0, 0, 0, 0, 0}, 1, 0, 40, {0}},
        {"inner plateau counts at its right end", {0, 0, 3, 3, 3, 0, 0, 0}, 1, 0, 40, {4}},
        {"rising to the last bin", {0, 0, 0, 0, 0, 1, 2, 2}, 1, 0, 40, {7}},
        {"strongest first", {0, 2, 0, 0, 7, 0, 3, 0, 0}, 1, 0, 40, {4, 6, 1}},
        {"capacity", {0, 2, 0, 0, 7, 0, 3, 0, 0}, 1, 0, 2, {4, 6}},
        {"merge keeps the stronger", {0, 2, 0, 0, 7, 0, 3, 0, 0}, 1, 2.5, 40, {4, 1}},
        {"merge at exactly the distance keeps both", {0, 2, 0, 0, 7, 0, 3, 0, 0}, 1, 2, 40,
         {4, 6, 1}},
        {"nothing above threshold", {0, 2, 0, 0, 7, 0, 3, 0, 0}, 1e12, 0, 40, {}},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<kv_scan_hit> out(16);
        int r = kv_scan_pick(t.stat.data(), (int)t.stat.size(), 10, 1.0, t.thr, t.merge,
                             t.max_hits, out.data(), -1);
        ASSERT_EQ(r, (int)t.bins.size());
        for (int i = 0; i < r; i++) EXPECT_EQ(out[i].freq_hz, 10.0 + t.bins[i]) << i;
    }
    // z in robust sigmas: median 1 (index 2 of 1,1,1,3,9 sorted), MAD 0 -> use a spread set.
    std::vector<float> s = {1, 2, 3, 4, 10};  // median 3, deviations 2,1,0,1,7 -> MAD 1
    kv_scan_hit h[4];
    // The values rise throughout, so only the last is a peak: index 4 at 2 Hz per bin is 8 Hz.
    ASSERT_EQ(kv_scan_pick(s.data(), 5, 0, 2.0, 1.0, 0, 4, h, -1), 1);
    EXPECT_EQ(h[0].freq_hz, 8.0);
    // The factor 1.4826 turns a MAD into the standard deviation of a normal distribution, so z is
    // (10 - 3) / 1.4826, about 4.72.
    EXPECT_DOUBLE_EQ(h[0].z, 7 / 1.4826);
}

// With no power anywhere, a statistic normalised by power would be 0/0; it has to come out as 0,
// or the plateau would be lost.
TEST(KvScan, SilenceIsOnePlateau) {
    // All powers 0: every statistic is 0, so with threshold 0 only the top bin is a hit.
    std::vector<double> x(40000, 0.0);
    kv_scan_hit out[8];
    int bins = 0;
    ASSERT_EQ(kv_scan_w(x.data(), nullptr, (int)x.size(), 8000, 0.128, 300, 3700, 0, 30, 8, out,
                        &bins, 238, 0, 0),
              1);
    // The hit carries the frequency of bin 947, 3699.22 Hz, not the band edge of 3700 Hz.
    EXPECT_EQ(out[0].freq_hz, std::floor(3700 / 3.90625) * 3.90625);
}

TEST(KvScan, DiagnosticLine) {
    kvt_capture c = kvt_noise(8000, 10, false, 6);
    kv_scan_hit out[8];
    testing::internal::CaptureStderr();
    kv_scan(c.x.data(), nullptr, c.n(), 8000, 0.128, 1000, 2000, 6, 30, 8, out, nullptr, 1);
    std::string e = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the median itself open. The counts follow from bins 256 to 512 and from (80000 -
    // 1024) / 256 + 1 = 309 windows, rounded down.
    EXPECT_EQ(e.rfind("Scan: 257 bins of 3.91 Hz from 1000 to 2000 Hz, 309 windows; jump "
                      "statistic median ",
                      0),
              0u)
        << e;
}

TEST(KvScan, StreamedScanEqualsWholeMap) {
    // At 4000 windows and more the scan streams; below it sorts by selection.
    struct tcase {
        const char *name;
        bool iq;
        int rate;
        double window, seconds;
        int run_jumps;
        double cv_min;
    };
    // The lengths give exact window counts: 20.012 s at 2000 Hz is 40024 samples, and with W = 32
    // and step 8 that is (40024 - 32) / 8 + 1 = 5000. Each phase then has 1249 jumps, so a run of
    // 100000 covers it entirely.
    const tcase cases[] = {
        {"real, 5000 windows", false, 2000, 0.016, 20.012, 238, 0},
        {"I/Q, 6000 windows, cv test", true, 2000, 0.016, 24.012, 238, 0.85},
        {"I/Q, 4500 windows, short runs", true, 2000, 0.032, 36.024, 16, 0},
        {"real, run spans the phase", false, 2000, 0.016, 20.012, 100000, 0},
        {"real, 4100 windows of 256", false, 4000, 0.064, 65.648, 238, 0.3},
        {"map path, 3000 windows", true, 2000, 0.016, 12.012, 238, 0},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        kvt_capture c = kvt_noise(t.rate, t.seconds, t.iq, 77);
        int W = (int)std::lround(t.window * t.rate);
        kvt_add_carrier(c, t.rate * 0.2, amp_for(c, W, 10), t.window, 5);
        kvt_add_carrier(c, t.rate * 0.3, amp_for(c, W, 500), 0, 6);
        std::vector<kv_scan_hit> a(8192), b(8192);
        int ba = 0, bb = 0;
        double lo = -1e9, hi = 1e9;
        // The lowest threshold, no merging and ample capacity make both scans return every peak,
        // so a difference in a weak bin shows as well.
        int ra = kv_scan_w(c.x.data(), c.qp(), c.n(), t.rate, t.window, lo, hi, -1e300, 0, 8192,
                           a.data(), &ba, t.run_jumps, t.cv_min, 0);
        int rb = kv_scan_w_ref(c.x.data(), c.qp(), c.n(), t.rate, t.window, lo, hi, -1e300, 0,
                               8192, b.data(), &bb, t.run_jumps, t.cv_min);
        // Stops two empty results from counting as agreement and makes sure a[0] exists.
        ASSERT_GT(ra, 3);
        ASSERT_EQ(ra, rb);
        EXPECT_EQ(ba, bb);
        for (int i = 0; i < ra; i++) {
            EXPECT_EQ(a[i].freq_hz, b[i].freq_hz) << i;
            // Exact equality: a change to the streamed arithmetic, even in the order of its
            // additions, can fail here.
            EXPECT_EQ(a[i].z, b[i].z) << i;
        }
        // And the keyed carrier leads.
        EXPECT_NEAR(a[0].freq_hz, t.rate * 0.2, t.rate / (2.0 * W) + 1e-9);
    }
}

// The scan of a stream, pushed in uneven pieces, against the scan of the same
// samples held whole: from the first sample, and from a later group of windows
// (the record scanned from there on), with the noise rows the record scan takes.
TEST(KvScan, StreamScanEqualsTheScanOfTheSamplesItHolds) {
    struct tcase {
        const char *name;
        bool iq;
        int rate;
        double window, seconds;
        int64_t from_window;  // a multiple of the group and of the noise decimation
    };
    const tcase cases[] = {
        {"real, whole stream", false, 2000, 0.016, 20.012, 0},
        {"I/Q, whole stream", true, 2000, 0.016, 24.012, 0},
        {"I/Q, from window 1920", true, 2000, 0.016, 30.012, 1920},
        {"real, from window 1920", false, 2000, 0.016, 34.012, 1920},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        kvt_capture c = kvt_noise(t.rate, t.seconds, t.iq, 91);
        const int W = (int)std::lround(t.window * t.rate);
        kvt_add_carrier(c, t.rate * 0.2, amp_for(c, W, 10), t.window, 5);
        kvt_add_carrier(c, t.rate * 0.3, amp_for(c, W, 500), 0, 6);
        // A burst far above the noise, which leads the whole record's scan and which
        // the sliding sums must forget before a later start.
        for (int i = 3000; i < 3100; i++) c.x[i] = 1e15;
        const int64_t from = t.from_window * W / 4;
        const int n = c.n() - (int)from;
        const int64_t K = (n - W) / (W / 4) + 1;
        // Takes every d-th window as a noise row: 5580 windows give d = 2 and 2790 rows. The start
        // window must be a multiple of d, or the stream and the record would sample different
        // windows.
        const int64_t d = K > 2000 ? K / 2000 : 1;
        ASSERT_EQ(t.from_window % d, 0);
        std::vector<kv_scan_hit> a(8192), b(8192);
        int ba = 0, bb = 0;
        const int ra = kv_scan_w_ref(c.x.data() + from, c.iq ? c.q.data() + from : nullptr, n, t.rate,
                                     t.window, -1e9, 1e9, -1e300, 0, 8192, a.data(), &ba, 238, 0);
        kv_scan_stream s;
        // Both capacities are sized for the windows from the start onwards plus 64 spare rows, not
        // for the whole stream.
        ASSERT_EQ(kv_scan_stream_init(&s, t.rate, t.iq, t.window, -1e9, 1e9, 238, 32, K / 32 + 64, d,
                                      K / d + 64),
                  0);
        // In the I/Q case from window 1920 the stream makes 3750 noise rows at d = 2, but only
        // 2854 fit. The start is therefore declared before the first push.
        kv_scan_stream_forget(&s, from);  // the noise rows before it may go
        // Pieces run 1, 4, 13, 40, 121 and so on, between 1 and 1009 samples. Some are shorter
        // than the step of 8 and others span many windows, so window boundaries fall anywhere
        // within a push.
        for (int at = 0, piece = 1; at < c.n(); at += piece, piece = piece * 3 % 1009 + 1) {
            const int take = std::min(piece, c.n() - at);
            kv_scan_stream_push(&s, c.x.data() + at, c.iq ? c.q.data() + at : nullptr, take);
        }
        const int rb = kv_scan_stream_hits(&s, from, -1e300, 0, 8192, b.data(), &bb, 0);
        ASSERT_GT(ra, 3);
        ASSERT_EQ(ra, rb);
        EXPECT_EQ(ba, bb);
        for (int i = 0; i < ra; i++) {
            EXPECT_EQ(a[i].freq_hz, b[i].freq_hz) << i;
            // Sliding sums round differently from sums over the record, so z may differ by one
            // part in a thousand, or by 0.001 when it is small. Hits are matched by position, so
            // their order must agree too.
            EXPECT_NEAR(a[i].z, b[i].z, 1e-3 * std::max(1.0, std::fabs(a[i].z))) << i;
        }
        // Only a start after the burst lets the keyed carrier lead.
        if (from > 3100) {
            EXPECT_NEAR(b[0].freq_hz, t.rate * 0.2, t.rate / (2.0 * W) + 1e-9);
        }
    }
}

TEST(KvScan, StreamScanRefusesBadArguments) {
    struct tcase {
        const char *name;
        int rate;
        double window, f_lo, f_hi;
        int64_t group, group_rows, every, rows;
    };
    // With W = 32 the bins are 31.25 Hz apart, so 100 to 200 Hz covers bins 4 to 6, below the
    // minimum of five. At least two group rows and one noise row are required.
    const tcase cases[] = {
        {"rate 0", 0, 0.016, 0, 900, 32, 8, 1, 8},
        {"window of 7 samples", 2000, 0.0035, 0, 900, 32, 8, 1, 8},
        {"NaN window", 2000, kNaN, 0, 900, 32, 8, 1, 8},
        {"band of 3 bins", 2000, 0.016, 100, 200, 32, 8, 1, 8},
        {"inverted band", 2000, 0.016, 900, 100, 32, 8, 1, 8},
        {"group 0", 2000, 0.016, 0, 900, 0, 8, 1, 8},
        {"one group row", 2000, 0.016, 0, 900, 32, 1, 1, 8},
        {"noise every 0", 2000, 0.016, 0, 900, 32, 8, 0, 8},
        {"no noise row", 2000, 0.016, 0, 900, 32, 8, 1, 0},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        kv_scan_stream s;
        EXPECT_EQ(kv_scan_stream_init(&s, t.rate, false, t.window, t.f_lo, t.f_hi, 238, t.group,
                                      t.group_rows, t.every, t.rows),
                  -1);
        kv_scan_hit h[4];
        // A failed init must leave the stream in a state that the hit search recognises and
        // refuses, since a caller may go on to ask for hits.
        EXPECT_EQ(kv_scan_stream_hits(&s, 0, 6, 30, 4, h, nullptr, 0), -1);
    }
}

}  // namespace
