// Spot writers: the plain line, JSON lines, CSV rows and the appended log,
// each built in memory from one spot record.

#include "cli/kvout.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

#include "cli/kvtime.h"


namespace {

// Room for at least `need` more bytes and the NUL; false when it cannot be had.
bool reserve(kvw_text *t, size_t need) {
    // A failure sticks until kvw_clear: once one piece is lost, later pieces are refused too, so a
    // line with a hole in it never looks complete.
    if (t->failed) return false;
    // Holding the total to about a quarter of the size_t range keeps the sum below and the
    // doubling loop from wrapping round.
    if (need > ((size_t)-1 >> 2) - t->len) {
        t->failed = true;
        return false;
    }
    const size_t want = t->len + need + 1;
    if (want <= t->cap) return true;
    // Doubling keeps the number of copies small: with 250 bytes held and 20 more wanted, want is
    // 271 and the capacity goes from 256 to 512.
    size_t cap = t->cap ? t->cap : 256;
    while (cap < want) cap *= 2;
    // The old buffer stays in place until the new one has been filled, so a failed allocation
    // loses nothing already built.
    std::unique_ptr<char[]> p(new (std::nothrow) char[cap]);
    if (!p) {
        t->failed = true;
        return false;
    }
    if (t->len) memcpy(p.get(), t->data.get(), t->len);
    // Terminates the text at once, because a caller may add nothing after reserving.
    p[t->len] = '\0';
    t->data = std::move(p);
    t->cap = cap;
    return true;
}

}  // namespace

void kvw_clear(kvw_text *t) {
    t->len = 0;
    t->failed = false;
    // The buffer is kept for the next line, so without this NUL str() would still show the
    // previous one.
    if (t->data) t->data[0] = '\0';
}

// The source must not point into the line's own buffer, because reserve may free that buffer
// before the copy. With n of 0 nothing is copied, and s may then be null.
void kvw_append(kvw_text *t, const char *s, size_t n) {
    if (!reserve(t, n)) return;
    if (n) memcpy(t->data.get() + t->len, s, n);
    t->len += n;
    t->data[t->len] = '\0';
}

void kvw_vprintf(kvw_text *t, const char *fmt, va_list ap) {
    char small[256];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy,
    // taken beforehand.
    va_copy(again, ap);
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        t->failed = true;
    } else if ((size_t)n < sizeof small) {
        // The returned length leaves out the NUL: 255 characters fit the local buffer, while 256
        // were cut and go through the second pass.
        kvw_append(t, small, (size_t)n);
    } else if (reserve(t, (size_t)n)) {
        // Prints straight into the line. reserve has made room for n bytes and the NUL, hence the
        // size n + 1.
        vsnprintf(t->data.get() + t->len, (size_t)n + 1, fmt, again);
        t->len += (size_t)n;
    }
    va_end(again);
}

void kvw_printf(kvw_text *t, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kvw_vprintf(t, fmt, ap);
    va_end(ap);
}

