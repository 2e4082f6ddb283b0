// The sender's rules of the spot-collecting network, as a state machine on
// times handed in by the caller (a monotonic clock for the timers, UTC for
// the export time), so that an hour of reporting can run in a test at once:
// - templates in the first three datagrams of a run, then at least hourly;
// - at most one datagram per interval (five minutes) unless it is full; the
//   timer counts from the start of the run plus a random phase, never from
//   the wall clock;
// - each callsign at most once per five minutes: spots of a callsign that
//   wait meanwhile are folded into its next report (the newest one is sent).
#pragma once

#include "station/kvreport_ipfix.h"

#include <cstdint>
#include <string>
#include <vector>

struct kvr_rules {
    double interval_s = 300.0;   // at most one datagram per interval ...
    double full_gap_s = 1.0;     // ... unless full; full ones at least this far apart
    double call_gap_s = 300.0;   // each callsign at most once in this time
    double template_s = 3600.0;  // templates again after this time
    int first_templates = 3;     // datagrams of a run that carry the templates
    double max_age_s = 86400.0;  // waiting spots older than this are not sent
    size_t max_bytes = KVR_DATAGRAM_MAX;
};

// What becomes of a waiting spot: the values of the database's `reported`.
enum kvr_fate {
    KVR_WAITING = 0,
    KVR_SENT = 1,          // in a datagram the collector was sent
    KVR_FOLDED = 2,        // a newer spot of its callsign was sent in its place
    KVR_UNREPORTABLE = 3,  // no RF frequency (dial not set) or a value the format cannot carry
    KVR_STALE = 4,         // older than max_age_s when its turn came
};

// One spot waiting to be reported (a database row).
struct kvr_wait {
    int64_t id = 0;
    std::string call;
    std::string locator;   // '' when not known
    std::string mode;      // "OPERA" or "KAVEL"
    double rf_hz = 0.0;
    double dial_hz = 0.0;  // 0: the receiver's dial was not known, no RF frequency
    double snr_db = 0.0;
    double t_utc = 0.0;    // reception (frame start)
};

struct kvr_mark {
    int64_t id = 0;
    int fate = KVR_WAITING;
};

// One planned datagram and what its sending settles.
struct kvr_plan {
    uint8_t bytes[KVR_DATAGRAM_MAX];
    size_t len = 0;                    // 0: nothing to send now
    bool templates = false;
    bool full = false;                 // more spots were ready than fitted
    uint32_t records = 0;              // data records in it (receiver + senders)
    std::vector<std::string> calls;    // callsigns reported in it
    std::vector<kvr_mark> on_send;     // SENT and FOLDED marks, valid once it is sent
    std::vector<kvr_mark> now;         // UNREPORTABLE and STALE marks, valid at once
};

// Sender state of one run.
struct kvr_sender {
    kvr_rules rules;
    std::string call, locator, software, antenna;  // the receiver record
    double start = 0.0;       // monotonic time of the start of the run
    double phase = 0.0;       // first datagram no earlier than start + phase
    double last_send = 0.0;
    double last_templates = 0.0;
    int datagrams = 0;        // sent in this run
    uint32_t sequence = 0;    // data records sent in this run
    uint32_t domain = 0;      // observation domain, fixed for the run
    // Callsigns reported within call_gap_s, with the time of their report.
    std::vector<std::pair<std::string, double>> recent;
};

// Starts a run at monotonic time `now`; `phase` (0 ... interval) delays the
// first datagram so that stations started together do not send together.
void kvr_sender_start(kvr_sender *s, const kvr_rules &rules, const kvr_receiver &rx,
                      double now, double phase, uint32_t domain);

// Plans the next datagram from the waiting spots (oldest first) at monotonic
// time `now` and UTC `utc`. Returns 1 with a datagram in *p, 0 when nothing is
// to be sent now (p->now may still hold marks), -1 when out of memory.
int kvr_sender_plan(kvr_sender *s, double now, double utc, const std::vector<kvr_wait> &waiting,
                    kvr_plan *p);

// Records that the planned datagram went out at `now`: timers, sequence
// number, template count and the callsigns' report times move on.
void kvr_sender_sent(kvr_sender *s, const kvr_plan &p, double now);

// Monotonic time at which the next datagram that is not full may go out.
double kvr_sender_due(const kvr_sender &s);

// Mode text of a stored protocol name: "OPERA" or "KAVEL"; "" for others.
const char *kvr_mode_of(const std::string &protocol);
