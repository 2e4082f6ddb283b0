// Runs the built kaveld with argument lists and checks standard output,
// standard error and the exit status: usage and version texts, every
// command-line error, the known-callsign list, recording failures, the
// recording description of -D and the run-time messages.
//
// Where a result depends on another module's state (a callsign the OPERA
// encoder accepts, LDPC tables that load, a pipeline that processes a short
// recording), the same call is made in this process and its answer decides
// which documented message kaveld must print.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kvkavel.h"
#include "core/kvcdeep.h"
#include "core/kvpipe.h"
#include "input/iqread.h"
#include "input/wavread.h"

// POSIX leaves it to the program to declare this variable. run() hands it to the child when no
// other environment is given, and env_null_alloc() walks it to build a changed copy.
extern char **environ;

namespace {

// The odd name tells two kinds of message apart: errors about the command line or the -c list
// start with this argv[0], while failures about a recording start with the fixed word "kaveld".
const char *const PROG = "prog0";  // argv[0] given to kaveld: messages must quote it
// Each noise() call starts again from this seed, so the fixtures are the same in every run, and
// the 1.375 s mono recording equals the start of the 8 s one. The traces print it so that a
// failing recording can be made again.
const unsigned NOISE_SEED = 12345;

// The -1 stays when the pipe or the process cannot be created and when a signal ends kaveld, so a
// crash cannot pass for one of the expected statuses 0 to 3.
struct result {
    int status = -1;  // exit status, or -1 when kaveld did not exit normally
    std::string out, err;
};

// Reads in binary, so the comparisons see the exact bytes. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Scratch directory for the fixtures and the captured streams of one process.
const std::string &scratch() {
    // The lambda runs once, on the first call; later calls return the same directory. Whoever asks
    // first creates it, so no test depends on another having run before it.
    static std::string dir = [] {
        char tmpl[] = "/tmp/kaveld_cli_XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a pointer to a literal.
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : "");
    }();
    return dir;
}

// Only builds the name; the file itself is not created. The same name gives the same path
// throughout the process, which is why fixtures and captured streams each need a name of their
// own.
std::string scratch_path(const std::string &name) { return scratch() + "/" + name; }

// Removes the scratch directory when the program ends.
struct scratch_cleanup : testing::Environment {
    void TearDown() override {
        // With an error_code, remove_all reports a failure through it instead of throwing, so a
        // leftover file cannot turn a finished test run into an abort.
        std::error_code ec;
        if (!scratch().empty()) std::filesystem::remove_all(scratch(), ec);
    }
};
// The variable exists for its initializer, which registers the environment before main starts the
// tests. googletest owns the object from then on and deletes it, so it must not be deleted here.
const testing::Environment *const g_cleanup =
    testing::AddGlobalTestEnvironment(new scratch_cleanup);


// The environment with allocator_may_return_null added to ASAN_OPTIONS, so
// that a sanitized kaveld sees a failed huge allocation as a null pointer.
std::vector<std::string> env_null_alloc() {
    // Holds copies of the strings, so the caller can keep the vector and let run() point into it.
    // It must outlive that call.
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=allocator_may_return_null=1";
    for (char **e = environ; *e; e++) {
        // 13 is the length of "ASAN_OPTIONS=". An existing setting is taken out of the list and
        // extended after a colon, so "ASAN_OPTIONS=a=1" becomes
        // "ASAN_OPTIONS=a=1:allocator_may_return_null=1" and the child gets one entry, not two
        // that compete.
        if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asan = std::string(*e) + ":allocator_may_return_null=1";
        else
            env.push_back(*e);
    }
    env.push_back(asan);
    return env;
}

