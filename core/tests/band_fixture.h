// Crowded-band fixtures: a complex baseband of seeded white noise to which steady
// tones, keyed frames and bursts are added one by one, so that a test can build
// the same band with and without the signal that causes a fault.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "core/kvbb.h"
#include "core/kvmem.h"

namespace band {

constexpr double PI = 3.14159265358979323846;
constexpr double RATE = 500.0; // baseband of an Op05 decode with the default search
constexpr int L = 64;          // samples per Op05 chip at that rate

struct samples {
    std::vector<std::complex<double>> x;
};

// White noise of power 1 per sample (0.5 per component).
inline samples noise(int count, unsigned seed) {
    samples s;
    s.x.resize((size_t)count);
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, std::sqrt(0.5));
    for (auto &v : s.x) v = {nd(rng), nd(rng)};
    return s;
}

// Tone of the given cell level (noise units of one chip transform: amp^2 L) at f Hz.
inline void add_tone(samples &s, double f, double level, double phase = 0.3) {
    const double amp = std::sqrt(level / L);
    for (size_t j = 0; j < s.x.size(); j++)
        s.x[j] += amp * std::polar(1.0, 2 * PI * f * (double)j / RATE + phase);
}

// Keyed carrier at f Hz: chip c (from sample start) ON when chips[c] != 0, at the
// cell level given while ON; phase continuous.
inline void add_keyed(samples &s, double f, double level, int start,
                      const std::vector<unsigned char> &chips) {
    const double amp = std::sqrt(level / L);
    for (size_t j = 0; j < s.x.size(); j++) {
        const int64_t c = (int64_t)j - start >= 0 ? ((int64_t)j - start) / L : -1;
        if (c >= 0 && c < (int64_t)chips.size() && chips[(size_t)c])
            s.x[j] += amp * std::polar(1.0, 2 * PI * f * (double)j / RATE);
    }
}

// Random chips, half of them ON.
inline std::vector<unsigned char> random_chips(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> c((size_t)n);
    for (auto &v : c) v = (unsigned char)(rng() & 1);
    return c;
}

inline kv_baseband baseband(const samples &s) {
    kv_baseband bb;
    bb.samples = kv_cbuf_alloc(s.x.size());
    bb.count = (int32_t)s.x.size();
    bb.rate = RATE;
    for (size_t j = 0; j < s.x.size(); j++) {
        bb.samples[j][0] = s.x[j].real();
        bb.samples[j][1] = s.x[j].imag();
    }
    return bb;
}

} // namespace band
