// Spot reporting from the station's database to a collector on 127.0.0.1:
// a stored spot arrives once; with the collector down for a while and the
// station restarted meanwhile, every spot arrives exactly once afterwards;
// the [report] settings are checked. Clocks are simulated, the database and
// the UDP traffic (loopback only) are real.
#include "station/kvreport.h"

#include "collector_parse.h"
#include "station/kvconf.h"
#include "station/kvdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// A collector bound to 127.0.0.1 in this process; closing it takes the port
// down (the network then answers "port unreachable").
struct local_collector {
    // -1 means closed; close_port() and drain() both test for it, so either may be called while
    // the collector is down.
    int fd = -1;
    int port = 0;
    // open() does not reset this, so the parser sees the datagrams before and after an outage as
    // one history.
    col_state st;
    std::vector<col_datagram> got;
    std::vector<std::string> errors;

    // With want_port 0 the kernel picks a free port, and getsockname() reads it back into `port`.
    // Passing that number again later brings the collector back where the reporter still sends.
    // The socket is non-blocking because drain() relies on recv() failing once the queue is empty.
    bool open(int want_port) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(want_port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return false;
        socklen_t sl = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl);
        port = ntohs(sa.sin_port);
        return true;
    }
    // Clearing fd makes a second call do nothing, which matters because the destructor calls this
    // again after a test has closed the port itself.
    void close_port() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Reads until recv() returns -1. The buffer is larger than the biggest UDP payload, so no
    // datagram is cut short, and an empty datagram (n = 0) still goes to the parser. A datagram
    // that fails to parse leaves its reason in `errors` and is not in `got`.
    void drain() {
        uint8_t buf[65536];
        ssize_t n;
        while (fd >= 0 && (n = recv(fd, buf, sizeof buf, 0)) >= 0) {
            col_datagram d;
            std::string why;
            if (col_parse(&st, buf, size_t(n), &d, &why) != 0) errors.push_back(why);
            else got.push_back(d);
        }
    }
    // Counts over all datagrams together, so a callsign sent in two different datagrams shows up
    // as 2.
    std::map<std::string, int> calls() const {
        std::map<std::string, int> m;
        for (const auto &d : got)
            for (const auto &s : d.spots) m[s.call]++;
        return m;
    }
    ~local_collector() { close_port(); }
};

struct temp_db {
    std::string dir, path;
    temp_db() {
        char tmpl[] = "/tmp/kvreport_test_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/spots.db";
    }
    // SQLite may leave -wal and -shm files beside the database. They have to go first, since
    // rmdir() removes only an empty directory.
    ~temp_db() {
        for (const char *ext : {"", "-wal", "-shm"}) unlink((path + ext).c_str());
        rmdir(dir.c_str());
    }
};

// The RF frequency is dial plus audio, 10138700 + 1500 = 10140200 Hz, which is the value the
// collector is expected to read back.
kvdb_spot decoded(const std::string &call, double t_utc) {
    kvdb_spot s;
    s.t_utc = t_utc;
    s.t_end_utc = t_utc + 30.6;
    s.dial_hz = 10138700;
    s.audio_hz = 1500;
    s.rf_hz = s.dial_hz + s.audio_hz;
    s.band = "30m";
    s.protocol = "OPERA";
    s.submode = "Op05";
    s.callsign = call;
    s.snr_db = -27;
    s.receiver = "PA3XYZ";
    return s;
}

