// Decoders side by side: four 45 s blocks at 12 kHz (three beacons each),
// decoded one after the other by one decoder, then by four decoders on four
// threads. Prints the wall-clock times (best of a few rounds) and the
// speed-up; with four free cores the four decodes take about the time of one.
//   bench_decoders [ROUNDS] [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kavel.h"
#include "lib/tests/lib_signal.h"

namespace {

using lib_signal::beacon;
using clock_type = std::chrono::steady_clock;

// Steady clock, so a change of the system time during a run cannot distort the difference.
double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Settings and the spot array are local to each call, so concurrent calls share only what the
// library itself shares. The spots are discarded; only the return value is used.
int decode(kvl_decoder *h, const std::vector<float> &x) {
    kvl_settings s;
    kvl_settings_default(&s);
    kvl_spot spots[64];
    return kvl_decode(h, x.data(), (int)x.size(), lib_signal::FS, &s, spots, 64);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    // atoi gives 0 for text that is not a number, so such arguments end here too.
    if (rounds < 1 || threads < 1 || threads > 64) {
        std::fprintf(stderr, "usage: bench_decoders [ROUNDS] [THREADS (1-64)]\n");
        return 2;
    }
    const char *calls[] = {"K1ABC", "W1AW", "G4XYZ", "PA3XYZ", "DL1ABC", "VK2XYZ"};
    std::vector<std::vector<float>> blocks;
    // The thread count is also the block count. Call signs wrap around: block 5 takes VK2XYZ,
    // K1ABC and W1AW, its first beacon starting at 3.0 + 0 s.
    for (int i = 0; i < threads; i++) {
        const char *a = calls[i % 6], *b = calls[(i + 1) % 6], *c = calls[(i + 2) % 6];
        blocks.push_back(lib_signal::recording({{1, a, "", 3.0 + i % 5, 1450, -18},
                                                {2, b, "", 8.0, 1530, -18},
                                                {4, c, "IO91", 1.0, 1610, -17}},
                                               45.0, 500 + i));
    }
    // One decoder per thread; the sequential pass uses only the first.
    std::vector<kvl_decoder *> dec(threads);
    for (auto &h : dec) h = kvl_create();

    double best_seq = 1e30, best_par = 1e30;
    int spots_seq = 0, spots_par = 0;
    for (int r = 0; r < rounds; r++) {
        auto t0 = clock_type::now();
        int n = 0;
        for (int i = 0; i < threads; i++) n += decode(dec[0], blocks[i]);
        best_seq = std::min(best_seq, seconds_since(t0));
        spots_seq = n;

        // Sized before the threads start, so each writes its own element and no lock is needed.
        std::vector<int> found(threads);
        // The parallel time includes creating and joining the threads.
        t0 = clock_type::now();
        std::vector<std::thread> th;
        for (int i = 0; i < threads; i++)
            th.emplace_back([&, i] { found[i] = decode(dec[i], blocks[i]); });
        for (auto &t : th) t.join();
        best_par = std::min(best_par, seconds_since(t0));
        spots_par = 0;
        for (int f : found) spots_par += f;
    }
    for (auto h : dec) kvl_destroy(h);

    // Mean time of a block in the best sequential round: 4.0 s for 4 blocks gives 1.0 s, and a
    // parallel 1.25 s then prints as speed-up 3.20x and 1.25 times one decode.
    const double one = best_seq / threads;
    std::printf("%d blocks of 45 s at 12 kHz, best of %d rounds\n", threads, rounds);
    std::printf("  one after the other: %.3f s (%.3f s a block), %d spots\n", best_seq, one,
                spots_seq);
    std::printf("  %d threads at once:  %.3f s, %d spots\n", threads, best_par, spots_par);
    std::printf("  speed-up %.2fx; the %d decodes took %.2f times one decode\n",
                best_seq / best_par, threads, best_par / one);
    // Compares the totals of the last round only; a mismatch gives exit status 1.
    return spots_seq == spots_par ? 0 : 1;
}
