// kaveld's block path: stream in, block decoder, spot lines out.
#include "cli/kvfeed.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/kvout.h"
#include "core/kvkavel.h"
#include "core/kvblock.h"
#include "core/kvmem.h"

namespace {

constexpr long KVF_PIECE = 65536;   // frames read at a time
constexpr int KVF_STALL_MS = 1000;  // a pause this long makes even a fast stream decode

double monotonic_s() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

// SIGINT and SIGTERM interrupt a waiting read instead of ending the process.
void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

kvb_config block_config(const kvo_run &r, uint32_t rate) {
    kvb_config c;
    c.params = r.params;
    c.rate = rate > (uint32_t)INT_MAX ? 0 : (int)rate;
    c.iq = r.iq ? 1 : 0;
    c.wide = r.params.tol > 1000.0 ? 1 : 0;
    c.scan_sigma = r.scan_sigma;
    c.max_freqs = r.max_freqs;
    c.block_s = r.block_s;
    return c;
}

// Seconds of the day given by a -T text of six digits, or -1.
long time_of_day(const char *t) {
    for (int i = 0; i < 6; i++)
        if (!isdigit((unsigned char)t[i])) return -1;
    const long h = (t[0] - '0') * 10 + (t[1] - '0'), m = (t[2] - '0') * 10 + (t[3] - '0');
    const long s = (t[4] - '0') * 10 + (t[5] - '0');
    return h * 3600 + m * 60 + s;
}

struct feed {
    kvf_writer write = nullptr;
    void *user = nullptr;
    double start_utc = NAN;  // a stream's start: spot time = start + dt
    bool diagnostics = false;
    bool stop = false;       // the writer failed
    long spots = 0;
};

void take_spot(const kv_spot *spot, void *user) {
    feed *f = static_cast<feed *>(user);
    if (f->stop) return;
    if (f->diagnostics)
        fprintf(stderr, "Reported %.7s: t=%.3f s f=%.2f Hz SNR %.2f dB\n", spot->call, spot->dt, spot->df, spot->snr);
    if (f->write(*spot, f->start_utc, f->user) != 0) {
        f->stop = true;
        g_stop = 1;
        return;
    }
    f->spots++;
}

void describe(const kvo_run &r, const char *path, const kvin_stream &s) {
    if (s.seekable && s.total_frames >= 0) {
        const double dur = s.rate > 0 ? (double)s.total_frames / s.rate : 0.0;
        if (r.iq)
            fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %lld samples = %.1f s)\n", path, (int)s.rate, s.bits,
                    (long long)s.total_frames, dur);
        else
            fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %lld samples = %.1f s)\n", path, (int)s.rate,
                    s.channels, s.bits, (long long)s.total_frames, dur);
        return;
    }
    fprintf(stderr, "Stream: %s (%d Hz, %s, %d channel(s), %d-bit%s)\n", path, (int)s.rate, r.iq ? "I/Q" : "audio",
            s.channels, s.bits, s.is_float ? " float" : "");
}

// The stream reader's lines in the run's output form (as the whole-record
// path shows its readers' lines); warnings as warnings.
struct reader_sink {
    kvw_format form;
    const char *path;
    static void say(void *ctx, const char *line) {
        const reader_sink *r = static_cast<const reader_sink *>(ctx);
        const bool warning = strstr(line, ": warning - ") != nullptr;
        kvo_say(stderr, r->form, warning ? "warning" : "error", r->path, "%s", line);
    }
};

}  // namespace

bool kvf_wants_blocks(const kvo_run &r, const char *path) {
    if (strcmp(path, "-") == 0 || r.raw.kind != KVIN_RIFF) return true;
    struct stat st;
    if (stat(path, &st) != 0) return false;  // the reader says why
    if (!S_ISREG(st.st_mode)) return !S_ISDIR(st.st_mode);
    kvin_stream s;
    if (kvin_open(path, r.iq, nullptr, &s, true) != 0 || s.rate == 0 || s.total_frames < 0) return false;
    const kvb_config c = block_config(r, s.rate);
    const long whole = kvb_whole_samples(&c);
    return whole > 0 && s.total_frames > whole;
}

