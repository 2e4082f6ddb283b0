// Pieces shared by the WAV, I/Q and stream readers: little-endian fields, the
// file guard, their own non-throwing allocation, the sample converters, one
// step of the chunk walk, the fmt fields, the size of the file behind the data
// chunk, and the block-by-block read of the frames.
//
//   chunk:  id[4]  size[4, LE]  body[size]  (pad byte if size odd)
//   "fmt "  body: tag[2] channels[2] rate[4] byte_rate[4] align[2] bits[2]
//           cb_size[2] valid_bits[2] channel_mask[4] sub_format[16]  (extensible, tag 65534)
//   sub_format: code[4] 00 00 10 00 80 00 00 AA 00 38 9B 71   (code 1 PCM, 3 IEEE float)
//
// Internal to input/; include it after defining _FILE_OFFSET_BITS 64.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

static_assert(sizeof(off_t) == 8, "the readers need 64-bit file positions");

struct riff_file_closer {
    void operator()(FILE *f) const noexcept { fclose(f); }
};
using riff_file = std::unique_ptr<FILE, riff_file_closer>;

constexpr size_t RIFF_BLOCK_FRAMES = 65536;
constexpr long long RIFF_MAX_COUNT = 2147483647LL;

inline uint16_t get_le16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t get_le64(const unsigned char *p) {
    return (uint64_t)get_le32(p) | ((uint64_t)get_le32(p + 4) << 32);
}

