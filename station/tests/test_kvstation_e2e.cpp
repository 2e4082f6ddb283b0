// Two stations on a private JACK server (dummy backend): station A
// transmits its scheduled beacon, keyed through rigctld's dummy rig;
// JACK port connections carry A's playback into the capture ports of
// station B (and of A itself). B decodes, stores and returns the spot
// through `kavelstation spots`; A hears its own beacon and stores nothing.
// rigctld, polled on 127.0.0.1 all along, shows PTT off before the frame,
// on while it plays and off after it. A station stopped while on the air
// (SIGTERM, SIGINT, or a fault signal) unkeys at once.
#if !KAVEL_WITH_AUDIO
#include <gtest/gtest.h>
TEST(StationE2e, NotBuilt) { GTEST_SKIP() << "built without PortAudio"; }
#else
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "lib/tests/test_kvaudio_jackd.h"
#include "station/tests/jack_ports.h"
#include "station/tests/rigctld.h"
#include "station/tests/station_run.h"

namespace {

// A station decodes a frame in the cycle after it ends; under the sanitizers, with
// the whole suite running beside it, that decode can take several cycles' time.
constexpr double kDecodeWait = 90.0;

using namespace kvst_test;

jackd::Server *const g_server =
    static_cast<jackd::Server *>(::testing::AddGlobalTestEnvironment(new jackd::Server()));

const std::string STATION = KAVEL_STATION_BIN;

// A slot `lead` seconds from now, as period and offset in minutes.
std::string beacon_at(double slot) {
    const double offset = std::fmod(slot, 60.0) / 60.0;
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "[beacon]\nprotocol = opera\ncallsign = K1ABC\nsubmode = Op05\naudio_hz = 1500\n"
                  "level = 0.3\nperiod = 1\noffset = %.6f\n",
                  offset);
    return buf;
}

// The slot the station will pick: the beacon's, at least 4 s from now.
double next_slot(double lead) { return std::ceil(now() + lead); }

// Polls rigctld every 20 ms on a thread of its own.
struct PttLog {
    Rigctld *rig;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::pair<double, int>> samples;
    std::thread thread;

    explicit PttLog(Rigctld *r) : rig(r) {
        thread = std::thread([this] {
            while (!stop) {
                const int v = rig->ptt();
                {
                    std::lock_guard<std::mutex> g(lock);
                    samples.push_back({now(), v});
                }
                sleep_s(0.02);
            }
        });
    }
    ~PttLog() { finish(); }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    int last() {
        std::lock_guard<std::mutex> g(lock);
        return samples.empty() ? -1 : samples.back().second;
    }
};

std::string tx_conf(const std::string &dir, int rig_port, double slot, const char *input) {
    return "[station]\ncallsign = K1ABC\ndatabase = " + dir + "/a.db\n[receive]\ninput = " + input +
           "\ndevice = system\nrate = 48000\nprotocols = opera\nfreq = 1500\ntol = 50\ncycle = 5\n"
           "[transmit]\ndevice = system\nrate = 48000\nptt = hamlib\nrig_model = 2\nrig_port = "
           "127.0.0.1:" +
           std::to_string(rig_port) + "\n" + beacon_at(slot);
}

