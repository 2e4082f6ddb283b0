// kaveld: decodes recordings (SSB audio, or stereo I/Q captures with -i) in
// turn and prints one line per OPERA or KAVEL spot on standard output, as
// plain lines, JSON lines or CSV rows, optionally appended to a log as well.
// Command-line errors exit 2; a run in which no recording yields a spot, or
// whose spots cannot be written, exits 1; unusable built-in LDPC tables exit
// 3. Messages go to standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/kvfeed.h"
#include "cli/kvopts.h"
#include "cli/kvout.h"
#include "cli/kvtime.h"
#include "core/kvkavel.h"
#include "core/kvpipe.h"
#include "input/iqread.h"
#include "input/stream.h"
#include "input/wavread.h"
#ifdef KAVEL_HAVE_CAIRO
#include "cli/kaveld_pic.h"
#endif

// Recording length for the -D description; a header rate of 0 shows 0.0 s
// (the decode then refuses the recording).
static double duration_s(int32_t count, uint32_t rate) {
    return rate > 0 ? static_cast<double>(count) / rate : 0.0;
}

namespace {

constexpr int SPOT_MAX = 64;  // spot capacity handed to every entry point

// Static storage: the known list and the spots are too large for the stack.
kvo_known_list g_known;
kv_spot g_spots[SPOT_MAX];

// What every recording of the run shares: the options, the clock, the log.
struct run_state {
    kvo_run r;
    double clock_utc = NAN;  // the run's clock when -T is not given
    int log_fd = -1;
    bool picture_failed = false;  // a -W picture could not be made or written
};

// Outcome of one recording.
enum { FILE_SPOTS = 0, FILE_NOTHING = 1, FILE_STOP = 2 };

// Messages the readers print while one recording is read. In the machine
// forms they are caught in memory and written again as one object (or
// comment) a line, warnings as warnings; plain runs let them through as they are.
struct reader_messages {
    int saved = -1, mem = -1;
    void begin(kvw_format f) {
        if (f == KVW_PLAIN) return;
        fflush(stderr);
        mem = memfd_create("kaveld-messages", MFD_CLOEXEC);
        if (mem < 0) return;
        saved = dup(2);
        if (saved < 0 || dup2(mem, 2) < 0) {
            if (saved >= 0) close(saved);
            close(mem);
            saved = mem = -1;
        }
    }
    void end(kvw_format f, const char *file) {
        if (mem < 0) return;
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        char buf[4096];
        const ssize_t n = pread(mem, buf, sizeof buf - 1, 0);
        close(mem);
        saved = mem = -1;
        if (n <= 0) return;
        buf[n] = '\0';
        for (char *line = buf; *line;) {
            char *nl = strchr(line, '\n');
            if (nl) *nl = '\0';
            if (*line) kvo_say(stderr, f, strstr(line, ": warning - ") ? "warning" : "error", file, "%s", line);
            if (!nl) break;
            line = nl + 1;
        }
    }
};

// Why a decode of `n` samples at `rate` would be refused, or null: the
// message then names the reason instead of guessing at one.
const char *refusal(const kvo_run &r, long n, uint32_t rate, char *buf, size_t cap) {
    const double chip = 0.256 * r.params.mode;
    if (rate == 0) return "its sample rate is 0 Hz";
    if (rate > static_cast<uint32_t>(INT_MAX)) return "its sample rate is out of range";
    if (static_cast<double>(n) < chip * rate) {
        snprintf(buf, cap, "shorter than one Op%g chip", r.params.mode);
        return buf;
    }
    const bool wide = r.params.tol > 1000.0;
    const double tol = wide ? 20.0 + 0.5 * r.params.spread_hz : r.params.tol;
    const int c = kv_baseband_rate(r.params.mode, tol, r.params.spread_hz);
    if (c <= 0 || static_cast<double>(c) > 4.0 * rate) {
        snprintf(buf, cap, "a search band of +/- %.0f Hz is too wide for its %u Hz sample rate",
                 tol, rate);
        return buf;
    }
    return nullptr;
}

// Decodes the samples along the path the search width asks for, with the
// parameters p (the run's, perhaps with a picture tap); the report counts the
// spots beyond SPOT_MAX that were left out (the weakest).
int decode(const kvo_run &r, const kv_params *p, const double *x, const double *q, int n,
           uint32_t rate, kv_report *report) {
    // An int rate carries every rate a pipeline can use; a larger one is nonsense.
    if (rate > static_cast<uint32_t>(INT_MAX)) return -1;
    const int fs = static_cast<int>(rate);
    if (r.params.tol > 1000.0) {
        // Fewer than one scan frequency: nothing to decode.
        if (r.max_freqs < 1) {
            if (r.params.diagnostics)
                fprintf(stderr, "Scan: -S %d leaves no frequency to decode\n", r.max_freqs);
            return 0;
        }
        return kv_decode_wide(x, q, n, fs, p, r.scan_sigma, r.max_freqs, g_spots, SPOT_MAX,
                              report);
    }
    if (q) return kv_decode_iq(x, q, n, fs, p, g_spots, SPOT_MAX, report);
    return kv_decode_real(x, n, fs, p, g_spots, SPOT_MAX, report);
}

#ifdef KAVEL_HAVE_CAIRO
// UTC seconds of day of a 6-digit HHMMSS text, or -1.
double day_seconds_of(const char *t) {
    for (int i = 0; i < 6; i++)
        if (t[i] < '0' || t[i] > '9') return -1.0;
    const int h = (t[0] - '0') * 10 + t[1] - '0', m = (t[2] - '0') * 10 + t[3] - '0',
              sec = (t[4] - '0') * 10 + t[5] - '0';
    if (h > 23 || m > 59 || sec > 59) return -1.0;
    return h * 3600.0 + m * 60.0 + sec;
}

// Start of a recording for the picture's UTC axis (seconds of day), or -1:
// a -T date, a WSJT-X-style name with --name-time, or a -T HHMMSS time.
double picture_start(const kvo_run &r, const char *path) {
    double t = r.start_utc;
    if (r.name_time) kvtm_from_name(path, &t);
    if (std::isfinite(t)) {
        const double d = std::fmod(t, 86400.0);
        return d < 0 ? d + 86400.0 : d;
    }
    return r.time_given ? day_seconds_of(r.time_text) : -1.0;
}
#endif

// Length of a regular file's recording from its header, s; 0 for a stream
// (standard input, a pipe or device) or a header without a size.
double recording_seconds(const kvo_run &r, const char *path) {
    struct stat sb;
    if (strcmp(path, "-") == 0 || stat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) return 0.0;
    kvin_stream s;
    if (kvin_open(path, r.iq, &r.raw, &s, true) != 0) return 0.0;
    const double seconds = s.rate > 0 && s.total_frames > 0 ? (double)s.total_frames / s.rate : 0.0;
    kvin_close(&s);
    return seconds;
}

#ifdef KAVEL_HAVE_CAIRO
kvdp_state g_pic;

// -W for the recording with this index in the run: FILE for the first, then
// FILE-2.png, FILE-3.png ... Sets the tap into *p; 0, or -1 with the reason.
int pictures_begin(const kvo_run &r, const char *path, int index, double seconds, kv_params *p,
                   char *name, size_t name_size) {
    if (!r.picture) return 0;
    if (index == 0)
        snprintf(name, name_size, "%s", r.picture);
    else
        kvdp_numbered_path(r.picture, "", index + 1, name, name_size);
    kvdp_options o;
    o.path = name;
    o.width = r.pic_width;
    o.height = r.pic_height;
    o.tiles = r.pic_tiles;
    kvdp_run_info info;
    info.file = path;
    info.seconds = seconds;
    info.mode = r.params.mode;
    info.freq = r.params.freq;
    info.tol = r.params.tol;
    info.iq = r.iq;
    info.wide = r.params.tol > 1000.0;
    info.utc_start_s = picture_start(r, path);
    info.rf_hz = r.dial_hz;
    g_pic = kvdp_state{};
    if (kvdp_begin(&g_pic, &o, &info) != 0) return -1;
    p->tap = &g_pic.tap;
    return 0;
}

// Writes the picture(s) of the recording; 0, or -1 after the message.
int pictures_finish(run_state &st, const char *path, const kv_spot *spots, int n) {
    if (!st.r.picture) return 0;
    char why[4200];
    if (kvdp_finish(&g_pic, spots, n, why, sizeof why) == 0) return 0;
    kvo_say(stderr, st.r.format, "error", path, "kaveld: %s", why);
    st.picture_failed = true;
    return -1;
}

// Releases the drawing library's font caches when the run ends.
struct pictures_guard {
    bool used = false;
    ~pictures_guard() {
        if (used) kvp_shutdown();
    }
};
#else
struct pictures_guard {
    bool used = false;
};
int pictures_begin(const kvo_run &, const char *, int, double, kv_params *, char *, size_t) {
    return 0;
}
int pictures_finish(run_state &, const char *, const kv_spot *, int) { return 0; }
#endif

// Writes one spot to standard output and the log; a stream's spots carry its
// start (start_utc, else NAN). 0, or -1 after the message of a write error.
int write_spot(run_state &st, const char *path, kv_spot s, double start_utc) {
    const kvo_run &r = st.r;
    kvw_context ctx;
    ctx.file = path;
    ctx.time_text = r.time_text;
    ctx.clock_utc = st.clock_utc;
    ctx.start_utc = r.start_utc;
    ctx.rf_hz = r.dial_hz;
    ctx.mode = r.params.mode;
    ctx.iq = r.iq;
    double t;
    if (r.name_time) {
        if (kvtm_from_name(path, &t))
            ctx.start_utc = t;
        else
            kvo_say(stderr, r.format, "warning", path,
                    "kaveld: no date and time in the name of '%s' (YYMMDD_HHMMSS)", path);
    }
    if (std::isfinite(start_utc)) ctx.start_utc = start_utc;
    s.call[sizeof s.call - 1] = '\0';
    s.locator[sizeof s.locator - 1] = '\0';
    kvw_text line;
    kvw_spot(r.format, s, ctx, &line);
    fwrite(line.str(), 1, line.len, stdout);
    if (st.log_fd >= 0) {
        kvw_clear(&line);
        kvw_log(s, ctx, &line);
        if (kvw_write_line(st.log_fd, line) != 0) {
            kvo_say(stderr, r.format, "error", path, "kaveld: cannot append to '%s': %s",
                    r.log_path, strerror(errno));
            return -1;
        }
    }
    return 0;
}

int flush_spots(const kvo_run &r, const char *path) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        kvo_say(stderr, r.format, "error", path, "kaveld: cannot write spots: %s",
                strerror(errno ? errno : EIO));
        return -1;
    }
    return 0;
}