// The returned pointers lead to string literals or into buf, so buf must live as long as the label
// is used. An unknown protocol gives "?" for both.
void kvw_names(const kv_spot &s, double mode, char buf[32], const char **name, const char **label) {
    *name = "?";
    *label = "?";
    if (s.protocol == KV_PROTO_OPERA) {
        *name = "OPERA";
        // 0.5 is exact in binary, so the comparison is reliable. Other values print in their
        // shortest form: 4.0 gives "4".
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

double kvw_spot_utc(const kv_spot &s, const kvw_context &c) {
    // A spot with no finite dt is placed at the start of the recording. The clock value is
    // returned without dt, since it does not mark where the recording began.
    if (std::isfinite(c.start_utc)) return c.start_utc + (std::isfinite(s.dt) ? s.dt : 0.0);
    return c.clock_utc;
}

void kvw_spot_hhmmss(const kv_spot &s, const kvw_context &c, char out[7]) {
    if (std::isfinite(c.start_utc)) {
        kvtm_hhmmss(kvw_spot_utc(s, c), out);
        return;
    }
    // The size of 7 cuts a longer text to six characters, and a null text gives an empty one.
    snprintf(out, 7, "%s", c.time_text ? c.time_text : "");
}

double kvw_spot_rf(const kv_spot &s, const kvw_context &c) {
    // The offset is simply added: a dial of 7000000 Hz and a df of 1500 give 7001500. For I/Q
    // captures df is signed, so the result may lie below the centre.
    return std::isfinite(c.rf_hz) ? c.rf_hz + s.df : NAN;
}

namespace {

// The plain line after its time: "SNR DT DF MODE SUB : CALL [LOCATOR] [*]".
void plain_body(const kv_spot &s, const kvw_context &c, kvw_text *out) {
    char buf[32];
    const char *name, *label;
    kvw_names(s, c.mode, buf, &name, &label);
    // I/Q offsets carry a sign and one decimal in a wider column: -1234.56 prints as -1234.6,
    // where the other form rounds to whole hertz.
    if (c.iq)
        kvw_printf(out, "%3.0f %5.1f %+8.1f %s %s : %s%s%s%s", s.snr, s.dt, s.df, name, label,
                   s.call, s.locator[0] ? " " : "", s.locator, s.deep ? " *" : "");
    else
        kvw_printf(out, "%3.0f %4.1f %4.0f %s %s : %s%s%s%s", s.snr, s.dt, s.df, name, label,
                   s.call, s.locator[0] ? " " : "", s.locator, s.deep ? " *" : "");
}

// Length of a valid UTF-8 sequence at s (at most n bytes), or 0.
size_t utf8_len(const unsigned char *s, size_t n) {
    // Needs n of at least 1, which the loop in json_string guarantees.
    const unsigned char c = s[0];
    size_t len;
    unsigned cp;
    // Lead bytes c0 and c1 could only start overlong forms, and those from f5 up would pass
    // U+10FFFF. They return 0, as do stray continuation bytes. ASCII also returns 0, but
    // json_string deals with it before calling.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    // The lead byte alone does not rule out overlong forms, surrogates or values above U+10FFFF at
    // these lengths. Two-byte forms need no test, since a lead of c2 or more already gives at
    // least 0x80.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    return len;
}

// A JSON string of a NUL-terminated text (null for a null pointer). Valid
// UTF-8 passes as it is; any other byte becomes the code point of its value.
void json_string(const char *text, kvw_text *out) {
    if (!text) {
        kvw_append(out, "null", 4);
        return;
    }
    kvw_append(out, "\"", 1);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    const size_t n = strlen(text);
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            const char e[2] = {'\\', (char)c};
            kvw_append(out, e, 2);
            i++;
        } else if (c == '\n') {
            kvw_append(out, "\\n", 2);
            i++;
        } else if (c == '\t') {
            kvw_append(out, "\\t", 2);
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            kvw_printf(out, "\\u%04x", c);
            i++;
        } else if (c < 0x80) {
            kvw_append(out, (const char *)s + i, 1);
            i++;
        } else if (const size_t len = utf8_len(s + i, n - i)) {
            // Skips the whole sequence, so its continuation bytes are not examined as lead bytes.
            kvw_append(out, (const char *)s + i, len);
            i += len;
        } else {
            kvw_printf(out, "\\u%04x", c);
            i++;
        }
    }
    kvw_append(out, "\"", 1);
}

// A JSON number, or null when the value is not finite.
void json_number(const char *fmt, double v, kvw_text *out) {
    // JSON has no notation for NaN or infinity, and printf would write them as bare words that
    // parsers reject.
    if (!std::isfinite(v)) {
        kvw_append(out, "null", 4);
        return;
    }
    kvw_printf(out, fmt, v);
}

// A CSV field: quoted (quotes doubled) when it holds a comma, a quote or a line break.
void csv_field(const char *text, kvw_text *out) {
    // A null text leaves the cell empty, so CSV does not tell it from an empty string, while JSON
    // does.
    if (!text) return;
    if (!strpbrk(text, ",\"\r\n")) {
        kvw_append(out, text, strlen(text));
        return;
    }
    kvw_append(out, "\"", 1);
    for (const char *p = text; *p; p++) {
        if (*p == '"') kvw_append(out, "\"", 1);
        kvw_append(out, p, 1);
    }
    kvw_append(out, "\"", 1);
}

void csv_number(const char *fmt, double v, kvw_text *out) {
    // Writes nothing for a value that is not finite. The caller has already written the comma, so
    // later columns keep their places.
    if (std::isfinite(v)) kvw_printf(out, fmt, v);
}

}  // namespace

