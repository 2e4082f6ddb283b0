// Pieces shared by the WAV and I/Q readers: little-endian fields, the file
// guard, one step of the chunk walk, the fmt fields, the size of the file
// behind the data chunk, and the block-by-block read of the frames.
//
//   chunk:  id[4]  size[4, LE]  body[size]  (pad byte if size odd)
//   "fmt "  body: tag[2] channels[2] rate[4] byte_rate[4] align[2] bits[2] ext...
//
// Internal to input/; include it after defining _FILE_OFFSET_BITS 64.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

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

struct riff_format {
    unsigned tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
};

// Reads the fields of a fmt chunk body; false (fields untouched) when the
// body is shorter than 16 bytes or the file ends inside it.
inline bool riff_read_format(FILE *f, const riff_chunk &c, riff_format *fmt) {
    if (c.size < 16) return false;
    unsigned char b[40];
    const size_t want = c.size < 40 ? c.size : 40;
    if (fread(b, 1, want, f) != want) return false;
    fmt->tag = get_le16(b);
    fmt->channels = get_le16(b + 2);
    fmt->rate = get_le32(b + 4);
    fmt->bits = get_le16(b + 14);
    return true;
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
