// Query parameters and JSON texts of the web page's API.
#include "station/kvweb_api.h"

#include "station/kvspots.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Latest UTC a query may name (the year 2100): keeps bound values sane.
constexpr double KVW_TIME_MAX = 4102444800.0;

// Takes upper case only, so the text has to go through kvw_upper first.
bool kvw_call_ok(const std::string &v) {
    if (v.empty() || v.size() > 15) return false;
    for (char ch : v)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '/')) return false;
    return true;
}

// Changes ASCII letters only, whatever the locale; the bytes of accented letters stay as they are
// and then fail kvw_call_ok.
std::string kvw_upper(std::string v) {
    for (char &ch : v)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return v;
}

// Accepts plain digits within lo ... hi and leaves *out alone on failure. Signs and blanks, which
// strtoll would take, are refused by the digit test.
bool kvw_integer(const std::string &v, long long lo, long long hi, long long *out) {
    if (v.empty() || v.size() > 20) return false;
    for (char ch : v)
        if (ch < '0' || ch > '9') return false;
    // Twenty digits can exceed 64 bits; strtoll then reports it through errno alone, which must be
    // cleared beforehand.
    errno = 0;
    char *end = nullptr;
    long long x = std::strtoll(v.c_str(), &end, 10);
    if (errno || *end || x < lo || x > hi) return false;
    *out = x;
    return true;
}

// Length of the UTF-8 sequence at p (n bytes left), or 0 when it is not valid.
size_t kvw_utf8_len(const unsigned char *p, size_t n) {
    // Needs n of at least 1. The top bits of the first byte give the length: 0xC3 >> 5 is 6, so
    // two bytes. A length beyond n means that the text ends inside the sequence.
    unsigned char c = p[0];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    // Every byte after the first must have the form 10xxxxxx.
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (len == 2 && c < 0xC2) return 0;                       // overlong
    if (len == 3 && c == 0xE0 && p[1] < 0xA0) return 0;       // overlong
    if (len == 3 && c == 0xED && p[1] >= 0xA0) return 0;      // surrogates
    // The last code point, U+10FFFF, begins F4 8F, so F4 with a second byte from 0x90 up lies
    // beyond Unicode; F0 with one below 0x90 is overlong.
    if (len == 4 && (c > 0xF4 || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)))
        return 0;
    return len;
}

// Writes the comma, the name and the colon; the value is the caller's to append. The name is not
// escaped, so it must be plain text. first must be true for the first field of each object, or a
// stray comma breaks the JSON.
void kvw_field(std::string *out, const char *name, bool first = false) {
    if (!first) out->push_back(',');
    out->push_back('"');
    out->append(name);
    out->append("\":");
}

} // namespace

// Whatever bytes v holds, the result is a valid JSON string in valid UTF-8, so text from the
// database or from a request can be passed as it is.
void kvw_json_text(std::string *out, const std::string &v) {
    out->push_back('"');
    const unsigned char *p = reinterpret_cast<const unsigned char *>(v.data());
    size_t n = v.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(char(c));
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            // Holds the backslash, the u, four digits and the terminator: seven bytes.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out->append(b);
            i++;
        } else if (c == '<' || c == '>' || c == '&') {
            // Kept out of any HTML context a client might paste the text into.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out->append(b);
            i++;
        } else {
            size_t len = kvw_utf8_len(p + i, n - i);
            if (len == 0) {
                // Only one byte is skipped, so that a good character after a bad byte is kept: C3
                // 41 gives the replacement character and then A.
                out->append("\\ufffd");
                i++;
            } else {
                out->append(reinterpret_cast<const char *>(p + i), len);
                i += len;
            }
        }
    }
    out->push_back('"');
}

void kvw_json_number(std::string *out, double v, int decimals) {
    // JSON has no NaN or infinity, and printing one would make the whole answer unreadable to a
    // client.
    if (!std::isfinite(v)) {
        out->append("null");
        return;
    }
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    out->append(b);
}

