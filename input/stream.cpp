// Sample streams read front to back: the header walk of a RIFF/RF64 file done
// with reads only (a regular file may still seek back to a data chunk that
// came before its fmt chunk), then frames converted piece by piece.
//
//   offset 0   "RIFF" | "RF64"   size (unused)   "WAVE"
//   offset 12  chunk:  id[4]  size[4, LE]  body[size]  (pad byte if size odd)
//   "ds64"  body: riff_size[8] data_size[8] sample_count[8] table_len[4] ...
//   "data"  size 0 or 0xFFFFFFFF on a pipe (and no ds64 size): until the end

// 64-bit file positions also on 32-bit hosts.
#define _FILE_OFFSET_BITS 64

#include "input/stream.h"
#include "input/riff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One message line, unless the stream was opened quietly.
__attribute__((format(printf, 2, 3))) void say(const kvin_stream *s, const char *fmt, ...) {
    if (s->quiet) return;
    va_list ap;
    va_start(ap, fmt);
    // Without a sink the line goes to stderr with its newline. A sink gets the text without it,
    // cut to 1023 bytes when a long path makes the message longer.
    if (!s->sink) {
        vfprintf(stderr, fmt, ap);
        va_end(ap);
        return;
    }
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    s->sink(s->sink_ctx, line);
}

// The header walk asks get_exact for at most 40 bytes, well inside this size. open_riff doubles
// the frame size and grows the buffer when that exceeds 65536, so frames up to 32768 bytes need no
// growth.
constexpr size_t KVIN_STAGE = 1 << 16;  // staging bytes (grown for a wider frame)
constexpr uint32_t KVIN_SIZE_UNKNOWN = 0xFFFFFFFFu;

struct raw_name {
    const char *name;
    int kind, channels, bits, is_float;
};
// channels and bits describe one frame: cf32 has 2 values of 32 bits, so open_raw makes its frame
// 8 bytes. Two channels also mark the format as I/Q there.
const raw_name RAW_NAMES[] = {
    {"cu8", KVIN_CU8, 2, 8, 0},   {"cs8", KVIN_CS8, 2, 8, 0}, {"cs16", KVIN_CS16, 2, 16, 0},
    {"cf32", KVIN_CF32, 2, 32, 1}, {"s16", KVIN_S16, 1, 16, 0}, {"f32", KVIN_F32, 1, 32, 1},
};

// Bytes consumed from the start of the file: the descriptor's position less
// what is staged and not yet used.
struct walker {
    kvin_stream *s;
    // Serves as an absolute file offset for seeks, so each helper that takes or skips bytes must
    // keep it in step with s->pos.
    uint64_t consumed = 0;
    bool interrupted = false;
};

// One read(2) into the staging buffer after its unused bytes; 0 at the end,
// -1 on error (EINTR reported as interrupted).
long stage_more(kvin_stream *s, bool *interrupted) {
    // Unused bytes move to the front so that the free room lies behind them. Any pointer into the
    // staging buffer is stale after this.
    if (s->pos > 0) {
        memmove(s->buf.get(), s->buf.get() + s->pos, s->len - s->pos);
        s->len -= s->pos;
        s->pos = 0;
    }
    // A full buffer must not reach read(): a request for zero bytes would return 0 and pass for
    // the end of the stream. Callers wait for no more bytes than cap holds.
    if (s->len >= s->cap) return -1;
    for (;;) {
        const ssize_t n = read(s->fd, s->buf.get() + s->len, s->cap - s->len);
        if (n >= 0) {
            s->len += (size_t)n;
            return (long)n;
        }
        // Not retried, so that a signal can end a wait on a silent pipe. Bytes already staged stay
        // in place and a later call can go on from them.
        if (errno == EINTR) {
            if (interrupted) *interrupted = true;
            return -1;
        }
        return -1;
    }
}

// Exactly n header bytes into out (n <= the staging size); false at the end.
bool get_exact(walker *w, unsigned char *out, size_t n) {
    kvin_stream *s = w->s;
    while (s->len - s->pos < n) {
        // On failure nothing is consumed: a partly arrived header stays staged and out is not
        // written.
        if (stage_more(s, &w->interrupted) <= 0) return false;
    }
    memcpy(out, s->buf.get() + s->pos, n);
    s->pos += n;
    w->consumed += n;
    return true;
}

