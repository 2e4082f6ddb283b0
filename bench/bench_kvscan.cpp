// Wideband scan of 100 kHz I/Q captures (0.128 s windows, the whole band):
// CPU time, and the peak heap taken by the scan, counted by replacing the
// global allocation operators (the scan's arrays come from operator new[]).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "core/kvscan.h"

namespace {

// Live and highest totals of requested bytes; the 16-byte headers are not counted. Atomic because
// allocations may come from several threads.
std::atomic<size_t> g_heap_now{0}, g_heap_peak{0};

// The size is stored in front of the block so that counted_free can subtract it without being
// told. The header is 16 bytes, not sizeof(size_t), to keep the 16-byte alignment malloc gives on
// common 64-bit platforms.
void *counted_alloc(size_t n) {
    void *p = std::malloc(n + 16);
    if (!p) return nullptr;
    *static_cast<size_t *>(p) = n;
    size_t now = g_heap_now += n, peak = g_heap_peak.load();
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has stored one at least as high.
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char *>(p) + 16;
}

void counted_free(void *p) {
    if (!p) return;
    char *base = static_cast<char *>(p) - 16;
    g_heap_now -= *reinterpret_cast<size_t *>(base);
    std::free(base);
}

}  // namespace

// These forms must be replaced together: counted_free steps back over a header, so a block without
// one would corrupt the heap.
void *operator new(size_t n) {
    void *p = counted_alloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return counted_alloc(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return counted_alloc(n); }
void operator delete(void *p) noexcept { counted_free(p); }
void operator delete[](void *p) noexcept { counted_free(p); }
void operator delete(void *p, size_t) noexcept { counted_free(p); }
void operator delete[](void *p, size_t) noexcept { counted_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { counted_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { counted_free(p); }

namespace {

struct iq_capture {
    std::vector<double> i, q;
};

// Complex noise of unit variance with ten keyed carriers (random chips of
// 0.128 s, 12 noise units per bin while ON) spread over the band.
const iq_capture &capture_of(int seconds) {
    // Only the last length is kept. Asking for another refills the same object, so data pointers
    // taken earlier no longer hold.
    static int made = -1;
    static iq_capture c;
    if (made == seconds) return c;
    const int rate = 100000;
    const size_t n = (size_t)seconds * rate;
    c.i.assign(n, 0.0);
    c.q.assign(n, 0.0);
    std::mt19937_64 rng(1);
    auto uni = [&] { return (double)(rng() >> 11) * 0x1.0p-53; };
    for (size_t k = 0; k < n; k++) {
        // The tiny offset keeps the logarithm finite when uni() returns 0.
        double u = uni() + 1e-300, v = uni();
        double r = std::sqrt(-std::log(u)), a = 2 * M_PI * v;  // variance 1/2 per channel
        c.i[k] = r * std::cos(a);
        c.q[k] = r * std::sin(a);
    }
    const int chip = 12800;
    // Over a full chip a carrier sums to amp * chip, so its power over the noise power chip is
    // amp^2 * chip = 12.
    const double amp = std::sqrt(12.0 / chip);
    for (int t = 0; t < 10; t++) {
        double f = -45000.0 + t * 9876.5, w = 2 * M_PI * f / rate;
        bool on = true;
        for (size_t k0 = 0; k0 < n; k0 += chip) {
            on = rng() & 1;
            // Rotating phasor, restarted exactly at each chip.
            double pr = amp * std::cos(w * (double)k0), pi = amp * std::sin(w * (double)k0);
            const double cr = std::cos(w), ci = std::sin(w);
            // The last chip may be cut short: 60 s is 6000000 samples, or 468 chips and 9600
            // samples.
            for (size_t k = k0; k < std::min(n, k0 + chip); k++) {
                if (on) {
                    c.i[k] += pr;
                    c.q[k] += pi;
                }
                // The new real part waits in t2 because the imaginary part still needs the old
                // one.
                double t2 = pr * cr - pi * ci;
                pi = pr * ci + pi * cr;
                pr = t2;
            }
        }
    }
    made = seconds;
    return c;
}

long maxrss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

template <bool Reference>
void BM_ScanIQ(benchmark::State &st) {
    const int seconds = (int)st.range(0);
    const iq_capture &c = capture_of(seconds);
    std::vector<kv_scan_hit> out(40);
    int hits = 0, bins = 0;
    size_t peak = 0;
    for (auto _ : st) {
        // Restarting the peak from the live total leaves the capture and the hit array, allocated
        // before the loop, out of the result.
        g_heap_peak = g_heap_now.load();
        size_t base = g_heap_now;
        hits = Reference ? kv_scan_w_ref(c.i.data(), c.q.data(), (int)c.i.size(), 100000, 0.128,
                                         -50000, 50000, 6, 30, 40, out.data(), &bins, 238, 0)
                         : kv_scan(c.i.data(), c.q.data(), (int)c.i.size(), 100000, 0.128,
                                   -50000, 50000, 6, 30, 40, out.data(), &bins, 0);
        peak = g_heap_peak - base;
        benchmark::DoNotOptimize(hits);
    }
    st.counters["hits"] = hits;
    st.counters["bins"] = bins;
    st.counters["scan_peak_MB"] = (double)peak / 1e6;
    // The process's lifetime maximum, capture included; it never falls between benchmarks, so
    // earlier runs can set it.
    st.counters["maxrss_MB"] = (double)maxrss_mb();
    st.counters["capture_s"] = seconds;
}

}  // namespace

// CPU time is taken for the whole process, so work on other threads counts too.
BENCHMARK(BM_ScanIQ<false>)->Name("scan_iq_100k")->Arg(60)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_ScanIQ<true>)->Name("scan_iq_100k_whole_map")->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();

BENCHMARK_MAIN();
