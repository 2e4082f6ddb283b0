// Waterfall pictures of the decode cycles for the web page.
#include "station/kvweb_wf.h"

#ifndef KAVEL_HAVE_CAIRO

bool kvw_waterfall_available() { return false; }

int kvw_waterfall_render(const kvext_block &, const std::vector<kvdb_spot> &, double,
                         std::vector<uint8_t> *, kvw_waterfall_info *, std::string *why) {
    *why = "no waterfall in this build (needs cairo)";
    return -1;
}

#endif
