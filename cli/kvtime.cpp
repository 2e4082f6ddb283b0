// UTC calendar arithmetic for spot times, without the C library's time zone.

#include "cli/kvtime.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double DAY_S = 86400.0;

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int y, int m) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12, as it indexes the table; kvtm_make tests it before
    // calling.
    return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian calendar).
long days_from_civil(long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: -1 gives era -1, not 0,
    // and yoe stays within 0 to 399.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    // (153 * mp + 2) / 5 is the number of days before month mp counted from March: April is 1 and
    // gives 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
    // 1970-01-01 itself, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + (long)doe - 719468;
}

// Civil date of a day count from 1970-01-01.
void civil_from_days(long z, int *y, int *m, int *d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    // The corrections take out leap days before dividing by 365. On the era's last day, 146096,
    // they leave 145999 and so year 399; without the last term it would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula: day 30 gives 0 (March) and day 31 gives 1 (April). The month is
    // set before the year, which needs it to move January and February on.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yoe + era * 400 + (*m <= 2));
}

// Broken-down fields of a time; false outside years 0-9999.
bool fields(double utc, int f[6]) {
    if (!std::isfinite(utc)) return false;
    // Rounding down, not towards zero, keeps times before 1970 right: -0.5 becomes -1, which is
    // day -1 and second 86399, or 23:59:59.
    const double t = std::floor(utc);
    const double days = std::floor(t / DAY_S);
    // Tested while still a double, since converting a huge value to long would be undefined.
    if (days < -719528.0 || days > 2932896.0) return false;  // years 0 ... 9999
    const long secs = (long)(t - days * DAY_S);
    civil_from_days((long)days, &f[0], &f[1], &f[2]);
    f[3] = (int)(secs / 3600);
    f[4] = (int)(secs / 60 % 60);
    f[5] = (int)(secs % 60);
    return true;
}

unsigned u(int v) { return (unsigned)v; }

// n decimal digits at s; false when one of them is not a digit.
bool digits(const char *s, int n, int *v) {
    int x = 0;
    for (int i = 0; i < n; i++) {
        // A NUL is not a digit either, so the scan stops at the end of a short string. *v is left
        // alone on failure.
        if (s[i] < '0' || s[i] > '9') return false;
        x = 10 * x + (s[i] - '0');
    }
    *v = x;
    return true;
}

// YYMMDD_HHMM or YYMMDD_HHMMSS at s; *len is the length matched.
bool wsjtx_stamp(const char *s, double *utc, size_t *len) {
    int yy, mo, dd, hh, mi, ss = 0;
    // The tests run left to right and stop at the first mismatch, so no character beyond the
    // terminator is read.
    if (!digits(s, 2, &yy) || !digits(s + 2, 2, &mo) || !digits(s + 4, 2, &dd) || s[6] != '_' ||
        !digits(s + 7, 2, &hh) || !digits(s + 9, 2, &mi))
        return false;
    *len = 11;
    if (digits(s + 11, 2, &ss)) {
        *len = 13;
    } else {
        ss = 0;
    }
    // The digits may still form an impossible date: 250230_1200 has the right shape but fails
    // here, as February has no day 30.
    return kvtm_make(2000 + yy, mo, dd, hh, mi, ss, utc);
}

}  // namespace

bool kvtm_make(int year, int month, int day, int hour, int minute, int second, double *utc) {
    // The month is tested before month_days is called with it; the order matters.
    if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > month_days(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return false;
    *utc = (double)days_from_civil(year, (unsigned)month, (unsigned)day) * DAY_S + hour * 3600.0 +
           minute * 60.0 + second;
    return true;
}

bool kvtm_from_name(const char *path, double *utc) {
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strnlen(base, 11) < 11) return false;
    size_t len = 0;
    // Kept local until the character after the stamp has been checked, so a rejected name leaves
    // *utc unchanged.
    double t;
    if (!wsjtx_stamp(base, &t, &len)) return false;
    // A digit after the minutes that is not part of the seconds is some other name.
    if (base[len] != '\0' && base[len] != '.') return false;
    *utc = t;
    return true;
}

bool kvtm_parse(const char *text, double *utc) {
    const size_t n = strlen(text);
    size_t len = 0;
    double t;
    // len must equal n: 250101_1200ab has 13 characters, but only 11 of them match.
    if ((n == 11 || n == 13) && wsjtx_stamp(text, &t, &len) && len == n) {
        *utc = t;
        return true;
    }
    int y, mo, d, h, mi, s;
    // The length is tested first, so every fixed offset below lies inside the text.
    if ((n == 19 || (n == 20 && text[19] == 'Z')) && digits(text, 4, &y) && text[4] == '-' &&
        digits(text + 5, 2, &mo) && text[7] == '-' && digits(text + 8, 2, &d) && text[10] == 'T' &&
        digits(text + 11, 2, &h) && text[13] == ':' && digits(text + 14, 2, &mi) &&
        text[16] == ':' && digits(text + 17, 2, &s))
        return kvtm_make(y, mo, d, h, mi, s, utc);
    return false;
}

void kvtm_hhmmss(double utc, char out[7]) {
    int f[6];
    if (!fields(utc, f)) {
        memcpy(out, "000000", 7);
        return;
    }
    // The fields are already in range, so the remainders change nothing; they bound each number to
    // two digits for the seven-byte buffer.
    snprintf(out, 7, "%02u%02u%02u", u(f[3]) % 100, u(f[4]) % 100, u(f[5]) % 100);
}

void kvtm_date(double utc, char out[11]) {
    int f[6];
    if (!fields(utc, f)) {
        memcpy(out, "0000-00-00", 11);
        return;
    }
    snprintf(out, 11, "%04u-%02u-%02u", u(f[0]) % 10000, u(f[1]) % 100, u(f[2]) % 100);
}

void kvtm_iso(double utc, char out[21]) {
    int f[6];
    if (!fields(utc, f)) {
        memcpy(out, "0000-00-00T00:00:00Z", 21);
        return;
    }
    snprintf(out, 21, "%04u-%02u-%02uT%02u:%02u:%02uZ", u(f[0]) % 10000, u(f[1]) % 100,
             u(f[2]) % 100, u(f[3]) % 100, u(f[4]) % 100, u(f[5]) % 100);
}
