// The web page's server on 127.0.0.1 with a real spot database: filters of
// /api/spots, bad values (400 with a JSON error, the database untouched),
// methods other than GET/HEAD, request bodies, the query rate, status and
// waterfall, the page's files, and the [web] settings.
#include "station/kvweb.h"

#include "station/kvconf.h"
#include "station/kvdb.h"
#include "test_kvweb_http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Gives each test a directory of its own for the database. The destructor unlinks the database
// with its -wal and -shm side files first, because rmdir only removes an empty directory.
struct temp_db {
    std::string dir, path;
    temp_db() {
        char tmpl[] = "/tmp/kvweb_test_XXXXXX";
        // mkdtemp fills in the XXXXXX inside tmpl itself, so after success tmpl holds the real
        // name; it returns null on failure.
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/spots.db";
    }
    ~temp_db() {
        for (const char *ext : {"", "-wal", "-shm"}) unlink((path + ext).c_str());
        rmdir(dir.c_str());
    }
};

const double T0 = 1797811200.0;  // 2026-12-21T00:00:00Z

// Builds a spot whose radio frequency follows from dial and audio: 10138700 + 1500 gives 10140200
// Hz, the rf_hz the filter test looks for. Fields left out here keep the defaults of kvdb_spot.
kvdb_spot spot(const std::string &call, const std::string &proto, double t, double audio = 1500) {
    kvdb_spot s;
    s.t_utc = t;
    s.t_end_utc = t + 30.6;
    s.dial_hz = 10138700;
    s.audio_hz = audio;
    s.rf_hz = s.dial_hz + audio;
    s.protocol = proto;
    s.submode = "Op05";
    s.callsign = call;
    s.snr_db = -20;
    s.receiver = "PA3XYZ";
    return s;
}

int port_of(const kvweb *w) {
    std::string u = kvweb_url(w);
    return std::atoi(u.c_str() + u.rfind(':') + 1);
}

// Callsigns of a /api/spots answer, in order.
std::vector<std::string> calls_of(const std::string &body) {
    std::vector<std::string> out;
    const std::string key = "\"callsign\":\"";
    // Searching on from at + 1 finds each later key, so repeated callsigns are kept and the order
    // of the answer survives for comparison.
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        size_t from = at + key.size();
        out.push_back(body.substr(from, body.find('"', from) - from));
    }
    return out;
}

// SetUp fills the database but leaves the server off; each test calls start() itself, so it can
// pick a query rate or store more spots beforehand. The fixture keeps its own database handle
// beside the server, which is given only the path.
struct web_fixture : ::testing::Test {
    temp_db tdb;
    kvdb db;
    kvweb *web = nullptr;
    int port = 0;

    // The high default rate keeps tests that send many queries in a row from running into 429;
    // only the rate test passes a low one.
    void start(double query_rate = 1000) {
        kvweb_settings s;
        s.enabled = true;
        // Port 0 lets the system choose a free port, so test programs running side by side do not
        // collide.
        s.port = 0;
        s.query_rate = query_rate;
        s.database = tdb.path;
        s.station.callsign = "PA3XYZ";
        s.station.locator = "JO22ab";
        s.station.software = "kavelstation test";
        std::string why;
        web = kvweb_start(s, &why);
        ASSERT_NE(web, nullptr) << why;
        port = port_of(web);
        ASSERT_GT(port, 0);
    }
    void SetUp() override {
        ASSERT_EQ(kvdb_open(&db, tdb.path.c_str(), true), 0) << db.error;
        // The times rise in storage order and the ids run from 1 to 5, so newest first is the
        // reverse of this list. G4ABC appears twice to show that a call filter returns more than
        // one row.
        std::vector<kvdb_spot> c = {
            spot("G4ABC", "OPERA", T0 + 60), spot("DL1XYZ", "KAVEL S", T0 + 120),
            spot("G4ABC", "OPERA", T0 + 600), spot("K1ABC", "KAVEL L", T0 + 900),
            spot("W1AW", "OPERA", T0 + 1200),
        };
        c[3].locator = "FN42";
        // The return value is the number of spots stored, so 5 means that none was dropped.
        ASSERT_EQ(kvdb_store_cycle(&db, c.data(), int(c.size())), 5) << db.error;
    }
    // The server stops before the fixture's handle is closed. The files go last, when the member
    // tdb is destroyed after TearDown.
    void TearDown() override {
        kvweb_stop(web);
        kvdb_close(&db);
    }
    // Counts rows through the fixture's own handle instead of over HTTP, so it shows what the
    // database holds whatever the server answers.
    int stored() {
        int n = 0;
        kvdb_query q;
        // The comma expression counts the row and then returns true, which lets the select go on
        // to the next row.
        kvdb_select(&db, q, [&](const kvdb_spot &) { return ++n, true; });
        return n;
    }
};

