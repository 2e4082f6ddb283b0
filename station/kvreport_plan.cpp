// The network's sending rules: which waiting spots go into the next datagram, and when.
#include "station/kvreport_plan.h"

#include <cmath>
#include <cstring>

namespace {

// Report time of `call` within the callsign gap, or a negative value.
double kvr_recent_time(const kvr_sender &s, const std::string &call) {
    for (const auto &r : s.recent)
        if (r.first == call) return r.second;
    return -1.0;
}

bool kvr_reportable(const kvr_wait &w) {
    return w.dial_hz > 0.0 && std::isfinite(w.rf_hz) && w.rf_hz >= 1.0 && w.rf_hz < 4294967295.0 &&
           std::isfinite(w.snr_db) && std::isfinite(w.t_utc) && w.t_utc >= 0.0 &&
           w.t_utc < 4294967295.0 && !w.call.empty() && w.call.size() <= KVR_TEXT_MAX &&
           w.locator.size() <= KVR_TEXT_MAX && !w.mode.empty() && w.mode.size() <= KVR_TEXT_MAX;
}

kvr_report kvr_report_of(const kvr_wait &w) {
    kvr_report r;
    r.call = w.call.c_str();
    r.locator = w.locator.c_str();
    r.mode = w.mode.c_str();
    r.freq_hz = uint32_t(std::llround(w.rf_hz));
    r.snr_db = int(std::lround(std::fmax(-128.0, std::fmin(127.0, w.snr_db))));
    r.source = 1;
    r.time_utc = uint32_t(w.t_utc);
    return r;
}

kvr_receiver kvr_receiver_of(const kvr_sender &s) {
    kvr_receiver r;
    r.call = s.call.c_str();
    r.locator = s.locator.c_str();
    r.software = s.software.c_str();
    r.antenna = s.antenna.c_str();
    return r;
}

int kvr_plan_inner(kvr_sender *s, double now, double utc, const std::vector<kvr_wait> &waiting,
                   kvr_plan *p) {
    p->len = 0;
    p->templates = false;
    p->full = false;
    p->records = 0;
    p->calls.clear();
    p->on_send.clear();
    p->now.clear();

    // The newest reportable spot of each callsign that may be reported now;
    // the older ones of the same callsign fold into it.
    std::vector<size_t> pick;        // index into `waiting`, one per callsign
    std::vector<size_t> owner(waiting.size(), SIZE_MAX);  // pick slot of each spot
    for (size_t i = 0; i < waiting.size(); i++) {
        const kvr_wait &w = waiting[i];
        if (!kvr_reportable(w)) {
            p->now.push_back({w.id, KVR_UNREPORTABLE});
            continue;
        }
        if (utc - w.t_utc > s->rules.max_age_s) {
            p->now.push_back({w.id, KVR_STALE});
            continue;
        }
        double last = kvr_recent_time(*s, w.call);
        if (last >= 0.0 && now - last < s->rules.call_gap_s) continue;
        size_t k = 0;
        while (k < pick.size() && waiting[pick[k]].call != w.call) k++;
        if (k == pick.size()) pick.push_back(i);
        else if (w.t_utc >= waiting[pick[k]].t_utc) pick[k] = i;
        owner[i] = k;
    }
    if (pick.empty()) return 0;

    bool first = s->datagrams == 0;
    bool due = now >= kvr_sender_due(*s);
    p->templates = s->datagrams < s->rules.first_templates ||
                   now - s->last_templates >= s->rules.template_s;
    kvr_template rx = kvr_receiver_template(), tx = kvr_sender_template();
    kvr_receiver rec = kvr_receiver_of(*s);

    // As many callsigns as fit, oldest spots first (the picks are in the
    // order of their callsign's first waiting spot).
    std::vector<kvr_report> reports;
    reports.reserve(pick.size());
    size_t fixed = kvr_datagram_size(rx, tx, p->templates, rec, nullptr, 0);
    if (!fixed) return 0;
    size_t body = 4;
    std::vector<bool> taken(pick.size(), false);
    for (size_t k = 0; k < pick.size(); k++) {
        kvr_report r = kvr_report_of(waiting[pick[k]]);
        size_t add = kvr_report_size(tx, r);
        if (fixed + (body + add + 3) / 4 * 4 > s->rules.max_bytes) {
            p->full = true;
            break;
        }
        body += add;
        reports.push_back(r);
        taken[k] = true;
    }
    if (reports.empty()) return 0;
    // A full datagram need not wait for the interval, only for the first
    // datagram's phase and a short gap after the one before.
    if (!due && !(p->full && !first && now - s->last_send >= s->rules.full_gap_s)) return 0;

    kvr_header h;
    h.export_time = uint32_t(std::fmax(0.0, std::fmin(4294967295.0, std::floor(utc))));
    h.sequence = s->sequence;
    h.domain = s->domain;
    p->len = kvr_encode(rx, tx, p->templates, h, rec, reports.data(), reports.size(), p->bytes,
                        s->rules.max_bytes < sizeof p->bytes ? s->rules.max_bytes : sizeof p->bytes);
    if (!p->len) return 0;
    p->records = uint32_t(1 + reports.size());
    for (size_t k = 0; k < pick.size(); k++)
        if (taken[k]) p->calls.push_back(waiting[pick[k]].call);
    for (size_t i = 0; i < waiting.size(); i++) {
        if (owner[i] == SIZE_MAX || !taken[owner[i]]) continue;
        p->on_send.push_back({waiting[i].id, pick[owner[i]] == i ? KVR_SENT : KVR_FOLDED});
    }
    return 1;
}

} // namespace

void kvr_sender_start(kvr_sender *s, const kvr_rules &rules, const kvr_receiver &rx, double now,
                      double phase, uint32_t domain) {
    *s = kvr_sender{};
    s->rules = rules;
    s->call = rx.call ? rx.call : "";
    s->locator = rx.locator ? rx.locator : "";
    s->software = rx.software ? rx.software : "";
    s->antenna = rx.antenna ? rx.antenna : "";
    s->start = now;
    s->phase = phase < 0.0 ? 0.0 : phase;
    s->domain = domain;
}

double kvr_sender_due(const kvr_sender &s) {
    if (s.datagrams == 0) return s.start + s.phase;
    return s.last_send + s.rules.interval_s;
}

int kvr_sender_plan(kvr_sender *s, double now, double utc, const std::vector<kvr_wait> &waiting,
                    kvr_plan *p) {
    try {
        return kvr_plan_inner(s, now, utc, waiting, p);
    } catch (...) {
        p->len = 0;
        return -1;
    }
}

void kvr_sender_sent(kvr_sender *s, const kvr_plan &p, double now) {
    if (!p.len) return;
    s->datagrams++;
    s->sequence += p.records;
    s->last_send = now;
    if (p.templates) s->last_templates = now;
    // Forget callsigns whose gap has passed, then note the new ones.
    size_t keep = 0;
    for (size_t i = 0; i < s->recent.size(); i++)
        if (now - s->recent[i].second < s->rules.call_gap_s) s->recent[keep++] = s->recent[i];
    s->recent.resize(keep);
    try {
        for (const auto &c : p.calls) {
            bool found = false;
            for (auto &r : s->recent)
                if (r.first == c) r.second = now, found = true;
            if (!found) s->recent.emplace_back(c, now);
        }
    } catch (...) {
        // Out of memory: the callsign gap is not kept for these; nothing else changes.
    }
}

const char *kvr_mode_of(const std::string &protocol) {
    if (protocol == "OPERA") return "OPERA";
    if (protocol == "KAVEL S" || protocol == "KAVEL L") return "KAVEL";
    return "";
}
