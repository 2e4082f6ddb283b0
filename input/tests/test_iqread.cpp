// I/Q reader: hand-made RIFF and RF64 captures, hostile headers, integer and
// float samples, and every message to the character.
#include "input/iqread.h"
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
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the I/Q reader by building captures in memory, writing them to the fixture's directory
// and comparing status, stderr text and decoded samples. The fixture's read helper wraps iq_read
// in a stderr capture, and expect_empty spells out the state a record must have after a failed
// read or a free. Sample scaling is tested first on bare bytes, without a file. The tables then
// cover chunk order, RF64 sizes and float data, and a long capture covers reading in blocks. The
// last two tests use sparse files to stand just above and exactly at the largest frame count, the
// second of them in a child process with limited memory.
class IqRead : public WavFiles {
  protected:
    IqRead() : WavFiles("kviq") {}
    // Reads `path`, returning the status and what was printed on stderr.
    static int read(const std::string &path, iq_data *iq, std::string *err) {
        // The capture stays open until GetCapturedStderr ends it, so nothing may return between
        // the two calls.
        testing::internal::CaptureStderr();
        int rc = iq_read(path.c_str(), iq);
        *err = testing::internal::GetCapturedStderr();
        return rc;
    }
    static void expect_empty(const iq_data &iq) {
        EXPECT_EQ(iq.i_samples, nullptr);
        EXPECT_EQ(iq.q_samples, nullptr);
        EXPECT_EQ(iq.count, 0);
        EXPECT_EQ(iq.sample_rate, 0u);
        EXPECT_EQ(iq.bits, 0);
    }
};

// 8-bit samples are unsigned around 128, so 255 gives 127/128 = 0.9921875. The wider depths are
// signed little-endian and divided by 2^(bits-1): the 24-bit bytes 00 00 C0 form 0xC00000, which
// is 12582912 - 16777216 = -4194304, and over 8388608 that is -0.5.
TEST(PcmValue, ScalesEachDepth) {
    struct pcm_case {
        bytes in;
        int bits;
        double value;
    };
    const std::vector<pcm_case> cases = {
        {{0}, 8, -1.0},
        {{128}, 8, 0.0},
        {{255}, 8, 0.9921875},
        {{0x00, 0x80}, 16, -1.0},
        {{0x00, 0x40}, 16, 0.5},
        {{0xFF, 0xFF}, 16, -1.0 / 32768},
        {{0x00, 0x00, 0x80}, 24, -1.0},
        {{0xFF, 0xFF, 0x7F}, 24, 8388607.0 / 8388608},
        {{0x00, 0x00, 0xC0}, 24, -0.5},
        {{0x01, 0x00, 0x00}, 24, 1.0 / 8388608},
        {{0x00, 0x00, 0x00, 0x80}, 32, -1.0},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 32, 2147483647.0 / 2147483648.0},
        {{0x00, 0x00, 0x00, 0x40}, 32, 0.5},
    };
    // Exact comparison is sound here: the divisors are powers of two, and a 32-bit integer fits in
    // a double without rounding.
    for (const pcm_case &c : cases) EXPECT_EQ(pcm_value(c.in.data(), c.bits), c.value) << c.bits << "-bit";
}

struct good_case {
    const char *name;
    bytes file;
    uint32_t rate;
    int bits;
    // Expected samples by channel. Both lists need the same length, since the loop takes its bound
    // from i and indexes q with it.
    std::vector<double> i, q;
    const char *message;  // what stderr must hold (a warning, or nothing)
};

