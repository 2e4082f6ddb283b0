// A private JACK server with its dummy backend (48000 Hz, 1024-frame
// periods) for the audio tests that need real capture and playback devices.
// The test program starts it before PortAudio is first initialised (PortAudio
// looks for JACK servers only then), under a name of its own that the
// program's JACK clients find through JACK_DEFAULT_SERVER, and stops it at
// the end, also when a test fails; the server also ends with the program.
// Test programs take turns through a lock file: JACK's shared registry does
// not hold many servers with their clients at once, and a parallel test run
// would otherwise start one server per test (ctest also schedules them one at
// a time: RESOURCE_LOCK kavel_jack_server, set in CMakeLists.txt).
//
// KAVEL_SKIP_AUDIO=1 (or configuring with -DKAVEL_AUDIO_TESTS=OFF) skips
// these tests; without a jackd binary they fail with a message saying what
// to install.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <portaudio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace jackd {

inline void sleep_s(double s) {
    struct timespec ts;
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);
}

inline bool on_path(const char *program) {
    const char *path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string file = p.substr(start, end - start) + "/" + program;
        if (access(file.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Runs a command to its end; its standard output goes to *out. Returns the exit status.
inline int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The JACK ports of the running server, one name per entry.
inline std::vector<std::string> ports() {
    std::string text;
    std::vector<std::string> list;
    if (run({"jack_lsp"}, &text) != 0) return list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

// A test server killed hard (a timed-out test, a killed run) leaves its entries in
// JACK's shared-memory registry, and a registry full of them keeps every new server
// from starting ("Too many servers already active"). Called under the test lock: when
// no JACK server at all runs on the machine, every such entry is stale.
inline void clear_stale_registry() {
    DIR *proc = opendir("/proc");
    if (!proc) return;
    bool running = false;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char path[300], comm[32] = {0};
        std::snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        FILE *f = std::fopen(path, "r");
        if (!f) continue;
        const bool got = std::fgets(comm, sizeof comm, f) != nullptr;
        std::fclose(f);
        if (got && (std::strcmp(comm, "jackd\n") == 0 || std::strcmp(comm, "jackdbus\n") == 0)) {
            running = true;
            break;
        }
    }
    closedir(proc);
    if (running) return;
    DIR *shm = opendir("/dev/shm");
    if (!shm) return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(shm))
        if (std::strncmp(e->d_name, "jack", 4) == 0) stale.push_back(e->d_name);
    closedir(shm);
    for (const std::string &n : stale) unlink(("/dev/shm/" + n).c_str());
}

class Server : public ::testing::Environment {
public:
    void SetUp() override {
        const char *skip = std::getenv("KAVEL_SKIP_AUDIO");
#ifdef KAVEL_SKIP_AUDIO_SERVER
        skip = "1";  // configured with -DKAVEL_AUDIO_TESTS=OFF
#endif
        if (skip && std::strcmp(skip, "1") == 0) {
            skip_ = true;
            return;
        }
        if (!on_path("jackd") || !on_path("jack_lsp")) {
            problem_ = "no jackd (and jack_lsp) on the PATH: install Debian's jackd2 "
                       "(scripts/install-deps.sh), or set KAVEL_SKIP_AUDIO=1 to skip the "
                       "tests that need a sound server";
            return;
        }
        // KAVEL_JACK_LOCK names another lock file: a soak (scripts/audio_soak.sh)
        // then takes turns only with itself, one server beside a suite's.
        const char *lock_file = std::getenv("KAVEL_JACK_LOCK");
        lock_ = open(lock_file && lock_file[0] ? lock_file : "/tmp/kavel-jack-tests.lock",
                     O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_ >= 0) flock(lock_, LOCK_EX);
        if (lock_ >= 0) clear_stale_registry();
        name_ = "kavel-test-" + std::to_string(getpid());
        log_ = "/tmp/" + name_ + ".log";
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

        std::vector<std::string> args = {"jackd", "-n", name_, "-d", "dummy", "-r", "48000",
                                         "-p", "1024"};
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The server must not outlive the test program.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp("jackd", argv.data());
            _exit(127);
        }
        if (pid_ < 0) {
            problem_ = "cannot start jackd (fork failed)";
            return;
        }
        for (int i = 0; i < 200; i++) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                problem_ = "jackd ended at start; its output (" + log_ + "):\n" + log_text();
                return;
            }
            if (run({"jack_lsp"}) == 0) {
                up_ = true;
                return;
            }
            sleep_s(0.05);
        }
        problem_ = "jackd did not come up within 10 s; its output (" + log_ + "):\n" + log_text();
        Stop();
    }

    void TearDown() override {
        // Close PortAudio's JACK client while its server still runs.
        if (up_) Pa_Terminate();
        Stop();
        // The server's own account stays beside a failed run.
        if (!log_.empty() && !::testing::UnitTest::GetInstance()->Failed()) unlink(log_.c_str());
        if (lock_ >= 0) close(lock_);  // also releases the lock
        lock_ = -1;
    }

    // To be called first in every test: skips or fails when there is no server.
    bool Ready() const {
        if (skip_) return false;
        if (!up_) ADD_FAILURE() << problem_;
        return up_;
    }
    bool Skipped() const { return skip_; }

private:
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; i++) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            sleep_s(0.05);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string log_text() const {
        std::string text;
        if (FILE *f = std::fopen(log_.c_str(), "r")) {
            char buf[512];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 8000)
                text.append(buf, n);
            std::fclose(f);
        }
        return text;
    }

    pid_t pid_ = -1;
    int lock_ = -1;
    bool skip_ = false, up_ = false;
    std::string name_, log_, problem_;
};

}  // namespace jackd

// Skips the test under KAVEL_SKIP_AUDIO=1 and fails it when no server runs.
#define KAVEL_NEED_JACK(server)                                       \
    do {                                                              \
        if ((server)->Skipped()) GTEST_SKIP() << "KAVEL_SKIP_AUDIO=1"; \
        if (!(server)->Ready()) return;                               \
    } while (0)
