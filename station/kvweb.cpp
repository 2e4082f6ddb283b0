// The web page's HTTP server (libmicrohttpd, one internal thread): routes,
// request bounds, the shared state the station updates after each cycle.
#include "station/kvweb.h"

#include "station/kvconf.h"
#include "station/kvdb.h"
#include "station/kvweb_assets.h"
#include "station/kvweb_wf.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Request bounds.
constexpr unsigned KVW_CONNECTIONS = 32;
// A quarter of KVW_CONNECTIONS, so that one address cannot hold every connection.
constexpr unsigned KVW_PER_ADDRESS = 8;
constexpr unsigned KVW_TIMEOUT_S = 15;
constexpr size_t KVW_CONNECTION_MEMORY = 32 * 1024;  // request line, headers and arguments
// Arguments kvw_arg stores; one more turns the query into a 400.
constexpr size_t KVW_PARAMS_MAX = 16;

// Five digits at most, so strtol cannot overflow, and signs and blanks are refused. 99999 passes
// the digit test and fails the range test. *port keeps its value on failure.
bool kvw_parse_port(const std::string &v, int *port) {
    if (v.empty() || v.size() > 5) return false;
    for (char ch : v)
        if (ch < '0' || ch > '9') return false;
    long x = std::strtol(v.c_str(), nullptr, 10);
    if (x < 0 || x > 65535) return false;
    *port = int(x);
    return true;
}

} // namespace

// Divided by who touches what: set and v6 are filled in before the daemon starts, the fields from
// station to wf pass between the station and the server under m, and the database handle and the
// token bucket stay with the server's thread and need no lock.
struct kvweb {
    kvweb_settings set;
    MHD_Daemon *daemon = nullptr;
    int port = 0;
    bool v6 = false;

    std::mutex m;  // guards what the station updates
    kvw_station_info station;
    kvext_status status;
    // Calls of kvweb_set_status so far; kvw_status copies it into the station details it sends.
    int64_t cycles = 0;
    // Shared and constant, so a request can finish sending the old picture after the station has
    // put a new one in its place.
    std::shared_ptr<const std::vector<uint8_t>> png;
    kvw_waterfall_info wf;

    // Used by the server's thread only.
    kvdb db;
    double tokens = 0.0;
    // Monotonic time of the last refill; 0 means that no query has come yet and the bucket starts
    // full.
    double last_refill = 0.0;
};

