// Stress test of the capture ring: one thread pushes a counter ramp far
// faster than real time while another keeps copying the newest samples and
// reading the levels. Every copy must be one contiguous, increasing run of
// the ramp (no sample read before it was written, none torn by the producer
// lapping the ring), and the newest sample never goes back. Also run under
// ThreadSanitizer by scripts/test.sh.
#if !KAVEL_WITH_AUDIO
// A build without PortAudio has no audio module (and no example hosts).
#include <gtest/gtest.h>
TEST(AudioNotBuilt, Stress) { GTEST_SKIP() << "built without PortAudio"; }
#else
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "kavel.h"
#include "lib/kvaudio.h"

namespace {

// At 16000 Hz the ring holds the pushed samples themselves, so the ramp's
// values (below 2^24, exact in a float) identify every sample.
constexpr int RATE = 16000;
constexpr int64_t TOTAL = 16'000'000;  // 1000 s of audio
static_assert(TOTAL < (1 << 24));

TEST(RingStress, ReaderSeesContiguousRunsWhileTheProducerLaps) {
    const unsigned seed = 20240611u;
    kva_audio *a = kvl_audio_create();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(kvl_audio_start_input(a, KVL_AUDIO_NONE, RATE, 1.0), 0);
    ASSERT_EQ(a->ring_len, RATE);

    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> size(1, 3000);
        std::vector<float> block(3000);
        int64_t next = 0;
        while (next < TOTAL) {
            int n = (int)std::min<int64_t>(size(rng), TOTAL - next);
            for (int i = 0; i < n; i++) block[i] = (float)(next + i);
            kvl_audio_push(a, block.data(), n, 1);
            next += n;
        }
        done.store(true, std::memory_order_release);
    });

    const int requests[] = {1, 7, 100, 4000, 12000, RATE};
    std::vector<float> out(RATE);
    int64_t copies = 0, full = 0, newest = -1;
    bool failed = false;
    size_t r = 0;
    while (!done.load(std::memory_order_acquire) && !failed) {
        const int n = requests[r++ % (sizeof requests / sizeof requests[0])];
        const int k = kvl_audio_last(a, out.data(), n);
        kvl_audio_stats s;
        kvl_audio_input_stats(a, &s);
        if (k < 0 || k > n) {
            ADD_FAILURE() << "copy of " << k << " for a request of " << n << ", seed " << seed;
            break;
        }
        if (k == 0) continue;
        copies++;
        if (k == n) full++;
        for (int j = 1; j < k; j++) {
            if (out[j] != out[j - 1] + 1.0f) {
                ADD_FAILURE() << "copy of " << k << " breaks at " << j << ": " << out[j - 1]
                              << " then " << out[j] << ", seed " << seed;
                failed = true;
                break;
            }
        }
        const int64_t last = (int64_t)out[k - 1];
        if (last < newest) {
            ADD_FAILURE() << "newest sample went back from " << newest << " to " << last
                          << ", seed " << seed;
            failed = true;
        }
        newest = last;
    }
    producer.join();
    EXPECT_GT(copies, 0);
    EXPECT_GT(full, 0) << "no copy was returned whole";

    // At rest, the whole ring reads back: the newest second of the ramp.
    ASSERT_EQ(kvl_audio_last(a, out.data(), RATE), RATE);
    for (int j = 0; j < RATE; j++) ASSERT_EQ(out[j], (float)(TOTAL - RATE + j)) << j;
    kvl_audio_destroy(a);
}

}  // namespace

#endif  // KAVEL_WITH_AUDIO
