// kavelstation: an unattended receiving and beacon station. It captures a
// sound card (or reads a raw sample stream on standard input) into the
// library's capture ring, decodes every configured protocol and sub-mode on
// a fixed cycle and keeps the spots in an SQLite database, one transaction
// per cycle; it transmits the beacon schedule of its configuration, keying
// the transmitter only while a frame plays. One log line per event on
// standard error. SIGTERM/SIGINT stop it cleanly, SIGHUP rereads the
// configuration. `kavelstation spots` queries the database.
//
// Exit statuses: 0 clean stop (or end of the input stream), 1 run-time
// failure, 2 bad command line or configuration.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "input/stream.h"
#include "kavel.h"
#include "station/kvbeacon.h"
#include "station/kvconf.h"
#include "station/kvdb.h"
#include "station/kvext.h"
#include "station/kvlog.h"
#include "station/kvrx.h"
#include "station/kvsched.h"
#include "station/kvspots.h"

#ifndef KAVEL_VERSION
// Fallback for a build that does not pass its own version; --help and --version print it.
#define KAVEL_VERSION "0"
#endif

namespace {

// The handlers only set these flags, since little else may be done inside a signal handler. The
// two loops test them between steps and do the real work there, so a stop or a reload never cuts
// into a running cycle.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
kvbeacon *g_beacon = nullptr;  // for the fault handler

void on_stop(int) { g_stop = 1; }
void on_hup(int) { g_reload = 1; }

// A fault (or abort): unkey first, then die as the signal would have it.
void on_fault(int sig) {
    // The pointer is null unless the configuration has beacons, and again once the beacon has been
    // stopped, so a fault outside that span goes straight to the default action.
    if (g_beacon) kvbeacon_emergency_off(g_beacon);
    // With the default action restored, raise() leaves the signal pending, because a signal is
    // blocked while its own handler runs. It takes effect when the handler returns, so the parent
    // still sees the true cause of death and a core dump stays possible.
    signal(sig, SIG_DFL);
    raise(sig);
}

void catch_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking read of the stream returns on a signal.
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_fault;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing
    // the process. Only the station does this; `spots` and `devices` keep the action they
    // inherited.
    signal(SIGPIPE, SIG_IGN);
}

void usage(FILE *f) {
    std::fprintf(f,
                 "kavelstation %s - receiving and beacon station with a spot database\n"
                 "\n"
                 "Usage: kavelstation [-c FILE] [--check]\n"
                 "       kavelstation spots [-c FILE | -d DATABASE] [--from TIME] [--to TIME]\n"
                 "                          [--call CALL] [--protocol PROTO] [--limit N]\n"
                 "                          [--format plain|json|csv]\n"
                 "       kavelstation devices\n"
                 "       kavelstation --help | --version\n"
                 "\n"
                 "  -c FILE        Configuration file (default /etc/kavelstation.conf)\n"
                 "  --check        Check the configuration and the devices it names, then exit\n"
                 "  -d DATABASE    Spot database to query (default: the configuration's)\n"
                 "  --from TIME    Spots whose frame started at or after TIME (UTC:\n"
                 "                 2026-12-21T00:00:00Z, 2026-12-21, or seconds since 1970)\n"
                 "  --to TIME      ... and before TIME\n"
                 "  --call CALL    Only this callsign\n"
                 "  --protocol P   Only this protocol: opera, kavel-s, kavel-l\n"
                 "  --limit N      The newest N spots (newest first); default all, oldest first\n"
                 "  --format F     plain (default), json (one object a line) or csv\n"
                 "\n"
                 "The station runs until SIGTERM or SIGINT (or the end of a stream input);\n"
                 "SIGHUP rereads the configuration. Exit status 0 clean stop, 1 run-time\n"
                 "failure, 2 bad command line or configuration.\n",
                 KAVEL_VERSION);
}

// `fmt` is used as a format and must hold exactly one %s, which takes `arg`. The result is the
// exit status for a bad command line, so callers can return it directly.
int bad_usage(const char *fmt, const char *arg) {
    std::fprintf(stderr, "kavelstation: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry 'kavelstation --help' for more information.\n");
    return 2;
}

