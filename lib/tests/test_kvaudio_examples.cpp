// The example hosts kavelmon and kaveltx refuse every bad command line with
// exit status 2 and a message (never a crash), print their help with -h, and
// kaveltx -n checks and prints a sequence without touching the sound system.
#if !KAVEL_WITH_AUDIO
// A build without PortAudio has no audio module (and no example hosts).
#include <gtest/gtest.h>
// Runs the built kavelmon and kaveltx as child processes and checks what a user would see: exit
// status, standard output and standard error. Each test goes through run, which spawns the program
// with both outputs on pipes, drains them with slurp, reaps the child and returns a Result. The
// tests share no state, so they can run in any order. Without audio support a single skipped test
// takes their place.
TEST(AudioNotBuilt, Examples) { GTEST_SKIP() << "built without PortAudio"; }
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// POSIX leaves this declaration to the program; run passes it on so that the child gets the
// environment of the test.
extern char **environ;

namespace {

// The status also stays -1 when a pipe or the spawn fails, so a missing program fails the checks
// for 0 or 2 just as a crash does.
struct Result {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out, err;
};

// Reads until end of file, which comes only once every write end of the pipe is closed; a read
// error ends the loop too and keeps the text gathered so far.
std::string slurp(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    return text;
}

// Runs a program of the build's bin/ directory; stderr is read after stdout,
// which is fine for the short outputs of these runs.
Result run(const std::string &prog, const std::vector<std::string> &args) {
    Result r;
    const std::string path = std::string(KAVEL_BIN_DIR) + "/" + prog;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions take effect in the child, in the order added: its outputs go to the pipes,
    // then it drops the read ends, which only the parent uses.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    // The child sees the bare program name as argv[0], while path locates the file. The pointers
    // borrow from prog and args, which outlive the spawn call.
    std::vector<char *> argv = {const_cast<char *>(prog.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    // The argument array must end with a null pointer, as no count is passed.
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its own write ends before reading, or slurp would never see end of file
    // and the test would hang.
    close(out[1]);
    close(err[1]);
    if (rc == 0) {
        r.out = slurp(out[0]);
        r.err = slurp(err[0]);
        int status = 0;
        // Death by a signal fails WIFEXITED and leaves -1, which keeps a crash distinct from a
        // refusal with status 2.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    }
    close(out[0]);
    close(err[0]);
    return r;
}

struct Case {
    const char *prog;
    std::vector<std::string> args;
    int status;
    const char *message;  // expected in standard error
};

TEST(ExampleHosts, BadCommandLinesExit2WithAMessage) {
    // Messages are fragments found anywhere in standard error, so a row may omit the program
    // prefix. Some rows are wrong only in combination: -f 150 with -t 200 gives 150 - 200 = -50,
    // below 0 Hz.
    const Case cases[] = {
        {"kavelmon", {"-x"}, 2, "kavelmon: unknown option '-x'"},
        {"kavelmon", {"-dd"}, 2, "unknown option '-dd'"},
        {"kavelmon", {"-d"}, 2, "option -d requires an argument"},
        {"kavelmon", {"-d", "one"}, 2, "bad value 'one' for -d"},
        {"kavelmon", {"-d", "-1"}, 2, "bad value '-1' for -d"},
        {"kavelmon", {"-r", "7999"}, 2, "bad value '7999' for -r"},
        {"kavelmon", {"-r", "48000x"}, 2, "bad value '48000x' for -r"},
        {"kavelmon", {"-f", "nan"}, 2, "bad value 'nan' for -f"},
        {"kavelmon", {"-f", "1e400"}, 2, "bad value '1e400' for -f"},
        {"kavelmon", {"-t", "0"}, 2, "bad value '0' for -t"},
        {"kavelmon", {"-f", "150", "-t", "200"}, 2, "reaches 0 Hz"},
        {"kavelmon", {"-p", "opera,,kvl"}, 2, "unknown protocol ''"},
        {"kavelmon", {"-p", "ft8"}, 2, "unknown protocol 'ft8'"},
        {"kavelmon", {"file.wav"}, 2, "unexpected argument 'file.wav'"},
        {"kaveltx", {}, 2, "kaveltx: no step to transmit"},
        {"kaveltx", {"-q", "opera:K1ABC"}, 2, "unknown option '-q'"},
        {"kaveltx", {"opera:K1ABC", "-l"}, 2, "option -l requires an argument"},
        {"kaveltx", {"-l", "0", "opera:K1ABC"}, 2, "bad value '0' for -l"},
        {"kaveltx", {"-l", "1.5", "opera:K1ABC"}, 2, "bad value '1.5' for -l"},
        {"kaveltx", {"-r", "400000", "opera:K1ABC"}, 2, "bad value '400000' for -r"},
        {"kaveltx", {"-t", "12:60:00", "opera:K1ABC"}, 2, "bad value '12:60:00' for -t"},
        {"kaveltx", {"-t", "1200", "opera:K1ABC"}, 2, "bad value '1200' for -t"},
        {"kaveltx", {"-t", "soon", "opera:K1ABC"}, 2, "bad value 'soon' for -t"},
        {"kaveltx", {"opera"}, 2, "bad step 'opera': expected opera:CALL"},
        {"kaveltx", {"kvs:"}, 2, "bad step 'kvs:': expected kvs:CALL"},
        {"kaveltx", {"kvl:K1ABC"}, 2, "expected kvl:CALL:LOCATOR"},
        {"kaveltx", {"kvl:K1ABC:FN42XYZW"}, 2, "expected kvl:CALL:LOCATOR"},
        {"kaveltx", {"opera:K1ABCDEFGHIJKLMNOP"}, 2, "expected opera:CALL"},
        {"kaveltx", {"carrier:0.01"}, 2, "expected carrier:SECONDS (0.05-3600)"},
        {"kaveltx", {"carrier:inf"}, 2, "expected carrier:SECONDS"},
        {"kaveltx", {"pause:5:hod"}, 2, "expected pause:SECONDS[:hold]"},
        {"kaveltx", {"pause:5:hold:x"}, 2, "too many ':' fields"},
        {"kaveltx", {"beep:1"}, 2, "unknown step"},
        {"kaveltx", {"-n", "opera:K1@BC"}, 2, "cannot encode K1@BC"},
        {"kaveltx", {"-n", "kvl:K1ABC:ZZ99"}, 2, "cannot encode K1ABC ZZ99"},
        {"kaveltx", {"-f", "30000", "carrier:1"}, 2, "tone frequency out of range"},
    };
    for (const Case &c : cases) {
        std::string line = c.prog;
        // The rebuilt command line names the failing row; the EXPECT checks let the remaining rows
        // run after a failure.
        for (const std::string &a : c.args) line += " " + a;
        Result r = run(c.prog, c.args);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
    }
    // 65 steps are too many.
    std::vector<std::string> many(65, "carrier:1");
    // Each step is valid by itself, 1 s being within 0.05-3600, so only the count, one above 64,
    // can cause the refusal.
    Result r = run("kaveltx", many);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("too many steps (max 64)"), std::string::npos) << r.err;
}

TEST(ExampleHosts, HelpGoesToStandardOutput) {
    for (const char *prog : {"kavelmon", "kaveltx"}) {
        Result r = run(prog, {"-h"});
        EXPECT_EQ(r.status, 0) << prog;
        EXPECT_NE(r.out.find(std::string("Usage: ") + prog), std::string::npos) << r.out;
    }
    Result mon = run("kavelmon", {"-h"});
    // The fragment spans a line break, so rewrapping the help text here fails the test.
    EXPECT_NE(mon.out.find("DT\nthe frame start in seconds from the first sample of the decoded block"), std::string::npos)
        << "the usage says what DT counts from";
}

TEST(ExampleHosts, DryRunPrintsThePlan) {
    // No -r is given, so the 48000 Hz expected below is the default of kaveltx. The lengths add up
    // to 83.685 s, printed as 83.7.
    Result r = run("kaveltx", {"-n", "-t", "now", "opera:K1ABC", "pause:10:hold", "kvl:K1ABC:FN42",
                               "carrier:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 30.592 + 10 + 41.088 + 2 s and the final 5 ms ramp.
    EXPECT_NE(r.out.find("4 steps, 83.7 s at 48000 Hz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("start at once"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("OPERA 05 K1ABC"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pause 10.00 s (held)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("KAVEL L K1ABC FN42"), std::string::npos) << r.out;
    // With -n the run need not wait for 23:59:59, so the result does not depend on the time of
    // day. It also covers kvs, the frame kind absent from the first plan.
    Result at = run("kaveltx", {"-n", "-r", "8000", "-t", "23:59:59", "kvs:DL2QRP"});
    EXPECT_EQ(at.status, 0) << at.err;
    EXPECT_NE(at.out.find("at 8000 Hz"), std::string::npos) << at.out;
    EXPECT_NE(at.out.find("start 23:59:59.000 UTC"), std::string::npos) << at.out;
}

}  // namespace

#endif  // KAVEL_WITH_AUDIO