// Passes over n bytes: a seek on a regular file, reads on a pipe. False when
// the stream ends first.
bool skip_bytes(walker *w, uint64_t n) {
    kvin_stream *s = w->s;
    const uint64_t staged = s->len - s->pos;
    if (n <= staged) {
        s->pos += (size_t)n;
        w->consumed += n;
        return true;
    }
    // The descriptor stands ahead of the walk by the staged bytes, so the seek is absolute. With
    // 20 bytes consumed, 65516 staged and n = 100000, the target is 100020. Seeking past the end
    // succeeds too; the next get_exact then finds no bytes and ends the walk.
    if (s->seekable) {
        const uint64_t target = w->consumed + n;
        if (target > (uint64_t)INT64_MAX || lseek(s->fd, (off_t)target, SEEK_SET) < 0) return false;
        s->len = s->pos = 0;
        w->consumed = target;
        return true;
    }
    n -= staged;
    w->consumed += staged;
    s->len = s->pos = 0;
    while (n > 0) {
        if (stage_more(s, &w->interrupted) <= 0) return false;
        const size_t take = s->len < n ? s->len : (size_t)n;
        // Bytes read beyond the skipped range stay staged, as they are the start of the next
        // chunk. While n is still above 0 the whole buffer was taken, so the next stage_more
        // starts with an empty one.
        s->pos = take;
        n -= take;
        w->consumed += take;
    }
    return true;
}

// Jumps to an absolute offset. The staged bytes belong to the old position and are dropped.
// open_riff gets here just for regular files, since a pipe with its data before fmt has been
// refused by then.
bool seek_to(walker *w, uint64_t offset) {
    kvin_stream *s = w->s;
    if (lseek(s->fd, (off_t)offset, SEEK_SET) < 0) return false;
    s->len = s->pos = 0;
    w->consumed = offset;
    return true;
}

bool grow_stage(kvin_stream *s, size_t want) {
    if (want <= s->cap) return true;
    auto bigger = riff_alloc<unsigned char>(want);
    if (!bigger) return false;
    // Carries the unread bytes over, which may already be the first frames. They fit, as want
    // exceeds the old cap. When the allocation fails the old buffer is left as it was.
    memcpy(bigger.get(), s->buf.get() + s->pos, s->len - s->pos);
    s->len -= s->pos;
    s->pos = 0;
    s->buf = std::move(bigger);
    s->cap = want;
    return true;
}

