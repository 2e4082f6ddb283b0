// The network's sending rules over simulated hours: templates, the datagram
// interval and its phase from the start of the run, full datagrams, each
// callsign at most once in five minutes, and what becomes of every spot.
// Every datagram is read back by the collector's parser.
#include "station/kvreport_plan.h"

#include "collector_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

kvr_receiver test_receiver() {
    kvr_receiver rx;
    rx.call = "PA3XYZ";
    rx.locator = "JO22ab";
    rx.software = "kavelstation test";
    rx.antenna = "loop";
    return rx;
}

kvr_wait spot(int64_t id, const std::string &call, double t_utc) {
    kvr_wait w;
    w.id = id;
    w.call = call;
    w.mode = "OPERA";
    w.dial_hz = 10138700;
    w.rf_hz = 10138700 + 1500 + double(id % 50);
    w.snr_db = -25.4;
    w.t_utc = t_utc;
    return w;
}

struct sent_datagram {
    double at;  // seconds from the start of the run
    bool full;
    col_datagram d;
};

// A run of the sender: spots appear, polls come once a second, marks are
// applied to the waiting list as a database would.
struct sim_run {
    kvr_sender s;
    double start = 5000.25;              // monotonic start, not a round number
    double utc0 = 1767225600.0 + 17.0;   // UTC at the start
    std::vector<kvr_wait> waiting;
    std::map<int64_t, int> fate;         // id -> final mark
    std::map<int64_t, std::string> call_of;
    std::vector<sent_datagram> sent;
    col_state col;
    int64_t next_id = 1;

    explicit sim_run(double phase, kvr_rules rules = kvr_rules{}) {
        kvr_sender_start(&s, rules, test_receiver(), start, phase, 0x1234u);
    }
    void add(const std::string &call, double at) {
        kvr_wait w = spot(next_id++, call, utc0 + at - 30.0);
        call_of[w.id] = call;
        waiting.push_back(w);
    }
    void apply(const std::vector<kvr_mark> &marks) {
        for (const kvr_mark &m : marks) {
            ASSERT_EQ(fate.count(m.id), 0u) << "spot " << m.id << " marked twice";
            fate[m.id] = m.fate;
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                         [&](const kvr_wait &w) { return w.id == m.id; }),
                          waiting.end());
        }
    }
    void poll(double at) {
        kvr_plan p;
        int rc = kvr_sender_plan(&s, start + at, utc0 + at, waiting, &p);
        ASSERT_GE(rc, 0);
        apply(p.now);
        if (rc == 0) return;
        ASSERT_LE(p.len, KVR_DATAGRAM_MAX);
        col_datagram d;
        std::string why;
        ASSERT_EQ(col_parse(&col, p.bytes, p.len, &d, &why), 0) << why << " at " << at;
        ASSERT_EQ(d.export_time, uint32_t(utc0 + at));
        ASSERT_EQ(d.receivers.size(), 1u);
        ASSERT_EQ(d.receivers[0].call, "PA3XYZ");
        ASSERT_EQ(d.receivers[0].antenna, "loop");
        sent.push_back({at, p.full, d});
        kvr_sender_sent(&s, p, start + at);
        apply(p.on_send);
    }
};

