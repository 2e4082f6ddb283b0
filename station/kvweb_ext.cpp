// The station's calls into its web page and spot reporting (kvext.h).
#include "station/kvext.h"

#include "kavel.h"
#include "station/kvreport.h"
#ifdef KAVEL_WITH_WEB
#include "station/kvweb.h"
#include "station/kvweb_wf.h"
#endif
#ifdef KAVEL_HAVE_CAIRO
#include "pic/kvpic.h"
#endif

#include <deque>

namespace {

// Seconds of the newest audio the waterfall shows, and the spots kept to
// outline on it.
constexpr double KVEXT_WATERFALL_S = 300.0;
constexpr size_t KVEXT_OUTLINES = 200;

// One g_ext holds what the functions below share: kvext_start sets the log and fills the pointers,
// kvext_cycle feeds the page, kvext_reload swaps the modules and kvext_stop ends them. A null
// pointer means that module is not running. Nothing here takes a lock, so these calls must not
// overlap.
struct kvext_modules {
    void (*log)(const char *) = nullptr;
    kvreport_thread *report = nullptr;
    kvreport_settings report_set;  // of the running reporter
#ifdef KAVEL_WITH_WEB
    kvweb *web = nullptr;
    std::string web_key;  // listen address and port of the running page
    // Number of the last picture handed to the page. It lives here and not in the page, so a page
    // restarted by kvext_reload goes on counting upward and never repeats a serial.
    int64_t serial = 0;
    bool wf_failed = false;
    std::deque<kvdb_spot> recent;  // newest last
#endif
};
kvext_modules g_ext;

// Lines are dropped while no log function is set, which is why kvext_start stores it before
// starting anything.
void kvext_log(const std::string &line) {
    if (g_ext.log) g_ext.log(line.c_str());
}

// Returns nothing because a reporter that cannot run does not stop the station: the reason goes to
// the log and g_ext.report stays null. The settings are remembered only after a successful start.
void kvext_report_start(const kvconf &c) {
    kvreport_settings s;
    std::vector<std::string> errors;
    if (kvreport_settings_read(c, &s, &errors) != 0) return;  // checked before
    if (!kvreport_enabled(s)) {
        // With no host configured, reporting was not asked for, so nothing is logged; a host
        // without the station's details gets a hint.
        if (!s.host.empty()) kvext_log("report: off until [station] callsign and locator are set");
        return;
    }
    std::string why;
    g_ext.report = kvreport_thread_start(s, g_ext.log, &why);
    if (!g_ext.report) kvext_log("report: not started: " + why);
    else g_ext.report_set = s;
}

#ifdef KAVEL_WITH_WEB
// The station as the page shows it.
void kvext_station_info(const kvconf &c, kvweb_settings *s) {
    s->station.software = std::string("kavelstation ") + KVL_VERSION;
    kvreport_settings rs;
    std::vector<std::string> errors;
    // Taken from the settings and not from g_ext.report, because kvext_start brings up the page
    // before the reporter.
    s->station.reporting = kvreport_settings_read(c, &rs, &errors) == 0 && kvreport_enabled(rs);
}

// Returns 0 also when the page is switched off, so success does not mean that g_ext.web is set.
// Only a page that was wanted and did not start gives -1 with *why.
int kvext_web_start(const kvconf &c, std::string *why) {
    kvweb_settings s;
    std::vector<std::string> errors;
    if (kvweb_settings_read(c, &s, &errors) != 0) return 0;  // checked before
    if (!s.enabled) return 0;
    kvext_station_info(c, &s);
    g_ext.web = kvweb_start(s, why);
    if (!g_ext.web) return -1;
    g_ext.web_key = s.listen + " " + std::to_string(s.port);
    kvext_log("web: page at " + kvweb_url(g_ext.web) +
              (kvw_waterfall_available() ? "" : " (no waterfall in this build)"));
    return 0;
}
#endif

} // namespace

std::vector<std::string> kvext_sections() { return {"web", "report"}; }