struct filter_case {
    const char *query;
    std::vector<std::string> calls;  // newest first
};

TEST_F(web_fixture, SpotFiltersNewestFirst) {
    start();
    // since includes its own instant and until does not: 00:10:00 is T0 + 600 and keeps the second
    // G4ABC, while 00:20:00 is T0 + 1200 and leaves out W1AW. The plain number 1797811330 is T0 +
    // 130, so only the spots at T0 + 60 and T0 + 120 remain. A date alone means its midnight,
    // calls match in either case, kvl selects KAVEL L, and after_id=3 leaves ids 4 and 5. A filter
    // that matches nothing is still a 200 with count 0.
    const filter_case cases[] = {
        {"", {"W1AW", "K1ABC", "G4ABC", "DL1XYZ", "G4ABC"}},
        {"?call=G4ABC", {"G4ABC", "G4ABC"}},
        {"?call=g4abc", {"G4ABC", "G4ABC"}},
        {"?protocol=OPERA", {"W1AW", "G4ABC", "G4ABC"}},
        {"?protocol=KAVEL%20S", {"DL1XYZ"}},
        {"?protocol=kvl", {"K1ABC"}},
        {"?since=2026-12-21T00:10:00Z", {"W1AW", "K1ABC", "G4ABC"}},
        {"?since=2026-12-21T00:10:00Z&until=2026-12-21T00:20:00Z", {"K1ABC", "G4ABC"}},
        {"?until=1797811330", {"DL1XYZ", "G4ABC"}},
        {"?since=2026-12-21&limit=2", {"W1AW", "K1ABC"}},
        {"?after_id=3", {"W1AW", "K1ABC"}},
        {"?call=G4ABC&protocol=KAVEL%20L", {}},
        {"?call=N0CALL", {}},
    };
    for (const filter_case &c : cases) {
        http_answer a = http_get(port, std::string("/api/spots") + c.query);
        ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
        EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(calls_of(a.body), c.calls) << c.query;
        EXPECT_NE(a.body.find("\"count\":" + std::to_string(c.calls.size())), std::string::npos);
    }
    // K1ABC is the one spot with a locator. It was stored at T0 + 900, which is 00:15:00, and its
    // frequency is printed with one decimal.
    http_answer k = http_get(port, "/api/spots?call=K1ABC");
    EXPECT_NE(k.body.find("\"locator\":\"FN42\""), std::string::npos) << k.body;
    EXPECT_NE(k.body.find("\"time\":\"2026-12-21T00:15:00Z\""), std::string::npos) << k.body;
    EXPECT_NE(k.body.find("\"rf_hz\":10140200.0"), std::string::npos) << k.body;
}

struct bad_case {
    const char *query;
    const char *names;  // the parameter the error must name
};