// Writes the spots of one recording to standard output and the log.
// Returns FILE_SPOTS, or FILE_STOP after the message of a write error.
int write_spots(run_state &st, const char *path, int n) {
    for (int i = 0; i < n; i++)
        if (write_spot(st, path, g_spots[i], NAN) != 0) return FILE_STOP;
    return flush_spots(st.r, path) == 0 ? FILE_SPOTS : FILE_STOP;
}

// The block path's writer: each spot flushed as it comes.
struct stream_sink {
    run_state *st;
    const char *path;
    bool drawn;  // the spots also go to the picture
};
int write_streamed(const kv_spot &s, double start_utc, void *user) {
    stream_sink *k = static_cast<stream_sink *>(user);
#ifdef KAVEL_HAVE_CAIRO
    if (k->drawn) kvdp_keep_spot(&g_pic, s);
#endif
    if (write_spot(*k->st, k->path, s, start_utc) != 0) return -1;
    return flush_spots(k->st->r, k->path);
}

// Reads, decodes and reports one recording. Returns FILE_SPOTS, FILE_NOTHING
// (unreadable, refused or no spot: after its message) or FILE_STOP with the
// run's exit status in *status.
int run_file(run_state &st, const char *path, int index, int *status) {
    const kvo_run &r = st.r;
    const kvw_format f = r.format;
    if (kvf_wants_blocks(r, path)) {
        stream_sink sink{&st, path, false};
        char picture[4200] = "";
        if (r.picture) {
            // The picture spans the recording: its length must be known up front.
            const double seconds = recording_seconds(r, path);
            kv_params p = r.params;
            if (!(seconds > 0.0)) {
                kvo_say(stderr, f, "error", path,
                        "kaveld: no picture of '%s': its length is not known in advance", path);
                st.picture_failed = true;
            } else if (pictures_begin(r, path, index, seconds, &p, picture, sizeof picture) != 0) {
                kvo_say(stderr, f, "error", path, "kaveld: out of memory for the picture '%s'",
                        picture);
                st.picture_failed = true;
            } else {
                sink.drawn = true;
                st.r.params.tap = p.tap;  // the block decoder copies the run's parameters
            }
        }
        const int rc = kvf_run(r, path, write_streamed, &sink, status);
        st.r.params.tap = nullptr;
        if (sink.drawn && rc != KVF_STOP) pictures_finish(st, path, nullptr, 0);
        return rc == KVF_SPOTS ? FILE_SPOTS : rc == KVF_NOTHING ? FILE_NOTHING : FILE_STOP;
    }
    wav_data wav;
    iq_data iq;
    reader_messages msgs;
    if (r.iq) {
        msgs.begin(f);
        const int rc = iq_read(path, &iq);
        msgs.end(f, path);
        if (rc != 0) {
            kvo_say(stderr, f, "error", path, "kaveld: failed to read '%s' as I/Q", path);
            return FILE_NOTHING;
        }
        if (r.params.diagnostics)
            fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %ld samples = %.1f s)\n", path,
                    static_cast<int>(iq.sample_rate), iq.bits, static_cast<long>(iq.count),
                    duration_s(iq.count, iq.sample_rate));
    } else {
        msgs.begin(f);
        const int rc = wav_read(path, &wav);
        msgs.end(f, path);
        if (rc != 0) {
            kvo_say(stderr, f, "error", path, "kaveld: failed to read '%s'", path);
            return FILE_NOTHING;
        }
        if (r.params.diagnostics)
            fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n",
                    path, static_cast<int>(wav.sample_rate), wav.channels, wav.bits,
                    static_cast<long>(wav.count), duration_s(wav.count, wav.sample_rate));
    }

    // One warning for the samples the reader had to zero.
    const long long nonfinite = r.iq ? iq.nonfinite : wav.nonfinite;
    if (nonfinite > 0)
        kvo_say(stderr, f, "warning", path,
                "kaveld: warning - %lld non-finite sample value(s) (NaN or infinite) read as 0",
                nonfinite);

    // The KAVEL passes cannot run without their LDPC codes.
    if ((r.params.protocols & (KV_PROTO_KAVEL_S | KV_PROTO_KAVEL_L)) &&
        (!kv_code(0) || !kv_code(1))) {
        kvo_say(stderr, f, "error", nullptr, "kavel: invalid LDPC tables");
        *status = 3;
        return FILE_STOP;
    }

    const long count = r.iq ? iq.count : wav.count;
    const uint32_t rate = r.iq ? iq.sample_rate : wav.sample_rate;
    char why_buf[160];
    const char *why = refusal(r, count, rate, why_buf, sizeof why_buf);
    int n = -1;
    kv_report report;
    kv_params p = r.params;
    char picture[4200] = "";
    bool drawn = false;
    if (!why) {
        if (pictures_begin(r, path, index, rate > 0 ? (double)count / rate : 0.0, &p, picture,
                           sizeof picture) != 0) {
            kvo_say(stderr, f, "error", path, "kaveld: out of memory for the picture '%s'",
                    picture);
            st.picture_failed = true;
        } else {
            drawn = r.picture != nullptr;
        }
        if (r.iq)
            n = decode(r, &p, iq.i_samples.get(), iq.q_samples.get(), iq.count, iq.sample_rate,
                       &report);
        else
            n = decode(r, &p, wav.samples.get(), nullptr, wav.count, wav.sample_rate, &report);
    }
    const int dropped = report.dropped;
    iq_free(&iq);
    wav_free(&wav);
    if (drawn && n >= 0) pictures_finish(st, path, g_spots, n < SPOT_MAX ? n : SPOT_MAX);

    if (n == KV_ERR_SHORT && r.params.diagnostics)
        fprintf(stderr, "kaveld: recording too short or invalid for Op%g\n", r.params.mode);
    if (n < 0) {
        if (!why && n == KV_ERR_SHORT) {
            snprintf(why_buf, sizeof why_buf, "too short or invalid for Op%g", r.params.mode);
            why = why_buf;
        }
        kvo_say(stderr, f, "error", path, "kaveld: '%s' could not be processed (%s)", path,
                why ? why : "out of memory");
        return FILE_NOTHING;
    }
    if (n == 0) {
        if (!r.quiet)
            kvo_say(stderr, f, "error", path,
                    "kaveld: no OPERA/KAVEL spot found (Op%g, carrier %.0f +/- %.0f Hz)",
                    r.params.mode, r.params.freq, r.params.tol);
        return FILE_NOTHING;
    }
    if (n > SPOT_MAX) n = SPOT_MAX;
    if (dropped > 0) {
        if (r.params.diagnostics)
            fprintf(stderr, "Spot limit: %d found, %d kept, the %d weakest dropped\n",
                    n + dropped, n, dropped);
        kvo_say(stderr, f, "warning", path, "kaveld: more than %d spots; the weakest were dropped",
                SPOT_MAX);
    }
    if (write_spots(st, path, n) == FILE_STOP) {
        *status = 1;
        return FILE_STOP;
    }
    return FILE_SPOTS;
}

struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

// A decode allocates and frees arrays of megabytes stage by stage. By default the
// allocator maps each such array afresh and returns it on free, so every stage
// page-faults its arrays in again (about a fifth of a short decode). Arrays up to
// the largest threshold the allocator takes are served from its heap instead, and
// freed memory at the heap's top is kept for the next stage up to a bound; larger
// arrays (long recordings, wideband blocks) are still mapped and returned.
// The heap is then grown once by a pad that huge pages may back, so that a
// stage's first touch of its arrays costs a fault per 2 MiB rather than per 4 KiB
// (memory untouched stays unbacked; the pad is address space, not resident).
void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#ifdef MADV_HUGEPAGE
    constexpr size_t pad = (size_t)96 << 20, huge = (size_t)2 << 20;
    mallopt(M_TOP_PAD, (int)pad);
    const uintptr_t before = (uintptr_t)sbrk(0);
    void *grow = malloc(huge);
    if (grow) {
        // Only what the heap has just grown by (nothing when it could not grow).
        const uintptr_t after = (uintptr_t)sbrk(0);
        const uintptr_t lo = (before + huge - 1) & ~(uintptr_t)(huge - 1);
        const uintptr_t hi = after & ~(uintptr_t)(huge - 1);
        if (before != (uintptr_t)-1 && after > before && hi > lo)
            madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
        free(grow);
    }
    mallopt(M_TOP_PAD, 128 << 10);
