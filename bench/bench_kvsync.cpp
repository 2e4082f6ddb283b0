// Front end and synchronisation on a 10-minute Op05 recording at 12000 Hz with
// default options (200 Hz search, 500 Hz baseband): whole-record baseband, the
// spectrogram, the candidate search of each metric, refinement and chip energies.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/kvbb.h"
#include "core/kvsync.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double CHIP = 0.128;
constexpr int IN_RATE = 12000, BB_RATE = 500, SECONDS = 600;

// Real audio: white noise of unit variance and one keyed OPERA-shaped frame at
// 1512 Hz, 100 s in, -15 dB carrier-on in 2500 Hz.
struct recording {
    std::vector<double> x;
    kv_baseband bb;
    kv_spectrogram sg;
    recording() : x((size_t)IN_RATE * SECONDS) {
        std::mt19937 rng(2024);
        std::normal_distribution<double> nd(0.0, 1.0);
        const double A = std::sqrt(2.0 * std::pow(10.0, -1.5) * 2500.0 / 6000.0);
        const int start = 100 * IN_RATE, chip = (int)(CHIP * IN_RATE);
        for (size_t j = 0; j < x.size(); j++) {
            x[j] = nd(rng);
            const long c = ((long)j - start) / chip;
            if ((long)j >= start && c < 239 && (c == 0 || ((c * 2654435761u) >> 7) & 1))
                x[j] += A * std::cos(2 * PI * 1512.0 * (double)j / IN_RATE);
        }
        kv_baseband_real(x.data(), (int)x.size(), IN_RATE, 1500.0, BB_RATE, &bb);
        kv_spectrogram_build(&bb, CHIP, 200.0, 0.0, &sg);
    }
};

recording &rec() {
    static recording r;
    return r;
}

void BM_Baseband(benchmark::State &st) {
    recording &r = rec();
    for (auto _ : st) {
        kv_baseband bb;
        benchmark::DoNotOptimize(kv_baseband_real(r.x.data(), (int)r.x.size(), IN_RATE, 1500.0, BB_RATE, &bb));
    }
}
BENCHMARK(BM_Baseband)->Unit(benchmark::kMillisecond);

void BM_Spectrogram(benchmark::State &st) {
    recording &r = rec();
    for (auto _ : st) {
        kv_spectrogram sg;
        benchmark::DoNotOptimize(kv_spectrogram_build(&r.bb, CHIP, 200.0, 0.0, &sg));
    }
    st.counters["positions"] = r.sg.positions;
    st.counters["bins"] = r.sg.bin_count;
}
BENCHMARK(BM_Spectrogram)->Unit(benchmark::kMillisecond);

// Candidate search over the whole recording; arg: 0 OPERA, 119 KAVEL S, 160 KAVEL L.
void BM_FindCandidates(benchmark::State &st) {
    recording &r = rec();
    const kv_spectrogram &sg = r.sg;
    const kv_frame_desc fr =
        st.range(0) > 0 ? kv_frame_of((int)st.range(0), KV_METRIC_ABS) : KV_FRAME_OPERA;
    std::vector<kv_candidate> out(1500);
    int n = 0;
    for (auto _ : st) {
        double med, sig;
        n = kv_find_candidates(&sg, fr, -1e9, 1e9, 200.0, 0.2, 7.0, (int)out.size(), out.data(), &med, &sig);
        benchmark::DoNotOptimize(n);
    }
    st.counters["candidates"] = n;
}
BENCHMARK(BM_FindCandidates)->Arg(0)->Arg(119)->Arg(160)->Unit(benchmark::kMillisecond);

// The score map alone on 2000 starts: transform path (0) against the plain
// per-code-word correlation (1), OPERA metric.
void BM_ScoreMap(benchmark::State &st) {
    recording &r = rec();
    const int m = (int)std::floor(200.0 / r.sg.bin_hz), rows = 2000;
    std::vector<float> map((size_t)rows * (2 * m + 1));
    for (auto _ : st)
        benchmark::DoNotOptimize(kv_score_map(&r.sg, KV_FRAME_OPERA, 10000, 10000 + rows - 1, m, (int)st.range(0), map.data()));
}
BENCHMARK(BM_ScoreMap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Refinement of one candidate at the frame, with the automatic drift limit;
// arg: 0 OPERA metric, 1 KAVEL metric.
void BM_Refine(benchmark::State &st) {
    recording &r = rec();
    const kv_spectrogram &sg = r.sg;
    const kv_frame_desc fr = st.range(0) ? kv_frame_of(119, KV_METRIC_ABS) : KV_FRAME_OPERA;
    kv_candidate c{};
    c.position = 100 * BB_RATE / sg.hop;
    c.df_hz = 12.0;
    const double drift = 2 * sg.bin_hz / (239 * CHIP);
    kv_hypothesis h;
    for (auto _ : st) benchmark::DoNotOptimize(kv_refine(&r.bb, &sg, fr, &c, drift, 0.2, &h));
}
BENCHMARK(BM_Refine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One hypothesis: 239 chip DFTs of 64 samples.
void BM_ChipEnergies(benchmark::State &st) {
    recording &r = rec();
    float e[239];
    for (auto _ : st) benchmark::DoNotOptimize(kv_chip_energies(&r.bb, 64, 239, 50000, 12.0, st.range(0) * 0.05, e));
}
BENCHMARK(BM_ChipEnergies)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