TEST_F(web_fixture, BadValuesGet400WithAJsonErrorAndTouchNothing) {
    start();
    // Each parameter has its own ways to fail: 1e400 overflows a double, the long run of nines
    // overflows a 64-bit integer, 10x has a tail after the number, and month 13 does not exist. A
    // range that ends before it begins is blamed on until. Quotes, SQL and markup in a call or
    // protocol are refused as values, and an unknown or repeated parameter is an error rather than
    // being ignored.
    const bad_case cases[] = {
        {"?since=yesterday", "since"},
        {"?since=1e400", "since"},
        {"?since=-5", "since"},
        {"?until=2026-13-01", "until"},
        {"?since=2026-12-21T01:00:00Z&until=2026-12-21T00:00:00Z", "until"},
        {"?call=", "call"},
        {"?call=ABCDEFGHIJKLMNOP", "call"},
        {"?call=%27%20OR%201%3D1%20--", "call"},
        {"?call=G4ABC%22%3B%20DROP%20TABLE%20spots%3B", "call"},
        {"?call=%3Cscript%3E", "call"},
        {"?protocol=FT8", "protocol"},
        {"?protocol=OPERA%27%20OR%20%271%27%3D%271", "protocol"},
        {"?limit=0", "limit"},
        {"?limit=501", "limit"},
        {"?limit=-1", "limit"},
        {"?limit=10x", "limit"},
        {"?limit=99999999999999999999999", "limit"},
        {"?after_id=abc", "after_id"},
        {"?colour=red", "colour"},
        {"?call=G4ABC&call=W1AW", "call"},
    };
    for (const bad_case &c : cases) {
        http_answer a = http_get(port, std::string("/api/spots") + c.query);
        EXPECT_EQ(a.status, 400) << c.query;
        EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8") << c.query;
        // rfind with position 0 can match only at the start, so this checks that the body begins
        // with the error object.
        EXPECT_EQ(a.body.rfind("{\"error\":\"", 0), 0u) << c.query << " " << a.body;
        EXPECT_NE(a.body.find(c.names), std::string::npos) << c.query << " " << a.body;
        // An error message may name the parameter but must not repeat markup from the request
        // unescaped.
        EXPECT_EQ(a.body.find("<script>"), std::string::npos) << a.body;
    }
    // Too many parameters, and a request line far beyond the connection's memory.
    std::string many = "/api/spots?";
    // Builds a0=1&a1=1& and so on up to a39, forty different names in one query.
    for (int i = 0; i < 40; i++) many += "a" + std::to_string(i) + "=1&";
    EXPECT_EQ(http_get(port, many).status, 400);
    http_answer huge = http_get(port, "/api/spots?call=" + std::string(100000, 'A'));
    // Only the class is checked: the over-long request has to be refused as the client's error,
    // with whichever 4xx status applies, and not as a server failure.
    EXPECT_GE(huge.status, 400);
    EXPECT_LT(huge.status, 500);
    // All five spots from SetUp must still be there after the refused requests, among them the one
    // carrying DROP TABLE.
    EXPECT_EQ(stored(), 5);
    EXPECT_EQ(http_get(port, "/api/spots").status, 200) << "the server still answers";
}

TEST_F(web_fixture, ReadOnlyGetAndHeadWithoutBody) {
    start();
    for (const char *m : {"POST", "PUT", "DELETE", "PATCH"}) {
        http_answer a = http_get(port, "/api/spots", m);
        EXPECT_EQ(a.status, 405) << m;
        // A 405 answer has to list the permitted methods in Allow.
        EXPECT_EQ(a.header("Allow"), "GET, HEAD") << m;
        EXPECT_NE(a.body.find("\"error\""), std::string::npos) << m;
    }
    // http_get has no way to send a body, so this request is written by hand; Content-Length
    // matches the five bytes of "hello". Even a GET on a valid route is refused with 413 when it
    // carries a body.
    http_answer body = http_raw(port,
                                "GET /api/spots HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Length: 5\r\n\r\nhello");
    EXPECT_EQ(body.status, 413);
    http_answer head = http_get(port, "/api/status", "HEAD");
    EXPECT_EQ(head.status, 200);
    // HEAD gives the status and headers of a GET but no body.
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(stored(), 5);
}

TEST_F(web_fixture, SpotQueriesAreRateBounded) {
    start(0.1);  // one query in ten seconds, a burst of one
    EXPECT_EQ(http_get(port, "/api/spots").status, 200);
    // The first query used up the burst, and at 0.1 per second the next one is due only after ten
    // seconds, so a query sent straight away gets 429.
    http_answer a = http_get(port, "/api/spots");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.header("Retry-After"), "1");
    EXPECT_NE(a.body.find("\"error\""), std::string::npos);
    // Cheap routes and refused values cost no query.
    EXPECT_EQ(http_get(port, "/api/status").status, 200);
    // The allowance is still spent here, so 400 instead of 429 shows that values are checked
    // before the rate is.
    EXPECT_EQ(http_get(port, "/api/spots?limit=0").status, 400);
}

