// Reading and checking the station's configuration file.
#include "station/kvconf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>

#include "kavel.h"

// Turns the text of an INI-like file into a kvconf and a list of readable errors. kvconf_read
// loads the file and passes it to kvconf_parse, which walks it line by line; a section header
// selects a table of setters, and a key's setter checks its value and stores it. Parsing goes on
// after a fault, so one run can report several. Checks that span several keys run last, and only
// if no line failed. The sub-mode table here serves both the parser and the name and frame-length
// helpers.
const kvconf_submode KVCONF_SUBMODES[7] = {{"Op05", 0.5}, {"Op1", 1.0},   {"Op2", 2.0},
                                           {"Op4", 4.0},  {"Op8", 8.0},   {"Op16", 16.0},
                                           {"Op32", 32.0}};

// Comparing doubles exactly works here because the table's values are powers of two, held without
// rounding, and submode_word copies them from the same table. A value not in the table gives an
// empty string.
const char *kvconf_submode_name(double mode) {
    for (const kvconf_submode &m : KVCONF_SUBMODES)
        if (m.mode == mode) return m.name;
    return "";
}

// A chip lasts 0.256 s times the mode: 0.128 s in Op05 (mode 0.5) and 1.024 s in Op4 (mode 4). The
// frame is that times the protocol's chip count.
double kvconf_frame_seconds(int protocol, double mode) {
    return kvl_frame_chips(protocol) * 0.256 * mode;
}

// protocols is a set of bits, so several may be given at once. With none of the three bits set the
// result is 0.
double kvconf_longest_frame(int protocols, double mode) {
    double s = 0.0;
    for (int p : {KVL_PROTO_OPERA, KVL_PROTO_KAVEL_S, KVL_PROTO_KAVEL_L})
        if (protocols & p) s = std::fmax(s, kvconf_frame_seconds(p, mode));
    return s;
}

