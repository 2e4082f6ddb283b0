// WAV reader: hand-made RIFF/WAVE files, hostile headers, sample conversion
// and every message to the character.
#include "input/wavread.h"
#include "input/tests/wav_builder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Fixture for the WAV reader tests: each test builds a file in memory, writes it into the
// directory WavFiles made for it, and reads it back with stderr captured, so results and messages
// are checked together.
class WavRead : public WavFiles {
  protected:
    WavRead() : WavFiles("kvwav") {}
    // Reads `path`, returning the status and what was printed on stderr.
    static int read(const std::string &path, wav_data *w, std::string *err) {
        // Capture surrounds only the one wav_read call, so *err holds exactly what that call
        // printed.
        testing::internal::CaptureStderr();
        int rc = wav_read(path.c_str(), w);
        *err = testing::internal::GetCapturedStderr();
        return rc;
    }
    // The state a failed read and wav_free must both leave behind, since each resets the struct to
    // a fresh wav_data.
    static void expect_empty(const wav_data &w) {
        EXPECT_EQ(w.samples, nullptr);
        EXPECT_EQ(w.count, 0);
        EXPECT_EQ(w.sample_rate, 0u);
        EXPECT_EQ(w.channels, 0);
        EXPECT_EQ(w.bits, 0);
    }
};

// One file that must be read successfully, with everything expected of it; a warning in message
// still goes with status 0.
struct good_case {
    const char *name;
    bytes file;
    uint32_t rate;
    int channels, bits;
    std::vector<double> samples;
    const char *message;  // what stderr must hold (a warning, or nothing)
};