// Reads and checks a configuration: the file, then the keys of the
// sections kept for the web page and reporting. Prints each fault.
bool load_config(const char *path, kvconf *c, bool at_start) {
    std::vector<std::string> errors;
    // The second check reads the parsed values, so it runs only when the file itself was read
    // without fault. Both add to the same list, and one entry in it is enough to refuse the
    // configuration.
    if (kvconf_read(path, kvext_sections(), c, &errors) == 0) kvext_check(*c, &errors);
    for (const std::string &e : errors) {
        if (at_start) std::fprintf(stderr, "kavelstation: %s\n", e.c_str());
        else kvlog("config: %s", e.c_str());
    }
    return errors.empty();
}

// The sound system is started once, with standard error silenced: its
// probing of absent sound cards would write lines of its own into the log.
void start_sound_system() {
    static bool done = false;
    // The flag is set before the work, so later calls cost nothing and standard error is
    // redirected at most once. A station fed by a stream and without beacons never gets here.
    if (done) return;
    done = true;
    // Text already buffered must go out while descriptor 2 still points to the real log.
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Both descriptors are needed: without the saved copy standard error could not be restored. If
    // either is missing, the probing simply runs unsilenced.
    if (saved >= 0 && null >= 0) dup2(null, 2);
    kvl_audio_device_count();
    if (saved >= 0 && null >= 0) dup2(saved, 2);
    if (null >= 0) close(null);
    if (saved >= 0) close(saved);
}

// Device number of a configured device text ("default", a number or part of
// a name) with input (`input`) or output channels; -3 when there is none.
int find_device(const std::string &text, bool input) {
    start_sound_system();
    // The default device is passed on as the library's own constant, without checking here that
    // one exists.
    if (text == "default") return KVL_AUDIO_DEFAULT;
    const int count = kvl_audio_device_count();
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    // The text counts as a number only if all of it parses: "2" does, while "2i2" stops at the "i"
    // and is taken as part of a name. A value too large for a long sets errno and is treated as a
    // name too.
    const bool number = !errno && end != text.c_str() && !*end;
    for (int i = 0; i < count; i++) {
        kvl_audio_device d;
        if (kvl_audio_device_info(i, &d) != 0) continue;
        const int ch = input ? d.max_input_channels : d.max_output_channels;
        // Devices without channels in the wanted direction are passed over, so a number that names
        // an output-only card is not found when an input is asked for.
        if (ch <= 0) continue;
        // A number must equal the device's index and is not searched for in names. A name matches
        // case-sensitively anywhere in the device name, and the lowest index wins when several
        // match.
        if (number ? n == i : std::strstr(d.name, text.c_str()) != nullptr) return i;
    }
    return -3;
}

int list_devices() {
    start_sound_system();
    const int n = kvl_audio_device_count();
    if (n <= 0) {
        std::fprintf(stderr, "kavelstation: no sound devices\n");
        return 1;
    }
    std::printf("  # %-40s %-28s  in out  rate\n", "device", "host API");
    for (int i = 0; i < n; i++) {
        kvl_audio_device d;
        if (kvl_audio_device_info(i, &d) != 0) continue;
        // The number in the first column is the index that find_device() accepts in the
        // configuration. The precisions cut long names so that the columns stay aligned.
        std::printf("%3d %-40.40s %-28.28s %3d %3d %6.0f%s%s\n", i, d.name, d.host_api,
                    d.max_input_channels, d.max_output_channels, d.default_sample_rate,
                    d.is_default_input ? " default-in" : "", d.is_default_output ? " default-out" : "");
    }
    return 0;
}

