// The web page's waterfall: a PNG picture of the audio of the last decode
// cycle over the searched band, with the cycle's new spots outlined. Needs
// the picture module (cairo); without it there is no picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/kvdb.h"
#include "station/kvext.h"
#include "station/kvweb_api.h"

// True in builds with the picture module.
bool kvw_waterfall_available();

// Draws the newest `span_s` seconds of the block (at most) into PNG bytes
// and says where the picture lies. Returns 0, or -1 with *why.
int kvw_waterfall_render(const kvext_block &b, const std::vector<kvdb_spot> &spots, double span_s,
                         std::vector<uint8_t> *png, kvw_waterfall_info *info, std::string *why);
