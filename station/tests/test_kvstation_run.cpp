// kavelstation as a program, on a raw sample stream (no sound server
// needed): configuration errors stop it with one line before any audio
// opens; a stream of generated beacons ends in the database and comes back
// from `kavelstation spots` in each form and filter; killed with SIGKILL
// during its cycles and restarted on the same stream, it has lost no
// committed spot and stores none twice; SIGHUP rereads the configuration
// and SIGTERM stops it cleanly.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "station/tests/station_run.h"

namespace {

using namespace kvst_test;

const std::string STATION = KAVEL_STATION_BIN;

// The text ends inside [receive], so lines passed in extra need no section header of their own:
// "tol = 100\n" sets the tolerance of the receiver. The fixed stream_start dates the first sample,
// which makes spot times predictable: a frame 5 s into the stream is stored as
// 2026-12-21T00:00:05Z.
std::string stream_conf(const std::string &dir, const std::string &extra = "") {
    return "[station]\ncallsign = K9XYZ\nlocator = EN52\ndatabase = " + dir +
           "/spots.db\n[receive]\ninput = stdin\nstream_rate = 12000\n"
           "stream_start = 2026-12-21T00:00:00Z\nprotocols = all\ndial = 10138700\nband = 30m\n"
           "cycle = 15\n" +
           extra;
}

// Every spot line of `kavelstation spots -d DB` in CSV, as callsign -> count.
std::map<std::string, int> stored(const std::string &db, std::string *csv = nullptr) {
    std::string out, err;
    const int rc = run({STATION, "spots", "-d", db, "--format", "csv"}, &out, &err);
    EXPECT_EQ(rc, 0) << err;
    std::map<std::string, int> n;
    std::vector<std::string> l = lines(out);
    // Row 0 is the CSV header.
    for (size_t i = 1; i < l.size(); i++) {
        // id,time_utc,t_utc,t_end_utc,rf_hz,audio_hz,dial_hz,band,protocol,submode,callsign,...
        const std::vector<std::string> f = fields(l[i]);
        // The key joins the callsign and time_utc, as in K1ABC@2026-12-21T00:00:05Z, so a frame
        // stored twice shows up as a count of 2 and not as a second key. Rows too short to hold a
        // callsign are left out of the count.
        if (f.size() > 10) n[f[10] + "@" + f[1]]++;
    }
    if (csv) *csv = out;
    return n;
}

TEST(StationConfig, EachErrorOneLineAndExit2BeforeAudio) {
    const std::string dir = scratch("conf");
    // says is a fragment that must occur in the single error line. In the last case a period of
    // 0.5 min gives a slot of 30 s, just under the 30.6 s frame.
    struct Case {
        const char *name;
        std::string text;
        const char *says;
    } cases[] = {
        {"unknown key", "[receive]\nfrequency = 1500\n", "[receive] unknown key 'frequency'"},
        {"bad callsign", "[station]\ncallsign = 1234567\n", "[station] callsign = '1234567'"},
        {"unknown device", "[receive]\ndevice = No Such Card 9\n",
         "[receive] device 'No Such Card 9': no such input device"},
        {"unknown output device",
         "[receive]\ninput = none\n[transmit]\ndevice = Nowhere\n[beacon]\ncallsign = K1ABC\n",
         "[transmit] device 'Nowhere': no such output device"},
        {"slot shorter than its frame", "[beacon]\ncallsign = K1ABC\nperiod = 0.5\n",
         "[beacon] period: a slot of 0.5 min is shorter than its 30.6 s frame"},
    };
    for (const Case &c : cases) {
        const std::string conf = dir + "/bad.conf";
        ASSERT_TRUE(write_file(conf, c.text + "[station]\n" == "" ? "" : c.text));
        std::string out, err;
        // A sound server that does not exist: nothing can be opened by mistake.
        setenv("JACK_DEFAULT_SERVER", "kavel-none", 1);
        // Both variables are set in the test process itself and stay set after this test.
        setenv("JACK_NO_START_SERVER", "1", 1);
        const int rc = run({STATION, "-c", conf}, &out, &err);
        EXPECT_EQ(rc, 2) << c.name << ": " << err;
        const std::vector<std::string> l = lines(err);
        // Stops here on any other count, because l[0] is read next.
        ASSERT_EQ(l.size(), 1u) << c.name << ":\n" << err;
        EXPECT_EQ(l[0].rfind("kavelstation: " + conf, 0), 0u) << l[0];
        EXPECT_NE(l[0].find(c.says), std::string::npos) << l[0];
        EXPECT_EQ(out, "");
    }
    // The database is not created by a refused start.
    struct stat st;
    // None of the cases sets a database path, so the name looked for is a relative one in the
    // directory the test runs in.
    EXPECT_NE(stat("kavelstation.db", &st), 0);
}

TEST(StationStream, SpotsStoredAndQueried) {
    const std::string dir = scratch("stream");
    const std::string raw = dir + "/in.raw";
    // Each beacon reads kind:call@start@audio@SNR, with the start in seconds from the beginning of
    // the stream. The first frame runs from 5 s to about 35.6 s, so it is over before the second
    // starts at 40 s.
    ASSERT_TRUE(sim_raw(dir,
                        "-n 100 -s 3 -b opera:K1ABC@5@1500@-18 -b kvs:W1AW@40@1450@-18 "
                        "-b kvl:G4XYZ:IO91@55@1600@-18",
                        raw));
    ASSERT_TRUE(write_file(dir + "/s.conf", stream_conf(dir)));
    std::string out, err;
    ASSERT_EQ(run({STATION, "-c", dir + "/s.conf"}, &out, &err, raw), 0) << err;
    EXPECT_NE(err.find("input: end of stream after 100.0 s of audio"), std::string::npos) << err;
    EXPECT_NE(err.find("stopped: 3 spot(s) stored"), std::string::npos) << err;

    std::string csv;
    const std::map<std::string, int> n = stored(dir + "/spots.db", &csv);
    const std::map<std::string, int> want = {{"K1ABC@2026-12-21T00:00:05Z", 1},
                                             {"W1AW@2026-12-21T00:00:40Z", 1},
                                             {"G4XYZ@2026-12-21T00:00:55Z", 1}};
    // The maps are compared whole, so a false decode or a duplicate fails the test just as a
    // missing spot does.
    EXPECT_EQ(n, want) << csv;
    EXPECT_NE(csv.find(",KAVEL L,Op05,G4XYZ,IO91,"), std::string::npos) << csv;
    // RF = dial + audio.
    const std::vector<std::string> rows = lines(csv);
    for (size_t i = 1; i < rows.size(); i++) {
        // Columns 4, 5 and 6 are rf_hz, audio_hz and dial_hz. With a dial of 10138700 and audio at
        // 1500 the RF must be 10140200, within 0.1 Hz.
        const std::vector<std::string> f = fields(rows[i]);
        ASSERT_GE(f.size(), 7u);
        EXPECT_NEAR(std::atof(f[4].c_str()), std::atof(f[6].c_str()) + std::atof(f[5].c_str()), 0.1)
            << rows[i];
    }

    // The order of calls matters. Without a limit the spots come oldest first, while --limit 2
    // gives the two newest, newest first. Lower case matches a callsign too, and 1797811230 is
    // 00:00:30 on the day of the stream in Unix seconds, which leaves out K1ABC at 00:00:05.
    struct Query {
        std::vector<std::string> args;
        std::vector<std::string> calls;  // in the order printed
    } queries[] = {
        {{}, {"K1ABC", "W1AW", "G4XYZ"}},
        {{"--call", "w1aw"}, {"W1AW"}},
        {{"--protocol", "kavel-l"}, {"G4XYZ"}},
        {{"--from", "2026-12-21T00:00:30Z", "--to", "2026-12-21T00:00:50"}, {"W1AW"}},
        {{"--from", "1797811230"}, {"W1AW", "G4XYZ"}},
        {{"--limit", "2"}, {"G4XYZ", "W1AW"}},
        {{"--from", "2026-12-22"}, {}},
    };
    for (const Query &q : queries) {
        std::vector<std::string> args = {STATION, "spots", "-c", dir + "/s.conf"};
        args.insert(args.end(), q.args.begin(), q.args.end());
        ASSERT_EQ(run(args, &out, &err), 0) << err;
        std::vector<std::string> calls;
        for (const std::string &l : lines(out)) {
            // TIME SNR AUDIO RF PROTOCOL SUBMODE CALL ...: the callsign is the
            // field after the sub-mode.
            const size_t op = l.find(" Op05 ");
            // " Op05 " is 6 characters long, so the callsign starts at op + 6 and runs to the next
            // space. If no space follows, the length becomes huge and substr cuts it at the end of
            // the line.
            if (op != std::string::npos) calls.push_back(l.substr(op + 6, l.find(' ', op + 6) - op - 6));
        }
        EXPECT_EQ(calls, q.calls) << q.args.size() << "\n" << out;
    }
    ASSERT_EQ(run({STATION, "spots", "-d", dir + "/spots.db", "--format", "json", "--call", "G4XYZ"},
                  &out, &err),
              0);
    // JSON output puts one object on a line, so one matching spot means one line.
    EXPECT_EQ(lines(out).size(), 1u);
    EXPECT_NE(out.find("\"callsign\":\"G4XYZ\",\"locator\":\"IO91\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"time_utc\":\"2026-12-21T00:00:55Z\""), std::string::npos) << out;

    // Bad query values: one line, exit 2; a missing database: exit 1.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"--from", "soon"}, {"--protocol", "wspr"}, {"--format", "xml"},
          {"--limit", "0"}, {"--bogus", "1"}, {"--call"}}) {
        std::vector<std::string> args = {STATION, "spots", "-d", dir + "/spots.db"};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(run(args, &out, &err), 2) << bad[0];
        EXPECT_EQ(err.rfind("kavelstation: ", 0), 0u) << err;
    }
    EXPECT_EQ(run({STATION, "spots", "-d", dir + "/none.db"}, &out, &err), 1);
}