// Walks the chunks up to the data; 0 with the stream placed at its first
// frame, -1 after the message.
int open_riff(kvin_stream *s, bool iq) {
    walker w{s};
    const char *who = s->who;
    const char *path = s->path;
    unsigned char head[12];
    const bool head_ok = get_exact(&w, head, 12) && memcmp(head + 8, "WAVE", 4) == 0 &&
                         (memcmp(head, "RIFF", 4) == 0 || memcmp(head, "RF64", 4) == 0);
    if (!head_ok) {
        if (w.interrupted)
            say(s, "%s: '%s' - interrupted before the samples began\n", who, path);
        else
            say(s, "%s: '%s' is not a valid RIFF/RF64 WAVE file\n", who, path);
        return -1;
    }
    s->rf64 = memcmp(head, "RF64", 4) == 0;

    // at_data means the stream already stands on the first frame. If it stays false with both
    // chunks found, the data came first and seek_to has to go back to data_offset.
    bool ds64_seen = false, fmt_seen = false, data_seen = false, at_data = false;
    uint64_t ds64_size = 0, data_offset = 0, data_size = 0;
    bool data_until_end = false;
    riff_format fmt;
    for (;;) {
        unsigned char ch[8];
        if (!get_exact(&w, ch, 8)) break;
        const uint32_t size = get_le32(ch + 4);
        const uint64_t body = w.consumed;
        uint64_t used = 0;  // body bytes read here
        if (memcmp(ch, "ds64", 4) == 0) {
            unsigned char ds[28];
            // A ds64 body too short for its fixed fields is skipped whole, leaving ds64_seen
            // false.
            if (size >= 28) {
                if (!get_exact(&w, ds, 28)) break;
                used = 28;
                ds64_size = get_le64(ds + 8);
                ds64_seen = true;
            }
        } else if (memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) break;
            unsigned char b[40];
            // The extensible fields end at byte 40; anything after that is passed over by
            // skip_bytes below.
            const size_t want = size < 40 ? size : 40;
            if (!get_exact(&w, b, want)) break;
            used = want;
            riff_parse_format(b, want, &fmt);
            fmt_seen = true;
        } else if (memcmp(ch, "data", 4) == 0) {
            // On a regular file the walk goes on after a data chunk that precedes fmt, so a later
            // data chunk replaces this one. The first one found after fmt ends the walk.
            data_offset = body;
            data_seen = true;
            data_until_end = false;
            // A zero ds64 size does not count as a size. On a pipe the data then runs to the end;
            // on a regular file the field is taken as it stands, 4294967295 bytes, and cut to the
            // file's real length further down.
            if (size == KVIN_SIZE_UNKNOWN && ds64_seen && ds64_size > 0) {
                data_size = ds64_size;
            } else if (!s->seekable && (size == 0 || size == KVIN_SIZE_UNKNOWN)) {
                data_until_end = true;  // a streaming writer's placeholder
            } else {
                data_size = size;
            }
            if (fmt_seen) {
                at_data = true;
                break;
            }
            if (!s->seekable) {
                say(s, "%s: '%s' - data chunk before the fmt chunk cannot be read from a stream\n",
                        who, path);
                return -1;
            }
            // This size cannot tell where the next chunk starts, so the walk stops. No fmt chunk
            // has been seen at this point, and the open fails below.
            if (size == KVIN_SIZE_UNKNOWN) break;
        }
        // used never exceeds size, so the difference cannot wrap. A fmt chunk of 41 bytes has 40
        // read above and leaves 41 - 40 + 1 = 2 to skip, the last being the pad byte.
        if (!skip_bytes(&w, (uint64_t)size - used + (size & 1))) break;
    }
    // Tested before the missing-chunk case, because a walk cut short by a signal would otherwise
    // be reported as a damaged file.
    if (w.interrupted) {
        say(s, "%s: '%s' - interrupted before the samples began\n", who, path);
        return -1;
    }
    if (!fmt_seen || !data_seen) {
        say(s, "%s: '%s' - missing fmt or data chunk\n", who, path);
        return -1;
    }
    if (!at_data && !seek_to(&w, data_offset)) {
        say(s, "%s: seek error in '%s'\n", who, path);
        return -1;
    }
    const unsigned tag = fmt.tag, bits = fmt.bits, channels = fmt.channels;
    const bool is_float = fmt.is_float();
    // Comes before the general depth test so that float files get their own message. An extensible
    // format whose sub-format is not float passes on as integer PCM.
    if (is_float && !riff_depth_ok(fmt)) {
        say(s, "%s: float format requires 32-bit or 64-bit samples (got %u-bit)\n", who, bits);
        return -1;
    }
    if (tag != RIFF_TAG_PCM && tag != RIFF_TAG_FLOAT && tag != RIFF_TAG_EXTENSIBLE) {
        say(s, "%s: unsupported audio format %u (integer or float PCM required)\n", who, tag);
        return -1;
    }
    if (!riff_depth_ok(fmt)) {
        say(s, "%s: unsupported bit depth %u\n", who, bits);
        return -1;
    }
    if (iq && channels != 2) {
        say(s, "%s: '%s' has %u channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n",
                who, path, channels);
        return -1;
    }
    // Zero channels would make the frame size 0, and the frame count below divides by it.
    if (channels == 0) {
        say(s, "%s: invalid channel count\n", who);
        return -1;
    }
    s->rate = fmt.rate;
    s->channels = (int)channels;
    s->bits = (int)bits;
    s->is_float = is_float ? 1 : 0;
    s->is_iq = iq ? 1 : 0;
    // Worked out from depth and channels, not from the align field: 24-bit stereo gives 3 * 2 = 6
    // bytes.
    s->frame = (size_t)(bits / 8) * channels;
    // A regular file can be checked against its real length now. On a pipe a shortfall shows up
    // later, in kvin_read.
    if (s->seekable) {
        struct stat st;
        if (fstat(s->fd, &st) != 0 || st.st_size < 0) {
            say(s, "%s: cannot determine the size of '%s'\n", who, path);
            return -1;
        }
        const uint64_t available = (uint64_t)st.st_size > data_offset ? (uint64_t)st.st_size - data_offset : 0;
        if (available < data_size) {
            say(s, "%s: warning - data chunk claims %llu bytes but only %llu are available%s; truncating.\n",
                    who, (unsigned long long)data_size, (unsigned long long)available, iq ? "" : " in the file");
            data_size = available;
        }
    }
    s->until_end = data_until_end;
    s->declared = data_size;
    s->left = data_size;
    if (!s->until_end) {
        // Less than one whole frame is refused here. Otherwise a partial last frame is dropped:
        // 1003 bytes of 4-byte frames count as 250.
        if (data_size < s->frame) {
            say(s, "%s: no usable %s data in '%s'\n", who, iq ? "I/Q" : "audio", path);
            return -1;
        }
        s->total_frames = (int64_t)(data_size / s->frame);
    }
    // kvin_read waits until a whole frame is staged, which needs a cap of at least one frame. The
    // widest case, 65535 channels of 64 bits, asks for 1048560 bytes.
    if (!grow_stage(s, 2 * s->frame)) {
        say(s, "%s: memory allocation failed (%zu-byte frames)\n", who, s->frame);
        return -1;
    }
    return 0;
}

