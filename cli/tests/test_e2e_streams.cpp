// End-to-end tests of the sample formats and streams kaveld reads: float WAV
// audio and I/Q, bad sample values, raw sample streams, standard input with
// the sizes a streaming writer leaves, block decoding of long recordings and
// continuous decoding of a pipe that stays open.
#include "cli/tests/e2e_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string SIM = std::string(KAVEL_BIN_DIR) + "/kavelsim";
const std::string KAVELD = std::string(KAVEL_BIN_DIR) + "/kaveld";

// What a shell command printed: status, spot lines, standard error, and the
// precise values of the block path's "Reported" lines.
struct ShellRun {
    int status = -1;
    std::vector<Spot> spots;
    std::string err;
    std::string out;  // standard output as it came
    std::map<std::string, Spot> reported;
};

std::vector<Spot> parse_spots(const std::string &text) {
    std::vector<Spot> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        Spot s;
        std::string time, colon, extra;
        if (!(w >> time >> s.snr >> s.dt >> s.df >> s.proto >> s.sub >> colon >> s.call) || colon != ":") continue;
        while (w >> extra) extra == "*" ? (void)(s.deep = true) : (void)(s.loc = extra);
        s.loc = s.loc;
        out.push_back(s);
    }
    return out;
}

class Streams : public E2E {
  protected:
    // Runs `cmd` through the shell, standard error to a file.
    ShellRun shell(const std::string &cmd) {
        ShellRun r;
        const std::string err = path("stderr.txt");
        FILE *p = popen(("(" + cmd + ") 2>" + err).c_str(), "r");
        if (!p) return r;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        const std::vector<unsigned char> e = slurp_file(err);
        r.err.assign(e.begin(), e.end());
        r.spots = parse_spots(text);
        r.out = text;
        std::istringstream lines(r.err);
        std::string line;
        while (std::getline(lines, line)) {
            char call[16];
            Spot s;
            if (std::sscanf(line.c_str(), "Reported %15[^:]: t=%lf s f=%lf Hz SNR %lf dB", call, &s.t, &s.f, &s.psnr) == 4) {
                s.call = call;
                s.precise = true;
                r.reported[s.call] = s;
            }
        }
        return r;
    }
    static std::vector<unsigned char> slurp_file(const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
};

std::string calls_of(const std::vector<Spot> &spots) {
    std::string s;
    for (const Spot &p : spots) s += p.call + " dt=" + fmt("%.1f", p.dt) + " df=" + fmt("%.1f", p.df) + "\n";
    return s;
}

int count_call(const std::vector<Spot> &spots, const std::string &call) {
    int n = 0;
    for (const Spot &s : spots) n += s.call == call;
    return n;
}

std::vector<unsigned char> slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spill(const std::string &path, const std::vector<unsigned char> &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// Offset of the body of the first chunk named id in a RIFF/RF64 file.
size_t chunk_body(const std::vector<unsigned char> &b, const char *id) {
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | (uint32_t)b[at + 7] << 24;
        if (std::memcmp(&b[at], id, 4) == 0) return at + 8;
        at += 8 + (size_t)size + (size & 1);
    }
    return 0;
}

// One NaN and one infinity in a float I/Q capture: the beacon is still decoded
// and kaveld says once how many values it zeroed.
TEST_F(E2E, NonFiniteSamplesAreZeroedAndCounted) {
    const std::string file = path("nan.wav");
    simulate("-i -n 45 -b opera:K1ABC@5@150@-15", file);
    std::vector<unsigned char> b = slurp(file);
    const size_t data = chunk_body(b, "data");
    ASSERT_GT(data, 0u);
    const float bad[2] = {std::nanf(""), INFINITY};
    for (int k = 0; k < 2; ++k) std::memcpy(&b[data + 8 * (100000 + 7 * k) + 4 * k], &bad[k], 4);
    spill(file, b);
    const Result r = decode("-i -f 150 -t 50", file);
    EXPECT_EQ(r.status, 0) << r.diag;
    EXPECT_NE(find(r, "K1ABC"), nullptr) << listing(r);
    EXPECT_NE(r.diag.find("kaveld: warning - 2 non-finite sample value(s) (NaN or infinite) read as 0\n"),
              std::string::npos)
        << r.diag;
}

// Every sample format kavelsim writes, piped into kaveld through standard
// input (raw formats named with --raw), and the float WAV forms read from files.
TEST_F(Streams, EachSampleFormatDecodesItsBeacon) {
    struct format_case {
        const char *sim;     // kavelsim options
        const char *kaveld;  // kaveld options
        bool pipe;           // through standard input, else from a file
        double freq;
    };
    const format_case cases[] = {
        {"-o wav16", "", true, 1500},
        {"-o wavf32", "", true, 1500},
        {"-o wavf64", "", true, 1500},
        {"-o wavxf32", "", true, 1500},
        {"-o s16", "--raw s16:12000", true, 1500},
        {"-o f32", "--raw f32:12000", true, 1500},
        {"-r 48000 -o cu8", "--raw cu8:48000 -f 1200", true, 1200},
        {"-r 48000 -o cs8", "--raw cs8:48000 -f 1200", true, 1200},
        {"-r 48000 -o cs16", "--raw cs16:48000 -f 1200", true, 1200},
        {"-r 48000 -o cf32", "--raw cf32:48000 -f 1200", true, 1200},
        {"-i -r 48000 -o wav16", "-i -f -800", true, -800},
        {"-i -r 48000 -o wavf64", "-i -f -800", true, -800},
        {"-o wavf32", "", false, 1500},
        {"-o wavxf32", "", false, 1500},
        {"-i -r 24000 -o wavxf32", "-i -f -800", false, -800},
        {"-i -r 24000 -o wavf64", "-i -f -800", false, -800},
    };
    for (const format_case &c : cases) {
        const std::string what = std::string(c.sim) + (c.pipe ? " | kaveld " : " file, kaveld ") + c.kaveld;
        SCOPED_TRACE(what);
        const std::string beacon = " -n 45 -b opera:K1ABC@5@" + fmt("%.0f", c.freq) + "@-15 ";
        ShellRun r;
        if (c.pipe) {
            r = shell(SIM + " " + c.sim + beacon + "- | " + KAVELD + " -T 000000 " + c.kaveld + " -");
        } else {
            const std::string file = path("format.wav");
            simulate(std::string(c.sim) + beacon, file);
            r = shell(KAVELD + " -T 000000 " + c.kaveld + " " + file);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.spots.size(), 1u) << calls_of(r.spots) << r.err;
        EXPECT_EQ(r.spots[0].call, "K1ABC");
        EXPECT_NEAR(r.spots[0].dt, 5.0, 0.11);
        EXPECT_NEAR(r.spots[0].df, c.freq, 1.0);
        EXPECT_EQ(r.err, "");
    }
}

// Standard input carrying the sizes a streaming writer leaves (0xFFFFFFFF,
// 0, an RF64 ds64 of zeros) is read to its end; a header claiming more than
// the stream holds gives a warning and the frames that came.
TEST_F(Streams, StandardInputWithStreamingSizes) {
    const std::string beacons = " -n 70 -b kvs:G4XYZ@3@1400@-14 -b opera:K1ABC@36@1600@-14 ";
    const std::string unknown = path("unknown.wav"), zeros = path("zeros.wav"), rf64 = path("rf64.wav");
    const std::string lies = path("lies.wav");
    simulate("-u" + beacons, unknown);
    simulate("-6 -u" + beacons, rf64);
    std::vector<unsigned char> b = slurp(unknown);
    const size_t data = chunk_body(b, "data");
    ASSERT_EQ(data, 44u);
    for (size_t at : {(size_t)4, data - 4}) {
        EXPECT_EQ(b[at] & b[at + 1] & b[at + 2] & b[at + 3], 0xFF) << "size field at " << at;
        std::memset(&b[at], 0, 4);
    }
    spill(zeros, b);
    const uint32_t claim = 12000 * 2 * 100;  // 100 s of 16-bit samples
    for (int k = 0; k < 4; ++k) b[data - 4 + k] = (unsigned char)(claim >> (8 * k));
    spill(lies, b);
    struct size_case {
        const char *what;
        std::string cmd;
        const char *warning;
    };
    const size_case cases[] = {
        {"0xFFFFFFFF sizes through a pipe", "cat " + unknown + " | " + KAVELD + " -T 000000 -", ""},
        {"0xFFFFFFFF sizes, standard input from the file", KAVELD + " -T 000000 - < " + unknown, ""},
        {"zero sizes", "cat " + zeros + " | " + KAVELD + " -T 000000 -", ""},
        {"RF64, ds64 sizes 0", "cat " + rf64 + " | " + KAVELD + " -T 000000 -", ""},
        {"a data size beyond the stream", "cat " + lies + " | " + KAVELD + " -T 000000 -",
         "wav_read: warning - data chunk claims 2400000 bytes but the stream ended after 1680000; truncating.\n"},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.what);
        const ShellRun r = shell(c.cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warning);
        ASSERT_EQ(r.spots.size(), 2u) << calls_of(r.spots) << r.err;
        EXPECT_EQ(r.spots[0].call, "G4XYZ");
        EXPECT_EQ(r.spots[1].call, "K1ABC");
        EXPECT_NEAR(r.spots[0].dt, 3.0, 0.11);
        EXPECT_NEAR(r.spots[1].dt, 36.0, 0.11);
    }
}