// A WAV stream brings its own rate (48000 Hz here, captured into the
// 12000 Hz ring); a stream that is not of the configured format stops the
// station with one line.
TEST(StationStream, WavStreamWithItsHeader) {
    const std::string dir = scratch("wav");
    const std::string wav = dir + "/in.wav";
    ASSERT_EQ(std::system((std::string(KAVEL_SIM_BIN) + " -r 48000 -n 50 -s 4 -b opera:K1ABC@5@1500@-15 '" +
                           wav + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    std::string conf = stream_conf(dir);
    // 19 is the length of "stream_rate = 12000". Should that text change in stream_conf, find
    // returns npos and replace throws, so the test cannot go on with an unedited configuration.
    // The same holds for the other replace calls on a configuration.
    conf.replace(conf.find("stream_rate = 12000"), 19, "stream_format = wav");
    ASSERT_TRUE(write_file(dir + "/w.conf", conf));
    std::string out, err;
    ASSERT_EQ(run({STATION, "-c", dir + "/w.conf"}, &out, &err, wav), 0) << err;
    EXPECT_NE(err.find("end of stream after 50.0 s of audio"), std::string::npos) << err;
    const std::map<std::string, int> want = {{"K1ABC@2026-12-21T00:00:05Z", 1}};
    EXPECT_EQ(stored(dir + "/spots.db"), want);

    ASSERT_TRUE(write_file(dir + "/junk", std::string(1000, 'x')));
    // The configuration is valid here and the input is at fault, hence exit status 1 and not the 2
    // of a configuration error.
    EXPECT_EQ(run({STATION, "-c", dir + "/w.conf"}, &out, &err, dir + "/junk"), 1);
    const std::vector<std::string> l = lines(err);
    ASSERT_GE(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("wav_read: ", 0), 0u) << err;
}

// Killed with SIGKILL during its cycles, at a random spot of a random
// cycle, then started again on the whole stream: each frame once.
TEST(StationCrash, KilledAndRestartedLosesNoneStoresNoneTwice) {
    const std::string dir = scratch("crash");
    const std::string raw = dir + "/in.raw";
    std::string beacons;
    std::set<std::string> want;
    const char *calls[] = {"K1ABC", "W1AW", "G4XYZ", "DL1ABC", "F5XYZ", "JA1ABC", "VK2XYZ", "W9ABC"};
    for (int i = 0; i < 8; i++) {
        // Starts are 35 s apart, more than the 30.6 s of an Op05 OPERA frame. The last one starts
        // at 4 + 35 * 7 = 249 s, which leaves 41 s of the 290 s stream for it. For i = 2, t is 74
        // and the expected time 00:01:14.
        const int t = 4 + 35 * i;
        beacons += std::string(" -b ") + (i % 2 ? "kvs:" : "opera:") + calls[i] + "@" +
                   std::to_string(t) + "@" + std::to_string(1400 + 25 * i) + "@-15";
        char when[32];
        std::snprintf(when, sizeof when, "2026-12-21T00:%02d:%02dZ", t / 60, t % 60);
        want.insert(std::string(calls[i]) + "@" + when);
    }
    ASSERT_TRUE(sim_raw(dir, "-n 290 -s 5" + beacons, raw));
    std::string conf = stream_conf(dir);
    conf.replace(conf.find("protocols = all"), 15, "protocols = opera, kavel-s");
    ASSERT_TRUE(write_file(dir + "/s.conf", conf));

    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    // The seed is printed with any failure, so the same kill points can be drawn again; the timing
    // of the processes still varies.
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 3; round++) {
        // SQLite keeps recent commits in the -wal file beside the database. All three files go
        // together, so that nothing from the round before reaches this one.
        unlink((dir + "/spots.db").c_str());
        unlink((dir + "/spots.db-wal").c_str());
        unlink((dir + "/spots.db-shm").c_str());
        // At most 6 of the 8 spots are waited for, which aims the kill at a station that still has
        // frames to decode.
        const int kill_after = std::uniform_int_distribution<int>(1, 6)(rng);
        Proc p;
        ASSERT_TRUE(p.start({STATION, "-c", dir + "/s.conf"}, raw));
        std::vector<std::string> logged;  // spots the station has reported committed
        std::string l;
        while ((int)logged.size() < kill_after && p.line(&l, 60.0))
            if (l.find(" spot ") != std::string::npos) logged.push_back(l);
        // The loop also ends when no further line comes, and then too few spots were seen for the
        // round to mean anything.
        ASSERT_EQ((int)logged.size(), kill_after);
        sleep_s(std::uniform_real_distribution<double>(0.0, 0.3)(rng));  // into a later cycle
        p.signal(SIGKILL);
        ASSERT_EQ(p.wait(10.0), 128 + SIGKILL);
        // Lines printed between the last one read and the kill count as well: a spot reported
        // there must also be in the database.
        for (const std::string &x : lines(p.rest()))
            if (x.find(" spot ") != std::string::npos) logged.push_back(x);

        // Read before the restart, while the database is as the kill left it. Afterwards the
        // second run could have stored a lost spot again and hidden the loss.
        const std::map<std::string, int> before = stored(dir + "/spots.db");
        for (const std::string &x : logged) {
            // "... spot 2026-12-21T00:00:04Z OPERA Op05 K1ABC ..."
            const size_t at = x.find(" spot ") + 6;
            // A time such as 2026-12-21T00:00:04Z is 20 characters long. Together with the
            // callsign it forms the same key that stored() builds.
            const std::string when = x.substr(at, 20);
            const size_t c = x.find(" Op05 ", at) + 6;
            const std::string key = x.substr(c, x.find(' ', c) - c) + "@" + when;
            EXPECT_EQ(before.count(key), 1u) << "committed and lost: " << key;
        }
        for (const auto &kv : before) EXPECT_EQ(kv.second, 1) << kv.first;

        std::string out, err;
        // The second run gets the stream from its beginning, so it meets the frames already stored
        // once more and must not add them again.
        ASSERT_EQ(run({STATION, "-c", dir + "/s.conf"}, &out, &err, raw), 0) << err;
        const std::map<std::string, int> after = stored(dir + "/spots.db");
        std::set<std::string> keys;
        for (const auto &kv : after) {
            EXPECT_EQ(kv.second, 1) << "stored twice: " << kv.first;
            keys.insert(kv.first);
        }
        // The counts above catch duplicates; this comparison catches frames missing after the
        // restart and spots that were never sent.
        EXPECT_EQ(keys, want) << "round " << round;
    }
}

TEST(StationSignals, HupRereadsTermStops) {
    const std::string dir = scratch("signals");
    const std::string fifo = dir + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string conf = dir + "/s.conf";
    ASSERT_TRUE(write_file(conf, stream_conf(dir)));
    Proc p;
    // Opening a FIFO for writing blocks until a reader has it open, so the station has to be
    // started first. The other way round the test would hang in open().
    ASSERT_TRUE(p.start({STATION, "-c", conf}, fifo));
    // The writer end keeps the stream open without data.
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_TRUE(p.wait_for("started: stream on standard input", 10.0));

    // Three reloads follow: a good change, a value that does not parse, and a valid change that a
    // running station does not take over. Each waits for its log line before the file is written
    // again, otherwise a signal could be answered with the next version of the file.
    ASSERT_TRUE(write_file(conf, stream_conf(dir, "tol = 100\n")));
    p.signal(SIGHUP);
    ASSERT_TRUE(p.wait_for("config: reloaded", 10.0));
    ASSERT_TRUE(write_file(conf, stream_conf(dir, "tol = lots\n")));
    p.signal(SIGHUP);
    std::vector<std::string> seen;
    ASSERT_TRUE(p.wait_for("the running configuration stays", 10.0, &seen));
    bool named = false;
    // The line naming the bad value comes before the one waited for, so it is looked for among the
    // lines collected on the way.
    for (const std::string &l : seen) named |= l.find("[receive] tol = 'lots'") != std::string::npos;
    EXPECT_TRUE(named);
    std::string other = stream_conf(dir);
    other.replace(other.find("stream_rate = 12000"), 19, "stream_rate = 48000");
    ASSERT_TRUE(write_file(conf, other));
    p.signal(SIGHUP);
    ASSERT_TRUE(p.wait_for("needs a restart", 10.0));

    // The writer end is still open, so the station stops because of the signal and not because its
    // stream has ended.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10.0), 0);
    // No sample was ever written to the FIFO, hence 0 spots.
    EXPECT_NE(p.rest().find("stopped: 0 spot(s) stored"), std::string::npos);
    close(w);
}

}  // namespace
