// Spectrum and baseband extraction: transform sizes, scale of real and complex
// tones, band edges for real input, wrap-around for I/Q input, bad rates.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/kvbb.h"

namespace {

constexpr double PI = 3.14159265358979323846;
using cd = std::complex<double>;

cd sample(const kv_baseband &bb, int j) { return {bb.samples[j][0], bb.samples[j][1]}; }

// DFT of the baseband at frequency f (Hz) over samples [a, b), divided by the count:
// the complex amplitude of a tone at f.
cd amplitude_at(const kv_baseband &bb, double f, int a, int b) {
    cd acc = 0;
    for (int j = a; j < b; j++) acc += sample(bb, j) * std::polar(1.0, -2 * PI * f * j / bb.rate);
    return acc / double(b - a);
}

std::vector<double> real_noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> x(n);
    for (auto &v : x) v = nd(rng);
    return x;
}

struct size_case {
    int n, in_rate, out_rate;
    int fft_size, bb_size; // 0, 0: failure expected
};

TEST(Spectrum, TransformSizes) {
    const size_case cases[] = {
        {1000, 8000, 8000, 1000, 1000},    // in = out: N = M = smallest 7-smooth >= n
        {1001, 8000, 8000, 1008, 1008},    // 1008 = 2^4 3^2 7
        {0, 8000, 8000, 1, 1},             // no samples: k forced to 1
        {0, 12000, 500, 24, 1},            // a = 24, b = 1
        {120000, 12000, 500, 120000, 5000},
        {84001, 12000, 500, 84672, 3528},  // M = 3501 ... 3527 are not 7-smooth
        {1000, 12000, 0, 0, 0},            // out_rate 0
        {1000, 12000, -500, 0, 0},
        {1000, 0, 500, 0, 0},              // a header may declare rate 0
        {1000, -12000, 500, 0, 0},
        {-1, 12000, 500, 0, 0},
        {1000, 48001, 500, 0, 0},          // a = 48001 is prime: no size within 100000 tries
        {INT_MAX, 8000, 8000, 0, 0},       // 2^31 does not fit an int
    };
    std::vector<double> x(120000, 0.0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " in=" << c.in_rate << " out=" << c.out_rate);
        kv_spectrum sp;
        // The huge count fails on sizes before any sample is read.
        const int rc = kv_spectrum_real(x.data(), c.n, c.in_rate, c.out_rate, &sp);
        if (c.fft_size == 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_FALSE(sp.bins);
            EXPECT_EQ(sp.fft_size, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(sp.fft_size, c.fft_size);
        EXPECT_EQ(sp.bb_size, c.bb_size);
        EXPECT_EQ(sp.bin_count, c.fft_size / 2 + 1);
        EXPECT_EQ(sp.bb_valid, (int)std::floor((double)c.n * c.out_rate / c.in_rate));
        kv_spectrum_free(&sp);
    }
}

TEST(Spectrum, BadArgumentsAndFree) {
    kv_spectrum sp;
    EXPECT_EQ(kv_spectrum_real(nullptr, 10, 8000, 8000, &sp), -1);
    EXPECT_EQ(kv_spectrum_iq(nullptr, nullptr, 10, 8000, 8000, &sp), -1);
    EXPECT_EQ(kv_spectrum_real(nullptr, 10, 8000, 8000, nullptr), -1);
    kv_baseband bb;
    EXPECT_EQ(kv_baseband_extract(&sp, 100.0, &bb), -1); // empty spectrum
    EXPECT_EQ(kv_baseband_real(nullptr, 10, 0, 100.0, 500, &bb), -1);
    kv_spectrum_free(&sp);
    kv_spectrum_free(&sp);
    kv_baseband_free(&bb);
    kv_baseband_free(&bb);
    kv_spectrum_free(nullptr);
    kv_baseband_free(nullptr);
}

TEST(Baseband, NoSamples) {
    kv_baseband bb;
    ASSERT_EQ(kv_baseband_real(nullptr, 0, 12000, 1500.0, 500, &bb), 0);
    EXPECT_EQ(bb.count, 0);
    EXPECT_EQ(bb.rate, 500.0);
    EXPECT_TRUE(bb.samples);
}

// A real tone A cos(2 pi f t) comes back as (A/2) e^{j 2 pi (f - centre) t}; a
// complex tone keeps amplitude A. The carrier is quantised to the record's bin.
TEST(Baseband, ToneScaleAndCentre) {
    const int in = 12000, out = 500, n = 48000; // N = 48000: bins of 0.25 Hz
    const double A = 0.7, f = 1550.0;
    std::vector<double> x(n), i(n), q(n);
    for (int j = 0; j < n; j++) {
        const double ph = 2 * PI * f * j / in;
        x[j] = A * std::cos(ph + 0.3);
        i[j] = A * std::cos(ph + 0.3);
        q[j] = A * std::sin(ph + 0.3);
    }
    kv_baseband rb, cb;
    ASSERT_EQ(kv_baseband_real(x.data(), n, in, 1500.1, out, &rb), 0);
    ASSERT_EQ(kv_baseband_iq(i.data(), q.data(), n, in, 1500.1, out, &cb), 0);
    for (const kv_baseband *bb : {&rb, &cb}) {
        EXPECT_DOUBLE_EQ(bb->centre_hz, 1500.0); // 1500.1 Hz rounds to bin 6000
        EXPECT_EQ(bb->count, 2000);
        EXPECT_EQ(bb->rate, 500.0);
    }
    const cd ar = amplitude_at(rb, 50.0, 0, rb.count), ac = amplitude_at(cb, 50.0, 0, cb.count);
    EXPECT_NEAR(std::abs(ar), A / 2, 1e-9);
    EXPECT_NEAR(std::abs(ac), A, 1e-9);
    EXPECT_NEAR(std::arg(ac), 0.3, 1e-9);
    // An exact-bin tone has a constant envelope in every sample.
    for (int j = 0; j < rb.count; j += 97) {
        EXPECT_NEAR(std::abs(sample(rb, j)), A / 2, 1e-9);
        EXPECT_NEAR(std::abs(sample(cb, j)), A, 1e-9);
    }
}

// Real input near 0 Hz: source bins below 0 are never mirrored in, so the
// baseband spectrum is empty below -carrier. Above in_rate/2 + out_rate/2 the
// whole baseband is zero and the call still succeeds.
TEST(Baseband, RealBandEdges) {
    const int in = 8000, out = 500, n = 8000; // bins of 1 Hz, M = 500
    const std::vector<double> x = real_noise(n, 11);
    kv_baseband bb;
    ASSERT_EQ(kv_baseband_real(x.data(), n, in, 100.0, out, &bb), 0);
    ASSERT_EQ(bb.count, 500);
    // Forward transform of the baseband: slot i holds source bin 100 + i (times M/N).
    std::vector<fftw_complex> s(500);
    kv_fft_plan p = kv_fft_plan::dft(500, bb.samples.get(), s.data(), FFTW_FORWARD);
    ASSERT_TRUE(p);
    p.execute();
    double below = 0, above = 0;
    for (int i = -250; i < 250; i++) {
        const fftw_complex &v = s[(i + 500) % 500];
        const double pw = v[0] * v[0] + v[1] * v[1];
        (i < -100 ? below : above) += pw;
    }
    EXPECT_LT(below, 1e-20 * above);
    EXPECT_GT(above, 0.0);

    ASSERT_EQ(kv_baseband_real(x.data(), n, in, 4000.0 + 260.0, out, &bb), 0);
    double sum = 0;
    for (int j = 0; j < bb.count; j++) sum += std::norm(sample(bb, j));
    EXPECT_EQ(sum, 0.0);
    EXPECT_DOUBLE_EQ(bb.centre_hz, 4260.0);
}

// I/Q input near +-in_rate/2 wraps around the top of the spectrum: tones just
// below +in_rate/2 and just above -in_rate/2 both land in one baseband.
TEST(Baseband, IqWrapsAroundNyquist) {
    const int in = 12000, out = 500, n = 12000; // bins of 1 Hz
    std::vector<double> i(n), q(n);
    for (int j = 0; j < n; j++) {
        const cd v = 0.5 * std::polar(1.0, 2 * PI * 5990.0 * j / in) +
                     0.25 * std::polar(1.0, 2 * PI * -5990.0 * j / in);
        i[j] = v.real();
        q[j] = v.imag();
    }
    for (double carrier : {6000.0, -6000.0}) {
        SCOPED_TRACE(carrier);
        kv_baseband bb;
        ASSERT_EQ(kv_baseband_iq(i.data(), q.data(), n, in, carrier, out, &bb), 0);
        EXPECT_DOUBLE_EQ(bb.centre_hz, carrier);
        EXPECT_NEAR(std::abs(amplitude_at(bb, -10.0, 0, bb.count)), 0.5, 1e-9);
        EXPECT_NEAR(std::abs(amplitude_at(bb, 10.0, 0, bb.count)), 0.25, 1e-9);
    }
}

// One record spectrum serves several carriers with the same result as the
// one-call conversions, and the spectrum is left as it was.
TEST(Baseband, ExtractionsMatchOneCallForms) {
    const int in = 11025, out = 250, n = 30000;
    const std::vector<double> x = real_noise(n, 5), y = real_noise(n, 6);
    kv_spectrum sr, si;
    ASSERT_EQ(kv_spectrum_real(x.data(), n, in, out, &sr), 0);
    ASSERT_EQ(kv_spectrum_iq(x.data(), y.data(), n, in, out, &si), 0);
    std::vector<cd> before(sr.bin_count);
    for (int k = 0; k < sr.bin_count; k++) before[k] = {sr.bins[k][0], sr.bins[k][1]};
    for (double carrier : {700.3, 2210.0, -1500.0}) {
        SCOPED_TRACE(carrier);
        kv_baseband a, b, c, d;
        ASSERT_EQ(kv_baseband_extract(&sr, carrier, &a), 0);
        ASSERT_EQ(kv_baseband_real(x.data(), n, in, carrier, out, &b), 0);
        ASSERT_EQ(kv_baseband_extract(&si, carrier, &c), 0);
        ASSERT_EQ(kv_baseband_iq(x.data(), y.data(), n, in, carrier, out, &d), 0);
        ASSERT_EQ(a.count, b.count);
        ASSERT_EQ(c.count, d.count);
        EXPECT_EQ(a.centre_hz, b.centre_hz);
        for (int j = 0; j < a.count; j++) {
            ASSERT_EQ(sample(a, j), sample(b, j)) << j;
            ASSERT_EQ(sample(c, j), sample(d, j)) << j;
        }
    }
    for (int k = 0; k < sr.bin_count; k++) {
        ASSERT_EQ(before[k], cd(sr.bins[k][0], sr.bins[k][1]));
    }
}

// The one-call conversion of real input may take the band's bins from
// transforms of the interleaved sub-records instead of the whole record's
// transform: the same baseband within rounding, at the rates where it does so
// and where it does not, with padding, carriers near 0 Hz and near half the
// input rate (bins beyond the record's half spectrum stay zero), and a carrier
// beyond the record.
TEST(Baseband, OneCallRealBasebandIsTheRecordTransformsBand) {
    struct rate_case {
        int in_rate, out_rate, n;
        double carrier;
    };
    const rate_case cases[] = {
        {12000, 500, 60000, 1500.0},   {12000, 500, 59999, 1517.3}, {12000, 500, 60000, 60.0},
        {12000, 500, 60000, 5950.0},   {8000, 500, 40000, 1000.0},  {48000, 500, 96000, 14000.0},
        {12000, 800, 36000, 2000.0},   {12000, 4000, 24000, 3000.0}, {11025, 250, 30000, 700.3},
        {12000, 500, 30000, 9000.0},   {12000, 500, 3, 1500.0},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in_rate << " -> " << c.out_rate << ", n " << c.n
                                          << ", carrier " << c.carrier);
        const std::vector<double> x = real_noise(c.n, 21);
        kv_spectrum sp;
        ASSERT_EQ(kv_spectrum_real(x.data(), c.n, c.in_rate, c.out_rate, &sp), 0);
        kv_baseband want, got;
        ASSERT_EQ(kv_baseband_extract(&sp, c.carrier, &want), 0);
        ASSERT_EQ(kv_baseband_real(x.data(), c.n, c.in_rate, c.carrier, c.out_rate, &got), 0);
        EXPECT_EQ(x, real_noise(c.n, 21)); // the record is read, not changed
        ASSERT_EQ(got.count, want.count);
        EXPECT_EQ(got.rate, want.rate);
        EXPECT_EQ(got.centre_hz, want.centre_hz);
        double power = 0.0, err = 0.0;
        for (int j = 0; j < sp.bb_size; j++) {
            power += std::norm(sample(want, j));
            err = std::max(err, std::abs(sample(got, j) - sample(want, j)));
        }
        const double rms = std::sqrt(power / sp.bb_size);
        if (rms == 0.0) {
            EXPECT_EQ(err, 0.0);
        } else {
            EXPECT_LE(err, 1e-12 * rms);
        }
    }
}

TEST(Baseband, NonFiniteCarrierFailsHugeCarrierIsEmpty) {
    const int n = 4000;
    const std::vector<double> x = real_noise(n, 3);
    kv_baseband bb;
    EXPECT_EQ(kv_baseband_real(x.data(), n, 8000, std::nan(""), 500, &bb), -1);
    EXPECT_FALSE(bb.samples);
    EXPECT_EQ(kv_baseband_real(x.data(), n, 8000, INFINITY, 500, &bb), -1);
    ASSERT_EQ(kv_baseband_real(x.data(), n, 8000, 1e300, 500, &bb), 0);
    double sum = 0;
    for (int j = 0; j < bb.count; j++) sum += std::norm(sample(bb, j));
    EXPECT_EQ(sum, 0.0);
    ASSERT_EQ(kv_baseband_iq(x.data(), x.data(), n, 8000, -1e300, 500, &bb), 0);
    EXPECT_EQ(bb.count, 250);
}

} // namespace
