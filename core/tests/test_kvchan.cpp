// Streaming channelizer: tones inside the pass band come out of the narrow
// baseband at their offsets, amplitudes and phases, and tones beyond it do not,
// whatever the pieces the stream arrives in and the span asked for; spans no
// longer kept and unsuitable rates are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/kvchan.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct tone {
    double freq, amp, phase;
};

// Samples of a sum of tones: complex for I/Q, the real part otherwise (a real
// tone of amplitude 2a has a component of amplitude a at +f).
void make(const std::vector<tone> &tones, int rate, bool iq, int64_t n, std::vector<double> &x,
          std::vector<double> &q) {
    x.assign((size_t)n, 0.0);
    q.assign((size_t)n, 0.0);
    for (const tone &t : tones)
        for (int64_t i = 0; i < n; i++) {
            const double a = 2.0 * kPi * t.freq * (double)i / rate + t.phase;
            x[(size_t)i] += (iq ? 1.0 : 2.0) * t.amp * std::cos(a);
            q[(size_t)i] += t.amp * std::sin(a);
        }
}

TEST(KvChan, PassBandTonesComeOutAtTheirOffsets) {
    struct tcase {
        const char *name;
        int rate;
        bool iq;
        double carrier;
        std::vector<tone> in;   // within the pass band of the carrier
        std::vector<tone> out;  // beyond half the output rate from it
        double from_s;          // span asked for
        bool finish;
    };
    const tcase cases[] = {
        {"I/Q, carrier above the centre", 100000, true, 12345.6,
         {{12345.6 + 7.3, 1.0, 0.3}, {12345.6 - 41.0, 0.5, 1.1}},
         {{12345.6 + 400.0, 30.0, 0.0}, {-20000.0, 30.0, 2.0}}, 0.0, false},
        {"I/Q, carrier below the centre, a later span", 48000, true, -8000.0,
         {{-8000.0 + 40.0, 1.0, -0.7}, {-8000.0 - 3.1, 0.2, 0.0}},
         {{-8000.0 - 180.0, 10.0, 0.5}}, 6.0, false},
        {"real audio, to the end of the stream", 12000, false, 1500.0,
         {{1510.0, 0.7, 0.2}, {1460.0, 0.4, 2.5}},
         {{1800.0, 20.0, 1.0}, {600.0, 20.0, 0.0}}, 2.0, true},
    };
    const int out_rate = 250;
    const double pass = 43.4;
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        const int64_t n = (int64_t)(11.3 * t.rate);
        std::vector<tone> all = t.in;
        all.insert(all.end(), t.out.begin(), t.out.end());
        std::vector<double> x, q;
        make(all, t.rate, t.iq, n, x, q);
        kv_chan c;
        ASSERT_EQ(kv_chan_init(&c, t.rate, t.iq, out_rate, pass, t.carrier - 100, t.carrier + 100, n), 0);
        int64_t at = 0;
        for (int64_t piece = 1; at < n; at += piece, piece = piece * 7 % 30011 + 1) {
            const int64_t take = std::min(piece, n - at);
            kv_chan_push(&c, x.data() + at, t.iq ? q.data() + at : nullptr, take);
        }
        if (t.finish) {
            kv_chan_finish(&c);
            EXPECT_EQ(kv_chan_ready(&c), n * out_rate / t.rate);
        } else {
            // Segments not yet complete wait; what is ready trails by less than one.
            EXPECT_LE(kv_chan_ready(&c), n * out_rate / t.rate);
            EXPECT_GT(kv_chan_ready(&c), n * out_rate / t.rate - c.g.m);
        }
        const int64_t from = (int64_t)(t.from_s * out_rate);
        kv_baseband bb;
        ASSERT_EQ(kv_chan_extract(&c, t.carrier, from, &bb), 0);
        EXPECT_EQ(bb.count, kv_chan_ready(&c) - from);
        EXPECT_EQ(bb.rate, out_rate);
        EXPECT_EQ(bb.centre_hz, t.carrier);
        // Away from the stream's start and end (where the filter sees zeros).
        double worst = 0.0;
        for (int64_t j = std::max<int64_t>(0, 64 - from); j < bb.count - (t.finish ? 64 : 0); j++) {
            const double time = (double)(from + j) / out_rate;
            std::complex<double> want = 0.0;
            for (const tone &s : t.in)
                want += s.amp * std::polar(1.0, 2.0 * kPi * (s.freq - bb.centre_hz) * time + s.phase);
            const std::complex<double> got(bb.samples[j][0], bb.samples[j][1]);
            worst = std::max(worst, std::abs(got - want));
        }
        EXPECT_LT(worst, 2e-3);
    }
}

TEST(KvChan, SpansNoLongerKeptAreRefused) {
    const int rate = 8000;
    std::vector<double> x((size_t)rate * 60, 0.0), q(x.size(), 0.0);
    kv_chan c;
    ASSERT_EQ(kv_chan_init(&c, rate, true, 250, 43.4, -500, 500, 10 * rate), 0);
    kv_chan_push(&c, x.data(), q.data(), (int64_t)x.size());
    kv_baseband bb;
    const int64_t ready = kv_chan_ready(&c);
    EXPECT_EQ(kv_chan_extract(&c, 0.0, 0, &bb), -1);             // long gone
    EXPECT_EQ(kv_chan_extract(&c, 0.0, ready, &bb), -1);         // nothing ready there
    EXPECT_EQ(kv_chan_extract(&c, std::nan(""), ready - 10, &bb), -1);
    EXPECT_EQ(kv_chan_extract(&c, 0.0, ready - 10 * 250, &bb), 0);  // the last 10 s
    EXPECT_EQ(bb.count, 10 * 250);
}

TEST(KvChan, UnsuitableRatesAndBandsArePlannedNot) {
    struct tcase {
        const char *name;
        int rate, out_rate;
        double pass, f_lo, f_hi;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const tcase cases[] = {
        {"output rate not below the input rate", 250, 250, 43.4, -100, 100},
        {"input rate with a prime factor 11", 11 * 1000, 250, 43.4, -100, 100},
        {"pass band reaching half the output rate", 100000, 250, 120.0, -100, 100},
        {"no pass band", 100000, 250, 0.0, -100, 100},
        {"NaN band edge", 100000, 250, 43.4, nan, 100},
        {"inverted band", 100000, 250, 43.4, 100, -100},
        {"rate 0", 0, 250, 43.4, -100, 100},
    };
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        kv_chan_geom g;
        EXPECT_FALSE(kv_chan_plan(t.rate, true, t.out_rate, t.pass, t.f_lo, t.f_hi, &g));
        kv_chan c;
        EXPECT_EQ(kv_chan_init(&c, t.rate, true, t.out_rate, t.pass, t.f_lo, t.f_hi, 1000), -1);
    }
    kv_chan_geom g;
    ASSERT_TRUE(kv_chan_plan(44100, false, 250, 43.4, 300, 3000, &g));
    EXPECT_EQ(g.N * g.Bq, g.m * g.A);
    EXPECT_EQ(g.L * 250, g.Lo * 44100);
}

}  // namespace