// Sets up a headerless stream: the layout comes from RAW_NAMES, the rate from the caller, and the
// first byte is already the first frame.
int open_raw(kvin_stream *s, const kvin_raw *raw) {
    const raw_name *f = nullptr;
    for (const raw_name &r : RAW_NAMES)
        if (r.kind == raw->kind) f = &r;
    if (!f || raw->rate == 0) {
        say(s, "raw_read: no raw format or rate for '%s'\n", s->path);
        return -1;
    }
    s->kind = f->kind;
    s->rate = raw->rate;
    s->channels = f->channels;
    s->bits = f->bits;
    s->is_float = f->is_float;
    s->is_iq = f->channels == 2;
    s->frame = (size_t)f->channels * (size_t)(f->bits / 8);
    // Holds for pipes, and for a file whose size cannot be had. A known size replaces it with a
    // byte budget, as for a data chunk.
    s->until_end = true;
    if (s->seekable) {
        struct stat st;
        if (fstat(s->fd, &st) == 0 && st.st_size >= 0) {
            s->until_end = false;
            s->declared = s->left = (uint64_t)st.st_size;
            s->total_frames = (int64_t)((uint64_t)st.st_size / s->frame);
        }
    }
    return 0;
}

// One value of a raw format.
double raw_value(int kind, const unsigned char *p, int64_t *nonfinite) {
    switch (kind) {
    case KVIN_CU8:
        // Centred on 127.5, so 0 and 255 give -0.99609375 and +0.99609375 and no code gives
        // exactly 0. The 8-bit WAV samples of riff_pcm_value are centred on 128 instead.
        return ((double)p[0] - 127.5) * 0.0078125;
    case KVIN_CS8:
        return (double)(int8_t)p[0] * 0.0078125;
    case KVIN_CS16:
    case KVIN_S16:
        return riff_pcm_value(p, 16);
    default:
        return riff_float_value(p, 32, nonfinite);
    }
}

}  // namespace

