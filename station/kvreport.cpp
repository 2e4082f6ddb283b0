// Spot reporting: settings, the UDP socket to the collector, the waiting
// spots of the database and the reporter's thread.
#include "station/kvreport.h"

#include "kavel.h"
#include "station/kvconf.h"
#include "station/kvdb.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace {

// Spots read per poll: enough to tell whether a datagram would be full.
constexpr int KVR_READ_MAX = 200;
// How long a sent datagram is watched for the network's refusal.
constexpr int KVR_CONFIRM_MS = 200;
// Shortest interval allowed towards a collector on another machine, and the upper bound of the gap
// per callsign set in kvreport_open_at.
constexpr double KVR_MIN_INTERVAL_S = 300.0;

// The whole text must be one number: "300s" fails because *end is not the terminator, "1e999"
// because strtod sets errno, "nan" at isfinite. Both bounds are inclusive, and *out is written
// only on success.
bool kvr_number(const std::string &v, double lo, double hi, double *out) {
    if (v.empty()) return false;
    char *end = nullptr;
    errno = 0;
    double x = std::strtod(v.c_str(), &end);
    if (errno || !end || *end || !std::isfinite(x) || x < lo || x > hi) return false;
    *out = x;
    return true;
}

// max counts bytes, not characters. The loop variable is unsigned so that UTF-8 bytes from 0x80 up
// pass; as signed values they would be negative and count as control characters.
bool kvr_printable(const std::string &v, size_t max) {
    if (v.size() > max) return false;
    for (unsigned char ch : v)
        if (ch < 0x20 || ch == 0x7F) return false;
    return true;
}

