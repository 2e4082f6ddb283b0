// libFuzzer harness for the stream reader: each input is read as a file
// (seekable) and through a pipe on standard input (front to back), as audio,
// as I/Q and as raw samples; every frame delivered must be finite and the
// count of frames must fit in the bytes given.
#include "input/stream.h"
#include "fuzz/fuzz_file.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// Reads the whole stream; traps on a value or count no input could give.
void drain(const char *path, bool iq, const kvin_raw *raw, size_t size) {
    kvin_stream s;
    if (kvin_open(path, iq, raw, &s, true) != 0) return;
    double x[512], q[512];
    int64_t frames = 0;
    for (;;) {
        const long n = kvin_read(&s, x, q, 512);
        if (n <= 0) break;
        if (n > 512) __builtin_trap();
        for (long k = 0; k < n; k++)
            if (!std::isfinite(x[k]) || (s.is_iq && !std::isfinite(q[k]))) __builtin_trap();
        frames += n;
    }
    if (s.frame == 0 || (uint64_t)frames * s.frame > size) __builtin_trap();
    kvin_close(&s);
}

// The same bytes through a pipe on standard input.
void drain_pipe(const uint8_t *data, size_t size, bool iq, const kvin_raw *raw) {
    int p[2];
    if (size > 65536 || pipe(p) != 0) return;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(p[1], data + done, size - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(p[1]);
    const int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    drain("-", iq, raw, size);
    dup2(saved, 0);
    close(saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = fuzz_input_file("fuzz_stream", data, size);
    const kvin_raw cu8{KVIN_CU8, 48000}, f32{KVIN_F32, 12000};
    for (const bool iq : {false, true}) {
        drain(path, iq, nullptr, size);
        drain_pipe(data, size, iq, nullptr);
    }
    drain(path, true, &cu8, size);
    drain_pipe(data, size, false, &f32);
    return 0;
}