TEST_F(IqRead, DecodesFramesAndWalksChunks) {
    // The rows pin which data chunk and which size win. Data seen before fmt is kept but gives way
    // to data after it: {0, 255} is dropped for {192, 64}, hence 0.5 and -0.5. The ds64 size
    // counts when the chunk's own field is 0xFFFFFFFF: ds64(8) with 4-byte frames yields 2 frames
    // although 12 bytes follow. With a real size in the field, ds64(4) is ignored and the 8 bytes
    // give 2 frames.
    const std::vector<good_case> cases = {
        {"16-bit I=-32768 Q=16384", wav({fmt(1, 2, 48000, 16), data_chunk(pcm16({-32768, 16384, 1, -1}))}),
         48000, 16, {-1.0, 1.0 / 32768}, {0.5, -1.0 / 32768}, ""},
        {"8-bit", wav({fmt(1, 2, 8000, 8), data_chunk(pcm8({0, 255, 128, 64}))}), 8000, 8, {-1.0, 0.0},
         {0.9921875, -0.5}, ""},
        {"24-bit", wav({fmt(1, 2, 96000, 24), data_chunk(pcm24({0x800000, 0x7FFFFF}))}), 96000, 24,
         {-1.0}, {8388607.0 / 8388608}, ""},
        {"32-bit", wav({fmt(1, 2, 192000, 32), data_chunk(pcm32({0x80000000u, 0x40000000u}))}), 192000, 32,
         {-1.0}, {0.5}, ""},
        {"extensible fmt of 40 bytes", wav({fmt(65534, 2, 8000, 16, 40), data_chunk(pcm16({8192, -8192}))}),
         8000, 16, {0.25}, {-0.25}, ""},
        {"float kept unscaled", wav({fmt(3, 2, 24000, 32, 18), data_chunk(float32({3.5f, -7.25f, 1e-3f, 1e5f}))}),
         24000, 32, {3.5, (double)1e-3f}, {-7.25, 1e5}, ""},
        {"RF64 size from ds64",
         wav({ds64(8), fmt(1, 2, 8000, 16), data_chunk(pcm16({16384, -16384, 0, 8192, 1, 1}), 0xFFFFFFFFu)},
             "RF64"),
         8000, 16, {0.5, 0.0}, {-0.5, 0.25}, ""},
        {"RF64 ds64 with a table and a pad byte",
         wav({ds64(4, 13), chunk("LIST", {1}), fmt(1, 2, 8000, 16), data_chunk(pcm16({16384, -16384}), 0xFFFFFFFFu)},
             "RF64"),
         8000, 16, {0.5}, {-0.5}, ""},
        {"RF64 ds64 claims more than the file",
         wav({ds64(1ULL << 34), fmt(3, 2, 8000, 32), data_chunk(float32({2.0f, -2.0f}), 0xFFFFFFFFu)}, "RF64"),
         8000, 32, {2.0}, {-2.0},
         "iq_read: warning - data chunk claims 17179869184 bytes but only 8 are available; truncating.\n"},
        {"ds64 ignored when the size field is given",
         wav({ds64(4), fmt(1, 2, 8000, 16), data_chunk(pcm16({16384, 0, 0, 16384}))}, "RF64"), 8000, 16,
         {0.5, 0.0}, {0.0, 0.5}, ""},
        {"RIFF data size 0xFFFFFFFF truncated to the file",
         wav({fmt(1, 2, 8000, 16), data_chunk(pcm16({16384, 0, -16384, 0}), 0xFFFFFFFFu)}), 8000, 16,
         {0.5, -0.5}, {0.0, 0.0},
         "iq_read: warning - data chunk claims 4294967295 bytes but only 8 are available; truncating.\n"},
        {"data before fmt", wav({data_chunk(pcm8({0, 255})), fmt(1, 2, 8000, 8)}), 8000, 8, {-1.0},
         {0.9921875}, ""},
        {"data after fmt replaces data before it",
         wav({data_chunk(pcm8({0, 255})), fmt(1, 2, 8000, 8), data_chunk(pcm8({192, 64}))}), 8000, 8, {0.5},
         {-0.5}, ""},
        {"data after fmt ends the walk",
         wav({fmt(1, 2, 8000, 8), data_chunk(pcm8({192, 64})), fmt(1, 1, 1, 16), data_chunk(pcm8({0, 0}))}),
         8000, 8, {0.5}, {-0.5}, ""},
        {"odd chunk with pad byte",
         wav({chunk("junk", {1, 2, 3}), fmt(1, 2, 8000, 8), chunk("LIST", {4}), data_chunk(pcm8({192, 64}))}),
         8000, 8, {0.5}, {-0.5}, ""},
        {"partial last frame dropped", wav({fmt(1, 2, 8000, 16), data_chunk(pcm16({16384, 8192, 7}))}), 8000,
         16, {0.5}, {0.25}, ""},
        {"sample rate 0 accepted", wav({fmt(1, 2, 0, 8), data_chunk(pcm8({128, 128}))}), 0, 8, {0.0}, {0.0},
         ""},
    };
    for (const good_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("good.iq", c.file);
        iq_data iq;
        std::string err;
        // Stops the test on failure, because the checks below index the sample arrays and would
        // run on an empty record.
        ASSERT_EQ(read(path, &iq, &err), 0) << err;
        // Successful reads may still print: rows whose claimed size exceeds the file expect the
        // truncation warning along with status 0.
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(iq.sample_rate, c.rate);
        EXPECT_EQ(iq.bits, c.bits);
        ASSERT_EQ(iq.count, (int32_t)c.i.size());
        ASSERT_NE(iq.i_samples, nullptr);
        ASSERT_NE(iq.q_samples, nullptr);
        // The samples must be equal to the bit pattern's value, without tolerance. Float input is
        // widened to double unscaled, which is why 1e-3f is expected as a float converted to
        // double and not as the literal 1e-3.
        for (size_t k = 0; k < c.i.size(); ++k) {
            EXPECT_EQ(iq.i_samples[k], c.i[k]) << "I " << k;
            EXPECT_EQ(iq.q_samples[k], c.q[k]) << "Q " << k;
        }
        iq_free(&iq);
        expect_empty(iq);
        iq_free(&iq);  // twice is harmless
        expect_empty(iq);
    }
}

