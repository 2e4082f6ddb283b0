// rigctld with Hamlib's dummy rig (model 1) on a free port of 127.0.0.1,
// for the keying tests, and a client that asks it for the PTT state.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "station/tests/station_run.h"

namespace kvst_test {

// A free TCP port of 127.0.0.1 (the kernel's choice, released again).
inline int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

inline int connect_local(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    struct timeval tv = {2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

struct Rigctld {
    pid_t pid = -1;
    int port = -1;
    int fd = -1;  // the test's own connection

    // Starts rigctld; false when it is not installed or does not answer.
    bool start() {
        port = free_port();
        if (port <= 0) return false;
        const pid_t parent = getpid();
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            const std::string p = std::to_string(port);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            // -P RIG: the dummy rig keeps the PTT state itself.
            execlp("rigctld", "rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", p.c_str(),
                   (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; i++) {
            fd = connect_local(port);
            if (fd >= 0) return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            sleep_s(0.025);
        }
        return false;
    }

    // The PTT state the dummy rig holds: 0, 1, or -1 when rigctld does not answer.
    int ptt() {
        if (fd < 0) return -1;
        if (write(fd, "t\n", 2) != 2) return -1;
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1) {
            if (c == '\n') break;
            line += c;
        }
        if (line == "0") return 0;
        if (line == "1") return 1;
        return -1;
    }

    ~Rigctld() {
        if (fd >= 0) close(fd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace kvst_test
