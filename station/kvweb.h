// The station's web page: a read-only view served by libmicrohttpd on the
// loopback address unless another address is set. Routes:
//   /                 the page (spot table, waterfall, levels, transmitter)
//   /app.js, /style.css
//   /api/spots?...    stored spots as JSON, newest first (see kvweb_api.h)
//   /api/status       the station's state after its last cycle, as JSON
//   /waterfall.png    the waterfall of the last cycle
// Only GET and HEAD are served; nothing on the page or the API changes the
// station or keys the transmitter. Requests are bounded: connections in all
// and per address, memory and time per connection, and spot queries per
// second; a bad query value gets 400 with a JSON error.
//
// Settings, section [web] of the station's configuration:
//   port        TCP port; the page is served only when it is set (0 = any free
//               port, written to the log)
//   listen      address to listen on (default 127.0.0.1; an IPv4 or IPv6
//               address such as 0.0.0.0 or :: opens the page to the network)
//   query_rate  spot queries per second, on average (default 5; bursts of 4x)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/kvext.h"
#include "station/kvweb_api.h"

struct kvconf;

struct kvweb_settings {
    bool enabled = false;
    std::string listen = "127.0.0.1";
    int port = 0;
    double query_rate = 5.0;
    std::string database;
    kvw_station_info station;
};

// Reads and checks the [web] entries of `c`. Returns 0, or -1 with one line per fault.
int kvweb_settings_read(const kvconf &c, kvweb_settings *s, std::vector<std::string> *errors);

struct kvweb;

// Starts serving. Returns the server, or null with *why (address in use, bad address).
kvweb *kvweb_start(const kvweb_settings &s, std::string *why);
// "http://127.0.0.1:8073/" with the port actually bound.
std::string kvweb_url(const kvweb *w);
// The station's state after a cycle.
void kvweb_set_status(kvweb *w, const kvext_status &st);
// New station details (after the configuration was reread).
void kvweb_set_station(kvweb *w, const kvw_station_info &si);
// A new waterfall picture (PNG bytes) and where it lies.
void kvweb_set_waterfall(kvweb *w, std::vector<uint8_t> &&png, const kvw_waterfall_info &info);
// Stops serving (open requests are ended) and frees the server. Null is ignored.
void kvweb_stop(kvweb *w);
