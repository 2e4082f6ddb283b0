// End-to-end tests of kaveld's outputs on kavelsim recordings: JSON lines and
// CSV rows read back by Python's parsers carry the spots of the plain lines;
// a batch of WSJT-X-style names gets the dates and times of its recordings;
// runs appending to one log at once leave whole lines; quiet runs and write
// errors.
#include "cli/tests/e2e_support.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

class Output : public E2E {
protected:
    // Runs a shell command line; standard output and error are kept apart.
    Ran sh(const std::string &cmd) {
        Ran r;
        const std::string out = path("sh.out"), err = path("sh.err");
        const std::string full = cmd + " >" + out + " 2>" + err;
        const int st = std::system(full.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }
    std::string kaveld() const { return std::string(KAVEL_BIN_DIR) + "/kaveld"; }
    // A 44 s, 8 kHz recording with an OPERA, a KAVEL S and a KAVEL L frame.
    void three_beacons(const std::string &file) {
        simulate("-n 44 -r 8000 -s 7 -b opera:K1ABC@1.5@1500@-12 -b kvs:G4XYZ@2@1350@-12 "
                 "-b kvl:DL1AA:JO62QM@2.5@1650@-12",
                 file);
    }
};

// Python's json module reads every line; the fields of each object, and the
// rows that the csv module reads, are the spots of the plain lines.
TEST_F(Output, JsonAndCsvReadBackEqualPlainLines) {
    if (std::system("python3 -c 'import json, csv' 2>/dev/null") != 0)
        GTEST_SKIP() << "no python3";
    const std::string rec = path("beacons.wav");
    three_beacons(rec);
    const std::string opts = " -T 201221_001530 --dial 10138700 " + rec;
    const Ran plain = sh(kaveld() + opts);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Ran json = sh(kaveld() + " --format json" + opts);
    ASSERT_EQ(json.status, 0) << json.err;
    const Ran csv = sh(kaveld() + " --format=csv" + opts);
    ASSERT_EQ(csv.status, 0) << csv.err;

    // Each parsed spot as one line of words: time, snr, dt, df, protocol,
    // submode, call, locator or '-', deep, utc, rf, drift, confidence.
    const std::string script = path("read.py");
    std::ofstream(script) << R"(import csv, json, sys
def show(s):
    n = lambda k: repr(float(s[k]))
    print(s['time'], n('snr'), n('dt'), n('df'), s['protocol'], s['submode'], s['call'],
          s['locator'] or '-', str(s['deep']).lower(), s['utc'], n('rf'), n('drift'),
          n('confidence'))
if sys.argv[1] == 'json':
    for line in open(sys.argv[2]):
        s = json.loads(line)
        assert isinstance(s, dict) and isinstance(s['snr'], float)
        show(s)
else:
    rows = list(csv.DictReader(open(sys.argv[2], newline='')))
    for s in rows:
        s['deep'] = s['deep'] == '1'
        show(s)
)";
    std::ofstream(path("spots.json")) << json.out;
    std::ofstream(path("spots.csv")) << csv.out;
    const Ran pj = sh("python3 " + script + " json " + path("spots.json"));
    ASSERT_EQ(pj.status, 0) << pj.err << json.out;
    const Ran pc = sh("python3 " + script + " csv " + path("spots.csv"));
    ASSERT_EQ(pc.status, 0) << pc.err << csv.out;
    EXPECT_EQ(pj.out, pc.out) << "JSON and CSV disagree";

