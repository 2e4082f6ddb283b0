// libFuzzer harness for the I/Q reader: each input is a whole RIFF or RF64
// file, handed to the reader through a memory-backed file; a success must
// give a sane record.
#include "input/iqread.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

char g_path[64];
int g_fd = -1;

void remove_input_file() { unlink(g_path); }

// A memfd seen through /proc, or a file under /tmp named after the process.
bool open_input_file() {
    g_fd = memfd_create("fuzz_iqread", 0);
    if (g_fd >= 0) {
        snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
        return true;
    }
    snprintf(g_path, sizeof g_path, "/tmp/fuzz_iqread.%d.wav", (int)getpid());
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
    iq_data iq;
    if (iq_read(g_path, &iq) == 0) {
        // Frames come from bytes of the file; every value is read, so arrays
        // shorter than the count show up under the sanitizer.
        const bool depth_ok = iq.bits == 8 || iq.bits == 16 || iq.bits == 24 || iq.bits == 32;
        if (!depth_ok || iq.count < 1 || !iq.i_samples || !iq.q_samples) __builtin_trap();
        if ((uint64_t)iq.count * 2u * (uint64_t)(iq.bits / 8) > size) __builtin_trap();
        double sum = 0.0;
        for (int32_t k = 0; k < iq.count; ++k) sum += std::fabs(iq.i_samples[k]) + std::fabs(iq.q_samples[k]);
        if (!(sum >= 0.0) && !std::isnan(sum)) __builtin_trap();
    } else if (iq.i_samples || iq.q_samples || iq.count != 0) {
        __builtin_trap();
    }
    iq_free(&iq);
    iq_free(&iq);
    if (iq.i_samples || iq.q_samples || iq.count != 0) __builtin_trap();
    return 0;
}
