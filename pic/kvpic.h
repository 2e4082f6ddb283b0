// Pictures: a waterfall PNG of the searched band (time across, frequency up)
// made from noise-normalised chip-rate spectrogram columns, with each spot's
// frame outlined and labelled and the steady carriers marked at the right edge.
//
//   +-- title ----------------------------------------------+
//   | Hz |  waterfall: one cell per chip (or group of       |dB|
//   |    |  chips) by one bin (or group of bins)            |  |
//   |    |     [ K1ABC OPERA 05 -20 dB ]  <- spot outline  <|  | carrier mark
//   +----+--------------------------------------------------+--+
//          time: seconds from the start, or UTC
//
// The columns are added block by block into a grid no larger than the plot
// area, so the memory needed depends on the picture size, not on the length
// of the recording. Nothing here prints; functions return 0 or -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

enum {
    KVP_AXIS_AUDIO = 0,   // frequencies are audio Hz
    KVP_AXIS_OFFSET = 1,  // frequencies are offsets from an I/Q capture centre
    KVP_AXIS_RF = 2,      // frequencies are offsets from rf_hz, shown as RF
};

enum {
    KVP_WIDTH = 1200,  // default picture size, pixels
    KVP_HEIGHT = 600,
    KVP_MIN_WIDTH = 320,
    KVP_MIN_HEIGHT = 200,
    KVP_MAX_WIDTH = 16384,
    KVP_MAX_HEIGHT = 8192,
};

// What one picture shows. Times are seconds from the start of the recording,
// frequencies are in the units of the axis kind (audio Hz or offset Hz).
struct kvp_view {
    int32_t width = KVP_WIDTH;
    int32_t height = KVP_HEIGHT;
    double t0_s = 0.0, t1_s = 0.0;      // time span shown
    double col_s = 0.0;                 // duration of one input column (one chip)
    double f_lo_hz = 0.0, f_hi_hz = 0.0;  // frequency span shown
    double row_hz = 0.0;                // spacing of the input rows (one bin)
    int32_t freq_axis = KVP_AXIS_AUDIO;
    double rf_hz = 0.0;                 // RF axis: the RF of frequency 0
    double utc_start_s = -1.0;          // UTC seconds after midnight at t = 0; < 0 unknown
    char title[160] = "";
};

// One frame to outline: a spot found by the decoder, or a generated one.
struct kvp_spot {
    double t0_s = 0.0, t1_s = 0.0;  // frame start and end
    double f_hz = 0.0;              // carrier at the frame centre
    double drift_hz_s = 0.0;        // linear drift
    double half_hz = 0.0;           // half-height of the outline; 0 = a default
    char call[16] = "";
    char proto[12] = "";            // "OPERA 05", "KAVEL S", ...
    char locator[12] = "";
    double snr_db = 0.0;
    int32_t deep = 0;               // found by the deep search: dashed, marked '*'
    int32_t truth = 0;              // generated, not decoded: drawn in its own colour
};

// A steady carrier, marked at the right edge of the plot.
struct kvp_carrier {
    double f_hz = 0.0;
};

// Plot area and scales of a picture, in pixels (origin top left).
struct kvp_layout {
    double plot_x = 0, plot_y = 0, plot_w = 0, plot_h = 0;
    double bar_x = 0, bar_w = 0;  // level scale beside the plot
};

// Grid of cells the columns are reduced into: each cell holds the mean over
// its chips of the largest value among its bins.
struct kvp_canvas {
    kvp_view view;
    kvp_layout layout;
    int32_t col_group = 1, row_group = 1;  // chips per cell, bins per cell
    int32_t grid_w = 0, grid_h = 0;
    int64_t bins = 0;                      // input rows across the view
    std::unique_ptr<float[]> sum;          // grid_h x grid_w, row 0 = lowest frequency
    std::unique_ptr<uint32_t[]> count;
    std::unique_ptr<float[]> scratch;      // grid_h, one column's reduction
};

// A source of spectrogram columns read block by block: column k starts at
// t_first_s + k x view col_s, row j lies at f_first_hz + j x view row_hz.
// read fills count x rows values, column after column; 0 or -1.
struct kvp_source {
    int64_t columns = 0;
    int32_t rows = 0;
    double t_first_s = 0.0;
    double f_first_hz = 0.0;
    int (*read)(void *ctx, int64_t first, int32_t count, float *out) = nullptr;
    void *ctx = nullptr;
};

// Null on exhaustion or a size that cannot be had; never throws.
template <class T>
std::unique_ptr<T[]> kvp_alloc(size_t n) {
    if (n == 0 || n > ((size_t)-1 >> 1) / sizeof(T)) return std::unique_ptr<T[]>();
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Colour of a level in 0 ... 1 on the perceptual map (dark to light), as RGB.
void kvp_colour(double level, unsigned char rgb[3]);
// Entries of the colour table and the table itself (RGB triplets).
int kvp_colour_count();
const unsigned char *kvp_colour_table();

// Plot area and level scale for a picture size; -1 when the size is out of range.
int kvp_layout_for(int width, int height, kvp_layout *out);
// Pixel position of a time and of a frequency in a view laid out as given.
double kvp_x_of(const kvp_view *v, const kvp_layout *l, double t_s);
double kvp_y_of(const kvp_view *v, const kvp_layout *l, double f_hz);
// Parses "WxH" (e.g. 1200x600) within the size limits; 0 or -1.
int kvp_parse_size(const char *text, int *width, int *height);

// Grid for a view: -1 when the view is empty, not finite, or memory is short.
int kvp_canvas_init(kvp_canvas *cv, const kvp_view *v);
void kvp_canvas_free(kvp_canvas *cv);
// Adds ncols columns of nrows values: column i at cols + i x stride, starting at
// t_first_s + i x col_s; row j at f_first_hz + j x row_hz. Parts outside the view
// are left out. 0, or -1 on bad arguments.
int kvp_canvas_add(kvp_canvas *cv, double t_first_s, int64_t ncols, double f_first_hz,
                   int32_t nrows, const float *cols, size_t stride);
// Reads a whole source in blocks of bounded size into the grid; 0 or -1.
int kvp_canvas_fill(kvp_canvas *cv, const kvp_source *src);

// Releases the font caches the drawing library keeps for the life of the
// process. For a program that has written its last picture; no picture may be
// drawn at the same time or after.
void kvp_shutdown();

// Draws the grid with axes, level scale, spot outlines and carrier marks, and
// writes it as a PNG file; 0, or -1 when drawing or writing fails.
int kvp_write_png(const kvp_canvas *cv, const kvp_spot *spots, int nspots,
                  const kvp_carrier *carriers, int ncarriers, const char *path);
