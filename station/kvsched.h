// Beacon schedule: each beacon transmits once per period, its slots
// starting `offset` minutes into each period, periods counted from 00:00
// UTC of each day (a period that does not divide the day restarts at
// midnight).
#pragma once

#include <vector>

#include "station/kvconf.h"

// The station's clock: UTC seconds from the system's real-time clock.
double kvsched_now();
// Sleeps `s` seconds (nothing for s <= 0); a signal may end it early.
void kvsched_sleep(double s);

// Start (UTC seconds) of beacon b's first slot that begins at or after t.
double kvsched_next(const kvconf_beacon &b, double t);

// The beacon whose next slot at or after t comes first (ties: the earlier
// one in the configuration); *start gets that slot. -1 without beacons.
int kvsched_pick(const std::vector<kvconf_beacon> &beacons, double t, double *start);