// Bad streams: one clear line from the reader (and kaveld's own), status 1;
// bad options for streams: status 2.
TEST_F(Streams, BadStreamsSayWhatIsWrong) {
    const std::string good = path("good.wav"), mono = path("mono.wav");
    simulate("-n 5", good);
    const std::vector<unsigned char> g = slurp(good);
    auto keep = [&](size_t n, const char *name) {
        spill(path(name), std::vector<unsigned char>(g.begin(), g.begin() + (long)n));
        return path(name);
    };
    std::vector<unsigned char> rate0 = g;
    std::memset(&rate0[24], 0, 4);
    spill(path("rate0.wav"), rate0);
    // data chunk ahead of the fmt chunk: the order a stream cannot go back on
    std::vector<unsigned char> swapped(g.begin(), g.begin() + 12);
    swapped.insert(swapped.end(), g.begin() + 36, g.begin() + 44 + 100);
    swapped.insert(swapped.end(), g.begin() + 12, g.begin() + 36);
    spill(path("swapped.wav"), swapped);
    struct bad_case {
        const char *what;
        std::string cmd;
        int status;
        std::string err;
    };
    const std::string k = KAVELD + " -T 000000 ";
    const std::string fail = "kaveld: failed to read '-'\n";
    const std::string hint = "Try '" + KAVELD + " -h' for more information.\n";
    const bad_case cases[] = {
        {"empty stream", "printf '' | " + k + "-", 1, "wav_read: '-' is not a valid RIFF/RF64 WAVE file\n" + fail},
        {"cut inside the fmt chunk", "cat " + keep(30, "cut.wav") + " | " + k + "-", 1,
         "wav_read: '-' - missing fmt or data chunk\n" + fail},
        {"header only", "cat " + keep(44, "head.wav") + " | " + k + "-", 1,
         "wav_read: no usable audio data in '-'\n" + fail},
        {"rate 0", "cat " + path("rate0.wav") + " | " + k + "-", 1,
         "kaveld: '-' declares a sample rate of 0 Hz, which cannot be decoded\n"},
        {"data before fmt", "cat " + path("swapped.wav") + " | " + k + "-", 1,
         "wav_read: '-' - data chunk before the fmt chunk cannot be read from a stream\n" + fail},
        {"audio where I/Q is asked for", "cat " + good + " | " + k + "-i -", 1,
         "iq_read: '-' has 1 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"
         "kaveld: failed to read '-' as I/Q\n"},
        {"raw stream shorter than a chip", "printf 'abcdef' | " + k + "--raw cu8:48000 -", 1,
         "kaveld: '-' could not be processed (shorter than one Op0.5 chip, or out of memory)\n"},
        {"wideband raw stream of half a second (too short to scan)",
         "head -c 200000 /dev/zero | " + k + "--raw cs16:100000 -t 45000 -", 1,
         "kaveld: '-' could not be processed (shorter than one Op0.5 chip, or out of memory)\n"},
        {"WAV bytes read as raw noise", "cat " + good + " | " + k + "--raw s16:12000 -", 1,
         "kaveld: no OPERA/KAVEL spot found (Op0.5, carrier 1500 +/- 200 Hz)\n"},
        {"unknown raw format", k + "--raw cu9:48000 -", 2,
         KAVELD + ": --raw expects FORMAT:RATE (cu8, cs8, cs16, cf32, s16, f32; a rate in Hz), got 'cu9:48000'\n" + hint},
        {"raw rate 0", k + "--raw cu8:0 -", 2,
         KAVELD + ": --raw expects FORMAT:RATE (cu8, cs8, cs16, cf32, s16, f32; a rate in Hz), got 'cu8:0'\n" + hint},
        {"real raw format with -i", k + "-i --raw s16:12000 -", 2,
         KAVELD + ": -i needs an I/Q raw format (cu8, cs8, cs16, cf32)\n" + hint},
        {"block of 0 s", k + "--block 0 -", 2, KAVELD + ": --block expects a length in seconds, got '0'\n" + hint},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        const ShellRun r = shell(c.cmd);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.spots.empty());
    }
}

