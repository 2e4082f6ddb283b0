// What kavelstation hands to the modules built beside it (the web page and
// spot reporting), and the calls it makes into them. The station calls them
// all from its main thread. A build without those modules links
// kvext_none.cpp, whose calls do nothing.
//
// Order: kvext_sections (names kept as raw entries by the configuration
// reader) -> kvext_check (each time a configuration is read; a fault there
// stops the start before any audio opens) -> kvext_start (once, after the
// database is open) -> kvext_cycle (after each decode cycle is committed)
// -> kvext_reload (after SIGHUP, with the newly read configuration) ->
// kvext_stop (once, at the end).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/kvconf.h"
#include "station/kvdb.h"

// The station's state at the end of a cycle.
struct kvext_status {
    double now_utc = 0.0;
    double peak_dbfs = -120.0;  // input level of the last 100 ms
    double rms_dbfs = -120.0;
    int keyed = 0;              // 1 when a keyed carrier is present near the carrier frequency
    double keyed_hz = 0.0;      // its audio frequency
    double keyed_z = 0.0;       // its detection score
    int ptt = 0;                // 1 while the transmitter is keyed
    std::string tx_state;       // "idle", "waiting", "on air" or "off" (no beacon)
    double next_slot_utc = 0.0; // start of the next transmission (0 = none)
    std::string next_beacon;    // "OPERA Op05 K1ABC", of that transmission
    int64_t spots_stored = 0;   // since the start
};

// The audio decoded in the cycle: `count` mono samples at `rate` Hz, the
// first one at `start_utc`; the band searched is freq_hz +/- tol_hz.
struct kvext_block {
    const float *samples = nullptr;
    int count = 0;
    int rate = 0;
    double start_utc = 0.0;
    double freq_hz = 0.0;
    double tol_hz = 0.0;
};

// Section names kept for these modules ("web", "report").
std::vector<std::string> kvext_sections();
// Checks the entries of those sections; one line per fault into *errors
// (as "FILE:LINE: [section] key ..."). Returns 0 or -1.
int kvext_check(const kvconf &c, std::vector<std::string> *errors);
// Starts the modules. `log` writes one line to the station's log. Returns 0,
// or -1 with *why (the station then stops).
int kvext_start(const kvconf &c, void (*log)(const char *line), std::string *why);
// After each committed cycle: the status, the audio of the cycle, the spots
// that were new in it (already stored, with their ids).
void kvext_cycle(const kvext_status &st, const kvext_block &b, const std::vector<kvdb_spot> &new_spots);
// After SIGHUP with a configuration that passed every check.
void kvext_reload(const kvconf &c);
// Once at the end (also after a failed start).
void kvext_stop();