// 64-bit float and the extensible float sub-format; NaN and infinite values
// become 0 and are counted.
TEST_F(IqRead, FloatSamples) {
    struct float_case {
        const char *name;
        bytes file;
        int bits;
        std::vector<double> i, q;
        int64_t nonfinite;
    };
    const std::vector<float_case> cases = {
        {"64-bit float", wav({fmt(3, 2, 8000, 64), data_chunk(float64({0.1, -0.2, 3.0, 4.0}))}), 64, {0.1, 3.0},
         {-0.2, 4.0}, 0},
        {"extensible float sub-format", wav({fmt_ext(2, 8000, 32, 3), data_chunk(float32({0.5f, -0.25f}))}), 32,
         {0.5}, {-0.25}, 0},
        {"NaN and infinities become 0",
         wav({fmt(3, 2, 8000, 32), data_chunk(float32({NAN, 0.5f, 0.25f, -INFINITY}))}), 32, {0.0, 0.25}, {0.5, 0.0},
         2},
    };
    for (const float_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("float.iq", c.file);
        iq_data iq;
        std::string err;
        ASSERT_EQ(read(path, &iq, &err), 0) << err;
        // Replacing non-finite values is silent; the count in the record is the one sign of it.
        EXPECT_EQ(err, "");
        EXPECT_EQ(iq.bits, c.bits);
        EXPECT_EQ(iq.is_float, 1);
        EXPECT_EQ(iq.nonfinite, c.nonfinite);
        ASSERT_EQ(iq.count, (int32_t)c.i.size());
        for (size_t k = 0; k < c.i.size(); ++k) {
            EXPECT_EQ(iq.i_samples[k], c.i[k]) << "I " << k;
            EXPECT_EQ(iq.q_samples[k], c.q[k]) << "Q " << k;
        }
    }
}

// One record passes through both failed reads, so each of them has to leave it empty.
TEST_F(IqRead, MissingFileAndDirectory) {
    iq_data iq;
    std::string err;
    const std::string missing = dir_ + "/absent.iq";
    EXPECT_EQ(read(missing, &iq, &err), -1);
    EXPECT_EQ(err, "iq_read: cannot open '" + missing + "'\n");
    expect_empty(iq);
    // A directory opens for reading but yields no bytes.
    EXPECT_EQ(read(dir_, &iq, &err), -1);
    // The open succeeds here, so the failure surfaces at the header check and the message differs
    // from that of the absent file.
    EXPECT_EQ(err, "iq_read: '" + dir_ + "' is not a valid RIFF/RF64 WAVE file\n");
    expect_empty(iq);
}

// Two whole blocks of 65536 frames and a partial one of 24-bit I/Q.
TEST_F(IqRead, ReadsAcrossBlocks) {
    const size_t frames = 2 * 65536 + 3;
    auto i_code = [](size_t k) { return (uint32_t)((k * 2654435761u) & 0xFFFFFF); };
    auto q_code = [](size_t k) { return (uint32_t)((k * 40503u + 11) & 0xFFFFFF); };
    bytes body;
    for (size_t k = 0; k < frames; ++k) {
        for (uint32_t v : {i_code(k), q_code(k)}) {
            body.push_back(v & 0xFF);
            body.push_back((v >> 8) & 0xFF);
            body.push_back((v >> 16) & 0xFF);
        }
    }
    const std::string path = write("long.iq", wav({fmt(1, 2, 8000, 24), data_chunk(body)}));
    iq_data iq;
    std::string err;
    ASSERT_EQ(read(path, &iq, &err), 0) << err;
    ASSERT_EQ(iq.count, (int32_t)frames);
    // Works out the expected value independently of pcm_value. Bit 23 is the sign: 0x800000
    // becomes 8388608 - 16777216 = -8388608 and so -1.0, while 0x7FFFFF stays positive.
    auto value = [](uint32_t v) { return (v & 0x800000 ? (int32_t)v - 0x1000000 : (int32_t)v) / 8388608.0; };
    for (size_t k = 0; k < frames; ++k) {
        // Asserts instead of expecting, so one slip in alignment ends the loop at its first bad
        // frame and does not print a failure for each of the 131075 frames.
        ASSERT_EQ(iq.i_samples[k], value(i_code(k))) << "frame " << k;
        ASSERT_EQ(iq.q_samples[k], value(q_code(k))) << "frame " << k;
    }
}

