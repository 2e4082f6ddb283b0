// The web page's data: query parameters of /api/spots checked into a
// database query (every value bound, never pasted into SQL), and the JSON
// texts of spots, status and errors.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "station/kvdb.h"
#include "station/kvext.h"

constexpr int KVW_LIMIT_DEFAULT = 100;
constexpr int KVW_LIMIT_MAX = 500;

// Parses the parameters of /api/spots (name, value pairs as received):
//   since, until  UTC as "2026-12-21T00:01:02Z", "2026-12-21" or seconds since 1970
//   call          callsign, exact (letters, digits, '/'; case does not matter)
//   protocol      OPERA, KAVEL S, KAVEL L (or opera, kvs, kvl)
//   after_id      only spots stored after this one
//   limit         1 ... 500 spots, newest first (default 100)
// Returns 0 with *q, or -1 with *why naming the parameter and what it needs.
int kvw_spots_query(const std::vector<std::pair<std::string, std::string>> &params, kvdb_query *q,
                    std::string *why);

// Appends a JSON string (escaped; bytes that are not UTF-8 become U+FFFD).
void kvw_json_text(std::string *out, const std::string &v);
// Appends a JSON number; non-finite values become null.
void kvw_json_number(std::string *out, double v, int decimals);

// One spot as a JSON object.
void kvw_spot_json(std::string *out, const kvdb_spot &s);
// {"error":"..."}
std::string kvw_error_json(const std::string &why);

// Where the current waterfall picture lies: what /api/status tells the page
// so that it can mark a spot's position on the picture.
struct kvw_waterfall_info {
    int64_t serial = 0;           // 0: no picture yet
    double t0_utc = 0, t1_utc = 0;
    double f_lo_hz = 0, f_hi_hz = 0;
    int width = 0, height = 0;
    double plot_x = 0, plot_y = 0, plot_w = 0, plot_h = 0;  // pixels, origin top left
};

// The station as seen by the page.
struct kvw_station_info {
    std::string callsign, locator, software;
    int64_t cycles = 0;
    bool reporting = false;
};

std::string kvw_status_json(const kvw_station_info &si, const kvext_status &st,
                            const kvw_waterfall_info &wf);