// Runs kaveld with argv[0] = PROG and the given words; stdin is /dev/null,
// or a pipe that carries `input` when it is given. With `env` given, that is
// the whole environment of the run.
result run(const std::vector<std::string> &args, const std::vector<std::string> *env = nullptr,
           const std::string *input = nullptr) {
    const std::string bin = KAVEL_BIN_DIR "/kaveld";
    // The streams go to files and not to pipes: kaveld can write any amount without blocking while
    // this process is still feeding its input or waiting for it. Each run reuses both names, so
    // runs must follow one another and not overlap.
    const std::string out_path = scratch_path("stdout.txt"), err_path = scratch_path("stderr.txt");
    // The pointers lead into args and PROG, which stay alive until the spawn. The const_cast only
    // satisfies the signature of posix_spawn, which does not change the strings.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(PROG));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1};
    if (input && pipe(in) != 0) return result{};
    if (input) {
        // In the child the read end becomes standard input and the write end is closed. If the
        // child kept the write end, its own copy would hold the pipe open and it would wait for an
        // end of input that cannot come.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addclose(&fa, in[1]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    // O_TRUNC matters because the files are shared by all runs: without it a short message would
    // be followed by the tail of a longer one from the run before.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Stays empty when no environment is passed; then environ is used directly. Otherwise it needs
    // the closing null pointer, just as argv does.
    std::vector<char *> envp;
    if (env) {
        for (const std::string &e : *env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    result r;
    // posix_spawn returns the error number itself and does not report through errno, so rc is what
    // strerror gets below.
    const int rc =
        posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    if (input) {
        close(in[0]);
        if (rc == 0) {
            // write may take only part of the data, so the loop goes on from the first byte not
            // yet taken and gives up on an error.
            for (size_t done = 0; done < input->size();) {
                const ssize_t w = write(in[1], input->data() + done, input->size() - done);
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
        }
        // Closing the last write end is what gives kaveld the end of its input. It has to happen
        // before waitpid: otherwise a kaveld that reads to the end and this process would wait for
        // each other for ever. It is also done when the spawn failed.
        close(in[1]);
    }
    if (rc != 0) {
        r.err = "cannot start " + bin + ": " + strerror(rc);
        return r;
    }
    int ws = 0;
    // Only a normal exit sets the status. After a signal WIFEXITED is false and the -1 from the
    // initializer remains.
    if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    // The files are read after waitpid, when the child has ended and written all it is going to
    // write.
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

// Makes the text for the failure traces. The quotes keep an empty or blank word visible: {"-p",
// ""} becomes '-p' ''.
std::string join(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words) s += (s.empty() ? "" : " ") + ("'" + w + "'");
    return s;
}

// The help text for a program name, line for line.
std::string usage(const std::string &prog) {
    // Program name, version and project name are the variable parts of the text; all else is
    // compared literally. A change to kaveld's help therefore needs the same change here, and the
    // count below if lines are added or removed.
    const std::string v = KAVEL_PROJECT_VERSION, a = "the kavel project";
    std::vector<std::string> lines = {
        "kaveld " + v + " - " + a + " - OPERA + KAVEL decoder command-line tool",
        "",
        "Usage: " + prog + " [options] file.wav",
        "",
        "Options:",
        "  -p LIST    Protocols searched, comma-separated: classic (or",
        "             OPERA), kvs (KAVEL",
        "             short, callsign), kvl (KAVEL long, callsign + locator),",
        "             all (default)",
        "  -m MODE    Sub-mode: 05 (=0.5), 1, 2, 4, 8, 16, 32 (default 05).",
        "             One chip lasts 0.256 x MODE s, a frame 239 chips",
        "             (Op05: 30.6 s, Op1: 61.2 s, Op2: 2.04 min...)",
        "  -f FREQ    Expected carrier frequency, Hz (default 1500; with -i,",
        "             relative to the I/Q center, default 0)",
        "  -t TOL     Half-width of the frequency search, Hz (default 200)",
        "  -d [MIN:]MAX  Window for the frame START, s from the file start;",
        "             \"-d 59:\" = starting at 59 s or later",
        "             (default: anywhere - OPERA is not time-synchronous)",
        "  -e [MIN:]MAX  Window for the frame END, s from the file start, for",
        "             each protocol with its own duration: \"-e 42:45\" on a",
        "             45 s block = frames that ended in the last 3 s",
        "  -c CALLS   Known callsigns: comma-separated list, or a file (one or",
        "             more per line, '#' comments). Enables the OPERA deep",
        "             search: a matched filter for each listed callsign, a few",
        "             dB more sensitive than blind decoding. Such spots are",
        "             marked with a trailing ' *' (OPERA only)",
        "  -k         Report only callsigns of the -c list (all protocols)",
        "  -N         No deep search (keep -c for -k only)",
        "  -F FA      Deep search: accepted false alarms per run (default 1e-4)",
        "  -L N       OPERA list-decoder depth, frames checked per candidate",
        "             (default 32; 1 = most conservative)",
        "  -M MARGIN  OPERA: minimum lead of a decoded frame over its CRC twins,",
        "             in noise units (default 10; 0 disables - see README)",
        "  -O LIMIT   Pattern consistency: refuse a blind decode whose OFF",
        "             chips hold another signal (LIMIT + 5 % of the ON/OFF",
        "             contrast, noise units; default 0.6, 0 disables)",
        "  -P         Keep callsigns that fail the ITU-structure plausibility",
        "             check (dropped by default - see README)",
        "  -r DRIFT   Largest frequency drift searched, Hz/min (default: about",
        "             +/- 1/T over a frame, e.g. 7.7 Hz/min for Op05)",
        "  -w WIDTH   Spread mode: chip energy summed over WIDTH Hz, for signals",
        "             smeared in frequency (rain/aircraft scatter at microwave",
        "             frequencies). Default 0 = clean carrier",
        "  -C         SNR = carrier power while keyed ON (default: average",
        "             power over the frame, 3 dB lower, as the official OPERA",
        "             software reports it)",
        "  -T HHMMSS  UTC timestamp to display (default: system time)",
        "  -i         I/Q mode: file.wav is a stereo I/Q capture (RIFF or RF64,",
        "             left=I, right=Q), not SSB audio",
        "  -Z SIGMA   Wideband scan (-t above 1000 Hz, e.g. a 100 kHz I/Q",
        "             capture with -i -t 50000): pre-detection threshold, robust",
        "             sigmas (default 6)",
        "  -S N       Wideband scan: at most N frequencies decoded (default 40)",
        "  -D         Diagnostic mode: all diagnostics on stderr",
        "  -v         Prints \"kaveld " + v + " - " + a + "\" and exits",
        "  -V         Prints the version number and exits",
        "  -h         Prints this help and exits",
        "",
        "Output (stdout): HHMMSS SNR   DT   DF MODE SUB : CALLSIGN [LOCATOR] [*],",
        "one line per spot, sorted by DT (start of the frame, s from the start",
        "of the file). MODE SUB: OPERA 05 (sub-mode OpN), KAVEL S (short,",
        "callsign) or KAVEL L (long, callsign + LOCATOR). SNR in",
        "dB in 2500 Hz, average power over the frame (-C: carrier-on power).",
        "",
        "Examples:",
        "  " + prog + " beacon.wav",
        "  " + prog + " -p kvl beacon.wav",
        "  " + prog + " -c K1ABC,K2XYZ -f 1500 -t 20 -d 1:3 beacon.wav",
        "  " + prog + " -i -t 50000 band_100kHz_iq.wav",
        // Lines of the options added after the first 69.
        "",
        "More options:",
        "  -q, --quiet  Nothing on stderr when no spot is found",
        "  -T DATE    Recording start: YYMMDD_HHMMSS, YYMMDD_HHMM or",
        "             YYYY-MM-DDTHH:MM:SS; spot time = start + DT",
        "  --name-time  Recording start from WSJT-X-style file names",
        "             (YYMMDD_HHMMSS.wav or YYMMDD_HHMM.wav)",
        "  --format FORM  Spots as plain lines (default), json (one object",
        "             a line) or csv (header line first); errors alike",
        "  --log FILE  Appends every spot with date, time and file to FILE",
        "  --dial HZ  Dial frequency (USB), or with -i the I/Q centre: spots",
        "             also carry their RF frequency (json, csv, log)",
        "  --help, --version  Same as -h and -V",
        "Several files are decoded in turn with the same options; the exit",
        "status is 0 when any of them gave a spot.",
        "  " + prog + " --name-time --format json --dial 10138700 *.wav",
        "",
#ifdef KAVEL_HAVE_CAIRO
        "Pictures:",
#else
        "Pictures (not built in: cairo was missing at build time):",
#endif
        "  -W FILE    Waterfall picture (PNG) of the searched band as the decoder",
        "             saw it, every spot outlined and labelled (several",
        "             recordings: FILE-2.png, FILE-3.png... for the second on)",
        "  -G WxH     Size of the picture, pixels (default 1200x600)",
        "  --tiles    Wideband: also one picture per decoded tile (FILE-tileNN.png)",
        "  " + prog + " -W beacon.png beacon.wav",
        "",
        "Streams:",
        "  --raw FMT:RATE  Raw samples without a header: cu8 (RTL), cs8, cs16,",
        "             cf32 (I/Q, implies -i) or s16, f32 (audio)",
        "  --block SECONDS  Longest block decoded at once (default: about 250 MB",
        "             of audio, 750 MB wideband); longer recordings, standard",
        "             input (file name -) and raw streams go block by block, and",
        "             a pipe is decoded as it arrives, each spot once its frame ends",
        "  rtl_sdr -f 144.49M -s 240000 - | " + prog + " --raw cu8:240000 -t 20000 -",
        "",
        "Repeated frames (a beacon that sends its frame again every minute or two):",
        "  --stack WHAT  Adds up the repeats of a frame within one recording",
        "             before deciding: known (the -c callsigns' deep search,",
        "             2 to 8 frames), blind (OPERA frames of one carrier",
        "             and drift, soft values combined before list decoding),",
        "             all, or none (default); one spot per frame found",
        "  --stack-periods LIST  Repeat periods tried, s, comma-separated, at",
        "             most 8 (default 60,120)",
        "  " + prog + " --stack known -c K1ABC,K2XYZ -t 20 ten_minutes.wav",
        "",
        "Deep search:",
        "  --coherent on|off  Coherent stage of the deep search (default off): the",
        "             known frames summed with their carrier phase where the",
        "             matched filter has weak peaks, a few dB deeper for",
        "             phase-stable carriers; spots marked ' *' as deep ones",
        "  " + prog + " -c K1ABC,G4XYZ --coherent on beacon.wav",
    };
    // The sum is 119. It catches a forgotten comma, which would silently join two neighbouring
    // literals into one line. Both branches of the cairo condition give one line, so the count
    // does not depend on the build. The check does not stop the function; the text is still
    // returned.
    EXPECT_EQ(lines.size(), 93u + 9u + 10u + 7u);  // with the stream, stacking and deep-search options
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

// Appends the low byte first, as RIFF wants: 8000 is 0x1F40, so four bytes give 40 1F 00 00. bytes
// must not exceed 4, since a shift by 32 or more is undefined for a 32-bit value.
void put_le(std::string &s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 16-bit PCM RIFF/WAVE file of interleaved samples.
void write_wav(const std::string &path, uint32_t rate, int channels,
               const std::vector<int16_t> &samples) {
    std::string s = "RIFF";
    // Counts the samples of all channels, two bytes each: 11000 stereo frames are 22000 samples,
    // hence 44000 bytes.
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    // The RIFF size leaves out its own first 8 bytes. What remains before the samples is 36: 4 for
    // "WAVE", 8 + 16 for the format chunk and 8 for the header of the data chunk.
    put_le(s, 36 + data, 4);
    s += "WAVEfmt ";
    put_le(s, 16, 4);
    // Format tag 1 means plain PCM.
    put_le(s, 1, 2);
    put_le(s, static_cast<uint32_t>(channels), 2);
    put_le(s, rate, 4);
    // Bytes per second, then bytes per frame: 8000 Hz stereo gives 32000 and 4. A rate of 0 makes
    // the first one 0 as well and leaves the rest of the header valid, which the zero-rate test
    // relies on.
    put_le(s, rate * 2 * channels, 4);
    put_le(s, 2 * channels, 2);
    put_le(s, 16, 2);
    s += "data";
    put_le(s, data, 4);
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is written as FE FF.
    for (int16_t v : samples) put_le(s, static_cast<uint16_t>(v), 2);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // file is complete before a run opens it.
    std::ofstream(path, std::ios::binary) << s;
}

// Seeded white noise, n frames of `channels` samples.
std::vector<int16_t> noise(size_t frames, int channels) {
    // A local generator, so that the result depends on the arguments alone and not on how many
    // recordings were made before.
    std::mt19937 rng(NOISE_SEED);
    // A deviation of 2000 leaves more than 16 deviations up to the 16-bit limit of 32767, so the
    // conversion to int16_t below does not overflow in practice.
    std::normal_distribution<double> g(0.0, 2000.0);
    // Interleaved samples are drawn one after the other, so the two channels of a stereo recording
    // carry different noise.
    std::vector<int16_t> v(frames * channels);
    for (int16_t &x : v) x = static_cast<int16_t>(g(rng));
    return v;
}

// Binary mode and the length of the string decide what is written, so NUL bytes and "\r\n" reach
// the file unchanged.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Recordings shared by the run-time cases: far shorter than one chip, 1.375 s
// and 8 s of noise (mono and stereo), and a text file that is no recording.
struct fixtures {
    // missing is a path where no file is made. Many tests pass it as the recording so that kaveld
    // stops right after the command line and the callsign list have been handled.
    std::string tiny, noise_mono, noise_stereo, long_mono, long_stereo, garbage, missing;
    fixtures() {
        tiny = scratch_path("tiny.wav");
        noise_mono = scratch_path("noise_mono.wav");
        noise_stereo = scratch_path("noise_iq.wav");
        long_mono = scratch_path("long_mono.wav");
        long_stereo = scratch_path("long_iq.wav");
        garbage = scratch_path("garbage.wav");
        missing = scratch_path("no_such_file.wav");
        // 100 samples at 8000 Hz last 12.5 ms, against 128 ms for the shortest chip (0.256 x 0.5
        // s).
        write_wav(tiny, 8000, 1, std::vector<int16_t>(100, 0));
        write_wav(noise_mono, 8000, 1, noise(11000, 1));
        write_wav(noise_stereo, 8000, 2, noise(11000, 2));
        // 64000 frames at 8000 Hz are 8 s: enough for many Op05 chips, yet well below the 30.6 s
        // of a whole frame.
        write_wav(long_mono, 8000, 1, noise(64000, 1));
        write_wav(long_stereo, 8000, 2, noise(64000, 2));
        write_text(garbage, "this is not a recording\n");
    }
};

const fixtures &fx() {
    // The files are written on the first call and shared from then on, so tests must treat them as
    // read-only.
    static fixtures f;
    return f;
}

// Asks this process's copy of the code tables. One null among the two is enough to count as
// unusable, as the tests then expect exit 3 for any KAVEL search.
bool tables_ok() { return kv_code(0) != nullptr && kv_code(1) != nullptr; }

// Only the return value matters: 0 means that the encoder takes the callsign. The encoded form in
// k is overwritten by the next call.
bool encodable(const char *call) {
    static kvc_known k;
    return kvc_known_init(call, &k) == 0;
}

// Returns the last line together with its newline. For "a\nb\n" end is 3, the search backwards
// from 2 finds the newline at 1, start becomes 2 and the result is "b\n". Text without a final
// newline works too, and a single line comes back whole.
std::string last_line(const std::string &s) {
    if (s.empty()) return s;
    size_t end = s.size() - (s.back() == '\n' ? 1 : 0);
    size_t start = s.rfind('\n', end == 0 ? 0 : end - 1);
    // Without an earlier newline the line starts at 0. The second condition covers text that is
    // just "\n", where the newline found is the final one itself.
    start = (start == std::string::npos || start >= end) ? 0 : start + 1;
    return s.substr(start, end - start + 1);
}

// Looks for the wording of the sanitizers' reports: "runtime error" comes from the
// undefined-behaviour checks, and names such as AddressSanitizer contain the other word.
bool sanitizer_report(const std::string &err) {
    return err.find("runtime error") != std::string::npos ||
           err.find("Sanitizer") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Help, version and every command-line error, with the exact texts.

struct line_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // Both streams are compared whole, so a row also proves that nothing else was printed.
    std::string out;
    std::string err;
};

// The rows fix the order of the checks. Words are handled from left to right and the first help,
// version or error ends the run: "-h -x" prints the help, "-x -h" the error. A missing file and -k
// without a list are judged after all the words, the file first. Every row ends before a recording
// is opened, so a.wav need not exist.
TEST(KaveldCli, CommandLineTable) {
    // Only a call without any argument gets the whole help after its error message; the other
    // errors end in the one-line hint.
    const std::string u = usage(PROG);
    const std::string p = std::string(PROG) + ": ";
    const std::string hint = std::string("Try '") + PROG + " -h' for more information.\n";
    const std::string version = "kaveld " KAVEL_PROJECT_VERSION "\n";
    const std::string banner = "kaveld " KAVEL_PROJECT_VERSION " - the kavel project\n";
    const std::vector<line_case> cases = {
        {"no argument: the whole help", {}, 2, "", p + "missing .wav file\n\n" + u},
        {"options but no file", {"-D", "-p", "opera", "-t20"}, 2, "", p + "missing .wav file\n" + hint},
        {"help", {"-h"}, 0, u, ""},
        {"long help", {"--help"}, 0, u, ""},
        {"help ignores the rest of its word", {"-hxyz"}, 0, u, ""},
        {"help ends the run before a later error", {"-h", "-x", "a", "b"}, 0, u, ""},
        {"help after a file", {"a.wav", "-h"}, 0, u, ""},
        {"author line", {"-v"}, 0, banner, ""},
        {"version", {"-V"}, 0, version, ""},
        {"long version", {"a.wav", "--version"}, 0, version, ""},
        {"version ignores the rest of its word", {"-Vq"}, 0, version, ""},
        {"an earlier error wins over -h", {"-x", "-h"}, 2, "", p + "unknown option '-x'\n" + hint},
        {"an earlier error wins over -v", {"-m", "3", "-v"}, 2, "",
         p + "unknown mode '3' (05, 1, 2, 4, 8, 16, 32)\n" + hint},
        {"argument word is not an option", {"-t", "-v"}, 2, "",
         p + "-t: '-v' is not a number\n" + hint},
        {"unknown option quotes the whole word", {"-xyz", "a.wav"}, 2, "",
         p + "unknown option '-xyz'\n" + hint},
        {"unknown long option", {"--jsn", "a.wav"}, 2, "", p + "unknown option '--jsn'\n" + hint},
        {"argument missing at the end", {"a.wav", "-t"}, 2, "",
         p + "option -t requires an argument\n" + hint},
        {"mode 3", {"-m", "3", "a.wav"}, 2, "", p + "unknown mode '3' (05, 1, 2, 4, 8, 16, 32)\n" + hint},
        {"mode Op3 quoted with its prefix", {"-mOp3", "a.wav"}, 2, "",
         p + "unknown mode 'Op3' (05, 1, 2, 4, 8, 16, 32)\n" + hint},
        {"mode prefix alone", {"-m", "oP", "a.wav"}, 2, "",
         p + "unknown mode 'oP' (05, 1, 2, 4, 8, 16, 32)\n" + hint},
        {"mode 0.25 is not a sub-mode", {"-m", "0.25", "a.wav"}, 2, "",
         p + "unknown mode '0.25' (05, 1, 2, 4, 8, 16, 32)\n" + hint},
        {"two-letter protocol", {"-p", "kv", "a.wav"}, 2, "",
         p + "unknown protocol 'kv' (classic or OPERA, kvs, kvl, kavel, all)\n" + hint},
        {"unknown piece quoted alone", {"-p", "opera,kvlx,kvs", "a.wav"}, 2, "",
         p + "unknown protocol 'kvlx' (classic or OPERA, kvs, kvl, kavel, all)\n" + hint},
        {"protocol prefix is not a word", {"-pOPER", "a.wav"}, 2, "",
         p + "unknown protocol 'OPER' (classic or OPERA, kvs, kvl, kavel, all)\n" + hint},
        {"lone comma", {"-p", ",", "a.wav"}, 2, "", p + "-p: no protocol\n" + hint},
        {"empty protocol list", {"-p", "", "a.wav"}, 2, "", p + "-p: no protocol\n" + hint},
        {"time of 3 characters", {"-T", "123", "a.wav"}, 2, "",
         p + "-T expects 6 digits (HHMMSS), got '123'\n" + hint},
        {"time of 7 characters", {"-T1234567", "a.wav"}, 2, "",
         p + "-T expects 6 digits (HHMMSS), got '1234567'\n" + hint},
        {"-k without -c", {"-k", "a.wav"}, 2, "", p + "-k needs a list of known callsigns (-c)\n" + hint},
        {"-k ignores the rest of its word", {"-kzz", "a.wav"}, 2, "",
         p + "-k needs a list of known callsigns (-c)\n" + hint},
        {"missing file comes before -k", {"-k"}, 2, "", p + "missing .wav file\n" + hint},
        {"errors in the order met", {"-p", "kv", "-m", "3", "a.wav"}, 2, "",
         p + "unknown protocol 'kv' (classic or OPERA, kvs, kvl, kavel, all)\n" + hint},
        {"typo in a number", {"-t", "2OO", "a.wav"}, 2, "",
         p + "-t: '2OO' has text after the number\n" + hint},
        {"text is not a number", {"-f", "abc", "a.wav"}, 2, "", p + "-f: 'abc' is not a number\n" + hint},
        {"negative tolerance", {"-t", "-5", "a.wav"}, 2, "",
         p + "-t: the search half-width cannot be negative ('-5')\n" + hint},
        {"non-finite frequency", {"-f", "nan", "a.wav"}, 2, "",
         p + "-f: 'nan' is not a finite number\n" + hint},
        {"JSON errors are one object", {"--format", "json", "-f", "nan", "a.wav"}, 2, "",
         std::string("{\"error\":\"") + PROG + ": -f: 'nan' is not a finite number\"}\n"},
    };
    for (const line_case &c : cases) {
        // Names the row and its words in each failure below, since all rows share the same three
        // checks.
        SCOPED_TRACE(std::string(c.name) + ": " + join(c.args));
        const result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Every letter that takes an argument complains when the line ends after it,
// and takes the next word (whatever it looks like) when there is one.
TEST(KaveldCli, ArgumentLetters) {
    const std::string p = std::string(PROG) + ": ";
    const std::string hint = std::string("Try '") + PROG + " -h' for more information.\n";
    // The recording comes first, so the missing argument is the only thing wrong with the line and
    // the message can be compared exactly.
    for (const char *l = "mftdecFLMOrTwZSp"; *l; l++) {
        const std::string opt = std::string("-") + *l;
        SCOPED_TRACE(opt);
        const result r = run({"a.wav", opt});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, p + "option " + opt + " requires an argument\n" + hint);
        EXPECT_EQ(r.out, "");
    }
    // Flags take nothing: the following word is a recording.
    for (const char *l = "NPCiDq"; *l; l++) {
        const std::string opt = std::string("-") + *l;
        SCOPED_TRACE(opt);
        // Status 1 with a read failure proves that the path was taken as the recording. Had the
        // flag swallowed it, the run would end with status 2 and "missing .wav file". The q row
        // also shows that -q does not hide a read failure.
        const result r = run({opt, fx().missing});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kaveld: failed to read '" + fx().missing + "'"), std::string::npos)
            << r.err;
    }
}

// ---------------------------------------------------------------------------
// Known-callsign list: a comma list or a file, rejected callsigns reported.

std::string rejected(const std::string &call) {
    // The callsign must be given as kaveld displays it, that is, already cut or escaped; nothing
    // is changed here.
    return std::string(PROG) + ": '" + call + "' cannot be encoded in OPERA, ignored\n";
}

// The messages kaveld must print for a run of callsigns, in order.
std::string rejections(const std::vector<std::string> &calls) {
    // An accepted callsign leaves no trace, so only the refused ones give a line. The encoder in
    // this process decides which those are, and the expected text follows it.
    std::string s;
    for (const std::string &c : calls)
        if (!encodable(c.c_str())) s += rejected(c);
    return s;
}

TEST(KaveldCli, KnownListParsing) {
    const std::string list_file = scratch_path("calls.txt");
    // From this text K1ABC, K2XYZ, K3/Q and K6/Y must come out. The comments hide K5/BAD and K4/Z,
    // whose rejection would show if a comment were read as callsigns. The last line holds nothing
    // but separators, among them a carriage return.
    write_text(list_file,
               "K1ABC   # K5/BAD is a comment\n"
               "\tK2XYZ,K3/Q\n"
               "#K4/Z whole line comment\n"
               "K6/Y#comment right after a callsign\n"
               "  ,, \r\n");
    const std::string empty_file = scratch_path("empty.txt");
    // An empty list file is no error by itself: the run goes on to the recording.
    write_text(empty_file, "");
    const std::string dir = scratch_path("listdir");
    mkdir(dir.c_str(), 0755);

    // Each run ends on the missing recording with two lines, first the reader's own and then
    // kaveld's. Any rejections must stand before them, which shows that the list is handled before
    // the recording is opened.
    const std::string miss = "kaveld: failed to read '" + fx().missing + "'\n";
    const std::string open_fail = "wav_read: cannot open '" + fx().missing + "'\n";
    struct known_case {
        const char *name;
        std::vector<std::string> args;
        // Written as kaveld stores them, at most 15 characters: the 19 letters of the second row
        // end at O, and the directory name is cut to "/tmp/kaveld_cli", before its random part.
        std::vector<std::string> calls;  // callsigns passed on, in order
    };
    const std::vector<known_case> cases = {
        {"comma list", {"-c", "K1ABC,K2XYZ"}, {"K1ABC", "K2XYZ"}},
        {"list with empty pieces, spaces and bad calls",
         {"-c", ",K1/P,, ABCDEFGHIJKLMNOPQRS\tK9/X,"},
         {"K1/P", "ABCDEFGHIJKLMNO", "K9/X"}},
        {"file with comments", {"-c", list_file}, {"K1ABC", "K2XYZ", "K3/Q", "K6/Y"}},
        {"lists accumulate", {"-c", "K1/A", "-cK2/B"}, {"K1/A", "K2/B"}},
        {"empty file", {"-c", empty_file}, {}},
        // A directory opens but cannot be read: its name is the list.
        {"directory name is parsed as the list", {"-c", dir}, {dir.substr(0, 15)}},
    };
    for (const known_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + join(c.args));
        std::vector<std::string> args = c.args;
        args.push_back(fx().missing);
        const result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, rejections(c.calls) + open_fail + miss);
    }
}

// -k needs at least one callsign that was accepted; rejected ones do not count.
TEST(KaveldCli, KnownOnlyNeedsAcceptedCallsigns) {
    // Unlike a rejected callsign, which is only reported, this error ends the run with status 2.
    const std::string need = std::string(PROG) + ": -k needs a list of known callsigns (-c)\n" +
                             "Try '" + PROG + " -h' for more information.\n";
    {
        // -k stands before -c here, so the outcome also shows that the list is judged after the
        // whole line has been read.
        const result r = run({"-k", "-c", "K1/P", fx().missing});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, rejected("K1/P") + need);
    }
    {
        // -N turns off the deep search only; the list must still satisfy -k. If the encoder takes
        // the callsign, the run gets as far as the missing recording and ends with status 1.
        const result r = run({"-c", "K1ABC", "-k", "-N", fx().missing});
        if (encodable("K1ABC")) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.find(need), std::string::npos);
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, rejected("K1ABC") + need);
        }
    }
}

// -c from a pipe, a FIFO or standard input is read to its end like a file;
// a FIFO that nobody opens for writing ends the run instead of a wait without
// end. -k then has its list.
TEST(KaveldCli, KnownListFromPipesAndFifos) {
    const std::string miss = "kaveld: failed to read '" + fx().missing + "'\n";
    const std::string open_fail = "wav_read: cannot open '" + fx().missing + "'\n";
    const std::string list = "K1ABC # comment\nK1/P,K2XYZ\n";
    // The same text is expected from the pipe and from the FIFO, since the way the list arrives
    // must not change how it is parsed.
    const std::string want = rejections({"K1ABC", "K1/P", "K2XYZ"}) + open_fail + miss;
    {
        SCOPED_TRACE("standard input from a pipe");
        const result r = run({"-c", "/dev/stdin", "-k", fx().missing}, nullptr, &list);
        // If the encoder refused K1ABC, -k could be left without a list and the run would end
        // differently, so the result is compared only when it accepts it.
        if (encodable("K1ABC")) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, want);
        }
    }
    const std::string fifo = scratch_path("calls.fifo");
    // The cases below need the FIFO, hence an ASSERT that ends the test without it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        SCOPED_TRACE("FIFO with a writer");
        // The writer opens the FIFO (blocking until kaveld opens it for reading).
        std::thread writer([&] {
            // The thread is needed because this open blocks until there is a reader, while run()
            // does not return before kaveld has ended.
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            // In two parts, the second after a pause: the list is read to its end.
            const size_t half = list.size() / 2;
            (void)!write(fd, list.data(), half);
            // The first part is 13 bytes, "K1ABC # comme", so the pause falls inside the comment.
            // A reader that stopped at the first short read would miss K1/P and K2XYZ, and one
            // that forgot its state would take the rest of the comment for a callsign.
            usleep(200 * 1000);
            (void)!write(fd, list.data() + half, list.size() - half);
            close(fd);
        });
        const result r = run({"-c", fifo, fx().missing});
        // The thread uses fifo and list by reference and must be joined before it is destroyed,
        // otherwise the program terminates.
        writer.join();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, want);
    }
    {
        SCOPED_TRACE("FIFO without a writer");
        // The FIFO still exists but nobody opens it for writing, so this case takes the 3 s named
        // in the message. No hint about -h follows the error.
        const result r = run({"-c", fifo, fx().missing});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(PROG) + ": -c: nothing came from '" + fifo +
                             "' within 3 s (no writer)\n");
    }
    unlink(fifo.c_str());
    {
        SCOPED_TRACE("a device without end is refused at 16 MiB");
        // The device delivers NUL bytes, which separate callsigns, so the list would stay empty
        // for ever; the size limit has to end the reading, not the limit on the number of
        // callsigns.
        const result r = run({"-c", "/dev/zero", fx().missing});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(PROG) + ": -c: '/dev/zero' holds more than 16 MiB\n");
    }
}