    const std::vector<std::string> lines = split_lines(plain.out), parsed = split_lines(pj.out);
    ASSERT_EQ(lines.size(), 3u) << plain.out;
    ASSERT_EQ(parsed.size(), lines.size()) << pj.out;
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i] + "\n" + parsed[i]);
        std::istringstream p(lines[i]), j(parsed[i]);
        std::string pt, pproto, psub, colon, pcall, ploc = "-", extra;
        double psnr, pdt, pdf;
        ASSERT_TRUE(p >> pt >> psnr >> pdt >> pdf >> pproto >> psub >> colon >> pcall);
        bool pdeep = false;
        while (p >> extra) {
            if (extra == "*") pdeep = true;
            else ploc = extra;
        }
        std::string jt, jproto, jsub, jcall, jloc, jdeep, jutc;
        double jsnr, jdt, jdf, jrf, jdrift, jconf;
        ASSERT_TRUE(j >> jt >> jsnr >> jdt >> jdf >> jproto >> jsub >> jcall >> jloc >> jdeep >>
                    jutc >> jrf >> jdrift >> jconf);
        EXPECT_EQ(jt, pt);
        EXPECT_EQ(jproto, pproto);
        EXPECT_EQ(jsub, psub);
        EXPECT_EQ(jcall, pcall);
        EXPECT_EQ(jloc, ploc);
        EXPECT_EQ(jdeep, pdeep ? "true" : "false");
        EXPECT_NEAR(jsnr, psnr, 0.5 + 1e-6);
        EXPECT_NEAR(jdt, pdt, 0.05 + 1e-6);
        EXPECT_NEAR(jdf, pdf, 0.5 + 1e-6);
        EXPECT_NEAR(jrf, 10138700.0 + jdf, 0.011);
        EXPECT_GT(jconf, 0.0);
        // 00:15:30 plus the frame start, to the second.
        const int sec = 30 + static_cast<int>(std::floor(jdt));
        char want[32];
        std::snprintf(want, sizeof want, "2020-12-21T00:%02d:%02dZ", 15 + sec / 60, sec % 60);
        EXPECT_EQ(jutc, want);
        EXPECT_EQ(pt, std::string(want).substr(11, 2) + std::string(want).substr(14, 2) +
                          std::string(want).substr(17, 2));
    }
    EXPECT_EQ(split_lines(csv.out)[0],
              "utc,time,file,protocol,submode,call,locator,snr,dt,df,rf,drift,deep,confidence");
}