// A collector on this machine: "localhost", 127.0.0.0/8 or ::1.
bool kvr_loopback(const std::string &host) {
    if (host == "localhost") return true;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

// Owns one prepared statement and finalizes it at the end of the scope; s is null when preparing
// failed. Copies are forbidden because both would finalize the same statement.
struct kvr_stmt {
    sqlite3_stmt *s = nullptr;
    kvr_stmt(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
    }
    ~kvr_stmt() { sqlite3_finalize(s); }
    kvr_stmt(const kvr_stmt &) = delete;
    kvr_stmt &operator=(const kvr_stmt &) = delete;
};

// SQLite returns a null pointer for a NULL column, which becomes an empty text here. The text is
// copied because SQLite's buffer lasts only until the next step or finalize.
std::string kvr_text(sqlite3_stmt *s, int i) {
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// The oldest waiting spots.
int kvr_read_waiting(sqlite3 *db, std::vector<kvr_wait> *out) {
    out->clear();
    // AUTOINCREMENT ids grow with every spot, so ordering by id gives the order of storing. Spots
    // beyond the limit come up once earlier ones are marked.
    kvr_stmt q(db, "SELECT id, callsign, locator, protocol, rf_hz, dial_hz, snr_db, t_utc FROM spots"
                   " WHERE reported = 0 ORDER BY id LIMIT ?1");
    if (!q.s) return -1;
    sqlite3_bind_int(q.s, 1, KVR_READ_MAX);
    int rc;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
        kvr_wait w;
        w.id = sqlite3_column_int64(q.s, 0);
        w.call = kvr_text(q.s, 1);
        w.locator = kvr_text(q.s, 2);
        w.mode = kvr_mode_of(kvr_text(q.s, 3));
        w.rf_hz = sqlite3_column_double(q.s, 4);
        w.dial_hz = sqlite3_column_double(q.s, 5);
        w.snr_db = sqlite3_column_double(q.s, 6);
        w.t_utc = sqlite3_column_double(q.s, 7);
        out->push_back(std::move(w));
    }
    // The loop also ends on a busy database or a read error. *out may then hold part of the rows,
    // so callers must drop it on -1.
    return rc == SQLITE_DONE ? 0 : -1;
}

// Marks spots in one transaction; only spots still waiting change.
int kvr_write_marks(sqlite3 *db, const std::vector<kvr_mark> &marks) {
    if (marks.empty()) return 0;
    // IMMEDIATE takes the write lock at once, so a busy database shows up here and not halfway
    // through the updates.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    bool ok = true;
    {
        // The inner scope finalizes the statement before COMMIT or ROLLBACK. Because of the
        // condition on reported, writing the same marks twice does no harm: the second run matches
        // no row and still succeeds.
        kvr_stmt u(db, "UPDATE spots SET reported = ?1 WHERE id = ?2 AND reported = 0");
        ok = u.s != nullptr;
        for (size_t i = 0; ok && i < marks.size(); i++) {
            sqlite3_bind_int(u.s, 1, marks[i].fate);
            sqlite3_bind_int64(u.s, 2, marks[i].id);
            ok = sqlite3_step(u.s) == SQLITE_DONE;
            // A statement must be reset before new values can be bound for the next mark.
            sqlite3_reset(u.s);
        }
    }
    if (ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
    // Also needed after a failed COMMIT: a transaction left open would make the next BEGIN on this
    // connection fail.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return -1;
}

// Looks the collector up and connects a UDP socket to it: the socket keeps
// its source port for the whole run. Returns the descriptor or -1 with *why.
int kvr_connect(const kvreport_settings &s, std::string *why) {
    // AF_UNSPEC admits IPv4 and IPv6 addresses, tried below in the order of the lookup until one
    // connects. Connecting a UDP socket sends nothing, so success does not show that a collector
    // is listening. *why may hold the failure of an earlier address even then; the descriptor
    // alone decides.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    std::string port = std::to_string(s.port);
    int rc = getaddrinfo(s.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        *why = std::string("cannot look up ") + s.host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            *why = std::string("cannot reach ") + s.host + ": " + std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0 && why->empty()) *why = "no usable address for " + s.host;
    return fd;
}

// Sends one datagram and watches briefly for the network's refusal (a
// collector that is down answers with "port unreachable").
int kvr_send(int fd, const uint8_t *b, size_t n, std::string *why) {
    // Reading SO_ERROR also clears it. Without this read, a late refusal of the previous datagram
    // would make the send below fail.
    int e = 0;
    socklen_t len = sizeof e;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);  // an old refusal is not this one's
    ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
    if (k < 0 || size_t(k) != n) {
        *why = k < 0 ? std::strerror(errno) : "datagram cut short";
        return -1;
    }
    // No events are requested because poll reports POLLERR regardless. It returns early on a
    // refusal and otherwise waits out KVR_CONFIRM_MS; silence counts as sent, since UDP gives no
    // receipt.
    pollfd p{fd, 0, 0};
    poll(&p, 1, KVR_CONFIRM_MS);
    e = 0;
    len = sizeof e;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
    if (e) {
        *why = std::strerror(e);
        return -1;
    }
    return 0;
}

// One step of the reporter: write leftover marks, connect if needed, read the waiting spots, plan,
// send, mark. Returns -1 when the database or the planning fails. Trouble with the network returns
// 0 and shows in st->event and the counters, while the spots stay at reported = 0.
int kvr_poll_inner(kvreport *r, double now, double utc, kvreport_step *st) {
    // Marks of a sent datagram that could not be written (busy database) go
    // first, so that a sent spot is never sent again.
    if (!r->unmarked.empty()) {
        if (kvr_write_marks(r->db->db, r->unmarked) != 0) return -1;
        r->unmarked.clear();
    }
    // next_try moves only after a refused datagram; the pace of successful ones is left to
    // kvr_sender_plan.
    if (now < r->next_try) return 0;
    if (r->fd < 0) {
        if (now < r->next_lookup) return 0;
        std::string why;
        r->fd = kvr_connect(r->set, &why);
        if (r->fd < 0) {
            // A failed lookup is repeated after a full interval, not at the next poll a second
            // later. r->down lets the first failure produce an event and keeps the following ones
            // quiet until a datagram gets through.
            r->next_lookup = now + r->set.interval_s;
            if (!r->down) st->event = "report: " + why + "; spots wait";
            r->down = true;
            return 0;
        }
    }
    std::vector<kvr_wait> waiting;
    if (kvr_read_waiting(r->db->db, &waiting) != 0) return -1;
    if (waiting.empty()) return 0;
    kvr_plan plan;
    int have = kvr_sender_plan(&r->sender, now, utc, waiting, &plan);
    if (have < 0) return -1;
    // These marks do not depend on a datagram, so they are written even when nothing is due. They
    // are counted as dropped after the write has succeeded, so a retry does not count them twice.
    if (!plan.now.empty()) {
        if (kvr_write_marks(r->db->db, plan.now) != 0) return -1;
        st->dropped += int(plan.now.size());
    }
    if (have == 0) return 0;
    std::string why;
    if (kvr_send(r->fd, plan.bytes, plan.len, &why) != 0) {
        // Not received: the spots stay waiting, the run's counters stay, and
        // the next attempt keeps to the interval.
        st->refused++;
        r->next_try = now + r->set.interval_s;
        if (!r->down)
            st->event = "report: collector " + r->peer + " refused a datagram (" + why +
                        "); " + std::to_string(waiting.size()) + " spots wait";
        r->down = true;
        return 0;
    }
    // The sender's state advances only here, after kvr_send has succeeded, so a refused datagram
    // leaves it untouched.
    kvr_sender_sent(&r->sender, plan, now);
    st->sent++;
    for (const kvr_mark &m : plan.on_send) {
        if (m.fate == KVR_SENT) st->spots++;
        else st->folded++;
    }
    // One record of the plan is not a spot: 4 records are logged as 3 spots.
    std::string line = "report: sent " + std::to_string(plan.records - 1) + " spot(s) to " +
                       r->peer + (plan.templates ? " with templates" : "");
    if (r->down) line += " (collector reachable again)";
    st->event = line;
    r->down = false;
    // Marking follows sending, because a spot marked first would be lost if the datagram were
    // refused. If the write fails, the marks wait in r->unmarked, and the next poll writes them
    // before it does anything else.
    if (kvr_write_marks(r->db->db, plan.on_send) != 0) {
        r->unmarked = plan.on_send;
        return -1;
    }
    return 0;
}

} // namespace