// A NUL byte in a list file separates callsigns like a space; rejected
// callsigns are shown with their non-printing bytes escaped.
TEST(KaveldCli, KnownListWithNulAndControlBytes) {
    const std::string file = scratch_path("hostile.txt");
    // The literal holds NUL bytes in the middle. The explicit length below keeps them and drops
    // only the terminator; a string made from the pointer alone would end after K1ABC.
    const char text[] = "K1ABC\0K2XYZ\0\0K3/Q\n\x1b[31mK4\x7f\\Q";
    write_text(file, std::string(text, sizeof text - 1));
    const result r = run({"-c", file, fx().missing});
    EXPECT_EQ(r.status, 1);
    std::string want;
    for (const char *c : {"K1ABC", "K2XYZ", "K3/Q"})
        if (!encodable(c)) want += rejected(c);
    // Escape and delete turn into \x1b and \x7f. The backslash is escaped as well, to \x5c, so a
    // real backslash cannot be mistaken for the start of an escape. The 10 bytes stay below the
    // cut at 15.
    want += rejected("\\x1b[31mK4\\x7f\\x5cQ");
    EXPECT_EQ(r.err, want + "wav_read: cannot open '" + fx().missing + "'\n" +
                         "kaveld: failed to read '" + fx().missing + "'\n");
}

