// kaveld's option parser: words of the command line into the decoder
// parameters, the known-callsign list and the program's own settings, with
// the messages of a bad command line.

// 64-bit file positions for the known-callsign file.
#define _FILE_OFFSET_BITS 64

#include "cli/kvopts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "cli/kvtime.h"
#include "core/kvlist.h"
#include "core/kvmem.h"
#ifdef KAVEL_HAVE_CAIRO
#include "pic/kvpic.h"
#endif

namespace {

// One parse: where its results and messages go.
struct kvo_ctx {
    kvo_run *r;
    kvo_known_list *known;
    FILE *out;
    FILE *err;
};

struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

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
    fprintf(f,
            "\n"
            "More options:\n"
            "  -q, --quiet  Nothing on stderr when no spot is found\n"
            "  -T DATE    Recording start: YYMMDD_HHMMSS, YYMMDD_HHMM or\n"
            "             YYYY-MM-DDTHH:MM:SS; spot time = start + DT\n"
            "  --name-time  Recording start from WSJT-X-style file names\n"
            "             (YYMMDD_HHMMSS.wav or YYMMDD_HHMM.wav)\n"
            "  --format FORM  Spots as plain lines (default), json (one object\n"
            "             a line) or csv (header line first); errors alike\n"
            "  --log FILE  Appends every spot with date, time and file to FILE\n"
            "  --dial HZ  Dial frequency (USB), or with -i the I/Q centre: spots\n"
            "             also carry their RF frequency (json, csv, log)\n"
            "  --help, --version  Same as -h and -V\n"
            "Several files are decoded in turn with the same options; the exit\n"
            "status is 0 when any of them gave a spot.\n");
    fprintf(f, "  %s --name-time --format json --dial 10138700 *.wav\n", prog);
    fprintf(f,
            "\n"
            "Pictures%s:\n"
            "  -W FILE    Waterfall picture (PNG) of the searched band as the decoder\n"
            "             saw it, every spot outlined and labelled (several\n"
            "             recordings: FILE-2.png, FILE-3.png... for the second on)\n"
            "  -G WxH     Size of the picture, pixels (default 1200x600)\n"
            "  --tiles    Wideband: also one picture per decoded tile (FILE-tileNN.png)\n",
#ifdef KAVEL_HAVE_CAIRO
            "");
#else
            " (not built in: cairo was missing at build time)");
#endif
    fprintf(f, "  %s -W beacon.png beacon.wav\n", prog);
    fprintf(f,
            "\n"
            "Streams:\n"
            "  --raw FMT:RATE  Raw samples without a header: cu8 (RTL), cs8, cs16,\n"
            "             cf32 (I/Q, implies -i) or s16, f32 (audio)\n"
            "  --block SECONDS  Longest block decoded at once (default: about 250 MB\n"
            "             of audio, 750 MB wideband); longer recordings, standard\n"
            "             input (file name -) and raw streams go block by block, and\n"
            "             a pipe is decoded as it arrives, each spot once its frame ends\n");
    fprintf(f, "  rtl_sdr -f 144.49M -s 240000 - | %s --raw cu8:240000 -t 20000 -\n", prog);
    fprintf(f,
            "\n"
            "Repeated frames (a beacon that sends its frame again every minute or two):\n"
            "  --stack WHAT  Adds up the repeats of a frame within one recording\n"
            "             before deciding: known (the -c callsigns' deep search,\n"
            "             2 to 8 frames), blind (OPERA frames of one carrier\n"
            "             and drift, soft values combined before list decoding),\n"
            "             all, or none (default); one spot per frame found\n"
            "  --stack-periods LIST  Repeat periods tried, s, comma-separated, at\n"
            "             most 8 (default 60,120)\n");
    fprintf(f, "  %s --stack known -c K1ABC,K2XYZ -t 20 ten_minutes.wav\n", prog);
    fprintf(f,
            "\n"
            "Deep search:\n"
            "  --coherent on|off  Coherent stage of the deep search (default off): the\n"
            "             known frames summed with their carrier phase where the\n"
            "             matched filter has weak peaks, a few dB deeper for\n"
            "             phase-stable carriers; spots marked ' *' as deep ones\n");
    fprintf(f, "  %s -c K1ABC,G4XYZ --coherent on beacon.wav\n", prog);
}