void kvw_plain(const kv_spot &s, const kvw_context &c, kvw_text *out) {
    char hms[7];
    kvw_spot_hhmmss(s, c, hms);
    kvw_printf(out, "%s ", hms);
    plain_body(s, c, out);
    kvw_append(out, "\n", 1);
}

namespace {

// One field of the machine forms: a text (null: unknown), a number (NaN:
// unknown) printed with its format, or a flag.
struct field {
    const char *name;
    enum { TEXT, NUMBER, FLAG } kind;
    const char *text;
    double number;
    const char *fmt;
};

// Must equal the number of entries in spot_fields: with fewer entries the remaining names would be
// null and still be printed.
constexpr int FIELD_COUNT = 14;

// Texts a spot's fields point into.
struct field_texts {
    // Sized with the NUL: six characters of time and twenty of ISO date and time.
    char label[32], hms[7], iso[21];
};

// The fields of a spot, in the order of the JSON objects and CSV columns.
void spot_fields(const kv_spot &s, const kvw_context &c, field_texts *t, field f[FIELD_COUNT]) {
    const char *name, *label;
    kvw_names(s, c.mode, t->label, &name, &label);
    kvw_spot_hhmmss(s, c, t->hms);
    const double utc = kvw_spot_utc(s, c);
    // t->iso is filled only for a finite time. Otherwise the utc entry holds a null pointer, and
    // the unset buffer is never read.
    if (std::isfinite(utc)) kvtm_iso(utc, t->iso);
    const field fields[FIELD_COUNT] = {
        {"utc", field::TEXT, std::isfinite(utc) ? t->iso : nullptr, 0, nullptr},
        {"time", field::TEXT, t->hms, 0, nullptr},
        {"file", field::TEXT, c.file, 0, nullptr},
        {"protocol", field::TEXT, name, 0, nullptr},
        {"submode", field::TEXT, label, 0, nullptr},
        {"call", field::TEXT, s.call, 0, nullptr},
        {"locator", field::TEXT, s.locator, 0, nullptr},
        {"snr", field::NUMBER, nullptr, s.snr, "%.2f"},
        {"dt", field::NUMBER, nullptr, s.dt, "%.3f"},
        {"df", field::NUMBER, nullptr, s.df, "%.2f"},
        {"rf", field::NUMBER, nullptr, kvw_spot_rf(s, c), "%.2f"},
        {"drift", field::NUMBER, nullptr, s.drift, "%.5f"},
        {"deep", field::FLAG, nullptr, s.deep ? 1.0 : 0.0, nullptr},
        {"confidence", field::NUMBER, nullptr, s.z, "%.2f"},
    };
    std::copy(fields, fields + FIELD_COUNT, f);
}

}  // namespace

void kvw_json(const kv_spot &s, const kvw_context &c, kvw_text *out) {
    field_texts t;
    field f[FIELD_COUNT];
    spot_fields(s, c, &t, f);
    for (int i = 0; i < FIELD_COUNT; i++) {
        // The separator goes before each field, with the brace taking its place on the first, so
        // no comma trails.
        kvw_printf(out, "%s\"%s\":", i ? "," : "{", f[i].name);
        if (f[i].kind == field::TEXT)
            json_string(f[i].text, out);
        else if (f[i].kind == field::NUMBER)
            json_number(f[i].fmt, f[i].number, out);
        else
            kvw_printf(out, "%s", f[i].number != 0.0 ? "true" : "false");
    }
    kvw_append(out, "}\n", 2);
}

void kvw_csv_header(kvw_text *out) {
    field_texts t;
    field f[FIELD_COUNT];
    // An empty spot serves only to obtain the names, so the header follows the same table and
    // order as the rows.
    spot_fields(kv_spot{}, kvw_context{}, &t, f);
    for (int i = 0; i < FIELD_COUNT; i++) kvw_printf(out, "%s%s", i ? "," : "", f[i].name);
    kvw_append(out, "\n", 1);
}

