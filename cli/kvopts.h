// kaveld's command line: the options of one run, parsed into the decoder
// parameters, the known-callsign list and the program's own settings.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "cli/kvout.h"
#include "core/kvcdeep.h"
#include "core/kvpipe.h"
#include "input/stream.h"

constexpr int KVO_KNOWN_MAX = 256;  // known-callsign records held by one run
constexpr int KVO_CALL_KEEP = 15;   // characters of a listed callsign passed on
constexpr int KVO_GO_ON = -1;       // parse result: no exit status yet, keep running
// A -c list read from a pipe, FIFO or device: longest text taken, and how
// long to wait for a writer that has not yet opened a FIFO.
constexpr size_t KVO_STREAM_LIST_MAX = 16u << 20;
constexpr int KVO_WRITER_WAIT_MS = 3000;

// Known callsigns of a run. A record is about 380 bytes: hold the list in
// static storage, not on the stack.
struct kvo_known_list {
    kvc_known items[KVO_KNOWN_MAX];
    int count = 0;
};

// Everything one run takes from its command line.
struct kvo_run {
    kv_params params{};
    const char *prog = "kaveld";            // program name as invoked, for messages
    std::unique_ptr<const char *[]> files;  // the recordings, in command-line order
    int file_count = 0;
    const char *path = nullptr;  // the first recording
    bool iq = false;             // -i: stereo I/Q capture
    bool freq_given = false;     // -f seen
    bool time_given = false;     // -T seen
    char time_text[7] = "";      // HHMMSS shown at the start of each spot line
    double start_utc = NAN;      // -T with a date: recording start, s since 1970 UTC
    double scan_sigma = 6.0;     // -Z: wideband pre-detection threshold
    int max_freqs = 40;          // -S: wideband frequencies decoded at most
    bool quiet = false;          // -q: nothing on standard error when no spot is found
    bool name_time = false;      // --name-time: start from WSJT-X-style file names
    kvw_format format = KVW_PLAIN;  // --format: form of the spots on standard output
    const char *log_path = nullptr; // --log: file the spots are appended to
    double dial_hz = NAN;        // --dial: dial frequency (USB) or I/Q centre, Hz
    const char *picture = nullptr;           // -W: waterfall picture file
    int pic_width = 1200, pic_height = 600;  // -G
    bool pic_tiles = false;                  // --tiles: wideband tile pictures too
    kvin_raw raw{};              // --raw: raw sample format and rate (KVIN_RIFF: a header)
    double block_s = 0.0;        // --block: longest block decoded at once, s (0: automatic)
};

// Parses a whole command line into *r, the known callsigns into *known (its
// count starts at 0). Help and version texts go to `out`, messages to `err`.
// Returns KVO_GO_ON when the run goes on to decoding, else the exit status
// (0 after -h, -v or -V, 2 after a bad command line).
int kvo_parse(int argc, char **argv, kvo_run *r, kvo_known_list *known, FILE *out, FILE *err);

// Help text of the program named `prog`.
void kvo_usage(FILE *f, const char *prog);

// Adds the callsigns of a list text of n bytes to `known`: commas, white
// space and NUL bytes separate them, '#' comments run to the end of the line,
// at most 15 characters of each are kept; a callsign the OPERA encoder refuses
// is reported on `err` (in the form `format`, non-printing bytes escaped) and
// skipped. Returns 0, or 2 (after the message) when the list is full.
int kvo_add_known_text(const char *prog, const char *text, size_t n, kvo_known_list *known,
                       FILE *err, kvw_format format);

// True when the first n characters of a and b agree, ignoring case.
bool kvo_ieq(const char *a, const char *b, size_t n);

// Writes one message line in the form `format` ("error" or "warning" kind).
void kvo_say(FILE *err, kvw_format format, const char *kind, const char *file, const char *fmt,
             ...) __attribute__((format(printf, 5, 6)));