// Opens its own read-only connection, so it sees what has been committed and not what the station
// or reporter holds in memory. It returns -1 when the open or the query fails, which matches no
// expected count.
int waiting_count(const std::string &path) {
    sqlite3 *db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM spots WHERE reported = 0", -1, &s, nullptr);
        if (s && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    // SQLite can hand out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close(db);
    return n;
}

struct report_fixture : ::testing::Test {
    temp_db tdb;
    kvdb station;  // the station's own connection, writing the cycles
    local_collector col;
    kvreport_settings set;
    // UTC at simulated second 0. run() derives both clocks from one t, so monotonic and UTC time
    // advance together.
    double utc0 = 1767225600.0;

    void SetUp() override {
        ASSERT_EQ(kvdb_open(&station, tdb.path.c_str(), true), 0) << station.error;
        ASSERT_TRUE(col.open(0));
        set.host = "127.0.0.1";
        // Must follow col.open(0), because the port number is not known before the bind.
        set.port = col.port;
        set.interval_s = 300;
        set.call = "PA3XYZ";
        set.locator = "JO22ab";
        set.software = "kavelstation test";
        set.antenna = "dipole";
        set.database = tdb.path;
    }
    void TearDown() override { kvdb_close(&station); }
    // Expects the store call to return the number of spots passed in. A failed ASSERT leaves only
    // this helper, and the calling test carries on.
    void store(std::vector<kvdb_spot> spots) {
        ASSERT_EQ(kvdb_store_cycle(&station, spots.data(), int(spots.size())), int(spots.size()))
            << station.error;
    }
    // Polls once a second of simulated time from `from` to `to`.
    void run(kvreport *r, double from, double to, std::vector<kvreport_step> *steps = nullptr) {
        // `to` is excluded, so back-to-back calls such as 0 to 60 and 60 to 120 poll no second
        // twice.
        for (double t = from; t < to; t += 1.0) {
            kvreport_step st;
            ASSERT_EQ(kvreport_poll(r, t, utc0 + t, &st), 0);
            // Polls that neither sent nor met a refusal are dropped, so `steps` holds just the
            // sending attempts.
            if (steps && (st.sent || st.refused)) steps->push_back(st);
            col.drain();
        }
    }
};

TEST_F(report_fixture, StoredSpotReachesTheCollectorOnce) {
    kvreport r;
    std::string why;
    // 42.0 is the phase: the first datagram is due 42 s into the run, which the export time
    // confirms below. 7 is the domain expected in the header.
    ASSERT_EQ(kvreport_open_at(&r, set, 0.0, 42.0, 7u, &why), 0) << why;
    store({decoded("G4ABC", utc0 - 40)});
    std::vector<kvreport_step> steps;
    // 1800 s spans six sending times at an interval of 300 s (42, 342, up to 1542), so a repeated
    // spot or an empty datagram would show as a second entry in col.got.
    run(&r, 0, 1800, &steps);
    kvreport_close(&r);
    // The message is evaluated only if the check fails, so errors[0] is not read from an empty
    // vector.
    EXPECT_TRUE(col.errors.empty()) << col.errors[0];
    ASSERT_EQ(col.got.size(), 1u);
    const col_datagram &d = col.got[0];
    EXPECT_EQ(d.domain, 7u);
    EXPECT_TRUE(d.templates);
    EXPECT_EQ(d.export_time, uint32_t(utc0 + 42));
    ASSERT_EQ(d.receivers.size(), 1u);
    EXPECT_EQ(d.receivers[0].call, "PA3XYZ");
    EXPECT_EQ(d.receivers[0].locator, "JO22ab");
    EXPECT_EQ(d.receivers[0].software, "kavelstation test");
    EXPECT_EQ(d.receivers[0].antenna, "dipole");
    ASSERT_EQ(d.spots.size(), 1u);
    EXPECT_EQ(d.spots[0].call, "G4ABC");
    EXPECT_EQ(d.spots[0].freq_hz, 10140200);
    EXPECT_EQ(d.spots[0].snr_db, -27);
    EXPECT_EQ(d.spots[0].mode, "OPERA");
    EXPECT_EQ(d.spots[0].time_utc, int64_t(utc0 - 40));
    EXPECT_EQ(waiting_count(tdb.path), 0);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].spots, 1);
    EXPECT_NE(steps[0].event.find("sent 1 spot"), std::string::npos) << steps[0].event;
}