int run_spots(int argc, char **argv) {
    std::string conf = "/etc/kavelstation.conf", dbpath;
    bool conf_given = false;
    kvdb_query q;
    int format = KVSPOTS_PLAIN;
    // argv[1] is the word "spots" itself, so the options start at 2.
    for (int i = 2; i < argc; i++) {
        const std::string w = argv[i];
        if (w == "-h" || w == "--help") {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) return bad_usage("option '%s' requires an argument", argv[i]);
        // This moves `i` on to the value. From here argv[i] is the value and `w` the option, which
        // is why the messages about bad values pass argv[i] and the one about an unknown option
        // passes `w`.
        const std::string v = argv[++i];
        if (w == "-c") {
            conf = v;
            conf_given = true;
        } else if (w == "-d") {
            dbpath = v;
        } else if (w == "--from" || w == "--to") {
            double t;
            if (!kvspots_parse_time(v, &t)) return bad_usage("bad time '%s'", argv[i]);
            (w == "--from" ? q.from_utc : q.to_utc) = t;
        } else if (w == "--call") {
            q.callsign = v;
            // The cast matters: toupper() is undefined for negative values, which a plain char can
            // hold for bytes above 127.
            for (char &ch : q.callsign) ch = (char)std::toupper((unsigned char)ch);
        } else if (w == "--protocol") {
            // The spellings of the command line are turned into the protocol names the query
            // compares with.
            if (v == "opera" || v == "OPERA") q.protocol = "OPERA";
            else if (v == "kavel-s" || v == "kvs") q.protocol = "KAVEL S";
            else if (v == "kavel-l" || v == "kvl") q.protocol = "KAVEL L";
            else return bad_usage("unknown protocol '%s' (opera, kavel-s, kavel-l)", argv[i]);
        } else if (w == "--limit") {
            char *end = nullptr;
            errno = 0;
            const long n = std::strtol(v.c_str(), &end, 10);
            // Refuses trailing text ("10x"), an empty word, overflow and anything outside 1 to
            // 100000000. The upper bound also makes the cast to int below lossless.
            if (errno || *end || end == v.c_str() || n < 1 || n > 100000000)
                return bad_usage("bad limit '%s'", argv[i]);
            q.limit = (int)n;
        } else if (w == "--format") {
            if (v == "plain") format = KVSPOTS_PLAIN;
            else if (v == "json") format = KVSPOTS_JSON;
            else if (v == "csv") format = KVSPOTS_CSV;
            else return bad_usage("unknown format '%s' (plain, json, csv)", argv[i]);
        } else {
            return bad_usage("unknown option '%s'", w.c_str());
        }
    }
    if (dbpath.empty()) {
        // The configuration is read only for its database path. Neither kvext_check() nor the
        // device lookup runs, so a missing sound card does not stop a query. With -d the file is
        // not read at all.
        kvconf c;
        std::vector<std::string> errors;
        if (kvconf_read(conf.c_str(), kvext_sections(), &c, &errors) != 0) {
            for (const std::string &e : errors) std::fprintf(stderr, "kavelstation: %s\n", e.c_str());
            // Shown only when the default file was tried, since a user who gave -c already knows
            // which file is meant.
            if (!conf_given) std::fprintf(stderr, "kavelstation: name the database with -d\n");
            return 2;
        }
        dbpath = c.database;
    }
    kvdb d;
    if (kvdb_open(&d, dbpath.c_str(), false) != 0) {
        std::fprintf(stderr, "kavelstation: %s\n", d.error.c_str());
        return 1;
    }
    kvspots_header(stdout, format);
    // Spots are written one by one as the query yields them instead of being collected first. The
    // callback returns false once standard output has failed.
    const int n = kvdb_select(&d, q, [&](const kvdb_spot &s) {
        kvspots_write(stdout, format, s);
        return !std::ferror(stdout);
    });
    kvdb_close(&d);
    if (n < 0) {
        std::fprintf(stderr, "kavelstation: %s\n", d.error.c_str());
        return 1;
    }
    // Output is buffered, so a full disk may show up only at this flush. Without the check a
    // cut-off listing would end with status 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kavelstation: cannot write the spots\n");
        return 1;
    }
    return 0;
}

// Everything the receive loop needs.
struct Station {
    // A reload puts a new object here and never alters the old one, so a holder of the earlier
    // pointer keeps a complete, unchanging configuration.
    std::shared_ptr<const kvconf> cfg;
    kvdb db;
    kvrx rx;
    kva_audio *audio = nullptr;
    kvbeacon beacon;
    bool beacon_running = false;
    // The newest audio, copied out of the ring by each cycle. It is allocated once at the start
    // and overwritten by the next cycle.
    std::vector<float> block;
    std::vector<kvdb_spot> pending;  // decoded, not yet committed
    int64_t stored = 0;
    // The rate the ring really runs at, read back after the input has started; the decoder set-up,
    // the keying test and the block times all use it.
    int ring_rate = 0;
    int overflows = 0;         // input overflows already logged
    std::string capture_note;  // the capture's note when they were
};