// Starts from a fresh query, so nothing of an earlier one remains. It stops at the first fault
// with -1, and *q may then be half filled, so it is to be used only after a 0. The returns use the
// comma operator: the message is assigned, then -1 is returned.
int kvw_spots_query(const std::vector<std::pair<std::string, std::string>> &params, kvdb_query *q,
                    std::string *why) {
    *q = kvdb_query{};
    q->limit = KVW_LIMIT_DEFAULT;
    std::vector<std::string> seen;
    for (const auto &p : params) {
        const std::string &name = p.first, &v = p.second;
        // A repeated name is refused, as otherwise the last value would silently win. kvw_arg caps
        // the list, so a linear search is enough.
        for (const std::string &s : seen)
            if (s == name) return *why = name + ": given more than once", -1;
        seen.push_back(name);
        if (name == "since" || name == "until") {
            double t = 0;
            // kvspots_parse_time also takes years up to 9999 and numbers up to 1e11; the second
            // test narrows that to KVW_TIME_MAX.
            if (!kvspots_parse_time(v, &t) || !(t >= 0 && t <= KVW_TIME_MAX))
                return *why = name + ": not a UTC time (2026-12-21T00:01:02Z, 2026-12-21 or seconds "
                                     "since 1970)",
                       -1;
            if (name == "since") q->from_utc = t;
            else q->to_utc = t;
        } else if (name == "call") {
            std::string c = kvw_upper(v);
            if (!kvw_call_ok(c))
                return *why = "call: not a callsign (1 to 15 letters, digits or '/')", -1;
            q->callsign = c;
        } else if (name == "protocol") {
            // Several spellings lead to one name: kavel_s, KVS and Kavel S all search for KAVEL S.
            std::string u = kvw_upper(v);
            if (u == "OPERA") q->protocol = "OPERA";
            else if (u == "KAVEL S" || u == "KAVEL_S" || u == "KVS") q->protocol = "KAVEL S";
            else if (u == "KAVEL L" || u == "KAVEL_L" || u == "KVL") q->protocol = "KAVEL L";
            else return *why = "protocol: one of OPERA, KAVEL S, KAVEL L", -1;
        } else if (name == "after_id") {
            long long x = 0;
            if (!kvw_integer(v, 0, INT64_MAX, &x))
                return *why = "after_id: not a spot id (a whole number from 0)", -1;
            q->after_id = x;
        } else if (name == "limit") {
            long long x = 0;
            if (!kvw_integer(v, 1, KVW_LIMIT_MAX, &x))
                return *why = "limit: a whole number from 1 to " + std::to_string(KVW_LIMIT_MAX), -1;
            q->limit = int(x);
        } else {
            // Only the first 32 bytes of the name are repeated in the message. Should the cut
            // split a UTF-8 character, kvw_json_text replaces the broken part.
            return *why = "unknown parameter '" + name.substr(0, 32) +
                          "' (since, until, call, protocol, after_id, limit)",
                   -1;
        }
    }
    // Has to wait for the end of the loop, as since and until may come in either order. Ends
    // beyond 1e300 count as open and are not compared; equal times are refused.
    if (q->from_utc >= q->to_utc && q->from_utc > -1e300 && q->to_utc < 1e300)
        return *why = "until: must lie after since", -1;
    return 0;
}

// The keys are not those of the JSON lines from kvspots_write: the time is under time instead of
// time_utc, drift has four decimals, reported is added and receiver_locator is left out. A client
// of one form cannot read the other unchanged.
void kvw_spot_json(std::string *out, const kvdb_spot &s) {
    out->push_back('{');
    kvw_field(out, "id", true);
    out->append(std::to_string(s.id));
    kvw_field(out, "time");
    kvw_json_text(out, kvspots_utc(s.t_utc));
    kvw_field(out, "t_utc");
    kvw_json_number(out, s.t_utc, 3);
    kvw_field(out, "t_end_utc");
    kvw_json_number(out, s.t_end_utc, 3);
    kvw_field(out, "rf_hz");
    kvw_json_number(out, s.rf_hz, 1);
    kvw_field(out, "audio_hz");
    kvw_json_number(out, s.audio_hz, 2);
    kvw_field(out, "dial_hz");
    kvw_json_number(out, s.dial_hz, 1);
    kvw_field(out, "band");
    kvw_json_text(out, s.band);
    kvw_field(out, "protocol");
    kvw_json_text(out, s.protocol);
    kvw_field(out, "submode");
    kvw_json_text(out, s.submode);
    kvw_field(out, "callsign");
    kvw_json_text(out, s.callsign);
    kvw_field(out, "locator");
    kvw_json_text(out, s.locator);
    kvw_field(out, "snr_db");
    kvw_json_number(out, s.snr_db, 1);
    kvw_field(out, "drift_hz_s");
    kvw_json_number(out, s.drift_hz_s, 4);
    kvw_field(out, "deep");
    out->append(s.deep ? "true" : "false");
    kvw_field(out, "receiver");
    kvw_json_text(out, s.receiver);
    kvw_field(out, "reported");
    out->append(std::to_string(s.reported));
    out->push_back('}');
}