TEST_F(WavRead, DecodesSamplesAndWalksChunks) {
    // Bytes 0, 128 and 255 decode to -1, 0 and 127/128, so the mean is -1/384. That has no exact
    // binary form, so the expected value is computed with the same sum and division to round
    // alike.
    const double third = (-1.0 + 0.0 + 0.9921875) / 3.0;
    // Integer samples are divided by half their range: 8-bit 64 gives (64 - 128) / 128 = -0.5. In
    // the averaged stereo case 32767 and -32768 sum to -1, giving -1/65536. The truncating cases
    // pass an explicit size, which also leaves out the pad byte. The claim of 2^31 samples
    // succeeds because wav_read cuts the size to the 3 bytes present before it checks the length
    // limit. The late 14-byte fmt chunk ends the walk and must not disturb the format already
    // read.
    const std::vector<good_case> cases = {
        {"mono 8-bit", wav({fmt(1, 1, 8000, 8), data_chunk({0, 128, 255, 64})}), 8000, 1, 8,
         {-1.0, 0.0, 0.9921875, -0.5}, ""},
        {"stereo 16-bit opposite channels cancel",
         wav({fmt(1, 2, 48000, 16), data_chunk(pcm16({16384, -16384, 16384, -16384}))}), 48000, 2, 16,
         {0.0, 0.0}, ""},
        {"stereo 16-bit averaged", wav({fmt(1, 2, 12000, 16), data_chunk(pcm16({32767, -32768, 8192, 8192}))}),
         12000, 2, 16, {-1.0 / 65536, 0.25}, ""},
        {"mono 16-bit extremes", wav({fmt(1, 1, 12000, 16), data_chunk(pcm16({-32768, 32767, 1}))}), 12000,
         1, 16, {-1.0, 32767.0 / 32768, 1.0 / 32768}, ""},
        {"mono 24-bit sign from bit 23",
         wav({fmt(1, 1, 96000, 24), data_chunk(pcm24({0x800000, 0x7FFFFF, 0x000001, 0xFFFFFF}))}), 96000, 1,
         24, {-1.0, 8388607.0 / 8388608, 1.0 / 8388608, -1.0 / 8388608}, ""},
        {"mono 32-bit", wav({fmt(1, 1, 44100, 32), data_chunk(pcm32({0x80000000u, 0x40000000u, 0xFFFFFFFFu}))}),
         44100, 1, 32, {-1.0, 0.5, -1.0 / 2147483648.0}, ""},
        {"three channels averaged", wav({fmt(1, 3, 8000, 8), data_chunk({0, 128, 255})}), 8000, 3, 8, {third},
         ""},
        {"extensible fmt of 40 bytes", wav({fmt(65534, 1, 8000, 16, 40), data_chunk(pcm16({-16384}))}), 8000,
         1, 16, {-0.5}, ""},
        {"fmt of 41 bytes with pad byte", wav({fmt(1, 1, 8000, 16, 41), data_chunk(pcm16({16384}))}), 8000, 1,
         16, {0.5}, ""},
        {"odd chunks with pad bytes",
         wav({chunk("LIST", {1, 2, 3}), fmt(1, 1, 8000, 8), chunk("junk", {9}), data_chunk({192, 64, 1})}),
         8000, 1, 8, {0.5, -0.5, -0.9921875}, ""},
        {"data before fmt", wav({data_chunk({255}), fmt(1, 1, 8000, 8)}), 8000, 1, 8, {0.9921875}, ""},
        {"last of several data chunks before fmt",
         wav({data_chunk({0}), data_chunk({192}), chunk("junk", {}), fmt(1, 1, 8000, 8)}), 8000, 1, 8, {0.5}, ""},
        {"data after fmt ends the walk",
         wav({fmt(1, 1, 8000, 16), data_chunk(pcm16({16384})), fmt(1, 3, 22050, 8), data_chunk({1, 2, 3})}), 8000,
         1, 16, {0.5}, ""},
        {"fmt of 14 bytes after fmt and data", wav({data_chunk({0}), fmt(1, 1, 8000, 8), fmt(1, 1, 9, 8, 14)}),
         8000, 1, 8, {-1.0}, ""},
        {"sample rate 0 accepted", wav({fmt(1, 1, 0, 8), data_chunk({128})}), 0, 1, 8, {0.0}, ""},
        {"one frame", wav({fmt(1, 2, 8000, 32), data_chunk(pcm32({0x40000000u, 0x40000000u}))}), 8000, 2, 32,
         {0.5}, ""},
        {"partial last frame dropped", wav({fmt(1, 2, 8000, 16), data_chunk(pcm16({8192, 8192, 0, 0, 1}))}),
         8000, 2, 16, {0.25, 0.0}, ""},
        {"data chunk longer than the file", wav({fmt(1, 1, 8000, 16), data_chunk(pcm16({16384, 0}), 100)}),
         8000, 1, 16, {0.5, 0.0},
         "wav_read: warning - data chunk claims 100 bytes but only 4 are available in the file; "
         "truncating.\n"},
        {"2^31 samples claimed on a short file", wav({fmt(1, 1, 8000, 8), data_chunk({0, 255, 128}, 0x80000000u)}),
         8000, 1, 8, {-1.0, 0.9921875, 0.0},
         "wav_read: warning - data chunk claims 2147483648 bytes but only 3 are available in the file; "
         "truncating.\n"},
        {"data size 0xFFFFFFFF", wav({fmt(65534, 1, 8000, 24, 40), data_chunk(pcm24({0x400000}), 0xFFFFFFFFu)}),
         8000, 1, 24, {0.5},
         "wav_read: warning - data chunk claims 4294967295 bytes but only 3 are available in the file; "
         "truncating.\n"},
    };
    for (const good_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file, so the name is listed for removal several times;
        // the extra removals fail without effect.
        const std::string path = write("good.wav", c.file);
        wav_data w;
        std::string err;
        ASSERT_EQ(read(path, &w, &err), 0) << err;
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(w.sample_rate, c.rate);
        EXPECT_EQ(w.channels, c.channels);
        EXPECT_EQ(w.bits, c.bits);
        // Fatal on a mismatch, because the loop below indexes up to the expected length.
        ASSERT_EQ(w.count, (int32_t)c.samples.size());
        ASSERT_NE(w.samples, nullptr);
        for (size_t k = 0; k < c.samples.size(); ++k) EXPECT_EQ(w.samples[k], c.samples[k]) << "sample " << k;
        wav_free(&w);
        expect_empty(w);
        wav_free(&w);  // twice is harmless
        expect_empty(w);
    }
}