TEST_F(web_fixture, StatusAndWaterfallAfterACycle) {
    start();
    http_answer s0 = http_get(port, "/api/status");
    ASSERT_EQ(s0.status, 200);
    // Until a waterfall has been set, the status reports null and the image route answers 404 with
    // a JSON error, so the page can tell "not yet" from a broken image.
    EXPECT_NE(s0.body.find("\"waterfall\":null"), std::string::npos) << s0.body;
    EXPECT_NE(s0.body.find("\"callsign\":\"PA3XYZ\""), std::string::npos) << s0.body;
    http_answer w0 = http_get(port, "/waterfall.png");
    EXPECT_EQ(w0.status, 404);
    EXPECT_NE(w0.body.find("\"error\""), std::string::npos);

    // The values are picked so that their printed form is exact: -12.5 and 1501.5 have no
    // rounding, and T0 + 1800 must come out as 00:30:00Z. The integers keyed and ptt come back as
    // JSON true.
    kvext_status st;
    st.now_utc = T0 + 1500;
    st.peak_dbfs = -12.5;
    st.rms_dbfs = -30;
    st.keyed = 1;
    st.keyed_hz = 1501.5;
    st.keyed_z = 9.2;
    st.ptt = 1;
    st.tx_state = "on air";
    st.next_slot_utc = T0 + 1800;
    st.next_beacon = "OPERA Op05 PA3XYZ";
    st.spots_stored = 5;
    kvweb_set_status(web, st);
    // The PNG signature followed by three arbitrary bytes; it is no real image, which is enough
    // because the server must hand the bytes on unchanged.
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
    kvw_waterfall_info wf;
    // The serial ends up in the image's URL as ?n=7, while cycles is 1 after this single update,
    // so the two numbers cannot be mistaken for each other.
    wf.serial = 7;
    wf.t0_utc = T0 + 1200;
    wf.t1_utc = T0 + 1500;
    wf.f_lo_hz = 1250;
    wf.f_hi_hz = 1750;
    wf.width = 1200;
    wf.height = 480;
    // Passing a copy leaves png intact for the byte comparison at the end of the test.
    kvweb_set_waterfall(web, std::vector<uint8_t>(png), wf);

    http_answer s1 = http_get(port, "/api/status");
    for (const char *want : {"\"peak_dbfs\":-12.5", "\"present\":true", "\"freq_hz\":1501.5",
                             "\"state\":\"on air\"", "\"ptt\":true", "\"next_slot\":\"2026-12-21T00:30:00Z\"",
                             "\"next_beacon\":\"OPERA Op05 PA3XYZ\"", "\"cycles\":1",
                             "\"url\":\"/waterfall.png?n=7\"", "\"f_lo_hz\":1250.00"})
        EXPECT_NE(s1.body.find(want), std::string::npos) << want << " in " << s1.body;
    // A reread configuration changes the station's details on the running page.
    kvw_station_info si;
    si.callsign = "PA3ZZZ";
    si.locator = "JO33";
    si.reporting = true;
    kvweb_set_station(web, si);
    http_answer s2 = http_get(port, "/api/status");
    EXPECT_NE(s2.body.find("\"callsign\":\"PA3ZZZ\",\"locator\":\"JO33\""), std::string::npos) << s2.body;
    EXPECT_NE(s2.body.find("\"reporting\":true"), std::string::npos) << s2.body;
    // Changing the station's details must not reset what the running page has gathered, so the
    // cycle count stays at 1.
    EXPECT_NE(s2.body.find("\"cycles\":1"), std::string::npos) << s2.body;
    http_answer w1 = http_get(port, "/waterfall.png?n=7");
    EXPECT_EQ(w1.status, 200);
    EXPECT_EQ(w1.header("Content-Type"), "image/png");
    EXPECT_EQ(w1.body, std::string(png.begin(), png.end()));
}

