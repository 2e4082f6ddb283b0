// I/O failures inside the readers: the C library's fread, fseeko64 and
// ftello64 are wrapped so that one chosen call fails while a read runs, which
// reaches the size, seek and short-read messages no ordinary file can.
#include "input/iqread.h"
#include "input/wavread.h"
#include "input/tests/wav_builder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each value names one call of a read, in the order a read meets them: the two walk faults hit the
// chunk walk, the three size faults hit the measuring of the file, then come the seek to the
// samples and the block read. The wrappers tell these calls apart by argument and by count, so a
// new seek or tell inside a reader can move a fault onto another call.
enum class fault { walk_tell, walk_skip, size_end, size_tell, size_back, data_seek, block_read };

bool g_armed = false;
fault g_fault = fault::walk_tell;
int g_calls = 0;           // wrapped calls seen while armed
bool g_after_end = false;  // the seek to the end of the file has happened
// The tests in && chains run left to right, so g_sets, g_tells and g_tells_after_end advance only
// while their own fault is chosen; g_sets_after_end counts every armed SEEK_SET that follows a
// SEEK_END.
int g_tells = 0, g_sets = 0, g_sets_after_end = 0, g_tells_after_end = 0;

// Clears all counters before raising g_armed, so each armed read starts counting from zero.
void arm(fault f) {
    g_fault = f;
    g_calls = g_tells = g_sets = g_sets_after_end = g_tells_after_end = 0;
    g_after_end = false;
    g_armed = true;
}

template <class F>
F real_fn(const char *name) {
    // RTLD_NEXT finds the next definition after this one, the C library's own; a plain call by
    // name would come back to the wrapper and recurse.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" size_t fread(void *p, size_t size, size_t n, FILE *f) {
    static auto real = real_fn<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
    if (g_armed) {
        // Counted for every fault, since a zero after an armed read tells the tests that the
        // wrappers were bypassed.
        ++g_calls;
        // Block reads use the frame as item size; header reads use bytes.
        if (g_fault == fault::block_read && size > 1 && n > 0) return real(p, size, n - 1, f);
    }
    return real(p, size, n, f);
}

// The readers call fseeko, which 64-bit file offsets turn into fseeko64 in glibc, hence the name
// wrapped here.
extern "C" int fseeko64(FILE *f, off64_t off, int whence) {
    static auto real = real_fn<int (*)(FILE *, off64_t, int)>("fseeko64");
    if (g_armed) {
        ++g_calls;
        if (whence == SEEK_END) {
            g_after_end = true;
            if (g_fault == fault::size_end) return -1;
        } else if (whence == SEEK_SET && !g_after_end) {
            if (g_fault == fault::walk_skip && g_sets++ == 0) return -1;
        } else if (whence == SEEK_SET) {
            ++g_sets_after_end;
            if (g_fault == fault::size_back && g_sets_after_end == 1) return -1;
            // After the seek to the end, the first SEEK_SET returns from measuring the file and
            // the second goes to the samples.
            if (g_fault == fault::data_seek && g_sets_after_end == 2) return -1;
        }
    }
    return real(f, off, whence);
}

extern "C" off64_t ftello64(FILE *f) {
    static auto real = real_fn<off64_t (*)(FILE *)>("ftello64");
    if (g_armed) {
        ++g_calls;
        if (g_fault == fault::walk_tell && g_tells++ == 0) return -1;
        // g_after_end is tested before the increment, so tells made during the chunk walk are not
        // counted.
        if (g_fault == fault::size_tell && g_after_end && g_tells_after_end++ == 0) return -1;
    }
    return real(f);
}

namespace {

// RIFF/WAVE, stereo 16-bit, 8000 Hz, `frames` frames: readable by both readers.
std::vector<unsigned char> stereo16(size_t frames) {
    bytes samples;
    for (size_t k = 0; k < 2 * frames; ++k) put16(samples, (unsigned)(k * 977));
    return wav({fmt(1, 2, 8000, 16), data_chunk(samples)});
}

struct fault_case {
    const char *name;
    fault f;
    const char *wav_message;  // PATH stands for the file name
    const char *iq_message;
};

class ReadFaults : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side from sharing one file.
        path_ = testing::TempDir() + "kvfault" + std::to_string(getpid()) + ".wav";
        // Three blocks of frames, so the short read falls on a later block too.
        const std::vector<unsigned char> b = stereo16(2 * 65536 + 7);
        FILE *f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
        fclose(f);
    }
    void TearDown() override {
        // Disarms again in case an exception left a test between arm and its own reset; later file
        // calls would otherwise still fail.
        g_armed = false;
        remove(path_.c_str());
    }
    std::string path_;
};