TEST_F(report_fixture, CollectorDownAndStationRestartedEverySpotArrivesOnce) {
    std::string why;
    int port = col.port;
    std::vector<std::string> expect;
    // Stores n spots with callsigns numbered by the size of `expect`: K0AB, K1AB and so on. No
    // callsign repeats, so none can be folded into another spot or held back by the five-minute
    // rule, and one arrival per callsign means one per spot.
    auto cycle = [&](double t, int n) {
        std::vector<kvdb_spot> c;
        for (int k = 0; k < n; k++) {
            std::string call = "K" + std::to_string(expect.size()) + "AB";
            expect.push_back(call);
            // A spot starting at t - 31 and lasting 30.6 s has ended 0.4 s before t, like a decode
            // that has just finished.
            c.push_back(decoded(call, utc0 + t - 31));
        }
        store(c);
    };

    // First run: the collector is up for the first datagram.
    kvreport r;
    ASSERT_EQ(kvreport_open_at(&r, set, 0.0, 10.0, 1u, &why), 0) << why;
    cycle(0, 2);
    // The phase is 10 s, so both spots leave within this minute and do not count among those
    // waiting later.
    run(&r, 0, 60);
    ASSERT_EQ(col.got.size(), 1u);

    // The collector goes down; spots keep coming and wait.
    col.close_port();
    std::vector<kvreport_step> steps;
    for (int m = 1; m <= 12; m++) {
        cycle(m * 60.0, 1);
        run(&r, m * 60.0, m * 60.0 + 60, &steps);
    }
    // Twelve minutes at an interval of 300 s leave room for at least two attempts, which shows
    // that the reporter tries again after a refusal.
    ASSERT_GE(steps.size(), 2u);
    for (const kvreport_step &s : steps) EXPECT_EQ(s.refused, 1);
    EXPECT_NE(steps[0].event.find("refused"), std::string::npos) << steps[0].event;
    // One spot for each minute of the outage: a refused datagram must leave its spots unreported
    // in the database.
    EXPECT_EQ(waiting_count(tdb.path), 12);

    // The station stops and starts again (a new run) while the collector is
    // still down; more spots arrive.
    kvreport_close(&r);
    ASSERT_EQ(kvreport_open_at(&r, set, 1000.0, 20.0, 2u, &why), 0) << why;
    cycle(800, 3);
    run(&r, 1000, 1400);
    // The 12 spots from the first run plus the 3 new ones; the restart loses none and marks none.
    EXPECT_EQ(waiting_count(tdb.path), 15);

    // The collector comes back on its port.
    ASSERT_TRUE(col.open(port));
    for (int m = 0; m < 5; m++) {
        cycle(1400 + m * 60.0, 1);
        run(&r, 1400 + m * 60.0, 1460 + m * 60.0);
    }
    // No new spots here; the extra 1300 s give the reporter over four more intervals to empty the
    // backlog.
    run(&r, 1700, 3000);
    kvreport_close(&r);

    EXPECT_TRUE(col.errors.empty()) << col.errors[0];
    std::map<std::string, int> got = col.calls();
    // Has to come before the loop, because got[c] inserts a zero for a missing callsign and would
    // change the size. In total 2 + 12 + 3 + 5 = 22 callsigns are expected.
    EXPECT_EQ(got.size(), expect.size());
    for (const std::string &c : expect) EXPECT_EQ(got[c], 1) << c;
    EXPECT_EQ(waiting_count(tdb.path), 0);
    // The new run announces its templates again.
    ASSERT_GE(col.got.size(), 2u);
    EXPECT_EQ(col.got[1].domain, 2u);
    EXPECT_TRUE(col.got[1].templates);
    // The second run polled for 400 s with the collector down, yet its first datagram to arrive
    // still has sequence 0.
    EXPECT_EQ(col.got[1].sequence, 0u);
}

TEST_F(report_fixture, OneSourcePortForTheWholeRun) {
    std::string why;
    kvreport r;
    ASSERT_EQ(kvreport_open_at(&r, set, 0.0, 0.0, 3u, &why), 0) << why;
    std::vector<int> ports;
    for (int m = 0; m < 4; m++) {
        // A new callsign for each interval, so each one has something to send and the five-minute
        // rule delays nothing.
        store({decoded("G" + std::to_string(m) + "ABC", utc0 + m * 300.0)});
        for (double t = m * 300.0; t < m * 300.0 + 300; t += 1.0) {
            kvreport_step st;
            ASSERT_EQ(kvreport_poll(&r, t, utc0 + t, &st), 0);
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            // Reads the socket directly instead of through drain(), which does not keep the
            // sender's address. With nothing queued the call returns -1 at once.
            ssize_t n = recvfrom(col.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) ports.push_back(ntohs(from.sin_port));
        }
    }
    kvreport_close(&r);
    // One datagram per interval; without this count the comparison below could pass on too few
    // ports.
    ASSERT_EQ(ports.size(), 4u);
    for (int p : ports) EXPECT_EQ(p, ports[0]);
}

