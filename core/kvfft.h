// Transforms: the one place the decoder core makes FFTW arrays and plans.
//
// Threads: FFTW's planner keeps global state and is not thread-safe. Every plan
// the core makes or destroys goes through kv_fft_plan below, and those two steps
// are serialised by one process-wide mutex, so decodes may run on several threads
// at once (each with its own arrays and plans). Executing a plan needs no lock:
// fftw_execute on distinct plans and arrays may run concurrently. Code outside the
// core that makes FFTW plans in the same process must use these functions too.
//
// Memory: FFTW ends the process when one of its own allocations fails (while it
// plans, or while a buffered plan runs). So the core allocates its work arrays
// first, plans with FFTW_ESTIMATE only, and before planning checks that the memory
// the planner may need (twiddle tables and buffers, at most a few arrays of the
// transform's size) can be had; when it cannot, no plan is made and the caller
// fails cleanly as out of memory.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>

struct kv_fftw_deleter {
    void operator()(void *p) const noexcept { fftw_free(p); }
};

// Complex array from the FFTW allocator (aligned for SIMD transforms).
using kv_cbuf = std::unique_ptr<fftw_complex[], kv_fftw_deleter>;
// Real array from the FFTW allocator.
using kv_rbuf = std::unique_ptr<double[], kv_fftw_deleter>;

// Null when n is zero, overflows or memory is exhausted; never throws or aborts.
kv_cbuf kv_cbuf_alloc(size_t n);
kv_rbuf kv_rbuf_alloc(size_t n);

// A plan, destroyed under the planner lock when it goes out of scope. Empty when
// the plan could not be made (bad size or no memory).
class kv_fft_plan {
public:
    kv_fft_plan() = default;
    ~kv_fft_plan();
    kv_fft_plan(kv_fft_plan &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    kv_fft_plan &operator=(kv_fft_plan &&o) noexcept;
    kv_fft_plan(const kv_fft_plan &) = delete;
    kv_fft_plan &operator=(const kv_fft_plan &) = delete;

    explicit operator bool() const { return p_ != nullptr; }
    // Runs the transform on the arrays it was made for.
    void execute() const { fftw_execute(p_); }
    void reset();

    // Complex transform of n points, in -> out (may be the same array); sign is
    // FFTW_FORWARD or FFTW_BACKWARD.
    static kv_fft_plan dft(int n, fftw_complex *in, fftw_complex *out, int sign);
    // Real-to-complex transform of n points (n / 2 + 1 bins).
    static kv_fft_plan r2c(int n, double *in, fftw_complex *out);
    // The `count` interleaved sub-records of in (n * count reals; sub-record r is
    // in[r], in[r + count], ...), each transformed over its n points into n / 2 + 1
    // bins: those of sub-record r at out + r * (n / 2 + 1). in is left as it was.
    static kv_fft_plan r2c_strided(int n, int count, double *in, fftw_complex *out);

private:
    explicit kv_fft_plan(fftw_plan p) : p_(p) {}
    fftw_plan p_ = nullptr;
};

// True when n > 0 has no prime factor other than 2, 3, 5 and 7: a size FFTW
// transforms quickly.
inline bool kv_smooth7(long long n) {
    if (n <= 0) return false;
    for (long long p : {2LL, 3LL, 5LL, 7LL})
        while (n % p == 0) n /= p;
    return n == 1;
}

// Whether `bytes` more can be allocated now (allocated and released at once).
bool kv_fft_room(size_t bytes);
