// Spot writers: one spot record, with the name and start of its recording,
// into one line of text: the plain spot line, a JSON object, a CSV row, or
// a line of the appended log. Each writer builds its line in memory, so a
// line reaches its file in one write.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <memory>

#include "core/kvpipe.h"

// A line being built. Grows as needed; a failed growth marks it failed and
// later appends do nothing, so the caller checks once at the end.
struct kvw_text {
    std::unique_ptr<char[]> data;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;
    const char *str() const { return data ? data.get() : ""; }
};

// Empties a line (keeps its memory).
void kvw_clear(kvw_text *t);
// Appends printf-style text.
void kvw_printf(kvw_text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kvw_vprintf(kvw_text *t, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Appends n bytes as they are.
void kvw_append(kvw_text *t, const char *s, size_t n);

// Output forms of the spots on standard output.
enum kvw_format { KVW_PLAIN, KVW_JSON, KVW_CSV };

// What a writer needs besides the spot: where the spot was heard and when.
// A spot's UTC time is start_utc + dt when the recording's start is known;
// otherwise clock_utc (the run's clock), and the plain line shows time_text.
struct kvw_context {
    const char *file = nullptr;  // recording name as given, or null
    double start_utc = NAN;      // recording start, s since 1970 UTC; NAN when unknown
    double clock_utc = NAN;      // time of the run when the start is unknown; NAN if none
    const char *time_text = "";  // HHMMSS of the plain line when the start is unknown
    double rf_hz = NAN;          // dial frequency (USB) or I/Q centre, Hz; NAN when not given
    double mode = 0.5;           // sub-mode, for the OPERA label
    bool iq = false;             // I/Q capture: signed offset from the centre
};

// UTC time of a spot (NAN when neither the start nor a clock is known), its
// HHMMSS text, and its RF frequency (NAN without a dial frequency).
double kvw_spot_utc(const kv_spot &s, const kvw_context &c);
void kvw_spot_hhmmss(const kv_spot &s, const kvw_context &c, char out[7]);
double kvw_spot_rf(const kv_spot &s, const kvw_context &c);

// Protocol name and sub-mode label of a spot ("OPERA" "05", "KAVEL" "S", ...);
// `buf` holds the label of an OPERA sub-mode other than 0.5.
void kvw_names(const kv_spot &s, double mode, char buf[32], const char **name, const char **label);

// The plain spot line: "HHMMSS SNR DT DF MODE SUB : CALL [LOCATOR] [*]\n".
void kvw_plain(const kv_spot &s, const kvw_context &c, kvw_text *out);

// One JSON object a line: utc (ISO 8601, or null), time (as on the plain
// line), file, protocol, submode, call, locator, snr (dB in 2500 Hz), dt (s),
// df (Hz), rf (Hz or null), drift (Hz/s), deep, confidence (detection score,
// robust sigmas).
void kvw_json(const kv_spot &s, const kvw_context &c, kvw_text *out);

// CSV: the header line, then one row a spot with the fields of the JSON form.
void kvw_csv_header(kvw_text *out);
void kvw_csv(const kv_spot &s, const kvw_context &c, kvw_text *out);

// Writer of the chosen form (the plain line, a JSON object or a CSV row).
void kvw_spot(kvw_format f, const kv_spot &s, const kvw_context &c, kvw_text *out);

// A line of the appended log: "YYYY-MM-DD HHMMSS RF SNR DT DF MODE SUB : CALL
// [LOCATOR] [*]<TAB>FILE", the RF frequency in MHz or "-", an unknown date
// "----------"; non-printing bytes of the file name are escaped.
void kvw_log(const kv_spot &s, const kvw_context &c, kvw_text *out);

// A message (error or warning text without its line feed) in the chosen form:
// the text itself, {"error": text, "file": name} or "# error: text".
// `kind` is "error" or "warning"; `file` may be null.
void kvw_message(kvw_format f, const char *kind, const char *text, const char *file,
                 kvw_text *out);

// Appends bytes with every byte outside printable ASCII, and the backslash,
// written as \xHH: a hostile name cannot reach a terminal or a log as it is.
void kvw_escape(const char *s, size_t n, kvw_text *out);

// Writes a whole line with one write(2), as to a file opened with O_APPEND, so
// that lines of several writers never interleave. Returns 0, or -1 with errno.
int kvw_write_line(int fd, const kvw_text &t);
