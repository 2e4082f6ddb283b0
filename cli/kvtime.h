// UTC times of kaveld's spots: the start of a recording from a WSJT-X-style
// file name or a -T date, and the texts shown for a time. Times are seconds
// since 1970-01-01 00:00:00 UTC as doubles; leap seconds are not counted.
#pragma once

// Seconds since the epoch of a UTC calendar date and time; false when a field
// is out of range (month 1-12, the month's days, hour < 24, minute and second < 60).
bool kvtm_make(int year, int month, int day, int hour, int minute, int second, double *utc);

// Start of a recording from its file name as WSJT-X saves them: the last path
// component begins with YYMMDD_HHMM or YYMMDD_HHMMSS (years 2000-2099),
// followed by the end of the name or a '.'. False when the name has no such time.
bool kvtm_from_name(const char *path, double *utc);

// A date with a time: YYMMDD_HHMMSS, YYMMDD_HHMM or YYYY-MM-DDTHH:MM:SS (a
// trailing Z allowed). False for any other text.
bool kvtm_parse(const char *text, double *utc);

// Texts of a time, rounded down to the second: "HHMMSS", "YYYY-MM-DD" and
// "YYYY-MM-DDTHH:MM:SSZ". A time outside years 0-9999 gives "000000",
// "0000-00-00" and "0000-00-00T00:00:00Z".
void kvtm_hhmmss(double utc, char out[7]);
void kvtm_date(double utc, char out[11]);
void kvtm_iso(double utc, char out[21]);