// The message can repeat text from the request, such as an unknown parameter's name, so it is
// escaped like any other value.
std::string kvw_error_json(const std::string &why) {
    std::string out = "{\"error\":";
    kvw_json_text(&out, why);
    out += "}\n";
    return out;
}

// Builds the nested objects by hand: each opening brace is followed by a field with first set, and
// each object is closed before the next field of its parent.
std::string kvw_status_json(const kvw_station_info &si, const kvext_status &st,
                            const kvw_waterfall_info &wf) {
    std::string o = "{";
    kvw_field(&o, "station", true);
    o += "{";
    kvw_field(&o, "callsign", true);
    kvw_json_text(&o, si.callsign);
    kvw_field(&o, "locator");
    kvw_json_text(&o, si.locator);
    kvw_field(&o, "software");
    kvw_json_text(&o, si.software);
    kvw_field(&o, "reporting");
    o += si.reporting ? "true" : "false";
    o += "}";
    kvw_field(&o, "now_utc");
    kvw_json_number(&o, st.now_utc, 3);
    kvw_field(&o, "cycles");
    o += std::to_string(si.cycles);
    kvw_field(&o, "spots_stored");
    o += std::to_string(st.spots_stored);
    kvw_field(&o, "input");
    o += "{";
    kvw_field(&o, "peak_dbfs", true);
    kvw_json_number(&o, st.peak_dbfs, 1);
    kvw_field(&o, "rms_dbfs");
    kvw_json_number(&o, st.rms_dbfs, 1);
    o += "}";
    kvw_field(&o, "keyed");
    o += "{";
    kvw_field(&o, "present", true);
    o += st.keyed ? "true" : "false";
    kvw_field(&o, "freq_hz");
    kvw_json_number(&o, st.keyed_hz, 1);
    kvw_field(&o, "z");
    kvw_json_number(&o, st.keyed_z, 1);
    o += "}";
    kvw_field(&o, "transmitter");
    o += "{";
    kvw_field(&o, "state", true);
    kvw_json_text(&o, st.tx_state);
    kvw_field(&o, "ptt");
    o += st.ptt ? "true" : "false";
    kvw_field(&o, "next_slot_utc");
    // A time of 0 or less means that no slot is known: both slot fields become null, while
    // next_beacon is written in any case.
    if (st.next_slot_utc > 0) kvw_json_number(&o, st.next_slot_utc, 3);
    else o += "null";
    kvw_field(&o, "next_slot");
    if (st.next_slot_utc > 0) kvw_json_text(&o, kvspots_utc(st.next_slot_utc));
    else o += "null";
    kvw_field(&o, "next_beacon");
    kvw_json_text(&o, st.next_beacon);
    o += "}";
    kvw_field(&o, "waterfall");
    // Serial 0 stands for no picture yet, and the whole object becomes null.
    if (!wf.serial) {
        o += "null";
    } else {
        o += "{";
        kvw_field(&o, "serial", true);
        o += std::to_string(wf.serial);
        kvw_field(&o, "url");
        // A new serial gives a new address, so the browser does not show an older picture from its
        // cache. The server ignores the number, as kvw_handle compares the path alone.
        kvw_json_text(&o, "/waterfall.png?n=" + std::to_string(wf.serial));
        kvw_field(&o, "t0_utc");
        kvw_json_number(&o, wf.t0_utc, 3);
        kvw_field(&o, "t1_utc");
        kvw_json_number(&o, wf.t1_utc, 3);
        kvw_field(&o, "f_lo_hz");
        kvw_json_number(&o, wf.f_lo_hz, 2);
        kvw_field(&o, "f_hi_hz");
        kvw_json_number(&o, wf.f_hi_hz, 2);
        kvw_field(&o, "width");
        o += std::to_string(wf.width);
        kvw_field(&o, "height");
        o += std::to_string(wf.height);
        kvw_field(&o, "plot");
        o += "{";
        kvw_field(&o, "x", true);
        kvw_json_number(&o, wf.plot_x, 1);
        kvw_field(&o, "y");
        kvw_json_number(&o, wf.plot_y, 1);
        kvw_field(&o, "w");
        kvw_json_number(&o, wf.plot_w, 1);
        kvw_field(&o, "h");
        kvw_json_number(&o, wf.plot_h, 1);
        // Closes plot and then waterfall; the brace after the block closes the outer object in
        // both cases.
        o += "}}";
    }
    o += "}\n";
    return o;
}