struct settings_case {
    const char *report;   // [report] lines
    const char *fault;    // part of the expected message, or null
};

TEST(ReportSettings, EachBadValueOneLine) {
    const settings_case cases[] = {
        {"host = 127.0.0.1\n", nullptr},
        {"host = collector.example.net\nport = 14739\nantenna = half-wave dipole\n", nullptr},
        {"host = 127.0.0.1\ninterval = 2\n", nullptr},
        {"host = ::1\ninterval = 2\n", nullptr},
        {"host = collector.example.net\ninterval = 60\n", "only for a collector on this machine"},
        {"host = 127.0.0.1\nport = 0\n", "not a UDP port"},
        {"host = 127.0.0.1\nport = 4739x\n", "not a UDP port"},
        {"host = 127.0.0.1\nport = 70000\n", "not a UDP port"},
        {"host = a b\n", "not a host name"},
        {"host = 127.0.0.1\ninterval = -5\n", "not a number of seconds"},
        {"host = 127.0.0.1\nmax_age = 0\n", "not a number of hours"},
        {"host = 127.0.0.1\ncolour = red\n", "unknown key"},
    };
    for (const settings_case &c : cases) {
        // Callsign and locator are valid in each case, so a fault can only come from the [report]
        // lines.
        std::string text = std::string("[station]\ncallsign = PA3XYZ\nlocator = JO22ab\n[report]\n") + c.report;
        kvconf conf;
        std::vector<std::string> errors;
        ASSERT_EQ(kvconf_parse("test.conf", text, {"report"}, &conf, &errors), 0)
            << (errors.empty() ? "" : errors[0]);
        kvreport_settings s;
        int rc = kvreport_settings_read(conf, &s, &errors);
        if (!c.fault) {
            EXPECT_EQ(rc, 0) << c.report << (errors.empty() ? "" : errors[0]);
            EXPECT_TRUE(kvreport_enabled(s));
            continue;
        }
        EXPECT_EQ(rc, -1) << c.report;
        // Exactly one message, so a bad value must not set off further errors.
        ASSERT_EQ(errors.size(), 1u) << c.report;
        EXPECT_NE(errors[0].find(c.fault), std::string::npos) << errors[0];
        // rfind() with position 0 can match only at the start, so this checks that the message
        // begins with the file name.
        EXPECT_EQ(errors[0].rfind("test.conf:", 0), 0u) << errors[0];
    }
}

TEST(ReportSettings, OffUntilCallsignAndLocatorAreSet) {
    // Neither value, only the callsign, only the locator. Reading still returns 0 for each: an
    // incomplete station is no error, it just leaves reporting off.
    const char *station[] = {"", "callsign = PA3XYZ\n", "locator = JO22ab\n"};
    for (const char *st : station) {
        std::string text = std::string("[station]\n") + st + "[report]\nhost = 127.0.0.1\n";
        kvconf conf;
        std::vector<std::string> errors;
        ASSERT_EQ(kvconf_parse("test.conf", text, {"report"}, &conf, &errors), 0)
            << (errors.empty() ? "" : errors[0]);
        kvreport_settings s;
        ASSERT_EQ(kvreport_settings_read(conf, &s, &errors), 0);
        EXPECT_FALSE(kvreport_enabled(s)) << st;
    }
    // The opposite case: the station is complete, but there is no [report] section and so no host.
    kvconf conf;
    std::vector<std::string> errors;
    ASSERT_EQ(kvconf_parse("test.conf", "[station]\ncallsign = PA3XYZ\nlocator = JO22ab\n", {"report"},
                           &conf, &errors), 0);
    kvreport_settings s;
    ASSERT_EQ(kvreport_settings_read(conf, &s, &errors), 0);
    EXPECT_FALSE(kvreport_enabled(s)) << "no collector host";
}

} // namespace