// Recordings named as WSJT-X saves them get their own dates and times, also
// across midnight; a name without a time falls back to the run's clock, with
// a warning; the exit status is 0 since some recording gave a spot.
TEST_F(Output, BatchOfWsjtxNames) {
    if (std::system("python3 -c 'import json' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
    struct rec {
        std::string name;
        double start;  // frame start in the recording
        const char *utc;
    };
    const std::vector<rec> recs = {
        {"201221_001500.wav", 2.0, "2020-12-21T00:15:02Z"},
        {"201231_2359.wav", 3.0, "2020-12-31T23:59:03Z"},
        {"241231_235958.wav", 2.5, "2025-01-01T00:00:00Z"},
    };
    std::string files;
    for (const rec &r : recs) {
        simulate("-n 34 -r 8000 -s 3 -b opera:K1ABC@" + fmt("%.2f", r.start) + "@1500@-10",
                 path(r.name));
        files += " " + path(r.name);
    }
    const std::string other = path("beacon.wav");
    simulate("-n 34 -r 8000 -s 3 -b opera:K1ABC@2@1500@-10", other);
    files += " " + path("missing_240101_0000.wav") + " " + other;
    const Ran r = sh(kaveld() + " -p opera -t 20 --name-time --format json" + files);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string script = path("utc.py");
    std::ofstream(script) << "import json, sys\n"
                             "for line in open(sys.argv[1]):\n"
                             "    s = json.loads(line)\n"
                             "    print(s['file'].split('/')[-1], s['utc'], s['time'])\n";
    std::ofstream(path("b.json")) << r.out;
    const Ran p = sh("python3 " + script + " " + path("b.json"));
    ASSERT_EQ(p.status, 0) << p.err << r.out;
    const std::vector<std::string> got = split_lines(p.out);
    ASSERT_EQ(got.size(), 4u) << r.out;
    for (size_t i = 0; i < recs.size(); i++) {
        const std::string utc = recs[i].utc;
        EXPECT_EQ(got[i], recs[i].name + " " + utc + " " + utc.substr(11, 2) + utc.substr(14, 2) +
                              utc.substr(17, 2));
    }
    EXPECT_EQ(got[3].rfind("beacon.wav 20", 0), 0u) << got[3];
    // Errors and warnings of the run are JSON objects too, one a line.
    const std::vector<std::string> err = split_lines(r.err);
    ASSERT_EQ(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0], "{\"error\":\"wav_read: cannot open '" + path("missing_240101_0000.wav") +
                          "'\",\"file\":\"" + path("missing_240101_0000.wav") + "\"}");
    EXPECT_EQ(err[1], "{\"error\":\"kaveld: failed to read '" + path("missing_240101_0000.wav") +
                          "'\",\"file\":\"" + path("missing_240101_0000.wav") + "\"}");
    EXPECT_EQ(err[2], "{\"warning\":\"kaveld: no date and time in the name of '" + other +
                          "' (YYMMDD_HHMMSS)\",\"file\":\"" + other + "\"}");

    // Plain lines: the time of each spot, without a date.
    const Ran plain = sh(kaveld() + " -p opera -t 20 --name-time " + path(recs[1].name) + " " +
                         path(recs[2].name));
    EXPECT_EQ(plain.status, 0);
    const std::vector<std::string> pl = split_lines(plain.out);
    ASSERT_EQ(pl.size(), 2u) << plain.out;
    EXPECT_EQ(pl[0].substr(0, 7), "235903 ");
    EXPECT_EQ(pl[1].substr(0, 7), "000000 ");
    // Without --name-time the names mean nothing.
    const Ran off = sh(kaveld() + " -p opera -t 20 -T 121212 --format json " + path(recs[0].name));
    EXPECT_NE(off.out.find("\"utc\":null,\"time\":\"121212\""), std::string::npos) << off.out;
}

// A batch in which no recording gives a spot exits 1; -q keeps standard error
// free of the no-spot messages but not of real failures.
TEST_F(Output, BatchStatusAndQuiet) {
    const std::string noise = path("noise.wav");
    simulate("-n 34 -r 8000 -s 5", noise);
    const std::string missing = path("missing.wav");
    Ran r = sh(kaveld() + " -p opera -t 20 " + noise + " " + noise);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(split_lines(r.err).size(), 2u) << r.err;
    r = sh(kaveld() + " -q -p opera -t 20 " + noise + " " + noise);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    r = sh(kaveld() + " --quiet -p opera -t 20 " + noise + " " + missing);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kaveld: failed to read '" + missing + "'\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no OPERA/KAVEL spot"), std::string::npos) << r.err;
    // -S below 1 leaves the wideband scan no frequency to decode.
    const std::string rec = path("one.wav");
    simulate("-n 34 -r 8000 -s 5 -b opera:K1ABC@2@1500@-5", rec);
    r = sh(kaveld() + " -p opera -t 2000 -S 0 " + rec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kaveld: no OPERA/KAVEL spot found (Op0.5, carrier 1500 +/- 2000 Hz)\n");
    r = sh(kaveld() + " -p opera -t 2000 -S 1 " + rec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" OPERA 05 : K1ABC"), std::string::npos) << r.out;
}

// Spots that cannot be written are a failure, not a success.
TEST_F(Output, WriteErrorOnStandardOutput) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string rec = path("one.wav");
    simulate("-n 34 -r 8000 -s 5 -b opera:K1ABC@2@1500@-5", rec);
    for (const char *form : {"plain", "json", "csv"}) {
        SCOPED_TRACE(form);
        const std::string err = path("full.err");
        const std::string cmd = kaveld() + " -p opera -t 20 --format " + form + " " + rec +
                                " >/dev/full 2>" + err;
        const int st = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1);
        const std::string e = read_file(err);
        EXPECT_NE(e.find("kaveld: cannot write spots: No space left on device"), std::string::npos)
            << e;
    }
}