// A sparse RF64 capture whose ds64 size (4 GiB of 8-bit frames) is beyond 32 bits
// and whose frames are one too many.
TEST_F(IqRead, TooLongFails) {
    // Two 8-bit channels make 2-byte frames, so 4294967296 bytes are 2147483648 frames, one more
    // than an int32_t count can hold.
    const bytes head = wav({ds64(1ULL << 32), fmt(1, 2, 8000, 8), data_chunk({}, 0xFFFFFFFFu)}, "RF64");
    const std::string path = write("huge.iq", head);
    // Growing the file adds a hole that reads as zeros and takes next to no disk space. The file
    // must really have the claimed length: a shorter one would have its size cut to what is there,
    // with a warning, and the frame count would no longer be too large.
    if (truncate(path.c_str(), (off_t)head.size() + (off_t)(1LL << 32)) != 0) GTEST_SKIP() << "no sparse files";
    iq_data iq;
    std::string err;
    EXPECT_EQ(read(path, &iq, &err), -1);
    EXPECT_EQ(err, "iq_read: '" + path + "' is too long (2147483648 samples per channel, max 2147483647)\n");
    expect_empty(iq);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with its own macro, while Clang is asked through __has_feature
// below. Either way KV_UNDER_ASAN is the one name the rest of the file tests.
#define KV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor that lacks __has_feature cannot
// parse the call, even behind a defined() check on the same line.
#define KV_UNDER_ASAN 1
#endif
#endif

#ifndef KV_UNDER_ASAN
// Reads under a 1 GiB address-space limit and exits 0 when the read failed cleanly.
// The death-test child runs the whole test again in a fresh process, with a
// directory of its own, and leaves through _exit before TearDown: it removes
// its file and directory itself.
[[noreturn]] void read_limited(const std::string &dir, const std::string &path) {
    // Soft and hard limit are both 1 GiB. The limit covers the address space of the whole process
    // and stays in force, so this function belongs in a child and not in the test process itself.
    struct rlimit lim = {1LL << 30, 1LL << 30};
    setrlimit(RLIMIT_AS, &lim);
    iq_data iq;
    int rc = iq_read(path.c_str(), &iq);
    // Failure alone is not enough: a first array that was allocated before the second one failed
    // must not be left in the record.
    const bool clean = rc == -1 && !iq.i_samples && !iq.q_samples && iq.count == 0;
    // The file goes first, since rmdir removes only an empty directory.
    remove(path.c_str());
    rmdir(dir.c_str());
    // The status carries the verdict to the parent, which accepts only 0. Stderr is unbuffered, so
    // the reader's message is already out although _exit flushes nothing.
    _exit(clean ? 0 : 1);
}
#endif

// 2147483647 frames (2 x 16 GiB of doubles) under a 1 GiB address-space limit:
// the allocation fails and is reported, nothing throws or aborts.
TEST_F(IqRead, AllocationFailureIsReported) {
#ifdef KV_UNDER_ASAN
    GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
#else
    // 0xFFFFFFFE bytes over 2-byte frames are 2147483647 frames, the largest count allowed. One
    // frame more would stop at the length check, as in TooLongFails, and the allocation would not
    // be reached.
    const bytes head = wav({ds64(0xFFFFFFFEULL), fmt(1, 2, 8000, 8), data_chunk({}, 0xFFFFFFFFu)}, "RF64");
    const std::string path = write("big.iq", head);
    if (truncate(path.c_str(), (off_t)head.size() + 0xFFFFFFFELL) != 0) GTEST_SKIP() << "no sparse files";
    // Must be set before EXPECT_EXIT, which reads the style when it starts the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both the exit status and the output have to match. The pattern is anchored at both ends, so
    // a warning printed beside the allocation message fails the test, and the doubled backslashes
    // make the parentheses literal.
    EXPECT_EXIT(read_limited(dir_, path), testing::ExitedWithCode(0),
                "^iq_read: memory allocation failed \\(2147483647 samples per channel\\)\n$");
#endif
}

}  // namespace
