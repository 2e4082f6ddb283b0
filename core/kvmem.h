// Ownership helpers shared by the decoder core: FFTW-allocated complex arrays
// and non-throwing heap arrays, both released through RAII members.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

struct kv_fftw_deleter {
    void operator()(void *p) const noexcept { fftw_free(p); }
};

// Complex array from the FFTW allocator (aligned for SIMD transforms).
using kv_cbuf = std::unique_ptr<fftw_complex[], kv_fftw_deleter>;
// Real array from the FFTW allocator.
using kv_rbuf = std::unique_ptr<double[], kv_fftw_deleter>;

// FFTW's planner keeps global state and is not thread-safe: the core makes and
// destroys every plan under this one process-wide lock, so decodes may run on
// several threads (each with its own arrays and plans). Executing a plan needs
// no lock.
inline std::mutex &kv_fftw_planner() {
    static std::mutex m;
    return m;
}

// A plan made by `make()` (an fftw_plan_* call) under the planner lock.
template <class F>
fftw_plan kv_fftw_plan_locked(F make) {
    std::lock_guard<std::mutex> hold(kv_fftw_planner());
    return make();
}

// Destroys a plan (null is ignored) under the planner lock.
inline void kv_fftw_destroy_locked(fftw_plan plan) {
    if (!plan) return;
    std::lock_guard<std::mutex> hold(kv_fftw_planner());
    fftw_destroy_plan(plan);
}

// Null when n is zero-sized-overflowing or memory is exhausted; never throws.
inline kv_cbuf kv_cbuf_alloc(size_t n) {
    if (n == 0 || n > (size_t)-1 / sizeof(fftw_complex)) return kv_cbuf();
    return kv_cbuf(static_cast<fftw_complex *>(fftw_malloc(n * sizeof(fftw_complex))));
}
inline kv_rbuf kv_rbuf_alloc(size_t n) {
    if (n == 0 || n > (size_t)-1 / sizeof(double)) return kv_rbuf();
    return kv_rbuf(static_cast<double *>(fftw_malloc(n * sizeof(double))));
}

// Heap array of n value-initialised elements, or null on exhaustion. Never throws.
template <class T>
std::unique_ptr<T[]> kv_alloc(size_t n) {
    if (n == 0 || n > ((size_t)-1 >> 1) / sizeof(T)) return std::unique_ptr<T[]>();
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Array of n elements left uninitialised (for arrays the caller overwrites whole),
// or null. Never throws.
template <class T>
std::unique_ptr<T[]> kv_alloc_uninit(size_t n) {
    if (n == 0 || n > ((size_t)-1 >> 1) / sizeof(T)) return std::unique_ptr<T[]>();
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

// Shared array (several records may view the same cells), or null. Never throws:
// the one allocation holds both the control block and the zeroed elements.
template <class T>
std::shared_ptr<T[]> kv_alloc_shared(size_t n) {
    if (n == 0 || n > ((size_t)-1 >> 1) / sizeof(T)) return std::shared_ptr<T[]>();
    try {
        return std::make_shared<T[]>(n);
    } catch (...) {
        return std::shared_ptr<T[]>();
    }
}

// Shared array left uninitialised, or null. Never throws.
template <class T>
std::shared_ptr<T[]> kv_alloc_shared_uninit(size_t n) {
    std::unique_ptr<T[]> a = kv_alloc_uninit<T>(n);
    if (!a) return std::shared_ptr<T[]>();
    try {
        return std::shared_ptr<T[]>(std::move(a));
    } catch (...) {
        return std::shared_ptr<T[]>(); // a still owns the array and releases it
    }
}
