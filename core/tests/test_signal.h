// Test signals shared by the core tests, all in seeded noise so that a failure
// repeats: keyed frames on a complex baseband (one phase model: the carrier's
// phase is the integral of its linearly drifting frequency), frame chip patterns,
// real-audio recordings of encoded beacons, and randomly keyed carriers in real
// or I/Q captures for the wideband scan.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "core/kvbb.h"
#include "core/kvcenc.h"
#include "core/kvframe.h"
#include "core/kvkavel.h"
#include "core/kvmem.h"

constexpr double KVT_PI = 3.14159265358979323846;

// ---- keyed frames on a complex baseband -----------------------------------------

// A keyed carrier in complex white noise: chip c of the frame is ON when
// chips[c] != 0; the frequency is f0 at the frame centre and drifts linearly.
struct kvt_keyed {
    double rate = 500.0;
    int count = 20000;
    int start = 0;       // first sample of chip 0
    int L = 64;          // samples per chip
    double f0 = 0.0;     // Hz, at the frame centre
    double drift = 0.0;  // Hz/s
    double amp = 0.0;
    double sigma = 1.0;  // noise power per sample, E|n|^2
    unsigned seed = 1;
    double centre_hz = 0.0; // recorded in the baseband, not applied
    std::vector<unsigned char> chips;
};

// The baseband of a keyed carrier: noise from mt19937(seed), real then imaginary
// part per sample; phase 2 pi (f0 t + drift (t^2 / 2 - t_mid t)).
inline kv_baseband kvt_baseband(const kvt_keyed &k) {
    kv_baseband bb;
    bb.samples = kv_cbuf_alloc((size_t)k.count);
    bb.count = k.count;
    bb.rate = k.rate;
    bb.centre_hz = k.centre_hz;
    std::mt19937 rng(k.seed);
    std::normal_distribution<double> nd(0.0, std::sqrt(k.sigma / 2));
    const int64_t C = (int64_t)k.chips.size();
    const double t_mid = (double)(k.start + C * k.L / 2) / k.rate;
    for (int j = 0; j < k.count; j++) {
        std::complex<double> v(nd(rng), nd(rng));
        const int64_t c = j - k.start >= 0 ? (j - k.start) / k.L : -1;
        if (c >= 0 && c < C && k.chips[c]) {
            const double t = j / k.rate;
            const double ph = 2 * KVT_PI * (k.f0 * t + k.drift * (0.5 * t * t - t_mid * t));
            v += k.amp * std::polar(1.0, ph);
        }
        bb.samples[j][0] = v.real();
        bb.samples[j][1] = v.imag();
    }
    return bb;
}

// ---- chip patterns ---------------------------------------------------------------

// Walsh word w, code bit r: odd parity of w AND (r + 1).
inline int kvt_walsh_bit(int w, int r) { return __builtin_popcount(w & (r + 1)) & 1; }

// An OPERA-shaped frame: 17 random words (group 0 word 7, group 1 words 0-3),
// interleaved so that pair i carries code bit i / 17 of group i % 17.
inline std::vector<unsigned char> kvt_opera_chips(unsigned seed) {
    std::mt19937 rng(seed);
    int word[KV_OPERA_GROUPS];
    for (int g = 0; g < KV_OPERA_GROUPS; g++)
        word[g] = g == 0 ? 7 : g == 1 ? (int)(rng() % 4) : (int)(rng() % 8);
    std::vector<unsigned char> c(KV_OPERA_CHIPS);
    c[0] = 1;
    for (int i = 0; i < KV_OPERA_PAIRS; i++) {
        const int b = kvt_walsh_bit(word[i % KV_OPERA_GROUPS], i / KV_OPERA_GROUPS);
        c[2 * i + 1] = (unsigned char)(1 - b);
        c[2 * i + 2] = (unsigned char)b;
    }
    return c;
}

// A frame of any pair bits (the KAVEL shape).
inline std::vector<unsigned char> kvt_random_chips(int pairs, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> c(2 * pairs + 1);
    c[0] = 1;
    for (int i = 0; i < pairs; i++) {
        const int b = (int)(rng() & 1);
        c[2 * i + 1] = (unsigned char)(1 - b);
        c[2 * i + 2] = (unsigned char)b;
    }
    return c;
}

// ---- real-audio recordings of encoded beacons ------------------------------------

constexpr int KVT_FS = 12000;

// One frame to place in a recording.
struct kvt_beacon {
    int proto;  // KV_PROTO_OPERA, KV_PROTO_KAVEL_S or KV_PROTO_KAVEL_L
    const char *call;
    const char *loc;
    double start, freq, snr_db;
};

