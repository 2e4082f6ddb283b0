// kavelmon: a live monitor built on libkavel alone. It captures a sound card
// into the library's ring of recent audio, decodes the newest block every
// 15 s and prints each new spot as kaveld prints it; the level and whether a
// keyed carrier is present go to standard error. Ctrl-C stops it cleanly.
// Bad command lines exit 2, run-time failures 1.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "example_host.h"
#include "kavel.h"
#include "kvmon_line.h"

namespace {

// Main turns the options into one settings struct, starts capture into a ring, then polls ten
// times a second until a signal sets g_stop. Two schedules run on the count of captured seconds,
// not on wall time: a level and keyed-carrier report, and a decode of the newest block. Successive
// blocks overlap, so a spot's place in its block is turned into a UTC time and compared with a
// list of recent prints before it is shown. Both tasks fill the same sample buffer, which works
// because they run one after the other in one thread.
constexpr double STEP_S = 15.0;    // decode interval, and the "recent" part of each block
constexpr double BLOCK_S = 45.0;   // decoded block with OPERA / KAVEL S frames (30.6 s)
constexpr double BLOCK_L_S = 57.0; // with KAVEL L frames (41.1 s): 15 s + a whole frame
// Longer than the longest block, 57 s, so that a whole block can be asked of the ring.
constexpr double RING_S = 90.0;
constexpr double LEVEL_EVERY_S = 5.0;
constexpr double KEYED_WINDOW_S = 10.0;
constexpr double KEYED_SIGMA = 6.0;

void usage(FILE *f, const char *prog) {
    std::fprintf(f,
                 "kavelmon %s - live OPERA + KAVEL monitor (libkavel %s)\n"
                 "\n"
                 "Usage: %s [options]\n"
                 "\n"
                 "  -l          List the sound devices and exit\n"
                 "  -d N        Capture from device N (default: the default input device)\n"
                 "  -r HZ       Capture rate, 8000-384000 (default: the device's own rate)\n"
                 "  -f HZ       Expected carrier frequency, 1-4400 (default 1500)\n"
                 "  -t HZ       Search half-width, 1-1000 and below -f (default 200)\n"
                 "  -p LIST     Protocols, comma separated: opera, kvs, kvl, kavel, all\n"
                 "              (default all)\n"
                 "  -c CALLS    Known callsigns (comma separated) for the deep search\n"
                 "  -h          Prints this help and exits\n"
                 "\n"
                 "Every 15 s the newest 45 s of audio (57 s when KAVEL L is watched, so\n"
                 "that its 41 s frames fit) are decoded, and the frames that ended in\n"
                 "their last 15 s are printed once each, one line per spot:\n"
                 "  YYYY-MM-DD HHMMSS SNR DT DF PROTOCOL MODE : CALL [LOCATOR] [*]\n"
                 "The date and HHMMSS are the UTC start of the frame, DT\n"
                 "the frame start in seconds from the first sample of the decoded block;\n"
                 "SNR is in dB in 2500 Hz,\n"
                 "DF the carrier in Hz, '*' marks a spot of the deep search.\n"
                 "The level (peak and RMS, dBFS) and whether a keyed carrier is present\n"
                 "are shown on standard error every 5 s. Ctrl-C stops.\n",
                 KVL_VERSION, kvl_version(), prog);
}

// "HHMMSS" of a UTC time.
std::string hhmmss(double t) {
    time_t s = (time_t)std::floor(t);
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Protocol set of a comma list; 0 when a word is unknown (*bad names it).
int parse_protocols(const char *text, std::string *bad) {
    int set = 0;
    std::string s = text;
    size_t start = 0;
    // The test is <=, not <, so that an empty last word is seen as well. "kvs,kvl" gives kvs, then
    // kvl, and start becomes 8, past the size of 7, which ends the loop. "kvs," gives kvs and then
    // an empty word at position 4, which is refused as unknown; so is an empty list.
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos) end = s.size();
        std::string w = s.substr(start, end - start);
        if (w == "opera" || w == "OPERA" || w == "classic") set |= KVL_PROTO_OPERA;
        else if (w == "kvs") set |= KVL_PROTO_KAVEL_S;
        else if (w == "kvl") set |= KVL_PROTO_KAVEL_L;
        else if (w == "kavel") set |= KVL_PROTO_KAVEL_S | KVL_PROTO_KAVEL_L;
        else if (w == "all") set |= 7;
        else {
            *bad = w;
            // One unknown word rejects the whole list; bits gathered from the words before it are
            // dropped.
            return 0;
        }
        start = end + 1;
    }
    return set;
}

