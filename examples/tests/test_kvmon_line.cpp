// kavelmon's spot line: the date and time are those of the frame start, also
// when the frame began in the minute, hour or day before the block's end.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../kvmon_line.h"

namespace {

kvl_spot spot(const char *call, int protocol, double dt, const char *loc = "", int deep = 0) {
    kvl_spot s{};
    std::snprintf(s.call, sizeof s.call, "%s", call);
    std::snprintf(s.locator, sizeof s.locator, "%s", loc);
    s.protocol = protocol;
    s.deep = deep;
    s.dt_s = dt;
    s.df_hz = 1500.4;
    s.snr_db = -17.4;
    return s;
}

TEST(KavelmonLine, FrameStartDateAndTime) {
    struct line_case {
        double block_start;
        kvl_spot s;
        const char *line;
    };
    // 2020-12-31 23:59:30 UTC
    const double block = 1609459170.0;
    const std::vector<line_case> cases = {
        {block, spot("K1ABC", KVL_PROTO_OPERA, 4.25), "2020-12-31 235934 -17  4.2 1500 OPERA 05 : K1ABC\n"},
        {block, spot("K1ABC", KVL_PROTO_OPERA, 29.99, "", 1), "2020-12-31 235959 -17 30.0 1500 OPERA 05 : K1ABC *\n"},
        {block, spot("DL1AA", KVL_PROTO_KAVEL_L, 30.0, "JO62QM"),
         "2021-01-01 000000 -17 30.0 1500 KAVEL L : DL1AA JO62QM\n"},
        {block + 0.75, spot("G4XYZ", KVL_PROTO_KAVEL_S, 44.5), "2021-01-01 000015 -17 44.5 1500 KAVEL S : G4XYZ\n"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(kvmon_spot_line(c.block_start, c.s), c.line);
    }
}

}  // namespace
