// Recordings for the library tests: frames rendered by the library's own
// transmitter at a known start and frequency, in seeded Gaussian noise of a
// given SNR in 2500 Hz, mixed into one mono block.
#pragma once

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "kavel.h"

namespace lib_signal {

constexpr int FS = 12000;

// One beacon of a recording.
struct beacon {
    int protocol;
    const char *call;
    const char *locator;
    double start_s;
    double freq_hz;
    double snr_db;
};

// Adds one rendered frame to x; false when the transmitter refused it.
inline bool add_frame(std::vector<float> &x, const beacon &b, int rate = FS) {
    const int n = (int)x.size();
    kvl_tx_settings ts;
    kvl_tx_settings_default(&ts);
    ts.sample_rate = rate;
    ts.tone_hz = b.freq_hz;
    // A frame keyed ON for about half its chips at the wanted frame-average
    // SNR over unit-variance noise.
    const double noise_2500 = 2500.0 / (rate / 2.0);
    ts.level = std::sqrt(4.0 * std::pow(10.0, b.snr_db / 10) * noise_2500);
    if (ts.level > 1.0) ts.level = 1.0;
    kvl_tx_step st[2] = {};
    st[0].kind = KVL_TX_PAUSE;
    st[0].duration_s = b.start_s;
    st[1].kind = KVL_TX_FRAME;
    st[1].protocol = b.protocol;
    std::snprintf(st[1].call, sizeof st[1].call, "%s", b.call);
    std::snprintf(st[1].locator, sizeof st[1].locator, "%s", b.locator ? b.locator : "");
    kvtx_state *tx = kvl_tx_create();
    std::vector<float> y(n, 0.0f);
    bool ok = tx && kvl_tx_start(tx, &ts, st, 2) == 0;
    if (ok) kvl_tx_render(tx, y.data(), n);
    kvl_tx_destroy(tx);
    for (int i = 0; i < n; i++) x[i] += y[i];
    return ok;
}

// A block of `seconds` of unit-variance noise (seeded) carrying the beacons.
inline std::vector<float> recording(const std::vector<beacon> &beacons, double seconds,
                                    unsigned seed, int rate = FS) {
    std::vector<float> x((size_t)(seconds * rate));
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (float &v : x) v = g(rng);
    for (const beacon &b : beacons) add_frame(x, b, rate);
    return x;
}

}  // namespace lib_signal