int list_devices() {
    const int n = kvl_audio_device_count();
    if (n <= 0) {
        std::fprintf(stderr, "kavelmon: no sound devices\n");
        return 1;
    }
    std::printf("  # %-40s %-28s  in out  rate\n", "device", "host API");
    for (int i = 0; i < n; i++) {
        kvl_audio_device d;
        // A device that cannot be described is left out, but the others keep their own index,
        // because that number is what -d expects.
        if (kvl_audio_device_info(i, &d) != 0) continue;
        std::printf("%3d %-40.40s %-28.28s %3d %3d %6.0f%s%s\n", i, d.name, d.host_api,
                    d.max_input_channels, d.max_output_channels, d.default_sample_rate,
                    d.is_default_input ? " default-in" : "", d.is_default_output ? " default-out" : "");
    }
    return 0;
}

// One spot already printed: its callsign, protocol and the UTC time of its frame start.
struct Printed {
    std::string call;
    int protocol;
    // Worked out afresh from the wall clock at each decode, so one frame seen in two blocks gets
    // slightly different values. It must be compared with a tolerance, not for equality.
    double start;
};

bool already_printed(const std::vector<Printed> &seen, const kvl_spot &s, double start) {
    // Half a frame separates a repeat from a new transmission: one station cannot start two frames
    // closer together than a whole frame. For a 30.6 s frame, starts less than 15.3 s apart count
    // as the same one.
    const double half = 0.5 * kvl_frame_chips(s.protocol) * kvl_chip_seconds();
    for (const Printed &p : seen)
        if (p.protocol == s.protocol && p.call == s.call && std::fabs(p.start - start) < half)
            return true;
    return false;
}