// A -c file too large for memory ends the run with status 2 and no message. The
// file is sparse, on tmpfs, so it occupies nothing.
TEST(KaveldCli, KnownFileWithoutMemory) {
    // The file lies outside the scratch directory, so the final cleanup does not reach it and each
    // path below must unlink it. The process number keeps parallel test programs apart.
    const std::string big = "/dev/shm/kaveld_cli_big_" + std::to_string(getpid());
    FILE *f = fopen(big.c_str(), "wb");
    if (!f) GTEST_SKIP() << "no /dev/shm for a sparse file";
    // ftruncate sets the size to 2^50 bytes without writing data. A file system that refuses such
    // a size leads to a skip, not to a failure.
    const bool sized = ftruncate(fileno(f), static_cast<off_t>(1) << 50) == 0;
    fclose(f);
    if (!sized) {
        unlink(big.c_str());
        GTEST_SKIP() << "cannot make a sparse file of 2^50 bytes";
    }
    // Without this setting a sanitized kaveld would be stopped by the allocator itself, and its
    // own handling of a null pointer would not be reached.
    const std::vector<std::string> env = env_null_alloc();
    const result r = run({"-c", big, fx().missing}, &env);
    unlink(big.c_str());
    // A sanitized build notes the refused allocation itself; kaveld says nothing.
    std::string err = r.err;
    // Removes the first line only, the sanitizer's warning. Anything after it is still compared
    // with the empty string below.
    if (err.find("WARNING: AddressSanitizer failed to allocate") != std::string::npos)
        err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(err, "");
    EXPECT_EQ(r.out, "");
}

