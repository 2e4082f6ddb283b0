// kavelsim: writes a simulated recording of OPERA and KAVEL beacon frames,
// steady carriers, randomly keyed carriers, impulsive noise bursts and white
// Gaussian noise, as 16-bit mono audio or as 32-bit float stereo I/Q, in a
// RIFF or RF64 WAVE file, streamed block by block. A value written LO~HI is
// drawn at random from that range by a placement generator of the seed.
//
// A frame keys its carrier chip by chip (chip = 0.256 x MODE s), with
// raised-cosine edges starting at each chip boundary where the chip changes:
//
//   chips   1   0   1   1   0 ...        frame of 239 (OPERA, KAVEL S) or 321 (KAVEL L)
//          _____     _______
//   carrier/    \___/       \___ ...     edge ramp -R s, phase continuous
//
// The level is set so that SNR = frame-average power (ON power x ON chips /
// frame chips) / noise power in 2500 Hz, the figure kaveld reports by default.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <complex>
#include <random>

#include "core/kvkavel.h"
#include "core/kvcenc.h"
#include "core/kvmem.h"
#ifdef KAVEL_HAVE_CAIRO
#include "pic/kvpchips.h"
#endif

namespace {

constexpr double PI = 3.14159265358979323846;
// Noise RMS as a fraction of full scale: leaves 16-bit audio about 30 dB of headroom.
constexpr double NOISE_RMS = 0.03;
constexpr int64_t BLOCK = 65536;  // frames rendered per write
constexpr int64_t MAX_FRAMES = 2147483647;

enum sim_proto { PROTO_OPERA = 1, PROTO_KVS = 2, PROTO_KVL = 4 };

struct sim_beacon {
    int proto = 0;
    char call[16] = {};
    char loc[8] = {};
    double start = 0, freq = 0, snr = 0, drift = 0;  // s, Hz, dB, Hz/min
    unsigned char chips[321] = {};
    int nchips = 0;
    double amp = 0;
};

struct sim_carrier {
    double freq = 0, snr = 0, amp = 0;
};

// A carrier keyed ON or OFF at random in slots of `slot` seconds, following no frame.
struct sim_keyed {
    double freq = 0, snr = 0, slot = 0, amp = 0;
    double offset = 0;  // slot grid offset, s
    uint64_t key = 0;   // picks each slot's state
};

// Impulsive noise: bursts of white noise at a Poisson rate, each of its own
// length and level above the white noise.
struct sim_bursts {
    double rate = 0;                  // bursts per second; 0: none
    double level_lo = 0, level_hi = 0; // dB above the white noise
    double ms_lo = 1, ms_hi = 20;     // burst length, ms
};

// A number given as V or as a range LO~HI to draw from.
struct sim_span {
    double lo = 0, hi = 0;
    bool ranged() const { return hi != lo; }
};

struct sim_opts {
    double mode = 0.5;
    long rate = 12000;
    double seconds = 60;
    uint64_t seed = 1;
    bool iq = false, rf64 = false, quiet = false, print = false;
    int out = 0;                 // index into OUT_FORMATS
    bool stream_sizes = false;   // -u: sizes left as a streaming writer leaves them
    double ramp = 0.005;
    const char *path = nullptr;
    const char *picture = nullptr;  // -W: waterfall PNG of what was generated
    int pic_w = 1200, pic_h = 600;  // -G
    bool list = false;
    std::unique_ptr<sim_beacon[]> beacons;
    std::unique_ptr<sim_carrier[]> carriers;
    std::unique_ptr<sim_keyed[]> keyed;
    int nbeacons = 0, ncarriers = 0, nkeyed = 0;
    // Ranges of the -b fields START, FREQ, SNR, DRIFT and of the -C / -K fields
    // FREQ, SNR (and -K SECONDS), one entry per signal, drawn in command-line order.
    std::unique_ptr<sim_span[]> bspan, cspan, kspan;
    sim_bursts bursts;
    // -P: carrier phase noise of every -b frame; 0: none.
    double coherence = 0;  // s, of the phase random walk
    double spread = 0;     // Hz, two-sided Doppler spread (twice the RMS of its Gaussian spectrum)
    // -e: every -b frame sent this many times, `period` s apart; 1: once.
    long repeats = 1;
    double period = 0;
};

void usage(FILE *f) {
    fputs(
        "kavelsim - simulated OPERA / KAVEL beacon recordings\n"
        "\n"
        "Usage: kavelsim [options] out.wav\n"
        "\n"
        "Options:\n"
        "  -b PROTO:CALL[:LOC]@START@FREQ@SNR[@DRIFT]\n"
        "             Add one beacon frame (repeatable, any number):\n"
        "             PROTO  opera, kvs (KAVEL S) or kvl (KAVEL L)\n"
        "             CALL   callsign; LOC Maidenhead locator (kvl only, required)\n"
        "             START  frame start, s from the file start (negative: the\n"
        "                    frame began before the recording)\n"
        "             FREQ   carrier at the frame centre, Hz (with -i: offset from\n"
        "                    the capture centre, may be negative)\n"
        "             SNR    dB in 2500 Hz, frame-average power (ON power x ON\n"
        "                    chips / frame chips), as kaveld reports by default\n"
        "             DRIFT  linear frequency drift, Hz/min (default 0)\n"
        "  -C FREQ@SNR  Add a steady, unkeyed carrier over the whole recording\n"
        "             (repeatable); SNR is its power, dB in 2500 Hz\n"
        "  -m MODE    Sub-mode 05 (=0.5), 1, 2, 4, 8, 16, 32 (default 05);\n"
        "             one chip lasts 0.256 x MODE s\n"
        "  -r RATE    Sample rate, Hz (default 12000; audio 8000..48000,\n"
        "             I/Q 8000..400000)\n"
        "  -n SECONDS Recording length, s (default 60)\n"
        "  -s SEED    Noise seed, an integer 0..18446744073709551615 (default 1)\n"
        "  -i         Stereo 32-bit float I/Q (left I, right Q) instead of\n"
        "             16-bit mono audio\n"
        "  -6         Write an RF64 file (ds64 chunk, data size 0xFFFFFFFF)\n"
        "             instead of RIFF; needed above 4 GiB\n"
        "  -R SECONDS Keying edge ramp, raised cosine, from 0 (hard keying) up\n"
        "             to one chip (default 0.005)\n"
        "  -q         No noise (signals only, at the level they have with noise)\n"
        "  -p         Print each -b frame's chip pattern as one line of 0 and 1\n"
        "             on stdout; writes no file (out.wav may be left out)\n"
        "  -h         Print this help and exit\n"
        "  -W FILE    Also write a waterfall picture (PNG) of the recording with\n"
        "             every generated frame and carrier marked\n"
        "  -G WxH     Size of that picture, pixels (default 1200x600)\n"
        "  -o FORMAT  Sample format written: wav (default: 16-bit audio, 32-bit\n"
        "             float I/Q), wav16, wavf32, wavf64, wavxf32 (extensible\n"
        "             float); raw samples without a header: cu8, cs8, cs16,\n"
        "             cf32 (I/Q, imply -i) or s16, f32 (audio)\n"
        "  -u         Leave the RIFF and data sizes at 0xFFFFFFFF (and the\n"
        "             ds64 sizes at 0), as a writer that streams does\n"
        "  out.wav    may be - (standard output)\n"
        "  -K FREQ@SNR[@SECONDS]\n"
        "             Add a carrier keyed ON or OFF at random (repeatable): each\n"
        "             slot of SECONDS (default one chip) is ON with probability\n"
        "             1/2, on a grid of random offset; it follows no frame. SNR is\n"
        "             its ON power, dB in 2500 Hz\n"
        "  -I LEVEL@RATE[@MS]\n"
        "             Impulsive noise: bursts of white noise LEVEL dB above the\n"
        "             white noise, RATE bursts per second at random times\n"
        "             (Poisson), each MS milliseconds long (default 1~20); -q\n"
        "             leaves them in\n"
        "  -L         List every signal as placed, one line each on standard error,\n"
        "             in the form of its -b, -C or -K option\n"
        "  -P SECONDS[@SPREAD]\n"
        "             Carrier phase noise of every -b frame: its phase walks at\n"
        "             random (Wiener) with coherence time SECONDS, over which the\n"
        "             mean of cos(phase change) falls to 1/e (0: phase-stable);\n"
        "             SPREAD Hz (0 .. 50, default 0) adds a Doppler spread: the\n"
        "             frame fades as complex Gaussian noise of unit mean power\n"
        "             with a Gaussian spectrum of RMS width SPREAD/2\n"
        "  -e COUNT@PERIOD\n"
        "             Send every -b frame COUNT times (1 .. 1000), one starting\n"
        "             PERIOD s after the other (at least the frame's length), on\n"
        "             the same carrier with the same drift and SNR: a beacon that\n"
        "             repeats its frame; -L lists each frame\n"
        "\n"
        "Any number of -b, -C and -K FREQ, SNR, START, DRIFT, SECONDS and of -I\n"
        "LEVEL and MS may be written LO~HI: the value is drawn uniformly from\n"
        "that range (for -I per burst) by a generator of the seed (-s): the -b,\n"
        "then the -C, then the -K signals, each in command-line order. The white\n"
        "noise does not depend on these draws nor on the bursts.\n"
        "\n"
        "Noise: white Gaussian, RMS 0.03 of full scale (audio: real, over\n"
        "0 .. RATE/2; I/Q: complex, over -RATE/2 .. RATE/2). Audio beyond full\n"
        "scale is clipped. Carrier frequencies must stay inside the band\n"
        "(audio: above 0 and below RATE/2) over the whole frame.\n"
        "\n"
        "Exit status: 0 success; 1 the file cannot be written; 2 bad command\n"
        "line or a callsign that cannot be encoded.\n"
        "\n"
        "Examples:\n"
        "  kavelsim -b opera:K1ABC@2@1500@-20 beacon.wav\n"
        "  kavelsim -m 1 -n 120 -b kvl:K1ABC:JN48@10@1000@-25@1.5 kvl.wav\n"
        "  kavelsim -i -r 100000 -n 600 -b kvs:K1ABC@5@-12345@-20 band_100kHz_iq.wav\n"
        "  kavelsim -W beacon.png -b opera:K1ABC@2@1500@-20 beacon.wav\n"
        "  kavelsim -o cu8 -r 240000 -n 120 -b opera:K1ABC@5@2000@-15 - | kaveld --raw cu8:240000 -f 2000 -\n"
        "  kavelsim -n 75 -s 3 -L -b opera:K1ABC@0~44@1310~1690@-23~-13 -C 1500~1600@-5~10\n"
        "           -K 1400@0 -I 10~35@2 crowded.wav\n"
        "  kavelsim -n 600 -e 10@60 -b opera:K1ABC@5@1500@-27 every_minute.wav\n",
        f);
}

// Whole text as a finite double.
bool parse_double(const char *s, double *v) {
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    double d = strtod(s, &end);
    if (*end || errno == ERANGE || !std::isfinite(d)) return false;
    *v = d;
    return true;
}

// V or LO~HI (LO <= HI, both finite); v becomes LO.
bool parse_span(const char *s, sim_span *span, double *v) {
    char buf[64];
    const char *t = s ? strchr(s, '~') : nullptr;
    if (!t) {
        if (!parse_double(s, v)) return false;
        span->lo = span->hi = *v;
        return true;
    }
    size_t n = (size_t)(t - s);
    if (n >= sizeof buf) return false;
    memcpy(buf, s, n);
    buf[n] = 0;
    double lo, hi;
    if (!parse_double(buf, &lo) || !parse_double(t + 1, &hi) || hi < lo) return false;
    span->lo = lo;
    span->hi = hi;
    *v = lo;
    return true;
}

bool parse_long(const char *s, long *v) {
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    long d = strtol(s, &end, 10);
    if (*end || errno == ERANGE) return false;
    *v = d;
    return true;
}

bool parse_u64(const char *s, uint64_t *v) {
    if (!s || *s < '0' || *s > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long d = strtoull(s, &end, 10);
    if (*end || errno == ERANGE) return false;
    *v = d;
    return true;
}

bool parse_mode(const char *s, double *mode) {
    if ((s[0] == 'O' || s[0] == 'o') && (s[1] == 'P' || s[1] == 'p')) s += 2;
    if (!strcmp(s, "05") || !strcmp(s, "0.5")) {
        *mode = 0.5;
        return true;
    }
    static const char *const NAMES[] = {"1", "2", "4", "8", "16", "32"};
    for (int k = 0; k < 6; k++) {
        if (!strcmp(s, NAMES[k])) {
            *mode = 1 << k;
            return true;
        }
    }
    return false;
}

bool ieq(const char *a, const char *b) {
    for (; *a && *b; a++, b++)
        if ((*a | 0x20) != (*b | 0x20)) return false;
    return !*a && !*b;
}

// Cuts text at sep into at most max pieces (in place); returns the count, or
// max + 1 when there are more.
int split(char *text, char sep, char **pieces, int max) {
    int n = 0;
    for (char *p = text;;) {
        if (n == max) return max + 1;
        pieces[n++] = p;
        char *c = strchr(p, sep);
        if (!c) return n;
        *c = 0;
        p = c + 1;
    }
}

// PROTO:CALL[:LOC]@START@FREQ@SNR[@DRIFT]; the message says what is wrong.
bool parse_beacon(const char *arg, sim_beacon *b, sim_span *span, char *msg, size_t msz) {
    char buf[256];
    if (strlen(arg) >= sizeof buf) {
        snprintf(msg, msz, "-b '%.40s...': too long", arg);
        return false;
    }
    strcpy(buf, arg);
    char *f[6], *id[4];
    int nf = split(buf, '@', f, 5);
    if (nf < 4 || nf > 5) {
        snprintf(msg, msz, "-b '%s': expected PROTO:CALL[:LOC]@START@FREQ@SNR[@DRIFT]", arg);
        return false;
    }
    int ni = split(f[0], ':', id, 3);
    if (ni < 2 || ni > 3) {
        snprintf(msg, msz, "-b '%s': expected PROTO:CALL or kvl:CALL:LOC before the first '@'",
                 arg);
        return false;
    }
    if (ieq(id[0], "opera")) {
        b->proto = PROTO_OPERA;
    } else if (ieq(id[0], "kvs")) {
        b->proto = PROTO_KVS;
    } else if (ieq(id[0], "kvl")) {
        b->proto = PROTO_KVL;
    } else {
        snprintf(msg, msz, "-b '%s': unknown protocol '%s' (opera, kvs, kvl)", arg, id[0]);
        return false;
    }
    if (!*id[1] || strlen(id[1]) >= sizeof b->call) {
        snprintf(msg, msz, "-b '%s': bad callsign '%s'", arg, id[1]);
        return false;
    }
    strcpy(b->call, id[1]);
    if (b->proto == PROTO_KVL) {
        if (ni != 3 || !*id[2] || strlen(id[2]) >= sizeof b->loc) {
            snprintf(msg, msz, "-b '%s': kvl needs a locator of 4 or 6 characters (kvl:CALL:LOC)",
                     arg);
            return false;
        }
        strcpy(b->loc, id[2]);
    } else if (ni == 3) {
        snprintf(msg, msz, "-b '%s': only kvl frames carry a locator", arg);
        return false;
    }
    static const char *const WHAT[] = {"START", "FREQ", "SNR", "DRIFT"};
    double *val[] = {&b->start, &b->freq, &b->snr, &b->drift};
    b->drift = 0;
    span[3] = sim_span{};
    for (int k = 1; k < nf; k++) {
        if (!parse_span(f[k], &span[k - 1], val[k - 1])) {
            snprintf(msg, msz, "-b '%s': %s '%s' is not a number or a range LO~HI", arg,
                     WHAT[k - 1], f[k]);
            return false;
        }
    }
    return true;
}

bool parse_carrier(const char *arg, sim_carrier *c, sim_span *span, char *msg, size_t msz) {
    char buf[128];
    char *f[3];
    if (strlen(arg) >= sizeof buf || split(strcpy(buf, arg), '@', f, 2) != 2 ||
        !parse_span(f[0], &span[0], &c->freq) || !parse_span(f[1], &span[1], &c->snr)) {
        snprintf(msg, msz, "-C '%s': expected FREQ@SNR (numbers or ranges LO~HI)", arg);
        return false;
    }
    return true;
}

// FREQ@SNR[@SECONDS]; SECONDS 0 stands for one chip until the mode is known.
bool parse_keyed(const char *arg, sim_keyed *c, sim_span *span, char *msg, size_t msz) {
    char buf[128];
    char *f[4];
    int n = strlen(arg) < sizeof buf ? split(strcpy(buf, arg), '@', f, 3) : 0;
    c->slot = 0;
    span[2] = sim_span{};
    if (n < 2 || n > 3 || !parse_span(f[0], &span[0], &c->freq) ||
        !parse_span(f[1], &span[1], &c->snr) ||
        (n == 3 && (!parse_span(f[2], &span[2], &c->slot) || span[2].lo <= 0))) {
        snprintf(msg, msz, "-K '%s': expected FREQ@SNR[@SECONDS] (numbers or ranges LO~HI, "
                 "SECONDS above 0)", arg);
        return false;
    }
    return true;
}

// LEVEL@RATE[@MS].
bool parse_bursts(const char *arg, sim_bursts *b, char *msg, size_t msz) {
    char buf[128];
    char *f[4];
    int n = strlen(arg) < sizeof buf ? split(strcpy(buf, arg), '@', f, 3) : 0;
    sim_span lv, ms{1, 20};
    double v;
    bool ok = n >= 2 && n <= 3 && parse_span(f[0], &lv, &v) && parse_double(f[1], &b->rate) &&
              b->rate >= 0 && b->rate <= 1000 && (n < 3 || parse_span(f[2], &ms, &v)) &&
              lv.lo >= -100 && lv.hi <= 100 && ms.lo > 0 && ms.hi <= 10000;
    if (!ok) {
        snprintf(msg, msz, "-I '%s': expected LEVEL@RATE[@MS] (LEVEL -100 .. 100 dB, RATE 0 .. "
                 "1000 per second, MS above 0 up to 10000; LEVEL and MS may be ranges LO~HI)",
                 arg);
        return false;
    }
    b->level_lo = lv.lo;
    b->level_hi = lv.hi;
    b->ms_lo = ms.lo;
    b->ms_hi = ms.hi;
    return true;
}

// Carrier amplitude giving power_lin times the noise power in 2500 Hz, for a
// real (power A^2/2) or complex (power A^2) carrier.
double amplitude_for(double power_lin, const sim_opts &o) {
    double var = NOISE_RMS * NOISE_RMS;
    double n2500 = o.iq ? var * 2500.0 / o.rate : var * 2500.0 / (o.rate / 2.0);
    double p = power_lin * n2500;
    return o.iq ? std::sqrt(p) : std::sqrt(2 * p);
}

// Frequency range that a carrier may occupy.
bool freq_ok(double f, const sim_opts &o) {
    double nyq = o.rate / 2.0;
    return o.iq ? (f > -nyq && f < nyq) : (f > 0 && f < nyq);
}

// Envelope of a frame at t seconds after its start: the chip's level, or the
// raised-cosine ramp from the previous chip's level during the first R s.
double envelope(const sim_beacon &b, double u, double chip, double ramp) {
    if (u < 0) return 0;
    double kf = std::floor(u / chip);
    if (kf > b.nchips) return 0;
    int k = (int)kf;
    int cur = k < b.nchips ? b.chips[k] : 0;
    int prev = k > 0 ? b.chips[k - 1] : 0;
    double v = std::max(0.0, u - kf * chip);  // rounding may put u a hair before the chip
    if (cur == prev || ramp <= 0 || v >= ramp) return cur;
    double r = 0.5 * (1 - std::cos(PI * v / ramp));
    return prev ? 1 - r : r;
}

// Portable Gaussian deviates: polar method on mt19937_64.
struct gauss_gen {
    std::mt19937_64 rng;
    bool have = false;
    double spare = 0;
    explicit gauss_gen(uint64_t seed) : rng(seed) {}
    double uniform() { return (double)(rng() >> 11) * 0x1.0p-53; }
    double next() {
        if (have) {
            have = false;
            return spare;
        }
        for (;;) {
            double u = 2 * uniform() - 1, v = 2 * uniform() - 1, s = u * u + v * v;
            if (s > 0 && s < 1) {
                double m = std::sqrt(-2 * std::log(s) / s);
                spare = v * m;
                have = true;
                return u * m;
            }
        }
    }
};

void put16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
void put32(unsigned char *p, uint32_t v) {
    for (int k = 0; k < 4; k++) p[k] = (unsigned char)(v >> (8 * k));
}
void put64(unsigned char *p, uint64_t v) {
    for (int k = 0; k < 8; k++) p[k] = (unsigned char)(v >> (8 * k));
}

// Sample formats: WAV forms (0 = 16-bit audio or 32-bit float I/Q) and raw ones.
enum out_kind { OUT_WAV, OUT_PCM16, OUT_F32, OUT_F64, OUT_XF32, OUT_CU8, OUT_CS8, OUT_CS16, OUT_CF32, OUT_S16, OUT_RF32 };
struct out_format {
    const char *name;
    int kind;
    bool raw;
    int complex;  // 1: I/Q only, -1: audio only, 0: either
};
const out_format OUT_FORMATS[] = {
    {"wav", OUT_WAV, false, 0},     {"wav16", OUT_PCM16, false, 0}, {"wavf32", OUT_F32, false, 0},
    {"wavf64", OUT_F64, false, 0},  {"wavxf32", OUT_XF32, false, 0}, {"cu8", OUT_CU8, true, 1},
    {"cs8", OUT_CS8, true, 1},      {"cs16", OUT_CS16, true, 1},    {"cf32", OUT_CF32, true, 1},
    {"s16", OUT_S16, true, -1},     {"f32", OUT_RF32, true, -1},
};

// The format's kind with the default resolved: 16-bit audio, 32-bit float I/Q.
int out_kind_of(const sim_opts &o) {
    const int k = OUT_FORMATS[o.out].kind;
    return k == OUT_WAV ? (o.iq ? OUT_F32 : OUT_PCM16) : k;
}

// Bytes of one sample value.
int out_width(int kind) {
    switch (kind) {
    case OUT_CU8:
    case OUT_CS8: return 1;
    case OUT_PCM16:
    case OUT_CS16:
    case OUT_S16: return 2;
    case OUT_F64: return 8;
    default: return 4;
    }
}

// RIFF or RF64 header up to the data chunk's body; returns its length.
size_t make_header(const sim_opts &o, int64_t frames, unsigned char *h) {
    const int kind = out_kind_of(o);
    const bool pcm = kind == OUT_PCM16, ext = kind == OUT_XF32;
    const unsigned ch = o.iq ? 2 : 1, bits = 8 * (unsigned)out_width(kind), align = ch * bits / 8;
    const uint64_t data = (uint64_t)frames * align;
    const uint32_t fmt_size = pcm ? 16 : ext ? 40 : 18;
    size_t n = 12;
    memcpy(h, o.rf64 ? "RF64" : "RIFF", 4);
    memcpy(h + 8, "WAVE", 4);
    size_t ds64_at = 0;
    if (o.rf64) {
        memcpy(h + n, "ds64", 4);
        put32(h + n + 4, 28);
        ds64_at = n + 8;
        memset(h + ds64_at, 0, 28);
        n += 36;
    }
    memcpy(h + n, "fmt ", 4);
    put32(h + n + 4, fmt_size);
    put16(h + n + 8, pcm ? 1 : ext ? 65534 : 3);
    put16(h + n + 10, ch);
    put32(h + n + 12, (uint32_t)o.rate);
    put32(h + n + 16, (uint32_t)(o.rate * align));
    put16(h + n + 20, align);
    put16(h + n + 22, bits);
    if (!pcm) memset(h + n + 24, 0, fmt_size - 16);  // no extension, or the extensible fields
    if (ext) {
        static const unsigned char FLOAT_GUID[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        put16(h + n + 24, 22);    // extension size
        put16(h + n + 26, bits);  // valid bits
        put32(h + n + 28, ch == 2 ? 3u : 4u);  // front left + right, or front centre
        memcpy(h + n + 32, FLOAT_GUID, 16);
    }
    n += 8 + fmt_size;
    const bool unknown = o.stream_sizes;
    if (!pcm) {  // non-PCM data carries its frame count
        memcpy(h + n, "fact", 4);
        put32(h + n + 4, 4);
        put32(h + n + 8, frames > 0xFFFFFFFFLL || o.rf64 || unknown ? 0xFFFFFFFFu : (uint32_t)frames);
        n += 12;
    }
    memcpy(h + n, "data", 4);
    put32(h + n + 4, o.rf64 || unknown ? 0xFFFFFFFFu : (uint32_t)data);
    n += 8;
    const uint64_t riff = n - 8 + data;  // everything after the first 8 bytes
    put32(h + 4, o.rf64 || unknown ? 0xFFFFFFFFu : (uint32_t)riff);
    if (o.rf64) {
        put64(h + ds64_at, unknown ? 0 : riff);
        put64(h + ds64_at + 8, unknown ? 0 : data);
        put64(h + ds64_at + 16, unknown ? 0 : (uint64_t)frames);
        put32(h + ds64_at + 24, 0);  // no size table
    }
    return n;
}

int fail(const char *fmt, const char *a = "", const char *b = "") {
    fputs("kavelsim: ", stderr);
    fprintf(stderr, fmt, a, b);
    fputs("\nRun 'kavelsim -h' for the options.\n", stderr);
    return 2;
}

// Options in any order; an option's argument is the rest of its word or the
// next word. Returns -1 to go on, or the exit status.
int parse_args(int argc, char **argv, sim_opts *o) {
    o->beacons = kv_alloc<sim_beacon>((size_t)argc);
    o->carriers = kv_alloc<sim_carrier>((size_t)argc);
    o->keyed = kv_alloc<sim_keyed>((size_t)argc);
    o->bspan = kv_alloc<sim_span>((size_t)argc * 4);
    o->cspan = kv_alloc<sim_span>((size_t)argc * 2);
    o->kspan = kv_alloc<sim_span>((size_t)argc * 3);
    if (!o->beacons || !o->carriers || !o->keyed || !o->bspan || !o->cspan || !o->kspan)
        return fail("out of memory");
    bool no_more_options = false;
    char msg[512];
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (no_more_options || w[0] != '-' || w[1] == 0) {
            if (o->path) return fail("unexpected extra argument '%s'", w);
            o->path = w;
            continue;
        }
        if (!strcmp(w, "--")) {
            no_more_options = true;
            continue;
        }
        const char letter = w[1];
        if (strchr("i6qphuL", letter)) {
            if (w[2]) return fail("unknown option '%s'", w);
            if (letter == 'h') {
                usage(stdout);
                return 0;
            }
            if (letter == 'i') o->iq = true;
            if (letter == '6') o->rf64 = true;
            if (letter == 'q') o->quiet = true;
            if (letter == 'p') o->print = true;
            if (letter == 'L') o->list = true;
            if (letter == 'u') o->stream_sizes = true;
            continue;
        }
        if (letter == 'o') {
            const char *arg = w[2] ? w + 2 : i + 1 < argc ? argv[++i] : nullptr;
            if (!arg) return fail("option -o requires an argument");
            int found = -1;
            for (size_t k = 0; k < sizeof OUT_FORMATS / sizeof OUT_FORMATS[0]; k++)
                if (!strcmp(arg, OUT_FORMATS[k].name)) found = (int)k;
            if (found < 0)
                return fail("-o '%s': unknown format (wav, wav16, wavf32, wavf64, wavxf32, cu8, cs8, cs16, cf32, s16, f32)",
                            arg);
            o->out = found;
            continue;
        }
        if (!strchr("bCmrnsRWGKIPe", letter)) return fail("unknown option '%s'", w);
        const char *arg = w[2] ? w + 2 : nullptr;
        if (!arg) {
            if (i + 1 >= argc) {
                char opt[3] = {'-', letter, 0};
                return fail("option %s requires an argument", opt);
            }
            arg = argv[++i];
        }
        switch (letter) {
            case 'b':
                if (!parse_beacon(arg, &o->beacons[o->nbeacons], &o->bspan[4 * o->nbeacons], msg,
                                  sizeof msg))
                    return fail("%s", msg);
                o->nbeacons++;
                break;
            case 'C':
                if (!parse_carrier(arg, &o->carriers[o->ncarriers], &o->cspan[2 * o->ncarriers], msg,
                                   sizeof msg))
                    return fail("%s", msg);
                o->ncarriers++;
                break;
            case 'K':
                if (!parse_keyed(arg, &o->keyed[o->nkeyed], &o->kspan[3 * o->nkeyed], msg,
                                 sizeof msg))
                    return fail("%s", msg);
                o->nkeyed++;
                break;
            case 'P': {
                char buf[64];
                const char *at = strchr(arg, '@');
                const size_t n = at ? (size_t)(at - arg) : strlen(arg);
                bool ok = n < sizeof buf;
                if (ok) {
                    memcpy(buf, arg, n);
                    buf[n] = 0;
                    o->spread = 0;
                    ok = parse_double(buf, &o->coherence) && o->coherence >= 0 &&
                         (!at || parse_double(at + 1, &o->spread)) && o->spread >= 0 && o->spread <= 50;
                }
                if (!ok)
                    return fail("-P '%s': expected SECONDS[@SPREAD], SECONDS 0 or more, SPREAD 0 .. 50 Hz",
                                arg);
                break;
            }
            case 'e': {
                char buf[64];
                const char *at = strchr(arg, '@');
                const size_t n = at ? (size_t)(at - arg) : 0;
                bool ok = at && n < sizeof buf;
                if (ok) {
                    memcpy(buf, arg, n);
                    buf[n] = 0;
                    ok = parse_long(buf, &o->repeats) && o->repeats >= 1 && o->repeats <= 1000 &&
                         parse_double(at + 1, &o->period) && o->period > 0 && o->period <= 1e6;
                }
                if (!ok)
                    return fail("-e '%s': expected COUNT@PERIOD, COUNT 1 .. 1000, PERIOD 0 .. 1e6 s",
                                arg);
                break;
            }
            case 'I':
                if (!parse_bursts(arg, &o->bursts, msg, sizeof msg)) return fail("%s", msg);
                break;
            case 'm':
                if (!parse_mode(arg, &o->mode))
                    return fail("-m '%s': unknown mode (05, 1, 2, 4, 8, 16, 32)", arg);
                break;
            case 'r':
                if (!parse_long(arg, &o->rate)) return fail("-r '%s': not an integer rate", arg);
                break;
            case 'n':
                if (!parse_double(arg, &o->seconds) || o->seconds <= 0)
                    return fail("-n '%s': the length must be a positive number of seconds", arg);
                break;
            case 's':
                if (!parse_u64(arg, &o->seed))
                    return fail("-s '%s': the seed must be a non-negative integer", arg);
                break;
            case 'R':
                if (!parse_double(arg, &o->ramp) || o->ramp < 0)
                    return fail("-R '%s': the ramp must be a number of seconds, 0 or more", arg);
                break;
            case 'W':
#ifndef KAVEL_HAVE_CAIRO
                return fail("-W: pictures are not built in (cairo was missing at build time)");
#endif
                o->picture = arg;
                break;
            case 'G':
#ifdef KAVEL_HAVE_CAIRO
                if (kvp_parse_size(arg, &o->pic_w, &o->pic_h) != 0)
                    return fail("-G '%s': expected WxH, 320x200 .. 16384x8192 pixels", arg);
#endif
                break;
        }
    }
    return -1;
}

// Uniform deviates of a 64-bit generator, for placement and bursts.
double uniform01(std::mt19937_64 &g) { return (double)(g() >> 11) * 0x1.0p-53; }

// Draws every value given as a range: the -b, then the -C, then the -K signals,
// each in command-line order, every field drawn (a fixed one from its single value)
// so that a signal's place does not depend on which fields of others are ranged.
void place(sim_opts *o, double chip) {
    std::mt19937_64 g(o->seed ^ 0x6a09e667f3bcc909ULL);
    auto draw = [&](const sim_span &sp) { return sp.lo + (sp.hi - sp.lo) * uniform01(g); };
    for (int k = 0; k < o->nbeacons; k++) {
        sim_beacon &b = o->beacons[k];
        const sim_span *sp = &o->bspan[4 * k];
        b.start = draw(sp[0]);
        b.freq = draw(sp[1]);
        b.snr = draw(sp[2]);
        b.drift = draw(sp[3]);
    }
    for (int k = 0; k < o->ncarriers; k++) {
        o->carriers[k].freq = draw(o->cspan[2 * k]);
        o->carriers[k].snr = draw(o->cspan[2 * k + 1]);
    }
    for (int k = 0; k < o->nkeyed; k++) {
        sim_keyed &c = o->keyed[k];
        const sim_span *sp = &o->kspan[3 * k];
        c.freq = draw(sp[0]);
        c.snr = draw(sp[1]);
        c.slot = sp[2].lo > 0 ? draw(sp[2]) : chip;
        c.offset = uniform01(g) * c.slot;
        c.key = g();
    }
}

// -e: every placed frame followed by its repeats, PERIOD s apart, each a frame of
// its own (its own phase walk under -P). False without memory.
bool repeat_frames(sim_opts *o) {
    if (o->repeats <= 1 || o->nbeacons == 0) return true;
    const size_t n = (size_t)o->nbeacons * (size_t)o->repeats;
    auto all = kv_alloc<sim_beacon>(n);
    if (!all) return false;
    size_t m = 0;
    for (int k = 0; k < o->nbeacons; k++)
        for (long j = 0; j < o->repeats; j++) {
            all[m] = o->beacons[k];
            all[m].start += (double)j * o->period;
            m++;
        }
    o->beacons = std::move(all);
    o->nbeacons = (int)n;
    return true;
}

// The signals as placed, as the options that give them without ranges.
void list_signals(const sim_opts &o) {
    static const char *const NAMES[] = {"", "opera", "kvs", "", "kvl"};
    for (int k = 0; k < o.nbeacons; k++) {
        const sim_beacon &b = o.beacons[k];
        fprintf(stderr, "-b %s:%s%s%s@%.6f@%.6f@%.4f@%.6g\n", NAMES[b.proto], b.call,
                b.proto == PROTO_KVL ? ":" : "", b.proto == PROTO_KVL ? b.loc : "", b.start, b.freq,
                b.snr, b.drift);
    }
    for (int k = 0; k < o.ncarriers; k++)
        fprintf(stderr, "-C %.6f@%.4f\n", o.carriers[k].freq, o.carriers[k].snr);
    for (int k = 0; k < o.nkeyed; k++)
        fprintf(stderr, "-K %.6f@%.4f@%.6g\n", o.keyed[k].freq, o.keyed[k].snr, o.keyed[k].slot);
}

// Checks that need all options, and the chip patterns and levels of the frames.
int prepare(sim_opts *o) {
    char text[64];
    const long lo = 8000, hi = o->iq ? 400000 : 48000;
    if (o->rate < lo || o->rate > hi) {
        snprintf(text, sizeof text, "%ld", o->rate);
        return fail(o->iq ? "-r %s: I/Q rates are 8000 .. 400000 Hz"
                          : "-r %s: audio rates are 8000 .. 48000 Hz (I/Q up to 400000 with -i)",
                    text);
    }
    const double chip = 0.256 * o->mode;
    if (o->ramp > chip) {
        snprintf(text, sizeof text, "%g", o->ramp);
        char c2[32];
        snprintf(c2, sizeof c2, "%g", chip);
        return fail("-R %s: the ramp must not exceed one chip (%s s)", text, c2);
    }
    const out_format &of = OUT_FORMATS[o->out];
    if (of.complex > 0) o->iq = true;
    if (of.complex < 0 && o->iq) return fail("-o %s: real audio samples, not I/Q (leave out -i)", of.name);
    if (of.raw && o->rf64) return fail("-o %s: raw samples have no header (leave out -6)", of.name);
    place(o, chip);
    if (!repeat_frames(o)) return fail("out of memory");
    for (int k = 0; k < o->nkeyed; k++) {
        sim_keyed &c = o->keyed[k];
        if (!freq_ok(c.freq, *o)) {
            snprintf(text, sizeof text, "%g", c.freq);
            return fail(o->iq ? "-K: carrier %s Hz lies outside -RATE/2 .. RATE/2"
                              : "-K: carrier %s Hz lies outside 0 .. RATE/2",
                        text);
        }
        if (c.snr < -200 || c.snr > 200) return fail("-K: SNR must lie within -200 .. 200 dB");
        c.amp = amplitude_for(std::pow(10.0, c.snr / 10), *o);
    }
    if (!o->print) {
        if (!o->path) return fail("missing output file (out.wav)");
        double frames = std::round(o->seconds * (double)o->rate);
        if (!(frames >= 1) || frames > (double)MAX_FRAMES)
            return fail("-n: the recording must hold 1 .. 2147483647 samples per channel");
        const int64_t align = (o->iq ? 2 : 1) * out_width(out_kind_of(*o));
        if (!o->rf64 && !of.raw && !o->stream_sizes && (int64_t)frames * align + 80 > 0xFFFFFFFFLL)
            return fail("the recording exceeds the 4 GiB of a RIFF file: add -6 (RF64)");
    }
    for (int k = 0; k < o->ncarriers; k++) {
        sim_carrier &c = o->carriers[k];
        if (!freq_ok(c.freq, *o)) {
            snprintf(text, sizeof text, "%g", c.freq);
            return fail(o->iq ? "-C: carrier %s Hz lies outside -RATE/2 .. RATE/2"
                              : "-C: carrier %s Hz lies outside 0 .. RATE/2",
                        text);
        }
        if (c.snr < -200 || c.snr > 200) return fail("-C: SNR must lie within -200 .. 200 dB");
        c.amp = amplitude_for(std::pow(10.0, c.snr / 10), *o);
    }
    for (int k = 0; k < o->nbeacons; k++) {
        sim_beacon &b = o->beacons[k];
        int rc;
        if (b.proto == PROTO_OPERA) {
            rc = kvc_encode(b.call, b.chips, nullptr);
            b.nchips = 239;
        } else {
            rc = kv_encode(b.proto == PROTO_KVS ? 0 : 1, b.call, b.loc, b.chips);
            b.nchips = b.proto == PROTO_KVS ? 239 : 321;
        }
        if (rc != 0) {
            if (b.proto == PROTO_KVL && kv_encode(1, b.call, "AA00", b.chips) == 0)
                return fail("-b: locator '%s' cannot be encoded (4 or 6 characters, AA00 .. RR99XX)",
                            b.loc);
            return fail("-b: callsign '%s' cannot be encoded", b.call);
        }
        const double half = 0.5 * b.nchips * chip, dhz = b.drift / 60.0 * half;
        if (!freq_ok(b.freq - dhz, *o) || !freq_ok(b.freq + dhz, *o) || !freq_ok(b.freq, *o)) {
            snprintf(text, sizeof text, "%g", b.freq);
            return fail(o->iq ? "-b: carrier %s Hz leaves -RATE/2 .. RATE/2 during the frame"
                              : "-b: carrier %s Hz leaves 0 .. RATE/2 during the frame",
                        text);
        }
        if (b.snr < -200 || b.snr > 200) return fail("-b: SNR must lie within -200 .. 200 dB");
        if (std::fabs(b.start) > 1e9) return fail("-b: START must lie within +/-1e9 s");
        if (o->repeats > 1 && o->period < b.nchips * chip) {
            snprintf(text, sizeof text, "%g", b.nchips * chip);
            return fail("-e: the period must not be shorter than a frame (%s s)", text);
        }
        int on = 0;
        for (int c = 0; c < b.nchips; c++) on += b.chips[c];
        // Frame-average power = ON power x on / chips.
        b.amp = amplitude_for(std::pow(10.0, b.snr / 10) * b.nchips / on, *o);
        if (!o->print && (b.start + b.nchips * chip <= 0 || b.start >= o->seconds))
            fprintf(stderr, "kavelsim: warning: the %s frame at %g s lies outside the recording\n",
                    b.call, b.start);
    }
    return -1;
}

// State of slot k of a keyed carrier: one bit of a 64-bit mix of its key and k.
int slot_on(const sim_keyed &c, int64_t k) {
    uint64_t z = c.key + (uint64_t)k * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (int)((z ^ (z >> 31)) & 1);
}

// Envelope of a keyed carrier at t s: its slot's state, with a raised-cosine
// ramp over the first R s (at most one slot) where the state changes.
double keyed_envelope(const sim_keyed &c, double t, double ramp) {
    const double u = t - c.offset, kf = std::floor(u / c.slot);
    const int64_t k = (int64_t)kf;
    const int cur = slot_on(c, k), prev = slot_on(c, k - 1);
    const double v = std::max(0.0, u - kf * c.slot), r = std::min(ramp, c.slot);
    if (cur == prev || r <= 0 || v >= r) return cur;
    const double w = 0.5 * (1 - std::cos(PI * v / r));
    return prev ? 1 - w : w;
}

// Impulsive noise generator: burst times, lengths and levels from one generator,
// burst samples from another, both of the seed; continues from block to block.
struct burst_state {
    std::mt19937_64 when;
    gauss_gen noise;
    double next = 0;      // sample index of the next burst start
    int64_t end = 0;      // current burst ends before this sample
    double sd = 0;        // its deviation per component
    burst_state(uint64_t seed) : when(seed ^ 0xbb67ae8584caa73bULL), noise(seed ^ 0x3c6ef372fe94f82bULL) {}
};

double next_gap(burst_state &s, double rate_hz, double fs) {
    return -std::log(1.0 - uniform01(s.when)) / rate_hz * fs;
}

// Adds the bursts to frames first ... first + cnt - 1; sd is the white noise's
// deviation per component.
void add_bursts(const sim_opts &o, burst_state &s, double sd, int64_t first, int64_t cnt,
                double *x, double *y) {
    const sim_bursts &b = o.bursts;
    if (!(b.rate > 0)) return;
    const double fs = (double)o.rate;
    if (first == 0) s.next = next_gap(s, b.rate, fs);
    for (int64_t m = 0; m < cnt; m++) {
        const int64_t n = first + m;
        while ((double)n >= s.next) {
            const double ms = b.ms_lo + (b.ms_hi - b.ms_lo) * uniform01(s.when);
            const double db = b.level_lo + (b.level_hi - b.level_lo) * uniform01(s.when);
            s.end = (int64_t)std::ceil(s.next) + std::max<int64_t>(1, std::llround(ms * 1e-3 * fs));
            s.sd = sd * std::pow(10.0, db / 20);
            s.next += next_gap(s, b.rate, fs);
        }
        if (n < s.end) {
            x[m] += s.sd * s.noise.next();
            if (o.iq) y[m] += s.sd * s.noise.next();
        }
    }
}

// Phase noise and Doppler fading of one frame (-P): a complex gain worked out on a
// grid of `dt` s from the frame start and interpolated linearly between grid points,
// the walk's phase and the fading gain each. Samples arrive in order, block by block.
struct sim_fading {
    static constexpr int NTONES = 32;  // sum of tones for the Doppler fading
    gauss_gen g{0};
    double dt = 0.01, step = 0;    // grid, s; phase step deviation per grid point, rad
    double tone_hz[NTONES] = {}, tone_ph[NTONES] = {};
    int64_t k = -1;                // grid points k and k + 1 are held
    double ph0 = 0, ph1 = 0;       // walk's phase at them
    std::complex<double> d0 = 1, d1 = 1;  // fading gain at them
    bool on = false, fade = false;

    void init(const sim_opts &o, int index) {
        g = gauss_gen(o.seed ^ 0x510e527fade682d1ULL ^ ((uint64_t)(index + 1) * 0x9e3779b97f4a7c15ULL));
        on = o.coherence > 0 || o.spread > 0;
        fade = o.spread > 0;
        if (fade) dt = std::min(dt, 0.05 / o.spread);
        // Wiener phase: E cos(phase(t + tau) - phase(t)) = exp(-tau D / 2) = exp(-tau / Tc).
        step = o.coherence > 0 ? std::sqrt(2 * dt / o.coherence) : 0;
        for (int i = 0; i < NTONES && fade; i++) {
            tone_hz[i] = 0.5 * o.spread * g.next();
            tone_ph[i] = 2 * PI * g.uniform();
        }
    }
    std::complex<double> gain_at(double t) const {
        std::complex<double> s = 0;
        for (int i = 0; i < NTONES; i++) s += std::polar(1.0, 2 * PI * tone_hz[i] * t + tone_ph[i]);
        return s / std::sqrt((double)NTONES);
    }
    // Complex gain at u s after the frame start (u >= 0, not decreasing from call to call).
    std::complex<double> at(double u) {
        const int64_t want = (int64_t)std::floor(u / dt);
        if (k < 0) {
            k = 0;
            ph0 = 0;
            ph1 = step * g.next();
            if (fade) d0 = gain_at(0), d1 = gain_at(dt);
        }
        while (k < want) {
            k++;
            ph0 = ph1;
            ph1 += step * g.next();
            d0 = d1;
            if (fade) d1 = gain_at((double)(k + 1) * dt);
        }
        const double w = std::min(1.0, std::max(0.0, u / dt - (double)k));
        return std::polar(1.0, ph0 + w * (ph1 - ph0)) * (fade ? d0 + w * (d1 - d0) : 1.0);
    }
};

// Adds the frames and steady carriers to frames first ... first + cnt - 1.
void add_signals(const sim_opts &o, sim_fading *fading, int64_t first, int64_t cnt, double *x,
                 double *y) {
    const double fs = (double)o.rate, chip = 0.256 * o.mode;
    for (int k = 0; k < o.nkeyed; k++) {
        const sim_keyed &c = o.keyed[k];
        for (int64_t m = 0; m < cnt; m++) {
            const double t = (double)(first + m) / fs, e = keyed_envelope(c, t, o.ramp);
            if (e == 0) continue;
            const double ph = 2 * PI * c.freq * t;
            x[m] += c.amp * e * std::cos(ph);
            if (o.iq) y[m] += c.amp * e * std::sin(ph);
        }
    }
    for (int k = 0; k < o.ncarriers; k++) {
        const sim_carrier &c = o.carriers[k];
        for (int64_t m = 0; m < cnt; m++) {
            double ph = 2 * PI * c.freq * ((double)(first + m) / fs);
            x[m] += c.amp * std::cos(ph);
            if (o.iq) y[m] += c.amp * std::sin(ph);
        }
    }
    for (int k = 0; k < o.nbeacons; k++) {
        const sim_beacon &b = o.beacons[k];
        const double dur = b.nchips * chip, tc = b.start + 0.5 * dur, rate_hz_s = b.drift / 60.0;
        double t0 = b.start * fs, t1 = (b.start + dur + o.ramp) * fs;  // active samples
        int64_t m0 = (int64_t)std::max(0.0, std::floor(t0) - (double)first);
        double e1 = std::ceil(t1) - (double)first + 1;
        int64_t m1 = e1 < 0 ? 0 : (int64_t)std::min((double)cnt, e1);
        for (int64_t m = m0; m < m1; m++) {
            double t = (double)(first + m) / fs;
            double e = envelope(b, t - b.start, chip, o.ramp);
            if (e == 0) continue;
            double u = t - tc;
            double ph = 2 * PI * (b.freq * u + 0.5 * rate_hz_s * u * u);
            if (fading[k].on) {
                const std::complex<double> z =
                    fading[k].at(std::max(0.0, t - b.start)) * std::polar(1.0, ph);
                x[m] += b.amp * e * z.real();
                if (o.iq) y[m] += b.amp * e * z.imag();
                continue;
            }
            x[m] += b.amp * e * std::cos(ph);
            if (o.iq) y[m] += b.amp * e * std::sin(ph);
        }
    }
}

#ifdef KAVEL_HAVE_CAIRO
// -W: the same waterfall kaveld draws, from the generated samples before they
// are rounded to the file's format, in units of the generated noise, with each
// frame and steady carrier marked as the truth.
// Sub-mode as kaveld shows it: 05, 1, 2, ... 32.
const char *mode_label(double mode) {
    static const char *const LABELS[] = {"1", "2", "4", "8", "16", "32"};
    for (int k = 0; k < 6; k++)
        if (mode == (double)(1 << k)) return LABELS[k];
    return "05";
}

struct sim_picture {
    kvp_canvas cv;
    kvp_chips chips;
    bool on = false;

    // Band shown: the signals' frequencies with 200 Hz (or 8 % of their spread)
    // to spare, else kaveld's default search band.
    static void band(const sim_opts &o, double *lo, double *hi) {
        *lo = 1e300;
        *hi = -1e300;
        const double chip = 0.256 * o.mode;
        for (int k = 0; k < o.nbeacons; k++) {
            const sim_beacon &b = o.beacons[k];
            const double d = std::fabs(b.drift / 60.0 * 0.5 * b.nchips * chip);
            *lo = std::min(*lo, b.freq - d);
            *hi = std::max(*hi, b.freq + d);
        }
        for (int k = 0; k < o.ncarriers; k++) {
            *lo = std::min(*lo, o.carriers[k].freq);
            *hi = std::max(*hi, o.carriers[k].freq);
        }
        for (int k = 0; k < o.nkeyed; k++) {
            *lo = std::min(*lo, o.keyed[k].freq);
            *hi = std::max(*hi, o.keyed[k].freq);
        }
        if (*lo > *hi) *lo = *hi = o.iq ? 0.0 : 1500.0;
        const double nyq = o.rate / 2.0, spare = std::max(200.0, 0.08 * (*hi - *lo));
        *lo = std::max(*lo - spare, o.iq ? -nyq : 0.0);
        *hi = std::min(*hi + spare, nyq);
    }

    int begin(const sim_opts &o, int64_t frames) {
        if (!o.picture) return 0;
        const double chip = 0.256 * o.mode;
        const int L = (int)std::lround(chip * o.rate), over = L <= 512 ? 4 : 2;
        kvp_view v;
        v.width = o.pic_w;
        v.height = o.pic_h;
        v.t1_s = (double)frames / o.rate;
        v.col_s = (double)L / o.rate;
        v.row_hz = (double)o.rate / (L * over);
        band(o, &v.f_lo_hz, &v.f_hi_hz);
        v.freq_axis = o.iq ? KVP_AXIS_OFFSET : KVP_AXIS_AUDIO;
        snprintf(v.title, sizeof v.title, "kavelsim %s: Op%s, %ld Hz, %d frame%s, %d carrier%s",
                 o.path, mode_label(o.mode), o.rate, o.nbeacons, o.nbeacons == 1 ? "" : "s", o.ncarriers,
                 o.ncarriers == 1 ? "" : "s");
        if (v.t1_s < v.col_s) v.t1_s = v.col_s;
        const double var = NOISE_RMS * NOISE_RMS;
        if (kvp_canvas_init(&cv, &v) != 0 || kvp_chips_init(&chips, &cv, o.rate, L, over, o.iq, var) != 0) {
            fprintf(stderr, "kavelsim: cannot make the picture '%s' (size or memory)\n", o.picture);
            return 1;
        }
        on = true;
        return 0;
    }

    void push(const double *x, const double *y, int64_t n) {
        if (on) kvp_chips_push(&chips, x, y, n);
    }

    int finish(const sim_opts &o) {
        if (!on) return 0;
        auto spots = kv_alloc<kvp_spot>((size_t)o.nbeacons + 1);
        auto marks = kv_alloc<kvp_carrier>((size_t)o.ncarriers + 1);
        if (!spots || !marks) return 1;
        const double chip = 0.256 * o.mode;
        char opera[16];
        snprintf(opera, sizeof opera, "OPERA %s", mode_label(o.mode));
        const char *const NAMES[] = {"", opera, "KAVEL S", "", "KAVEL L"};
        for (int k = 0; k < o.nbeacons; k++) {
            const sim_beacon &b = o.beacons[k];
            kvp_spot &s = spots[k];
            s.t0_s = b.start;
            s.t1_s = b.start + b.nchips * chip;
            s.f_hz = b.freq;
            s.drift_hz_s = b.drift / 60.0;
            s.snr_db = b.snr;
            s.truth = 1;
            snprintf(s.call, sizeof s.call, "%s", b.call);
            snprintf(s.locator, sizeof s.locator, "%s", b.loc);
            snprintf(s.proto, sizeof s.proto, "%s", NAMES[b.proto]);
        }
        for (int k = 0; k < o.ncarriers; k++) marks[k].f_hz = o.carriers[k].freq;
        const int rc = kvp_write_png(&cv, spots.get(), o.nbeacons, marks.get(), o.ncarriers, o.picture);
        kvp_shutdown();
        if (rc != 0) {
            fprintf(stderr, "kavelsim: cannot write the picture '%s'\n", o.picture);
            return 1;
        }
        return 0;
    }
};
#else
struct sim_picture {
    int begin(const sim_opts &, int64_t) { return 0; }
    void push(const double *, const double *, int64_t) {}
    int finish(const sim_opts &) { return 0; }
};
#endif

// One sample value in the output format; integers are rounded and clipped at
// full scale (counted). Returns the bytes written.
size_t put_sample(int kind, double v, unsigned char *p, int64_t *clipped) {
    auto to_int = [&](double scaled, double lo, double hi) {
        double s = std::round(scaled);
        if (std::isnan(s)) s = 0;
        if (s > hi || s < lo) {
            ++*clipped;
            s = s > 0 ? hi : lo;
        }
        return (int)s;
    };
    switch (kind) {
    case OUT_CU8: p[0] = (unsigned char)to_int(v * 128.0 + 127.5, 0, 255); return 1;
    case OUT_CS8: p[0] = (unsigned char)(to_int(v * 128.0, -128, 127) & 0xFF); return 1;
    case OUT_PCM16:
    case OUT_CS16:
    case OUT_S16: put16(p, (unsigned)to_int(v * 32768.0, -32768, 32767) & 0xFFFFu); return 2;
    case OUT_F64: {
        uint64_t u;
        memcpy(&u, &v, 8);
        put64(p, u);
        return 8;
    }
    default: {
        const float fv = (float)v;
        uint32_t u;
        memcpy(&u, &fv, 4);
        put32(p, u);
        return 4;
    }
    }
}

int write_file(const sim_opts &o) {
    const int64_t frames = (int64_t)std::round(o.seconds * (double)o.rate);
    auto x = kv_alloc<double>(BLOCK), y = kv_alloc<double>(BLOCK);
    auto bytes = kv_alloc<unsigned char>(BLOCK * 16);
    auto fading = kv_alloc<sim_fading>((size_t)o.nbeacons + 1);
    if (!x || !y || !bytes || !fading) {
        fputs("kavelsim: out of memory\n", stderr);
        return 1;
    }
    sim_picture pic;
    if (pic.begin(o, frames) != 0) return 1;
    const bool to_stdout = !strcmp(o.path, "-");
    FILE *f = to_stdout ? stdout : fopen(o.path, "wb");
    if (!f) {
        fprintf(stderr, "kavelsim: cannot write '%s': %s\n", o.path, strerror(errno));
        return 1;
    }
    const int kind = out_kind_of(o);
    unsigned char h[128];
    const size_t hn = OUT_FORMATS[o.out].raw ? 0 : make_header(o, frames, h);
    bool ok = fwrite(h, 1, hn, f) == hn;
    gauss_gen g(o.seed);
    burst_state bursts(o.seed);
    for (int k = 0; k < o.nbeacons; k++) fading[k].init(o, k);
    const double sd = o.iq ? NOISE_RMS * std::sqrt(0.5) : NOISE_RMS;
    int64_t clipped = 0;
    for (int64_t first = 0; ok && first < frames; first += BLOCK) {
        const int64_t cnt = std::min(BLOCK, frames - first);
        for (int64_t m = 0; m < cnt; m++) {
            x[m] = o.quiet ? 0.0 : sd * g.next();
            y[m] = o.iq && !o.quiet ? sd * g.next() : 0.0;
        }
        add_signals(o, fading.get(), first, cnt, x.get(), y.get());
        add_bursts(o, bursts, sd, first, cnt, x.get(), y.get());
        pic.push(x.get(), y.get(), cnt);
        size_t nb = 0;
        for (int64_t m = 0; m < cnt; m++) {
            nb += put_sample(kind, x[m], bytes.get() + nb, &clipped);
            if (o.iq) nb += put_sample(kind, y[m], bytes.get() + nb, &clipped);
        }
        ok = fwrite(bytes.get(), 1, nb, f) == nb;
    }
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        fprintf(stderr, "kavelsim: cannot write '%s': %s\n", o.path, strerror(errno));
        if (!to_stdout) remove(o.path);
        return 1;
    }
    if (clipped)
        fprintf(stderr, "kavelsim: warning: %lld samples clipped at full scale\n",
                (long long)clipped);
    return pic.finish(o);
}

}  // namespace

int main(int argc, char **argv) {
    sim_opts o;
    int rc = parse_args(argc, argv, &o);
    if (rc >= 0) return rc;
    rc = prepare(&o);
    if (rc >= 0) return rc;
    if (o.list) list_signals(o);
    if (o.print) {
        for (int k = 0; k < o.nbeacons; k++) {
            const sim_beacon &b = o.beacons[k];
            char line[322];
            for (int c = 0; c < b.nchips; c++) line[c] = b.chips[c] ? '1' : '0';
            line[b.nchips] = 0;
            printf("%s\n", line);
        }
        return fflush(stdout) == 0 ? 0 : 1;
    }
    return write_file(o);
}
