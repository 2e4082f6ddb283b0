// LDPC decoder quality and cost on the on/off chip channel.
//
// A frame of random information bits is LDPC-encoded and keyed pair by pair:
// coded bit 1 puts the carrier in the second chip of its pair, bit 0 in the
// first. With complex Gaussian noise n of unit power per chip, an ON chip has
// energy |A + n|^2 and an OFF chip |n|^2; kv_llr (mode 0) turns the pairs into
// LLRs and ldpc_decode runs 50 iterations with OSD order 2, window 0, as the
// KAVEL pass does. Eb/N0 = n A^2 / k (carrier energy of the n data pairs per
// information bit; chip 0 adds 0.03-0.04 dB and is not counted).
//
// BM_FrameErrors/<type>/<10 x Eb/N0 dB>: one iteration decodes one frame;
// counters: FER (information bits wrong), bp_fail (belief propagation did not
// converge), osd_rescued (frames right only thanks to OSD), osd_wrong (OSD
// delivered a wrong codeword, left to the CRC). Time per iteration is the mean
// cost of a decode at that SNR.
// BM_OsdOnly/<type>: max_iter 0, order 2: the order-0 re-encode plus all
// k(k-1)/2 pairs (946 short, 2346 long) on noisy frames.
// BM_WorstCase/<type>/<order>: pure noise: 50 iterations without convergence,
// then OSD-2 (order 2) or nothing (order -1).
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/kvkavel.h"
#include "core/ldpc.h"

namespace {

struct Frame {
    std::vector<uint8_t> info;
    std::vector<float> llr;
};

// Frames at one Eb/N0 (dB); a negative value makes pure-noise frames.
std::vector<Frame> make_frames(const ldpc_code *code, double ebn0_db, int count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, std::sqrt(0.5));
    const int n = code->n, k = code->k;
    const double amp = ebn0_db < -50 ? 0.0 : std::sqrt(std::pow(10.0, ebn0_db / 10) * k / n);
    std::vector<Frame> frames(count);
    std::vector<uint8_t> cw(n);
    std::vector<float> e1(n), e2(n);
    for (Frame &f : frames) {
        f.info.resize(k);
        for (auto &b : f.info) b = rng() & 1u;
        ldpc_encode(code, f.info.data(), cw.data());
        for (int i = 0; i < n; i++) {
            std::complex<double> on(amp + g(rng), g(rng)), off(g(rng), g(rng));
            float eon = float(std::norm(on)), eoff = float(std::norm(off));
            e1[i] = cw[i] ? eoff : eon;
            e2[i] = cw[i] ? eon : eoff;
        }
        f.llr.resize(n);
        kv_llr(e1.data(), e2.data(), n, 1.0, f.llr.data(), 0);
    }
    return frames;
}

void decode_loop(benchmark::State &state, const ldpc_code *code, const std::vector<Frame> &frames,
                 int max_iter, int order) {
    std::vector<uint8_t> cw(code->n), info(code->k);
    double disc;
    int method = 0;
    long done = 0, wrong = 0, bp_fail = 0, rescued = 0, osd_wrong = 0;
    for (auto _ : state) {
        const Frame &f = frames[done % frames.size()];
        method = 0;
        ldpc_decode(code, f.llr.data(), max_iter, order, 0, cw.data(), info.data(), &disc, &method);
        benchmark::DoNotOptimize(info.data());
        bool ok = info == f.info;
        wrong += !ok;
        bp_fail += method != 1;
        rescued += method == 2 && ok;
        osd_wrong += method == 2 && !ok;
        done++;
    }
    const double d = double(done ? done : 1);
    state.counters["FER"] = wrong / d;
    state.counters["bp_fail"] = bp_fail / d;
    state.counters["osd_rescued"] = rescued / d;
    state.counters["osd_wrong"] = osd_wrong / d;
    state.counters["frames"] = double(done);
}

void BM_FrameErrors(benchmark::State &state) {
    const ldpc_code *code = kv_code(int(state.range(0)));
    if (!code) {
        state.SkipWithError("invalid LDPC tables");
        return;
    }
    const double ebn0 = state.range(1) / 10.0;
    const auto frames = make_frames(code, ebn0, int(state.max_iterations), 1000u + unsigned(state.range(1)));
    decode_loop(state, code, frames, 50, 2);
}

void BM_OsdOnly(benchmark::State &state) {
    const ldpc_code *code = kv_code(int(state.range(0)));
    if (!code) {
        state.SkipWithError("invalid LDPC tables");
        return;
    }
    const auto frames = make_frames(code, 6.0, 500, 77);
    decode_loop(state, code, frames, 0, 2);
}

void BM_WorstCase(benchmark::State &state) {
    const ldpc_code *code = kv_code(int(state.range(0)));
    if (!code) {
        state.SkipWithError("invalid LDPC tables");
        return;
    }
    const auto frames = make_frames(code, -100, 200, 99);
    decode_loop(state, code, frames, 50, int(state.range(1)));
}

void fer_args(benchmark::internal::Benchmark *b) {
    for (int type : {0, 1})
        for (int db10 : {50, 60, 70, 75, 80, 85, 90, 95, 100, 110}) b->Args({type, db10});
}

}  // namespace

BENCHMARK(BM_FrameErrors)->Apply(fer_args)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OsdOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstCase)->Args({0, 2})->Args({1, 2})->Args({0, -1})->Args({1, -1})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