TEST(StationE2e, BeaconPlayedDecodedStoredAndKeyedOnlyWhilePlaying) {
    KAVEL_NEED_JACK(g_server);
    Rigctld rig;
    ASSERT_TRUE(rig.start()) << "rigctld (Debian's libhamlib-utils) does not run";
    const std::string dir = scratch("e2e");
    ASSERT_TRUE(write_file(dir + "/b.conf",
                           "[station]\ncallsign = K9XYZ\nlocator = EN52\ndatabase = " + dir +
                               "/b.db\n[receive]\ninput = soundcard\ndevice = system\nrate = 48000\n"
                               "protocols = opera\nfreq = 1500\ntol = 50\ndial = 10138700\n"
                               "cycle = 5\n"));
    // Receiving station first: its capture ports.
    Proc b;
    std::set<std::string> ins0 = ports_with(":in_");
    ASSERT_TRUE(b.start({STATION, "-c", dir + "/b.conf"}));
    ASSERT_TRUE(b.wait_for("started: sound card", 15.0));
    const std::set<std::string> b_ins = new_ports(ins0, ":in_", 5.0);
    ASSERT_EQ(b_ins.size(), 2u);

    // The transmitting station, with a capture of its own.
    const double slot = next_slot(7.0);
    ASSERT_TRUE(write_file(dir + "/a.conf", tx_conf(dir, rig.port, slot, "soundcard")));
    PttLog ptt(&rig);
    Proc a;
    std::set<std::string> ins1 = ports_with(":in_");
    ASSERT_TRUE(a.start({STATION, "-c", dir + "/a.conf"}));
    ASSERT_TRUE(a.wait_for("started: sound card", 15.0));
    const std::set<std::string> a_ins = new_ports(ins1, ":in_", 5.0);
    ASSERT_EQ(a_ins.size(), 2u);
    ASSERT_LT(now(), slot - 2.5) << "the station came up too slowly for the slot";

    // Its playback stream opens about 2 s before the slot.
    const std::set<std::string> outs = new_ports({}, ":out_", slot - now());
    ASSERT_EQ(outs.size(), 2u) << "no playback ports before the slot";
    ASSERT_TRUE(connect(outs, b_ins));
    ASSERT_TRUE(connect(outs, a_ins));
    ASSERT_LT(now(), slot) << "the ports were connected only after the slot";

    std::vector<std::string> a_log, b_log;
    ASSERT_TRUE(a.wait_for("on air: OPERA Op05 K1ABC", slot - now() + 5.0, &a_log));
    ASSERT_TRUE(a.wait_for("off air", 40.0, &a_log));
    ASSERT_TRUE(b.wait_for("OPERA Op05 K1ABC", kDecodeWait, &b_log))
        << "station B decoded nothing; its log:\n" << joined(b_log) << "station A's log:\n"
        << joined(a_log);

    // A decodes its own frame in its next cycles, and drops it.
    ASSERT_TRUE(a.wait_for("own beacon K1ABC heard", kDecodeWait, &a_log));
    sleep_s(0.5);
    ptt.finish();

    b.signal(SIGTERM);
    a.signal(SIGTERM);
    EXPECT_EQ(b.wait(20.0), 0);
    EXPECT_EQ(a.wait(20.0), 0);
    for (const std::string &l : lines(a.rest())) a_log.push_back(l);

    // PTT: off before the slot (also while the stream played its leading
    // silence), on while the frame plays (30.6 s), off after it.
    const double frame = 239 * 0.128;
    int before = 0, during = 0, after = 0;
    for (const auto &s : ptt.samples) {
        ASSERT_GE(s.second, 0) << "rigctld did not answer";
        if (s.first < slot - 0.05) {
            EXPECT_EQ(s.second, 0) << "keyed " << slot - s.first << " s before the slot";
            before++;
        } else if (s.first > slot + 0.15 && s.first < slot + frame - 0.1) {
            EXPECT_EQ(s.second, 1) << "unkeyed " << s.first - slot << " s into the frame";
            during++;
        } else if (s.first > slot + frame + 0.2) {
            EXPECT_EQ(s.second, 0) << "keyed " << s.first - slot - frame << " s after the frame";
            after++;
        }
    }
    EXPECT_GT(before, 50);
    EXPECT_GT(during, 1000);
    EXPECT_GT(after, 10);

    // B's spot, through the query command; A stored none.
    std::string out, err;
    ASSERT_EQ(run({STATION, "spots", "-d", dir + "/b.db", "--format", "csv"}, &out, &err), 0) << err;
    const std::vector<std::string> rows = lines(out);
    ASSERT_EQ(rows.size(), 2u) << out;
    // id,time_utc,t_utc,t_end_utc,rf_hz,audio_hz,dial_hz,band,protocol,submode,callsign,...
    const std::vector<std::string> f = fields(rows[1]);
    ASSERT_GE(f.size(), 11u) << rows[1];
    const double t = std::atof(f[2].c_str()), rf = std::atof(f[4].c_str()),
                 audio = std::atof(f[5].c_str());
    EXPECT_EQ(f[8], "OPERA");
    EXPECT_EQ(f[9], "Op05");
    EXPECT_EQ(f[10], "K1ABC");
    EXPECT_NEAR(t, slot, 0.3) << "frame start against the slot";
    EXPECT_NEAR(audio, 1500.0, 2.0);
    EXPECT_NEAR(rf, 10138700.0 + audio, 0.1);
    ASSERT_EQ(run({STATION, "spots", "-d", dir + "/a.db"}, &out, &err), 0) << err;
    EXPECT_EQ(out, "") << "the station stored its own transmission";
}

// Stopped on the air: PTT off at once, whatever ends the station.
TEST(StationE2e, OnTheAirStopUnkeysAtOnce) {
    KAVEL_NEED_JACK(g_server);
    Rigctld rig;
    ASSERT_TRUE(rig.start()) << "rigctld (Debian's libhamlib-utils) does not run";
    const std::string dir = scratch("stop");
    struct Case {
        int sig;
        int status;
    } cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGSEGV, 128 + SIGSEGV}};
    for (const Case &c : cases) {
        const double slot = next_slot(4.0);
        ASSERT_TRUE(write_file(dir + "/a.conf", tx_conf(dir, rig.port, slot, "none")));
        Proc a;
        ASSERT_TRUE(a.start({STATION, "-c", dir + "/a.conf"}));
        ASSERT_TRUE(a.wait_for("ptt on", slot - now() + 5.0)) << c.sig;
        sleep_s(0.5);
        ASSERT_EQ(rig.ptt(), 1) << c.sig;
        const double t0 = now();
        a.signal(c.sig);
        double off = -1;
        while (now() - t0 < 3.0) {
            if (rig.ptt() == 0) {
                off = now() - t0;
                break;
            }
            sleep_s(0.005);
        }
        EXPECT_GE(off, 0.0) << "signal " << c.sig << ": still keyed after 3 s";
        EXPECT_LT(off, 0.5) << "signal " << c.sig;
        EXPECT_EQ(a.wait(10.0), c.status) << c.sig;
    }
}

}  // namespace

#endif  // KAVEL_WITH_AUDIO
