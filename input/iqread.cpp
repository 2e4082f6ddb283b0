// Stereo I/Q capture reader: left channel = I, right channel = Q, as doubles.
//
//   offset 0   "RIFF" | "RF64"   size (unused)   "WAVE"
//   offset 12  chunk:  id[4]  size[4, LE]  body[size]  (pad byte if size odd)
//   "ds64"  body: riff_size[8] data_size[8] sample_count[8] table_len[4] ...
//   "fmt "  body: tag[2] channels[2] rate[4] byte_rate[4] align[2] bits[2] ext...
//   "data"  body: frames  I[bits/8] Q[bits/8]; size 0xFFFFFFFF = see ds64
//
// Integer PCM (tag 1 or 65534) is scaled to -1 ... +1; IEEE float of 32 or 64
// bits (tag 3, or 65534 with the float sub-format) is kept as it stands, a
// NaN or infinite value read as 0. Every failure prints one "iq_read: " line.

// 64-bit file positions also on 32-bit hosts (RF64 captures exceed 4 GiB).
#define _FILE_OFFSET_BITS 64

#include "input/iqread.h"
#include "input/riff.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t IQ_SIZE_IN_DS64 = 0xFFFFFFFFu;

}  // namespace

double pcm_value(const unsigned char *b, int bits) { return riff_pcm_value(b, bits); }

int iq_read(const char *path, iq_data *iq) {
    *iq = iq_data{};
    riff_file f(fopen(path, "rb"));
    if (!f) {
        fprintf(stderr, "iq_read: cannot open '%s'\n", path);
        return -1;
    }
    unsigned char head[12];
    if (fread(head, 1, 12, f.get()) != 12 || memcmp(head + 8, "WAVE", 4) != 0 ||
        (memcmp(head, "RF64", 4) != 0 && memcmp(head, "RIFF", 4) != 0)) {
        fprintf(stderr, "iq_read: '%s' is not a valid RIFF/RF64 WAVE file\n", path);
        return -1;
    }

    // Walk the chunks; a data chunk after the fmt chunk, or one whose size
    // lives in ds64 (or is unknown), ends the walk.
    bool ds64_seen = false, fmt_seen = false, data_seen = false;
    uint64_t ds64_size = 0, data_size = 0;
    off_t data_offset = 0;
    riff_format fmt;
    riff_chunk c;
    while (riff_next_chunk(f.get(), &c)) {
        if (c.is("ds64")) {
            unsigned char ds[28];
            if (fread(ds, 1, 28, f.get()) == 28) {
                ds64_size = get_le64(ds + 8);
                ds64_seen = true;
            }
        } else if (c.is("fmt ")) {
            if (!riff_read_format(f.get(), c, &fmt)) break;
            fmt_seen = true;
        } else if (c.is("data")) {
            data_offset = c.body;
            if (c.size == IQ_SIZE_IN_DS64 && ds64_seen) {
                data_size = ds64_size;
                data_seen = true;
                break;
            }
            data_size = c.size;
            data_seen = true;
            if (c.size == IQ_SIZE_IN_DS64 || fmt_seen) break;
        }
        if (!riff_skip_chunk(f.get(), c)) break;
    }
    const unsigned tag = fmt.tag, channels = fmt.channels, bits = fmt.bits;
    const uint32_t rate = fmt.rate;
    if (!fmt_seen || !data_seen) {
        fprintf(stderr, "iq_read: '%s' - missing fmt or data chunk\n", path);
        return -1;
    }
    const bool is_float = fmt.is_float();
    if (is_float && !riff_depth_ok(fmt)) {
        fprintf(stderr, "iq_read: float format requires 32-bit or 64-bit samples (got %u-bit)\n", bits);
        return -1;
    }
    if (tag != RIFF_TAG_PCM && tag != RIFF_TAG_FLOAT && tag != RIFF_TAG_EXTENSIBLE) {
        fprintf(stderr, "iq_read: unsupported audio format %u (integer or float PCM required)\n",
                tag);
        return -1;
    }
    if (!riff_depth_ok(fmt)) {
        fprintf(stderr, "iq_read: unsupported bit depth %u\n", bits);
        return -1;
    }
    if (channels != 2) {
        fprintf(stderr,
                "iq_read: '%s' has %u channel(s) - I/Q capture requires exactly 2 (left=I, "
                "right=Q)\n",
                path, channels);
        return -1;
    }

    const long long available = riff_bytes_from(f.get(), data_offset);
    if (available < 0) {
        fprintf(stderr, "iq_read: cannot determine the size of '%s'\n", path);
        return -1;
    }
    if ((uint64_t)available < data_size) {
        fprintf(stderr,
                "iq_read: warning - data chunk claims %llu bytes but only %lld are available; "
                "truncating.\n",
                (unsigned long long)data_size, available);
        data_size = (uint64_t)available;
    }
    const size_t width = bits / 8;
    const size_t frame = 2 * width;
    if (data_size < frame) {
        fprintf(stderr, "iq_read: no usable I/Q data in '%s'\n", path);
        return -1;
    }
    const long long count = (long long)(data_size / frame);
    if (count > RIFF_MAX_COUNT) {
        fprintf(stderr, "iq_read: '%s' is too long (%lld samples per channel, max %ld)\n", path,
                count, 2147483647L);
        return -1;
    }

    const size_t block_frames = riff_block_frames(count);
    iq->i_samples = riff_alloc<double>((size_t)count);
    if (iq->i_samples) iq->q_samples = riff_alloc<double>((size_t)count);
    std::unique_ptr<unsigned char[]> block;
    if (iq->q_samples) block = riff_alloc<unsigned char>(block_frames * frame);
    if (!block) {
        fprintf(stderr, "iq_read: memory allocation failed (%lld samples per channel)\n", count);
        iq_free(iq);
        return -1;
    }
    if (fseeko(f.get(), data_offset, SEEK_SET) != 0) {
        fprintf(stderr, "iq_read: seek error in '%s'\n", path);
        iq_free(iq);
        return -1;
    }
    double *out_i = iq->i_samples.get();
    double *out_q = iq->q_samples.get();
    int64_t nonfinite = 0;
    if (!riff_read_frames(f.get(), block.get(), frame, block_frames, (size_t)count,
                          [&](const unsigned char *p, size_t n, size_t done) {
                              for (size_t k = 0; k < n; ++k, p += frame) {
                                  out_i[done + k] = riff_sample(p, (int)bits, is_float, &nonfinite);
                                  out_q[done + k] = riff_sample(p + width, (int)bits, is_float, &nonfinite);
                              }
                          })) {
        fprintf(stderr, "iq_read: incomplete read of I/Q data\n");
        iq_free(iq);
        return -1;
    }
    block.reset();
    f.reset();
    iq->sample_rate = rate;
    iq->bits = (int32_t)bits;
    iq->count = (int32_t)count;
    iq->is_float = is_float ? 1 : 0;
    iq->nonfinite = nonfinite;
    return 0;
}

void iq_free(iq_data *iq) { *iq = iq_data{}; }