// Gathers one snapshot of the receive and transmit sides. `x` holds the `n` samples the cycle has
// just decoded; with n = 0 the test for a keyed signal is skipped and those fields keep their
// initial values.
void status_of(Station &st, const float *x, int n, kvext_status *s) {
    s->now_utc = kvsched_now();
    kvl_audio_stats a;
    kvl_audio_input_stats(st.audio, &a);
    s->peak_dbfs = a.peak_dbfs;
    s->rms_dbfs = a.rms_dbfs;
    kvl_settings ks;
    kvl_settings_default(&ks);
    ks.freq_hz = st.cfg->freq_hz;
    ks.tol_hz = st.cfg->tol_hz;
    kvl_hit hit;
    // There is room for one hit, so a result of 1 means that `hit` has been filled. The search
    // uses the configured frequency and tolerance, the same band the station listens to.
    if (n > 0 && kvl_keyed(x, n, st.ring_rate, &ks, 10.0, 6.0, &hit, 1) == 1) {
        s->keyed = 1;
        s->keyed_hz = hit.freq_hz;
        s->keyed_z = hit.z;
    }
    // This one is atomic and needs no lock; the fields below are shared with the beacon and are
    // copied together under its lock, so that state, slot and text belong to the same moment.
    s->ptt = st.beacon.ptt_on.load();
    {
        std::lock_guard<std::mutex> g(st.beacon.lock);
        s->tx_state = st.beacon_running ? st.beacon.state : "off";
        s->next_slot_utc = st.beacon.next_slot;
        s->next_beacon = st.beacon.next_text;
    }
    s->spots_stored = st.stored;
}

// One decode cycle on the newest audio, ending at end_utc; commits its spots.
void cycle(Station &st, double end_utc, double audio_s) {
    const int want = kvrx_block_samples(st.rx);
    const int n = kvl_audio_last(st.audio, st.block.data(), want);
    // The beacon's own transmissions are copied out so that its lock is not held during the
    // decoding, which would keep the beacon waiting. The decoder uses the list to hold back the
    // station's own signal.
    std::vector<kvrx_own> own;
    {
        std::lock_guard<std::mutex> g(st.beacon.lock);
        own = st.beacon.own;
    }
    std::string why;
    const size_t before = st.pending.size();
    // New spots are appended to `pending`, behind any left by a cycle that could not be stored. A
    // decode failure is only logged: what is pending is still stored and the status still goes
    // out.
    if (n > 0 && kvrx_cycle(&st.rx, st.block.data(), n, end_utc, audio_s, own, &st.pending, &why) < 0)
        kvlog("decode: %s", why.c_str());
    for (const std::string &call : st.rx.own_heard)
        kvlog("decode: own beacon %s heard during its transmission, not stored", call.c_str());
    // One call stores the whole list, including spots kept from earlier cycles. It is made even
    // when nothing new was decoded, so a backlog does not have to wait for the next signal.
    const int got = kvdb_store_cycle(&st.db, st.pending.data(), (int)st.pending.size());
    std::vector<kvdb_spot> fresh;
    if (got < 0) {
        // `pending` is left as it is, so the next cycle tries the same spots again.
        kvlog("database: %s; %zu spot(s) kept for the next cycle", st.db.error.c_str(),
              st.pending.size());
        // Bounded: a database that stays broken keeps the newest spots only.
        if (st.pending.size() > 10000) st.pending.erase(st.pending.begin(), st.pending.end() - 10000);
    } else {
        for (const kvdb_spot &s : st.pending) {
            // A spot the store left without an id is neither logged nor passed on as fresh.
            if (!s.id) continue;
            fresh.push_back(s);
            kvlog("spot %s %s %s %s%s%s %.1f Hz %.0f dB%s", kvspots_utc(s.t_utc).c_str(),
                  s.protocol.c_str(), s.submode.c_str(), s.callsign.c_str(),
                  s.locator.empty() ? "" : " ", s.locator.c_str(), s.audio_hz, s.snr_db,
                  s.deep ? " deep" : "");
        }
        st.stored += got;
        st.pending.clear();
    }
    (void)before;
    // The status is taken after the store, so its count already includes this cycle's spots.
    kvext_status status;
    status_of(st, st.block.data(), std::max(n, 0), &status);
    kvext_block b;
    // This points into st.block, whose contents last only until the next cycle overwrites them.
    b.samples = st.block.data();
    b.count = std::max(n, 0);
    b.rate = st.ring_rate;
    // The block is dated back from its end: 720000 samples at 12000 Hz start 60 s before end_utc.
    // The max() keeps a rate of 0 from dividing by zero.
    b.start_utc = end_utc - (double)b.count / std::max(st.ring_rate, 1);
    b.freq_hz = st.cfg->freq_hz;
    b.tol_hz = st.cfg->tol_hz;
    kvext_cycle(status, b, fresh);
}