// IEEE float audio (tag 3, and the extensible form with the float sub-format)
// is kept unscaled; NaN and infinite samples become 0 and are counted.
TEST_F(WavRead, FloatSamples) {
    // nonfinite is the number of single channel samples replaced by 0, not of frames.
    struct float_case {
        const char *name;
        bytes file;
        int bits;
        std::vector<double> samples;
        int64_t nonfinite;
    };
    // A replaced sample still takes part in the mean: NaN beside 0.5 gives (0 + 0.5) / 2 = 0.25
    // with one counted. The 0.1 can be compared exactly because the 64-bit value is stored and
    // read without scaling.
    const std::vector<float_case> cases = {
        {"mono 32-bit", wav({fmt(3, 1, 12000, 32), data_chunk(float32({0.5f, -1.5f, 0.125f}))}), 32,
         {0.5, -1.5, 0.125}, 0},
        {"stereo 32-bit averaged", wav({fmt(3, 2, 12000, 32, 18), data_chunk(float32({0.5f, 0.25f, -2.0f, 1.0f}))}),
         32, {0.375, -0.5}, 0},
        {"mono 64-bit", wav({fmt(3, 1, 12000, 64), data_chunk(float64({0.1, -3.0}))}), 64, {0.1, -3.0}, 0},
        {"extensible float sub-format", wav({fmt_ext(1, 12000, 32, 3), data_chunk(float32({0.5f, -0.25f}))}), 32,
         {0.5, -0.25}, 0},
        {"extensible PCM sub-format stays integer", wav({fmt_ext(1, 12000, 16, 1), data_chunk(pcm16({16384}))}), 16,
         {0.5}, 0},
        {"NaN and infinities become 0",
         wav({fmt(3, 1, 12000, 32), data_chunk(float32({NAN, 0.25f, INFINITY, -INFINITY}))}), 32,
         {0.0, 0.25, 0.0, 0.0}, 3},
        {"one NaN channel of a stereo frame", wav({fmt(3, 2, 12000, 64), data_chunk(float64({NAN, 0.5}))}), 64,
         {0.25}, 1},
        // The mean of two samples near the largest double is finite; their sum is not.
        {"huge stereo samples averaged without overflow",
         wav({fmt(3, 2, 12000, 64), data_chunk(float64({1.5e308, 1.5e308}))}), 64, {1.5e308}, 0},
    };
    for (const float_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("float.wav", c.file);
        wav_data w;
        std::string err;
        ASSERT_EQ(read(path, &w, &err), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(w.bits, c.bits);
        // Works because the 16-bit rows are the table's only integer ones; an integer row of 32
        // bits would need a field of its own.
        EXPECT_EQ(w.is_float, c.bits != 16);
        EXPECT_EQ(w.nonfinite, c.nonfinite);
        ASSERT_EQ(w.count, (int32_t)c.samples.size());
        for (size_t k = 0; k < c.samples.size(); ++k) EXPECT_EQ(w.samples[k], c.samples[k]) << "sample " << k;
    }
}

TEST_F(WavRead, MissingFileAndDirectory) {
    wav_data w;
    std::string err;
    // The directory is new for this test and nothing is written to it, so the name cannot exist.
    const std::string missing = dir_ + "/absent.wav";
    EXPECT_EQ(read(missing, &w, &err), -1);
    EXPECT_EQ(err, "wav_read: cannot open '" + missing + "'\n");
    expect_empty(w);
    // A directory opens for reading but yields no bytes.
    EXPECT_EQ(read(dir_, &w, &err), -1);
    EXPECT_EQ(err, "wav_read: '" + dir_ + "' is not a valid RIFF/WAVE file\n");
    expect_empty(w);
}

// Several blocks of 65536 frames and a partial one, checked sample by sample.
TEST_F(WavRead, ReadsAcrossBlocks) {
    // 131075 frames: two full blocks and a last one of 3 frames, so the output offset must advance
    // correctly from block to block.
    const size_t frames = 2 * 65536 + 3;
    bytes body;
    // The channels follow different sequences, so taking one channel twice would show. Frame 0
    // holds 0 and 5, whose mean is 5/65536.
    for (size_t k = 0; k < frames; ++k) {
        put16(body, (unsigned)((k * 7919) & 0xFFFF));
        put16(body, (unsigned)((k * 104729 + 5) & 0xFFFF));
    }
    const std::string path = write("long.wav", wav({fmt(1, 2, 8000, 16), data_chunk(body)}));
    wav_data w;
    std::string err;
    ASSERT_EQ(read(path, &w, &err), 0) << err;
    ASSERT_EQ(w.count, (int32_t)frames);
    for (size_t k = 0; k < frames; ++k) {
        // Going through uint16_t and int16_t recovers the sign: at k = 5 the stored value 39595 is
        // read as -25941.
        const double l = (int16_t)(uint16_t)((k * 7919) & 0xFFFF) / 32768.0;
        const double r = (int16_t)(uint16_t)((k * 104729 + 5) & 0xFFFF) / 32768.0;
        // Exact equality holds because 16-bit values over 32768, and half their sum, fit a double
        // without rounding. A fatal check stops at the first bad frame instead of reporting
        // thousands.
        ASSERT_EQ(w.samples[k], (l + r) / 2) << "frame " << k;
    }
}

// A sparse file whose data chunk holds 4294967295 one-byte frames: too many.
TEST_F(WavRead, TooLongFails) {
    // The chunk claims 4294967295 bytes but has no body yet; truncate below supplies them.
    const bytes head = wav({fmt(1, 1, 8000, 8), data_chunk({}, 0xFFFFFFFFu)});
    const std::string path = write("huge.wav", head);
    // Extends the file by exactly the claimed size, so no truncation warning precedes the error
    // and the count stays above the limit. The added range reads as zeros and need not take up
    // disk space.
    if (truncate(path.c_str(), (off_t)head.size() + 0xFFFFFFFFLL) != 0) GTEST_SKIP() << "no sparse files";
    wav_data w;
    std::string err;
    EXPECT_EQ(read(path, &w, &err), -1);
    EXPECT_EQ(err, "wav_read: '" + path + "' is too long (4294967295 samples, max 2147483647)\n");
    expect_empty(w);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, clang through __has_feature. The inner #if is
// nested because a preprocessor without __has_feature could not parse the call on the same line as
// the defined test.
#define KV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_UNDER_ASAN 1
#endif
#endif

#ifndef KV_UNDER_ASAN
// Reads under a 1 GiB address-space limit and exits 0 when the read failed cleanly.
// The death-test child runs the whole test again in a fresh process, with a
// directory of its own, and leaves through _exit before TearDown: it removes
// its file and directory itself.
[[noreturn]] void read_limited(const std::string &dir, const std::string &path) {
    // Sets the soft and hard limits alike. They bind the whole process for good, which is why this
    // runs only in a death-test child.
    struct rlimit lim = {1LL << 30, 1LL << 30};
    setrlimit(RLIMIT_AS, &lim);
    wav_data w;
    int rc = wav_read(path.c_str(), &w);
    // Judged before the clean-up; the result leaves the child only as its exit status.
    const bool clean = rc == -1 && !w.samples && w.count == 0;
    // The file goes first, since rmdir removes only an empty directory.
    remove(path.c_str());
    rmdir(dir.c_str());
    _exit(clean ? 0 : 1);
}
#endif

// 2147483647 samples (16 GiB of doubles) under a 1 GiB address-space limit:
// the allocation fails and is reported, nothing throws or aborts.
TEST_F(WavRead, AllocationFailureIsReported) {
#ifdef KV_UNDER_ASAN
    GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
#else
    // 2147483647 is the largest count wav_read accepts, so the length check passes and the read
    // gets as far as allocating. The doubles need 2147483647 * 8 = 17179869176 bytes, far above
    // the limit.
    const bytes head = wav({fmt(1, 1, 8000, 8), data_chunk({}, 0x7FFFFFFFu)});
    const std::string path = write("big.wav", head);
    // As in the too-long test, the file really has the claimed length; otherwise the size would be
    // cut down and the small allocation would succeed.
    if (truncate(path.c_str(), (off_t)head.size() + 0x7FFFFFFFLL) != 0) GTEST_SKIP() << "no sparse files";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchors make the error line the child's entire stderr output, so an extra warning or an
    // abort message fails the test as well. The address-space limit stays in the child, and this
    // process still removes its own files in TearDown.
    EXPECT_EXIT(read_limited(dir_, path), testing::ExitedWithCode(0),
                "^wav_read: memory allocation failed \\(2147483647 samples\\)\n$");
#endif
}

}  // namespace
