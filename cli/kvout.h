// Spot writers: one spot record, with the name and start of its recording,
// into one line of text: the plain spot line, a JSON object, a CSV row, or
// a line of the appended log. Each writer builds its line in memory, so a
// line reaches its file in one write.
#pragma once

#include <cmath>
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
// Appends n bytes as they are.
void kvw_append(kvw_text *t, const char *s, size_t n);

// What a writer needs besides the spot: where the spot was heard and when.
struct kvw_context {
    const char *file = nullptr;  // recording name as given, or null
    const char *time_text = "";  // HHMMSS of the plain line when the start is unknown
    double mode = 0.5;           // sub-mode, for the OPERA label
    bool iq = false;             // I/Q capture: signed offset from the centre
};

// Protocol name and sub-mode label of a spot ("OPERA" "05", "KAVEL" "S", ...);
// `buf` holds the label of an OPERA sub-mode other than 0.5.
void kvw_names(const kv_spot &s, double mode, char buf[32], const char **name, const char **label);

// The plain spot line: "HHMMSS SNR DT DF MODE SUB : CALL [LOCATOR] [*]\n".
void kvw_plain(const kv_spot &s, const kvw_context &c, kvw_text *out);
