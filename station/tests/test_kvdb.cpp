// Spot database: one spot per frame across cycles and restarts, the query
// filters, hostile texts kept as data, and a writer killed with SIGKILL at
// random moments that loses no committed cycle and, restarted, stores no
// frame twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "station/kvdb.h"
#include "kvtest/scratch.h"

namespace {

// Drives the spot database through open, store, select and close on files in /tmp, and checks
// which rows survive. Spots are built by spot() at offsets from T0, stored in batches that stand
// for decoding cycles, and read back through all(). A stored spot gets its row id written into the
// caller's array, while a repeated frame is left at 0 and not counted. The crash test does the
// storing in a forked child, which reports each commit over a pipe until the parent kills it.
constexpr double T0 = 1797811200.0;  // 2026-12-21T00:00:00Z

// The process id keeps parallel runs apart. The -wal and -shm files that SQLite puts beside a
// database are removed with it, since a leftover log must not meet a new database. A second call
// with the same name wipes the first database, which gives each crash round an empty start.
std::string temp_db(const char *name) {
    std::string p = std::string("/tmp/kvdb-") + std::to_string(getpid()) + "-" + name + ".db";
    for (const char *ext : {"", "-wal", "-shm"}) {
        unlink((p + ext).c_str());
        kvtest::scratch(p + ext);
    }
    return p;
}

// Fills in a plausible spot in which only call, time, protocol and sub-mode vary. The end is
// 30.592 s after the start whatever the protocol, and the RF frequency is dial plus audio:
// 10138700 + 1500 = 10140200 Hz.
kvdb_spot spot(const char *call, double t, const char *proto = "OPERA", const char *sub = "Op05") {
    kvdb_spot s;
    s.t_utc = t;
    s.t_end_utc = t + 30.592;
    s.audio_hz = 1500.0;
    s.dial_hz = 10138700.0;
    s.rf_hz = s.dial_hz + s.audio_hz;
    s.band = "30m";
    s.protocol = proto;
    s.submode = sub;
    s.callsign = call;
    s.snr_db = -20.0;
    s.receiver = "K9XYZ";
    return s;
}

// Collects the rows in the order the query yields them; the callback returns true to be given the
// next one. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value, so after an error the caller gets whatever rows had come.
std::vector<kvdb_spot> all(kvdb *d, kvdb_query q = kvdb_query()) {
    std::vector<kvdb_spot> v;
    EXPECT_GE(kvdb_select(d, q, [&](const kvdb_spot &s) {
                  v.push_back(s);
                  return true;
              }),
              0)
        << d->error;
    return v;
}

TEST(KvdbStore, OneSpotPerFrameAcrossCyclesAndRestarts) {
    const std::string path = temp_db("once");
    kvdb d;
    ASSERT_EQ(kvdb_open(&d, path.c_str(), true), 0) << d.error;
    std::vector<kvdb_spot> c1 = {spot("K1ABC", T0 + 5), spot("W1AW", T0 + 6),
                                 spot("K1ABC", T0 + 5.4)};  // the same frame twice in one cycle
    // The third spot starts 0.4 s after the first with the same call, protocol and sub-mode, so
    // two of the three are stored.
    EXPECT_EQ(kvdb_store_cycle(&d, c1.data(), 3), 2);
    EXPECT_GT(c1[0].id, 0);
    EXPECT_GT(c1[1].id, c1[0].id);
    EXPECT_EQ(c1[2].id, 0);
    // The next cycle's overlapping window finds the frame again, a little
    // off; a frame of its own (a period later), and other sub-modes or
    // protocols at the same time, are new.
    std::vector<kvdb_spot> c2 = {spot("K1ABC", T0 + 5.2), spot("K1ABC", T0 + 5 + 60),
                                 spot("K1ABC", T0 + 5, "OPERA", "Op1"), spot("K1ABC", T0 + 5, "KAVEL S")};
    EXPECT_EQ(kvdb_store_cycle(&d, c2.data(), 4), 3);
    EXPECT_EQ(c2[0].id, 0);
    kvdb_close(&d);
    // A restart decodes the same audio again.
    ASSERT_EQ(kvdb_open(&d, path.c_str(), true), 0) << d.error;
    // The handle is new, so the repeats can be recognised only from what the file holds. The total
    // stays at 2 + 3 = 5.
    EXPECT_EQ(kvdb_store_cycle(&d, c1.data(), 3), 0);
    EXPECT_EQ(kvdb_store_cycle(&d, c2.data(), 4), 0);
    EXPECT_EQ(all(&d).size(), 5u);
    kvdb_close(&d);
    kvdb_close(&d);  // twice is harmless
}

TEST(KvdbStore, WalJournalAndReaders) {
    const std::string path = temp_db("wal");
    kvdb w, r;
    // Must come before the writer opens the path, while there is no file yet.
    EXPECT_EQ(kvdb_open(&r, path.c_str(), false), -1) << "a reader does not create the file";
    EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
    ASSERT_EQ(kvdb_open(&w, path.c_str(), true), 0) << w.error;
    sqlite3 *raw = nullptr;
    // WAL mode is recorded in the database file, so a separate plain connection sees what the
    // writer set.
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Compared before the finalize, which frees the text.
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 0), "wal");
    sqlite3_finalize(st);
    sqlite3_close(raw);
    ASSERT_EQ(kvdb_open(&r, path.c_str(), false), 0) << r.error;
    kvdb_spot s = spot("K1ABC", T0);
    EXPECT_EQ(kvdb_store_cycle(&w, &s, 1), 1);
    // The reader was opened before the store and still sees the new row, as each select reads the
    // latest commit.
    EXPECT_EQ(all(&r).size(), 1u);
    kvdb_spot other = spot("W1AW", T0);
    EXPECT_EQ(kvdb_store_cycle(&r, &other, 1), -1) << "a reader cannot write";
    EXPECT_EQ(other.id, 0);
    kvdb_close(&r);
    kvdb_close(&w);
}

