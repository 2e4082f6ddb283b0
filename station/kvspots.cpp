// Spot lines in three forms.
#include "station/kvspots.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Turns UTC seconds into text and back, and writes a stored spot as one plain, JSON or CSV line.
// Plain lines come from a single print. JSON and CSV share one path, in which two tables of text
// fields alternate with the numbers, so the CSV values keep the column order of kvspots_header.
std::string kvspots_utc(double t) {
    time_t s = (time_t)std::floor(t);
    struct tm tm;
    if (!gmtime_r(&s, &tm)) return "?";
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Tries a date with a time, then a date alone, then a number; *t is set only on success.
// "2026-12-21" fails the first form, passes the second and gives midnight of that day.
bool kvspots_parse_time(const std::string &text, double *t) {
    // Without this test an empty text would reach strtod, which stops at the terminator with 0,
    // and would pass for 1970.
    if (text.empty()) return false;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    int used = 0;
    const char *s = text.c_str();
    const int n = (int)text.size();
    // used gets the number of characters read, which must be the whole text or all but a final Z,
    // so anything trailing is refused.
    if (std::sscanf(s, "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) == 6 &&
        (used == n || (used == n - 1 && s[used] == 'Z'))) {
    } else if (std::memset(&tm, 0, sizeof tm),
               std::sscanf(s, "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &used) == 3 &&
                   used == n) {
    } else {
        // strtod sets errno on a range error but does not clear it, so an older error would be
        // taken for its own.
        errno = 0;
        char *end = nullptr;
        const double v = std::strtod(s, &end);
        if (errno || *end || !std::isfinite(v) || v < 0 || v > 1e11) return false;
        *t = v;
        return true;
    }
    // Second 60 admits a leap second, which timegm carries over: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (tm.tm_year < 1970 || tm.tm_year > 9999 || tm.tm_mon < 1 || tm.tm_mon > 12 ||
        tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    // struct tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and
    // 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *t = (double)timegm(&tm);
    return true;
}

namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 stays as stored; c is unsigned so that they do not
// compare as less than 0x20.
void json_text(FILE *f, const std::string &v) {
    std::fputc('"', f);
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') std::fprintf(f, "\\%c", c);
        else if (c < 0x20) std::fprintf(f, "\\u%04x", c);
        else std::fputc(c, f);
    }
    std::fputc('"', f);
}

// Quotes are added only when the value holds a comma, a quote or a line break; a quote inside is
// doubled.
void csv_text(FILE *f, const std::string &v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) {
        std::fputs(v.c_str(), f);
        return;
    }
    std::fputc('"', f);
    for (char c : v) {
        if (c == '"') std::fputc('"', f);
        std::fputc(c, f);
    }
    std::fputc('"', f);
}

// The dash keeps the column filled for readers that split on blanks. The pointer is valid only as
// long as v.
const char *dash(const std::string &v) { return v.empty() ? "-" : v.c_str(); }

// Points at the spot's own string without copying it, so a table must not outlive its spot.
struct text_field {
    const char *name;
    const std::string *value;
};

// Text fields of a record, each after a separator: `,"name":"value"` in JSON,
// `,value` in CSV.
void write_texts(FILE *f, bool json, const text_field *t, int n) {
    for (int i = 0; i < n; i++) {
        if (json) {
            std::fprintf(f, ",\"%s\":", t[i].name);
            json_text(f, *t[i].value);
        } else {
            std::fputc(',', f);
            csv_text(f, *t[i].value);
        }
    }
}

}  // namespace

void kvspots_header(FILE *f, int format) {
    if (format == KVSPOTS_CSV)
        std::fputs("id,time_utc,t_utc,t_end_utc,rf_hz,audio_hz,dial_hz,band,protocol,submode,"
                   "callsign,locator,snr_db,drift_hz_s,deep,receiver,receiver_locator\n",
                   f);
}

void kvspots_write(FILE *f, int format, const kvdb_spot &s) {
    const std::string when = kvspots_utc(s.t_utc);
    if (format == KVSPOTS_PLAIN) {
        // TIME SNR AUDIO RF PROTOCOL SUBMODE CALL LOCATOR DRIFT [*] [by RECEIVER]
        std::fprintf(f, "%s %4.0f %7.1f %12.0f %-7s %-4s %-7s %-6s %+6.2f%s%s%s\n", when.c_str(),
                     s.snr_db, s.audio_hz, s.rf_hz, s.protocol.c_str(), s.submode.c_str(),
                     s.callsign.c_str(), dash(s.locator), s.drift_hz_s, s.deep ? " *" : "",
                     s.receiver.empty() ? "" : " by ", s.receiver.c_str());
        return;
    }
    // The text fields, each after the numbers that come before it in the record.
    const text_field head[] = {{"band", &s.band},         {"protocol", &s.protocol},
                               {"submode", &s.submode},   {"callsign", &s.callsign},
                               {"locator", &s.locator}};
    const text_field tail[] = {{"receiver", &s.receiver}, {"receiver_locator", &s.receiver_locator}};
    const bool json = format == KVSPOTS_JSON;
    if (json)
        std::fprintf(f, "{\"id\":%lld,\"time_utc\":\"%s\",\"t_utc\":%.3f,\"t_end_utc\":%.3f,"
                        "\"rf_hz\":%.1f,\"audio_hz\":%.2f,\"dial_hz\":%.1f",
                     (long long)s.id, when.c_str(), s.t_utc, s.t_end_utc, s.rf_hz, s.audio_hz,
                     s.dial_hz);
    else
        std::fprintf(f, "%lld,%s,%.3f,%.3f,%.1f,%.2f,%.1f", (long long)s.id, when.c_str(), s.t_utc,
                     s.t_end_utc, s.rf_hz, s.audio_hz, s.dial_hz);
    // The counts 5 here and 2 below must match the lengths of head and tail.
    write_texts(f, json, head, 5);
    if (json)
        std::fprintf(f, ",\"snr_db\":%.1f,\"drift_hz_s\":%.3f,\"deep\":%s", s.snr_db, s.drift_hz_s,
                     s.deep ? "true" : "false");
    else
        std::fprintf(f, ",%.1f,%.3f,%d", s.snr_db, s.drift_hz_s, s.deep);
    write_texts(f, json, tail, 2);
    std::fputs(json ? "}\n" : "\n", f);
}
