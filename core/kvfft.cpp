// Transforms: FFTW arrays, and plans made and destroyed under one lock after a
// check that the planner's memory can be had.
#include "core/kvfft.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

// Serialises FFTW's planner (plan creation and destruction) across threads.
std::mutex g_planner;

// Memory a plan of n points may take beyond its arrays (twiddle tables, and the
// buffers of a buffered plan while it runs), per point: measured with FFTW_ESTIMATE
// up to 29 M points, at most 9.6 bytes for a complex transform and 7.7 for a real
// one, for the sizes the whole-record transforms use (products of 2, 3, 5 and 7).
// A quarter more is asked for, plus 4 MiB, which also covers small transforms of
// any size.
size_t planner_bytes(int n, size_t per_point) {
    const size_t extra = (size_t)4 << 20;
    if ((size_t)n > (SIZE_MAX - extra) / per_point) return SIZE_MAX;
    return per_point * (size_t)n + extra;
}
constexpr size_t DFT_BYTES_PER_POINT = 12;
constexpr size_t R2C_BYTES_PER_POINT = 10;

} // namespace

kv_cbuf kv_cbuf_alloc(size_t n) {
    if (n == 0 || n > (size_t)-1 / sizeof(fftw_complex)) return kv_cbuf();
    return kv_cbuf(static_cast<fftw_complex *>(fftw_malloc(n * sizeof(fftw_complex))));
}

kv_rbuf kv_rbuf_alloc(size_t n) {
    if (n == 0 || n > (size_t)-1 / sizeof(double)) return kv_rbuf();
    return kv_rbuf(static_cast<double *>(fftw_malloc(n * sizeof(double))));
}

bool kv_fft_room(size_t bytes) {
    if (bytes == SIZE_MAX) return false;
    void *p = std::malloc(bytes ? bytes : 1);
    if (!p) return false;
    std::free(p);
    return true;
}

kv_fft_plan::~kv_fft_plan() { reset(); }

kv_fft_plan &kv_fft_plan::operator=(kv_fft_plan &&o) noexcept {
    if (this != &o) {
        reset();
        p_ = o.p_;
        o.p_ = nullptr;
    }
    return *this;
}

void kv_fft_plan::reset() {
    if (!p_) return;
    std::lock_guard<std::mutex> lock(g_planner);
    fftw_destroy_plan(p_);
    p_ = nullptr;
}

kv_fft_plan kv_fft_plan::dft(int n, fftw_complex *in, fftw_complex *out, int sign) {
    if (n < 1 || !in || !out) return kv_fft_plan();
    std::lock_guard<std::mutex> lock(g_planner);
    if (!kv_fft_room(planner_bytes(n, DFT_BYTES_PER_POINT))) return kv_fft_plan();
    return kv_fft_plan(fftw_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE));
}

kv_fft_plan kv_fft_plan::r2c(int n, double *in, fftw_complex *out) {
    if (n < 1 || !in || !out) return kv_fft_plan();
    std::lock_guard<std::mutex> lock(g_planner);
    if (!kv_fft_room(planner_bytes(n, R2C_BYTES_PER_POINT))) return kv_fft_plan();
    return kv_fft_plan(fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE));
}

kv_fft_plan kv_fft_plan::r2c_strided(int n, int count, double *in, fftw_complex *out) {
    if (n < 1 || count < 1 || (int64_t)n * count > INT32_MAX || !in || !out) return kv_fft_plan();
    std::lock_guard<std::mutex> lock(g_planner);
    if (!kv_fft_room(planner_bytes(n * count, R2C_BYTES_PER_POINT))) return kv_fft_plan();
    int size[1] = {n};
    return kv_fft_plan(fftw_plan_many_dft_r2c(1, size, count, in, nullptr, count, 1, out, nullptr,
                                              1, n / 2 + 1, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT));
}