#endif
}

}  // namespace

int main(int argc, char **argv) {
    keep_freed_memory();
    run_state st;
    kvo_run &r = st.r;
    const int parsed = kvo_parse(argc, argv, &r, &g_known, stdout, stderr);
    if (parsed != KVO_GO_ON) return parsed;

    // The run's clock, read once before the first recording.
    if (!r.time_given) {
        const time_t now = time(nullptr);
        st.clock_utc = now == static_cast<time_t>(-1) ? 0.0 : static_cast<double>(now);
        kvtm_hhmmss(st.clock_utc, r.time_text);
    }

    fd_guard log;
    if (r.log_path) {
        log.fd = open(r.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (log.fd < 0) {
            kvo_say(stderr, r.format, "error", nullptr, "kaveld: cannot open log '%s': %s",
                    r.log_path, strerror(errno));
            return 1;
        }
        st.log_fd = log.fd;
    }
    if (r.format == KVW_CSV) {
        kvw_text header;
        kvw_csv_header(&header);
        fwrite(header.str(), 1, header.len, stdout);
    }

    pictures_guard pictures;
    pictures.used = r.picture != nullptr;
    bool any = false;
    for (int i = 0; i < r.file_count; i++) {
        int status = 1;
        const int rc = run_file(st, r.files[i], i, &status);
        if (rc == FILE_STOP) return status;
        any = any || rc == FILE_SPOTS;
    }
    // The CSV header (or nothing) may still sit in the buffer.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        kvo_say(stderr, r.format, "error", nullptr, "kaveld: cannot write spots: %s",
                strerror(errno ? errno : EIO));
        return 1;
    }
    // A picture asked for and not written fails the run, spots or not.
    return any && !st.picture_failed ? 0 : 1;
}
