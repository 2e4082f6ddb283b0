// libFuzzer harness for the WAV reader: each input is a whole file, handed to
// the reader through a memory-backed file; a success must give a sane record.
#include "input/wavread.h"
#include "fuzz/fuzz_file.h"

#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzz_input_file("fuzz_wavread", data, size);
    wav_data w;
    if (wav_read(path, &w) == 0) {
        // Every sample comes from bytes of the file: integer samples lie in
        // -1 ... +1, float samples are finite.
        const bool depth_ok = w.is_float ? (w.bits == 32 || w.bits == 64)
                                         : (w.bits == 8 || w.bits == 16 || w.bits == 24 || w.bits == 32);
        if (!depth_ok || w.channels < 1 || w.count < 1 || !w.samples) __builtin_trap();
        if ((uint64_t)w.count * (uint64_t)w.channels * (uint64_t)(w.bits / 8) > size) __builtin_trap();
        for (int32_t k = 0; k < w.count; ++k)
            if (w.is_float ? !std::isfinite(w.samples[k]) : !(w.samples[k] >= -1.0 && w.samples[k] < 1.0))
                __builtin_trap();
    } else if (w.samples || w.count != 0) {
        __builtin_trap();
    }
    wav_free(&w);
    wav_free(&w);
    if (w.samples || w.count != 0) __builtin_trap();
    return 0;
}