TEST(ReportRules, SimulatedHoursKeepEveryRule) {
    const double phase = 137.5;
    sim_run run(phase);
    // Three beacons heard every two minutes for two hours; a crowded band at
    // minute 40 brings 150 callsigns at once (more than one datagram holds).
    const char *beacons[] = {"G4ABC", "DL1XYZ", "K1ABC"};
    for (int t = 0; t < 7200; t++) {
        if (t % 120 == 10)
            for (const char *b : beacons) run.add(b, t);
        if (t == 2400)
            for (int k = 0; k < 150; k++) run.add("W" + std::to_string(k) + "AB", t);
        run.poll(t);
    }
    ASSERT_GE(run.sent.size(), 20u);
    const std::vector<sent_datagram> &d = run.sent;

    // The first datagram waits for the phase; then each datagram that is not
    // full follows the one before by at least the interval, counted from the
    // start of the run, not from the clock's minute.
    EXPECT_GE(d[0].at, phase);
    EXPECT_LT(d[0].at, phase + 1.0);
    int full = 0;
    for (size_t i = 1; i < d.size(); i++) {
        double gap = d[i].at - d[i - 1].at;
        if (d[i].full) {
            full++;
            EXPECT_GE(gap, 1.0);
        } else if (!d[i - 1].full) {
            EXPECT_GE(gap, 300.0) << "datagram " << i;
        }
        // While beacons keep coming the timer keeps its phase.
        if (!d[i].full && !d[i - 1].full && d[i].at < 2400) {
            EXPECT_NEAR(std::fmod(d[i].at - phase, 300.0), 0.0, 1.0) << "datagram " << i;
        }
    }
    EXPECT_GE(full, 2) << "150 callsigns need several full datagrams";
    for (const sent_datagram &x : d) EXPECT_LE(x.d.bytes, KVR_DATAGRAM_MAX);

    // Templates in the first three datagrams, then again once an hour has passed.
    double last_templates = -1;
    for (size_t i = 0; i < d.size(); i++) {
        bool want = i < 3 || d[i].at - last_templates >= 3600.0;
        EXPECT_EQ(d[i].d.templates, want) << "datagram " << i << " at " << d[i].at;
        if (d[i].d.templates) last_templates = d[i].at;
    }
    EXPECT_TRUE(std::any_of(d.begin() + 3, d.end(), [](const sent_datagram &x) { return x.d.templates; }));

    // Each callsign at most once in five minutes.
    std::map<std::string, double> last;
    for (const sent_datagram &x : d) {
        for (const col_spot &sp : x.d.spots) {
            auto it = last.find(sp.call);
            if (it != last.end()) {
                EXPECT_GE(x.at - it->second, 300.0) << sp.call;
            }
            last[sp.call] = x.at;
            EXPECT_EQ(sp.mode, "OPERA");
            EXPECT_EQ(sp.source, 1);
            EXPECT_EQ(sp.snr_db, -25);
            EXPECT_GT(sp.freq_hz, 10138700);
        }
    }

    // Every spot is settled once: sent, or folded into a later report of its
    // callsign; the burst's callsigns are each sent.
    run.poll(7200 + 600);
    EXPECT_TRUE(run.waiting.empty());
    size_t sent_marks = 0;
    for (const auto &f : run.fate) {
        EXPECT_TRUE(f.second == KVR_SENT || f.second == KVR_FOLDED) << f.first;
        sent_marks += f.second == KVR_SENT;
    }
    EXPECT_EQ(run.fate.size(), size_t(run.next_id - 1));
    size_t spots_out = 0;
    for (const sent_datagram &x : d) spots_out += x.d.spots.size();
    EXPECT_EQ(spots_out, sent_marks);
    for (int k = 0; k < 150; k++) EXPECT_EQ(last.count("W" + std::to_string(k) + "AB"), 1u);
}

TEST(ReportRules, NewestSpotOfACallsignIsSentAndTheOthersFold) {
    sim_run run(0.0);
    run.add("G4ABC", 0);
    run.add("G4ABC", 60);
    run.add("G4ABC", 120);
    run.waiting[2].snr_db = -10;
    run.poll(120);
    ASSERT_EQ(run.sent.size(), 1u);
    ASSERT_EQ(run.sent[0].d.spots.size(), 1u);
    EXPECT_EQ(run.sent[0].d.spots[0].snr_db, -10);
    EXPECT_EQ(run.fate[1], KVR_FOLDED);
    EXPECT_EQ(run.fate[2], KVR_FOLDED);
    EXPECT_EQ(run.fate[3], KVR_SENT);
    // Heard again a minute later: it waits out its five minutes.
    run.add("G4ABC", 180);
    for (int t = 181; t < 420; t++) run.poll(t);
    EXPECT_EQ(run.sent.size(), 1u);
    run.poll(420);
    EXPECT_EQ(run.sent.size(), 2u);
    EXPECT_EQ(run.fate[4], KVR_SENT);
}

TEST(ReportRules, SpotsTheFormatCannotCarryOrTooOldAreSettledAtOnce) {
    sim_run run(1000.0);  // nothing is sent before the phase ...
    run.add("G4ABC", 0);
    run.waiting.back().dial_hz = 0;  // no dial frequency: no RF frequency
    run.add("G4DEF", 0);
    run.waiting.back().t_utc = run.utc0 - 2 * 86400.0;  // two days old
    run.add("G4GHI", 0);
    run.waiting.back().rf_hz = NAN;
    run.add("K1ABC", 0);
    run.poll(1);
    EXPECT_TRUE(run.sent.empty());
    // ... but the spots that can never be sent are settled already.
    EXPECT_EQ(run.fate[1], KVR_UNREPORTABLE);
    EXPECT_EQ(run.fate[2], KVR_STALE);
    EXPECT_EQ(run.fate[3], KVR_UNREPORTABLE);
    EXPECT_EQ(run.fate.count(4), 0u);
    run.poll(1000);
    ASSERT_EQ(run.sent.size(), 1u);
    EXPECT_EQ(run.sent[0].d.spots[0].call, "K1ABC");
}

TEST(ReportRules, LocatorCarriedWhenKnown) {
    sim_run run(0.0);
    run.add("G4ABC", 0);
    run.waiting.back().locator = "IO91wm";
    run.waiting.back().mode = "KAVEL";
    run.add("K1ABC", 0);
    run.poll(0);
    ASSERT_EQ(run.sent.size(), 1u);
    ASSERT_EQ(run.sent[0].d.spots.size(), 2u);
    EXPECT_EQ(run.sent[0].d.spots[0].locator, "IO91wm");
    EXPECT_EQ(run.sent[0].d.spots[0].mode, "KAVEL");
    EXPECT_EQ(run.sent[0].d.spots[1].locator, "");
}

} // namespace