// Distinct encodable callsigns K1AAA, K1AAB, ...
std::string calls_text(int first, int count, const char *sep) {
    std::string s;
    for (int i = first; i < first + count; i++) {
        char c[8];
        // Writes i as three digits in base 26: 0 gives K1AAA, 27 gives K1ABB and 255 gives K1AJV.
        // The names are distinct up to i = 17575. Five characters and the terminator fit in c.
        snprintf(c, sizeof c, "K1%c%c%c", 'A' + i / 676 % 26, 'A' + i / 26 % 26, 'A' + i % 26);
        // The separator also follows the last callsign. That adds an empty piece at most, which
        // the list parser skips.
        s += std::string(c) + sep;
    }
    return s;
}

TEST(KaveldCli, KnownListCapacity) {
    const std::string file256 = scratch_path("calls256.txt");
    write_text(file256, calls_text(0, 256, "\n"));
    // K1AAA stands for all the generated callsigns, which have the same form.
    const bool ok = encodable("K1AAA");
    const std::string too_many = std::string(PROG) + ": too many known callsigns (max 256)\n";
    const std::string miss = "kaveld: failed to read '" + fx().missing + "'\n";
    struct cap_case {
        const char *name;
        std::vector<std::string> args;
        // The limit of 256 applies to all -c lists together, so the rows reach 257 in different
        // ways, for example as 200 + 57 in two lists.
        bool full;  // a 257th callsign is met
    };
    const std::vector<cap_case> cases = {
        {"256 from a file", {"-c", file256}, false},
        {"257th in a second list", {"-c", file256, "-c", "K9ZZZ"}, true},
        {"257 from lists", {"-c", calls_text(0, 200, ","), "-c", calls_text(200, 57, " ")}, true},
        // The array is full before the 257th word is looked at.
        {"257th word is a bad callsign", {"-c", file256, "-c", "K1/P"}, true},
    };
    for (const cap_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(fx().missing);
        const result r = run(args);
        if (!ok) {
            // The encoder rejects them all: the array never fills.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.find(too_many), std::string::npos);
            continue;
        }
        if (c.full) {
            EXPECT_EQ(r.status, 2);
            // The whole text must match. For the row whose 257th word is K1/P this shows that the
            // word is not reported as rejected first.
            EXPECT_EQ(r.err, too_many);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.find(too_many), std::string::npos);
            // Ending on the read failure means that all 256 callsigns were taken and the run went
            // on to the recording.
            EXPECT_EQ(last_line(r.err), miss);
        }
    }
}

