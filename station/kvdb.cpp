// Spot database: schema, one transaction per decode cycle, queries. Every
// value reaches SQLite as a bound parameter.
#include "station/kvdb.h"

#include <sqlite3.h>

#include <cmath>

// Keeps decoded spots in one SQLite table and reads them back by time, callsign, protocol and id.
// kvdb_open sets up the connection in the kvdb handle, and kvdb_store_cycle and kvdb_select then
// work through that handle and return -1 if it is closed. A store runs as a single transaction:
// each spot is looked up first and inserted only if no matching frame is stored, and any error
// undoes the whole batch. Failures leave their text in the handle's error field, which later calls
// may overwrite.
const char *const KVDB_SCHEMA =
    "CREATE TABLE IF NOT EXISTS spots ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " t_utc REAL NOT NULL,"
    " t_end_utc REAL NOT NULL,"
    " rf_hz REAL NOT NULL,"
    " audio_hz REAL NOT NULL,"
    " dial_hz REAL NOT NULL DEFAULT 0,"
    " band TEXT NOT NULL DEFAULT '',"
    " protocol TEXT NOT NULL,"
    " submode TEXT NOT NULL,"
    " callsign TEXT NOT NULL,"
    " locator TEXT NOT NULL DEFAULT '',"
    " snr_db REAL NOT NULL,"
    " drift_hz_s REAL NOT NULL,"
    " deep INTEGER NOT NULL DEFAULT 0,"
    " receiver TEXT NOT NULL DEFAULT '',"
    " receiver_locator TEXT NOT NULL DEFAULT '',"
    " reported INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS spots_time ON spots (t_utc);"
    "CREATE INDEX IF NOT EXISTS spots_call ON spots (callsign, t_utc);"
    "CREATE INDEX IF NOT EXISTS spots_unreported ON spots (id) WHERE reported = 0;";

