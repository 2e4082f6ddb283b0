// The station's calls into its web page and spot reporting (kvext.h).
#include "station/kvext.h"

#include "station/kvreport.h"

namespace {

struct kvext_modules {
    void (*log)(const char *) = nullptr;
    kvreport_thread *report = nullptr;
};
kvext_modules g_ext;

void kvext_report_start(const kvconf &c) {
    kvreport_settings s;
    std::vector<std::string> errors;
    if (kvreport_settings_read(c, &s, &errors) != 0) return;  // checked before
    if (!kvreport_enabled(s)) {
        if (g_ext.log && !s.host.empty())
            g_ext.log("report: off until [station] callsign and locator are set");
        return;
    }
    std::string why;
    g_ext.report = kvreport_thread_start(s, g_ext.log, &why);
    if (!g_ext.report && g_ext.log) g_ext.log(("report: not started: " + why).c_str());
}

} // namespace

std::vector<std::string> kvext_sections() { return {"web", "report"}; }

int kvext_check(const kvconf &c, std::vector<std::string> *errors) {
    int rc = 0;
    kvreport_settings rs;
    if (kvreport_settings_read(c, &rs, errors) != 0) rc = -1;
    return rc;
}

int kvext_start(const kvconf &c, void (*log)(const char *line), std::string *why) {
    (void)why;
    g_ext.log = log;
    kvext_report_start(c);
    return 0;
}

void kvext_cycle(const kvext_status &st, const kvext_block &b, const std::vector<kvdb_spot> &new_spots) {
    (void)st;
    (void)b;
    (void)new_spots;
}

void kvext_reload(const kvconf &c) {
    kvreport_thread_stop(g_ext.report);
    g_ext.report = nullptr;
    kvext_report_start(c);
}

void kvext_stop() {
    kvreport_thread_stop(g_ext.report);
    g_ext.report = nullptr;
}