// ---------------------------------------------------------------------------
// Recordings: unreadable files, the -D description and the run-time messages.

TEST(KaveldCli, UnreadableRecording) {
    struct bad_case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<bad_case> cases = {
        {{fx().missing}, "kaveld: failed to read '" + fx().missing + "'\n"},
        {{fx().garbage}, "kaveld: failed to read '" + fx().garbage + "'\n"},
        {{"-i", fx().missing}, "kaveld: failed to read '" + fx().missing + "' as I/Q\n"},
        {{"-i", fx().garbage}, "kaveld: failed to read '" + fx().garbage + "' as I/Q\n"},
        // An I/Q capture needs two channels.
        {{"-i", fx().tiny}, "kaveld: failed to read '" + fx().tiny + "' as I/Q\n"},
        {{"-"}, "kaveld: failed to read '-'\n"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(join(c.args));
        // run() connects standard input to /dev/null, so the "-" row reads an empty stream at once
        // instead of waiting for a terminal.
        const result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Only the last line is compared exactly, because the reader's message before it differs
        // with the kind of failure.
        EXPECT_EQ(last_line(r.err), c.line);
        // The reader's own message comes first.
        EXPECT_TRUE(r.err.rfind("wav_read: ", 0) == 0 || r.err.rfind("iq_read: ", 0) == 0) << r.err;
    }
}

TEST(KaveldCli, DiagnosticFileLine) {
    struct file_case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // The sample count is per channel, so the stereo file also shows 11000 and not 22000. The
    // duration is rounded to a tenth: 11000 / 8000 = 1.375 shows as 1.4, and 100 / 8000 = 0.0125
    // as 0.0. The second row places -D after the file to show that the position does not matter.
    const std::vector<file_case> cases = {
        {{"-D", "-p", "opera", fx().noise_mono},
         "File: " + fx().noise_mono + " (8000 Hz, 1 channel(s), 16-bit, 11000 samples = 1.4 s)\n"},
        {{"-p", "opera", fx().noise_stereo, "-D"},
         "File: " + fx().noise_stereo + " (8000 Hz, 2 channel(s), 16-bit, 11000 samples = 1.4 s)\n"},
        {{"-D", "-i", "-p", "opera", fx().noise_stereo},
         "I/Q file: " + fx().noise_stereo + " (8000 Hz, 16-bit, 11000 samples = 1.4 s)\n"},
        {{"-D", "-p", "opera", fx().tiny},
         "File: " + fx().tiny + " (8000 Hz, 1 channel(s), 16-bit, 100 samples = 0.0 s)\n"},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(join(c.args));
        const result r = run(c.args);
        // Either status is accepted, since the test is about the description and not about what
        // the decoder finds.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        // Stops with both lengths when too little was printed, before the text is compared.
        ASSERT_GE(r.err.size(), c.first_line.size());
        EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line);
    }
    // Without -D the description is not printed.
    const result r = run({"-p", "opera", fx().noise_mono});
    EXPECT_EQ(r.err.find("File: "), std::string::npos);
}

// A header that declares a sample rate of 0 is read, described with a zero
// duration, and then refused by the decoder: exit 1, no division by zero.
TEST(KaveldCli, ZeroSampleRateIsRefused) {
    const std::string path = scratch_path("rate0.wav");
    // The samples themselves are ordinary noise, so the zero rate is the only unusual thing in the
    // file.
    write_wav(path, 0, 1, noise(11000, 1));
    // The runs cover the normal path with diagnostics, the I/Q reader, and the wideband path
    // through -t above 1000.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-D", path}, std::vector<std::string>{"-D", "-i", path},
          std::vector<std::string>{"-t", "5000", path}}) {
        SCOPED_TRACE(join(args));
        const result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // Only the first run prints this description: the I/Q run gets a file with one channel,
        // and the third has no -D. Each list has at least two words, so args[1] exists.
        if (args[0] == "-D" && args[1] != "-i") {
            EXPECT_NE(r.err.find("(0 Hz, 1 channel(s), 16-bit, 11000 samples = 0.0 s)"),
                      std::string::npos) << r.err;
        }
    }
    const result r = run({path});
    // The reason in brackets names the zero rate, not a recording that is too short.
    EXPECT_EQ(r.err, "kaveld: '" + path + "' could not be processed (its sample rate is 0 Hz)\n");
}

