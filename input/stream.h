// Sample streams: a RIFF/WAVE or RF64 recording, or raw interleaved samples
// of a named format and rate, read front to back from a file or standard
// input ("-") in pieces of any size, as mono doubles or as I/Q pairs. Nothing
// is seeked on a pipe; a data size of 0 or 0xFFFFFFFF there (what a writer
// that streams leaves) means "until the end". Memory stays one staging
// buffer, whatever the length of the stream.
//
//   raw formats:  cu8   I/Q unsigned 8-bit (RTL dongles)   (b - 127.5) / 128
//                 cs8   I/Q signed 8-bit                    v / 128
//                 cs16  I/Q signed 16-bit LE                v / 32768
//                 cf32  I/Q 32-bit float LE                 as it stands
//                 s16   real signed 16-bit LE               v / 32768
//                 f32   real 32-bit float LE                as it stands
//
// NaN and infinite values are read as 0 and counted. Every failure prints
// one line on stderr, prefixed "wav_read: ", "iq_read: " or "raw_read: ", or
// hands it (without its newline) to the caller's sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

enum kvin_kind { KVIN_RIFF = 0, KVIN_CU8, KVIN_CS8, KVIN_CS16, KVIN_CF32, KVIN_S16, KVIN_F32 };

// A raw format and its rate, or KVIN_RIFF for a recording with a header.
struct kvin_raw {
    int kind = KVIN_RIFF;
    uint32_t rate = 0;
};

// Parses "FORMAT:RATE" (for example "cu8:2048000"); false when the format is
// unknown or the rate is not a whole number of 1 .. 2147483647 Hz.
bool kvin_parse_raw(const char *text, kvin_raw *out);
// Raw formats that carry I/Q pairs.
bool kvin_raw_is_iq(int kind);

// kvin_read results besides a frame count.
constexpr long KVIN_END = 0;           // the stream is over
constexpr long KVIN_FAILED = -1;       // read error (after its message)
constexpr long KVIN_INTERRUPTED = -2;  // a signal came before any frame

// A descriptor, closed with its holder unless it is standard input.
struct kvin_fd {
    int fd = -1;
    bool owns = false;
    kvin_fd() = default;
    kvin_fd(const kvin_fd &) = delete;
    kvin_fd &operator=(const kvin_fd &) = delete;
    kvin_fd(kvin_fd &&o) noexcept : fd(o.fd), owns(o.owns) { o.fd = -1, o.owns = false; }
    kvin_fd &operator=(kvin_fd &&o) noexcept;
    ~kvin_fd() { reset(); }
    void reset() noexcept;
};

// Receives each message line of a stream, without its newline.
typedef void (*kvin_sink)(void *ctx, const char *line);

struct kvin_stream {
    kvin_fd in;
    int fd = -1;                   // in.fd
    bool seekable = false;         // a regular file
    const char *path = "";
    const char *who = "wav_read";  // message prefix
    int kind = KVIN_RIFF;
    uint32_t rate = 0;
    int channels = 0;
    int bits = 0;
    int is_float = 0;
    int is_iq = 0;                 // frames give I and Q
    bool rf64 = false;
    size_t frame = 0;              // bytes per frame
    bool until_end = false;        // no size: read to the end of the stream
    uint64_t declared = 0;         // data bytes the header claims (when not until_end)
    uint64_t left = 0;             // data bytes still to read (when not until_end)
    int64_t total_frames = -1;     // frames in the data when known in advance
    int64_t frames = 0;            // frames delivered so far
    int64_t nonfinite = 0;         // values read as 0
    bool ended = false;
    bool quiet = false;            // no messages
    kvin_sink sink = nullptr;      // messages go here instead of to stderr
    void *sink_ctx = nullptr;
    std::unique_ptr<unsigned char[]> buf;  // staging bytes [pos, len)
    size_t len = 0, pos = 0, cap = 0;
};

// Opens `path` ("-" for standard input) as audio (iq = false: channels are
// averaged) or as an I/Q capture (iq = true: exactly two channels); with a raw
// format the header is left out and the format says what the samples are.
// Returns 0, or -1 after one message (none when quiet: a probe of the header).
// Messages, then and while reading, go to sink when one is given.
int kvin_open(const char *path, bool iq, const kvin_raw *raw, kvin_stream *s, bool quiet = false,
              kvin_sink sink = nullptr, void *sink_ctx = nullptr);
// Reads at most `max` frames, as many as are at hand after one wait, into x
// (mono or I) and q (Q; may be null for audio). Returns the frame count,
// KVIN_END, KVIN_FAILED or KVIN_INTERRUPTED.
long kvin_read(kvin_stream *s, double *x, double *q, long max);
// True when a read would wait: no whole frame is staged and the descriptor
// has nothing ready. A regular file never waits.
bool kvin_idle(const kvin_stream *s);
// Waits at most `ms` milliseconds for input; true when some is ready (or the
// stream is over or not a pipe).
bool kvin_wait(const kvin_stream *s, int ms);
void kvin_close(kvin_stream *s);
