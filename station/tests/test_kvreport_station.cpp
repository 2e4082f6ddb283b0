// Spot reporting by the running station (raw sample stream on standard
// input, collector program on 127.0.0.1): with the collector down the spots
// wait in the database through a restart of the station; once the collector
// is up every spot arrives exactly once, and a further restart sends nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <string>

#include "station/tests/station_run.h"

namespace {

using namespace kvst_test;

const std::string STATION = KAVEL_STATION_BIN;

// A UDP port of 127.0.0.1 that nothing listens on (a collector that is down).
int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// Spots of the database by their `reported` value.
int count_reported(const std::string &db, int value) {
    sqlite3 *h = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(h, "SELECT count(*) FROM spots WHERE reported = ?1", -1, &s, nullptr);
        sqlite3_bind_int(s, 1, value);
        if (s && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return n;
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

struct station_runs {
    std::string dir = scratch("report");
    int port = free_udp_port();

    std::string conf() const {
        return "[station]\ncallsign = PA3XYZ\nlocator = JO22ab\ndatabase = " + dir +
               "/spots.db\n[receive]\ninput = stdin\nstream_rate = 12000\nstream_start = now\n"
               "protocols = opera\nsubmodes = Op05\nfreq = 1500\ntol = 200\ndial = 10138700\n"
               "cycle = 15\n[report]\nhost = 127.0.0.1\nport = " +
               std::to_string(port) + "\ninterval = 2\n";
    }
    // Feeds `raw` and then holds the stream open `hold_s` seconds, so that
    // the reporter has its turns; the station stops at the end of the stream.
    // Returns its log.
    std::string run(const std::string &raw, double hold_s, const std::string &wait_text = "",
                    bool hup = false) {
        const std::string fifo = dir + "/in.fifo";
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) return "mkfifo failed";
        std::string feed = "(cat '" + raw + "'; sleep " + std::to_string(hold_s) + ") > '" + fifo + "' &";
        if (std::system(feed.c_str()) != 0) return "feed failed";
        Proc p;
        if (!p.start({STATION, "-c", dir + "/st.conf"}, fifo)) return "start failed";
        std::vector<std::string> seen;
        if (!wait_text.empty()) p.wait_for(wait_text, hold_s + 60.0, &seen);
        if (hup) {
            p.signal(SIGHUP);
            p.wait_for("config: reloaded", 10.0, &seen);
        }
        const int rc = p.wait(hold_s + 60.0);
        std::string log;
        for (const std::string &l : seen) log += l + "\n";
        log += p.rest();
        return "exit " + std::to_string(rc) + "\n" + log;
    }
};

TEST(ReportStation, CollectorDownThroughARestartThenEverySpotOnce) {
    station_runs s;
    ASSERT_GT(s.port, 0);
    ASSERT_TRUE(write_file(s.dir + "/st.conf", s.conf()));
    const std::string db = s.dir + "/spots.db";
    ASSERT_TRUE(sim_raw(s.dir, "-b opera:G4ABC@5@1450@-16 -b opera:K1ABC@40@1550@-16 -n 80 -s 11",
                        s.dir + "/one.raw"));
    ASSERT_TRUE(sim_raw(s.dir, "-b opera:DL1XYZ@5@1500@-16 -n 45 -s 12", s.dir + "/two.raw"));
    ASSERT_TRUE(sim_raw(s.dir, "-n 20 -s 13", s.dir + "/noise.raw"));

    // The collector is down: the station's datagram is refused, the spots wait.
    std::string log = s.run(s.dir + "/one.raw", 4.0, "refused a datagram");
    ASSERT_NE(log.find("exit 0"), std::string::npos) << log;
    EXPECT_NE(log.find("refused a datagram"), std::string::npos) << log;
    ASSERT_EQ(count_reported(db, 0), 2) << log;

    // Restarted with the collector still down: a new spot joins them.
    log = s.run(s.dir + "/two.raw", 4.0, "refused a datagram");
    ASSERT_NE(log.find("exit 0"), std::string::npos) << log;
    ASSERT_EQ(count_reported(db, 0), 3) << log;

    // The collector comes up; the station restarts and sends what waits.
    Proc col;
    ASSERT_TRUE(col.start({KAVEL_COLLECTOR_BIN, "-p", std::to_string(s.port), "-t", "120"}, "/dev/null",
                          s.dir + "/col.txt"));
    sleep_s(0.3);
    log = s.run(s.dir + "/noise.raw", 6.0, "report: sent 3 spot(s)");
    ASSERT_NE(log.find("exit 0"), std::string::npos) << log;
    EXPECT_NE(log.find("report: sent 3 spot(s) to 127.0.0.1:" + std::to_string(s.port) + " with templates"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_reported(db, 0), 0);
    EXPECT_EQ(count_reported(db, 1), 3);

    // Once more: nothing waits, nothing is sent; a SIGHUP with the same
    // settings keeps the reporter's run (its timers and templates).
    log = s.run(s.dir + "/noise.raw", 4.0, "started:", true);
    EXPECT_EQ(log.find("report: sent"), std::string::npos) << log;
    EXPECT_NE(log.find("config: reloaded"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "report: spots of PA3XYZ JO22ab"), 1) << log;
    col.signal(SIGTERM);
    EXPECT_EQ(col.wait(10.0), 0);

    const std::string got = read_file(s.dir + "/col.txt");
    for (const char *call : {"G4ABC", "K1ABC", "DL1XYZ"})
        EXPECT_EQ(count_of(got, std::string("spot call=") + call + " freq="), 1) << call << "\n" << got;
    EXPECT_EQ(count_of(got, "spot call="), 3) << got;
    EXPECT_EQ(count_of(got, "datagram "), 1) << got;
    EXPECT_EQ(count_of(got, "error"), 0) << got;
    EXPECT_NE(got.find("spot call=G4ABC freq=10140150 "), std::string::npos) << got;
    EXPECT_NE(got.find("mode=OPERA"), std::string::npos) << got;
}

}  // namespace