namespace {

// The carriage return counts as blank, so files with CR LF line ends parse the same. A string of
// blanks gives an empty one: a runs up to b and the second loop has nothing left.
std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) b--;
    return s.substr(a, b - a);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string s) {
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

// Comma- or blank-separated words of a value.
std::vector<std::string> words(const std::string &v) {
    std::vector<std::string> out;
    std::string w;
    // The added comma ends the last word, so no separate step is needed after the loop. Runs of
    // separators yield no empty words: "opera, kvs" gives two words, although both the comma and
    // the blank separate.
    for (char c : v + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return out;
}

// Accepts a value only if the whole text is one finite number within lo to hi, both ends included.
// On failure *out is left alone, so a setter can pass the configuration field directly and a bad
// value does not disturb it.
bool number(const std::string &v, double lo, double hi, double *out) {
    if (v.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    // strtod reports overflow through errno, which is why it is cleared first. *end catches
    // trailing text such as "10 Hz", and isfinite is needed because strtod also reads "nan", which
    // would pass both range comparisons.
    if (errno || *end || !std::isfinite(x) || x < lo || x > hi) return false;
    *out = x;
    return true;
}

// The same contract as number, in base 10. The range test is made on the long, so the cast to int
// loses nothing as long as the caller's limits fit an int.
bool integer(const std::string &v, long lo, long hi, int *out) {
    if (v.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const long x = std::strtol(v.c_str(), &end, 10);
    if (errno || *end || x < lo || x > hi) return false;
    *out = (int)x;
    return true;
}

bool yes_no(const std::string &v, int *out) {
    const std::string w = lower(v);
    if (w == "yes" || w == "true" || w == "on" || w == "1") *out = 1;
    else if (w == "no" || w == "false" || w == "off" || w == "0") *out = 0;
    else return false;
    return true;
}

// Lets the encoder itself judge: a callsign is good if an OPERA frame can be built from it. The
// chips are thrown away. The length limit is tested first, so longer text never reaches the
// encoder.
bool callsign_ok(const std::string &v) {
    unsigned char chips[400];
    return !v.empty() && v.size() <= 7 && kvl_encode(KVL_PROTO_OPERA, v.c_str(), "", chips, 400) > 0;
}

// Same idea as callsign_ok, with a KAVEL L frame and a fixed valid callsign, so that a refusal can
// be put down to the locator.
bool locator_ok(const std::string &v) {
    unsigned char chips[400];
    return (v.size() == 4 || v.size() == 6) &&
           kvl_encode(KVL_PROTO_KAVEL_L, "K1ABC", v.c_str(), chips, 400) > 0;
}

// Adds bits to *set rather than replacing it, so a caller can feed it several words and collect
// their union. The caller must start with 0. An unknown word leaves the set unchanged.
bool protocol_word(const std::string &w, int *set) {
    const std::string x = lower(w);
    if (x == "opera") *set |= KVL_PROTO_OPERA;
    else if (x == "kavel-s" || x == "kvs") *set |= KVL_PROTO_KAVEL_S;
    else if (x == "kavel-l" || x == "kvl") *set |= KVL_PROTO_KAVEL_L;
    else if (x == "kavel") *set |= KVL_PROTO_KAVEL_S | KVL_PROTO_KAVEL_L;
    else if (x == "all") *set |= 7;
    else return false;
    return true;
}

bool submode_word(const std::string &w, double *mode) {
    const std::string x = lower(w);
    for (const kvconf_submode &m : KVCONF_SUBMODES)
        if (x == lower(m.name)) {
            *mode = m.mode;
            return true;
        }
    return false;
}

// "2026-12-21T00:00:00Z" (or with a blank for the T) as UTC seconds.
bool utc_time(const std::string &v, double *out) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    int used = 0;
    // Six fields must be converted; the separator is matched but not counted. %n stores how much
    // was read, and only if the final Z matched, so a missing Z leaves used at 0 and trailing text
    // makes it less than the length. Both are refused.
    if (std::sscanf(v.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 6 ||
        used != (int)v.size())
        return false;
    // Month and year are still as written here; the shift to the struct's own counting follows.
    // Second 60 is let through for leap seconds, and timegm carries it over: 23:59:60 becomes
    // 00:00:00 of the next day.
    if (tm.tm_year < 1970 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *out = (double)timegm(&tm);
    return true;
}

// A key's check: false with *why when the value does not do.
using Setter = std::function<bool(const std::string &, std::string *)>;

// Carries the file name, the configuration and the error list together, so that kvconf_parse and
// check_whole report faults in one form.
struct Parser {
    const char *name;
    kvconf *c;
    std::vector<std::string> *errors;

    void fault(int line, const std::string &text) {
        errors->push_back(std::string(name) + ":" + std::to_string(line) + ": " + text);
    }
};

// Builds the key table of the [station] section. The setters hold the bare pointer c, so the table
// must not outlive the configuration; kvconf_parse keeps it in a local variable. A setter that
// refuses a value fills *why and leaves its field as it was.
std::map<std::string, Setter> station_keys(kvconf *c) {
    return {
        {"callsign",
         [c](const std::string &v, std::string *why) {
             if (!callsign_ok(v)) {
                 *why = "not a callsign that OPERA and KAVEL can carry";
                 return false;
             }
             c->callsign = v;
             return true;
         }},
        {"locator",
         [c](const std::string &v, std::string *why) {
             if (!locator_ok(v)) {
                 *why = "not a 4- or 6-character Maidenhead locator";
                 return false;
             }
             c->locator = v;
             return true;
         }},
        {"database",
         [c](const std::string &v, std::string *why) {
             if (v.empty()) {
                 *why = "empty path";
                 return false;
             }
             c->database = v;
             return true;
         }},
    };
}

std::map<std::string, Setter> receive_keys(kvconf *c) {
    return {
        {"input",
         [c](const std::string &v, std::string *why) {
             const std::string w = lower(v);
             if (w == "soundcard") c->input = KVCONF_SOUNDCARD;
             else if (w == "stdin") c->input = KVCONF_STDIN;
             else if (w == "none") c->input = KVCONF_NONE;
             else {
                 *why = "one of soundcard, stdin, none";
                 return false;
             }
             return true;
         }},
        {"device",
         [c](const std::string &v, std::string *why) {
             if (v.empty()) {
                 *why = "empty device";
                 return false;
             }
             c->device = v;
             return true;
         }},
        {"rate",
         [c](const std::string &v, std::string *why) {
             // integer refuses 0 as below 8000, so the exact text "0" is let past here and stored
             // in the next step. Another spelling such as "00" is refused.
             if (!integer(v, 8000, 384000, &c->rate) && v != "0") {
                 *why = "a sample rate of 8000-384000 Hz (or 0 for the device's own)";
                 return false;
             }
             if (v == "0") c->rate = 0;
             return true;
         }},
        {"stream_format",
         [c](const std::string &v, std::string *why) {
             const std::string w = lower(v);
             if (w == "s16") c->stream_format = KVCONF_S16;
             else if (w == "f32") c->stream_format = KVCONF_F32;
             else if (w == "wav") c->stream_format = KVCONF_WAV;
             else {
                 *why = "s16 or f32 (raw little-endian mono), or wav (a WAV/RF64 stream)";
                 return false;
             }
             return true;
         }},
        {"stream_rate",
         [c](const std::string &v, std::string *why) {
             if (!integer(v, 8000, 384000, &c->stream_rate)) {
                 *why = "a sample rate of 8000-384000 Hz";
                 return false;
             }
             return true;
         }},
        {"stream_start",
         [c](const std::string &v, std::string *why) {
             // "now" is stored as 0, the same value that 1970-01-01T00:00:00Z would give.
             if (lower(v) == "now") {
                 c->stream_start = 0.0;
                 return true;
             }
             if (!utc_time(v, &c->stream_start)) {
                 *why = "now, or a UTC time as 2026-12-21T00:00:00Z";
                 return false;
             }
             return true;
         }},
        {"protocols",
         [c](const std::string &v, std::string *why) {
             // Collected in a local first, so an unknown word halfway through the list leaves the
             // configured protocols untouched.
             int set = 0;
             for (const std::string &w : words(v))
                 if (!protocol_word(w, &set)) {
                     *why = "unknown protocol '" + w + "' (opera, kavel-s, kavel-l, kavel, all)";
                     return false;
                 }
             if (!set) {
                 *why = "no protocol";
                 return false;
             }
             c->protocols = set;
             return true;
         }},
        {"submodes",
         [c](const std::string &v, std::string *why) {
             std::vector<double> modes;
             for (const std::string &w : words(v)) {
                 double m;
                 if (!submode_word(w, &m)) {
                     *why = "unknown sub-mode '" + w + "' (Op05, Op1, Op2, Op4, Op8, Op16, Op32)";
                     return false;
                 }
                 // Repeats are dropped and the order of first mention is kept: "Op2, Op1, op2"
                 // gives 2.0, 1.0.
                 bool seen = false;
                 for (double x : modes) seen |= x == m;
                 if (!seen) modes.push_back(m);
             }
             if (modes.empty()) {
                 *why = "no sub-mode";
                 return false;
             }
             c->modes = modes;
             return true;
         }},
        {"freq",
         [c](const std::string &v, std::string *why) {
             if (!number(v, 1.0, 5000.0, &c->freq_hz)) {
                 *why = "an audio frequency of 1-5000 Hz";
                 return false;
             }
             return true;
         }},
        {"tol",
         [c](const std::string &v, std::string *why) {
             if (!number(v, 1.0, 1000.0, &c->tol_hz)) {
                 *why = "a search half-width of 1-1000 Hz";
                 return false;
             }
             return true;
         }},
        {"spread",
         [c](const std::string &v, std::string *why) {
             if (!number(v, 0.0, 100.0, &c->spread_hz)) {
                 *why = "a spread of 0-100 Hz";
                 return false;
             }
             return true;
         }},
        {"known",
         [c](const std::string &v, std::string *why) {
             for (const std::string &w : words(v))
                 if (!callsign_ok(w)) {
                     *why = "'" + w + "' is not a callsign that OPERA and KAVEL can carry";
                     return false;
                 }
             // Repeated callsigns count toward the limit, as the words are not compared with each
             // other. The value is then kept as text, not as a list. An empty value passes here;
             // check_whole refuses it when known_only is set.
             if (words(v).size() > 256) {
                 *why = "more than 256 known callsigns";
                 return false;
             }
             c->known = v;
             return true;
         }},
        {"known_only",
         [c](const std::string &v, std::string *why) {
             if (!yes_no(v, &c->known_only)) {
                 *why = "yes or no";
                 return false;
             }
             return true;
         }},
        {"deep",
         [c](const std::string &v, std::string *why) {
             if (!yes_no(v, &c->deep)) {
                 *why = "yes or no";
                 return false;
             }
             return true;
         }},
        {"dial",
         [c](const std::string &v, std::string *why) {
             if (!number(v, 0.0, 1e12, &c->dial_hz)) {
                 *why = "a dial frequency in Hz (e.g. 10138700)";
                 return false;
             }
             return true;
         }},
        {"band",
         [c](const std::string &v, std::string *why) {
             if (v.size() > 16) {
                 *why = "a band name of at most 16 characters (e.g. 30m)";
                 return false;
             }
             c->band = v;
             return true;
         }},
        {"cycle",
         [c](const std::string &v, std::string *why) {
             if (!number(v, 2.0, 600.0, &c->cycle_s)) {
                 *why = "a decode cycle of 2-600 s";
                 return false;
             }
             return true;
         }},
    };
}

std::map<std::string, Setter> transmit_keys(kvconf *c) {
    return {
        {"device",
         [c](const std::string &v, std::string *why) {
             if (v.empty()) {
                 *why = "empty device";
                 return false;
             }
             c->tx_device = v;
             return true;
         }},
        {"rate",
         [c](const std::string &v, std::string *why) {
             if (!integer(v, 8000, 384000, &c->tx_rate)) {
                 *why = "a sample rate of 8000-384000 Hz";
                 return false;
             }
             return true;
         }},
        {"ptt",
         [c](const std::string &v, std::string *why) {
             const std::string w = lower(v);
             if (w == "none") c->ptt = KVCONF_PTT_NONE;
             else if (w == "hamlib") c->ptt = KVCONF_PTT_HAMLIB;
             else if (w == "rts") c->ptt = KVCONF_PTT_RTS;
             else if (w == "dtr") c->ptt = KVCONF_PTT_DTR;
             else {
                 *why = "one of none, hamlib, rts, dtr";
                 return false;
             }
             return true;
         }},
        {"rig_model",
         [c](const std::string &v, std::string *why) {
             if (!integer(v, 1, 1000000, &c->rig_model)) {
                 *why = "a Hamlib rig model number (rigctl --list)";
                 return false;
             }
             return true;
         }},
        {"rig_port",
         [c](const std::string &v, std::string *why) {
             // An empty port can be left out of the file but not written as an empty value.
             // Whether one is needed depends on ptt and rig_model, which may come later in the
             // section, so check_whole decides that.
             if (v.empty() || v.size() >= 512) {
                 *why = "a Hamlib port (a serial device or host:port)";
                 return false;
             }
             c->rig_port = v;
             return true;
         }},
        {"rig_speed",
         [c](const std::string &v, std::string *why) {
             if (!integer(v, 0, 10000000, &c->rig_speed)) {
                 *why = "a serial speed in baud (0 for the rig's default)";
                 return false;
             }
             return true;
         }},
        {"serial",
         [c](const std::string &v, std::string *why) {
             if (v.empty()) {
                 *why = "a serial device path";
                 return false;
             }
             c->serial = v;
             return true;
         }},
        {"ptt_tail",
         [c](const std::string &v, std::string *why) {
             if (!number(v, 0.0, 5.0, &c->ptt_tail_s)) {
                 *why = "0-5 s";
                 return false;
             }
             return true;
         }},
    };
}

// The setters write into one beacon through a bare pointer, so the table is valid only while that
// element stays where it is in the vector.
std::map<std::string, Setter> beacon_keys(kvconf_beacon *b) {
    return {
        {"protocol",
         [b](const std::string &v, std::string *why) {
             int set = 0;
             // A beacon sends one protocol, so exactly one bit must be set. "kavel" and "all" are
             // known words but set two and three bits, and are refused with the same message as an
             // unknown word.
             if (!protocol_word(v, &set) || (set != 1 && set != 2 && set != 4)) {
                 *why = "one of opera, kavel-s, kavel-l";
                 return false;
             }
             b->protocol = set;
             return true;
         }},
        {"callsign",
         [b](const std::string &v, std::string *why) {
             if (!callsign_ok(v)) {
                 *why = "not a callsign that OPERA and KAVEL can carry";
                 return false;
             }
             b->callsign = v;
             return true;
         }},
        {"locator",
         [b](const std::string &v, std::string *why) {
             if (!locator_ok(v)) {
                 *why = "not a 4- or 6-character Maidenhead locator";
                 return false;
             }
             b->locator = v;
             return true;
         }},
        {"submode",
         [b](const std::string &v, std::string *why) {
             if (!submode_word(v, &b->mode)) {
                 *why = "unknown sub-mode (Op05, Op1, Op2, Op4, Op8, Op16, Op32)";
                 return false;
             }
             return true;
         }},
        {"audio_hz",
         [b](const std::string &v, std::string *why) {
             if (!number(v, 100.0, 5000.0, &b->audio_hz)) {
                 *why = "an audio frequency of 100-5000 Hz";
                 return false;
             }
             return true;
         }},
        {"level",
         [b](const std::string &v, std::string *why) {
             // The small lower limit stands in for "above 0", because number includes both ends of
             // its range.
             if (!number(v, 1e-6, 1.0, &b->level)) {
                 *why = "a level above 0 and at most 1";
                 return false;
             }
             return true;
         }},
        {"period",
         [b](const std::string &v, std::string *why) {
             if (!number(v, 0.1, 1440.0, &b->period_min)) {
                 *why = "a period of 0.1-1440 minutes";
                 return false;
             }
             return true;
         }},
        {"offset",
         [b](const std::string &v, std::string *why) {
             if (!number(v, 0.0, 1440.0, &b->offset_min)) {
                 *why = "an offset of 0-1440 minutes";
                 return false;
             }
             return true;
         }},
    };
}

// Checks that need more than one key.
void check_whole(Parser &p) {
    kvconf *c = p.c;
    // The band's lower edge is freq minus tol and must stay above 0: 1000 with 999 passes, 1000
    // with 1000 does not.
    if (c->tol_hz >= c->freq_hz)
        p.fault(0, "[receive] tol: the search band (freq " + std::to_string((int)c->freq_hz) +
                       " +/- " + std::to_string((int)c->tol_hz) + " Hz) reaches 0 Hz");
    if (c->known_only && c->known.empty())
        p.fault(0, "[receive] known_only: needs a list of known callsigns (known = ...)");
    // A port is required for Hamlib keying with any model other than 1.
    if (c->ptt == KVCONF_PTT_HAMLIB && c->rig_model != 1 && c->rig_port.empty())
        p.fault(0, "[transmit] rig_port: needed for Hamlib rig model " +
                       std::to_string(c->rig_model));
    if ((c->ptt == KVCONF_PTT_RTS || c->ptt == KVCONF_PTT_DTR) && c->serial.empty())
        p.fault(0, "[transmit] serial: needed for ptt = rts or dtr");
    for (const kvconf_beacon &b : c->beacons) {
        const int line = b.line;
        if (b.callsign.empty()) p.fault(line, "[beacon] callsign: missing");
        if (b.protocol == KVL_PROTO_KAVEL_L && b.locator.empty())
            p.fault(line, "[beacon] locator: needed for a KAVEL L beacon");
        if (b.mode != 0.5)
            p.fault(line, std::string("[beacon] submode: ") + kvconf_submode_name(b.mode) +
                              ": the transmitter keys the Op05 chip clock only");
        const double frame = kvconf_frame_seconds(b.protocol, b.mode);
        // The slot must hold the frame plus one second. A period of 0.5 min is 30 s, so a frame of
        // up to 29 s fits.
        if (b.period_min * 60.0 < frame + 1.0) {
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "[beacon] period: a slot of %.4g min is shorter than its %.1f s frame",
                          b.period_min, frame);
            p.fault(line, buf);
        }
        // Offsets run from 0 to just below the period. With a period of 10 minutes, an offset of
        // 10 would name the same slots as 0.
        if (b.offset_min >= b.period_min) p.fault(line, "[beacon] offset: not below the period");
        // Keeps the tone below half the sample rate with some room. At 8000 Hz the limit is 3600
        // Hz; from about 11112 Hz up, the setter's own limit of 5000 Hz is the tighter one.
        if (b.audio_hz >= 0.45 * c->tx_rate)
            p.fault(line, "[beacon] audio_hz: too high for the transmit rate");
    }
}

}  // namespace

// Starts from a default kvconf, so keys missing from the text keep their defaults. On -1 the
// configuration holds whatever was accepted before and after the faults, so callers should use it
// only on 0. Names in extra_sections must be lower case, since they are compared with the lowered
// header.
int kvconf_parse(const char *name, const std::string &text,
                 const std::vector<std::string> &extra_sections, kvconf *c,
                 std::vector<std::string> *errors) {
    *c = kvconf();
    c->path = name;
    errors->clear();
    Parser p{name, c, errors};
    const size_t first_errors = errors->size();

    std::string section;
    std::map<std::string, Setter> keys;
    std::map<std::string, int> seen;  // key -> line, within the section
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack a newline; it then ends with the text, and pos moves past the end
        // to finish the loop.
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(pos, end - pos);
        pos = end + 1;
        line++;
        // The number helpers work on C strings and would stop at a NUL, accepting the part before
        // it as the whole value.
        if (raw.find('\0') != std::string::npos) {
            p.fault(line, "a NUL byte in the line");
            continue;
        }
        const size_t hash = raw.find('#');
        // A # starts a comment wherever it stands; there is no quoting, so a value cannot contain
        // one.
        if (hash != std::string::npos) raw.erase(hash);
        const std::string s = trim(raw);
        if (s.empty()) continue;
        if (s[0] == '[') {
            if (s.back() != ']') {
                p.fault(line, "a section header needs a closing ']'");
                // The "?" section makes the key lines that follow pass silently, so one bad header
                // does not bring a fault for each line under it.
                section = "?";
                keys.clear();
                continue;
            }
            // The text begins with [ and ends with ], so it has at least two characters and the
            // subtraction cannot wrap. "[]" gives an empty name, which ends up as an unknown
            // section.
            section = lower(trim(s.substr(1, s.size() - 2)));
            // Duplicates are tracked per header, because several [beacon] sections repeat the same
            // keys.
            seen.clear();
            keys.clear();
            if (section == "station") keys = station_keys(c);
            else if (section == "receive") keys = receive_keys(c);
            else if (section == "transmit") keys = transmit_keys(c);
            else if (section == "beacon") {
                if (c->beacons.size() >= 32) {
                    p.fault(line, "more than 32 [beacon] sections");
                    section = "?";
                    continue;
                }
                c->beacons.push_back(kvconf_beacon());
                c->beacons.back().line = line;
                // Keys of this beacon write into the element just added; the
                // vector does not move again before the next header.
                keys = beacon_keys(&c->beacons.back());
            } else {
                // A section listed by the caller leaves keys empty, and that is how its lines are
                // recognised further down and stored in extra.
                bool extra = false;
                for (const std::string &e : extra_sections) extra |= e == section;
                if (!extra) {
                    p.fault(line, "unknown section [" + section + "]");
                    section = "?";
                }
            }
            continue;
        }
        // The first = splits the line, so a value may contain more of them.
        const size_t eq = s.find('=');
        if (eq == std::string::npos) {
            p.fault(line, "expected 'key = value'");
            continue;
        }
        const std::string key = lower(trim(s.substr(0, eq)));
        const std::string value = trim(s.substr(eq + 1));
        if (section.empty()) {
            p.fault(line, "'" + key + "' outside a section");
            continue;
        }
        if (section == "?") continue;  // the bad header was reported
        if (seen.count(key)) {
            p.fault(line, "[" + section + "] " + key + ": given twice (first on line " +
                              std::to_string(seen[key]) + ")");
            continue;
        }
        // Noted before the value is checked, so a second line for the key is reported as a repeat
        // even if the first was refused.
        seen[key] = line;
        if (keys.empty()) {
            // Stored unchecked, with the line number, so that whoever reads these sections can
            // report faults by line.
            c->extra.push_back({section, key, value, line});
            continue;
        }
        auto it = keys.find(key);
        if (it == keys.end()) {
            p.fault(line, "[" + section + "] unknown key '" + key + "'");
            continue;
        }
        std::string why;
        if (!it->second(value, &why))
            p.fault(line, "[" + section + "] " + key + " = '" + value + "': " + why);
    }
    if (c->beacons.size() > 32) c->beacons.resize(32);
    // Skipped after a fault in a line: a refused value leaves its default behind, and comparing
    // that with other keys would add misleading errors.
    if (errors->size() == first_errors) check_whole(p);
    // Whole-file faults carry line 0; name them by the file alone.
    for (std::string &e : *errors) {
        const std::string zero = std::string(name) + ":0: ";
        if (e.compare(0, zero.size(), zero) == 0) e = std::string(name) + ": " + e.substr(zero.size());
    }
    return errors->empty() ? 0 : -1;
}

// If the file cannot be opened or read, or is too large, this returns before parsing and *c keeps
// its former contents.
int kvconf_read(const char *path, const std::vector<std::string> &extra_sections, kvconf *c,
                std::vector<std::string> *errors) {
    errors->clear();
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        errors->push_back(std::string(path) + ": cannot read: " + std::strerror(errno));
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        // Tested after each block, so a file of exactly 1 MiB passes and memory use stays within
        // one block of the limit, however long the input.
        if (text.size() > (1u << 20)) {
            std::fclose(f);
            errors->push_back(std::string(path) + ": larger than 1 MiB; not a configuration");
            return -1;
        }
    }
    // fread returns 0 both at the end and on an error, so the two are told apart here. This must
    // come before fclose, after which f may not be used.
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) {
        errors->push_back(std::string(path) + ": read error");
        return -1;
    }
    return kvconf_parse(path, text, extra_sections, c, errors);
}
