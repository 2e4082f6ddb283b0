// kaveld's pictures (-W, -G, --tiles): the spectrogram each narrowband pass of the
// decode built, taken through the decoder's tap while it runs, drawn with the
// spots of the run outlined. Narrowband runs give one picture; wideband runs
// one of the scanned band from the scan's chip windows, and with --tiles one more
// per decoded tile.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/kvpipe.h"
#include "core/kvtap.h"
#include "pic/kvpic.h"

struct kvdp_options {
    const char *path = nullptr;  // -W: picture file, or null for none
    int width = KVP_WIDTH;       // -G
    int height = KVP_HEIGHT;
    bool tiles = false;          // --tiles: one picture per wideband tile as well
};

// What the run is about, for the views and titles.
struct kvdp_run_info {
    const char *file = "";  // the recording
    double seconds = 0.0;   // its length
    double mode = 0.5;
    double freq = 0.0, tol = 0.0;
    bool iq = false;
    bool wide = false;
    double utc_start_s = -1.0;  // UTC of day at the recording start, < 0 unknown
    double rf_hz = NAN;         // dial frequency or I/Q centre: an RF axis; NaN none
};

constexpr int KVDP_MAX_TILES = 64;
constexpr int KVDP_MAX_CARRIERS = 256;

struct kvdp_state {
    kvdp_options opt;
    kvdp_run_info info;
    kv_tap tap;
    kvp_canvas band;  // the whole searched band
    bool band_on = false;
    std::unique_ptr<float[]> row;  // one scan window in noise units
    int64_t row_bins = 0;
    std::unique_ptr<kvp_canvas[]> tiles;  // --tiles: one canvas per wideband tile
    int tile_count = 0;
    int failed = 0;  // a look that could not be drawn (no memory)
    double offset_s = 0.0;  // start of the samples being decoded in the recording (blocks)
    std::unique_ptr<kv_spot[]> kept;  // spots handed over one by one (block path)
    int kept_count = 0;
    kvp_carrier carriers[KVDP_MAX_CARRIERS];  // steady carriers the passes found
    int carrier_count = 0;
};

// Prepares the tap for the decode; 0, or -1 when there is no memory.
int kvdp_begin(kvdp_state *st, const kvdp_options *opt, const kvdp_run_info *info);
// Spots of the block path, handed over as they are reported; at most
// KVDP_MAX_SPOTS are kept for the picture. kvdp_finish with spots = null draws them.
constexpr int KVDP_MAX_SPOTS = 4096;
void kvdp_keep_spot(kvdp_state *st, const kv_spot &s);
// The samples decoded next start this many seconds into the recording (a
// recording decoded block by block); looks are placed accordingly.
void kvdp_set_offset(kvdp_state *st, double seconds);
// Writes the picture(s) with the spots; 0, or -1 with the reason in why. The
// program calls kvp_shutdown once after its last picture.
int kvdp_finish(kvdp_state *st, const kv_spot *spots, int n, char *why, size_t why_size);
// A numbered picture name: "band.png", "-tile" and 3 give "band-tile03.png";
// "band.png", "" and 2 give "band-2.png" (".png" is added when missing).
void kvdp_numbered_path(const char *path, const char *what, int number, char *out, size_t size);