// Parses "name:rate", such as "cu8:2400000". out is written on success alone.
bool kvin_parse_raw(const char *text, kvin_raw *out) {
    const char *colon = text ? strchr(text, ':') : nullptr;
    // The digit test is needed because strtoull accepts leading blanks and signs, and would turn
    // "-1" into a huge value.
    if (!colon || colon[1] < '0' || colon[1] > '9') return false;
    // Names are compared by length as well, so that "cs1" does not match "cs16".
    const size_t n = (size_t)(colon - text);
    int kind = -1;
    for (const raw_name &r : RAW_NAMES)
        if (strlen(r.name) == n && strncmp(r.name, text, n) == 0) kind = r.kind;
    if (kind < 0) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long rate = strtoull(colon + 1, &end, 10);
    // Rejects trailing text such as "48k", a rate of 0 and anything above 2147483647.
    if (*end || errno == ERANGE || rate < 1 || rate > 2147483647ULL) return false;
    out->kind = kind;
    out->rate = (uint32_t)rate;
    return true;
}

// Must agree with the two-channel rows of RAW_NAMES, from which open_raw sets is_iq.
bool kvin_raw_is_iq(int kind) { return kind == KVIN_CU8 || kind == KVIN_CS8 || kind == KVIN_CS16 || kind == KVIN_CF32; }

void kvin_fd::reset() noexcept {
    if (owns && fd >= 0) close(fd);
    fd = -1;
    owns = false;
}

// Closes what this object held, then empties the source so that the descriptor is closed once.
// Without the self-assignment test, reset would close the descriptor about to be taken.
kvin_fd &kvin_fd::operator=(kvin_fd &&o) noexcept {
    if (this != &o) {
        reset();
        fd = o.fd;
        owns = o.owns;
        o.fd = -1;
        o.owns = false;
    }
    return *this;
}

// Can be called repeatedly. The format fields and counters stay readable, while the cleared fd
// makes kvin_read return KVIN_FAILED.
void kvin_close(kvin_stream *s) {
    s->in.reset();
    s->fd = -1;
    s->buf.reset();
    s->len = s->pos = s->cap = 0;
}

int kvin_open(const char *path, bool iq, const kvin_raw *raw, kvin_stream *s, bool quiet,
              kvin_sink sink, void *sink_ctx) {
    // Releases what an earlier open left in s, so s must be an initialised stream, not raw memory.
    kvin_close(s);
    *s = kvin_stream{};
    // The pointer is kept, not the text: path must outlive the stream, since kvin_read names it in
    // its messages.
    s->path = path;
    s->quiet = quiet;
    s->sink = sink;
    s->sink_ctx = sink_ctx;
    // A raw request of kind KVIN_RIFF counts as none. With a real raw format iq is ignored and the
    // format decides.
    const bool is_raw = raw && raw->kind != KVIN_RIFF;
    s->who = is_raw ? "raw_read" : iq ? "iq_read" : "wav_read";
    if (strcmp(path, "-") == 0) {
        s->in.fd = STDIN_FILENO;
    } else {
        // A FIFO waits here for its writer, as any reader of one does; a
        // signal ends the wait.
        s->in.fd = open(path, O_RDONLY | O_CLOEXEC);
        if (s->in.fd < 0) {
            say(s, "%s: cannot open '%s'\n", s->who, path);
            return -1;
        }
        s->in.owns = true;
    }
    s->fd = s->in.fd;
    struct stat st;
    // If fstat fails the stream counts as not seekable and is read front to back. Seeks rely on
    // offsets counted from 0, which an inherited standard input need not start at.
    const bool st_ok = fstat(s->fd, &st) == 0;
    // Standard input is read as a stream even when it is a file.
    s->seekable = st_ok && S_ISREG(st.st_mode) && s->in.owns;
    // Opening a directory for reading succeeds, so it has to be caught here to get a clear
    // message.
    if (st_ok && S_ISDIR(st.st_mode)) {
        say(s, "%s: '%s' is a directory\n", s->who, path);
        kvin_close(s);
        return -1;
    }
    s->buf = riff_alloc<unsigned char>(KVIN_STAGE);
    if (!s->buf) {
        say(s, "%s: memory allocation failed (staging buffer)\n", s->who);
        kvin_close(s);
        return -1;
    }
    s->cap = KVIN_STAGE;
    const int rc = is_raw ? open_raw(s, raw) : open_riff(s, iq);
    if (rc != 0) {
        kvin_close(s);
        return -1;
    }
    return 0;
}