int kvf_run(const kvo_run &r, const char *path, kvf_writer write, void *user, int *status) {
    const kvw_format form = r.format;
    kvin_stream s;
    const bool stream_in = strcmp(path, "-") == 0;
    struct stat st;
    const bool continuous = stream_in || (stat(path, &st) == 0 && !S_ISREG(st.st_mode));
    if (continuous) catch_stop_signals();
    reader_sink sink{form, path};
    if (kvin_open(path, r.iq, &r.raw, &s, false, &reader_sink::say, &sink) != 0) {
        kvo_say(stderr, form, "error", path, "kaveld: failed to read '%s'%s", path, r.iq ? " as I/Q" : "");
        return KVF_NOTHING;
    }
    const double opened = (double)time(nullptr);
    if (s.rate == 0 || s.rate > (uint32_t)INT_MAX) {
        kvo_say(stderr, form, "error", path, "kaveld: '%s' declares a sample rate of %u Hz, which cannot be decoded",
                path, (unsigned)s.rate);
        return KVF_NOTHING;
    }
    if (r.params.diagnostics) describe(r, path, s);
    if ((r.params.protocols & (KV_PROTO_KAVEL_S | KV_PROTO_KAVEL_L)) && (!kv_code(0) || !kv_code(1))) {
        kvo_say(stderr, form, "error", nullptr, "kavel: invalid LDPC tables");
        *status = 3;
        return KVF_STOP;
    }
    if (r.params.tol > 1000.0 && r.max_freqs < 1) {
        if (r.params.diagnostics) fprintf(stderr, "Scan: -S %d leaves no frequency to decode\n", r.max_freqs);
        if (!r.quiet)
            kvo_say(stderr, form, "error", path, "kaveld: no OPERA/KAVEL spot found (Op%g, carrier %.0f +/- %.0f Hz)",
                    r.params.mode, r.params.freq, r.params.tol);
        return KVF_NOTHING;
    }
    const kvb_config cfg = block_config(r, s.rate);
    kvb_decoder dec;
    auto x = kv_alloc<double>(KVF_PIECE), q = kv_alloc<double>(KVF_PIECE);
    if (kvb_init(&dec, &cfg) != 0 || !x || !q) {
        kvo_say(stderr, form, "error", path, "kaveld: '%s' could not be processed (out of memory for a block of %ld samples)",
                path, kvb_block_samples(&cfg));
        return KVF_NOTHING;
    }

    feed f;
    f.write = write;
    f.user = user;
    f.diagnostics = r.params.diagnostics != 0;
    if (continuous) {
        // A -T date names the stream's start; -T HHMMSS its time today (UTC);
        // other -T texts are shown as given; without -T the wall clock.
        const long tod = r.time_given ? time_of_day(r.time_text) : -1;
        if (std::isfinite(r.start_utc))
            f.start_utc = r.start_utc;
        else if (tod >= 0)
            f.start_utc = std::floor(opened / 86400.0) * 86400.0 + (double)tod;
        else if (!r.time_given)
            f.start_utc = opened;
    }

    // A live stream (an SDR, a sound card) brings its samples at about their
    // rate: decode whenever it pauses. A faster one (a file, a generator) is
    // decoded in whole blocks, unless it stops for a while.
    const double t0 = monotonic_s();
    bool read_failed = false;
    while (!g_stop) {
        if (continuous && kvin_idle(&s)) {
            const double due = (monotonic_s() - t0 + 1.0) * 1.5 * s.rate;
            if ((double)s.frames <= due || !kvin_wait(&s, KVF_STALL_MS)) kvb_idle(&dec, take_spot, &f);
        }
        const long n = kvin_read(&s, x.get(), q.get(), KVF_PIECE);
        if (n > 0) {
            kvb_push(&dec, x.get(), q.get(), n, take_spot, &f);
            continue;
        }
        if (n == KVIN_INTERRUPTED) continue;
        read_failed = n == KVIN_FAILED;
        break;
    }
    if (!f.stop) kvb_finish(&dec, take_spot, &f);
    if (f.stop) {
        *status = 1;
        return KVF_STOP;
    }
    if (s.nonfinite > 0)
        kvo_say(stderr, form, "warning", path, "kaveld: warning - %lld non-finite sample value(s) (NaN or infinite) read as 0",
                (long long)s.nonfinite);
    if (read_failed) {
        kvo_say(stderr, form, "error", path, "kaveld: failed to read '%s'%s", path, r.iq ? " as I/Q" : "");
        return f.spots > 0 ? KVF_SPOTS : KVF_NOTHING;
    }
    if (f.spots > 0) return KVF_SPOTS;
    if (dec.blocks == 0 || dec.failed == dec.blocks) {
        kvo_say(stderr, form, "error", path, "kaveld: '%s' could not be processed (shorter than one Op%g chip, or out of memory)",
                path, r.params.mode);
        return KVF_NOTHING;
    }
    if (!r.quiet)
        kvo_say(stderr, form, "error", path, "kaveld: no OPERA/KAVEL spot found (Op%g, carrier %.0f +/- %.0f Hz)",
                r.params.mode, r.params.freq, r.params.tol);
    return KVF_NOTHING;
}