// Starts from the defaults, takes the station's own data from the general configuration, then
// applies the [report] entries. Faults are collected instead of stopping at the first one, so a
// single run shows them all. A faulty value is not stored.
int kvreport_settings_read(const kvconf &c, kvreport_settings *s, std::vector<std::string> *errors) {
    *s = kvreport_settings{};
    s->call = c.callsign;
    s->locator = c.locator;
    s->software = std::string("kavelstation ") + KVL_VERSION;
    s->database = c.database;
    // The interval is checked against the host after the loop, because the two keys may come in
    // either order. Its line number is kept for that message.
    bool interval_set = false;
    int line_interval = 0;
    // The list may already hold faults from other checks; just those added here decide the result.
    size_t before = errors->size();
    for (const kvconf_entry &e : c.extra) {
        if (e.section != "report") continue;
        std::string where = c.path + ":" + std::to_string(e.line) + ": [report] " + e.key;
        double x = 0.0;
        if (e.key == "host") {
            if (e.value.empty() || !kvr_printable(e.value, 253) ||
                e.value.find_first_of(" \t/") != std::string::npos)
                errors->push_back(where + ": not a host name or address: '" + e.value + "'");
            else
                s->host = e.value;
        } else if (e.key == "port") {
            // The floor comparison rejects fractions: 4739.5 lies in the range but differs from
            // 4739.
            if (!kvr_number(e.value, 1, 65535, &x) || x != std::floor(x))
                errors->push_back(where + ": not a UDP port (1 ... 65535): '" + e.value + "'");
            else
                s->port = int(x);
        } else if (e.key == "antenna") {
            if (!kvr_printable(e.value, 64))
                errors->push_back(where + ": at most 64 printable characters");
            else
                s->antenna = e.value;
        } else if (e.key == "interval") {
            // Accepts short intervals for now; whether one below 300 s is allowed depends on the
            // host and is decided after the loop.
            if (!kvr_number(e.value, 1, 86400, &x))
                errors->push_back(where + ": not a number of seconds (1 ... 86400): '" + e.value + "'");
            else
                s->interval_s = x, interval_set = true, line_interval = e.line;
        } else if (e.key == "max_age") {
            if (!kvr_number(e.value, 0.01, 8760, &x))
                errors->push_back(where + ": not a number of hours (0.01 ... 8760): '" + e.value + "'");
            else
                s->max_age_h = x;
        } else {
            errors->push_back(where + ": unknown key (host, port, antenna, interval, max_age)");
        }
    }
    // The network allows one datagram in five minutes; shorter only towards
    // a collector on this machine.
    if (interval_set && s->interval_s < KVR_MIN_INTERVAL_S && !kvr_loopback(s->host))
        errors->push_back(c.path + ":" + std::to_string(line_interval) +
                          ": [report] interval: below 300 s only for a collector on this machine");
    if (errors->size() > before) return -1;
    return 0;
}

