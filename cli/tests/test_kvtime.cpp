// Spot times: calendar arithmetic against known instants, WSJT-X-style file
// names, -T dates, and the texts of a time.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/kvtime.h"

namespace {

TEST(Kvtime, KnownInstants) {
    struct instant {
        int y, mo, d, h, mi, s;
        double utc;
    };
    // The rows pin the edges: 2000 is a leap year although 100 divides it, 2147483648 is one past
    // the largest signed 32-bit count, and -1 is the second before 1970.
    const std::vector<instant> cases = {
        {1970, 1, 1, 0, 0, 0, 0.0},
        {2000, 2, 29, 12, 0, 0, 951825600.0},
        {2020, 12, 21, 0, 15, 30, 1608509730.0},
        {2038, 1, 19, 3, 14, 8, 2147483648.0},
        {1969, 12, 31, 23, 59, 59, -1.0},
        {2099, 12, 31, 23, 59, 59, 4102444799.0},
    };
    for (const instant &c : cases) {
        SCOPED_TRACE(c.utc);
        // Starting from NAN, which equals nothing, makes the comparison below fail if kvtm_make
        // returns true without storing a time.
        double t = NAN;
        ASSERT_TRUE(kvtm_make(c.y, c.mo, c.d, c.h, c.mi, c.s, &t));
        EXPECT_EQ(t, c.utc);
        // Room for the 20 characters of "2020-12-21T00:15:30Z" and the terminator.
        char iso[21];
        kvtm_iso(c.utc, iso);
        char want[32];
        snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.y, c.mo, c.d, c.h, c.mi,
                 c.s);
        EXPECT_STREQ(iso, want);
    }
    // Fractions round down to the second, also before 1970.
    char hms[7], date[11];
    kvtm_hhmmss(1608509730.97, hms);
    EXPECT_STREQ(hms, "001530");
    // Floor takes -0.5 to -1, the last second of 1969; truncation toward zero would give 000000.
    kvtm_hhmmss(-0.5, hms);
    EXPECT_STREQ(hms, "235959");
    kvtm_date(-0.5, date);
    EXPECT_STREQ(date, "1969-12-31");
    // A value with no calendar date still yields a text of the usual width, all zeros; 1e300 below
    // shows the same for a finite one.
    kvtm_hhmmss(NAN, hms);
    EXPECT_STREQ(hms, "000000");
    kvtm_date(1e300, date);
    EXPECT_STREQ(date, "0000-00-00");
}

TEST(Kvtime, FieldRanges) {
    double t;
    EXPECT_FALSE(kvtm_make(2021, 2, 29, 0, 0, 0, &t));
    EXPECT_TRUE(kvtm_make(2024, 2, 29, 0, 0, 0, &t));
    // 100 divides 1900 but 400 does not, so it has no 29 February.
    EXPECT_FALSE(kvtm_make(1900, 2, 29, 0, 0, 0, &t));
    EXPECT_FALSE(kvtm_make(2021, 13, 1, 0, 0, 0, &t));
    EXPECT_FALSE(kvtm_make(2021, 4, 31, 0, 0, 0, &t));
    EXPECT_FALSE(kvtm_make(2021, 1, 0, 0, 0, 0, &t));
    EXPECT_FALSE(kvtm_make(2021, 1, 1, 24, 0, 0, &t));
    EXPECT_FALSE(kvtm_make(2021, 1, 1, 0, 60, 0, &t));
    // Second 60 is refused, so a leap second cannot be expressed.
    EXPECT_FALSE(kvtm_make(2021, 1, 1, 0, 0, 60, &t));
}

TEST(Kvtime, WsjtxFileNames) {
    struct name_case {
        const char *path;
        const char *iso;  // null: no time in the name
    };
    // Only the part after the last slash and before its first dot counts: six digits, an
    // underscore, then four or six digits, with seconds 00 when left out. The right shape is not
    // enough: 201321 has month 13, 210229 is no leap day and 246000 has hour 24.
    const std::vector<name_case> cases = {
        {"201221_001530.wav", "2020-12-21T00:15:30Z"},
        {"/data/save/201221_0015.wav", "2020-12-21T00:15:00Z"},
        {"dir.201221_0000/240229_235959", "2024-02-29T23:59:59Z"},
        {"201221_001530", "2020-12-21T00:15:30Z"},
        {"201221_001530.x.wav", "2020-12-21T00:15:30Z"},
        {"201221_00153.wav", nullptr},
        {"201221_0015301.wav", nullptr},
        {"201221-001530.wav", nullptr},
        {"201321_001530.wav", nullptr},
        {"210229_001530.wav", nullptr},
        {"201221_246000.wav", nullptr},
        {"x201221_001530.wav", nullptr},
        {"201221_001530/", nullptr},
        {"beacon.wav", nullptr},
        {"", nullptr},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.path);
        double t = NAN;
        const bool ok = kvtm_from_name(c.path, &t);
        ASSERT_EQ(ok, c.iso != nullptr);
        // A refused name has no expected text, so the comparison is skipped.
        if (!ok) continue;
        char iso[21];
        kvtm_iso(t, iso);
        EXPECT_STREQ(iso, c.iso);
    }
}

TEST(Kvtime, DatesOfMinusT) {
    struct date_case {
        const char *text;
        const char *iso;
    };
    // Unlike a file name, the text must match to its end, so ".wav" is refused here. The long form
    // needs the T, may end in Z and takes no offset; a time without a date fails.
    const std::vector<date_case> cases = {
        {"201221_001530", "2020-12-21T00:15:30Z"},
        {"201221_0015", "2020-12-21T00:15:00Z"},
        {"2026-12-21T23:59:58", "2026-12-21T23:59:58Z"},
        {"2026-12-21T23:59:58Z", "2026-12-21T23:59:58Z"},
        {"2026-12-21 23:59:58", nullptr},
        {"2026-12-21T23:59:58+01", nullptr},
        {"2026-13-21T23:59:58", nullptr},
        {"201221_00153", nullptr},
        {"235959", nullptr},
        {"201221_001530.wav", nullptr},
    };
    for (const date_case &c : cases) {
        SCOPED_TRACE(c.text);
        double t = NAN;
        const bool ok = kvtm_parse(c.text, &t);
        ASSERT_EQ(ok, c.iso != nullptr);
        if (!ok) continue;
        char iso[21];
        kvtm_iso(t, iso);
        EXPECT_STREQ(iso, c.iso);
    }
}

}  // namespace