// A recording far shorter than one chip cannot be processed, whatever the
// pipeline: the message shows the sub-mode that -m selected.
TEST(KaveldCli, ModeShownByUnprocessableRecording) {
    struct mode_case {
        std::string arg;
        const char *shown;
    };
    const std::vector<mode_case> cases = {
        {"", "0.5"},    {"Op05", "0.5"}, {"0.5", "0.5"}, {"05", "0.5"}, {"Op1", "1"},
        {"op1", "1"},   {"1.0", "1"},    {"OP2", "2"},   {"4", "4"},    {"oP8", "8"},
        {"16", "16"},   {"Op32", "32"},
    };
    for (const mode_case &c : cases) {
        std::vector<std::string> args = {"-p", "opera", fx().tiny};
        // An empty arg leaves -m out and so tests the default. The rows also show that the "Op"
        // prefix is optional, in any mix of cases, and that 05, 0.5 and Op05 are the same
        // sub-mode.
        if (!c.arg.empty()) args.insert(args.begin(), {"-m", c.arg});
        SCOPED_TRACE(join(args));
        const result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Even the shortest chip, 128 ms, is about ten times as long as the 12.5 ms recording, so
        // every sub-mode ends here and shows its own name.
        EXPECT_EQ(r.err, "kaveld: '" + fx().tiny + "' could not be processed (shorter than one Op" +
                             c.shown + " chip)\n");
    }
}

// The pipeline's answer for a recording and parameters: -1, 0 or a count.
int pipeline_result(const std::string &path, bool iq, double scan_sigma, int max_freqs,
                    const std::function<void(kv_params &)> &set) {
    // Starts from the library's defaults and lets set change the fields that the command line
    // would change. If set and the words of a case disagree, the two results cannot be compared.
    kv_params p;
    kv_params_default(&p);
    // With I/Q the default carrier is the centre, 0 Hz. This must come before set, which may
    // choose another frequency.
    if (iq) p.freq = 0.0;
    set(p);
    static kv_spot spots[64];
    if (iq) {
        iq_data d;
        // -2 marks a fixture that could not be read and is kept apart from the decoder's own
        // negative result.
        if (iq_read(path.c_str(), &d) != 0) return -2;
        const int fs = static_cast<int>(d.sample_rate);
        // Repeats the choice kaveld makes: above 1000 Hz the wideband scan, up to and including
        // 1000 Hz the narrowband decoder. scan_sigma and max_freqs have an effect only in the
        // first.
        const int n = p.tol > 1000 ? kv_decode_wide(d.i_samples.get(), d.q_samples.get(), d.count,
                                                    fs, &p, scan_sigma, max_freqs, spots, 64)
                                   : kv_decode_iq(d.i_samples.get(), d.q_samples.get(), d.count,
                                                  fs, &p, spots, 64);
        iq_free(&d);
        return n;
    }
    wav_data d;
    if (wav_read(path.c_str(), &d) != 0) return -2;
    const int fs = static_cast<int>(d.sample_rate);
    // Real audio has no Q samples, and the wideband decoder is given a null pointer in their
    // place.
    const int n = p.tol > 1000 ? kv_decode_wide(d.samples.get(), nullptr, d.count, fs, &p,
                                                scan_sigma, max_freqs, spots, 64)
                               : kv_decode_real(d.samples.get(), d.count, fs, &p, spots, 64);
    wav_free(&d);
    return n;
}

