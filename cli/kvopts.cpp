// kaveld's option parser: words of the command line into the decoder
// parameters, the known-callsign list and the program's own settings, with
// the messages of a bad command line.

// 64-bit file positions for the known-callsign file (fseeko/ftello).
#define _FILE_OFFSET_BITS 64

#include "cli/kvopts.h"

#include <sys/types.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/kvmem.h"

namespace {

// One parse: where its results and messages go.
struct kvo_ctx {
    kvo_run *r;
    kvo_known_list *known;
    FILE *out;
    FILE *err;
};

struct file_closer {
    void operator()(FILE *f) const noexcept { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

}  // namespace

// True when the first n characters of a and b agree, ignoring case.
bool kvo_ieq(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Help text: to standard output for -h, to standard error after a bad line.
void kvo_usage(FILE *f, const char *prog) {
    fprintf(f, "kaveld %s - %s - OPERA + KAVEL decoder command-line tool\n", KAVEL_VERSION,
            KAVEL_AUTHOR);
    fprintf(f, "\n");
    fprintf(f, "Usage: %s [options] file.wav\n", prog);
    fprintf(f, "\n");
    fprintf(f,
            "Options:\n"
            "  -p LIST    Protocols searched, comma-separated: classic (or\n"
            "             OPERA), kvs (KAVEL\n"
            "             short, callsign), kvl (KAVEL long, callsign + locator),\n"
            "             all (default)\n"
            "  -m MODE    Sub-mode: 05 (=0.5), 1, 2, 4, 8, 16, 32 (default 05).\n"
            "             One chip lasts 0.256 x MODE s, a frame 239 chips\n"
            "             (Op05: 30.6 s, Op1: 61.2 s, Op2: 2.04 min...)\n"
            "  -f FREQ    Expected carrier frequency, Hz (default 1500; with -i,\n"
            "             relative to the I/Q center, default 0)\n"
            "  -t TOL     Half-width of the frequency search, Hz (default 200)\n"
            "  -d [MIN:]MAX  Window for the frame START, s from the file start;\n"
            "             \"-d 59:\" = starting at 59 s or later\n"
            "             (default: anywhere - OPERA is not time-synchronous)\n"
            "  -e [MIN:]MAX  Window for the frame END, s from the file start, for\n"
            "             each protocol with its own duration: \"-e 42:45\" on a\n"
            "             45 s block = frames that ended in the last 3 s\n"
            "  -c CALLS   Known callsigns: comma-separated list, or a file (one or\n"
            "             more per line, '#' comments). Enables the OPERA deep\n"
            "             search: a matched filter for each listed callsign, a few\n"
            "             dB more sensitive than blind decoding. Such spots are\n"
            "             marked with a trailing ' *' (OPERA only)\n"
            "  -k         Report only callsigns of the -c list (all protocols)\n"
            "  -N         No deep search (keep -c for -k only)\n"
            "  -F FA      Deep search: accepted false alarms per run (default 1e-4)\n"
            "  -L N       OPERA list-decoder depth, frames checked per candidate\n"
            "             (default 32; 1 = most conservative)\n"
            "  -M MARGIN  OPERA: minimum lead of a decoded frame over its CRC twins,\n"
            "             in noise units (default 10; 0 disables - see README)\n"
            "  -O LIMIT   Pattern consistency: refuse a blind decode whose OFF\n"
            "             chips hold another signal (LIMIT + 5 %% of the ON/OFF\n"
            "             contrast, noise units; default 0.6, 0 disables)\n"
            "  -P         Keep callsigns that fail the ITU-structure plausibility\n"
            "             check (dropped by default - see README)\n"
            "  -r DRIFT   Largest frequency drift searched, Hz/min (default: about\n"
            "             +/- 1/T over a frame, e.g. 7.7 Hz/min for Op05)\n"
            "  -w WIDTH   Spread mode: chip energy summed over WIDTH Hz, for signals\n"
            "             smeared in frequency (rain/aircraft scatter at microwave\n"
            "             frequencies). Default 0 = clean carrier\n"
            "  -C         SNR = carrier power while keyed ON (default: average\n"
            "             power over the frame, 3 dB lower, as the official OPERA\n"
            "             software reports it)\n"
            "  -T HHMMSS  UTC timestamp to display (default: system time)\n"
            "  -i         I/Q mode: file.wav is a stereo I/Q capture (RIFF or RF64,\n"
            "             left=I, right=Q), not SSB audio\n"
            "  -Z SIGMA   Wideband scan (-t above 1000 Hz, e.g. a 100 kHz I/Q\n"
            "             capture with -i -t 50000): pre-detection threshold, robust\n"
            "             sigmas (default 6)\n"
            "  -S N       Wideband scan: at most N frequencies decoded (default 40)\n"
            "  -D         Diagnostic mode: all diagnostics on stderr\n");
    fprintf(f, "  -v         Prints \"kaveld %s - %s\" and exits\n", KAVEL_VERSION, KAVEL_AUTHOR);
    fprintf(f,
            "  -V         Prints the version number and exits\n"
            "  -h         Prints this help and exits\n"
            "  -X FMT:RATE  Raw samples without a header: cu8 (RTL), cs8, cs16, cf32\n"
            "             (I/Q, implies -i) or s16, f32 (audio); e.g. -X cu8:2048000\n"
            "  -B SECONDS Longest block decoded at once (default: about 250 MB of\n"
            "             audio, 900 MB wideband); longer recordings, standard\n"
            "             input (file name -) and raw streams go block by block,\n"
            "             and a pipe is decoded as it arrives, spot by spot\n"
            "\n"
            "Output (stdout): HHMMSS SNR   DT   DF MODE SUB : CALLSIGN [LOCATOR] [*],\n"
            "one line per spot, sorted by DT (start of the frame, s from the start\n"
            "of the file). MODE SUB: OPERA 05 (sub-mode OpN), KAVEL S (short,\n"
            "callsign) or KAVEL L (long, callsign + LOCATOR). SNR in\n"
            "dB in 2500 Hz, average power over the frame (-C: carrier-on power).\n"
            "\n"
            "Examples:\n");
    fprintf(f, "  %s beacon.wav\n", prog);
    fprintf(f, "  %s -p kvl beacon.wav\n", prog);
    fprintf(f, "  %s -c K1ABC,K2XYZ -f 1500 -t 20 -d 1:3 beacon.wav\n", prog);
    fprintf(f, "  %s -i -t 50000 band_100kHz_iq.wav\n", prog);
}

// Adds the callsigns of a list text to the known array: commas and white space
// separate them, '#' comments run to the end of the line, at most 15 characters
// of each are kept. Returns 0, or 2 (after the message) when the array is full.
int kvo_add_known_text(const char *prog, const char *text, kvo_known_list *known, FILE *err) {
    const char *s = text;
    while (*s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '#') {
            while (*s && *s != '\n') s++;
            continue;
        }
        if (c == ',' || isspace(c)) {
            s++;
            continue;
        }
        char call[KVO_CALL_KEEP + 1];
        int n = 0;
        while (*s && *s != ',' && *s != '#' && !isspace(static_cast<unsigned char>(*s))) {
            if (n < KVO_CALL_KEEP) call[n++] = *s;
            s++;
        }
        call[n] = '\0';
        if (known->count >= KVO_KNOWN_MAX) {
            fprintf(err, "%s: too many known callsigns (max %d)\n", prog, KVO_KNOWN_MAX);
            return 2;
        }
        if (kvc_known_init(call, &known->items[known->count]) != 0) {
            fprintf(err, "%s: '%s' cannot be encoded in OPERA, ignored\n", prog, call);
            continue;
        }
        known->count++;
    }
    return 0;
}

namespace {

// Text to int like atoi, but without undefined behaviour on overflow: strtol
// saturates at the long range, and the result is clamped to the int range.
int to_int(const char *s) {
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double to_double(const char *s) { return strtod(s, nullptr); }

// Whole content of a -c file, NUL-terminated. Returns 0 with the text, 1 when
// the name is not a readable file (then the name itself is the list), 2 when
// the memory for the text cannot be had.
int read_known_file(const char *path, std::unique_ptr<char[]> *text) {
    file_ptr f(fopen(path, "rb"));
    if (!f) return 1;
    // A directory opens but cannot be read (and seeks to a huge end): probe
    // one byte first so that such a name falls back to being the list.
    if (fgetc(f.get()) == EOF && ferror(f.get())) return 1;
    off_t size = -1;
    if (fseeko(f.get(), 0, SEEK_END) == 0) size = ftello(f.get());
    if (size < 0) size = 0;
    if (fseeko(f.get(), 0, SEEK_SET) != 0) size = 0;
    auto buf = kv_alloc<char>(static_cast<size_t>(size) + 1);
    if (!buf) return 2;
    size_t got = size > 0 ? fread(buf.get(), 1, static_cast<size_t>(size), f.get()) : 0;
    if (ferror(f.get())) return 1;
    buf[got] = '\0';
    *text = std::move(buf);
    return 0;
}

// -c: a readable file is read whole and parsed, anything else is the list.
int add_known_arg(const kvo_ctx &c, const char *arg) {
    std::unique_ptr<char[]> text;
    int r = read_known_file(arg, &text);
    if (r == 2) return 2;
    return kvo_add_known_text(c.r->prog, r == 0 ? text.get() : arg, c.known, c.err);
}

// -p: OR of the protocol words of a comma list; 0 when a piece is unknown
// (after its message) and the set in *set otherwise (possibly empty).
int parse_protocols(const kvo_ctx &c, const char *arg, int *set) {
    struct word {
        const char *text;
        int bits;
    };
    static const word WORDS[] = {{"classic", KV_PROTO_OPERA}, {"opera", KV_PROTO_OPERA},
                                 {"kvs", KV_PROTO_KAVEL_S},   {"kvl", KV_PROTO_KAVEL_L},
                                 {"kavel", KV_PROTO_KAVEL_S | KV_PROTO_KAVEL_L},
                                 {"all", KV_PROTO_ALL}};
    *set = 0;
    const char *s = arg;
    for (;;) {
        const char *comma = strchr(s, ',');
        const size_t n = comma ? static_cast<size_t>(comma - s) : strlen(s);
        if (n > 0) {
            int bits = 0;
            for (const word &w : WORDS) {
                if (strlen(w.text) == n && kvo_ieq(s, w.text, n)) bits = w.bits;
            }
            if (bits == 0) {
                const int shown = n > INT_MAX ? INT_MAX : static_cast<int>(n);
                fprintf(c.err,
                        "%s: unknown protocol '%.*s' (classic or OPERA, kvs, kvl, kavel, all)\n",
                        c.r->prog, shown, s);
                return 0;
            }
            *set |= bits;
        }
        if (!comma) break;
        s = comma + 1;
    }
    return 1;
}

// -m: "Op" prefix optional; 05 or 0.5, else one of 1, 2, 4, 8, 16, 32.
// Returns the mode, or 0 when the text names no sub-mode.
double parse_mode(const char *arg) {
    const char *t = arg;
    if ((t[0] == 'O' || t[0] == 'o') && (t[1] == 'P' || t[1] == 'p')) t += 2;
    if (strcmp(t, "05") == 0 || strcmp(t, "0.5") == 0) return 0.5;
    const double m = to_double(t);
    for (double ok : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}) {
        if (m == ok) return m;
    }
    return 0.0;
}

// -d / -e: "MIN:MAX", "MIN:" (no upper bound, -1) or "MAX" (low bound kept).
void parse_window(const char *arg, double *lo, double *hi) {
    const char *colon = strchr(arg, ':');
    if (colon) {
        *lo = to_double(arg);
        *hi = colon[1] ? to_double(colon + 1) : -1.0;
    } else {
        *hi = to_double(arg);
    }
}

// Option letter with its argument. Returns KVO_GO_ON or an exit status.
int apply_option(const kvo_ctx &c, char letter, const char *arg) {
    kvo_run *r = c.r;
    kv_params &p = r->params;
    switch (letter) {
    case 'p': {
        int set = 0;
        if (!parse_protocols(c, arg, &set)) return 2;
        if (set == 0) {
            fprintf(c.err, "%s: -p: no protocol\n", r->prog);
            return 2;
        }
        p.protocols = set;
        break;
    }
    case 'm': {
        const double m = parse_mode(arg);
        if (m == 0.0) {
            fprintf(c.err, "%s: unknown mode '%s' (05, 1, 2, 4, 8, 16, 32)\n", r->prog, arg);
            return 2;
        }
        p.mode = m;
        break;
    }
    case 'f':
        p.freq = to_double(arg);
        r->freq_given = true;
        break;
    case 't': p.tol = to_double(arg); break;
    case 'd': parse_window(arg, &p.start_min, &p.start_max); break;
    case 'e': parse_window(arg, &p.end_min, &p.end_max); break;
    case 'c': {
        const int st = add_known_arg(c, arg);
        if (st != 0) return st;
        break;
    }
    case 'F': p.deep_fa = to_double(arg); break;
    case 'L': p.list_depth = to_int(arg); break;
    case 'M': p.twin_margin = to_double(arg); break;
    case 'O': p.off_limit = to_double(arg); break;
    case 'r': p.drift_max = to_double(arg) / 60.0; break;
    case 'T':
        if (strlen(arg) != 6) {
            fprintf(c.err, "%s: -T expects 6 digits (HHMMSS), got '%s'\n", r->prog, arg);
            return 2;
        }
        memcpy(r->time_text, arg, 7);
        r->time_given = true;
        break;
    case 'w': p.spread_hz = to_double(arg); break;
    case 'Z': r->scan_sigma = to_double(arg); break;
    case 'S': r->max_freqs = to_int(arg); break;
    case 'X':
        if (!kvin_parse_raw(arg, &r->raw)) {
            fprintf(c.err,
                    "%s: -X expects FORMAT:RATE (cu8, cs8, cs16, cf32, s16, f32; a rate in Hz), got '%s'\n",
                    r->prog, arg);
            return 2;
        }
        break;
    case 'B': {
        char *end = nullptr;
        const double b = strtod(arg, &end);
        if (end == arg || *end || !(b > 0.0) || !(b < 1e9)) {
            fprintf(c.err, "%s: -B expects a block length in seconds, got '%s'\n", r->prog, arg);
            return 2;
        }
        r->block_s = b;
        break;
    }
    default: break;
    }
    return KVO_GO_ON;
}

}  // namespace

int kvo_parse(int argc, char **argv, kvo_run *r, kvo_known_list *known, FILE *out, FILE *err) {
    const kvo_ctx c{r, known, out, err};
    kv_params_default(&r->params);
    known->count = 0;
    if (argc > 0 && argv[0]) r->prog = argv[0];
    const char *prog = r->prog;
    if (argc <= 1) {
        fprintf(err, "%s: missing .wav file\n\n", prog);
        kvo_usage(err, prog);
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w[0] != '-' || w[1] == '\0') {
            if (r->path) {
                fprintf(err, "%s: unexpected extra argument '%s'\n\n", prog, w);
                kvo_usage(err, prog);
                return 2;
            }
            r->path = w;
            continue;
        }
        const char letter = w[1];
        if (strchr("mftdecFLMOrTwZSpXB", letter)) {
            const char *arg = w + 2;
            if (*arg == '\0') {
                if (i + 1 >= argc) {
                    fprintf(err, "%s: option -%c requires an argument\n", prog, letter);
                    return 2;
                }
                arg = argv[++i];
            }
            const int st = apply_option(c, letter, arg);
            if (st != KVO_GO_ON) return st;
            continue;
        }
        switch (letter) {
        case 'k': r->params.known_only = 1; break;
        case 'N': r->params.deep = 0; break;
        case 'P': r->params.plausibility = 0; break;
        case 'C': r->params.snr_average = 0; break;
        case 'i': r->iq = true; break;
        case 'D': r->params.diagnostics = 1; break;
        case 'v': fprintf(out, "kaveld %s - %s\n", KAVEL_VERSION, KAVEL_AUTHOR); return 0;
        case 'V': fprintf(out, "kaveld %s\n", KAVEL_VERSION); return 0;
        case 'h': kvo_usage(out, prog); return 0;
        default:
            fprintf(err, "%s: unknown option '%s'\n\n", prog, w);
            kvo_usage(err, prog);
            return 2;
        }
    }
    if (!r->path) {
        fprintf(err, "%s: missing .wav file\n\n", prog);
        kvo_usage(err, prog);
        return 2;
    }
    if (r->params.known_only && known->count == 0) {
        fprintf(err, "%s: -k needs a list of known callsigns (-c)\n", prog);
        return 2;
    }
    if (r->raw.kind != KVIN_RIFF) {
        if (r->iq && !kvin_raw_is_iq(r->raw.kind)) {
            fprintf(err, "%s: -i needs an I/Q raw format (cu8, cs8, cs16, cf32)\n", prog);
            return 2;
        }
        r->iq = kvin_raw_is_iq(r->raw.kind);
    }
    if (r->iq && !r->freq_given) r->params.freq = 0.0;
    if (r->params.list_depth <= 0) r->params.list_depth = 1;
    r->params.known = known->items;
    r->params.known_count = known->count;
    return KVO_GO_ON;
}
