// Beacon slots in UTC.
#include "station/kvsched.h"

#include <time.h>

#include <cmath>

// Turns the beacons' periods and offsets into UTC slot starts: kvsched_pick asks kvsched_next for
// each beacon's next slot and keeps the earliest, beside a clock reading and a sleep.
double kvsched_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

void kvsched_sleep(double s) {
    if (s <= 0) return;
    struct timespec ts;
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);
}

double kvsched_next(const kvconf_beacon &b, double t) {
    const double period = b.period_min * 60.0, offset = b.offset_min * 60.0;
    double day = std::floor(t / 86400.0) * 86400.0;
    for (int d = 0; d < 2; d++, day += 86400.0) {
        // First slot of this day at or after t.
        const double k = std::fmax(0.0, std::ceil((t - day - offset) / period - 1e-9));
        const double start = day + offset + k * period;
        if (start < day + 86400.0 - 1e-6) return start;
    }
    return day + offset;  // not reached: a day always holds a slot
}

int kvsched_pick(const std::vector<kvconf_beacon> &beacons, double t, double *start) {
    int best = -1;
    double when = 0.0;
    for (int i = 0; i < (int)beacons.size(); i++) {
        const double s = kvsched_next(beacons[i], t);
        if (best < 0 || s < when) {
            best = i;
            when = s;
        }
    }
    if (best >= 0) *start = when;
    return best;
}
