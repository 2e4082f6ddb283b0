// kvcollector: a collector of reception reports on the loopback address, for
// tests. Binds 127.0.0.1 (UDP), parses every datagram strictly and prints one
// line per datagram and record on standard output; stops after the given time,
// after the given number of datagrams, or on SIGTERM/SIGINT.
//
//   kvcollector [-p PORT] [-f PORTFILE] [-t SECONDS] [-n DATAGRAMS]
//
// PORT 0 (default) takes a free port, written to PORTFILE once bound.
// Lines:
//   datagram t=MONO bytes=N domain=D seq=S export=E templates=0|1 receivers=R spots=K
//   receiver call=C locator=L software="S" antenna="A"
//   spot call=C freq=F snr=S mode=M locator=L source=I time=T
//   error t=MONO bytes=N WHY
#include "collector_parse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

double mono() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int usage() {
    std::fprintf(stderr, "usage: kvcollector [-p PORT] [-f PORTFILE] [-t SECONDS] [-n DATAGRAMS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    const char *port_file = nullptr;
    double seconds = 60.0;
    long max_datagrams = 100000;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char *v = argv[++i];
        char *end = nullptr;
        if (a == "-p") port = int(std::strtol(v, &end, 10));
        else if (a == "-f") port_file = v, end = const_cast<char *>(v + std::strlen(v));
        else if (a == "-t") seconds = std::strtod(v, &end);
        else if (a == "-n") max_datagrams = std::strtol(v, &end, 10);
        else return usage();
        if (!end || *end || port < 0 || port > 65535 || !(seconds > 0 && seconds <= 3600) ||
            max_datagrams < 1)
            return usage();
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::fprintf(stderr, "kvcollector: cannot bind 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return 1;
    }
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl);
    if (port_file) {
        std::string tmp = std::string(port_file) + ".tmp";
        FILE *f = std::fopen(tmp.c_str(), "w");
        if (!f || std::fprintf(f, "%d\n", ntohs(sa.sin_port)) < 0 || std::fclose(f) != 0 ||
            std::rename(tmp.c_str(), port_file) != 0) {
            std::fprintf(stderr, "kvcollector: cannot write %s\n", port_file);
            return 1;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    col_state st;
    double t0 = mono(), end = t0 + seconds;
    long count = 0;
    while (!g_stop && count < max_datagrams) {
        double left = end - mono();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, int(left * 1000 < 200 ? left * 1000 + 1 : 200));
        if (rc <= 0) continue;
        uint8_t buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) continue;
        count++;
        double t = mono() - t0;
        col_datagram d;
        std::string why;
        if (col_parse(&st, buf, size_t(n), &d, &why) != 0) {
            std::printf("error t=%.3f bytes=%zd %s\n", t, n, why.c_str());
            continue;
        }
        std::printf("datagram t=%.3f bytes=%zu domain=%u seq=%u export=%u templates=%d receivers=%zu "
                    "spots=%zu\n",
                    t, d.bytes, d.domain, d.sequence, d.export_time, d.templates ? 1 : 0,
                    d.receivers.size(), d.spots.size());
        for (const col_receiver &r : d.receivers)
            std::printf("receiver call=%s locator=%s software=\"%s\" antenna=\"%s\"\n", r.call.c_str(),
                        r.locator.c_str(), r.software.c_str(), r.antenna.c_str());
        for (const col_spot &s : d.spots)
            std::printf("spot call=%s freq=%lld snr=%d mode=%s locator=%s source=%d time=%lld\n",
                        s.call.c_str(), (long long)s.freq_hz, s.snr_db, s.mode.c_str(),
                        s.locator.empty() ? "-" : s.locator.c_str(), s.source, (long long)s.time_utc);
    }
    close(fd);
    return 0;
}
