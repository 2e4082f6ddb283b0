// The page in a browser: on a private JACK server (dummy backend) station A
// plays its scheduled beacon into station B's capture ports; B decodes it,
// stores it, reports it to a collector on 127.0.0.1 and serves its page.
// Debian's headless Chromium loads the page: the spot table shows the
// callsign, the waterfall image is shown with the spot's position marked,
// and a screenshot is kept in the build directory (test-artefacts/). The
// collector receives the spot exactly once.
#if !KAVEL_WITH_AUDIO
#include <gtest/gtest.h>
TEST(WebBrowser, NotBuilt) { GTEST_SKIP() << "built without PortAudio"; }
#else
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <set>

#include "lib/tests/test_kvaudio_jackd.h"
#include "station/tests/jack_ports.h"
#include "station/tests/station_run.h"
#include "test_kvweb_http.h"

namespace {

// A station decodes a frame in the cycle after it ends; under the sanitizers, with
// the whole suite running beside it, that decode can take several cycles' time.
constexpr double kDecodeWait = 90.0;

using namespace kvst_test;

jackd::Server *const g_server =
    static_cast<jackd::Server *>(::testing::AddGlobalTestEnvironment(new jackd::Server()));

const std::string STATION = KAVEL_STATION_BIN;
const char *const CHROMIUM = "/usr/bin/chromium";

// Headless Chromium on the page; nothing leaves the machine: background
// services are off and any address but loopback meets a dead proxy.
std::vector<std::string> chromium(const std::string &profile, const std::vector<std::string> &what) {
    std::vector<std::string> a = {CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--user-data-dir=" + profile, "--no-first-run",
                                  "--no-default-browser-check", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync", "--disable-extensions",
                                  "--disable-default-apps", "--dns-prefetch-disable",
                                  "--proxy-server=127.0.0.1:9", "--window-size=1300,1400",
                                  "--virtual-time-budget=6000"};
    a.insert(a.end(), what.begin(), what.end());
    return a;
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(WebBrowser, PlayedBeaconShownInTheTableAndWaterfallAndReportedOnce) {
    KAVEL_NEED_JACK(g_server);
    struct stat sb;
    ASSERT_EQ(stat(CHROMIUM, &sb), 0) << "Debian's chromium is needed (scripts/install-deps.sh)";
    const std::string dir = scratch("browser");

    // The collector, on a free port of 127.0.0.1.
    Proc col;
    ASSERT_TRUE(col.start({KAVEL_COLLECTOR_BIN, "-f", dir + "/col.port", "-t", "240"}, "/dev/null",
                          dir + "/col.txt"));
    for (int i = 0; i < 250 && read_file(dir + "/col.port").empty(); i++) sleep_s(0.02);
    const int col_port = std::atoi(read_file(dir + "/col.port").c_str());
    ASSERT_GT(col_port, 0);

    ASSERT_TRUE(write_file(dir + "/b.conf",
                           "[station]\ncallsign = K9XYZ\nlocator = EN52\ndatabase = " + dir +
                               "/b.db\n[receive]\ninput = soundcard\ndevice = system\nrate = 48000\n"
                               "protocols = opera\nfreq = 1500\ntol = 50\ndial = 10138700\n"
                               "cycle = 5\n[web]\nport = 0\n[report]\nhost = 127.0.0.1\nport = " +
                               std::to_string(col_port) + "\ninterval = 2\nantenna = vertical\n"));
    Proc b;
    std::set<std::string> ins0 = ports_with(":in_");
    ASSERT_TRUE(b.start({STATION, "-c", dir + "/b.conf"}));
    std::vector<std::string> b_log;
    ASSERT_TRUE(b.wait_for("web: page at http://127.0.0.1:", 15.0, &b_log));
    const std::string url = b_log.back().substr(b_log.back().find("http://"));
    const int web_port = std::atoi(url.c_str() + url.rfind(':') + 1);
    ASSERT_TRUE(b.wait_for("started: sound card", 15.0, &b_log));
    const std::set<std::string> b_ins = new_ports(ins0, ":in_", 5.0);
    ASSERT_EQ(b_ins.size(), 2u);

    // Station A transmits one frame at a slot a few seconds ahead.
    const double slot = std::ceil(now() + 7.0);
    char beacon[256];
    std::snprintf(beacon, sizeof beacon,
                  "[beacon]\nprotocol = opera\ncallsign = K1ABC\nsubmode = Op05\naudio_hz = 1500\n"
                  "level = 0.3\nperiod = 1\noffset = %.6f\n",
                  std::fmod(slot, 60.0) / 60.0);
    ASSERT_TRUE(write_file(dir + "/a.conf", "[station]\ncallsign = K1ABC\ndatabase = " + dir +
                                                "/a.db\n[receive]\ninput = none\n[transmit]\n"
                                                "device = system\nrate = 48000\nptt = none\n" +
                                                beacon));
    Proc a;
    ASSERT_TRUE(a.start({STATION, "-c", dir + "/a.conf"}));
    const std::set<std::string> outs = new_ports({}, ":out_", slot - now());
    ASSERT_EQ(outs.size(), 2u) << "no playback ports before the slot";
    ASSERT_TRUE(connect(outs, b_ins));
    ASSERT_LT(now(), slot) << "the ports were connected only after the slot";
    ASSERT_TRUE(a.wait_for("off air", slot - now() + 40.0));
    ASSERT_TRUE(b.wait_for("OPERA Op05 K1ABC", kDecodeWait, &b_log))
        << "station B decoded nothing; its log:\n" << joined(b_log);

    // The status of a cycle that has the spot, with that cycle's waterfall.
    std::string status;
    for (int i = 0; i < 200; i++) {
        status = http_get(web_port, "/api/status").body;
        const size_t c = status.find("\"cycles\":"), w = status.find("\"serial\":");
        if (status.find("\"spots_stored\":1") != std::string::npos && c != std::string::npos &&
            w != std::string::npos && std::atol(status.c_str() + c + 9) == std::atol(status.c_str() + w + 9))
            break;
        sleep_s(0.1);
    }
    ASSERT_NE(status.find("\"serial\":"), std::string::npos) << status;
    const std::string spots = http_get(web_port, "/api/spots?call=K1ABC").body;
    ASSERT_NE(spots.find("\"callsign\":\"K1ABC\""), std::string::npos) << spots;
    const long id = std::atol(spots.c_str() + spots.find("\"id\":") + 5);
    ASSERT_GT(id, 0);

    // The page in the browser, opened at the spot's link.
    const std::string page = url + "#spot-" + std::to_string(id);
    std::string dom, err;
    ASSERT_EQ(run(chromium(dir + "/profile", {"--dump-dom", page}), &dom, &err), 0) << err;
    EXPECT_NE(dom.find("<td>K1ABC</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<tr id=\"spot-" + std::to_string(id) + "\" class=\"chosen\">"), std::string::npos)
        << dom;
    EXPECT_NE(dom.find("src=\"/waterfall.png?n="), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-shown=\""), std::string::npos) << "the waterfall image did not load: " << dom;
    EXPECT_EQ(dom.find("id=\"wf-mark\" hidden"), std::string::npos) << "the spot is not marked: " << dom;
    EXPECT_NE(dom.find("K1ABC OPERA at "), std::string::npos) << dom;

    const std::string shots = KAVEL_TEST_OUT_DIR;
    ASSERT_EQ(std::system(("mkdir -p '" + shots + "'").c_str()), 0);
    const std::string shot = shots + "/kvweb_browser.png";
    unlink(shot.c_str());
    ASSERT_EQ(run(chromium(dir + "/profile", {"--screenshot=" + shot, page}), nullptr, &err), 0) << err;
    const std::string png = read_file(shot);
    ASSERT_GT(png.size(), 20000u) << shot;
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);

    // Reported once: the spot waits at most one interval (2 s) and a cycle.
    for (int i = 0; i < 150 && read_file(dir + "/col.txt").find("spot call=K1ABC") == std::string::npos; i++)
        sleep_s(0.1);
    sleep_s(6.0);  // further datagrams would come within this time
    b.signal(SIGTERM);
    a.signal(SIGTERM);
    EXPECT_EQ(b.wait(20.0), 0);
    EXPECT_EQ(a.wait(20.0), 0);
    col.signal(SIGTERM);
    EXPECT_EQ(col.wait(10.0), 0);
    const std::string got = read_file(dir + "/col.txt");
    EXPECT_EQ(count_of(got, "spot call=K1ABC freq=10140200 snr="), 1) << got;
    EXPECT_EQ(count_of(got, "receiver call=K9XYZ locator=EN52 software=\"kavelstation "), 1) << got;
    EXPECT_EQ(count_of(got, "antenna=\"vertical\""), 1) << got;
    EXPECT_EQ(count_of(got, "error"), 0) << got;
}

}  // namespace

#endif  // KAVEL_WITH_AUDIO