namespace {

// Monotonic, so setting the system's clock neither fills nor stalls the token bucket.
double kvw_mono() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every answer goes out through here and carries the same protective headers. MUST_COPY makes
// libmicrohttpd keep its own copy of the data, so callers may pass a local string, or a picture
// whose pointer they drop on return.
MHD_Result kvw_send(MHD_Connection *c, unsigned code, const void *data, size_t len, const char *type,
                    bool cache = false) {
    MHD_Response *r =
        MHD_create_response_from_buffer(len, const_cast<void *>(data), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", cache ? "max-age=300" : "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    // Scripts and styles load only from this server's own files; inline ones in the page would be
    // blocked by the browser.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; "
                            "connect-src 'self'; frame-ancestors 'none'; form-action 'none'");
    if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
    if (code == MHD_HTTP_TOO_MANY_REQUESTS) MHD_add_response_header(r, "Retry-After", "1");
    MHD_Result rc = MHD_queue_response(c, code, r);
    // The queued response holds its own reference; this gives up ours, without which every answer
    // would leak.
    MHD_destroy_response(r);
    return rc;
}

MHD_Result kvw_json(MHD_Connection *c, unsigned code, const std::string &body) {
    return kvw_send(c, code, body.data(), body.size(), "application/json; charset=utf-8");
}

MHD_Result kvw_error(MHD_Connection *c, unsigned code, const std::string &why) {
    return kvw_json(c, code, kvw_error_json(why));
}

// Keeps the arguments in order and with repeats, so that kvw_spots_query can refuse a name given
// twice.
struct kvw_args {
    std::vector<std::pair<std::string, std::string>> list;
    bool too_many = false;
};

// libmicrohttpd calls this once per argument. MHD_NO ends the walk at the 17th, and too_many makes
// kvw_spots refuse the request rather than search with a shortened list.
MHD_Result kvw_arg(void *cls, MHD_ValueKind, const char *key, const char *value) {
    kvw_args *a = static_cast<kvw_args *>(cls);
    if (a->list.size() >= KVW_PARAMS_MAX) {
        a->too_many = true;
        return MHD_NO;
    }
    // An argument without an equals sign comes with a null value and is stored as empty text.
    a->list.emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// A spot query costs a database search: a token bucket bounds them.
bool kvw_take_token(kvweb *w) {
    double now = kvw_mono();
    // Room for four seconds of queries, but at least one whole token: at 0.1 per second, 4 * 0.1 =
    // 0.4 could never pay for a query. The default rate of 5 gives a burst of 20, and each token
    // is back after 0.2 s.
    double burst = std::fmax(1.0, 4.0 * w->set.query_rate);
    if (w->last_refill == 0.0) w->tokens = burst;
    else w->tokens = std::fmin(burst, w->tokens + (now - w->last_refill) * w->set.query_rate);
    // Moved on even when the query is refused, because the time up to now has already been turned
    // into tokens.
    w->last_refill = now;
    if (w->tokens < 1.0) return false;
    w->tokens -= 1.0;
    return true;
}

// Answers in the order of cost: the parameters are checked first, then a token is taken, and only
// then is the database used.
MHD_Result kvw_spots(kvweb *w, MHD_Connection *c) {
    kvw_args args;
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, kvw_arg, &args);
    if (args.too_many) return kvw_error(c, MHD_HTTP_BAD_REQUEST, "too many parameters");
    kvdb_query q;
    std::string why;
    if (kvw_spots_query(args.list, &q, &why) != 0) return kvw_error(c, MHD_HTTP_BAD_REQUEST, why);
    // Comes after the checks, so a faulty query gets its 400 without using up a token.
    if (!kvw_take_token(w))
        return kvw_error(c, MHD_HTTP_TOO_MANY_REQUESTS, "too many spot queries; retry in a second");
    // Opened by the first query that gets this far, not at the start, and then kept for the later
    // ones.
    if (!w->db.db && kvdb_open(&w->db, w->set.database.c_str(), false) != 0)
        return kvw_error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the spot database is not readable yet");
    std::string body = "{\"spots\":[";
    bool first = true;
    // Each row is appended to body as the search hands it over. A negative result drops the partly
    // built text and sends a 503 instead.
    int n = kvdb_select(&w->db, q, [&](const kvdb_spot &s) {
        if (!first) body.push_back(',');
        first = false;
        kvw_spot_json(&body, s);
        return true;
    });
    if (n < 0) {
        kvdb_close(&w->db);  // reopened by the next query
        return kvw_error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the spot database failed; retry");
    }
    body += "],\"count\":" + std::to_string(n) + ",\"limit\":" + std::to_string(q.limit) + "}\n";
    return kvw_json(c, MHD_HTTP_OK, body);
}

MHD_Result kvw_status(kvweb *w, MHD_Connection *c) {
    kvext_status st;
    kvw_waterfall_info wf;
    kvw_station_info si;
    {
        // Only copies are made under the lock; the JSON is built afterwards, so the station does
        // not wait for it.
        std::lock_guard<std::mutex> lk(w->m);
        st = w->status;
        wf = w->wf;
        si = w->station;
        si.cycles = w->cycles;
    }
    return kvw_json(c, MHD_HTTP_OK, kvw_status_json(si, st, wf));
}

MHD_Result kvw_waterfall(kvweb *w, MHD_Connection *c) {
    std::shared_ptr<const std::vector<uint8_t>> png;
    {
        // Takes a share of the picture under the lock and sends it after the lock is released. If
        // the station replaces the picture meanwhile, the old bytes live until this pointer goes.
        std::lock_guard<std::mutex> lk(w->m);
        png = w->png;
    }
    if (!png || png->empty())
        return kvw_error(c, MHD_HTTP_NOT_FOUND,
                         kvw_waterfall_available() ? "no waterfall yet (after the first cycle)"
                                                   : "no waterfall in this build (needs cairo)");
    return kvw_send(c, MHD_HTTP_OK, png->data(), png->size(), "image/png");
}

// Runs on the server's thread for every request. The method is checked first, then the absence of
// a body, then the path: the API and the waterfall, the page's assets, and last the two kinds of
// 404.
MHD_Result kvw_handle(void *cls, MHD_Connection *c, const char *url, const char *method,
                      const char *, const char *, size_t *upload_size, void **con_cls) {
    kvweb *w = static_cast<kvweb *>(cls);
    static int marker;
    if (*con_cls == nullptr) {
        *con_cls = &marker;
        // Answered at once, on the headers: nothing here takes a body.
    }
    // The caller is C code, which an exception must not cross, so one thrown on any route becomes
    // a 503.
    try {
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return kvw_error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "read-only: GET and HEAD only");
        const char *len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A declared length of 0 is let through; any other is refused on the headers, before the
        // body is read.
        if ((len && std::strcmp(len, "0") != 0) || *upload_size)
            return kvw_error(c, MHD_HTTP_CONTENT_TOO_LARGE, "requests carry no body");
        std::string path = url ? url : "";
        if (path == "/api/spots") return kvw_spots(w, c);
        if (path == "/api/status") return kvw_status(w, c);
        if (path == "/waterfall.png") return kvw_waterfall(w, c);
        if (path == "/") path = "/index.html";
        if (const kvw_asset *a = kvw_find_asset(path.c_str()))
            return kvw_send(c, MHD_HTTP_OK, a->data, a->size, a->type);
        // Tested after the assets, so a mistyped API name gets a JSON error and any other unknown
        // path gets plain text.
        if (path.rfind("/api/", 0) == 0)
            return kvw_error(c, MHD_HTTP_NOT_FOUND, "no such API (/api/spots, /api/status)");
        // 10 is the length of the text with its newline, without the terminator.
        return kvw_send(c, MHD_HTTP_NOT_FOUND, "not found\n", 10, "text/plain; charset=utf-8");
    } catch (...) {
        return kvw_error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "out of memory");
    }
}

} // namespace