// Settings that only a restart can change.
std::string restart_only(const kvconf &a, const kvconf &b) {
    if (a.input != b.input || a.device != b.device || a.rate != b.rate ||
        a.stream_format != b.stream_format || a.stream_rate != b.stream_rate ||
        a.stream_start != b.stream_start)
        return "[receive] input settings";
    if (a.database != b.database) return "[station] database";
    if (a.tx_device != b.tx_device || a.tx_rate != b.tx_rate) return "[transmit] device";
    // The ring keeps the length it got at the start. A shorter window still fits into it, but a
    // longer one would ask for audio the ring no longer holds.
    if (kvrx_ring_seconds(b) > kvrx_ring_seconds(a)) return "[receive] submodes (a longer window)";
    // The beacon is started only if the schedule is not empty at the start, so a reload may change
    // the entries but not go from none to some or back.
    if (a.beacons.empty() != b.beacons.empty()) return "the beacon schedule (on/off)";
    return "";
}

// Runs on the main thread between two cycles, so the decoder is not in use while it is replaced.
// Everything that can be refused happens on local objects first; the station changes only after
// the last check has passed.
void reload(Station &st) {
    kvconf c;
    kvlog("SIGHUP: rereading %s", st.cfg->path.c_str());
    if (!load_config(st.cfg->path.c_str(), &c, false)) {
        kvlog("config: faults above; the running configuration stays");
        return;
    }
    const std::string why = restart_only(*st.cfg, c);
    if (!why.empty()) {
        kvlog("config: %s changed; that needs a restart, the running configuration stays", why.c_str());
        return;
    }
    // A new decoder is built beside the running one. If the set-up fails, `rx` is dropped and the
    // old decoder carries on.
    kvrx rx;
    std::string err;
    if (kvrx_setup(&rx, c, st.ring_rate, &err) != 0) {
        kvlog("config: %s; the running configuration stays", err.c_str());
        return;
    }
    st.rx = std::move(rx);
    st.cfg = std::make_shared<const kvconf>(c);
    // st.cfg must already be the new object here, as it is what the beacon and the extensions are
    // handed.
    if (st.beacon_running) kvbeacon_reload(&st.beacon, st.cfg);
    kvext_reload(*st.cfg);
    kvlog("config: reloaded");
}

