// OPERA soft list decoder: cost of the list and of the twin search per frame
// hypothesis, and frame error rates of the first frame and of the list of 32 on
// +-1 soft values with Gaussian noise.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/kvcdec.h"
#include "core/kvcdeep.h"
#include "core/kvcenc.h"
#include "core/kvmem.h"
#include "core/tests/walsh_symbols.h"

namespace {

const char *const CALLS[] = {"K1ABC", "DL1ABC", "G4A", "JA1XYZ", "VK2ABC", "PA3FWM", "9A1AA"};

void noisy_soft(const unsigned char chips[239], double sigma, std::mt19937 &rng, float soft[119]) {
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int i = 0; i < 119; i++)
        soft[i] = (float)((chips[2 * i + 2] ? 1.0 : -1.0) + sigma * nd(rng));
}

// 64 noisy frames to cycle through, so that the timings see varied input.
struct soft_set {
    std::vector<std::vector<float>> soft;
    std::vector<kvc_frame> best;
    explicit soft_set(double sigma) {
        std::mt19937 rng(99);
        for (int t = 0; t < 64; t++) {
            unsigned char chips[239];
            kvc_encode(CALLS[t % 7], chips, nullptr);
            std::vector<float> s(119);
            noisy_soft(chips, sigma, rng, s.data());
            kvc_frame f[1];
            kvc_list_frames(s.data(), 1, f);
            soft.push_back(s);
            best.push_back(f[0]);
        }
    }
};

void BM_list_frames_32(benchmark::State &state) {
    soft_set set(1.0);
    kvc_frame out[32];
    size_t i = 0;
    for (auto _ : state) {
        int n = kvc_list_frames(set.soft[i++ % 64].data(), 32, out);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out[31].cost);
    }
}
BENCHMARK(BM_list_frames_32);

void BM_twin_margin(benchmark::State &state) {
    soft_set set(0.5);
    const int plausible = (int)state.range(0);
    char twin[7];
    size_t i = 0;
    for (auto _ : state) {
        size_t k = i++ % 64;
        double m = kvc_twin_margin(set.soft[k].data(), &set.best[k], plausible, twin);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_twin_margin)->Arg(0)->Arg(1);

// Frame error rates at noise sigma = range / 100: the first listed frame is not the
// sent one (fer_first); the sent frame is not among 32 (fer_list32); the first
// CRC-valid frame of the 32 is not the sent one (fer_check); a different valid
// callsign comes first (wrong_valid).
void BM_frame_error_rate(benchmark::State &state) {
    const double sigma = state.range(0) / 100.0;
    const int trials = 4000;
    int first_bad = 0, list_bad = 0, check_bad = 0, wrong = 0;
    for (auto _ : state) {
        std::mt19937 rng(12345);
        first_bad = list_bad = check_bad = wrong = 0;
        for (int t = 0; t < trials; t++) {
            unsigned char chips[239];
            kvc_encode(CALLS[t % 7], chips, nullptr);
            const std::vector<uint8_t> sent = sent_symbols(chips);
            float soft[119];
            noisy_soft(chips, sigma, rng, soft);
            kvc_frame list[32];
            const int n = kvc_list_frames(soft, 32, list);
            int at = -1, valid = -1;
            for (int i = 0; i < n; i++) {
                if (at < 0 && std::equal(sent.begin(), sent.end(), list[i].symbol)) at = i;
                char call[7];
                uint32_t v;
                if (valid < 0 && kvc_check_frame(&list[i], call, &v) == 0) valid = i;
            }
            first_bad += at != 0;
            list_bad += at < 0;
            check_bad += valid < 0 || valid != at;
            wrong += valid >= 0 && valid != at;
        }
    }
    state.counters["sigma"] = sigma;
    state.counters["fer_first"] = (double)first_bad / trials;
    state.counters["fer_list32"] = (double)list_bad / trials;
    state.counters["fer_check"] = (double)check_bad / trials;
    state.counters["wrong_valid"] = (double)wrong / trials;
}
BENCHMARK(BM_frame_error_rate)
    ->Arg(50)->Arg(70)->Arg(90)->Arg(110)->Arg(130)->Arg(150)->Arg(180)->Arg(220)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

long peak_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Deep search of 256 known callsigns over range(0) seconds of an Op05 spectrogram
// at a tolerance of range(1) Hz: time, and the growth of the peak resident memory
// during the search against the size a full score map would take.
void BM_deep_search_256(benchmark::State &state) {
    const int seconds = (int)state.range(0);
    const double tol = (double)state.range(1);
    kv_spectrogram sg;
    sg.chip_seconds = 0.128;
    sg.rate = 500;
    sg.chip_samples = 64;
    sg.steps_per_chip = 16;
    sg.hop = 4;
    sg.fft_size = 256;
    sg.bin_hz = 500.0 / 256;
    sg.centre_bin = 127;
    sg.bin_count = 255;
    sg.positions = (int)(seconds / 0.128 * 16);
    const size_t n = (size_t)sg.positions * sg.bin_count;
    sg.cells = kv_alloc_shared<float>(n);
    sg.noise = kv_alloc_shared<float>(255);
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.f, 1.f);
    for (size_t i = 0; i < n; i++) sg.cells[i] = 1.f + nd(rng);
    std::vector<kvc_known> kn(256);
    for (int i = 0; i < 256; i++) {
        char text[8];
        std::snprintf(text, sizeof text, "K%dA%c%c", i % 10, 'A' + i / 26 % 26, 'A' + i % 26);
        kvc_known_init(text, &kn[i]);
    }
    kvc_deep_hit hits[64];
    const long before = peak_rss_kb();
    int found = 0;
    for (auto _ : state) {
        double thr;
        found = kvc_deep_search(&sg, kn.data(), 256, -1e9, 1e9, tol, 0.2, 1e-4, 64, hits, &thr);
        benchmark::DoNotOptimize(found);
    }
    const double npos = sg.positions - 238.0 * 16 + 2 * 47 * 16;
    state.counters["hits"] = found;
    state.counters["rss_growth_MB"] = (peak_rss_kb() - before) / 1024.0;
    const double bins = 2 * std::floor(tol / sg.bin_hz) + 1;
    state.counters["full_map_MB"] = 256.0 * npos * bins * 4 / (1024.0 * 1024.0);
}
BENCHMARK(BM_deep_search_256)
    ->Args({120, 20})->Args({120, 200})->Args({600, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
