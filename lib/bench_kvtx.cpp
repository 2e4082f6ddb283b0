// Cost of rendering a transmit sequence, per output sample, in the block sizes
// an audio callback asks for: keyed frames (a cosine on every edge) and a
// steady carrier (one sine per sample only).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kavel.h"

namespace {

kvtx_state *prepared(bool frames) {
    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    std::vector<kvl_tx_step> steps(frames ? 3 : 1);
    std::memset(steps.data(), 0, sizeof(kvl_tx_step) * steps.size());
    if (frames) {
        const int proto[3] = {KVL_PROTO_OPERA, KVL_PROTO_KAVEL_S, KVL_PROTO_KAVEL_L};
        for (int i = 0; i < 3; i++) {
            steps[i].kind = KVL_TX_FRAME;
            steps[i].protocol = proto[i];
            std::strcpy(steps[i].call, "K1ABC");
            std::strcpy(steps[i].locator, "FN42");
        }
    } else {
        steps[0].kind = KVL_TX_CARRIER;
        steps[0].duration_s = 3600.0;
    }
    kvtx_state *tx = kvl_tx_create();
    if (tx && kvl_tx_start(tx, &s, steps.data(), (int)steps.size()) != 0) {
        kvl_tx_destroy(tx);
        return nullptr;
    }
    return tx;
}

void render(benchmark::State &state, bool frames) {
    const int block = (int)state.range(0);
    kvtx_state *tx = prepared(frames);
    if (!tx) {
        state.SkipWithError("kvl_tx_start failed");
        return;
    }
    std::vector<float> out((size_t)block);
    long long samples = 0;
    for (auto _ : state) {
        int r = kvl_tx_render(tx, out.data(), block);
        if (r < block) {
            state.PauseTiming();
            kvl_tx_destroy(tx);
            tx = prepared(frames);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(out.data());
        samples += block;
    }
    kvl_tx_destroy(tx);
    state.SetItemsProcessed(samples);
    // Inverted rate of samples: seconds per sample (shown with an n prefix).
    state.counters["per_sample"] = benchmark::Counter(
        (double)samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RenderFrames(benchmark::State &state) { render(state, true); }
void BM_RenderCarrier(benchmark::State &state) { render(state, false); }

}  // namespace

BENCHMARK(BM_RenderFrames)->Arg(256)->Arg(1024);
BENCHMARK(BM_RenderCarrier)->Arg(1024);

BENCHMARK_MAIN();