void kvo_say(FILE *err, kvw_format format, const char *kind, const char *file, const char *fmt,
             ...) {
    kvw_text msg, line;
    va_list ap;
    va_start(ap, fmt);
    kvw_vprintf(&msg, fmt, ap);
    va_end(ap);
    kvw_message(format, kind, msg.str(), file, &line);
    fwrite(line.str(), 1, line.len, err);
}

int kvo_add_known_text(const char *prog, const char *text, size_t n, kvo_known_list *known,
                       FILE *err, kvw_format format) {
    size_t pos = 0;
    char call[KVO_CALL_KEEP + 1];
    int len;
    while ((len = kv_list_next(text, n, &pos, KV_LIST_COMMAND, call, sizeof call)) >= 0) {
        if (known->count >= KVO_KNOWN_MAX) {
            kvo_say(err, format, "error", nullptr, "%s: too many known callsigns (max %d)", prog,
                    KVO_KNOWN_MAX);
            return 2;
        }
        if (kvc_known_init(call, &known->items[known->count]) != 0) {
            kvw_text shown;
            kvw_escape(call, (size_t)len, &shown);
            kvo_say(err, format, "warning", nullptr, "%s: '%s' cannot be encoded in OPERA, ignored",
                    prog, shown.str());
            continue;
        }
        known->count++;
    }
    return 0;
}

