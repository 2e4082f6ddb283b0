// kaveltx: plays a transmit sequence given on the command line through a
// sound-card output, built on libkavel alone. It starts at the next whole
// minute (or at a given UTC time, or at once), prints its progress and the
// transmitter's on/off state, and fades out on Ctrl-C. Bad command lines
// exit 2, run-time failures and interruptions 1.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "example_host.h"
#include "kavel.h"

namespace {

// Command-line words become an array of steps, which the library checks and prepares before an
// output is opened; a second preparation follows if the device runs at another rate. Main then
// fixes the start time and hands the transmitter to the audio output. From there on it only polls
// every 50 ms, passes a stop request on, and prints a line when the step or the keying state
// changes. Because the output plays from the transmitter object, the audio side is taken down
// first on the paths where both exist.
constexpr int MAX_STEPS = 64;

void usage(FILE *f, const char *prog) {
    std::fprintf(f,
                 "kaveltx %s - OPERA + KAVEL beacon transmitter (libkavel %s)\n"
                 "\n"
                 "Usage: %s [options] STEP...\n"
                 "\n"
                 "  -d N        Output device N (default: the default output device;\n"
                 "              kavelmon -l lists them)\n"
                 "  -f HZ       Audio tone (default 1500)\n"
                 "  -l LEVEL    Peak level, above 0 and at most 1 (default 0.5)\n"
                 "  -r HZ       Output rate, 8000-384000 (default: the device's own rate)\n"
                 "  -t WHEN     Start at the next HH:MM:SS UTC, or 'now' (default: the\n"
                 "              next whole minute)\n"
                 "  -n          Check the sequence and print it; play nothing\n"
                 "  -h          Prints this help and exits\n"
                 "\n"
                 "Steps, played in order (at most 64):\n"
                 "  opera:CALL            an OPERA Op05 frame (30.6 s)\n"
                 "  kvs:CALL              a KAVEL S frame (30.6 s)\n"
                 "  kvl:CALL:LOCATOR      a KAVEL L frame with a Maidenhead locator (41.1 s)\n"
                 "  carrier:SECONDS       a steady carrier, 0.05-3600 s\n"
                 "  pause:SECONDS[:hold]  silence, 0.05-3600 s; with :hold the\n"
                 "                        transmitter stays keyed (tx_on 1)\n"
                 "\n"
                 "Progress lines go to standard output: the UTC time, the step, and tx_on,\n"
                 "which tells when the transmitter is to be keyed. Ctrl-C fades out.\n"
                 "\n"
                 "Example:\n"
                 "  %s -f 1500 opera:K1ABC pause:10 kvl:K1ABC:FN42\n",
                 KVL_VERSION, kvl_version(), prog, prog);
}

// "HH:MM:SS.mmm" of a UTC time.
std::string clock_text(double t) {
    double whole = std::floor(t);
    time_t s = (time_t)whole;
    // Milliseconds are cut, not rounded: .9996 s shows as .999, so the seconds never need a carry.
    int ms = (int)std::floor((t - whole) * 1000.0);
    if (ms > 999) ms = 999;
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// Seconds of the day of "HH:MM:SS"; -1 when it is not such a time.
int parse_hms(const char *s) {
    // The length test comes first, so the fixed positions read below all lie inside the string.
    if (std::strlen(s) != 8 || s[2] != ':' || s[5] != ':') return -1;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (s[i] < '0' || s[i] > '9') return -1;
    const int h = (s[0] - '0') * 10 + s[1] - '0';
    const int m = (s[3] - '0') * 10 + s[4] - '0';
    const int sec = (s[6] - '0') * 10 + s[7] - '0';
    if (h > 23 || m > 59 || sec > 59) return -1;
    // "13:05:09" gives 46800 + 300 + 9 = 47109. Midnight gives 0, which is a valid time, so
    // callers must test for >= 0 and not for nonzero.
    return h * 3600 + m * 60 + sec;
}

// Copies a text field of at most max characters; false when it is empty or longer.
bool copy_field(char *dst, size_t size, const std::string &src) {
    // The size includes the terminating zero, so a field of 8 bytes takes at most 7 characters.
    // Text that is too long is refused, not cut, since a shortened callsign would be a different
    // one.
    if (src.empty() || src.size() >= size) return false;
    std::memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

// One step of the command line; an empty *why on success.
kvl_tx_step parse_step(const char *word, std::string *why) {
    // Zeroed first, so fields that a step does not use stay empty; describe() relies on this when
    // it tests the locator.
    kvl_tx_step st{};
    // Up to three ':' separated fields; a fourth counts as too many.
    std::string parts[4];
    int n = 0;
    // Splits by hand and keeps empty fields: "kvl:K1ABC:FN42" gives n = 3, and "opera:" gives n =
    // 2 with an empty second field, which copy_field then refuses.
    for (const char *p = word;; p++) {
        if (*p == ':' || *p == 0) {
            n++;
            // Stopping at the fourth field keeps the next character from being written to
            // parts[4], past the end of the array; n = 4 is then reported as too many.
            if (*p == 0 || n == 4) break;
        } else {
            parts[n] += *p;
        }
    }
    const std::string &kind = parts[0];
    why->clear();
    if (n > 3) {
        *why = "too many ':' fields";
    } else if (kind == "opera" || kind == "kvs") {
        st.kind = KVL_TX_FRAME;
        st.protocol = kind == "opera" ? KVL_PROTO_OPERA : KVL_PROTO_KAVEL_S;
        // The field count is tested before the copy. Only the length of the callsign is checked
        // here; its form is not.
        if (n != 2 || !copy_field(st.call, sizeof st.call, parts[1]))
            *why = "expected " + kind + ":CALL";
    } else if (kind == "kvl") {
        st.kind = KVL_TX_FRAME;
        st.protocol = KVL_PROTO_KAVEL_L;
        if (n != 3 || !copy_field(st.call, sizeof st.call, parts[1]) ||
            !copy_field(st.locator, sizeof st.locator, parts[2]))
            *why = "expected kvl:CALL:LOCATOR";
    } else if (kind == "carrier" || kind == "pause") {
        st.kind = kind == "carrier" ? KVL_TX_CARRIER : KVL_TX_PAUSE;
        // The third field must be exactly "hold" and belong to a pause. "pause:5:x" and
        // "carrier:5:hold" leave this false with n = 3, so the next test refuses them.
        const bool hold = kind == "pause" && n == 3 && parts[2] == "hold";
        if ((n != 2 && !hold) || !parse_double(parts[1].c_str(), 0.05, 3600.0, &st.duration_s))
            *why = kind == "carrier" ? "expected carrier:SECONDS (0.05-3600)"
                                     : "expected pause:SECONDS[:hold] (0.05-3600)";
        st.hold = hold ? 1 : 0;
    } else {
        *why = "unknown step (opera, kvs, kvl, carrier, pause)";
    }
    // Returned on failure too, perhaps half filled, so the caller must look at *why before using
    // it.
    return st;
}

// Serves both the -n listing and the progress lines, so a step reads the same in each.
std::string describe(const kvl_tx_step &st) {
    char buf[96];
    switch (st.kind) {
    case KVL_TX_FRAME:
        std::snprintf(buf, sizeof buf, "%s %s%s%s", kvl_proto_name(st.protocol), st.call,
                      st.locator[0] ? " " : "", st.locator);
        break;
    case KVL_TX_CARRIER: std::snprintf(buf, sizeof buf, "carrier %.2f s", st.duration_s); break;
    default:
        std::snprintf(buf, sizeof buf, "pause %.2f s%s", st.duration_s, st.hold ? " (held)" : "");
        break;
    }
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    const char *prog = argc > 0 && argv[0] ? argv[0] : "kaveltx";
    int device = KVL_AUDIO_DEFAULT, rate = 0;
    double tone = 1500.0, level = 0.5;
    const char *when = nullptr;
    bool dry = false;
    kvl_tx_step steps[MAX_STEPS];
    int count = 0;

    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        // Options and steps may be mixed in any order. A lone "-" is taken as a step, which
        // parse_step then refuses as unknown.
        if (w[0] == '-' && w[1] != 0) {
            const char opt = w[1];
            if (w[2] != 0 || !std::strchr("hndflrt", opt)) {
                std::fprintf(stderr, "%s: unknown option '%s'\n\n", prog, w);
                usage(stderr, prog);
                return 2;
            }
            if (opt == 'h') {
                usage(stdout, prog);
                return 0;
            }
            if (opt == 'n') {
                dry = true;
                continue;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: option -%c requires an argument\n", prog, opt);
                return 2;
            }
            const char *arg = argv[++i];
            bool ok = true;
            switch (opt) {
            case 'd': ok = parse_int(arg, 0, 100000, &device); break;
            case 'f': ok = parse_double(arg, 1.0, 172800.0, &tone); break;
            case 'l': ok = parse_double(arg, 1e-6, 1.0, &level); break;
            case 'r': ok = parse_int(arg, 8000, 384000, &rate); break;
            // Keeps the text, not the seconds, because "now" must still be told apart from a time
            // later on. Since bad times are refused here, the second parse_hms call cannot return
            // -1.
            case 't': ok = std::strcmp(arg, "now") == 0 || parse_hms(arg) >= 0; when = arg; break;
            }
            if (!ok) {
                std::fprintf(stderr, "%s: bad value '%s' for -%c\n", prog, arg, opt);
                return 2;
            }
            continue;
        }
        // Tested before the array is written: the 64th step is accepted and the 65th is refused.
        if (count == MAX_STEPS) {
            std::fprintf(stderr, "%s: too many steps (max %d)\n", prog, MAX_STEPS);
            return 2;
        }
        std::string why;
        steps[count] = parse_step(w, &why);
        if (!why.empty()) {
            std::fprintf(stderr, "%s: bad step '%s': %s\n", prog, w, why.c_str());
            return 2;
        }
        // Raised only after the step has parsed, so the first count entries are all valid.
        count++;
    }
    if (count == 0) {
        std::fprintf(stderr, "%s: no step to transmit\n\n", prog);
        usage(stderr, prog);
        return 2;
    }
    if (kvl_api_version() != KVL_API_VERSION) {
        std::fprintf(stderr, "kaveltx: libkavel has binary interface %d, expected %d\n",
                     kvl_api_version(), KVL_API_VERSION);
        return 1;
    }

    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    // Without -r this is a provisional rate, good enough to check the sequence; the device's own
    // rate may replace it below.
    s.sample_rate = rate > 0 ? rate : 48000;
    s.tone_hz = tone;
    s.level = level;
    kvtx_state *tx = kvl_tx_create();
    if (!tx) {
        std::fprintf(stderr, "kaveltx: out of memory\n");
        return 1;
    }
    // The sequence is checked before the sound system is touched.
    if (kvl_tx_start(tx, &s, steps, count) != 0) {
        std::fprintf(stderr, "%s: %s\n", prog, kvl_tx_last_error(tx));
        kvl_tx_destroy(tx);
        return 2;
    }
    // Then it is prepared again at the device's own rate, unless one was given.
    if (rate == 0 && !dry) {
        // With -n this part is skipped, so a dry run without -r does not query the devices and
        // reports 48000 Hz.
        int d = device;
        if (d == KVL_AUDIO_DEFAULT) {
            // Device details are read by index, so the default device has to be found through its
            // flag first.
            for (int i = 0; i < kvl_audio_device_count(); i++) {
                kvl_audio_device info;
                if (kvl_audio_device_info(i, &info) == 0 && info.is_default_output) d = i;
            }
        }
        kvl_audio_device info;
        // If the device cannot be described, or its rate lies outside the range that -r accepts,
        // the sequence stays at 48000 Hz. A device that already runs at 48000 Hz needs no second
        // preparation.
        if (d >= 0 && kvl_audio_device_info(d, &info) == 0 && info.default_sample_rate >= 8000 &&
            info.default_sample_rate <= 384000 && (int)info.default_sample_rate != s.sample_rate) {
            s.sample_rate = (int)info.default_sample_rate;
            // This can fail although the first check passed: a tone that fits 48000 Hz may be too
            // high for a slower device.
            if (kvl_tx_start(tx, &s, steps, count) != 0) {
                std::fprintf(stderr, "%s: at the device's %d Hz: %s\n", prog, s.sample_rate,
                             kvl_tx_last_error(tx));
                kvl_tx_destroy(tx);
                return 2;
            }
        }
    }
    rate = s.sample_rate;
    kvl_tx_progress p;
    // Read before anything plays, to get the total length for the summary line.
    kvl_tx_status(tx, &p);
    const double total_s = p.total_s;

    // Start time: at once, the next occurrence of HH:MM:SS, or the next whole minute.
    const double now = wall_clock();
    // Zero stands for "at once" in the rest of main; the later tests for start > 0 depend on it.
    double start = 0.0;
    if (when && std::strcmp(when, "now") == 0) {
        start = 0.0;
    } else if (when) {
        // UTC midnight of today. At 13:53:20 a request for 12:00:00 gives a time already past, so
        // a day is added and it starts tomorrow; a request for the present second is put off in
        // the same way.
        const double day = std::floor(now / 86400.0) * 86400.0;
        start = day + parse_hms(when);
        if (start <= now) start += 86400.0;
    } else {
        // Always a later minute: 12:00:00 exactly gives 12:01:00, while 12:00:59.9 leaves only 0.1
        // s to wait.
        start = (std::floor(now / 60.0) + 1.0) * 60.0;
    }

    std::printf("kaveltx: %d step%s, %.1f s at %d Hz, tone %.1f Hz, level %.2f, start %s\n", count,
                count == 1 ? "" : "s", total_s, rate, tone, level,
                start > 0 ? (clock_text(start) + " UTC").c_str() : "at once");
    if (dry) {
        for (int i = 0; i < count; i++) std::printf("  %2d  %s\n", i + 1, describe(steps[i]).c_str());
        kvl_tx_destroy(tx);
        return 0;
    }

    kva_audio *audio = kvl_audio_create();
    if (!audio) {
        std::fprintf(stderr, "kaveltx: out of memory\n");
        kvl_tx_destroy(tx);
        return 1;
    }
    // Installed before the output opens, so a Ctrl-C during the opening is kept in g_stop and
    // handled on the first pass of the loop.
    catch_stop_signals();

    if (kvl_audio_start_output_at(audio, device, tx, start) != 0) {
        std::fprintf(stderr, "kaveltx: cannot play: %s\n", kvl_audio_last_error(audio));
        kvl_audio_destroy(audio);
        kvl_tx_destroy(tx);
        return 1;
    }
    // The wait for the start can be long, so the summary is pushed out now, even to a pipe.
    std::fflush(stdout);

    bool announced = false, stopping = false;
    // Start values meant to differ from a first report, so that the first status is printed. A
    // step below 0 can occur and is shown as "-", hence -2 and not -1.
    int last_step = -2, last_on = -1;
    double stop_at = 0;
    while (kvl_audio_output_active(audio)) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        if (g_stop && !stopping) {
            // Makes the stop request go out once and fixes stop_at. If stop_at were set on each
            // pass, the 2 s allowed for the fade-out would never run out.
            stopping = true;
            stop_at = wall_clock();
            kvl_tx_stop(tx);
            std::printf("kaveltx: stopping\n");
        }
        // A stream that never reaches its start (Ctrl-C while waiting) is closed at once.
        if (stopping && (!announced || wall_clock() - stop_at > 2.0)) break;
        const double began = kvl_audio_output_started(audio);
        if (!announced && began > 0) {
            announced = true;
            std::printf("kaveltx: started at %s UTC", clock_text(began).c_str());
            // A start 2.5 ms late prints +2.500 ms and an early one has a minus sign. With 'now'
            // there is no requested time to compare with.
            if (start > 0) std::printf(" (%+.3f ms from the request)", (began - start) * 1e3);
            std::printf(", output latency %.1f ms\n", kvl_audio_output_latency(audio) * 1e3);
        }
        // The transmitter is keyed from the moment the first sample reaches
        // the converter; before that, tx_on only tells what is rendered ahead.
        if (!announced || wall_clock() < began) continue;
        kvl_tx_status(tx, &p);
        // The sequence can be finished while the output is still active; the line after the loop
        // reports the end instead.
        if (p.done) continue;
        if (p.step != last_step || p.tx_on != last_on) {
            last_step = p.step;
            last_on = p.tx_on;
            std::printf("%s  step %d/%d  %-24s tx_on %d  %6.1f / %.1f s\n",
                        clock_text(wall_clock()).c_str(), p.step + 1, count,
                        p.step >= 0 ? describe(steps[p.step]).c_str() : "-", p.tx_on, p.elapsed_s,
                        p.total_s);
        }
        std::fflush(stdout);
    }
    // Read again because p may be older than the end of the loop: after a stop during the wait, it
    // still holds what was read before playback.
    kvl_tx_status(tx, &p);
    std::printf("%s  tx_on 0  %s after %.1f s\n", clock_text(wall_clock()).c_str(),
                stopping ? "stopped" : "done", p.elapsed_s);
    // The output must stop before the transmitter is destroyed, because it plays from that object.
    kvl_audio_stop_output(audio);
    kvl_audio_destroy(audio);
    kvl_tx_destroy(tx);
    return stopping ? 1 : 0;
}
