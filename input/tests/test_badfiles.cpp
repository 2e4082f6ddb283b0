// Hostile and unusual files against both readers from one table: each row
// says what the WAV reader and what the I/Q reader print (or that it reads
// the file), so the two readers' checks and their order stay side by side.
#include "input/iqread.h"
#include "input/wavread.h"
#include "input/tests/wav_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs a table of malformed or unusual files through both the WAV reader and the I/Q reader and
// checks status, exact stderr text and record state. A row's bytes go to one file on disk; a small
// reader table then calls both readers on that path and picks the matching message column from the
// row. The call goes through read_over_filled, which first loads a good recording into the record,
// so a failing read has old contents to clear. That good recording must be written, and its path
// stored in g_good, before the first reader runs. The descriptor count is taken before the rows
// and compared after them.
struct bad_case {
    const char *name;
    bytes file;
    const char *wav_message;  // nullptr: the WAV reader reads the file; PATH stands for its name
    const char *iq_message;   // the same for the I/Q reader
};

// One reader seen through the same three calls.
struct reader {
    const char *name;
    int (*read)(const char *path);  // reads into a record that starts filled; status
    // A pointer to member, so c.*rd.message selects this reader's column of the row. A further
    // reader needs its own column in bad_case as well as an entry in the readers table.
    const char *bad_case::*message;
};

// A failing read must clear a record that held an earlier recording, and a
// good read must fill it.
template <class Rec, int (*Read)(const char *, Rec *), void (*Free)(Rec *)>
int read_over_filled(const char *path, const char *good) {
    Rec r;
    // The codes -2 and -3 are private to this harness: -2 says the good recording itself could not
    // be read. The test expects 0 or -1, so either code shows up as a wrong status.
    if (Read(good, &r) != 0) return -2;
    // The record goes in still holding the first recording, with no Free between the two reads.
    const int rc = Read(path, &r);
    const bool empty = r.count == 0 && r.sample_rate == 0 && r.bits == 0;
    // A status of 0 needs at least one frame, while a failure needs count, rate and bits to be
    // zero. A reader that returns -1 but keeps the old sample rate ends here with -3.
    if (rc == 0 ? r.count < 1 : !empty) return -3;
    Free(&r);
    Free(&r);  // twice is harmless
    return rc;
}

// Path of the good recording. It sits at file scope because reader::read is a plain function
// pointer that takes only the path under test, which leaves no argument for a second path.
std::string g_good;

// The two wrappers hide the record type: wav_data and iq_data differ, but both readers end up with
// the same int(const char *) signature and fit one table.
int wav_read_case(const char *path) { return read_over_filled<wav_data, wav_read, wav_free>(path, g_good.c_str()); }
int iq_read_case(const char *path) { return read_over_filled<iq_data, iq_read, iq_free>(path, g_good.c_str()); }

class BadFiles : public WavFiles {
  protected:
    BadFiles() : WavFiles("kvbad") {}
};

