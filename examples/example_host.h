// Small pieces both example hosts need besides libkavel: a Ctrl-C / SIGTERM
// flag for a clean stop, the UTC wall clock, and strict number arguments.
#pragma once

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

inline volatile sig_atomic_t g_stop = 0;

inline void on_signal(int) { g_stop = 1; }

// SIGINT and SIGTERM set g_stop; the main loop sees it and stops cleanly.
inline void catch_stop_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

inline double wall_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A whole decimal number in lo ... hi, nothing else around it.
inline bool parse_int(const char *s, long lo, long hi, int *out) {
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

// A finite number in lo ... hi, nothing else around it.
inline bool parse_double(const char *s, double lo, double hi, double *out) {
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(s, &end);
    if (errno || end == s || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}