int kvweb_settings_read(const kvconf &c, kvweb_settings *s, std::vector<std::string> *errors) {
    *s = kvweb_settings{};
    s->database = c.database;
    s->station.callsign = c.callsign;
    s->station.locator = c.locator;
    // The list may already hold faults from elsewhere; only its growth from here on decides the
    // result. The loop goes on after a fault, so all of them are reported at once.
    size_t before = errors->size();
    for (const kvconf_entry &e : c.extra) {
        if (e.section != "web") continue;
        std::string where = c.path + ":" + std::to_string(e.line) + ": [web] " + e.key;
        if (e.key == "port") {
            if (!kvw_parse_port(e.value, &s->port))
                errors->push_back(where + ": not a TCP port (0 ... 65535): '" + e.value + "'");
            else
                s->enabled = true;
        } else if (e.key == "listen") {
            in_addr a4;
            in6_addr a6;
            // The one name accepted: inet_pton takes numeric addresses only, and nothing here
            // looks names up.
            if (e.value == "localhost") s->listen = "127.0.0.1";
            else if (inet_pton(AF_INET, e.value.c_str(), &a4) == 1 ||
                     inet_pton(AF_INET6, e.value.c_str(), &a6) == 1)
                s->listen = e.value;
            else
                errors->push_back(where + ": not an IPv4 or IPv6 address: '" + e.value + "'");
        } else if (e.key == "query_rate") {
            char *end = nullptr;
            errno = 0;
            double x = std::strtod(e.value.c_str(), &end);
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too.
            if (e.value.empty() || errno || *end || !(x >= 0.1 && x <= 1000))
                errors->push_back(where + ": not a rate (0.1 ... 1000 per second): '" + e.value + "'");
            else
                s->query_rate = x;
        } else {
            errors->push_back(where + ": unknown key (port, listen, query_rate)");
        }
    }
    return errors->size() > before ? -1 : 0;
}

