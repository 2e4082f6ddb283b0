// Transforms: plans made and destroyed on several threads at once give correct
// transforms; a decode in a child process whose address space is limited either
// succeeds or fails with KV_ERR_MEMORY, and never ends by FFTW's abort.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/kverr.h"
#include "core/kvfft.h"
#include "core/kvpipe.h"
#include "core/tests/test_signal.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KVT_SANITIZED 1
#endif
#endif

namespace {

// Forward transform of a unit impulse at index k: bin j is e^{-2 pi i j k / n}.
bool impulse_ok(int n, int k) {
    kv_cbuf a = kv_cbuf_alloc((size_t)n), b = kv_cbuf_alloc((size_t)n);
    if (!a || !b) return false;
    kv_fft_plan plan = kv_fft_plan::dft(n, a.get(), b.get(), FFTW_FORWARD);
    if (!plan) return false;
    std::memset(a.get(), 0, (size_t)n * sizeof(fftw_complex));
    a[k][0] = 1.0;
    plan.execute();
    for (int j = 0; j < n; j++) {
        const double ph = -2.0 * M_PI * (double)j * k / n;
        if (std::fabs(b[j][0] - std::cos(ph)) > 1e-9 || std::fabs(b[j][1] - std::sin(ph)) > 1e-9)
            return false;
    }
    return true;
}

// Plans of many sizes made, run and destroyed on four threads at once.
TEST(Fft, PlansOnSeveralThreads) {
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([t, &bad] {
            for (int i = 0; i < 60; i++) {
                const int n = 16 + 7 * ((i * 13 + t * 5) % 97);
                if (!impulse_ok(n, (i + t) % n)) bad++;
            }
        });
    for (auto &x : th) x.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Fft, RefusalsAndRealTransform) {
    kv_cbuf c = kv_cbuf_alloc(8);
    EXPECT_FALSE(kv_fft_plan::dft(0, c.get(), c.get(), FFTW_FORWARD));
    EXPECT_FALSE(kv_fft_plan::dft(8, nullptr, c.get(), FFTW_FORWARD));
    EXPECT_FALSE(kv_fft_plan::r2c(-3, nullptr, c.get()));
    EXPECT_FALSE(kv_cbuf_alloc(0));
    EXPECT_FALSE(kv_cbuf_alloc(SIZE_MAX / 8));
    EXPECT_FALSE(kv_fft_room(SIZE_MAX));
    EXPECT_TRUE(kv_fft_room(1 << 20));

    // r2c of a constant: all energy in bin 0.
    kv_rbuf r = kv_rbuf_alloc(12);
    kv_cbuf out = kv_cbuf_alloc(7);
    kv_fft_plan p = kv_fft_plan::r2c(12, r.get(), out.get());
    ASSERT_TRUE(p);
    for (int i = 0; i < 12; i++) r[i] = 0.5;
    p.execute();
    EXPECT_NEAR(out[0][0], 6.0, 1e-12);
    for (int j = 1; j < 7; j++) EXPECT_NEAR(std::hypot(out[j][0], out[j][1]), 0.0, 1e-12);
    kv_fft_plan moved = std::move(p);
    EXPECT_FALSE(p);
    EXPECT_TRUE(moved);
    moved.reset();
    moved.reset(); // twice is harmless
    EXPECT_FALSE(moved);
}

#ifndef KVT_SANITIZED
// Virtual size of this process, bytes.
size_t vm_size() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
    return (size_t)pages * (size_t)sysconf(_SC_PAGESIZE);
}

// Exit statuses of the child.
enum { CHILD_DECODED = 0, CHILD_NO_MEMORY = 3, CHILD_OTHER = 4, CHILD_NO_LIMIT = 5 };

// Runs one decode of x in a child whose address space may grow by `budget` bytes;
// returns the child's wait status.
int decode_in_child(const std::vector<double> &x, int rate, bool wide, size_t budget) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        kv_params p;
        kv_params_default(&p);
        if (wide) p.tol = 6000.0;
        static kv_spot out[64];
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = (rlim_t)(vm_size() + budget);
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(CHILD_NO_LIMIT);
        const int rc = wide ? kv_decode_wide(x.data(), nullptr, (int)x.size(), rate, &p, 6.0, 40,
                                             out, 64)
                            : kv_decode_real(x.data(), (int)x.size(), rate, &p, out, 64);
        _exit(rc >= 0 ? CHILD_DECODED : rc == KV_ERR_MEMORY ? CHILD_NO_MEMORY : CHILD_OTHER);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return st;
}
#endif

// Budgets from 4 MiB to 256 MiB over a 2-minute 48 kHz recording (5.76 M samples,
// a whole-record transform of about 90 MiB of arrays; a keyed carrier gives the
// wideband path a tile): every child ends by its own exit with "decoded" or
// "no memory"; both occur.
TEST(Fft, MemoryLimitGivesCleanFailure) {
#ifdef KVT_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#else
    const int rate = 48000;
    kvt_capture c = kvt_noise(rate, 120.0, false, 5);
    kvt_add_carrier(c, 3000.0, 0.2, 0.128, 7); // a keyed carrier for the wideband scan
    const std::vector<double> &x = c.x;
    for (bool wide : {false, true}) {
        int decoded = 0, refused = 0;
        for (size_t mib : {4, 16, 40, 64, 80, 96, 112, 128, 160, 256}) {
            SCOPED_TRACE(testing::Message() << (wide ? "wideband" : "narrowband") << ", "
                                            << mib << " MiB");
            const int st = decode_in_child(x, rate, wide, mib << 20);
            ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
            const int code = WEXITSTATUS(st);
            ASSERT_TRUE(code == CHILD_DECODED || code == CHILD_NO_MEMORY) << "exit " << code;
            (code == CHILD_DECODED ? decoded : refused)++;
        }
        EXPECT_GT(decoded, 0);
        EXPECT_GT(refused, 0);
    }
#endif
}

} // namespace
