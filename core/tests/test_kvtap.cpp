// Decoder taps: the wideband scan shows each chip window once, in order, with
// the noise it measured (on both the in-memory and the streamed path), the
// narrowband pass shows the spectrogram it built, and neither look changes a
// hit or a spot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/kvcenc.h"
#include "core/kvpipe.h"
#include "core/kvscan.h"
#include "core/kvtap.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// White noise of variance 1 and a carrier keyed ON/OFF by random 0.128 s chips.
std::vector<double> keyed(int rate, double seconds, double freq, double amp, uint64_t seed) {
    // One generator feeds both the noise and the chip states, so a given seed, rate and length
    // always repeat the same signal. The key bits are drawn even when amp is 0, which is how
    // callers get plain noise.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    const int64_t n = std::lround(seconds * rate), chip = std::lround(0.128 * rate);
    std::vector<double> x((size_t)n);
    bool on = true;
    for (int64_t i = 0; i < n; i++) {
        // At 8000 Hz a chip is 1024 samples. Sample 0 also draws a state, so the initial value of
        // on never reaches the output.
        if (i % chip == 0) on = rng() & 1;
        x[(size_t)i] = g(rng) + (on ? amp * std::cos(2 * kPi * freq * (double)i / rate) : 0.0);
    }
    return x;
}

// Collects what the scan callback reports. Geometry fields keep the last window's values, while
// the power ratios are sums over windows that the test divides by t.size() where it needs a mean.
struct scan_seen {
    std::vector<double> t;
    int64_t bins = -1, lo_bin = 0;
    double bin_hz = 0, window_s = 0;
    bool noise_positive = true;
    double at_carrier = 0, elsewhere = 0;  // mean power / noise
    double carrier_hz = 0;
    static void look(void *ctx, const kv_scan_look *l) {
        auto *s = static_cast<scan_seen *>(ctx);
        s->t.push_back(l->t_s);
        s->bins = l->bins;
        s->lo_bin = l->lo_bin;
        s->bin_hz = l->bin_hz;
        s->window_s = l->window_s;
        // Sticky across windows: a single zero, negative or NaN noise value leaves the flag false.
        for (int64_t j = 0; j < l->bins; j++) s->noise_positive &= l->noise[j] > 0.0f;
        // Bin numbers count from 0 Hz and the arrays start at lo_bin. With 3.90625 Hz bins, 1200
        // Hz rounds to bin 307, less lo_bin. carrier_hz must therefore be set before the scan
        // runs.
        const int64_t c = std::lround(s->carrier_hz / l->bin_hz) - l->lo_bin;
        s->at_carrier += l->power[c] / l->noise[c];
        s->elsewhere += l->power[l->bins / 2] / l->noise[l->bins / 2];
    }
};

TEST(KvTap, ScanShowsEveryChipWindowOnceAndKeepsItsHits) {
    // 60 s: the scan holds its power map; 200 s: it streams the windows.
    for (double seconds : {60.0, 200.0}) {
        SCOPED_TRACE(seconds);
        const int rate = 8000;
        const std::vector<double> x = keyed(rate, seconds, 1200.0, 0.2, 5);
        kv_scan_hit plain[8], tapped[8];
        const int n = (int)x.size();
        const int h0 = kv_scan(x.data(), nullptr, n, rate, 0.128, 1000, 2000, 6, 30, 8, plain, nullptr, 0);
        scan_seen seen;
        seen.carrier_hz = 1200.0;
        kv_tap tap;
        tap.scan_window = scan_seen::look;
        tap.ctx = &seen;
        const int h1 = kv_scan_tapped(x.data(), nullptr, n, rate, 0.128, 1000, 2000, 6, 30, 8,
                                      tapped, nullptr, 0, &tap);
        // At least one hit is required, otherwise the comparison below would pass with nothing
        // compared.
        ASSERT_GE(h0, 1);
        ASSERT_EQ(h1, h0);
        for (int i = 0; i < h0; i++) {
            // Exact equality is intended: attaching the tap must not alter the arithmetic at all.
            EXPECT_EQ(tapped[i].freq_hz, plain[i].freq_hz);
            EXPECT_EQ(tapped[i].z, plain[i].z);
        }
        // The scan steps by a quarter chip, 256 samples, and the tap sees every fourth step. For
        // 60 s, K = 478976 / 256 + 1 = 1872, giving 468 looks; for 200 s, K = 6247, giving 1562.
        const int64_t W = 1024, K = (int64_t)std::floor((n - W) / (W * 0.25)) + 1;
        ASSERT_EQ((int64_t)seen.t.size(), (K + 3) / 4);
        for (size_t i = 1; i < seen.t.size(); i++) EXPECT_NEAR(seen.t[i] - seen.t[i - 1], 0.128, 1e-9);
        EXPECT_EQ(seen.t[0], 0.0);
        EXPECT_DOUBLE_EQ(seen.window_s, 0.128);
        // The bins are half as wide as the 7.8125 Hz that a 1024-sample window resolves by itself.
        EXPECT_DOUBLE_EQ(seen.bin_hz, rate / 2048.0);
        EXPECT_LE(seen.lo_bin * seen.bin_hz, 1000.0 + seen.bin_hz);
        EXPECT_TRUE(seen.noise_positive);
        // The keyed carrier stands out of the noise units the tap shows.
        EXPECT_GT(seen.at_carrier, 3.0 * seen.elsewhere);
        // The middle bin holds noise alone, so its power over the measured noise must average
        // about 1.
        EXPECT_NEAR(seen.elsewhere / seen.t.size(), 1.0, 0.25);
    }
}