// Runs through each section even after a failure, so that one check collects the errors of both in
// *errors.
int kvext_check(const kvconf &c, std::vector<std::string> *errors) {
    int rc = 0;
    kvreport_settings rs;
    if (kvreport_settings_read(c, &rs, errors) != 0) rc = -1;
#ifdef KAVEL_WITH_WEB
    kvweb_settings ws;
    if (kvweb_settings_read(c, &ws, errors) != 0) rc = -1;
#else
    for (const kvconf_entry &e : c.extra)
        if (e.section == "web") {
            errors->push_back(c.path + ":" + std::to_string(e.line) +
                              ": [web] this build has no web page (no libmicrohttpd)");
            // The first [web] entry is enough; further ones would only repeat the same message.
            rc = -1;
            break;
        }
#endif
    return rc;
}

int kvext_start(const kvconf &c, void (*log)(const char *line), std::string *why) {
    g_ext.log = log;
#ifdef KAVEL_WITH_WEB
    // A page that fails to start ends the whole start, before the reporter has been launched.
    if (kvext_web_start(c, why) != 0) return -1;
#else
    (void)why;
#endif
    kvext_report_start(c);
    return 0;
}

void kvext_cycle(const kvext_status &st, const kvext_block &b, const std::vector<kvdb_spot> &new_spots) {
#ifdef KAVEL_WITH_WEB
    if (!g_ext.web) return;
    // The status goes out before any drawing, so the page stays current when a cycle has no audio
    // or its picture fails.
    kvweb_set_status(g_ext.web, st);
    if (!kvw_waterfall_available() || b.count <= 0) return;
    std::vector<uint8_t> png;
    kvw_waterfall_info info;
    std::string why;
    std::vector<kvdb_spot> shown;
    try {
        for (const kvdb_spot &s : new_spots) g_ext.recent.push_back(s);
        while (g_ext.recent.size() > KVEXT_OUTLINES) g_ext.recent.pop_front();
        shown.assign(g_ext.recent.begin(), g_ext.recent.end());
    } catch (...) {
        // Out of memory costs the remembered outlines, not the picture: drawing goes on below.
        g_ext.recent.clear();
    }
    if (kvw_waterfall_render(b, shown, KVEXT_WATERFALL_S, &png, &info, &why) != 0) {
        // Logged once per run of failures; the next picture that succeeds clears the flag and arms
        // the message again.
        if (!g_ext.wf_failed) kvext_log("web: waterfall: " + why);
        g_ext.wf_failed = true;
        return;
    }
    g_ext.wf_failed = false;
    // Incremented first, so the first picture has serial 1 and 0 keeps its meaning of no picture
    // yet.
    info.serial = ++g_ext.serial;
    kvweb_set_waterfall(g_ext.web, std::move(png), info);
#else
    (void)st;
    (void)b;
    (void)new_spots;
#endif
}

void kvext_reload(const kvconf &c) {
    // A new run of the reporter starts its timers and templates afresh, so
    // it restarts only when its settings changed.
    kvreport_settings rs;
    std::vector<std::string> errors;
    // Settings that cannot be read leave the running reporter as it is.
    if (kvreport_settings_read(c, &rs, &errors) == 0 && !kvreport_same(rs, g_ext.report_set)) {
        kvreport_thread_stop(g_ext.report);
        g_ext.report = nullptr;
        kvext_report_start(c);
    }
#ifdef KAVEL_WITH_WEB
    // The page keeps running unless its address changed.
    kvweb_settings s;
    errors.clear();
    if (kvweb_settings_read(c, &s, &errors) == 0 &&
        (!s.enabled || s.listen + " " + std::to_string(s.port) != g_ext.web_key)) {
        kvweb_stop(g_ext.web);
        g_ext.web = nullptr;
        // An empty key never equals an address key, which contains at least the space. If the
        // start below fails, the next reload therefore tries again.
        g_ext.web_key.clear();
        std::string why;
        if (kvext_web_start(c, &why) != 0) kvext_log(why);
    } else if (g_ext.web) {
        kvext_station_info(c, &s);
        kvweb_set_station(g_ext.web, s.station);
    }
#endif
}

void kvext_stop() {
    kvreport_thread_stop(g_ext.report);
    g_ext.report = nullptr;
    g_ext.report_set = kvreport_settings{};
#ifdef KAVEL_WITH_WEB
    kvweb_stop(g_ext.web);
    g_ext.web = nullptr;
#endif
#if defined(KAVEL_WITH_WEB) && defined(KAVEL_HAVE_CAIRO)
    kvp_shutdown();  // the last picture is drawn
#endif
}
