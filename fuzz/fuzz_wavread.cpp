// libFuzzer harness for the WAV reader: each input is a whole file, handed to
// the reader through a memory-backed file; a success must give a sane record.
#include "input/wavread.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

char g_path[64];
int g_fd = -1;

void remove_input_file() { unlink(g_path); }

// A memfd seen through /proc, or a file under /tmp named after the process.
bool open_input_file() {
    g_fd = memfd_create("fuzz_wavread", 0);
    if (g_fd >= 0) {
        snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
        return true;
    }
    snprintf(g_path, sizeof g_path, "/tmp/fuzz_wavread.%d.wav", (int)getpid());
    g_fd = open(g_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (g_fd < 0) return false;
    atexit(remove_input_file);
    return true;
}

bool store_input(const uint8_t *data, size_t size) {
    if (ftruncate(g_fd, 0) != 0) return false;
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(g_fd, data + done, size - done, (off_t)done);
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_fd < 0 && !open_input_file()) abort();
    if (!store_input(data, size)) abort();
    wav_data w;
    if (wav_read(g_path, &w) == 0) {
        // Every sample comes from bytes of the file and lies in -1 ... +1.
        const bool depth_ok = w.bits == 8 || w.bits == 16 || w.bits == 24 || w.bits == 32;
        if (!depth_ok || w.channels < 1 || w.count < 1 || !w.samples) __builtin_trap();
        if ((uint64_t)w.count * (uint64_t)w.channels * (uint64_t)(w.bits / 8) > size) __builtin_trap();
        for (int32_t k = 0; k < w.count; ++k)
            if (!(w.samples[k] >= -1.0 && w.samples[k] < 1.0)) __builtin_trap();
    } else if (w.samples || w.count != 0) {
        __builtin_trap();
    }
    wav_free(&w);
    wav_free(&w);
    if (w.samples || w.count != 0) __builtin_trap();
    return 0;
}