// In the machine output forms the stream reader's lines come as the form's
// message lines, as kaveld's own and the whole-record readers' do (warnings as
// warnings); spots still come.
TEST_F(Streams, StreamMessagesFollowTheOutputForm) {
    const std::string good = path("form.wav"), lies = path("form-lies.wav");
    simulate("-u -n 40 -b opera:K1ABC@3@1500@-12", good);
    std::vector<unsigned char> b = slurp(good);
    const size_t data = chunk_body(b, "data");
    const uint32_t claim = 12000 * 2 * 100;  // 100 s of 16-bit samples
    for (int k = 0; k < 4; ++k) b[data - 4 + k] = (unsigned char)(claim >> (8 * k));
    spill(lies, b);
    const std::string truncated =
        "wav_read: warning - data chunk claims 2400000 bytes but the stream ended after 960000; truncating.";
    struct form_case {
        const char *what;
        std::string cmd;
        int status;
        std::string err;
        bool spot;
    };
    const std::string k = KAVELD + " -T 000000 ";
    const form_case cases[] = {
        {"empty stream, JSON", "printf '' | " + k + "--format json -", 1,
         "{\"error\":\"wav_read: '-' is not a valid RIFF/RF64 WAVE file\",\"file\":\"-\"}\n"
         "{\"error\":\"kaveld: failed to read '-'\",\"file\":\"-\"}\n",
         false},
        {"empty stream, CSV", "printf '' | " + k + "--format csv -", 1,
         "# error: wav_read: '-' is not a valid RIFF/RF64 WAVE file\n# error: kaveld: failed to read '-'\n",
         false},
        {"audio where I/Q is asked for, JSON", "cat " + good + " | " + k + "--format json -i -", 1,
         "{\"error\":\"iq_read: '-' has 1 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\","
         "\"file\":\"-\"}\n{\"error\":\"kaveld: failed to read '-' as I/Q\",\"file\":\"-\"}\n",
         false},
        {"a data size beyond the stream, JSON", "cat " + lies + " | " + k + "--format json -", 0,
         "{\"warning\":\"" + truncated + "\",\"file\":\"-\"}\n", true},
        {"a data size beyond the stream, CSV", "cat " + lies + " | " + k + "--format csv -", 0,
         "# warning: " + truncated + "\n", true},
        {"a data size beyond the file, JSON, the file read whole", k + "--format json " + lies, 0,
         "{\"warning\":\"wav_read: warning - data chunk claims 2400000 bytes but only 960000 are available "
         "in the file; truncating.\",\"file\":\"" + lies + "\"}\n",
         true},
        {"a data size beyond the stream, plain as before", "cat " + lies + " | " + k + "-", 0, truncated + "\n", true},
    };
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.what);
        const ShellRun r = shell(c.cmd);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("K1ABC") != std::string::npos, c.spot) << r.out;
    }
}