// True when kvin_read would have to wait: less than a frame is staged and poll reports nothing. An
// end or error on the descriptor makes poll return nonzero, so it does not count as idle and
// kvin_read gets to report it.
bool kvin_idle(const kvin_stream *s) {
    if (s->ended || s->fd < 0 || s->seekable) return false;
    if (s->len - s->pos >= s->frame) return false;
    struct pollfd p = {s->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// False means that ms milliseconds passed with nothing to read. Data, a hangup or a signal all
// give true. Staged frames are not looked at, and a negative ms waits without limit.
bool kvin_wait(const kvin_stream *s, int ms) {
    if (s->ended || s->fd < 0 || s->seekable) return true;
    struct pollfd p = {s->fd, POLLIN, 0};
    return poll(&p, 1, ms) != 0;
}

long kvin_read(kvin_stream *s, double *x, double *q, long max) {
    if (s->fd < 0 || max < 1 || !x || (s->is_iq && !q)) return KVIN_FAILED;
    // Waits for one whole frame, not for max of them, so a slow pipe delivers its samples as they
    // arrive.
    while (s->len - s->pos < s->frame) {
        // ended is kept in the stream, so once the end or a read error has been met, no further
        // read is tried from here.
        if (s->ended || (!s->until_end && s->left < s->frame)) {
            s->ended = true;
            return KVIN_END;
        }
        bool interrupted = false;
        const long n = stage_more(s, &interrupted);
        if (n == 0 || (n < 0 && !interrupted)) {
            if (n < 0) {
                say(s, "%s: read error in '%s': %s\n", s->who, s->path, strerror(errno));
                s->ended = true;
                return KVIN_FAILED;
            }
            s->ended = true;
            // A stream that ends before its first frame is a failure, not a normal end, so that
            // empty input is not taken for a finished recording.
            if (s->frames == 0) {
                say(s, "%s: no usable %s data in '%s'\n", s->who, s->is_iq ? "I/Q" : "audio", s->path);
                return KVIN_FAILED;
            }
            // The count adds the staged partial frame to what was delivered: 1000 bytes declared,
            // 400 left and 2 staged make 602.
            if (!s->until_end && s->left >= s->frame)
                say(s, "%s: warning - data chunk claims %llu bytes but the stream ended after %llu; truncating.\n",
                        s->who, (unsigned long long)s->declared,
                        (unsigned long long)(s->declared - s->left + (s->len - s->pos)));
            return KVIN_END;
        }
        // ended stays false and the staged bytes are kept, so the caller may simply call again.
        if (n < 0) return KVIN_INTERRUPTED;
    }
    size_t avail = (s->len - s->pos) / s->frame;
    // Staged bytes may run past the data into later chunks, which must not be converted as
    // samples.
    if (!s->until_end && avail > s->left / s->frame) avail = (size_t)(s->left / s->frame);
    const size_t n = avail < (size_t)max ? avail : (size_t)max;
    const unsigned char *p = s->buf.get() + s->pos;
    const size_t width = (size_t)(s->bits / 8);
    const bool is_float = s->is_float != 0;
    for (size_t k = 0; k < n; ++k, p += s->frame) {
        if (s->kind != KVIN_RIFF) {
            x[k] = raw_value(s->kind, p, &s->nonfinite);
            if (s->is_iq) q[k] = raw_value(s->kind, p + width, &s->nonfinite);
        } else if (s->is_iq) {
            x[k] = riff_sample(p, s->bits, is_float, &s->nonfinite);
            q[k] = riff_sample(p + width, s->bits, is_float, &s->nonfinite);
        } else if (s->channels == 1) {
            x[k] = riff_sample(p, s->bits, is_float, &s->nonfinite);
        } else {
            // More than one channel without I/Q is mixed down to the mean in x; q is not touched.
            x[k] = riff_frame_mean(p, s->channels, width, s->bits, is_float, &s->nonfinite);
        }
    }
    s->pos += n * s->frame;
    // left shrinks by whole frames, so a partial last frame remains in it and falls below the
    // frame size, which ends the stream.
    if (!s->until_end) s->left -= n * s->frame;
    s->frames += (int64_t)n;
    return (long)n;
}