kvweb *kvweb_start(const kvweb_settings &s, std::string *why) {
    // Frees the object on each early return below; release() at the end hands it to the caller,
    // who gives it back through kvweb_stop.
    std::unique_ptr<kvweb> w(new (std::nothrow) kvweb);
    if (!w) {
        *why = "out of memory";
        return nullptr;
    }
    w->set = s;
    w->station = s.station;
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    const sockaddr *addr = nullptr;
    if (inet_pton(AF_INET, s.listen.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(uint16_t(s.port));
        addr = reinterpret_cast<const sockaddr *>(&a4);
    } else if (inet_pton(AF_INET6, s.listen.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(uint16_t(s.port));
        addr = reinterpret_cast<const sockaddr *>(&a6);
        w->v6 = true;
    } else {
        *why = "web: not an address: " + s.listen;
        return nullptr;
    }
    // A single internal thread runs kvw_handle for all connections, which is why db and the token
    // bucket need no lock. A mode with more threads would need one.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (w->v6) flags |= MHD_USE_IPv6;
    // The socket address option takes precedence over the port argument, so the port has to be set
    // in a4 or a6 as well.
    w->daemon = MHD_start_daemon(flags, uint16_t(s.port), nullptr, nullptr, kvw_handle, w.get(),
                                 MHD_OPTION_SOCK_ADDR, addr,
                                 MHD_OPTION_CONNECTION_LIMIT, KVW_CONNECTIONS,
                                 MHD_OPTION_PER_IP_CONNECTION_LIMIT, KVW_PER_ADDRESS,
                                 MHD_OPTION_CONNECTION_TIMEOUT, KVW_TIMEOUT_S,
                                 MHD_OPTION_CONNECTION_MEMORY_LIMIT, KVW_CONNECTION_MEMORY,
                                 MHD_OPTION_END);
    if (!w->daemon) {
        *why = "web: cannot listen on " + s.listen + " port " + std::to_string(s.port) +
               " (in use, or not an address of this machine)";
        return nullptr;
    }
    // With port 0 the system picks a free port, so the one actually bound is asked for here.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(w->daemon, MHD_DAEMON_INFO_BIND_PORT);
    w->port = info ? info->port : s.port;
    return w.release();
}

std::string kvweb_url(const kvweb *w) {
    if (!w) return "";
    // An IPv6 address needs brackets, or its colons would run into the one before the port.
    std::string host = w->v6 ? "[" + w->set.listen + "]" : w->set.listen;
    return "http://" + host + ":" + std::to_string(w->port) + "/";
}

void kvweb_set_status(kvweb *w, const kvext_status &st) {
    if (!w) return;
    std::lock_guard<std::mutex> lk(w->m);
    // A failed copy is swallowed so that a lack of memory here does not stop the station; the
    // cycle is counted even then.
    try {
        w->status = st;
    } catch (...) {
    }
    w->cycles++;
}

// The cycles value in si has no effect on the page: kvw_status overwrites it with the server's own
// count.
void kvweb_set_station(kvweb *w, const kvw_station_info &si) {
    if (!w) return;
    std::lock_guard<std::mutex> lk(w->m);
    try {
        w->station = si;
    } catch (...) {
    }
}

void kvweb_set_waterfall(kvweb *w, std::vector<uint8_t> &&png, const kvw_waterfall_info &info) {
    if (!w) return;
    try {
        // Allocated before the lock is taken, so the lock covers only the exchange. The picture
        // and its details change under the same lock.
        auto p = std::make_shared<const std::vector<uint8_t>>(std::move(png));
        std::lock_guard<std::mutex> lk(w->m);
        w->png = std::move(p);
        w->wf = info;
    } catch (...) {
    }
}

void kvweb_stop(kvweb *w) {
    if (!w) return;
    // Has to come first: it ends the server's thread, and only then can the database be closed and
    // the object freed without a request still using them.
    if (w->daemon) MHD_stop_daemon(w->daemon);
    kvdb_close(&w->db);
    delete w;
}