// Frames that a block edge cuts: each is reported once, by the first block
// that holds it whole, with its start counted from the recording start.
TEST_F(Streams, BlockEdgeInsideAFrameGivesOneSpot) {
    const std::string file = path("edges.wav");
    // Blocks of 60 s keep 43.1 s: decodes end at 60, 76.9, 93.8, 110.7 ... s.
    simulate("-n 130 -b opera:K1ABC@40@1450@-14 -b kvl:DL1AA:JN48@50@1550@-14 -b kvs:G4XYZ@88@1500@-14", file);
    const ShellRun r = shell(KAVELD + " -T 000000 --block 60 " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.spots.size(), 3u) << calls_of(r.spots);
    for (const char *call : {"K1ABC", "DL1AA", "G4XYZ"}) EXPECT_EQ(count_call(r.spots, call), 1) << call;
    const double starts[] = {40, 50, 88};
    for (size_t i = 0; i < r.spots.size() && i < 3; ++i) EXPECT_NEAR(r.spots[i].dt, starts[i], 0.11);
}

// A recording decoded whole and block by block gives the same spots: the
// same callsigns, starts and carriers, SNR within 0.5 dB.
TEST_F(Streams, BlockDecodeEqualsWholeRecordDecode) {
    struct rec_case {
        const char *what;
        std::string sim;
        std::string kaveld;
        double f_tol = 0.1;  // Hz, between the precise carriers
    };
    const rec_case cases[] = {
        {"audio, three protocols",
         "-n 200 -s 7 -b opera:K1ABC@3@1450@-16 -b kvs:G4XYZ@47@1530@-15 -b kvl:DL1AA:JN48@80@1380@-15 "
         "-b opera:F5ABC@150@1600@-14@3",
         ""},
        {"I/Q, 8000 Hz",
         "-i -r 8000 -n 160 -s 9 -b opera:PA3ABC@20@-130@-16 -b kvs:SM5XYZ@70@90@-15 -b opera:ON4AA@118@10@-15",
         "-i"},
        {"wideband audio", "-r 16000 -n 150 -s 3 -b opera:K2XYZ@10@900@-12 -b kvs:VK2AB@60@3700@-12",
         "-f 3000 -t 2500"},
        {"wideband I/Q, 48000 Hz, a frame across each block edge",
         "-i -r 48000 -n 170 -s 5 -b opera:K1ABC@8@-15000@-14 -b kvs:G4XYZ@60@2210@-14 "
         "-b kvl:DL1AA:JN48@95@17000@-14",
         // G4XYZ's tile is decoded over a block of 74 s instead of 170 s: its carrier
         // estimate moves by 0.12 Hz, a sixtieth of a bin (as with blocks of samples).
         "-i -t 20000", 0.15},
    };
    for (const rec_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("same.wav");
        simulate(c.sim, file);
        const Result whole = decode(c.kaveld, file);
        const ShellRun blocks = shell(KAVELD + " -D -T 000000 --block 75 " + c.kaveld + " " + file);
        ASSERT_EQ(whole.status, 0) << whole.diag;
        ASSERT_EQ(blocks.status, 0) << blocks.err;
        ASSERT_EQ(blocks.spots.size(), whole.spots.size()) << "whole:\n" << listing(whole) << "blocks:\n"
                                                         << calls_of(blocks.spots);
        for (size_t i = 0; i < whole.spots.size(); ++i) {
            const Spot &w = whole.spots[i], &b = blocks.spots[i];
            EXPECT_EQ(b.call, w.call);
            EXPECT_EQ(b.proto + b.sub, w.proto + w.sub);
            EXPECT_EQ(b.loc, w.loc);
            EXPECT_NEAR(b.dt, w.dt, 0.11) << w.call;
            EXPECT_NEAR(b.df, w.df, 1.01) << w.call;
            ASSERT_TRUE(w.precise) << w.call;
            const auto it = blocks.reported.find(w.call);
            ASSERT_NE(it, blocks.reported.end()) << w.call;
            EXPECT_NEAR(it->second.t, w.t, 0.02) << w.call;
            EXPECT_NEAR(it->second.f, w.f, c.f_tol) << w.call;
            EXPECT_NEAR(it->second.psnr, w.psnr, 0.5) << w.call;
        }
    }
}

