// Files of the web page (station/web/), built into the program.
#pragma once

#include <cstddef>

struct kvw_asset {
    const char *path;  // "/index.html"
    const char *type;  // Content-Type
    const unsigned char *data;
    size_t size;
};

// The asset served at `path`, or null.
const kvw_asset *kvw_find_asset(const char *path);
