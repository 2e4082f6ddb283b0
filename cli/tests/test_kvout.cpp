// Spot writers: the exact text of each line built from hand-made spot records.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/kvout.h"

namespace {

std::string spot_line(const kv_spot &s, double mode, bool iq) {
    kvw_context c;
    c.time_text = "235959";
    c.mode = mode;
    c.iq = iq;
    kvw_text t;
    kvw_plain(s, c, &t);
    EXPECT_FALSE(t.failed);
    return std::string(t.str(), t.len);
}

kv_spot make_spot(const char *call, double snr, double dt, double df, int protocol,
                  const char *locator, int deep) {
    kv_spot s{};
    snprintf(s.call, sizeof s.call, "%s", call);
    snprintf(s.locator, sizeof s.locator, "%s", locator);
    s.snr = snr;
    s.dt = dt;
    s.df = df;
    s.protocol = protocol;
    s.deep = deep;
    return s;
}

TEST(KvoutPlain, SpotLines) {
    struct spot_case {
        kv_spot spot;
        double mode;
        bool iq;
        const char *line;
    };
    const std::vector<spot_case> cases = {
        {make_spot("K1ABC", -17.4, 1.26, 1500.4, 1, "", 0), 0.5, false,
         "235959 -17  1.3 1500 OPERA 05 : K1ABC\n"},
        {make_spot("K1ABC", 3.0, 123.44, 999.6, 1, "", 1), 2.0, false,
         "235959   3 123.4 1000 OPERA 2 : K1ABC *\n"},
        {make_spot("G4XYZ", -25.0, 0.0, 880.0, 1, "", 0), 32.0, false,
         "235959 -25  0.0  880 OPERA 32 : G4XYZ\n"},
        {make_spot("DL1AA", -30.2, 7.5, 1510.0, 2, "", 0), 0.5, false,
         "235959 -30  7.5 1510 KAVEL S : DL1AA\n"},
        {make_spot("DL1AA", -8.0, 10.0, 1490.0, 4, "JO62QM", 0), 1.0, false,
         "235959  -8 10.0 1490 KAVEL L : DL1AA JO62QM\n"},
        {make_spot("K1ABC", -21.0, 12.3, -1234.56, 1, "", 1), 0.5, true,
         "235959 -21  12.3  -1234.6 OPERA 05 : K1ABC *\n"},
        {make_spot("K1ABC", -21.0, 2.0, 5.0, 4, "FN42", 0), 0.5, true,
         "235959 -21   2.0     +5.0 KAVEL L : K1ABC FN42\n"},
    };
    for (const spot_case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(spot_line(c.spot, c.mode, c.iq), c.line);
    }
}

}  // namespace