// Sound card: a cycle at every multiple of the cycle time (UTC).
int loop_soundcard(Station &st) {
    const double step = st.cfg->cycle_s;
    // The first cycle falls on the next multiple of the cycle time: with 60 s and a clock at 125
    // s, ceil(2.08) * 60 = 180. A station without input runs this loop too.
    double next = std::ceil(kvsched_now() / step) * step;
    while (!g_stop) {
        if (g_reload) {
            // The flag is cleared before the work, so a SIGHUP that arrives during the reload
            // causes another one instead of being lost.
            g_reload = 0;
            reload(st);
        }
        const double now = kvsched_now();
        if (now < next) {
            // Sleeping at most 0.1 s at a time bounds the delay before a stop or reload is
            // noticed, and lets the loop follow a clock that is being adjusted.
            kvsched_sleep(std::fmin(0.1, next - now));
            continue;
        }
        kvl_audio_stats a;
        kvl_audio_input_stats(st.audio, &a);
        // Input the sound system dropped is in the ring as silence, so the
        // frames around a gap keep their times; the log tells how much it was.
        if (a.overflows != st.overflows) {
            const std::string note = kvl_audio_last_error(st.audio);
            // An unchanged note means that the overflows counted since then cost no input. Both
            // counter and note are remembered, so each increase is logged once.
            const bool same = note == st.capture_note;
            kvlog("capture: %d input overflow(s) since the last cycle%s%s", a.overflows - st.overflows,
                  same ? ", no input lost" : "; since the start ", same ? "" : note.c_str());
            st.overflows = a.overflows;
            st.capture_note = note;
        }
        // The newest sample in the ring was picked up one input latency ago, so the block ends
        // that much before the present time.
        cycle(st, kvsched_now() - a.input_latency_s, a.captured_s);
        // Read again on each pass, because a reload may have changed the cycle time.
        const double step_now = st.cfg->cycle_s;
        // The next multiple is taken from the time after the cycle. With 60 s steps, a cycle begun
        // at 180 and done at 182 gives 240; one that lasts until 245 gives 300, so the missed 240
        // is skipped and not made up.
        next = std::floor(kvsched_now() / step_now) * step_now + step_now;
        if (st.beacon_running) {
            // The beacon reports a failure by leaving text here, which is looked at once per
            // cycle. Returning 1 ends the station through the normal shutdown in run_station().
            std::lock_guard<std::mutex> g(st.beacon.lock);
            if (!st.beacon.failure.empty()) {
                kvlog("transmitting failed: %s", st.beacon.failure.c_str());
                return 1;
            }
        }
    }
    return 0;
}

// Stream on standard input: cycles by the stream's own clock, as fast as
// the samples come.
int loop_stream(Station &st, kvin_stream *in) {
    // The time of the first sample: the configured start for a recording, or the present time when
    // none is set. All later times count frames from here, not the wall clock, so a file read
    // faster than real time still gets correct times.
    const double start = st.cfg->stream_start > 0.0 ? st.cfg->stream_start : kvsched_now();
    const long chunk = 4096;
    std::vector<double> xd((size_t)chunk);
    std::vector<float> x((size_t)chunk);
    double next = st.cfg->cycle_s;
    int64_t frames = 0;
    bool eof = false;
    while (!g_stop && !eof) {
        if (g_reload) {
            g_reload = 0;
            reload(st);
        }
        // A signal that comes between the flag tests and the read must not
        // leave the read waiting: wait for data a short while at a time.
        if (kvin_idle(in)) {
            struct pollfd pf = {in->fd, POLLIN, 0};
            // Covers both the timeout and an interrupting signal; either way the loop goes back to
            // test the flags.
            if (poll(&pf, 1, 200) <= 0) continue;
        }
        const long r = kvin_read(in, xd.data(), nullptr, chunk);
        if (r == KVIN_INTERRUPTED) continue;
        if (r == KVIN_FAILED) {
            kvlog("input: the stream cannot be read further (the line above says why)");
            return 1;
        }
        // The end does not leave the loop at once: the pass is finished with no samples, so that
        // the test below can still run a last cycle.
        if (r == KVIN_END) eof = true;
        const long count = std::max(r, 0L);
        for (long i = 0; i < count; i++) x[(size_t)i] = (float)xd[(size_t)i];
        // The ring has no device behind it for a stream, so this push is what fills it and
        // advances captured_s.
        if (count) kvl_audio_push(st.audio, x.data(), (int)count, 1);
        frames += count;
        kvl_audio_stats a;
        kvl_audio_input_stats(st.audio, &a);
        // A cycle is due when the captured time reaches `next`, or at the end if audio has come in
        // since the last one. With 60 s cycles and 150 s of input, `next` is 180 and 150 > 120
        // runs a last cycle; at exactly 120 s the cycle has already run and 120 > 120 does not
        // repeat it.
        if (a.captured_s >= next || (eof && a.captured_s > next - st.cfg->cycle_s)) {
            // The end time comes from the frames read, not from `next`. A cycle runs at the end of
            // a chunk, which may lie a little past the multiple, and this keeps the spot times
            // exact all the same.
            cycle(st, start + (double)frames / in->rate, a.captured_s);
            while (next <= a.captured_s) next += st.cfg->cycle_s;
        }
    }
    if (eof) kvlog("input: end of stream after %.1f s of audio", (double)frames / in->rate);
    if (in->nonfinite) kvlog("input: %lld sample(s) not finite, read as 0", (long long)in->nonfinite);
    return 0;
}

