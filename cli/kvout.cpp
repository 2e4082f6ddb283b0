// Spot writers: the plain line of kaveld, built in memory.

#include "cli/kvout.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>


namespace {

// Room for at least `need` more bytes and the NUL; false when it cannot be had.
bool reserve(kvw_text *t, size_t need) {
    if (t->failed) return false;
    if (need > ((size_t)-1 >> 2) - t->len) {
        t->failed = true;
        return false;
    }
    const size_t want = t->len + need + 1;
    if (want <= t->cap) return true;
    size_t cap = t->cap ? t->cap : 256;
    while (cap < want) cap *= 2;
    std::unique_ptr<char[]> p(new (std::nothrow) char[cap]);
    if (!p) {
        t->failed = true;
        return false;
    }
    if (t->len) memcpy(p.get(), t->data.get(), t->len);
    p[t->len] = '\0';
    t->data = std::move(p);
    t->cap = cap;
    return true;
}

}  // namespace

void kvw_clear(kvw_text *t) {
    t->len = 0;
    t->failed = false;
    if (t->data) t->data[0] = '\0';
}

void kvw_append(kvw_text *t, const char *s, size_t n) {
    if (!reserve(t, n)) return;
    if (n) memcpy(t->data.get() + t->len, s, n);
    t->len += n;
    t->data[t->len] = '\0';
}

void kvw_printf(kvw_text *t, const char *fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        t->failed = true;
        return;
    }
    if ((size_t)n < sizeof small) {
        kvw_append(t, small, (size_t)n);
        return;
    }
    if (!reserve(t, (size_t)n)) return;
    va_start(ap, fmt);
    vsnprintf(t->data.get() + t->len, (size_t)n + 1, fmt, ap);
    va_end(ap);
    t->len += (size_t)n;
}

void kvw_names(const kv_spot &s, double mode, char buf[32], const char **name, const char **label) {
    *name = "?";
    *label = "?";
    if (s.protocol == KV_PROTO_OPERA) {
        *name = "OPERA";
        if (mode == 0.5) {
            *label = "05";
        } else {
            snprintf(buf, 32, "%g", mode);
            *label = buf;
        }
    } else if (s.protocol == KV_PROTO_KAVEL_S) {
        *name = "KAVEL";
        *label = "S";
    } else if (s.protocol == KV_PROTO_KAVEL_L) {
        *name = "KAVEL";
        *label = "L";
    }
}

void kvw_plain(const kv_spot &s, const kvw_context &c, kvw_text *out) {
    char buf[32];
    const char *name, *label;
    kvw_names(s, c.mode, buf, &name, &label);
    if (c.iq)
        kvw_printf(out, "%s %3.0f %5.1f %+8.1f %s %s : %s%s%s%s\n", c.time_text, s.snr, s.dt,
                   s.df, name, label, s.call, s.locator[0] ? " " : "", s.locator,
                   s.deep ? " *" : "");
    else
        kvw_printf(out, "%s %3.0f %4.1f %4.0f %s %s : %s%s%s%s\n", c.time_text, s.snr, s.dt, s.df,
                   name, label, s.call, s.locator[0] ? " " : "", s.locator, s.deep ? " *" : "");
}