void kvw_csv(const kv_spot &s, const kvw_context &c, kvw_text *out) {
    field_texts t;
    field f[FIELD_COUNT];
    spot_fields(s, c, &t, f);
    for (int i = 0; i < FIELD_COUNT; i++) {
        if (i) kvw_append(out, ",", 1);
        if (f[i].kind == field::TEXT)
            csv_field(f[i].text, out);
        else if (f[i].kind == field::NUMBER)
            csv_number(f[i].fmt, f[i].number, out);
        else
            kvw_printf(out, "%d", f[i].number != 0.0 ? 1 : 0);
    }
    kvw_append(out, "\n", 1);
}

void kvw_spot(kvw_format f, const kv_spot &s, const kvw_context &c, kvw_text *out) {
    switch (f) {
    case KVW_JSON: kvw_json(s, c, out); break;
    case KVW_CSV: kvw_csv(s, c, out); break;
    default: kvw_plain(s, c, out); break;
    }
}

void kvw_log(const kv_spot &s, const kvw_context &c, kvw_text *out) {
    char date[11], hms[7];
    // Without a recording start the date comes from clock_utc but the time from time_text, so the
    // two agree only if the caller sets both for the same moment.
    const double utc = kvw_spot_utc(s, c);
    if (std::isfinite(c.start_utc) || std::isfinite(utc))
        kvtm_date(utc, date);
    else
        memcpy(date, "----------", 11);
    kvw_spot_hhmmss(s, c, hms);
    kvw_printf(out, "%s %s ", date, hms);
    // The log shows MHz with six decimals, which is 1 Hz resolution: 7001500 Hz prints as
    // 7.001500.
    const double rf = kvw_spot_rf(s, c);
    if (std::isfinite(rf))
        kvw_printf(out, "%.6f ", rf / 1e6);
    else
        kvw_append(out, "- ", 2);
    plain_body(s, c, out);
    kvw_append(out, "\t", 1);
    // A tab or line feed in the name becomes \x09 or \x0a, so it cannot add a column or split the
    // record.
    if (c.file) kvw_escape(c.file, strlen(c.file), out);
    kvw_append(out, "\n", 1);
}

void kvw_message(kvw_format f, const char *kind, const char *text, const char *file,
                 kvw_text *out) {
    if (f == KVW_JSON) {
        kvw_append(out, "{", 1);
        json_string(kind, out);
        kvw_append(out, ":", 1);
        json_string(text, out);
        // Only the JSON form carries the file name; the other two ignore it.
        if (file) {
            kvw_append(out, ",\"file\":", 8);
            json_string(file, out);
        }
        kvw_append(out, "}\n", 2);
        return;
    }
    if (f == KVW_CSV) {
        kvw_printf(out, "# %s: ", kind);
        // Escaping keeps a line feed in the text from ending the comment line and starting what
        // would read as a data row.
        kvw_escape(text, strlen(text), out);
        kvw_append(out, "\n", 1);
        return;
    }
    kvw_append(out, text, strlen(text));
    kvw_append(out, "\n", 1);
}

void kvw_escape(const char *s, size_t n, kvw_text *out) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)s[i];
        // Escaping the backslash too keeps the result unambiguous: a name that really contains
        // \x41 comes out as \x5cx41.
        if (c < 0x20 || c >= 0x7f || c == '\\')
            kvw_printf(out, "\\x%02x", c);
        else
            kvw_append(out, s + i, 1);
    }
}

int kvw_write_line(int fd, const kvw_text &t) {
    // A line that failed while being built is not written at all, not even in part.
    if (t.failed) {
        errno = ENOMEM;
        return -1;
    }
    for (;;) {
        const ssize_t w = write(fd, t.str(), t.len);
        if (w == (ssize_t)t.len) return 0;
        // EINTR means that no byte was written, so trying again cannot duplicate part of the line.
        if (w < 0 && errno == EINTR) continue;
        // A short write leaves a partial line: report it as no space left.
        if (w >= 0) errno = ENOSPC;
        return -1;
    }
}