void print_spot(double block_start, const kvl_spot &s) {
    std::fputs(kvmon_spot_line(block_start, s).c_str(), stdout);
    // Without the flush, spots sent to a pipe or a file would sit in the buffer long after they
    // were decoded.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const char *prog = argc > 0 && argv[0] ? argv[0] : "kavelmon";
    int device = KVL_AUDIO_DEFAULT, rate = 0, protocols = 7;
    double freq = 1500.0, tol = 200.0;
    const char *calls = nullptr;
    bool list = false;

    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        // An empty argument stops at the first test, so w[1] is not read past its end. A lone "-"
        // is refused here too.
        if (w[0] != '-' || w[1] == 0) {
            std::fprintf(stderr, "%s: unexpected argument '%s'\n\n", prog, w);
            usage(stderr, prog);
            return 2;
        }
        // Options can be neither bundled nor joined to their value: "-lh" and "-f1500" both become
        // '?', which matches no option and ends in the unknown-option message.
        const char opt = w[2] == 0 ? w[1] : '?';
        if (opt == 'h') {
            usage(stdout, prog);
            return 0;
        }
        if (opt == 'l') {
            // Only noted here, so the rest of the command line is still checked; a bad option
            // after -l exits 2 without a list.
            list = true;
            continue;
        }
        if (!std::strchr("drftpc", opt)) {
            std::fprintf(stderr, "%s: unknown option '%s'\n\n", prog, w);
            usage(stderr, prog);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: option -%c requires an argument\n", prog, opt);
            return 2;
        }
        // The next word is taken as the value whatever it looks like: "-f -5" reads -5, which the
        // range check then refuses.
        const char *arg = argv[++i];
        bool ok = true;
        std::string bad;
        switch (opt) {
        case 'd': ok = parse_int(arg, 0, 100000, &device); break;
        case 'r': ok = parse_int(arg, 8000, 384000, &rate); break;
        case 'f': ok = parse_double(arg, 1.0, 4400.0, &freq); break;
        case 't': ok = parse_double(arg, 1.0, 1000.0, &tol); break;
        case 'p':
            protocols = parse_protocols(arg, &bad);
            if (!protocols) {
                std::fprintf(stderr, "%s: unknown protocol '%s' (opera, kvs, kvl, kavel, all)\n",
                             prog, bad.c_str());
                return 2;
            }
            break;
        case 'c': calls = arg; break;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: bad value '%s' for -%c\n", prog, arg, opt);
            return 2;
        }
    }
    // Checked after the loop because -f and -t may come in either order, and one may keep its
    // default: "-f 150" alone fails against the default width of 200.
    if (tol >= freq) {
        std::fprintf(stderr, "%s: the search band (-f %.0f, -t %.0f) reaches 0 Hz\n", prog, freq, tol);
        return 2;
    }
    // Comes before any struct is handed to the library, since both sides must agree on the layout
    // of those structs.
    if (kvl_api_version() != KVL_API_VERSION) {
        std::fprintf(stderr, "kavelmon: libkavel has binary interface %d, expected %d\n",
                     kvl_api_version(), KVL_API_VERSION);
        return 1;
    }
    if (list) return list_devices();

    kvl_decoder *dec = kvl_create();
    kva_audio *audio = kvl_audio_create();
    if (!dec || !audio) {
        std::fprintf(stderr, "kavelmon: out of memory\n");
        kvl_destroy(dec);
        kvl_audio_destroy(audio);
        return 1;
    }
    if (calls) {
        // A negative result ends the program as a bad command line, while 0 only warns and lets
        // the monitor run without the deep search.
        const int n = kvl_set_known(dec, calls);
        if (n < 0) {
            std::fprintf(stderr, "%s: %s\n", prog, kvl_last_error(dec));
            kvl_destroy(dec);
            kvl_audio_destroy(audio);
            return 2;
        }
        if (n == 0) std::fprintf(stderr, "%s: no callsign of -c can be encoded; no deep search\n", prog);
    }

    kvl_settings settings;
    // The defaults must be filled in first; called later, they would overwrite the three fields
    // set below.
    kvl_settings_default(&settings);
    settings.protocols = protocols;
    settings.freq_hz = freq;
    settings.tol_hz = tol;

    if (kvl_audio_start_input(audio, device, rate, RING_S) != 0) {
        std::fprintf(stderr, "kavelmon: cannot capture from %s: %s\n",
                     device == KVL_AUDIO_DEFAULT ? "the default input device" : "the device",
                     kvl_audio_last_error(audio));
        kvl_destroy(dec);
        kvl_audio_destroy(audio);
        return 1;
    }
    kvl_audio_stats stats;
    kvl_audio_input_stats(audio, &stats);
    // The rate in use is known only once capture runs, because -r may have been left out. That is
    // why the band check and the buffer size wait until here. At 8000 Hz the limit below is 3200
    // Hz, so -f 3100 with -t 200 is refused.
    const int ring_rate = stats.sample_rate;
    if (freq + tol > 0.4 * ring_rate) {
        std::fprintf(stderr, "%s: the search band ends above %.0f Hz, the top of the captured band\n",
                     prog, 0.4 * ring_rate);
        kvl_destroy(dec);
        kvl_audio_destroy(audio);
        return 2;
    }

    // Until this point Ctrl-C ends the process in the default way; from here on it only sets the
    // flag that the loop tests.
    catch_stop_signals();

    const double block_s = (protocols & KVL_PROTO_KAVEL_L) ? BLOCK_L_S : BLOCK_S;
    // Room for the larger of the two reads in the loop: 45 s at 48000 Hz is 2160000 samples, plus
    // one. The level report asks for only 10.5 s, so it fits as well.
    std::vector<float> block((size_t)(block_s * ring_rate) + 1);
    std::vector<Printed> seen;
    kvl_spot spots[64];
    kvl_hit hits[4];
    std::fprintf(stderr, "kavelmon: capturing into a %d Hz ring; carrier %.0f +/- %.0f Hz\n",
                 ring_rate, freq, tol);

    double next_decode = STEP_S, next_level = LEVEL_EVERY_S;
    int overflows = 0;
    while (!g_stop) {
        struct timespec pause = {0, 100 * 1000 * 1000};
        // A caught signal cuts this sleep short, so a stop is noticed quickly; a decode already
        // running is finished first.
        nanosleep(&pause, nullptr);
        kvl_audio_input_stats(audio, &stats);

        if (stats.captured_s >= next_level) {
            // Counted from now rather than from the last due time, so a slow decode does not cause
            // a burst of late reports.
            next_level = stats.captured_s + LEVEL_EVERY_S;
            const int k = kvl_audio_last(audio, block.data(), (int)((KEYED_WINDOW_S + 0.5) * ring_rate));
            const int nh = kvl_keyed(block.data(), k, ring_rate, &settings, KEYED_WINDOW_S,
                                     KEYED_SIGMA, hits, 4);
            char keyed[96];
            if (nh > 0)
                std::snprintf(keyed, sizeof keyed, "keyed carrier at %.1f Hz (z %.1f)", hits[0].freq_hz,
                              hits[0].z);
            else
                std::snprintf(keyed, sizeof keyed, "no keyed carrier");
            std::fprintf(stderr, "kavelmon: %s peak %6.1f dBFS, rms %6.1f dBFS, %s\n",
                         hhmmss(wall_clock()).c_str(), stats.peak_dbfs, stats.rms_dbfs, keyed);
            // The count is a running total, so it is printed only when it has changed since the
            // last report.
            if (stats.overflows != overflows) {
                std::fprintf(stderr, "kavelmon: %d input overflows so far\n", stats.overflows);
                overflows = stats.overflows;
            }
        }

        if (stats.captured_s >= next_decode) {
            // Adding a fixed step keeps the 15 s rhythm despite the polling delay. If that time
            // has passed already, the schedule restarts from now: a decode due at 60 s but begun
            // at 92 s would give 75, so the next one is set to 107 instead of several running back
            // to back.
            next_decode += STEP_S;
            if (next_decode < stats.captured_s) next_decode = stats.captured_s + STEP_S;  // fell behind
            // The first decode is due after about 15 s of audio, less than a full block, so the
            // lines below use k, not the requested length.
            const int k = kvl_audio_last(audio, block.data(), (int)(block_s * ring_rate));
            // UTC time of the block's first sample. With 45 s of samples and 0.02 s of input
            // latency it is 45.02 s before now. The clock must be read right after the ring and
            // before the decode, whose running time would otherwise shift every start.
            const double block_start = wall_clock() - (double)k / ring_rate - stats.input_latency_s;
            const int n = kvl_decode_recent(dec, block.data(), k, ring_rate, &settings, STEP_S, spots, 64);
            if (n < 0) {
                std::fprintf(stderr, "kavelmon: decode failed: %s\n", kvl_last_error(dec));
                // Only this block is lost; next_decode has already moved on, so the loop does not
                // retry at once.
                continue;
            }
            for (int i = 0; i < n; i++) {
                const double start = block_start + spots[i].dt_s;
                if (already_printed(seen, spots[i], start)) continue;
                print_spot(block_start, spots[i]);
                // Stored at once, so a second spot of the same frame within this result is also
                // held back.
                seen.push_back({spots[i].call, spots[i].protocol, start});
            }
            // Forget spots far older than any block.
            const double now = wall_clock();
            // Drops entries that started more than 4 x 57 = 228 s ago. No later block reaches back
            // that far, so they cannot match again, and the list stays short on long runs.
            std::erase_if(seen, [&](const Printed &p) { return p.start < now - 4 * BLOCK_L_S; });
        }
    }
    std::fprintf(stderr, "kavelmon: stopped\n");
    kvl_audio_stop_input(audio);
    kvl_audio_destroy(audio);
    kvl_destroy(dec);
    return 0;
}