TEST_F(web_fixture, PageFilesAndUnknownRoutes) {
    start();
    http_answer page = http_get(port, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("id=\"spot-table\""), std::string::npos);
    // The policy limits the page to content from its own server by default, so scripts and styles
    // have to be separate files such as /app.js and /style.css.
    EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(http_get(port, "/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(http_get(port, "/style.css").status, 200);
    // The client sends the path as it stands, without resolving "..", so the server itself has to
    // turn it down.
    EXPECT_EQ(http_get(port, "/../etc/passwd").status, 404);
    // Routes match exactly; a trailing slash makes a different, unknown path.
    EXPECT_EQ(http_get(port, "/index.html/").status, 404);
    http_answer api = http_get(port, "/api/transmit");
    EXPECT_EQ(api.status, 404);
    EXPECT_NE(api.body.find("\"error\""), std::string::npos);
}

TEST_F(web_fixture, HostileStoredTextsStayText) {
    std::vector<kvdb_spot> c = {spot("G4XSS", "OPERA", T0 + 1300)};
    c[0].locator = "<script>\"\\\x01\xff";
    c[0].band = "</td>&";
    ASSERT_EQ(kvdb_store_cycle(&db, c.data(), 1), 1) << db.error;
    start();
    http_answer a = http_get(port, "/api/spots?call=G4XSS");
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("\"locator\":\"\\u003cscript\\u003e\\\"\\\\\\u0001\\ufffd\""), std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("\"band\":\"\\u003c/td\\u003e\\u0026\""), std::string::npos) << a.body;
}

// start() leaves the listen address alone, so the URL shows the default.
TEST_F(web_fixture, DefaultAddressIsLoopback) {
    start();
    EXPECT_EQ(kvweb_url(web).rfind("http://127.0.0.1:", 0), 0u) << kvweb_url(web);
}

struct settings_case {
    const char *web;
    // Part of the message that is expected. When it is set, only the fault is compared and the
    // enabled and listen columns are not looked at.
    const char *fault;  // null: accepted
    bool enabled;
    const char *listen;
};

TEST(WebSettings, EachBadValueOneLine) {
    const settings_case cases[] = {
        {"", nullptr, false, "127.0.0.1"},
        {"port = 8073\n", nullptr, true, "127.0.0.1"},
        {"port = 0\n", nullptr, true, "127.0.0.1"},
        {"port = 8073\nlisten = localhost\n", nullptr, true, "127.0.0.1"},
        {"port = 8073\nlisten = 0.0.0.0\n", nullptr, true, "0.0.0.0"},
        {"port = 8073\nlisten = ::1\n", nullptr, true, "::1"},
        {"port = 8073\nquery_rate = 2.5\n", nullptr, true, "127.0.0.1"},
        {"port = 80800\n", "not a TCP port", false, ""},
        {"port = -1\n", "not a TCP port", false, ""},
        {"port = 8073\nlisten = station.example.net\n", "not an IPv4 or IPv6 address", true, ""},
        {"port = 8073\nquery_rate = 0\n", "not a rate", true, ""},
        {"port = 8073\nquery_rate = fast\n", "not a rate", true, ""},
        {"port = 8073\ncontrol = on\n", "unknown key", true, ""},
    };
    for (const settings_case &c : cases) {
        // [web] comes last, so the lines of the case fall into that section.
        std::string text = std::string("[station]\ncallsign = PA3XYZ\n[web]\n") + c.web;
        kvconf conf;
        std::vector<std::string> errors;
        // Parsing has to succeed even for the bad cases, because their faults are found by
        // kvweb_settings_read, which adds to the same list of errors.
        ASSERT_EQ(kvconf_parse("test.conf", text, {"web"}, &conf, &errors), 0)
            << (errors.empty() ? "" : errors[0]);
        kvweb_settings s;
        int rc = kvweb_settings_read(conf, &s, &errors);
        if (!c.fault) {
            EXPECT_EQ(rc, 0) << c.web << (errors.empty() ? "" : errors[0]);
            EXPECT_EQ(s.enabled, c.enabled) << c.web;
            EXPECT_EQ(s.listen, c.listen) << c.web;
            continue;
        }
        EXPECT_EQ(rc, -1) << c.web;
        // One bad value gives exactly one message, and that message starts with the name of the
        // configuration file.
        ASSERT_EQ(errors.size(), 1u) << c.web;
        EXPECT_NE(errors[0].find(c.fault), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].rfind("test.conf:", 0), 0u) << errors[0];
    }
}

} // namespace
