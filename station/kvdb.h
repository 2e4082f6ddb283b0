// Spot database of kavelstation: one SQLite file in WAL mode, one transaction
// per decode cycle, every value bound as a parameter.
//
// Schema (user_version 1). Written by the station; read by `kavelstation
// spots`, the web page and spot reporting, each through a connection of its
// own (WAL lets readers run beside the one writer; every connection sets a
// busy timeout).
//
//   spots                      one row per decoded frame
//     id          INTEGER PRIMARY KEY AUTOINCREMENT   grows with every spot, never reused
//     t_utc       REAL    frame start, UTC seconds since 1970-01-01
//     t_end_utc   REAL    frame end, UTC seconds since 1970-01-01
//     rf_hz       REAL    carrier on the air: dial frequency + audio frequency
//     audio_hz    REAL    carrier in the receiver's audio
//     dial_hz     REAL    dial frequency of the receiver (0 when not configured)
//     band        TEXT    band name of the configuration ('' when not configured)
//     protocol    TEXT    'OPERA', 'KAVEL S' or 'KAVEL L'
//     submode     TEXT    'Op05', 'Op1', 'Op2', 'Op4', 'Op8', 'Op16' or 'Op32'
//     callsign    TEXT    decoded callsign
//     locator     TEXT    Maidenhead locator of a KAVEL L frame, else ''
//     snr_db      REAL    dB in 2500 Hz
//     drift_hz_s  REAL    Hz per second
//     deep        INTEGER 1 when found by the deep search with known callsigns
//     receiver    TEXT    callsign of the receiving station ('' when not configured)
//     receiver_locator TEXT locator of the receiving station ('' when not configured)
//     reported    INTEGER 0 when stored: waiting to be reported. The reporting
//                         side alone changes it (to a non-zero value of its own
//                         choosing once the spot is sent or is not to be sent).
//   index spots_time (t_utc), spots_call (callsign, t_utc),
//   partial index spots_unreported (id) WHERE reported = 0
//
// A frame is stored once: a spot whose callsign, protocol and sub-mode match
// a stored one whose frame start lies within half a frame length is a repeat
// of it (overlapping decode windows, or a restart) and is not stored again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;

// One spot row.
struct kvdb_spot {
    int64_t id = 0;  // set when read back
    double t_utc = 0.0;
    double t_end_utc = 0.0;
    double rf_hz = 0.0;
    double audio_hz = 0.0;
    double dial_hz = 0.0;
    std::string band;
    std::string protocol;
    std::string submode;
    std::string callsign;
    std::string locator;
    double snr_db = 0.0;
    double drift_hz_s = 0.0;
    int deep = 0;
    std::string receiver;
    std::string receiver_locator;
    int reported = 0;  // read back only
};

// An open database. Zeroed: closed.
struct kvdb {
    sqlite3 *db = nullptr;
    std::string error;  // text of the last failure
};

// What `kavelstation spots` and the web page ask for. Empty texts match all.
struct kvdb_query {
    double from_utc = -1e300;  // frame start at or after
    double to_utc = 1e300;     // frame start before
    std::string callsign;      // exact callsign
    std::string protocol;      // 'OPERA', 'KAVEL S' or 'KAVEL L'
    int64_t after_id = 0;      // rows with a greater id only
    int limit = 0;             // at most this many rows (newest first when > 0), 0 = all, oldest first
};

// The schema text above, as SQL (for readers that create their own tables beside it).
extern const char *const KVDB_SCHEMA;

// Opens (and with `writable`, creates and upgrades) the database at `path`.
// Returns 0, or -1 with d->error.
int kvdb_open(kvdb *d, const char *path, bool writable);
void kvdb_close(kvdb *d);

// Stores the spots of one decode cycle in one transaction, skipping repeats
// of stored frames (and of each other). Sets the id of each stored spot (0
// for a repeat). Returns the number stored, or -1 with d->error (then
// nothing of the cycle is stored and every id is 0).
int kvdb_store_cycle(kvdb *d, kvdb_spot *spots, int count);

// Hands each matching spot to `each` (which returns false to stop early).
// Returns the number handed over, or -1 with d->error.
int kvdb_select(kvdb *d, const kvdb_query &q, const std::function<bool(const kvdb_spot &)> &each);