// Reporting needs a collector and the station's own callsign and locator; with any of them empty
// it counts as off.
bool kvreport_enabled(const kvreport_settings &s) {
    return !s.host.empty() && !s.call.empty() && !s.locator.empty();
}

// Compares every field that kvreport_settings_read fills. A new setting has to be added here too,
// or a change to it would go unnoticed.
bool kvreport_same(const kvreport_settings &a, const kvreport_settings &b) {
    return a.host == b.host && a.port == b.port && a.antenna == b.antenna &&
           a.interval_s == b.interval_s && a.max_age_h == b.max_age_h && a.call == b.call &&
           a.locator == b.locator && a.software == b.software && a.database == b.database;
}

// Opens the database and prepares the sender, with phase and domain given by the caller so that a
// run can be repeated exactly. The collector is not contacted here: the first poll that gets that
// far looks it up, so a network that is down does not fail the start.
int kvreport_open_at(kvreport *r, const kvreport_settings &s, double now, double phase,
                     uint32_t domain, std::string *why) {
    kvreport_close(r);
    try {
        r->set = s;
        r->peer = s.host + ":" + std::to_string(s.port);
        r->db = new kvdb;
    } catch (...) {
        *why = "out of memory";
        return -1;
    }
    // Opened writable because the reporter marks spots. The error text is copied before
    // kvreport_close deletes the record holding it.
    if (kvdb_open(r->db, s.database.c_str(), true) != 0) {
        *why = "report: " + r->db->error;
        kvreport_close(r);
        return -1;
    }
    kvr_rules rules;
    rules.interval_s = s.interval_s;
    // The gap per callsign never exceeds the interval: 600 s gives 300 s, while 60 s for a local
    // collector gives 60 s.
    rules.call_gap_s = std::fmin(KVR_MIN_INTERVAL_S, s.interval_s);
    rules.max_age_s = s.max_age_h * 3600.0;
    kvr_receiver rx;
    rx.call = s.call.c_str();
    rx.locator = s.locator.c_str();
    rx.software = s.software.c_str();
    rx.antenna = s.antenna.c_str();
    kvr_sender_start(&r->sender, rules, rx, now, phase, domain);
    r->next_try = 0.0;
    r->next_lookup = 0.0;
    r->down = false;
    r->unmarked.clear();
    return 0;
}

// Draws the phase evenly from 0 up to the interval, and a random domain. The values set first are
// the fallback: for 300 s the phase is 150 s. Each is replaced as it is drawn, so a failure at the
// second draw keeps the random phase.
int kvreport_open(kvreport *r, const kvreport_settings &s, double now, std::string *why) {
    double phase = 0.5 * s.interval_s;
    // fmod keeps the microseconds below 2^32, since converting a larger double to uint32_t would
    // be undefined.
    uint32_t domain = uint32_t(getpid()) * 2654435761u ^
                      uint32_t(std::fmod(std::fabs(now) * 1e6, 4294967296.0));
    try {
        std::random_device rd;
        std::uniform_real_distribution<double> u(0.0, s.interval_s);
        phase = u(rd);
        domain = rd();
    } catch (...) {
        // No random source: the process id and the start time stand in.
    }
    return kvreport_open_at(r, s, now, phase, domain, why);
}