TEST(KvdbSelect, Filters) {
    const std::string path = temp_db("filters");
    kvdb d;
    ASSERT_EQ(kvdb_open(&d, path.c_str(), true), 0) << d.error;
    std::vector<kvdb_spot> c = {spot("K1ABC", T0 + 0), spot("W1AW", T0 + 100, "KAVEL S"),
                                spot("K1ABC", T0 + 200, "KAVEL L"), spot("G4XYZ", T0 + 300)};
    c[2].locator = "FN42";
    ASSERT_EQ(kvdb_store_cycle(&d, c.data(), 4), 4);
    struct Case {
        kvdb_query q;
        std::vector<std::string> calls;  // in the order returned
    };
    kvdb_query by_time, by_call, by_proto, newest, after;
    by_time.from_utc = T0 + 100;
    // The start is included: of the offsets 0, 100, 200 and 300 this leaves 100 and 200.
    by_time.to_utc = T0 + 300;  // the end is excluded
    by_call.callsign = "K1ABC";
    by_proto.protocol = "OPERA";
    // A limit turns the order round: the newest two come newest first, while the other queries
    // here run oldest first.
    newest.limit = 2;
    // Can be set only after the store, which assigns the ids. The row with this id is itself left
    // out.
    after.after_id = c[1].id;
    const Case cases[] = {
        {kvdb_query(), {"K1ABC", "W1AW", "K1ABC", "G4XYZ"}},
        {by_time, {"W1AW", "K1ABC"}},
        {by_call, {"K1ABC", "K1ABC"}},
        {by_proto, {"K1ABC", "G4XYZ"}},
        {newest, {"G4XYZ", "K1ABC"}},
        {after, {"K1ABC", "G4XYZ"}},
    };
    for (const Case &k : cases) {
        std::vector<std::string> got;
        for (const kvdb_spot &s : all(&d, k.q)) got.push_back(s.callsign);
        EXPECT_EQ(got, k.calls);
    }
    const std::vector<kvdb_spot> back = all(&d, by_call);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].locator, "FN42");
    EXPECT_EQ(back[1].protocol, "KAVEL L");
    EXPECT_EQ(back[1].band, "30m");
    EXPECT_EQ(back[1].receiver, "K9XYZ");
    EXPECT_EQ(back[1].reported, 0);
    EXPECT_DOUBLE_EQ(back[1].rf_hz, 10140200.0);
    // Stopping early.
    int seen = 0;
    // The callback returns false on the second row, and that row still counts in the result.
    EXPECT_EQ(kvdb_select(&d, kvdb_query(), [&](const kvdb_spot &) { return ++seen < 2; }), 2);
    kvdb_close(&d);
}

