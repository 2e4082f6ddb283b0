// Decode cycles: the complex baseband of the slow sub-modes (a tone keeps
// its frequency offset and half its amplitude, a tone far outside the band
// is gone), and a slow-sub-mode frame decoded from it at the time, carrier
// and SNR the real-audio path gives; a window of its own frame length
// reports each frame once per cycle; the own beacon is dropped.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "station/kvrx.h"
#include "station/tests/station_run.h"

namespace {

using namespace kvst_test;

kvconf conf(std::vector<double> modes) {
    kvconf c;
    c.modes = modes;
    c.protocols = 7;
    c.freq_hz = 1500.0;
    c.tol_hz = 200.0;
    c.dial_hz = 10138700.0;
    c.callsign = "K9XYZ";
    return c;
}

// Amplitude and frequency of the complex tone in a baseband.
void tone_of(const std::vector<double> &i, const std::vector<double> &q, double rate, double *amp,
             double *freq) {
    double a = 0.0, ph = 0.0;
    const size_t n = i.size();
    for (size_t k = 0; k < n; k++) a += std::hypot(i[k], q[k]);
    for (size_t k = 1; k < n; k++)
        ph += std::arg(std::complex<double>(i[k], q[k]) * std::conj(std::complex<double>(i[k - 1], q[k - 1])));
    *amp = a / n;
    *freq = ph / (n - 1) * rate / (2.0 * M_PI);
}

TEST(KvrxBaseband, ToneKeepsItsOffsetAndFarTonesAreGone) {
    kvrx r;
    std::string why;
    ASSERT_EQ(kvrx_setup(&r, conf({1.0}), 12000, &why), 0) << why;
    ASSERT_EQ(r.iq_d, 12);  // 1000 Hz baseband for a +-200 Hz search
    ASSERT_EQ(r.tap_re.size(), 193u);
    const int n = 120000;
    struct Case {
        double offset_hz, amp;
    } cases[] = {{0.0, 0.5}, {20.0, 0.5}, {-180.0, 0.5}, {900.0, 0.0}, {-1200.0, 0.0}};
    for (const Case &c : cases) {
        std::vector<float> x((size_t)n);
        for (int k = 0; k < n; k++) x[(size_t)k] = (float)std::cos(2.0 * M_PI * (1500.0 + c.offset_hz) * k / 12000.0 + 0.3);
        std::vector<double> i((size_t)n / 12 + 1), q((size_t)n / 12 + 1);
        const int m = kvrx_baseband(r, x.data(), n, 1500.0, i.data(), q.data());
        ASSERT_EQ(m, (n - 193) / 12 + 1);
        i.resize((size_t)m);
        q.resize((size_t)m);
        double amp, freq;
        tone_of(i, q, 1000.0, &amp, &freq);
        if (c.amp > 0) {
            EXPECT_NEAR(amp, c.amp, 0.005) << c.offset_hz;
            EXPECT_NEAR(freq, c.offset_hz, 0.05) << c.offset_hz;
        } else {
            EXPECT_LT(amp, 0.5 * 1e-3) << c.offset_hz << ": less than 60 dB down";
        }
    }
    // Op05 stays on the real audio; so does a search too wide to decimate.
    kvrx wide;
    ASSERT_EQ(kvrx_setup(&wide, conf({0.5}), 12000, &why), 0);
    EXPECT_FALSE(wide.modes[0].iq);
    kvconf w = conf({2.0});
    w.tol_hz = 1000.0;
    ASSERT_EQ(kvrx_setup(&wide, w, 12000, &why), 0);
    EXPECT_EQ(wide.iq_d, 0);
}

std::vector<float> samples(const std::string &raw) {
    const std::string d = read_file(raw);
    std::vector<float> x(d.size() / 2);
    for (size_t k = 0; k < x.size(); k++)
        x[k] = (float)(int16_t)((uint8_t)d[2 * k] | ((uint8_t)d[2 * k + 1] << 8)) / 32768.0f;
    return x;
}

// One cycle over the whole block, its end at t_end.
std::vector<kvdb_spot> decode(kvrx *r, const std::vector<float> &x, double t_end,
                              const std::vector<kvrx_own> &own = {}) {
    std::vector<kvdb_spot> out;
    std::string why;
    for (kvrx_mode &m : r->modes) m.last_s = -1e300;
    EXPECT_GE(kvrx_cycle(r, x.data(), (int)x.size(), t_end, 1e6, own, &out, &why), 0) << why;
    return out;
}

TEST(KvrxCycle, SlowSubModeFromTheBasebandAsFromTheAudio) {
    const std::string dir = scratch("kvrx");
    ASSERT_TRUE(sim_raw(dir, "-m 2 -n 150 -s 7 -b opera:K1ABC@12@1530@-18", dir + "/op2.raw"));
    const std::vector<float> x = samples(dir + "/op2.raw");
    ASSERT_EQ(x.size(), 150u * 12000u);
    const double t0 = 1797811200.0, t_end = t0 + 150.0;
    kvconf c = conf({2.0});
    c.protocols = 1;
    kvrx iq, real;
    std::string why;
    ASSERT_EQ(kvrx_setup(&iq, c, 12000, &why), 0) << why;
    ASSERT_TRUE(iq.modes[0].iq);
    real.baseband = false;  // the reference: the real audio as it is
    ASSERT_EQ(kvrx_setup(&real, c, 12000, &why), 0) << why;
    ASSERT_FALSE(real.modes[0].iq);
    const std::vector<kvdb_spot> a = decode(&iq, x, t_end), b = decode(&real, x, t_end);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].callsign, "K1ABC");
    EXPECT_EQ(a[0].submode, "Op2");
    EXPECT_EQ(a[0].protocol, "OPERA");
    EXPECT_NEAR(a[0].t_utc, t0 + 12.0, 0.05);
    EXPECT_NEAR(a[0].t_utc, b[0].t_utc, 0.05);
    EXPECT_NEAR(a[0].t_end_utc - a[0].t_utc, 239 * 0.512, 1e-6);
    EXPECT_NEAR(a[0].audio_hz, 1530.0, 0.5);
    EXPECT_NEAR(a[0].audio_hz, b[0].audio_hz, 0.2);
    EXPECT_NEAR(a[0].rf_hz, 10138700.0 + a[0].audio_hz, 1e-6);
    EXPECT_NEAR(a[0].snr_db, b[0].snr_db, 1.0);
    EXPECT_NEAR(a[0].snr_db, -18.0, 1.5);
    EXPECT_EQ(a[0].receiver, "K9XYZ");

    // The station's own beacon at that time is dropped, and named.
    const std::vector<kvdb_spot> own = decode(&iq, x, t_end, {{"K1ABC", 1, t0 + 12.0, t0 + 134.4}});
    EXPECT_TRUE(own.empty());
    ASSERT_EQ(iq.own_heard.size(), 1u);
    EXPECT_EQ(iq.own_heard[0], "K1ABC");
    // Another station's beacon of the same call at another time is not.
    EXPECT_EQ(decode(&iq, x, t_end, {{"K1ABC", 1, t0 + 300.0, t0 + 420.0}}).size(), 1u);
}

}  // namespace