namespace {

// Reads the message from the live connection, so it has to run before kvdb_close or another SQLite
// call replaces that message. The constant -1 lets callers write "return fail(...)".
int fail(kvdb *d, const char *what) {
    d->error = std::string(what) + ": " + (d->db ? sqlite3_errmsg(d->db) : "no database");
    return -1;
}

// A prepared statement that finalizes itself.
struct Stmt {
    // Stays null when the SQL does not compile; users test it before binding.
    sqlite3_stmt *s = nullptr;
    Stmt(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
    }
    ~Stmt() { sqlite3_finalize(s); }
    // A copy would finalize the same statement twice.
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
};

// SQLITE_TRANSIENT makes SQLite take its own copy, so v may change or go away before the step.
// c_str() is never null, so an empty string is bound as text and not as NULL, which the NOT NULL
// columns would refuse.
void bind_text(sqlite3_stmt *s, int i, const std::string &v) {
    sqlite3_bind_text(s, i, v.c_str(), (int)v.size(), SQLITE_TRANSIENT);
}

// SQLite's pointer is good only until the next step or reset, hence the copy; a NULL column reads
// as an empty string.
std::string column_text(sqlite3_stmt *s, int i) {
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

bool exec(kvdb *d, const char *sql) {
    char *msg = nullptr;
    if (sqlite3_exec(d->db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        d->error = msg ? msg : "SQL failure";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// Ends a failed cycle: nothing of it stays, no spot keeps an id.
int rollback(kvdb *d, kvdb_spot *spots, int count) {
    // A failing ROLLBACK, for instance when SQLite has already ended the transaction itself, would
    // overwrite the error that caused it.
    const std::string why = d->error;
    exec(d, "ROLLBACK");
    d->error = why;
    for (int i = 0; i < count; i++) spots[i].id = 0;
    return -1;
}

}  // namespace

// Closes whatever the handle held, so d->db must be null or a valid connection on entry. On
// failure the handle ends up closed with d->error set.
int kvdb_open(kvdb *d, const char *path, bool writable) {
    kvdb_close(d);
    d->error.clear();
    const int flags = writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    // NOMUTEX drops SQLite's own locking of the connection, so only one thread at a time may use
    // it. A failed open can still leave a handle, which is why the error path closes it.
    if (sqlite3_open_v2(path, &d->db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fail(d, path);
        kvdb_close(d);
        return -1;
    }
    // A lock held by another connection is waited for up to 5 seconds before a call fails as busy.
    sqlite3_busy_timeout(d->db, 5000);
    if (!writable) {
        // A database that was never created has no table yet: say so plainly.
        Stmt s(d->db, "SELECT 1 FROM spots LIMIT 0");
        if (!s.s) {
            fail(d, path);
            kvdb_close(d);
            return -1;
        }
        return 0;
    }
    // WAL: readers beside the writer, and a commit survives a killed process.
    // synchronous=FULL: a committed cycle survives a power cut as well.
    bool wal = false;
    {
        Stmt s(d->db, "PRAGMA journal_mode=WAL");
        wal = s.s && sqlite3_step(s.s) == SQLITE_ROW && column_text(s.s, 0) == "wal";
    }
    if (!wal) {
        fail(d, "cannot switch the database to WAL");
        kvdb_close(d);
        return -1;
    }
    // The synchronous setting belongs to the connection, not the file, and cannot change inside a
    // transaction, so it is set on each writable open and before BEGIN. Tables, indexes and
    // version commit together; if a step fails, closing the connection discards the open
    // transaction.
    if (!exec(d, "PRAGMA synchronous=FULL") || !exec(d, "BEGIN IMMEDIATE") ||
        !exec(d, KVDB_SCHEMA) || !exec(d, "PRAGMA user_version=1") || !exec(d, "COMMIT")) {
        d->error = std::string(path) + ": " + d->error;
        kvdb_close(d);
        return -1;
    }
    return 0;
}

// With a statement still open, sqlite3_close_v2 delays freeing the connection until that statement
// is finalized. Clearing the pointer makes a second close harmless.
void kvdb_close(kvdb *d) {
    if (d->db) sqlite3_close_v2(d->db);
    d->db = nullptr;
}

// Returns the number of rows inserted, repeats not counted, or -1 with nothing stored. After
// success, an id of 0 marks a spot skipped as a repeat.
int kvdb_store_cycle(kvdb *d, kvdb_spot *spots, int count) {
    for (int i = 0; i < count; i++) spots[i].id = 0;
    if (!d->db) return fail(d, "store");
    if (count <= 0) return 0;
    // Takes the write lock at once, so no other writer can slip in between a look-up and its
    // insert. If this fails no transaction is open, and no rollback is needed.
    if (!exec(d, "BEGIN IMMEDIATE")) return -1;
    int stored = 0;
    {
        Stmt same(d->db,
                  "SELECT 1 FROM spots WHERE callsign = ?1 AND t_utc > ?2 AND t_utc < ?3"
                  " AND protocol = ?4 AND submode = ?5 LIMIT 1");
        Stmt ins(d->db,
                 "INSERT INTO spots (t_utc, t_end_utc, rf_hz, audio_hz, dial_hz, band, protocol,"
                 " submode, callsign, locator, snr_db, drift_hz_s, deep, receiver,"
                 " receiver_locator) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                 " ?13, ?14, ?15)");
        if (!same.s || !ins.s) {
            fail(d, "prepare");
            return rollback(d, spots, count);
        }
        for (int i = 0; i < count; i++) {
            kvdb_spot &s = spots[i];
            // Half the frame length on either side of the start counts as the same frame. A spot
            // from 1000 to 1120 gives 60, so a stored start strictly between 940 and 1060 is a
            // repeat, while 1060 itself is not. Rows inserted earlier in this batch are seen too.
            const double half = 0.5 * std::fabs(s.t_end_utc - s.t_utc);
            // A statement that has been stepped refuses new bindings until it is reset.
            sqlite3_reset(same.s);
            bind_text(same.s, 1, s.callsign);
            sqlite3_bind_double(same.s, 2, s.t_utc - half);
            sqlite3_bind_double(same.s, 3, s.t_utc + half);
            bind_text(same.s, 4, s.protocol);
            bind_text(same.s, 5, s.submode);
            const int rc = sqlite3_step(same.s);
            if (rc == SQLITE_ROW) continue;  // a repeat of a stored frame
            if (rc != SQLITE_DONE) {
                fail(d, "look-up");
                return rollback(d, spots, count);
            }
            sqlite3_reset(ins.s);
            sqlite3_bind_double(ins.s, 1, s.t_utc);
            sqlite3_bind_double(ins.s, 2, s.t_end_utc);
            sqlite3_bind_double(ins.s, 3, s.rf_hz);
            sqlite3_bind_double(ins.s, 4, s.audio_hz);
            sqlite3_bind_double(ins.s, 5, s.dial_hz);
            bind_text(ins.s, 6, s.band);
            bind_text(ins.s, 7, s.protocol);
            bind_text(ins.s, 8, s.submode);
            bind_text(ins.s, 9, s.callsign);
            bind_text(ins.s, 10, s.locator);
            sqlite3_bind_double(ins.s, 11, s.snr_db);
            sqlite3_bind_double(ins.s, 12, s.drift_hz_s);
            sqlite3_bind_int(ins.s, 13, s.deep ? 1 : 0);
            bind_text(ins.s, 14, s.receiver);
            bind_text(ins.s, 15, s.receiver_locator);
            if (sqlite3_step(ins.s) != SQLITE_DONE) {
                fail(d, "insert");
                return rollback(d, spots, count);
            }
            s.id = sqlite3_last_insert_rowid(d->db);
            stored++;
        }
    }
    // Both statements are finalized by the end of the block above, so no look-up is still reading
    // at the commit.
    if (!exec(d, "COMMIT")) {
        d->error = "commit: " + d->error;
        return rollback(d, spots, count);
    }
    return stored;
}

// Passes matching spots to the callback one at a time while the query is still open. The range
// includes from_utc and excludes to_utc, so adjoining ranges share no spot. An error partway
// returns -1 even though earlier rows were already delivered.
int kvdb_select(kvdb *d, const kvdb_query &q, const std::function<bool(const kvdb_spot &)> &each) {
    if (!d->db) return fail(d, "select");
    // Two fixed statements, newest first and oldest first: each walks the
    // time index in its own order (an ORDER BY on an expression would sort
    // every matching row). An empty text or a zero limit matches everything.
    static const char *const NEWEST =
        "SELECT id, t_utc, t_end_utc, rf_hz, audio_hz, dial_hz, band, protocol, submode,"
        " callsign, locator, snr_db, drift_hz_s, deep, receiver, receiver_locator, reported"
        " FROM spots WHERE t_utc >= ?1 AND t_utc < ?2 AND (?3 = '' OR callsign = ?3)"
        " AND (?4 = '' OR protocol = ?4) AND id > ?5 ORDER BY t_utc DESC, id DESC LIMIT ?7";
    static const char *const OLDEST =
        "SELECT id, t_utc, t_end_utc, rf_hz, audio_hz, dial_hz, band, protocol, submode,"
        " callsign, locator, snr_db, drift_hz_s, deep, receiver, receiver_locator, reported"
        " FROM spots WHERE t_utc >= ?1 AND t_utc < ?2 AND (?3 = '' OR callsign = ?3)"
        " AND (?4 = '' OR protocol = ?4) AND id > ?5 ORDER BY t_utc, id LIMIT ?7";
    // A positive limit picks the latest spots, newest first; otherwise all matches come oldest
    // first.
    Stmt s(d->db, q.limit > 0 ? NEWEST : OLDEST);
    if (!s.s) return fail(d, "prepare");
    sqlite3_bind_double(s.s, 1, q.from_utc);
    sqlite3_bind_double(s.s, 2, q.to_utc);
    bind_text(s.s, 3, q.callsign);
    bind_text(s.s, 4, q.protocol);
    sqlite3_bind_int64(s.s, 5, q.after_id);
    // SQLite reads a negative LIMIT as no limit. The SQL has no ?6, so the number here must stay
    // 7.
    sqlite3_bind_int64(s.s, 7, q.limit > 0 ? q.limit : -1);
    int rc, n = 0;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
        kvdb_spot r;
        r.id = sqlite3_column_int64(s.s, 0);
        r.t_utc = sqlite3_column_double(s.s, 1);
        r.t_end_utc = sqlite3_column_double(s.s, 2);
        r.rf_hz = sqlite3_column_double(s.s, 3);
        r.audio_hz = sqlite3_column_double(s.s, 4);
        r.dial_hz = sqlite3_column_double(s.s, 5);
        r.band = column_text(s.s, 6);
        r.protocol = column_text(s.s, 7);
        r.submode = column_text(s.s, 8);
        r.callsign = column_text(s.s, 9);
        r.locator = column_text(s.s, 10);
        r.snr_db = sqlite3_column_double(s.s, 11);
        r.drift_hz_s = sqlite3_column_double(s.s, 12);
        r.deep = sqlite3_column_int(s.s, 13);
        r.receiver = column_text(s.s, 14);
        r.receiver_locator = column_text(s.s, 15);
        r.reported = sqlite3_column_int(s.s, 16);
        n++;
        // The spot on which the callback stops is included in the count.
        if (!each(r)) return n;
    }
    if (rc != SQLITE_DONE) return fail(d, "select");
    return n;
}