// Heap array of n value-initialised elements, or null when n is 0, absurd or
// cannot be had. Never throws.
template <class T>
std::unique_ptr<T[]> riff_alloc(size_t n) {
    if (n == 0 || n > ((size_t)-1 >> 1) / sizeof(T)) return std::unique_ptr<T[]>();
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Value of one little-endian integer sample, scaled to -1 ... +1: 8 bits
// unsigned, 16, 24 and 32 bits signed (divided by 128, 32768, 2^23, 2^31).
inline double riff_pcm_value(const unsigned char *b, int bits) {
    switch (bits) {
    case 8:
        return ((int)b[0] - 128) * 0.0078125;
    case 16:
        return (int16_t)(uint16_t)(b[0] | (b[1] << 8)) * 3.0517578125e-5;
    case 24: {
        int32_t v = (int32_t)((uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16));
        if (v & 0x800000) v -= 0x1000000;
        return v * 1.1920928955078125e-7;
    }
    case 32:
        return (int32_t)get_le32(b) * 4.656612873077393e-10;
    default:
        return 0.0;
    }
}

// A sample value that is NaN or infinite becomes 0 and is counted: one such
// sample would otherwise spread through every transform of the recording.
inline double riff_finite(double v, int64_t *nonfinite) {
    if (std::isfinite(v)) return v;
    ++*nonfinite;
    return 0.0;
}

// Value of one little-endian IEEE float sample of 32 or 64 bits, unscaled.
inline double riff_float_value(const unsigned char *p, int bits, int64_t *nonfinite) {
    if (bits == 64) {
        const uint64_t u = get_le64(p);
        double v;
        memcpy(&v, &u, sizeof v);
        return riff_finite(v, nonfinite);
    }
    const uint32_t u = get_le32(p);
    float v;
    memcpy(&v, &u, sizeof v);
    return riff_finite((double)v, nonfinite);
}

// One sample of either encoding.
inline double riff_sample(const unsigned char *p, int bits, bool is_float, int64_t *nonfinite) {
    return is_float ? riff_float_value(p, bits, nonfinite) : riff_pcm_value(p, bits);
}

// The mean of the channels of one frame. Float channels are scaled before they are
// added: the sum of large finite samples would otherwise overflow to infinity.
inline double riff_frame_mean(const unsigned char *p, int channels, size_t width, int bits,
                              bool is_float, int64_t *nonfinite) {
    double sum = 0.0;
    if (is_float) {
        for (int c = 0; c < channels; ++c)
            sum += riff_float_value(p + (size_t)c * width, bits, nonfinite) / channels;
        return sum;
    }
    for (int c = 0; c < channels; ++c) sum += riff_pcm_value(p + (size_t)c * width, bits);
    return sum / channels;
}

// One chunk header: its id, its size field and where its body starts.
struct riff_chunk {
    unsigned char id[4];
    uint32_t size;
    off_t body;
    bool is(const char *name) const { return memcmp(id, name, 4) == 0; }
};

// Reads the next chunk header; false at the end of the file or when the
// position of the body cannot be told, which ends the walk.
inline bool riff_next_chunk(FILE *f, riff_chunk *c) {
    unsigned char ch[8];
    if (fread(ch, 1, 8, f) != 8) return false;
    c->body = ftello(f);
    if (c->body < 0) return false;
    memcpy(c->id, ch, 4);
    c->size = get_le32(ch + 4);
    return true;
}

// Moves past the body of a chunk and its pad byte; false when the seek fails.
inline bool riff_skip_chunk(FILE *f, const riff_chunk &c) {
    return fseeko(f, c.body + (off_t)c.size + (off_t)(c.size & 1), SEEK_SET) == 0;
}

constexpr unsigned RIFF_TAG_PCM = 1, RIFF_TAG_FLOAT = 3, RIFF_TAG_EXTENSIBLE = 65534;

struct riff_format {
    unsigned tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint32_t sub = 0;  // extensible sub-format code (1 PCM, 3 float); 0 when absent or unknown
    // IEEE float samples: tag 3, or the extensible form with the float sub-format.
    bool is_float() const { return tag == RIFF_TAG_FLOAT || (tag == RIFF_TAG_EXTENSIBLE && sub == 3); }
};

// Fields of the first min(size, 40) bytes of a fmt chunk body (at least 16).
inline void riff_parse_format(const unsigned char *b, size_t len, riff_format *fmt) {
    static const unsigned char GUID_TAIL[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt->tag = get_le16(b);
    fmt->channels = get_le16(b + 2);
    fmt->rate = get_le32(b + 4);
    fmt->bits = get_le16(b + 14);
    fmt->sub = 0;
    if (fmt->tag == RIFF_TAG_EXTENSIBLE && len >= 40 && memcmp(b + 28, GUID_TAIL, 12) == 0)
        fmt->sub = get_le32(b + 24);
}

// Reads the fields of a fmt chunk body; false (fields untouched) when the
// body is shorter than 16 bytes or the file ends inside it.
inline bool riff_read_format(FILE *f, const riff_chunk &c, riff_format *fmt) {
    if (c.size < 16) return false;
    unsigned char b[40];
    const size_t want = c.size < 40 ? c.size : 40;
    if (fread(b, 1, want, f) != want) return false;
    riff_parse_format(b, want, fmt);
    return true;
}

// Bit depths a format may have: 32 or 64 for float, else 8, 16, 24 or 32.
inline bool riff_depth_ok(const riff_format &fmt) {
    if (fmt.is_float()) return fmt.bits == 32 || fmt.bits == 64;
    return fmt.bits == 8 || fmt.bits == 16 || fmt.bits == 24 || fmt.bits == 32;
}

// Bytes of the file from `offset` to its end (0 when it ends before), with the
// position left where it was; -1 when the size cannot be told.
inline long long riff_bytes_from(FILE *f, off_t offset) {
    const off_t here = ftello(f);
    off_t length = -1;
    if (here >= 0 && fseeko(f, 0, SEEK_END) == 0) length = ftello(f);
    if (here < 0 || length < 0 || fseeko(f, here, SEEK_SET) != 0) return -1;
    return length > offset ? (long long)(length - offset) : 0;
}

// Frames in one staging block: never more than the data itself, so a wide
// frame on a short file cannot ask for more memory than the file holds.
inline size_t riff_block_frames(long long count) {
    return (size_t)count < RIFF_BLOCK_FRAMES ? (size_t)count : RIFF_BLOCK_FRAMES;
}

// Reads `count` frames of `frame` bytes through `block` (room for
// `block_frames` frames), handing each block to convert(block, n, done);
// false on a short read.
template <class Convert>
bool riff_read_frames(FILE *f, unsigned char *block, size_t frame, size_t block_frames, size_t count,
                      Convert convert) {
    for (size_t done = 0; done < count;) {
        const size_t left = count - done;
        const size_t n = left < block_frames ? left : block_frames;
        if (fread(block, frame, n, f) != n) return false;
        convert(block, n, done);
        done += n;
    }
    return true;
}
