// JACK ports of the stations in the tests that run them on the private JACK
// server (lib/tests/test_kvaudio_jackd.h): finding a client's new ports and
// connecting one client's playback to another's capture.
#pragma once

#include <set>
#include <string>

#include "lib/tests/test_kvaudio_jackd.h"
#include "station/tests/station_run.h"

namespace kvst_test {

// The ports of the clients (not the server's own) whose names hold `part`.
inline std::set<std::string> ports_with(const char *part) {
    std::set<std::string> s;
    for (const std::string &p : jackd::ports())
        if (p.rfind("system:", 0) != 0 && p.find(part) != std::string::npos) s.insert(p);
    return s;
}

// The two JACK ports (a client's channels) that appeared since `before`,
// within `timeout` s; fewer when they did not come.
inline std::set<std::string> new_ports(const std::set<std::string> &before, const char *part,
                                       double timeout) {
    const double until = now() + timeout;
    std::set<std::string> fresh;
    do {
        fresh.clear();
        for (const std::string &p : ports_with(part))
            if (!before.count(p)) fresh.insert(p);
        if (fresh.size() >= 2) return fresh;  // a client registers its ports one by one
        sleep_s(0.01);
    } while (now() < until);
    return fresh;
}

// Connects out_0/out_1 to in_0/in_1 of each client in `ins`.
inline bool connect(const std::set<std::string> &outs, const std::set<std::string> &ins) {
    for (const std::string &o : outs)
        for (const std::string &i : ins)
            if (o.back() == i.back() && jackd::run({"jack_connect", o, i}) != 0) return false;
    return true;
}

}  // namespace kvst_test
