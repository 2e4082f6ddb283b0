// Ownership helpers shared by the decoder core: non-throwing heap arrays released
// through RAII members (the FFTW arrays are in kvfft.h).
#pragma once

#include <cstddef>
#include <memory>
#include <new>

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
