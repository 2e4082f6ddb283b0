// RIFF/WAVE reader: the whole recording as one array of mono doubles,
// channels averaged; integer PCM scaled to -1 ... +1, IEEE float (tag 3, or
// the extensible float sub-format) of 32 or 64 bits kept as it stands.
//
//   offset 0   "RIFF"   size (unused)   "WAVE"
//   offset 12  chunk:  id[4]  size[4, LE]  body[size]  (pad byte if size odd)
//   "fmt "  body: tag[2] channels[2] rate[4] byte_rate[4] align[2] bits[2] ext...
//   "data"  body: frames of `channels` samples of bits/8 bytes, LE: ch1 ch2 ... chN
//
// Every failure prints one "wav_read: " line on stderr and returns -1.

// 64-bit file positions also on 32-bit hosts (recordings may exceed 2 GiB).
#define _FILE_OFFSET_BITS 64

#include "input/wavread.h"
#include "input/riff.h"

#include <cstdio>
#include <cstring>

namespace {

// Averages the channels of each frame of a block into one mono sample.
// Non-finite float samples count as 0 (and are counted in *nonfinite).
void wav_convert(const unsigned char *block, size_t frames, int channels, int bits, bool is_float,
                 double *out, int64_t *nonfinite) {
    const size_t width = (size_t)(bits / 8);
    const size_t frame = width * (size_t)channels;
    for (size_t k = 0; k < frames; ++k) {
        const unsigned char *p = block + k * frame;
        if (channels == 1) {
            out[k] = riff_sample(p, bits, is_float, nonfinite);
            continue;
        }
        out[k] = riff_frame_mean(p, channels, width, bits, is_float, nonfinite);
    }
}

}  // namespace

int wav_read(const char *path, wav_data *wav) {
    *wav = wav_data{};
    riff_file f(fopen(path, "rb"));
    if (!f) {
        fprintf(stderr, "wav_read: cannot open '%s'\n", path);
        return -1;
    }
    unsigned char head[12];
    if (fread(head, 1, 12, f.get()) != 12 || memcmp(head, "RIFF", 4) != 0 ||
        memcmp(head + 8, "WAVE", 4) != 0) {
        fprintf(stderr, "wav_read: '%s' is not a valid RIFF/WAVE file\n", path);
        return -1;
    }

    // Walk the chunks; a data chunk after the fmt chunk ends the walk.
    bool fmt_seen = false, data_seen = false, data_after_fmt = false;
    off_t data_offset = 0;
    uint64_t data_size = 0;
    riff_format fmt;
    riff_chunk c;
    while (riff_next_chunk(f.get(), &c)) {
        if (c.is("fmt ")) {
            if (!riff_read_format(f.get(), c, &fmt)) break;
            fmt_seen = true;
        } else if (c.is("data")) {
            data_size = c.size;
            data_offset = c.body;
            if (fmt_seen) {
                data_after_fmt = true;
                break;
            }
            data_seen = true;
        }
        if (!riff_skip_chunk(f.get(), c)) break;
    }
    const unsigned tag = fmt.tag, channels = fmt.channels, bits = fmt.bits;
    const uint32_t rate = fmt.rate;
    if (!data_after_fmt && (!fmt_seen || !data_seen)) {
        fprintf(stderr, "wav_read: '%s' - missing fmt or data chunk\n", path);
        return -1;
    }
    if (tag != RIFF_TAG_PCM && tag != RIFF_TAG_FLOAT && tag != RIFF_TAG_EXTENSIBLE) {
        fprintf(stderr, "wav_read: unsupported audio format %u (integer or float PCM required)\n", tag);
        return -1;
    }
    const bool is_float = fmt.is_float();
    if (is_float && !riff_depth_ok(fmt)) {
        fprintf(stderr, "wav_read: float format requires 32-bit or 64-bit samples (got %u-bit)\n", bits);
        return -1;
    }
    if (!riff_depth_ok(fmt)) {
        fprintf(stderr, "wav_read: unsupported bit depth %u\n", bits);
        return -1;
    }
    if (channels == 0) {
        fprintf(stderr, "wav_read: invalid channel count\n");
        return -1;
    }

    const long long available = riff_bytes_from(f.get(), data_offset);
    if (available < 0) {
        fprintf(stderr, "wav_read: cannot determine the size of '%s'\n", path);
        return -1;
    }
    if ((uint64_t)available < data_size) {
        fprintf(stderr,
                "wav_read: warning - data chunk claims %llu bytes but only %lld are available in the "
                "file; truncating.\n",
                (unsigned long long)data_size, available);
        data_size = (uint64_t)available;
    }
    const size_t frame = (size_t)(bits / 8) * channels;
    if (data_size < frame) {
        fprintf(stderr, "wav_read: no usable audio data in '%s'\n", path);
        return -1;
    }
    const long long count = (long long)(data_size / frame);
    if (count > RIFF_MAX_COUNT) {
        fprintf(stderr, "wav_read: '%s' is too long (%lld samples, max %ld)\n", path, count,
                2147483647L);
        return -1;
    }

    const size_t block_frames = riff_block_frames(count);
    wav->samples = riff_alloc<double>((size_t)count);
    std::unique_ptr<unsigned char[]> block;
    if (wav->samples) block = riff_alloc<unsigned char>(block_frames * frame);
    if (!wav->samples || !block) {
        fprintf(stderr, "wav_read: memory allocation failed (%lld samples)\n", count);
        wav_free(wav);
        return -1;
    }
    if (fseeko(f.get(), data_offset, SEEK_SET) != 0) {
        fprintf(stderr, "wav_read: seek error in '%s'\n", path);
        wav_free(wav);
        return -1;
    }
    double *out = wav->samples.get();
    int64_t nonfinite = 0;
    if (!riff_read_frames(f.get(), block.get(), frame, block_frames, (size_t)count,
                          [&](const unsigned char *b, size_t n, size_t done) {
                              wav_convert(b, n, (int)channels, (int)bits, is_float, out + done, &nonfinite);
                          })) {
        fprintf(stderr, "wav_read: incomplete read of audio data\n");
        wav_free(wav);
        return -1;
    }
    block.reset();
    f.reset();
    wav->sample_rate = rate;
    wav->channels = (int32_t)channels;
    wav->bits = (int32_t)bits;
    wav->count = (int32_t)count;
    wav->is_float = is_float ? 1 : 0;
    wav->nonfinite = nonfinite;
    return 0;
}

void wav_free(wav_data *wav) { *wav = wav_data{}; }