// Chip pattern of a beacon's frame; empty when it cannot be encoded.
inline std::vector<unsigned char> kvt_chips_of(const kvt_beacon &b) {
    std::vector<unsigned char> c(b.proto == KV_PROTO_KAVEL_L ? KV_LONG_CHIPS : KV_SHORT_CHIPS);
    int rc = b.proto == KV_PROTO_OPERA ? kvc_encode(b.call, c.data(), nullptr)
                                       : kv_encode(b.proto == KV_PROTO_KAVEL_S ? 0 : 1, b.call,
                                                   b.loc, c.data());
    if (rc != 0) c.clear();
    return c;
}

// Real audio at KVT_FS with white noise of unit variance; each beacon's SNR is its
// frame-average power against the noise in 2500 Hz; hard keying, phase 0 at sample 0.
inline std::vector<double> kvt_recording(double seconds, const std::vector<kvt_beacon> &bs,
                                         unsigned seed, double chip = 0.128) {
    const int n = (int)(seconds * KVT_FS);
    std::vector<double> x(n);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    for (double &v : x) v = g(rng);
    const double noise_2500 = 2500.0 / (KVT_FS / 2.0);
    for (const kvt_beacon &b : bs) {
        std::vector<unsigned char> c = kvt_chips_of(b);
        if (c.empty()) continue;
        int on = 0;
        for (unsigned char v : c) on += v;
        const double p_avg = std::pow(10.0, b.snr_db / 10.0) * noise_2500;
        const double amp = std::sqrt(2.0 * p_avg * c.size() / on);
        for (size_t k = 0; k < c.size(); k++) {
            if (!c[k]) continue;
            int s0 = (int)std::lround((b.start + k * chip) * KVT_FS);
            int s1 = (int)std::lround((b.start + (k + 1) * chip) * KVT_FS);
            for (int s = std::max(s0, 0); s < std::min(s1, n); s++)
                x[s] += amp * std::cos(2 * KVT_PI * b.freq * s / KVT_FS);
        }
    }
    return x;
}

// ---- randomly keyed carriers in captures ------------------------------------------

// Portable standard normal deviates (polar method on mt19937_64).
struct kvt_gauss {
    std::mt19937_64 rng;
    explicit kvt_gauss(uint64_t seed) : rng(seed) {}
    double uniform() { return (double)(rng() >> 11) * 0x1.0p-53; }
    double next() {
        for (;;) {
            double u = 2 * uniform() - 1, v = 2 * uniform() - 1, s = u * u + v * v;
            if (s > 0 && s < 1) return u * std::sqrt(-2 * std::log(s) / s);
        }
    }
};

// A capture: real samples in x, or I/Q in x and q.
struct kvt_capture {
    int rate = 8000;
    bool iq = false;
    std::vector<double> x, q;
    int n() const { return (int)x.size(); }
    const double *qp() const { return iq ? q.data() : nullptr; }
};

// Noise of total variance 1 per sample (I/Q: 1/2 in each channel).
inline kvt_capture kvt_noise(int rate, double seconds, bool iq, uint64_t seed) {
    kvt_capture c;
    c.rate = rate;
    c.iq = iq;
    size_t n = (size_t)std::lround(seconds * rate);
    c.x.resize(n);
    c.q.resize(iq ? n : 0);
    kvt_gauss g(seed);
    double s = iq ? std::sqrt(0.5) : 1.0;
    for (size_t i = 0; i < n; i++) {
        c.x[i] = s * g.next();
        if (iq) c.q[i] = s * g.next();
    }
    return c;
}

// Adds a carrier keyed by random ON/OFF chips of chip_s seconds (steady when
// chip_s <= 0), with hard edges and continuous phase.
inline void kvt_add_carrier(kvt_capture &c, double freq, double amp, double chip_s,
                            uint64_t seed) {
    std::mt19937_64 rng(seed);
    int64_t chip = chip_s > 0 ? std::lround(chip_s * c.rate) : 0;
    int64_t offset = chip ? (int64_t)(rng() % (uint64_t)chip) : 0;
    bool on = true;
    double ph0 = (double)(rng() % 1000) / 1000.0 * 2 * KVT_PI;
    for (int64_t i = 0; i < c.n(); i++) {
        if (chip && (i + offset) % chip == 0) on = rng() & 1;
        if (!on) continue;
        double ph = 2 * KVT_PI * freq * (double)i / c.rate + ph0;
        c.x[i] += amp * std::cos(ph);
        if (c.iq) c.q[i] += amp * std::sin(ph);
    }
}