TEST(KvdbSelect, HostileTextsAreData) {
    const std::string path = temp_db("hostile");
    kvdb d;
    ASSERT_EQ(kvdb_open(&d, path.c_str(), true), 0) << d.error;
    const std::string evil = "K1ABC'); DROP TABLE spots; --";
    kvdb_spot s = spot(evil.c_str(), T0);
    s.band = "\"30m\" OR 1=1";
    ASSERT_EQ(kvdb_store_cycle(&d, &s, 1), 1) << d.error;
    kvdb_query q;
    q.callsign = evil;
    const std::vector<kvdb_spot> v = all(&d, q);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].callsign, evil);
    EXPECT_EQ(v[0].band, s.band);
    // Spliced into the SQL text this would be a condition true for each row; compared as a value
    // it matches none.
    q.callsign = "' OR '1'='1";
    EXPECT_TRUE(all(&d, q).empty());
    kvdb_close(&d);
}

// The frames of the crash test: cycle c holds frames c*3 ... c*3+2.
kvdb_spot crash_spot(int frame) {
    static const char *calls[] = {"K1ABC", "W1AW", "G4XYZ"};
    // The frame number alone fixes call and time, so any row can be recomputed: frame 4 is W1AW at
    // T0 + 160. Starts 40 s apart keep frames of 30.592 s from overlapping.
    return spot(calls[frame % 3], T0 + 40.0 * frame);
}

TEST(KvdbCrash, KilledWriterLosesNoCommittedCycleAndRestartStoresNoneTwice) {
    const int cycles = 60;
    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    // Prints the seed with a failure, so that the same delays can be drawn again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 4; round++) {
        const std::string path = temp_db("crash");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            kvdb d;
            // The child leaves by _exit so that it never runs the parent's gtest code; the codes
            // 3, 4 and 5 tell which step failed.
            if (kvdb_open(&d, path.c_str(), true) != 0) _exit(3);
            for (int c = 0; c < cycles; c++) {
                kvdb_spot s[3] = {crash_spot(3 * c), crash_spot(3 * c + 1), crash_spot(3 * c + 2)};
                if (kvdb_store_cycle(&d, s, 3) != 3) _exit(4);
                // Tell the parent this cycle is committed.
                const char byte = 1;
                if (write(fds[1], &byte, 1) != 1) _exit(5);
            }
            // Keeps a writer that has finished all its cycles alive until the signal, as a normal
            // exit would fail the WIFSIGNALED check.
            pause();
            _exit(0);
        }
        // While the parent held this end open, its last read loop would wait forever instead of
        // meeting the end of the pipe.
        close(fds[1]);
        const int kill_after = std::uniform_int_distribution<int>(1, cycles - 5)(rng);
        int committed = 0;
        char byte;
        while (committed < kill_after && read(fds[0], &byte, 1) == 1) committed++;
        // Somewhere inside the next cycle's transaction, or between two.
        usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        // Once the child is gone so is the last write end, and the loop below takes the bytes
        // still in the pipe and then stops.
        waitpid(pid, &status, 0);
        while (read(fds[0], &byte, 1) == 1) committed++;  // commits reported before the kill
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

        kvdb d;
        // Opening the file again lets SQLite recover from the log that the killed writer left
        // behind.
        ASSERT_EQ(kvdb_open(&d, path.c_str(), true), 0) << d.error;
        std::vector<kvdb_spot> rows = all(&d);
        // Every committed cycle is there, whole; a cycle cut by the kill is
        // there whole or not at all.
        ASSERT_GE((int)rows.size(), 3 * committed) << "round " << round;
        // The kill can fall between a commit and its byte, so one unreported cycle may be present:
        // 20 reported cycles allow 60 to 63 rows.
        ASSERT_LE((int)rows.size(), 3 * committed + 3);
        EXPECT_EQ(rows.size() % 3, 0u);
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(rows[i].callsign, crash_spot((int)i).callsign);
            EXPECT_DOUBLE_EQ(rows[i].t_utc, crash_spot((int)i).t_utc);
        }
        // The restarted station decodes everything again: each frame once.
        for (int c = 0; c < cycles; c++) {
            kvdb_spot s[3] = {crash_spot(3 * c), crash_spot(3 * c + 1), crash_spot(3 * c + 2)};
            // Cycles already in the file add 0 and lost ones add 3, so only an error is ruled out
            // here; the totals are checked below.
            ASSERT_GE(kvdb_store_cycle(&d, s, 3), 0) << d.error;
        }
        rows = all(&d);
        ASSERT_EQ((int)rows.size(), 3 * cycles);
        std::set<double> times;
        for (const kvdb_spot &s : rows) times.insert(s.t_utc);
        // 180 distinct times show that no duplicate makes up the count for a missing frame.
        EXPECT_EQ((int)times.size(), 3 * cycles);
        kvdb_close(&d);
    }
}

}  // namespace