// Several runs appending to one log at once: every line is whole, and every
// spot of every run is there.
TEST_F(Output, ConcurrentAppendersWriteWholeLines) {
    // A long recording name makes every line long, so that torn writes would show.
    const std::string rec = path(std::string(180, 'r') + ".wav");
    simulate("-n 34 -r 8000 -s 7 -b opera:K1ABC@1.5@1450@-12 -b opera:G4XYZ@3@1550@-12", rec);
    const std::string log = path("all.log");
    const int runs = 4, copies = KAVEL_E2E_LIGHT ? 6 : 25;
    std::vector<std::string> args = {"kaveld", "-p", "opera", "-T", "201221_001530", "--log", log};
    for (int i = 0; i < copies; i++) args.push_back(rec);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<pid_t> pids;
    const std::string bin = kaveld();
    for (int i = 0; i < runs; i++) {
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
        pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    for (pid_t pid : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const std::string text = read_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = split_lines(text);
    EXPECT_EQ(lines.size(), static_cast<size_t>(runs * copies * 2));
    std::map<std::string, int> calls;
    for (const std::string &l : lines) {
        SCOPED_TRACE(l);
        // "2020-12-21 0015SS - SNR DT DF MODE SUB : CALL [LOC]\tFILE"
        ASSERT_EQ(l.rfind("2020-12-21 0015", 0), 0u);
        ASSERT_GE(l.size(), rec.size() + 1);
        EXPECT_EQ(l.substr(l.size() - rec.size() - 1), "\t" + rec);
        const size_t colon = l.find(" : ");
        ASSERT_NE(colon, std::string::npos);
        std::istringstream w(l.substr(colon + 3));
        std::string call;
        w >> call;
        calls[call]++;
    }
    EXPECT_EQ(calls["K1ABC"], runs * copies);
    EXPECT_EQ(calls["G4XYZ"], runs * copies);
}

// 70 beacons in a wideband I/Q capture: 64 spot lines, the strongest, and a
// warning (in -D too) that the weakest were dropped.
TEST_F(Output, MoreThan64SpotsAreReported) {
    std::string beacons;
    std::map<std::string, int> snr_of;
    for (int k = 0; k < 70; k++) {
        char call[8];
        std::snprintf(call, sizeof call, "K%dA%c%c", k % 10, 'A' + k / 26, 'A' + k % 26);
        const int snr = -8 - k % 7;
        snr_of[call] = snr;
        beacons += " -b opera:" + std::string(call) + "@" + fmt("%.1f", 1.5 + k % 5) + "@" +
                   fmt("%.0f", -3450.0 + 100.0 * k) + "@" + std::to_string(snr);
    }
    const std::string rec = path("band70.wav");
    simulate("-i -r 8000 -n 34 -s 11" + beacons, rec);
    const Ran r = sh(kaveld() + " -D -i -p opera -t 3900 -S 80 " + rec);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 64u) << r.out;
    EXPECT_NE(r.err.find("kaveld: more than 64 spots; the weakest were dropped\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("Spot limit: 70 found, 64 kept, the 6 weakest dropped\n"),
              std::string::npos)
        << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    // Every beacon left out is as weak as the weakest one printed (to 1 dB).
    int weakest_kept = 0;
    for (const std::string &l : lines) {
        const std::string call = l.substr(l.find(" : ") + 3);
        ASSERT_TRUE(snr_of.count(call)) << l;
        weakest_kept = std::min(weakest_kept, snr_of[call]);
        snr_of.erase(call);
    }
    EXPECT_EQ(snr_of.size(), 6u);
    for (const auto &[call, snr] : snr_of) EXPECT_LE(snr, weakest_kept + 1) << call;
    // JSON form: the warning is one object.
    const Ran j = sh(kaveld() + " --format json -i -p opera -t 3900 -S 80 " + rec);
    EXPECT_EQ(j.err, "{\"warning\":\"kaveld: more than 64 spots; the weakest were dropped\","
                     "\"file\":\"" + rec + "\"}\n");
    // Within the limit there is no warning.
    const Ran few = sh(kaveld() + " -i -p opera -t 3900 -S 60 " + rec);
    EXPECT_EQ(few.status, 0);
    EXPECT_EQ(few.err, "");
}

// A log that cannot be opened stops the run before anything is decoded.
TEST_F(Output, LogCannotBeOpened) {
    const std::string rec = path("one.wav");
    simulate("-n 34 -r 8000 -s 5 -b opera:K1ABC@2@1500@-5", rec);
    const Ran r = sh(kaveld() + " --log " + path("no/such/dir.log") + " " + rec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kaveld: cannot open log '" + path("no/such/dir.log") +
                         "': No such file or directory\n");
}

}  // namespace