namespace {

// Option letters that take an argument.
constexpr const char *ARG_LETTERS = "mftdecFLMOrTwZSpWG";

// Where a message of the parser goes, in the form the command line asks for.
#define SAY(c, ...) kvo_say((c).err, (c).r->format, "error", nullptr, __VA_ARGS__)

// A bad command line: the message, then a one-line pointer to the help text.
int bad_line(const kvo_ctx &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int bad_line(const kvo_ctx &c, const char *fmt, ...) {
    kvw_text msg, line;
    va_list ap;
    va_start(ap, fmt);
    kvw_vprintf(&msg, fmt, ap);
    va_end(ap);
    kvw_message(c.r->format, "error", msg.str(), nullptr, &line);
    fwrite(line.str(), 1, line.len, c.err);
    if (c.r->format == KVW_PLAIN) fprintf(c.err, "Try '%s -h' for more information.\n", c.r->prog);
    return 2;
}

// Outcome of reading a number: the value, or why the text is not one.
enum class num_status { ok, not_number, trailing, not_finite };

num_status read_double(const char *s, double *v) {
    errno = 0;
    char *end = nullptr;
    const double x = strtod(s, &end);
    if (end == s) return num_status::not_number;
    if (*end) return num_status::trailing;
    if (!std::isfinite(x) || (errno == ERANGE && std::fabs(x) > 1.0)) return num_status::not_finite;
    *v = x;
    return num_status::ok;
}

// Integers saturate at the int range, as a count or depth beyond it means "as
// many as possible".
num_status read_int(const char *s, int *v) {
    errno = 0;
    char *end = nullptr;
    const long x = strtol(s, &end, 10);
    if (end == s) return num_status::not_number;
    if (*end) return num_status::trailing;
    *v = x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : static_cast<int>(x);
    return num_status::ok;
}

// The message of a text that is not a number for an option (the option as
// shown: "-t" or "--dial"). Returns 2.
int bad_number(const kvo_ctx &c, const char *opt, const char *arg, num_status st) {
    switch (st) {
    case num_status::trailing:
        return bad_line(c, "%s: %s: '%s' has text after the number", c.r->prog, opt, arg);
    case num_status::not_finite:
        return bad_line(c, "%s: %s: '%s' is not a finite number", c.r->prog, opt, arg);
    default: return bad_line(c, "%s: %s: '%s' is not a number", c.r->prog, opt, arg);
    }
}

// Reads the option's number into *v; KVO_GO_ON, or 2 after the message.
int number(const kvo_ctx &c, char letter, const char *arg, double *v) {
    const num_status st = read_double(arg, v);
    if (st == num_status::ok) return KVO_GO_ON;
    const char opt[3] = {'-', letter, '\0'};
    return bad_number(c, opt, arg, st);
}

int integer(const kvo_ctx &c, char letter, const char *arg, int *v) {
    const num_status st = read_int(arg, v);
    if (st == num_status::ok) return KVO_GO_ON;
    const char opt[3] = {'-', letter, '\0'};
    return bad_number(c, opt, arg, st);
}

// A growing buffer for a list read from a stream.
struct list_buf {
    std::unique_ptr<char[]> data;
    size_t len = 0, cap = 0;
    bool grow(size_t need) {
        if (need <= cap) return true;
        size_t n = cap ? cap : 4096;
        while (n < need) n *= 2;
        std::unique_ptr<char[]> p(new (std::nothrow) char[n]);
        if (!p) return false;
        if (len) memcpy(p.get(), data.get(), len);
        data = std::move(p);
        cap = n;
        return true;
    }
};

enum { LIST_OK = 0, LIST_NOT_FILE = 1, LIST_NO_MEMORY = 2, LIST_NO_WRITER = 3, LIST_TOO_LONG = 4 };

// A pipe, FIFO or device, read to its end. A FIFO that no writer opens within
// KVO_WRITER_WAIT_MS gives LIST_NO_WRITER instead of a wait without end.
int read_stream(int fd, list_buf *b) {
    bool seen = false;  // data or an end seen: a writer exists
    for (;;) {
        if (!b->grow(b->len + 4096 + 1)) return LIST_NO_MEMORY;
        const ssize_t got = read(fd, b->data.get() + b->len, b->cap - b->len - 1);
        if (got > 0) {
            seen = true;
            b->len += static_cast<size_t>(got);
            if (b->len > KVO_STREAM_LIST_MAX) return LIST_TOO_LONG;
            continue;
        }
        if (got == 0) {
            // End of data; a FIFO also reads as ended while no writer has come yet.
            struct stat st {};
            if (seen || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return LIST_OK;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return b->len ? LIST_OK : LIST_NOT_FILE;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        const int r = poll(&pfd, 1, seen ? -1 : KVO_WRITER_WAIT_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return LIST_NO_WRITER;
        if (r < 0) return b->len ? LIST_OK : LIST_NOT_FILE;
        if (pfd.revents & POLLHUP) seen = true;  // a writer came and went
        else if (!(pfd.revents & POLLIN)) return LIST_OK;
    }
}

// Whole content of a -c file (NUL bytes included) and its length. LIST_OK
// with the text; LIST_NOT_FILE when the name is not a readable file (then the
// name itself is the list); another LIST_ code when it cannot be had.
int read_known_file(const char *path, list_buf *b) {
    fd_closer f;
    // Not blocking: opening a FIFO without a writer returns at once.
    f.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0) return LIST_NOT_FILE;
    struct stat st {};
    if (fstat(f.fd, &st) != 0 || S_ISDIR(st.st_mode)) return LIST_NOT_FILE;
    if (!S_ISREG(st.st_mode)) return read_stream(f.fd, b);
    off_t size = lseek(f.fd, 0, SEEK_END);
    if (size < 0 || lseek(f.fd, 0, SEEK_SET) != 0) size = 0;
    if (static_cast<uint64_t>(size) > ((size_t)-1 >> 2)) return LIST_NO_MEMORY;
    auto buf = kv_alloc<char>(static_cast<size_t>(size) + 1);
    if (!buf) return LIST_NO_MEMORY;
    size_t got = 0;
    while (got < static_cast<size_t>(size)) {
        const ssize_t n = read(f.fd, buf.get() + got, static_cast<size_t>(size) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LIST_NOT_FILE;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    b->data = std::move(buf);
    b->len = got;
    b->cap = static_cast<size_t>(size) + 1;
    return LIST_OK;
}

// -c: a readable file, pipe or FIFO is read whole and parsed, anything else is the list.
int add_known_arg(const kvo_ctx &c, const char *arg) {
    list_buf b;
    const int r = read_known_file(arg, &b);
    switch (r) {
    case LIST_OK:
        return kvo_add_known_text(c.r->prog, b.data ? b.data.get() : "", b.len, c.known, c.err,
                                  c.r->format);
    case LIST_NOT_FILE:
        return kvo_add_known_text(c.r->prog, arg, strlen(arg), c.known, c.err, c.r->format);
    case LIST_NO_WRITER:
        SAY(c, "%s: -c: nothing came from '%s' within %d s (no writer)", c.r->prog, arg,
            KVO_WRITER_WAIT_MS / 1000);
        return 2;
    case LIST_TOO_LONG:
        SAY(c, "%s: -c: '%s' holds more than %zu MiB", c.r->prog, arg, KVO_STREAM_LIST_MAX >> 20);
        return 2;
    default: return 2;  // no memory for the list: no message
    }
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
                bad_line(c, "%s: unknown protocol '%.*s' (classic or OPERA, kvs, kvl, kavel, all)",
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

// -m: "Op" prefix optional; 05 or 0.5, else one of 1, 2, 4, 8, 16, 32 with
// nothing after the number. Returns the mode, or 0 when the text names no sub-mode.
double parse_mode(const char *arg) {
    const char *t = arg;
    if ((t[0] == 'O' || t[0] == 'o') && (t[1] == 'P' || t[1] == 'p')) t += 2;
    if (strcmp(t, "05") == 0 || strcmp(t, "0.5") == 0) return 0.5;
    double m = 0.0;
    if (read_double(t, &m) != num_status::ok) return 0.0;
    for (double ok : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0}) {
        if (m == ok) return m;
    }
    return 0.0;
}

// -d / -e: "MIN:MAX", "MIN:" (no upper bound, -1) or "MAX" (low bound kept).
int parse_window(const kvo_ctx &c, char letter, const char *arg, double *lo, double *hi) {
    const char *colon = strchr(arg, ':');
    if (!colon) return number(c, letter, arg, hi);
    // The low bound is the text before the colon, on its own.
    const size_t n = static_cast<size_t>(colon - arg);
    char low[64];
    if (n >= sizeof low) {
        const int shown = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        return bad_line(c, "%s: -%c: '%.*s' is not a number", c.r->prog, letter, shown, arg);
    }
    memcpy(low, arg, n);
    low[n] = '\0';
    double a = 0.0, b = -1.0;
    int st = number(c, letter, low, &a);
    if (st != KVO_GO_ON) return st;
    if (colon[1]) {
        st = number(c, letter, colon + 1, &b);
        if (st != KVO_GO_ON) return st;
    }
    *lo = a;
    *hi = b;
    return KVO_GO_ON;
}

// Option letter with its argument. Returns KVO_GO_ON or an exit status.
int apply_option(const kvo_ctx &c, char letter, const char *arg) {
    kvo_run *r = c.r;
    kv_params &p = r->params;
    switch (letter) {
    case 'p': {
        int set = 0;
        if (!parse_protocols(c, arg, &set)) return 2;
        if (set == 0) return bad_line(c, "%s: -p: no protocol", r->prog);
        p.protocols = set;
        return KVO_GO_ON;
    }
    case 'm': {
        const double m = parse_mode(arg);
        if (m == 0.0)
            return bad_line(c, "%s: unknown mode '%s' (05, 1, 2, 4, 8, 16, 32)", r->prog, arg);
        p.mode = m;
        return KVO_GO_ON;
    }
    case 'f': r->freq_given = true; return number(c, letter, arg, &p.freq);
    case 't': {
        const int st = number(c, letter, arg, &p.tol);
        if (st == KVO_GO_ON && p.tol < 0.0)
            return bad_line(c, "%s: -t: the search half-width cannot be negative ('%s')", r->prog,
                            arg);
        return st;
    }
    case 'd': return parse_window(c, letter, arg, &p.start_min, &p.start_max);
    case 'e': return parse_window(c, letter, arg, &p.end_min, &p.end_max);
    case 'c': {
        const int st = add_known_arg(c, arg);
        return st != 0 ? st : KVO_GO_ON;
    }
    case 'F': return number(c, letter, arg, &p.deep_fa);
    case 'L': return integer(c, letter, arg, &p.list_depth);
    case 'M': return number(c, letter, arg, &p.twin_margin);
    case 'O': return number(c, letter, arg, &p.off_limit);
    case 'r': {
        double d = 0.0;
        const int st = number(c, letter, arg, &d);
        p.drift_max = d / 60.0;
        return st;
    }
    case 'T': {
        double t = NAN;
        if (strlen(arg) == 6) {
            memcpy(r->time_text, arg, 7);
            r->start_utc = NAN;
        } else if (kvtm_parse(arg, &t)) {
            r->start_utc = t;
        } else {
            return bad_line(c, "%s: -T expects 6 digits (HHMMSS), got '%s'", r->prog, arg);
        }
        r->time_given = true;
        return KVO_GO_ON;
    }
    case 'w': return number(c, letter, arg, &p.spread_hz);
    case 'Z': return number(c, letter, arg, &r->scan_sigma);
    case 'S': return integer(c, letter, arg, &r->max_freqs);
#ifdef KAVEL_HAVE_CAIRO
    case 'W': r->picture = arg; return KVO_GO_ON;
    case 'G':
        if (kvp_parse_size(arg, &r->pic_width, &r->pic_height) != 0)
            return bad_line(c, "%s: -G expects WxH, 320x200 .. 16384x8192 pixels, got '%s'",
                            r->prog, arg);
        return KVO_GO_ON;
#else
    case 'W':
    case 'G':
        return bad_line(c, "%s: -%c: pictures are not built in (cairo was missing at build time)",
                        r->prog, letter);
#endif
    default: return KVO_GO_ON;
    }
}

// Long options: name, whether it takes an argument.
struct long_option {
    const char *name;
    bool takes_arg;
};
const long_option LONG_OPTIONS[] = {
    {"help", false}, {"version", false}, {"quiet", false}, {"name-time", false},
    {"format", true}, {"log", true},     {"dial", true},      {"tiles", false},
    {"raw", true},    {"block", true},
    {"stack", true},  {"stack-periods", true}, {"coherent", true},
};

const long_option *find_long(const char *name, size_t n) {
    for (const long_option &o : LONG_OPTIONS)
        if (strlen(o.name) == n && memcmp(o.name, name, n) == 0) return &o;
    return nullptr;
}

bool parse_format(const char *arg, kvw_format *f) {
    if (strcmp(arg, "plain") == 0) *f = KVW_PLAIN;
    else if (strcmp(arg, "json") == 0) *f = KVW_JSON;
    else if (strcmp(arg, "csv") == 0) *f = KVW_CSV;
    else return false;
    return true;
}

// --stack: OR of the stacked stages of a comma list; false when a piece is unknown.
bool parse_stack(const char *arg, int32_t *what) {
    struct word {
        const char *name;
        int32_t bits;
    };
    static const word WORDS[] = {{"known", KV_STACK_KNOWN},
                                 {"blind", KV_STACK_BLIND},
                                 {"all", KV_STACK_KNOWN | KV_STACK_BLIND},
                                 {"none", 0}};
    int32_t bits = 0;
    const char *p = arg;
    for (;;) {
        const char *e = strchr(p, ',');
        const size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
        bool found = false;
        for (const word &w : WORDS)
            if (strlen(w.name) == n && memcmp(w.name, p, n) == 0) {
                bits |= w.bits;
                found = true;
            }
        if (!found) return false;
        if (!e) break;
        p = e + 1;
    }
    *what = bits;
    return true;
}

// --stack-periods: 1 .. KVST_MAX_PERIODS seconds, comma-separated.
bool parse_periods(const char *arg, kv_params *p) {
    double v[KVST_MAX_PERIODS];
    int n = 0;
    const char *s = arg;
    for (;;) {
        const char *e = strchr(s, ',');
        const size_t len = e ? static_cast<size_t>(e - s) : strlen(s);
        char piece[64];
        if (n == KVST_MAX_PERIODS || len == 0 || len >= sizeof piece) return false;
        memcpy(piece, s, len);
        piece[len] = '\0';
        if (read_double(piece, &v[n]) != num_status::ok || !(v[n] >= 1.0) || !(v[n] <= 1e6))
            return false;
        n++;
        if (!e) break;
        s = e + 1;
    }
    for (int i = 0; i < n; i++) p->stack_periods[i] = v[i];
    p->stack_period_count = n;
    return true;
}

// A long option with its argument (null for those that take none).
int apply_long(const kvo_ctx &c, const long_option &o, const char *arg) {
    kvo_run *r = c.r;
    const char *n = o.name;
    if (strcmp(n, "help") == 0) {
        kvo_usage(c.out, r->prog);
        return 0;
    }
    if (strcmp(n, "version") == 0) {
        fprintf(c.out, "kaveld %s\n", KAVEL_VERSION);
        return 0;
    }
    if (strcmp(n, "quiet") == 0) {
        r->quiet = true;
    } else if (strcmp(n, "name-time") == 0) {
        r->name_time = true;
    } else if (strcmp(n, "format") == 0) {
        if (!parse_format(arg, &r->format))
            return bad_line(c, "%s: --format: unknown form '%s' (plain, json, csv)", r->prog, arg);
    } else if (strcmp(n, "log") == 0) {
        if (!*arg) return bad_line(c, "%s: --log: empty file name", r->prog);
        r->log_path = arg;
    } else if (strcmp(n, "dial") == 0) {
        const num_status st = read_double(arg, &r->dial_hz);
        if (st != num_status::ok) return bad_number(c, "--dial", arg, st);
    } else if (strcmp(n, "tiles") == 0) {
        r->pic_tiles = true;
    } else if (strcmp(n, "raw") == 0) {
        if (!kvin_parse_raw(arg, &r->raw))
            return bad_line(c, "%s: --raw expects FORMAT:RATE (cu8, cs8, cs16, cf32, s16, f32; a rate in Hz), got '%s'",
                            r->prog, arg);
    } else if (strcmp(n, "coherent") == 0) {
        if (strcmp(arg, "on") == 0) r->params.coherent = 1;
        else if (strcmp(arg, "off") == 0) r->params.coherent = 0;
        else return bad_line(c, "%s: --coherent expects on or off, got '%s'", r->prog, arg);
    } else if (strcmp(n, "stack") == 0) {
        if (!parse_stack(arg, &r->params.stack))
            return bad_line(c, "%s: --stack: expected known, blind, all or none (or a comma list), got '%s'",
                            r->prog, arg);
    } else if (strcmp(n, "stack-periods") == 0) {
        if (!parse_periods(arg, &r->params))
            return bad_line(c, "%s: --stack-periods: expected 1 to %d periods in seconds (comma-separated, each 1 .. 1e6), got '%s'",
                            r->prog, KVST_MAX_PERIODS, arg);
    } else if (strcmp(n, "block") == 0) {
        const num_status st = read_double(arg, &r->block_s);
        if (st != num_status::ok) return bad_number(c, "--block", arg, st);
        if (!(r->block_s > 0.0) || !(r->block_s < 1e9))
            return bad_line(c, "%s: --block expects a length in seconds, got '%s'", r->prog, arg);
    }
    return KVO_GO_ON;
}

// The --format of a command line, looked for before the words are parsed so
// that even the first error comes in the chosen form.
kvw_format early_format(int argc, char **argv) {
    kvw_format f = KVW_PLAIN;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w[0] != '-' || w[1] == '\0') continue;
        if (w[1] != '-') {
            if (strchr(ARG_LETTERS, w[1]) && w[2] == '\0') i++;
            continue;
        }
        const char *eq = strchr(w + 2, '=');
        const size_t n = eq ? static_cast<size_t>(eq - (w + 2)) : strlen(w + 2);
        const long_option *o = find_long(w + 2, n);
        if (!o || !o->takes_arg) continue;
        const char *arg = eq ? eq + 1 : (i + 1 < argc ? argv[++i] : "");
        if (strcmp(o->name, "format") == 0) parse_format(arg, &f);
    }
    return f;
}

}  // namespace

int kvo_parse(int argc, char **argv, kvo_run *r, kvo_known_list *known, FILE *out, FILE *err) {
    const kvo_ctx c{r, known, out, err};
    kv_params_default(&r->params);
    known->count = 0;
    if (argc > 0 && argv[0]) r->prog = argv[0];
    const char *prog = r->prog;
    r->format = early_format(argc, argv);
    if (argc <= 1) {
        // A bare run asks what the program does: the whole help text.
        SAY(c, "%s: missing .wav file", prog);
        if (r->format == KVW_PLAIN) {
            fputc('\n', err);
            kvo_usage(err, prog);
        }
        return 2;
    }
    r->files.reset(new (std::nothrow) const char *[static_cast<size_t>(argc)]);
    if (!r->files) return 2;
    r->file_count = 0;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w[0] != '-' || w[1] == '\0') {
            r->files[r->file_count++] = w;
            continue;
        }
        if (w[1] == '-') {
            const char *name = w + 2;
            const char *eq = strchr(name, '=');
            const size_t n = eq ? static_cast<size_t>(eq - name) : strlen(name);
            const long_option *o = find_long(name, n);
            if (!o) return bad_line(c, "%s: unknown option '%s'", prog, w);
            const char *arg = nullptr;
            if (o->takes_arg) {
                if (eq) {
                    arg = eq + 1;
                } else if (i + 1 < argc) {
                    arg = argv[++i];
                } else {
                    return bad_line(c, "%s: option --%s requires an argument", prog, o->name);
                }
            } else if (eq) {
                return bad_line(c, "%s: option --%s takes no argument", prog, o->name);
            }
            const int st = apply_long(c, *o, arg);
            if (st != KVO_GO_ON) return st;
            continue;
        }
        const char letter = w[1];
        if (strchr(ARG_LETTERS, letter)) {
            const char *arg = w + 2;
            if (*arg == '\0') {
                if (i + 1 >= argc)
                    return bad_line(c, "%s: option -%c requires an argument", prog, letter);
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
        case 'q': r->quiet = true; break;
        case 'v': fprintf(out, "kaveld %s - %s\n", KAVEL_VERSION, KAVEL_AUTHOR); return 0;
        case 'V': fprintf(out, "kaveld %s\n", KAVEL_VERSION); return 0;
        case 'h': kvo_usage(out, prog); return 0;
        default: return bad_line(c, "%s: unknown option '%s'", prog, w);
        }
    }
    if (r->file_count == 0) return bad_line(c, "%s: missing .wav file", prog);
    r->path = r->files[0];
    if (r->params.known_only && known->count == 0)
        return bad_line(c, "%s: -k needs a list of known callsigns (-c)", prog);
    if (r->raw.kind != KVIN_RIFF) {
        if (r->iq && !kvin_raw_is_iq(r->raw.kind))
            return bad_line(c, "%s: -i needs an I/Q raw format (cu8, cs8, cs16, cf32)", prog);
        r->iq = kvin_raw_is_iq(r->raw.kind);
    }
    if (r->iq && !r->freq_given) r->params.freq = 0.0;
    if (r->params.list_depth <= 0) r->params.list_depth = 1;
    r->params.known = known->items;
    r->params.known_count = known->count;
    return KVO_GO_ON;
}