struct spec_seen {
    int calls = 0;
    kv_spec_look last;
    double mean = 0;
    static void look(void *ctx, const kv_spec_look *l) {
        auto *s = static_cast<spec_seen *>(ctx);
        s->calls++;
        // The struct copy outlives the callback but the cells it points to need not, so the mean
        // is taken here and the pointer cleared.
        s->last = *l;
        double sum = 0;
        const size_t cells = (size_t)l->positions * l->bin_count;
        for (size_t i = 0; i < cells; i++) sum += l->cells[i];
        s->mean = sum / (double)cells;
        s->last.cells = nullptr;  // not kept
    }
};

TEST(KvTap, NarrowbandPassShowsItsSpectrogramAndKeepsItsSpots) {
    const int rate = 8000;
    std::vector<double> x = keyed(rate, 40.0, 1500.0, 0.0, 9);
    // One OPERA frame of K1ABC from 3 s at 1520 Hz, well above the noise.
    unsigned char chips[239];
    ASSERT_EQ(kvc_encode("K1ABC", chips, nullptr), 0);
    const int64_t L = std::lround(0.128 * rate), s0 = 3 * rate;
    for (int c = 0; c < 239; c++)
        for (int64_t i = 0; i < L && chips[c]; i++) {
            // Phase follows the absolute sample index, so the carrier stays coherent from chip to
            // chip.
            const int64_t k = s0 + c * L + i;
            x[(size_t)k] += 0.3 * std::cos(2 * kPi * 1520.0 * (double)k / rate);
        }
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_OPERA;
    kv_spot plain[8], tapped[8];
    const int n0 = kv_decode_real(x.data(), (int)x.size(), rate, &p, plain, 8);
    spec_seen seen;
    kv_tap tap;
    tap.spectrogram = spec_seen::look;
    tap.ctx = &seen;
    // Set only after the first decode, so that the plain result comes from the same parameters
    // without a tap.
    p.tap = &tap;
    const int n1 = kv_decode_real(x.data(), (int)x.size(), rate, &p, tapped, 8);
    ASSERT_EQ(n0, 1);
    ASSERT_EQ(n1, n0);
    EXPECT_STREQ(tapped[0].call, plain[0].call);
    EXPECT_EQ(tapped[0].dt, plain[0].dt);
    EXPECT_EQ(tapped[0].df, plain[0].df);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.last.centre_hz, 1500.0);
    EXPECT_DOUBLE_EQ(seen.last.chip_seconds, 0.128);
    EXPECT_EQ(seen.last.steps_per_chip, 16);
    EXPECT_DOUBLE_EQ(seen.last.hop_seconds * seen.last.steps_per_chip, 0.128);
    // The bins lie symmetrically about the centre, with centre_bin of them on each side; the next
    // check makes that reach cover the search tolerance.
    EXPECT_EQ(seen.last.bin_count, 2 * seen.last.centre_bin + 1);
    EXPECT_GE(seen.last.centre_bin * seen.last.bin_hz, p.tol);
    EXPECT_NEAR(seen.mean, 1.0, 0.2);  // noise units
}

struct carriers_seen {
    std::vector<double> freq;
    static void carrier(void *ctx, double f, double level) {
        EXPECT_GT(level, 1.0);
        static_cast<carriers_seen *>(ctx)->freq.push_back(f);
    }
};

TEST(KvTap, NarrowbandPassShowsTheSteadyCarriersItFinds) {
    const int rate = 8000;
    std::vector<double> x = keyed(rate, 40.0, 1500.0, 0.0, 3);
    // Unkeyed from the first sample to the last, and 70 Hz away from the 1500 Hz centre.
    for (size_t k = 0; k < x.size(); k++) x[k] += 0.5 * std::cos(2 * kPi * 1430.0 * (double)k / rate);
    kv_params p;
    kv_params_default(&p);
    carriers_seen seen;
    kv_tap tap;
    tap.carrier = carriers_seen::carrier;
    tap.ctx = &seen;
    p.tap = &tap;
    kv_spot spots[8];
    ASSERT_GE(kv_decode_real(x.data(), (int)x.size(), rate, &p, spots, 8), 0);
    // Exactly one report: noise must not raise others, and the carrier must not be reported twice.
    // Stopping here also guards the index below.
    ASSERT_EQ(seen.freq.size(), 1u);
    EXPECT_NEAR(seen.freq[0], 1430.0, 2.0);
}

}  // namespace
