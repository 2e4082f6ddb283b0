// The file behind each fuzz input of the reader harnesses: a memfd seen
// through /proc, or a file under /tmp named after the harness and the
// process; each input replaces the whole content.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline char g_fuzz_path[64];
inline int g_fuzz_fd = -1;

inline void fuzz_remove_input_file() { unlink(g_fuzz_path); }

inline bool fuzz_open_input_file(const char *name) {
    g_fuzz_fd = memfd_create(name, 0);
    if (g_fuzz_fd >= 0) {
        snprintf(g_fuzz_path, sizeof g_fuzz_path, "/proc/self/fd/%d", g_fuzz_fd);
        return true;
    }
    snprintf(g_fuzz_path, sizeof g_fuzz_path, "/tmp/%s.%d.wav", name, (int)getpid());
    g_fuzz_fd = open(g_fuzz_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (g_fuzz_fd < 0) return false;
    atexit(fuzz_remove_input_file);
    return true;
}

inline bool fuzz_store_input(const uint8_t *data, size_t size) {
    if (ftruncate(g_fuzz_fd, 0) != 0) return false;
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(g_fuzz_fd, data + done, size - done, (off_t)done);
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Path of a file that holds exactly `data`; the file is made on the first
// call. Aborts when it cannot be made or written.
inline const char *fuzz_input_file(const char *name, const uint8_t *data, size_t size) {
    if (g_fuzz_fd < 0 && !fuzz_open_input_file(name)) abort();
    if (!fuzz_store_input(data, size)) abort();
    return g_fuzz_path;
}