// Eight seconds of noise hold no spot: the message shows sub-mode, carrier and
// search width as the options set them (or, if the pipeline refuses the
// recording, the could-not-be-processed message).
TEST(KaveldCli, NoSpotMessageShowsParameters) {
    struct nospot_case {
        std::vector<std::string> args;
        bool iq;
        // Must say by hand the same as args. Options that do not affect the decoding, such as -T,
        // have no counterpart here.
        std::function<void(kv_params &)> set;
        // Frequencies are rounded to whole hertz, so 1234.6 is shown as 1235. Where -t is given
        // twice, the last value, 60, counts.
        std::string shown;  // "Op%g, carrier %.0f +/- %.0f Hz"
    };
    const std::string mono = fx().long_mono, iqf = fx().long_stereo;
    const std::vector<nospot_case> cases = {
        {{"-p", "opera", mono}, false, [](kv_params &p) { p.protocols = 1; },
         "Op0.5, carrier 1500 +/- 200 Hz"},
        {{"-p", "opera", "-m", "Op1", "-f", "1234.6", "-t30", mono}, false,
         [](kv_params &p) { p.protocols = 1; p.mode = 1; p.freq = 1234.6; p.tol = 30; },
         "Op1, carrier 1235 +/- 30 Hz"},
        {{"-popera", "-t", "50", "-t", "60", "-f900", mono}, false,
         [](kv_params &p) { p.protocols = 1; p.tol = 60; p.freq = 900; },
         "Op0.5, carrier 900 +/- 60 Hz"},
        {{"-p", "opera", "-t", "1000", mono}, false,
         [](kv_params &p) { p.protocols = 1; p.tol = 1000; }, "Op0.5, carrier 1500 +/- 1000 Hz"},
        {{"-i", "-p", "opera", iqf}, true, [](kv_params &p) { p.protocols = 1; },
         "Op0.5, carrier 0 +/- 200 Hz"},
        {{"-i", "-f", "1200", "-p", "opera", iqf}, true,
         [](kv_params &p) { p.protocols = 1; p.freq = 1200; }, "Op0.5, carrier 1200 +/- 200 Hz"},
        {{"-i", "-f", "-700", "-m2", "-p", "opera", iqf}, true,
         [](kv_params &p) { p.protocols = 1; p.freq = -700; p.mode = 2; },
         "Op2, carrier -700 +/- 200 Hz"},
        {{"-T", "235959", "-p", "opera", "-d", "1:3", "-e", "59:", "-N", "-C", "-P", mono}, false,
         [](kv_params &p) {
             // "1:3" sets both ends of the start window, while "59:" sets only the lower end and
             // leaves the upper one at its default.
             p.protocols = 1; p.start_min = 1; p.start_max = 3; p.end_min = 59;
             p.deep = 0; p.snr_average = 0; p.plausibility = 0;
         },
         "Op0.5, carrier 1500 +/- 200 Hz"},
    };
    for (const nospot_case &c : cases) {
        SCOPED_TRACE(join(c.args) + " (noise seed " + std::to_string(NOISE_SEED) + ")");
        // 6.0 and 40 are the defaults of -Z and -S. No case here searches more than 1000 Hz, so
        // they do not influence the result.
        const int n = pipeline_result(c.iq ? iqf : mono, c.iq, 6.0, 40, c.set);
        ASSERT_NE(n, -2) << "fixture not readable";
        const result r = run(c.args);
        if (n > 0) {
            EXPECT_EQ(r.status, 0);  // noise produced a spot: nothing to compare here
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string path = c.iq ? iqf : mono;
        if (n < 0) {
            // Only the start is compared here, as the reason in brackets depends on why the
            // pipeline refused the recording.
            EXPECT_EQ(r.err.rfind("kaveld: '" + path + "' could not be processed (", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, "kaveld: no OPERA/KAVEL spot found (" + c.shown + ")\n");
        }
    }
}

// A search half-width above 1000 Hz (strictly) takes the wideband path, whose
// diagnostics report the scan with the -Z threshold; 1000 Hz stays narrowband.
TEST(KaveldCli, WidebandDispatch) {
    struct wide_case {
        std::vector<std::string> args;
        bool iq;
        // The same values as in the words of the row, used for the call in this process.
        double tol, sigma;
        const char *scan_tail;  // end of the "Scan: N frequencies above" line, or null
    };
    const std::string mono = fx().long_mono, iqf = fx().long_stereo;
    // The first two rows differ only in 1000 against 1000.5 and so mark the exact limit. Both set
    // -Z 4.5, which must appear in the scan line of the second and have no visible effect in the
    // first.
    const std::vector<wide_case> cases = {
        {{"-D", "-p", "opera", "-t", "1000", "-Z", "4.5", mono}, false, 1000, 4.5, nullptr},
        {{"-D", "-p", "opera", "-t", "1000.5", "-Z", "4.5", mono}, false, 1000.5, 4.5,
         " above 4.5 sigma\n"},
        {{"-D", "-i", "-p", "opera", "-t", "1000", iqf}, true, 1000, 6.0, nullptr},
        {{"-D", "-i", "-p", "opera", "-t3000", iqf}, true, 3000, 6.0, " above 6.0 sigma\n"},
    };
    for (const wide_case &c : cases) {
        SCOPED_TRACE(join(c.args) + " (noise seed " + std::to_string(NOISE_SEED) + ")");
        const result r = run(c.args);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        // Both pieces are needed, so that some other diagnostic containing just one of them is not
        // taken for the scan line.
        const bool scan_line = r.err.find("Scan: ") != std::string::npos &&
                               r.err.find(" sigma\n") != std::string::npos;
        if (!c.scan_tail) {
            EXPECT_FALSE(scan_line) << r.err;
            continue;
        }
        // Tells whether the scan can run at all on this recording; the line is demanded only if it
        // did.
        const int n = pipeline_result(c.iq ? iqf : mono, c.iq, c.sigma, 40, [&](kv_params &p) {
            p.protocols = 1;
            p.tol = c.tol;
        });
        // A scan that ran (result not -1) has printed its line.
        if (n >= 0) {
            EXPECT_NE(r.err.find(c.scan_tail), std::string::npos) << r.err;
        }
    }
}

// Exit 3 comes only when a KAVEL protocol is searched and its LDPC codes are
// unusable; it is checked after the recording has been read.
TEST(KaveldCli, LdpcTablesCheck) {
    // Taken once from this process. Both outcomes are covered: with unusable tables the rows that
    // need them must end in status 3, the others must not.
    const bool ok = tables_ok();
    struct ldpc_case {
        std::vector<std::string> args;
        bool needs_tables;
    };
    // No -p means all protocols and so needs the tables. The last row has empty and repeated
    // pieces but names only OPERA, so it must pass without them. The tiny file shows that the
    // tables are judged before the length of the recording.
    const std::vector<ldpc_case> cases = {
        {{fx().noise_mono}, true},
        {{"-p", "OPERA,kvs", fx().noise_mono}, true},
        {{"-p", "kvl", fx().noise_mono}, true},
        {{"-p", "kavel", "-i", fx().noise_stereo}, true},
        {{"-p", "ALL", fx().tiny}, true},
        {{"-p", "classic", fx().noise_mono}, false},
        {{"-p", "opera,,opera,", fx().tiny}, false},
    };
    for (const ldpc_case &c : cases) {
        SCOPED_TRACE(join(c.args) + (ok ? " (tables usable)" : " (tables unusable)"));
        const result r = run(c.args);
        if (c.needs_tables && !ok) {
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, "kavel: invalid LDPC tables\n");
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
            // A row without KAVEL must not mention the tables even when they are unusable.
            EXPECT_EQ(r.err.find("invalid LDPC tables"), std::string::npos);
        }
    }
    // A recording that cannot be read fails before the tables are looked at.
    const result r = run({"-p", "kvs", fx().missing});
    // Status 1 and not 3, whether or not the tables are usable.
    EXPECT_EQ(r.status, 1);
}

// Extreme numbers end in a decode, a documented failure or a bad command
// line, never a crash; the failure names what went wrong.
TEST(KaveldCli, ExtremeNumbers) {
    struct extreme_case {
        std::vector<std::string> words;
        // The line is drawn at finite numbers: 1e300 is accepted and must be coped with, while
        // inf, -inf and nan are refused on the command line.
        int status;       // 2: refused on the command line; -1: decode (0 or 1)
        const char *why;  // for status 1 from a refusal: the reason shown
    };
    const std::vector<extreme_case> cases = {
        {{"-t", "1e12"}, -1, nullptr},  // wideband: the scan keeps to the sampled band
        {{"-w", "1e12"}, -1, "a search band of +/- 200 Hz is too wide for its 8000 Hz sample rate"},
        {{"-w", "-3"}, -1, nullptr},
        {{"-S", "999999999", "-t", "3000"}, -1, nullptr},
        {{"-S", "-4", "-t", "2000"}, -1, nullptr},
        {{"-f", "-1e300"}, -1, nullptr},
        {{"-L", "99999999"}, -1, nullptr},
        {{"-L", "-7"}, -1, nullptr},
        {{"-L", "99999999999999999999999"}, -1, nullptr},
        {{"-r", "1e300"}, -1, nullptr},
        {{"-Z", "-1e9", "-t", "2000"}, -1, nullptr},
        {{"-d", "1e300:-1e300"}, -1, nullptr},
        {{"-e", "5:1"}, -1, nullptr},
        {{"-F", "-1"}, -1, nullptr},
        {{"-F", "1e300"}, -1, nullptr},
        {{"-t", "inf"}, 2, nullptr},
        {{"-r", "-inf"}, 2, nullptr},
        {{"-Z", "nan", "-t", "2000"}, 2, nullptr},
        {{"-d", "nan:inf"}, 2, nullptr},
        {{"-M", "nan"}, 2, nullptr},
        {{"-O", "-inf"}, 2, nullptr},
        {{"-m", "1", "-t", "abc"}, 2, nullptr},
    };
    const std::string mono = fx().long_mono;
    for (const extreme_case &c : cases) {
        std::vector<std::string> args = c.words;
        args.push_back(mono);
        SCOPED_TRACE(join(args) + " (noise seed " + std::to_string(NOISE_SEED) + ")");
        const result r = run(args);
        // Checked before the status, so that a sanitizer's report is shown even when the status
        // alone would already fail the case.
        EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.status, 2);
            continue;
        }
        // No row gives -p, so the KAVEL protocols are searched too, and unusable tables would end
        // every run before its number has any effect.
        if (!tables_ok() && r.status == 3) continue;
        // A kaveld ended by a signal has status -1 and fails here.
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        if (c.why) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(last_line(r.err), "kaveld: '" + mono + "' could not be processed (" + c.why + ")\n");
        } else if (r.status == 1) {
            // Status 1 without a listed reason must mean a finished search that found nothing, so
            // a refusal that is not in the table fails the test. Only the start is compared, since
            // the rest repeats the extreme numbers.
            EXPECT_EQ(last_line(r.err).rfind("kaveld: no OPERA/KAVEL spot found (", 0), 0u) << r.err;
        }
    }
}

}  // namespace
