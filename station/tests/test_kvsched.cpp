// Beacon slots: periods and offsets in minutes from 00:00 UTC, a period
// that does not divide the day restarts at midnight, the earliest beacon
// goes first.
#include <gtest/gtest.h>

#include "station/kvsched.h"

namespace {

constexpr double DAY = 1797811200.0;  // 2026-12-21T00:00:00Z

kvconf_beacon beacon(double period, double offset) {
    kvconf_beacon b;
    b.callsign = "K1ABC";
    b.period_min = period;
    b.offset_min = offset;
    return b;
}

TEST(KvschedNext, SlotsOfAPeriod) {
    struct Case {
        double period, offset, t, next;
    } cases[] = {
        {10, 0, DAY, DAY},                          // on a slot: that slot
        {10, 0, DAY + 0.001, DAY + 600},            // just past: the next
        {10, 2, DAY + 100, DAY + 120},              // offset into the period
        {10, 2, DAY + 121, DAY + 720},
        {1, 0.5, DAY + 31, DAY + 90},
        {7, 0, DAY + 86400 - 60, DAY + 86400},      // 1440/7: the last slot of the day is at 1435 min
        {7, 0, DAY + 1435 * 60 - 1, DAY + 1435 * 60},
        {0.6, 0, DAY + 37, DAY + 72},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(kvsched_next(beacon(c.period, c.offset), c.t), c.next)
            << c.period << " " << c.offset << " " << c.t - DAY;
}

TEST(KvschedPick, EarliestBeaconFirst) {
    std::vector<kvconf_beacon> list = {beacon(10, 4), beacon(10, 2), beacon(30, 2)};
    double start = 0;
    EXPECT_EQ(kvsched_pick(list, DAY + 1, &start), 1);  // ties with beacon 2: the first listed
    EXPECT_DOUBLE_EQ(start, DAY + 120);
    EXPECT_EQ(kvsched_pick(list, DAY + 121, &start), 0);
    EXPECT_DOUBLE_EQ(start, DAY + 240);
    EXPECT_EQ(kvsched_pick({}, DAY, &start), -1);
}

}  // namespace
