// Running kavelstation and kavelsim from the station's tests: scratch
// directories, configuration files, generated recordings as raw sample
// streams, processes with their standard error read line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvtest/scratch.h"

namespace kvst_test {

inline double now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

inline void sleep_s(double s) {
    if (s <= 0) return;
    struct timespec ts;
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);
}

// A fresh scratch directory of the test program.
inline std::string scratch(const char *name) {
    std::string d = std::string("/tmp/kvst-") + std::to_string(getpid()) + "-" + name;
    std::string cmd = "rm -rf '" + d + "' && mkdir -p '" + d + "'";
    if (std::system(cmd.c_str()) != 0) return "/tmp";
    kvtest::scratch(d);
    return d;
}

inline bool write_file(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

inline std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        v.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return v;
}

// Lines of a log as one text, for a failure message.
inline std::string joined(const std::vector<std::string> &log) {
    std::string text;
    for (const std::string &l : log) text += l + "\n";
    return text;
}

// The comma-separated fields of a CSV line without quotes.
inline std::vector<std::string> fields(const std::string &row) {
    std::vector<std::string> f;
    size_t a = 0;
    for (;;) {
        const size_t b = row.find(',', a);
        f.push_back(row.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos) return f;
        a = b + 1;
    }
}

// A kavelsim recording (12000 Hz, 16-bit mono) turned into the raw stream
// that follows its "data" chunk header. Returns false when kavelsim fails.
inline bool sim_raw(const std::string &dir, const std::string &args, const std::string &raw) {
    const std::string wav = dir + "/sim.wav";
    const std::string cmd = std::string(KAVEL_SIM_BIN) + " " + args + " '" + wav + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    const std::string data = read_file(wav);
    const size_t at = data.find("data");
    if (at == std::string::npos || at + 8 > data.size()) return false;
    return write_file(raw, data.substr(at + 8));
}

// A running program: standard input from a file (or /dev/null), standard
// error into a pipe read by line(), standard output into a file.
struct Proc {
    pid_t pid = -1;
    int err = -1;
    std::string pending;

    bool start(const std::vector<std::string> &args, const std::string &in = "/dev/null",
               const std::string &out = "/dev/null") {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            int i = open(in.c_str(), O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (i < 0 || o < 0) _exit(126);
            dup2(i, 0);
            dup2(o, 1);
            dup2(fds[1], 2);
            close(fds[0]);
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        err = fds[0];
        return true;
    }

    // The next line of standard error within `timeout` seconds; false at its
    // end or on the timeout.
    bool line(std::string *l, double timeout) {
        const double until = now() + timeout;
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            const double left = until - now();
            if (left <= 0 || err < 0) return false;
            struct pollfd p = {err, POLLIN, 0};
            if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(err, buf, sizeof buf);
            if (n <= 0) {
                close(err);
                err = -1;
                if (pending.empty()) return false;
                *l = pending;
                pending.clear();
                return true;
            }
            pending.append(buf, (size_t)n);
        }
    }

    // Waits for the lines up to one that holds `text`; false on the timeout.
    bool wait_for(const std::string &text, double timeout, std::vector<std::string> *seen = nullptr) {
        const double until = now() + timeout;
        std::string l;
        while (line(&l, until - now())) {
            if (seen) seen->push_back(l);
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Exit status (128 + signal for a signal), or -1 after `timeout` seconds.
    int wait(double timeout) {
        const double until = now() + timeout;
        while (pid > 0) {
            int status = 0;
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (now() > until) return -1;
            sleep_s(0.02);
        }
        return -1;
    }

    // Everything left on standard error, once the program has ended.
    std::string rest() {
        std::string all = pending, l;
        pending.clear();
        while (line(&l, 1.0)) all += l + "\n";
        return all;
    }

    void signal(int sig) {
        if (pid > 0) kill(pid, sig);
    }

    ~Proc() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err >= 0) close(err);
    }
};

// Runs a program to its end: exit status, standard output and error.
inline int run(const std::vector<std::string> &args, std::string *out, std::string *err,
               const std::string &in = "/dev/null") {
    const std::string o = scratch("out") + "/stdout";
    Proc p;
    if (!p.start(args, in, o)) return -1;
    std::string e, l;
    while (p.line(&l, 120.0)) e += l + "\n";
    const int rc = p.wait(120.0);
    if (out) *out = read_file(o);
    if (err) *err = e;
    return rc;
}

}  // namespace kvst_test