int run_station(const char *path, bool check_only) {
    kvconf c;
    if (!load_config(path, &c, true)) return 2;
    // Compares the header this program was built with to the library it runs with, before any of
    // the library's audio structures are passed across.
    if (kvl_api_version() != KVL_API_VERSION) {
        std::fprintf(stderr, "kavelstation: libkavel has binary interface %d, expected %d\n",
                     kvl_api_version(), KVL_API_VERSION);
        return 1;
    }
    // The devices must exist before anything opens.
    int in_dev = KVL_AUDIO_NONE, out_dev = KVL_AUDIO_DEFAULT;
    if (c.input == KVCONF_SOUNDCARD) {
        in_dev = find_device(c.device, true);
        if (in_dev == -3) {
            std::fprintf(stderr,
                         "kavelstation: %s: [receive] device '%s': no such input device "
                         "('kavelstation devices' lists them)\n",
                         path, c.device.c_str());
            return 2;
        }
    }
    if (!c.beacons.empty()) {
        out_dev = find_device(c.tx_device, false);
        if (out_dev == -3) {
            std::fprintf(stderr,
                         "kavelstation: %s: [transmit] device '%s': no such output device "
                         "('kavelstation devices' lists them)\n",
                         path, c.tx_device.c_str());
            return 2;
        }
    }
    // The check ends here, after the devices were looked up but before signals, standard input,
    // the database or the transmitter are touched.
    if (check_only) {
        std::printf("kavelstation: %s is fine\n", path);
        return 0;
    }
    // KAVEL encoders load their codes on first use: do it here, before any thread.
    unsigned char chips[400];
    kvl_encode(KVL_PROTO_KAVEL_L, "K1ABC", "FN42", chips, 400);

    // This must come before the stream is opened, since opening may wait for the header and only
    // an installed handler lets a signal end that wait.
    catch_signals();
    kvin_stream in;
    if (c.input == KVCONF_STDIN) {
        kvin_raw raw;
        raw.kind = c.stream_format == KVCONF_S16 ? KVIN_S16
                   : c.stream_format == KVCONF_F32 ? KVIN_F32
                                                   : KVIN_RIFF;
        raw.rate = (uint32_t)c.stream_rate;
        // A WAV stream's header comes first: the station waits for it here
        // (a stop signal ends the wait).
        if (kvin_open("-", false, &raw, &in) != 0) {
            // A stop during the wait is a clean stop, not a bad stream.
            if (g_stop) return 0;
            kvlog("input: standard input is not a stream of the configured format");
            return 1;
        }
    }
    // Threads started from here on (the sound system's, the beacon thread,
    // the web page's) do not take the stop and reload signals: they reach
    // the main thread, whose blocking read of a stream they interrupt.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
    // New threads inherit this mask, so it is set before the first of them can start and lifted
    // further down in the main thread alone. A signal that arrives meanwhile stays pending.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    Station st;
    st.cfg = std::make_shared<const kvconf>(c);
    if (kvdb_open(&st.db, c.database.c_str(), true) != 0) {
        kvlog("database: %s", st.db.error.c_str());
        return 1;
    }
    std::string why;
    if (kvext_start(c, kvlog_line, &why) != 0) {
        kvlog("%s", why.c_str());
        kvext_stop();
        kvdb_close(&st.db);
        return 1;
    }
    int rc = 0;
    st.audio = kvl_audio_create();
    const double ring_s = kvrx_ring_seconds(c);
    if (!st.audio) {
        kvlog("out of memory");
        rc = 1;
    } else if (c.input != KVCONF_NONE) {
        // A stream gets a ring without a device, at the rate found when the stream was opened; a
        // sound card uses the configured rate. The length comes from kvrx_ring_seconds(), so the
        // ring covers the decoder's window.
        const int dev = c.input == KVCONF_STDIN ? KVL_AUDIO_NONE : in_dev;
        const int rate = c.input == KVCONF_STDIN ? (int)in.rate : c.rate;
        if (kvl_audio_start_input(st.audio, dev, rate, ring_s) != 0) {
            kvlog("input: %s", kvl_audio_last_error(st.audio));
            rc = 1;
        }
    } else if (kvl_audio_start_input(st.audio, KVL_AUDIO_NONE, 12000, 1.0) != 0) {
        kvlog("input: %s", kvl_audio_last_error(st.audio));
        rc = 1;
    }
    if (rc == 0) {
        kvl_audio_stats a;
        kvl_audio_input_stats(st.audio, &a);
        // The decoder is set up for the rate the ring reports, not the one asked for, so this has
        // to follow the start of the input.
        st.ring_rate = a.sample_rate;
        if (kvrx_setup(&st.rx, c, st.ring_rate, &why) != 0) {
            kvlog("receive: %s", why.c_str());
            rc = 1;
        } else {
            try {
                // The block may be large. A failed allocation is caught and turned into a run-time
                // failure, so the shutdown below still runs.
                st.block.assign((size_t)kvrx_block_samples(st.rx) + 1, 0.0f);
            } catch (...) {
                kvlog("out of memory for a block of %d samples", kvrx_block_samples(st.rx));
                rc = 1;
            }
        }
    }
    if (rc == 0 && !c.beacons.empty()) {
        // Set before the beacon starts, so that a fault during its start can already unkey the
        // transmitter.
        g_beacon = &st.beacon;
        if (kvbeacon_start(&st.beacon, st.cfg, out_dev, &why) != 0) {
            kvlog("transmit: %s", why.c_str());
            rc = 1;
        } else {
            st.beacon_running = true;
        }
    }
    // A stop or reload held back during the start is delivered now; the loop finds the flag on its
    // first test, before any cycle.
    pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    if (rc == 0) {
        std::string modes;
        for (double m : c.modes) modes += std::string(modes.empty() ? "" : ",") + kvconf_submode_name(m);
        kvlog("started: %s, ring %d Hz, %.0f +/- %.0f Hz, sub-modes %s, cycle %.0f s, %zu beacon(s), database %s",
              c.input == KVCONF_STDIN ? "stream on standard input"
                                      : c.input == KVCONF_NONE ? "no input" : "sound card",
              st.ring_rate, c.freq_hz, c.tol_hz, modes.c_str(), c.cycle_s, c.beacons.size(),
              c.database.c_str());
        rc = c.input == KVCONF_STDIN ? loop_stream(st, &in) : loop_soundcard(st);
    }
    // The beacon stops first, while everything it might use still exists. Only then is the pointer
    // for the fault handler cleared, as `st` ends with this function.
    if (st.beacon_running) kvbeacon_stop(&st.beacon);
    g_beacon = nullptr;
    kvext_stop();
    kvl_audio_destroy(st.audio);
    kvin_close(&in);
    if (!st.pending.empty()) {
        // The last attempt for spots that an earlier cycle could not store; there is no later
        // cycle to retry them.
        if (kvdb_store_cycle(&st.db, st.pending.data(), (int)st.pending.size()) < 0)
            kvlog("database: %s; %zu spot(s) lost", st.db.error.c_str(), st.pending.size());
    }
    kvdb_close(&st.db);
    kvlog("stopped: %lld spot(s) stored", (long long)st.stored);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    // The two subcommands are recognised only as the first word; otherwise the words are station
    // options.
    if (argc >= 2 && std::strcmp(argv[1], "spots") == 0) return run_spots(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "devices") == 0) return list_devices();
    const char *conf = "/etc/kavelstation.conf";
    bool check = false;
    // Words are handled from left to right: --help or --version acts as soon as it is reached, an
    // unknown word before it wins, and the last of several -c options counts.
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (!std::strcmp(w, "-h") || !std::strcmp(w, "--help")) {
            usage(stdout);
            return 0;
        }
        if (!std::strcmp(w, "-V") || !std::strcmp(w, "--version")) {
            std::printf("kavelstation %s (libkavel %s)\n", KAVEL_VERSION, kvl_version());
            return 0;
        }
        if (!std::strcmp(w, "--check")) {
            check = true;
        } else if (!std::strcmp(w, "-c")) {
            if (i + 1 >= argc) return bad_usage("option '%s' requires an argument", w);
            conf = argv[++i];
        } else {
            return bad_usage("unknown argument '%s'", w);
        }
    }
    return run_station(conf, check);
}