// A failed walk looks like a file that ran out of chunks: wav_read leaves its loop with no data
// chunk found, hence the "missing" message for both walk faults. The three size faults share one
// message because the reader sees only a negative size.
const std::vector<fault_case> CASES = {
    {"position of the first chunk", fault::walk_tell, "wav_read: 'PATH' - missing fmt or data chunk\n",
     "iq_read: 'PATH' - missing fmt or data chunk\n"},
    {"skip of the fmt chunk", fault::walk_skip, "wav_read: 'PATH' - missing fmt or data chunk\n",
     "iq_read: 'PATH' - missing fmt or data chunk\n"},
    {"seek to the end", fault::size_end, "wav_read: cannot determine the size of 'PATH'\n",
     "iq_read: cannot determine the size of 'PATH'\n"},
    {"position of the end", fault::size_tell, "wav_read: cannot determine the size of 'PATH'\n",
     "iq_read: cannot determine the size of 'PATH'\n"},
    {"seek back from the end", fault::size_back, "wav_read: cannot determine the size of 'PATH'\n",
     "iq_read: cannot determine the size of 'PATH'\n"},
    {"seek to the data", fault::data_seek, "wav_read: seek error in 'PATH'\n",
     "iq_read: seek error in 'PATH'\n"},
    {"short block read", fault::block_read, "wav_read: incomplete read of audio data\n",
     "iq_read: incomplete read of I/Q data\n"},
};

TEST_F(ReadFaults, WavReaderReportsEachFailure) {
    // The count includes the descriptor opendir itself uses and the dot entries, which does no
    // harm as both counts carry the same surplus.
    const int fds = open_fds();
    for (const fault_case &c : CASES) {
        SCOPED_TRACE(c.name);
        wav_data w;
        ASSERT_EQ(wav_read(path_.c_str(), &w), 0);  // filled, so the failure must clear it
        testing::internal::CaptureStderr();
        arm(c.f);
        const int rc = wav_read(path_.c_str(), &w);
        // Must come before the captured text is fetched, so that the test framework's own file
        // calls neither fail nor add to g_calls.
        g_armed = false;
        const std::string err = testing::internal::GetCapturedStderr();
        // Stands after the capture has ended, because the skip returns from the test at once.
        if (g_calls == 0) GTEST_SKIP() << "the C library's file calls cannot be wrapped here";
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, replace_path(c.wav_message, path_));
        EXPECT_EQ(w.samples, nullptr);
        EXPECT_EQ(w.count, 0);
        EXPECT_EQ(w.sample_rate, 0u);
    }
    EXPECT_EQ(open_fds(), fds) << "a failing read left the file open";
}

TEST_F(ReadFaults, IqReaderReportsEachFailure) {
    const int fds = open_fds();
    for (const fault_case &c : CASES) {
        SCOPED_TRACE(c.name);
        iq_data iq;
        ASSERT_EQ(iq_read(path_.c_str(), &iq), 0);
        testing::internal::CaptureStderr();
        arm(c.f);
        const int rc = iq_read(path_.c_str(), &iq);
        g_armed = false;
        const std::string err = testing::internal::GetCapturedStderr();
        if (g_calls == 0) GTEST_SKIP() << "the C library's file calls cannot be wrapped here";
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, replace_path(c.iq_message, path_));
        EXPECT_EQ(iq.i_samples, nullptr);
        EXPECT_EQ(iq.q_samples, nullptr);
        EXPECT_EQ(iq.count, 0);
        EXPECT_EQ(iq.sample_rate, 0u);
    }
    EXPECT_EQ(open_fds(), fds) << "a failing read left the file open";
}

}  // namespace