// kaveld reading a pipe whose writer stays: the spot is printed (with the
// stream start plus DT as its time) while the pipe is still open; SIGTERM, or
// the end of the stream, ends the run cleanly.
TEST_F(Streams, ContinuousModePrintsASpotWhileThePipeIsOpen) {
    const std::string file = path("live.wav");
    simulate("-u -n 45 -b opera:K1ABC@4@1500@-12", file);
    const std::vector<unsigned char> bytes = slurp(file);
    for (const bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "ended by SIGTERM" : "ended by the end of the stream");
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            execl(KAVELD.c_str(), "kaveld", "-T", "120000", "-", (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        ASSERT_EQ(write(in[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        // The writer stays; the spot must come out without it.
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 1000) == 1) {
                char buf[512];
                const ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                text.append(buf, (size_t)n);
            }
        }
        const std::vector<Spot> spots = parse_spots(text);
        EXPECT_EQ(spots.size(), 1u) << text;
        if (!spots.empty()) {
            EXPECT_EQ(spots[0].call, "K1ABC");
        }
        EXPECT_EQ(text.rfind("120004 ", 0), 0u) << text;
        if (by_signal)
            kill(pid, SIGTERM);
        close(in[1]);
        char buf[512];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
        close(out[0]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(parse_spots(text).size(), 1u) << "a spot printed twice:\n" << text;
    }
}

}  // namespace
