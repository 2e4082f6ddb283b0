// libFuzzer harness for the I/Q reader: each input is a whole RIFF or RF64
// file, handed to the reader through a memory-backed file; a success must
// give a sane record.
#include "input/iqread.h"
#include "fuzz/fuzz_file.h"

#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzz_input_file("fuzz_iqread", data, size);
    iq_data iq;
    if (iq_read(path, &iq) == 0) {
        // Frames come from bytes of the file; every value is read, so arrays
        // shorter than the count show up under the sanitizer.
        const bool depth_ok = iq.bits == 8 || iq.bits == 16 || iq.bits == 24 || iq.bits == 32 || iq.bits == 64;
        if (!depth_ok || iq.count < 1 || !iq.i_samples || !iq.q_samples) __builtin_trap();
        if ((uint64_t)iq.count * 2u * (uint64_t)(iq.bits / 8) > size) __builtin_trap();
        double sum = 0.0;
        for (int32_t k = 0; k < iq.count; ++k) sum += std::fabs(iq.i_samples[k]) + std::fabs(iq.q_samples[k]);
        // Non-finite values were read as 0; a sum of large floats may still overflow.
        if (!(sum >= 0.0)) __builtin_trap();
    } else if (iq.i_samples || iq.q_samples || iq.count != 0) {
        __builtin_trap();
    }
    iq_free(&iq);
    iq_free(&iq);
    if (iq.i_samples || iq.q_samples || iq.count != 0) __builtin_trap();
    return 0;
}
