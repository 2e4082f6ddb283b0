// Writers of stored spots: plain lines (the default), JSON lines, CSV.
// Every form carries the same fields.
#pragma once

#include <cstdio>
#include <string>

#include "station/kvdb.h"

enum kvspots_format { KVSPOTS_PLAIN = 0, KVSPOTS_JSON = 1, KVSPOTS_CSV = 2 };

// "2026-12-21T00:01:02Z" (whole seconds, rounded down) of a UTC time.
std::string kvspots_utc(double t);
// Parses "2026-12-21T00:01:02Z", "2026-12-21 00:01:02", "2026-12-21" or a
// number of seconds since 1970 into UTC seconds. False when it is none of them.
bool kvspots_parse_time(const std::string &text, double *t);

// Writes the header line of a format (CSV only; nothing for the others).
void kvspots_header(FILE *f, int format);
// Writes one spot as one line.
void kvspots_write(FILE *f, int format, const kvdb_spot &s);
