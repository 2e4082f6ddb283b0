// Spot reporting: sends the spots of the station's database to a collector of
// the spot-collecting network as reception-report datagrams over UDP, from one
// socket (one source port) for the whole run. Spots wait in the database
// (reported = 0) until a datagram that carries them is sent and not refused,
// so an outage of the collector or a restart of the station loses none and
// sends none twice. Reporting is on only with a collector host, the station's
// callsign and its locator set.
//
// Settings, section [report] of the station's configuration:
//   host      collector host name or address ('' = reporting off)
//   port      collector UDP port (default 4739; the network's test service is 14739)
//   antenna   antenna description sent with the receiver record (default '')
//   interval  seconds between datagrams that are not full (default 300; below
//             300 only for a collector on this machine, for tests)
//   max_age   hours a spot may wait before it is no longer sent (default 24)
#pragma once

#include "station/kvreport_plan.h"

#include <string>
#include <vector>

struct kvconf;
struct kvdb;

struct kvreport_settings {
    std::string host;
    int port = 4739;
    std::string antenna;
    double interval_s = 300.0;
    double max_age_h = 24.0;
    // From the station: receiver record and database.
    std::string call;
    std::string locator;
    std::string software;  // "kavelstation 1.6.1"
    std::string database;
};

// Reads and checks the [report] entries of `c` (and takes the station's
// callsign, locator and database). Returns 0, or -1 with one line per fault.
int kvreport_settings_read(const kvconf &c, kvreport_settings *s, std::vector<std::string> *errors);
// True when host, callsign and locator are all set.
bool kvreport_enabled(const kvreport_settings &s);
// True when both settings describe the same reporting.
bool kvreport_same(const kvreport_settings &a, const kvreport_settings &b);

// What one poll did.
struct kvreport_step {
    int sent = 0;         // datagrams sent
    int spots = 0;        // spots carried by them (SENT marks)
    int folded = 0;       // spots folded into a newer one of their callsign
    int dropped = 0;      // spots marked unreportable or stale
    int refused = 0;      // datagrams the network refused (collector down, no route)
    std::string event;    // a line for the station's log ('' = nothing worth a line)
};

// One run of the reporter: socket, database connection and sender state. Zeroed: closed.
struct kvreport {
    kvreport_settings set;
    kvr_sender sender;
    int fd = -1;
    kvdb *db = nullptr;
    double next_try = 0.0;    // after a refused datagram or a failed name lookup
    double next_lookup = 0.0;
    bool down = false;        // the last attempt failed (log the recovery once)
    std::vector<kvr_mark> unmarked;  // marks of a sent datagram not yet written
    std::string peer;         // "host:port" for log lines
};

// Opens a run at monotonic time `now` with a random observation domain and
// first-datagram phase. Returns 0, or -1 with *why (database not readable).
// A collector that cannot be looked up yet is retried by the polls.
int kvreport_open(kvreport *r, const kvreport_settings &s, double now, std::string *why);
// Same with the phase and domain given (tests).
int kvreport_open_at(kvreport *r, const kvreport_settings &s, double now, double phase,
                     uint32_t domain, std::string *why);
// One step at monotonic time `now` and UTC `utc`: reads the waiting spots,
// sends what the rules allow and marks what was sent. Returns 0, or -1 when
// the database failed (the spots stay waiting).
int kvreport_poll(kvreport *r, double now, double utc, kvreport_step *st);
void kvreport_close(kvreport *r);

// The reporter as a thread of the station, polling once a second on the
// system's clocks. Start with settings that are enabled; stop joins it.
struct kvreport_thread;
kvreport_thread *kvreport_thread_start(const kvreport_settings &s, void (*log)(const char *line),
                                       std::string *why);
void kvreport_thread_stop(kvreport_thread *t);
