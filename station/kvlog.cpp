// One-line-per-event log on standard error.
#include "station/kvlog.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<bool> g_quiet{false};
}

void kvlog_quiet(bool quiet) { g_quiet = quiet; }

void kvlog_line(const char *line) {
    if (g_quiet) return;
    char buf[1200];
    int n = 0;
    if (!std::getenv("JOURNAL_STREAM")) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm;
        gmtime_r(&ts.tv_sec, &tm);
        n = (int)strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ ", &tm);
    }
    const int room = (int)sizeof buf - n - 2;
    int len = (int)strnlen(line, (size_t)room);
    std::memcpy(buf + n, line, (size_t)len);
    // One line per event: a newline inside a message would split it.
    for (int i = n; i < n + len; i++)
        if (buf[i] == '\n' || buf[i] == '\r') buf[i] = ' ';
    n += len;
    buf[n++] = '\n';
    // One write, so lines of two threads never mix.
    ssize_t w = write(2, buf, (size_t)n);
    (void)w;
}

void kvlog(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    kvlog_line(line);
}