TEST_F(BadFiles, EachReaderFailsWithOneMessage) {
    // A header with no chunks after it. The row of eleven bytes takes its start, one byte short of
    // the 12 that tag, size and form type need.
    const bytes riff_only = wav({});
    // PATH in these texts is replaced by the real file name just before the comparison. The two
    // readers also differ in what they accept: an RF64 file is refused here by the WAV reader,
    // while the I/Q reader goes on to look at its chunks.
    const char *wav_not = "wav_read: 'PATH' is not a valid RIFF/WAVE file\n";
    const char *iq_not = "iq_read: 'PATH' is not a valid RIFF/RF64 WAVE file\n";
    // Also expected when the chunk is in the file but the walk cannot get to it, as when a junk
    // chunk claiming 0xFFFFFFFF bytes stands before the data.
    const char *wav_missing = "wav_read: 'PATH' - missing fmt or data chunk\n";
    const char *iq_missing = "iq_read: 'PATH' - missing fmt or data chunk\n";
    const char *iq_mono =
        "iq_read: 'PATH' has 1 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n";
    // Expected when the data holds less than one whole frame, not just when it is empty: 3 bytes
    // of 16-bit stereo fall short of the 4-byte frame.
    const char *wav_nodata = "wav_read: no usable audio data in 'PATH'\n";
    const char *iq_nodata = "iq_read: no usable I/Q data in 'PATH'\n";
    // Drops n bytes from the end and leaves the size fields in front as they were, so the headers
    // claim more than the file holds. n must not exceed the size, or the unsigned subtraction
    // wraps.
    auto cut = [](bytes b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    // Rows with several faults fix the order of the checks. fmt(0, 0, 8000, 12) has a bad format,
    // depth and channel count, yet only the format is reported; fmt(65534, 0, 8000, 0, 40) reports
    // its depth, not its channels. Reordering the checks in a reader therefore fails rows here.
    // Where a size is cut to the file and too little remains, the row expects the warning first
    // and then the error.
    const std::vector<bad_case> cases = {
        {"empty file", {}, wav_not, iq_not},
        {"four bytes", {'R', 'I', 'F', 'F'}, wav_not, iq_not},
        {"eleven bytes", bytes(riff_only.begin(), riff_only.begin() + 11), wav_not, iq_not},
        {"RIFX", wav({fmt(1, 2, 8000, 8), data_chunk({1, 2})}, "RIFX"), wav_not, iq_not},
        {"AVI form", wav({fmt(1, 2, 8000, 8), data_chunk({1, 2})}, "RIFF", "AVI "), wav_not, iq_not},
        {"RF64 without WAVE", wav({fmt(1, 2, 8000, 8), data_chunk({1, 2})}, "RF64", "WAVF"), wav_not, iq_not},
        {"RF64 mono: not read as audio, wrong channels for I/Q",
         wav({fmt(1, 1, 8000, 8), data_chunk({1})}, "RF64"), wav_not, iq_mono},
        {"no chunks", riff_only, wav_missing, iq_missing},
        {"fmt only", wav({fmt(1, 2, 8000, 8)}), wav_missing, iq_missing},
        {"data only", wav({data_chunk({1, 2})}), wav_missing, iq_missing},
        {"fmt of 14 bytes", wav({fmt(1, 2, 8000, 8, 14), data_chunk({1, 2})}), wav_missing, iq_missing},
        {"fmt of 14 bytes ends the walk", wav({data_chunk({1, 2}), fmt(1, 2, 8000, 8, 14), fmt(1, 2, 8000, 8)}),
         wav_missing, iq_missing},
        {"fmt body cut short", cut(wav({data_chunk({1, 2}), fmt(1, 2, 8000, 8)}), 5), wav_missing, iq_missing},
        {"chunk header cut short", cut(wav({data_chunk({1, 2}), fmt(1, 2, 8000, 8)}), 20), wav_missing, iq_missing},
        {"ds64 cut short", cut(wav({fmt(1, 2, 8000, 8), ds64(2)}, "RF64"), 10), wav_not, iq_missing},
        {"chunk size 0xFFFFFFFF before data",
         wav({fmt(1, 2, 8000, 8), chunk("junk", {1, 2, 3, 4}, 0xFFFFFFFFu), data_chunk({1, 2})}), wav_missing,
         iq_missing},
        {"data size 0xFFFFFFFF before fmt", wav({data_chunk({1, 2}, 0xFFFFFFFFu), fmt(1, 2, 8000, 8)}),
         wav_missing, iq_missing},
        {"RF64 data before fmt", wav({ds64(2), data_chunk({1, 2}, 0xFFFFFFFFu), fmt(1, 2, 8000, 8)}, "RF64"),
         wav_not, iq_missing},
        {"16-bit float, checked before channels", wav({fmt(3, 1, 8000, 16), data_chunk(bytes(4, 0))}),
         "wav_read: float format requires 32-bit or 64-bit samples (got 16-bit)\n",
         "iq_read: float format requires 32-bit or 64-bit samples (got 16-bit)\n"},
        {"24-bit extensible float", wav({fmt_ext(2, 8000, 24, 3), data_chunk(bytes(6, 0))}),
         "wav_read: float format requires 32-bit or 64-bit samples (got 24-bit)\n",
         "iq_read: float format requires 32-bit or 64-bit samples (got 24-bit)\n"},
        {"format 0 checked before depth and channels", wav({fmt(0, 0, 8000, 12), data_chunk({0, 0})}),
         "wav_read: unsupported audio format 0 (integer or float PCM required)\n",
         "iq_read: unsupported audio format 0 (integer or float PCM required)\n"},
        {"format 6", wav({fmt(6, 2, 8000, 8), data_chunk({1, 2})}),
         "wav_read: unsupported audio format 6 (integer or float PCM required)\n",
         "iq_read: unsupported audio format 6 (integer or float PCM required)\n"},
        {"12-bit", wav({fmt(1, 2, 8000, 12), data_chunk({1, 2, 3, 4})}), "wav_read: unsupported bit depth 12\n",
         "iq_read: unsupported bit depth 12\n"},
        {"0-bit checked before channels", wav({fmt(65534, 0, 8000, 0, 40), data_chunk({1, 2})}),
         "wav_read: unsupported bit depth 0\n", "iq_read: unsupported bit depth 0\n"},
        {"64-bit integer", wav({fmt(65534, 2, 8000, 64, 40), data_chunk(bytes(16, 0))}),
         "wav_read: unsupported bit depth 64\n", "iq_read: unsupported bit depth 64\n"},
        {"zero channels", wav({fmt(1, 0, 8000, 16), data_chunk(pcm16({1, 2}))}), "wav_read: invalid channel count\n",
         "iq_read: 'PATH' has 0 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"},
        {"mono audio is no I/Q capture", wav({fmt(1, 1, 8000, 16), data_chunk(pcm16({1, 2}))}), nullptr, iq_mono},
        {"mono float audio", wav({fmt(3, 1, 8000, 32), data_chunk(float32({1.0f, 2.0f}))}), nullptr, iq_mono},
        {"four channels", wav({fmt(1, 4, 8000, 8), data_chunk(pcm8({1, 2, 3, 4}))}), nullptr,
         "iq_read: 'PATH' has 4 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"},
        {"empty data", wav({fmt(1, 2, 8000, 8), data_chunk({})}), wav_nodata, iq_nodata},
        {"data shorter than a frame", wav({fmt(1, 2, 8000, 16), data_chunk({1, 2, 3})}), wav_nodata, iq_nodata},
        {"RF64 ds64 data size 0", wav({ds64(0), fmt(1, 2, 8000, 8), data_chunk({1, 2}, 0xFFFFFFFFu)}, "RF64"),
         wav_not, iq_nodata},
        {"data 0xFFFFFFFF shorter than a frame", wav({fmt(1, 2, 8000, 16), data_chunk({7}, 0xFFFFFFFFu)}),
         "wav_read: warning - data chunk claims 4294967295 bytes but only 1 are available in the file; "
         "truncating.\nwav_read: no usable audio data in 'PATH'\n",
         "iq_read: warning - data chunk claims 4294967295 bytes but only 1 are available; truncating.\n"
         "iq_read: no usable I/Q data in 'PATH'\n"},
        {"data header at the end of the file", wav({fmt(1, 2, 8000, 8), data_chunk({}, 50)}),
         "wav_read: warning - data chunk claims 50 bytes but only 0 are available in the file; "
         "truncating.\nwav_read: no usable audio data in 'PATH'\n",
         "iq_read: warning - data chunk claims 50 bytes but only 0 are available; truncating.\n"
         "iq_read: no usable I/Q data in 'PATH'\n"},
    };
    // Two 8-bit stereo frames at 8000 Hz, so count, rate and bits are nonzero and a failed read
    // that leaves one of them uncleared is noticed.
    g_good = write("good.wav", wav({fmt(1, 2, 8000, 8), data_chunk({1, 2, 3, 4})}));
    const reader readers[] = {{"wav_read", wav_read_case, &bad_case::wav_message},
                              {"iq_read", iq_read_case, &bad_case::iq_message}};
    const int fds = open_fds();
    for (const bad_case &c : cases) {
        const std::string path = write("bad.wav", c.file);
        for (const reader &rd : readers) {
            SCOPED_TRACE(std::string(c.name) + " / " + rd.name);
            const char *message = c.*rd.message;
            // The capture spans the whole wrapper, including its read of the good recording, so
            // that read must print nothing either.
            testing::internal::CaptureStderr();
            const int rc = rd.read(path.c_str());
            const std::string err = testing::internal::GetCapturedStderr();
            // A null message means success with silent stderr. Otherwise the status must be -1 and
            // the text must match in full, so an extra line fails as surely as a missing one.
            EXPECT_EQ(rc, message ? -1 : 0);
            EXPECT_EQ(err, message ? replace_path(message, path) : "");
        }
    }
    // Checked once after the last row, so a mismatch tells that a descriptor leaked but not which
    // row did it.
    EXPECT_EQ(open_fds(), fds) << "a failing read left a file open";
}

}  // namespace
