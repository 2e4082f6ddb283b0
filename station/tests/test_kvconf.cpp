// Configuration files: the sample file of the repository reads cleanly;
// each kind of fault gives one line naming the file, the line and the key;
// values land where they belong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/kvconf.h"

namespace {

// Feeds configuration text to the parser and checks both what it stores and what it complains
// about. Accepted text is judged by the return value 0 and the fields of a fresh kvconf; rejected
// text mostly goes through faults(), which keeps the messages alone. EXTRA names sections the
// parser collects as raw section, key, value and line instead of rejecting them, as [web] shows
// and [mystery] contrasts. The last test pins the frame lengths that the beacon periods in the
// fault table are measured against.
const std::vector<std::string> EXTRA = {"web", "report"};

// Parses the text under the name t.conf, which the expected messages then begin with. The return
// value and the kvconf are dropped, so this suits text that is meant to fail; both objects are new
// on each call, so no message carries over from one case to the next.
std::vector<std::string> faults(const std::string &text) {
    kvconf c;
    std::vector<std::string> e;
    kvconf_parse("t.conf", text, EXTRA, &c, &e);
    return e;
}

TEST(KvconfRead, SampleFileOfTheRepository) {
    kvconf c;
    std::vector<std::string> e;
    // An ASSERT, since the field checks below mean nothing after a failed read. The streamed guard
    // avoids reading e[0] when no message came.
    ASSERT_EQ(kvconf_read(KAVEL_SOURCE_DIR "/station/kavelstation.conf", EXTRA, &c, &e), 0)
        << (e.empty() ? "" : e[0]);
    EXPECT_EQ(c.callsign, "K9XYZ");
    EXPECT_FALSE(c.beacons.empty());
}

TEST(KvconfRead, ValuesLandInTheirFields) {
    kvconf c;
    std::vector<std::string> e;
    const std::string text =
        "# comment\n"
        "[station]\ncallsign = K9XYZ   # trailing comment\nlocator = EN52\ndatabase = /tmp/x.db\n"
        "[receive]\ninput = stdin\nstream_format = f32\nstream_rate = 48000\n"
        "stream_start = 2026-12-21T00:00:00Z\nprotocols = opera, kavel-l\n"
        "submodes = Op05 Op1, op05\nfreq = 1000\ntol = 50\ndial = 10138700\nband = 30m\n"
        "known = K1ABC,W1AW\nknown_only = yes\ncycle = 5\n"
        "[transmit]\nptt = hamlib\nrig_model = 2\nrig_port = 127.0.0.1:4532\nptt_tail = 0.1\n"
        "[beacon]\nprotocol = kavel-l\ncallsign = K1ABC\nlocator = FN42\nperiod = 10\n"
        "offset = 2.5\naudio_hz = 1400\nlevel = 0.25\n"
        "[beacon]\ncallsign = W1AW\nperiod = 1\n"
        "[web]\nlisten = 127.0.0.1:8080\n";
    ASSERT_EQ(kvconf_parse("t.conf", text, EXTRA, &c, &e), 0) << (e.empty() ? "" : e[0]);
    EXPECT_EQ(c.database, "/tmp/x.db");
    EXPECT_EQ(c.input, KVCONF_STDIN);
    EXPECT_EQ(c.stream_format, KVCONF_F32);
    EXPECT_EQ(c.stream_rate, 48000);
    // 20808 days of 86400 s after 1970-01-01: the time is read as UTC.
    EXPECT_EQ(c.stream_start, 1797811200.0);
    // A bit mask: opera is 1 and kavel-l is 4, the values the beacons below hold singly, so both
    // together give 5.
    EXPECT_EQ(c.protocols, 5);
    // The list mixes blanks with a comma and differs in case: Op05, Op1 and op05 become 0.5 and
    // 1.0.
    ASSERT_EQ(c.modes.size(), 2u);  // a repeated sub-mode counts once
    EXPECT_EQ(c.modes[1], 1.0);
    EXPECT_EQ(c.freq_hz, 1000.0);
    EXPECT_EQ(c.dial_hz, 10138700.0);
    EXPECT_EQ(c.known_only, 1);
    EXPECT_EQ(c.ptt, KVCONF_PTT_HAMLIB);
    EXPECT_EQ(c.rig_model, 2);
    ASSERT_EQ(c.beacons.size(), 2u);
    EXPECT_EQ(c.beacons[0].protocol, 4);
    EXPECT_EQ(c.beacons[0].offset_min, 2.5);
    EXPECT_EQ(c.beacons[0].level, 0.25);
    EXPECT_EQ(c.beacons[1].protocol, 1);  // OPERA unless said otherwise
    EXPECT_EQ(c.beacons[1].callsign, "W1AW");
    ASSERT_EQ(c.extra.size(), 1u);
    EXPECT_EQ(c.extra[0].section, "web");
    EXPECT_EQ(c.extra[0].key, "listen");
    EXPECT_EQ(c.extra[0].value, "127.0.0.1:8080");
    EXPECT_EQ(c.extra[0].line, 37);
}

// Each fault: its text, and the words its single line must hold.
struct Fault {
    const char *text;
    const char *says;
};

TEST(KvconfRead, EachFaultOneLine) {
    // Each text holds a single fault. A fault found by comparing keys carries the section's line,
    // as for a beacon's period, or no line, as for tol. A period of 0.5 min is 30 s, below the
    // 30.592 s of an Op05 OPERA frame; 0.6 min is 36 s, below the 41.088 s of KAVEL L.
    const Fault cases[] = {
        {"[receive]\nfrobnicate = 1\n", "t.conf:2: [receive] unknown key 'frobnicate'"},
        {"[station]\ncallsign = K1-ABC\n", "t.conf:2: [station] callsign = 'K1-ABC': not a callsign"},
        {"[station]\ncallsign = TOOLONGCALL\n", "callsign = 'TOOLONGCALL'"},
        {"[station]\nlocator = ZZ99\n", "not a 4- or 6-character Maidenhead locator"},
        {"[receive]\nknown = K1ABC, 12345\n", "'12345' is not a callsign"},
        {"[receive]\nfreq = abc\n", "[receive] freq = 'abc'"},
        {"[receive]\nfreq = 1500Hz\n", "[receive] freq = '1500Hz'"},
        {"[receive]\ntol = 1e400\n", "[receive] tol"},
        {"[receive]\nsubmodes = Op64\n", "unknown sub-mode 'Op64'"},
        {"[receive]\nprotocols = wspr\n", "unknown protocol 'wspr'"},
        {"[receive]\ninput = alsa\n", "one of soundcard, stdin, none"},
        {"[receive]\nstream_start = yesterday\n", "stream_start"},
        {"[receive]\nfreq = 100\ntol = 200\n", "t.conf: [receive] tol: the search band"},
        {"[receive]\nknown_only = yes\n", "known_only: needs a list"},
        {"[transmit]\nptt = vox\n", "one of none, hamlib, rts, dtr"},
        {"[transmit]\nptt = rts\n", "[transmit] serial: needed"},
        {"[transmit]\nptt = hamlib\nrig_model = 3073\n", "rig_port: needed"},
        {"[beacon]\nprotocol = opera\ncallsign = K1ABC\nperiod = 0.5\n",
         "t.conf:1: [beacon] period: a slot of 0.5 min is shorter than its 30.6 s frame"},
        {"[beacon]\nprotocol = kavel-l\ncallsign = K1ABC\nlocator = FN42\nperiod = 0.6\n",
         "shorter than its 41.1 s frame"},
        {"[beacon]\ncallsign = K1ABC\nsubmode = Op2\nperiod = 10\n", "Op05 chip clock only"},
        {"[beacon]\nprotocol = kavel-l\ncallsign = K1ABC\n", "locator: needed for a KAVEL L beacon"},
        {"[beacon]\nperiod = 2\n", "[beacon] callsign: missing"},
        {"[beacon]\ncallsign = K1ABC\nperiod = 2\noffset = 2\n", "offset: not below the period"},
        {"[beacon]\ncallsign = K1ABC\nlevel = 1.5\n", "a level above 0 and at most 1"},
        {"[mystery]\nx = 1\n", "t.conf:1: unknown section [mystery]"},
        {"callsign = K1ABC\n", "t.conf:1: 'callsign' outside a section"},
        {"[station\n", "closing ']'"},
        {"[station]\njust words\n", "t.conf:2: expected 'key = value'"},
        {"[station]\ncallsign = K1ABC\ncallsign = W1AW\n", "given twice (first on line 2)"},
    };
    for (const Fault &f : cases) {
        const std::vector<std::string> e = faults(f.text);
        // No message means the fault went unnoticed, two mean that it set off another. This must
        // hold before e[0] is read.
        ASSERT_EQ(e.size(), 1u) << f.text << (e.size() > 1 ? e[1] : "");
        EXPECT_NE(e[0].find(f.says), std::string::npos) << e[0];
    }
}

TEST(KvconfRead, EveryFaultOfAFileIsListed) {
    const std::vector<std::string> e =
        faults("[station]\ncallsign = ???\n[receive]\nbogus = 1\nfreq = x\n");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NE(e[0].find(":2:"), std::string::npos);
    EXPECT_NE(e[1].find(":4:"), std::string::npos);
    EXPECT_NE(e[2].find(":5:"), std::string::npos);
}

TEST(KvconfRead, MissingFileAndNulByte) {
    kvconf c;
    std::vector<std::string> e;
    EXPECT_EQ(kvconf_read("/nonexistent/k.conf", EXTRA, &c, &e), -1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NE(e[0].find("/nonexistent/k.conf: cannot read"), std::string::npos);
    // The length is given because a plain C string would end at the NUL, after 14 characters. The
    // 27 are 10 for the header line, 4 for "call", 1 for the NUL and 12 up to the end of K1ABC.
    const std::vector<std::string> n = faults(std::string("[station]\ncall\0sign = K1ABC\n", 27));
    ASSERT_EQ(n.size(), 1u);
    EXPECT_NE(n[0].find("NUL"), std::string::npos);
}

TEST(KvconfFrames, LengthsOfEachSubMode) {
    // A frame is a fixed number of units for its protocol, and a unit is 0.256 s times the
    // sub-mode: at 0.5, 239 * 0.128 = 30.592 s for protocol 1.
    EXPECT_NEAR(kvconf_frame_seconds(1, 0.5), 30.592, 1e-9);
    EXPECT_NEAR(kvconf_frame_seconds(4, 0.5), 41.088, 1e-9);
    EXPECT_NEAR(kvconf_frame_seconds(1, 32.0), 239 * 8.192, 1e-9);
    // Takes a mask, not one protocol: 3 lacks the bit 4 and stays at 239 units, 7 has it and rises
    // to 321.
    EXPECT_NEAR(kvconf_longest_frame(3, 1.0), 239 * 0.256, 1e-9);
    EXPECT_NEAR(kvconf_longest_frame(7, 1.0), 321 * 0.256, 1e-9);
    EXPECT_STREQ(kvconf_submode_name(16.0), "Op16");
    // An unknown sub-mode gives an empty string, not a null pointer, which EXPECT_STREQ would tell
    // apart.
    EXPECT_STREQ(kvconf_submode_name(3.0), "");
}

}  // namespace
