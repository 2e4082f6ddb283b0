// The line kavelmon prints for one spot: the UTC date and time of the frame
// start (block start + DT, to the second), then the fields of kaveld's line.
#pragma once

#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "kavel.h"

// "YYYY-MM-DD HHMMSS SNR DT DF PROTOCOL MODE : CALL [LOCATOR] [*]\n" for a
// spot of a block whose first sample was captured at block_start (s since
// 1970 UTC); DT stays the frame start in seconds from that sample.
inline std::string kvmon_spot_line(double block_start, const kvl_spot &s) {
    const double start = block_start + (std::isfinite(s.dt_s) ? s.dt_s : 0.0);
    struct tm tm {};
    const time_t t = std::isfinite(start) ? (time_t)std::floor(start) : 0;
    if (!gmtime_r(&t, &tm)) tm = {};
    const char *name = s.protocol == KVL_PROTO_OPERA ? "OPERA" : "KAVEL";
    const char *label = s.protocol == KVL_PROTO_OPERA     ? "05"
                        : s.protocol == KVL_PROTO_KAVEL_S ? "S"
                                                          : "L";
    char line[160];
    std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d%02d%02d %3.0f %4.1f %4.0f %s %s : %s%s%s%s\n",
                  (tm.tm_year + 1900) % 10000, (tm.tm_mon + 1) % 100, tm.tm_mday % 100,
                  tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100, s.snr_db, s.dt_s, s.df_hz,
                  name, label, s.call, s.locator[0] ? " " : "", s.locator, s.deep ? " *" : "");
    return line;
}