// now must come from the same clock at every call and at opening, because the retry times are kept
// in it; utc is passed on to the planning. Exceptions such as a failed allocation become -1, since
// one that left the thread's function would end the process.
int kvreport_poll(kvreport *r, double now, double utc, kvreport_step *st) {
    *st = kvreport_step{};
    if (!r->db || !r->db->db) return -1;
    try {
        return kvr_poll_inner(r, now, utc, st);
    } catch (...) {
        return -1;
    }
}

// Can be called again, or after a failed open: the descriptor and the pointer are reset once
// released. The record owns its kvdb, so that is both closed and deleted.
void kvreport_close(kvreport *r) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
    if (r->db) {
        kvdb_close(r->db);
        delete r->db;
    }
    r->db = nullptr;
}

// State shared by the starter and the reporter's thread. m guards stop alone; rep belongs to the
// thread from its start until it has been joined. log is called from that thread as well, so it
// must allow this.
struct kvreport_thread {
    kvreport rep;
    void (*log)(const char *) = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread th;
};

namespace {

// Intervals and retry times use this clock because corrections of the system time do not move it.
double kvr_mono() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double kvr_utc() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls about once a second until stop is set. The lock is released during the poll, which can
// block on a lookup, a busy database or the watch after sending, so kvreport_thread_stop can set
// the flag meanwhile.
void kvr_run(kvreport_thread *t) {
    bool failing = false;
    std::unique_lock<std::mutex> lk(t->m);
    while (!t->stop) {
        lk.unlock();
        kvreport_step st;
        int rc = kvreport_poll(&t->rep, kvr_mono(), kvr_utc(), &st);
        if (!st.event.empty() && t->log) t->log(st.event.c_str());
        if (rc != 0 && !failing && t->log) t->log("report: the spot database is not readable; retrying");
        // Remembers the last result, so a lasting fault is logged once and a new one after a
        // recovery is logged again.
        failing = rc != 0;
        lk.lock();
        // Returns at once when stop is set, so stopping does not wait out the second; the
        // predicate also covers spurious wakeups.
        t->cv.wait_for(lk, std::chrono::seconds(1), [t] { return t->stop; });
    }
}

} // namespace

kvreport_thread *kvreport_thread_start(const kvreport_settings &s, void (*log)(const char *),
                                       std::string *why) {
    kvreport_thread *t = new (std::nothrow) kvreport_thread;
    if (!t) {
        *why = "out of memory";
        return nullptr;
    }
    t->log = log;
    // Runs in the caller's thread, so a database that cannot be opened is reported through *why
    // before any thread exists.
    if (kvreport_open(&t->rep, s, kvr_mono(), why) != 0) {
        delete t;
        return nullptr;
    }
    if (log) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "report: spots of %s %s to collector %s, first datagram in %.0f s at the earliest",
                      s.call.c_str(), s.locator.c_str(), t->rep.peer.c_str(), t->rep.sender.phase);
        // Logged before the thread starts, so this line precedes the reporter's own.
        log(line);
    }
    try {
        // Comes last because kvr_run reads log and rep without holding the lock; both must be
        // complete by now.
        t->th = std::thread(kvr_run, t);
    } catch (...) {
        *why = "cannot start the reporting thread";
        kvreport_close(&t->rep);
        delete t;
        return nullptr;
    }
    return t;
}

void kvreport_thread_stop(kvreport_thread *t) {
    if (!t) return;
    {
        // Setting the flag under the lock keeps the wakeup from falling between the thread's test
        // of stop and its wait.
        std::lock_guard<std::mutex> lk(t->m);
        t->stop = true;
    }
    t->cv.notify_all();
    // The join waits for a poll in progress to finish. rep may be closed only afterwards, since
    // the thread uses its socket and database until then.
    if (t->th.joinable()) t->th.join();
    kvreport_close(&t->rep);
    delete t;
}
