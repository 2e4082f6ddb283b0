// Picture geometry and the grid of cells: where the plot sits in a picture of
// a given size, how many chips and bins one cell gathers, and the reduction of
// spectrogram columns into the cells as they arrive, block by block.
#include "pic/kvpic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Margins around the plot: frequency labels left, title on top, time labels
// below, the level scale and its labels right.
constexpr double LEFT = 84.0, TOP = 30.0, BOTTOM = 48.0;
constexpr double BAR_GAP = 14.0, BAR_W = 16.0, BAR_LABELS = 52.0;

bool is_finite(double v) { return std::isfinite(v); }

// Init rests on these checks: the positive spans and steps are divisors there and in the axis
// mapping.
bool view_ok(const kvp_view *v) {
    return v && is_finite(v->t0_s) && is_finite(v->t1_s) && v->t1_s > v->t0_s && is_finite(v->col_s) &&
           v->col_s > 0.0 && is_finite(v->f_lo_hz) && is_finite(v->f_hi_hz) && v->f_hi_hz > v->f_lo_hz &&
           is_finite(v->row_hz) && v->row_hz > 0.0 && is_finite(v->rf_hz) && is_finite(v->utc_start_s);
}

// Cells of g items each covering n items.
int64_t groups(int64_t n, int64_t g) { return (n + g - 1) / g; }

}  // namespace

int kvp_layout_for(int width, int height, kvp_layout *out) {
    if (!out || width < KVP_MIN_WIDTH || width > KVP_MAX_WIDTH || height < KVP_MIN_HEIGHT ||
        height > KVP_MAX_HEIGHT)
        return -1;
    kvp_layout l;
    l.plot_x = LEFT;
    l.plot_y = TOP;
    l.plot_w = width - LEFT - BAR_GAP - BAR_W - BAR_LABELS;
    l.plot_h = height - TOP - BOTTOM;
    l.bar_x = l.plot_x + l.plot_w + BAR_GAP;
    l.bar_w = BAR_W;
    *out = l;
    return 0;
}

double kvp_x_of(const kvp_view *v, const kvp_layout *l, double t_s) {
    return l->plot_x + (t_s - v->t0_s) / (v->t1_s - v->t0_s) * l->plot_w;
}

// Picture y grows downwards, so f_lo_hz maps to the bottom edge of the plot and f_hi_hz to the
// top.
double kvp_y_of(const kvp_view *v, const kvp_layout *l, double f_hz) {
    return l->plot_y + l->plot_h - (f_hz - v->f_lo_hz) / (v->f_hi_hz - v->f_lo_hz) * l->plot_h;
}

int kvp_parse_size(const char *text, int *width, int *height) {
    if (!text || !width || !height) return -1;
    char *end = nullptr;
    const long w = std::strtol(text, &end, 10);
    if (end == text || (*end != 'x' && *end != 'X')) return -1;
    const char *h_text = end + 1;
    const long h = std::strtol(h_text, &end, 10);
    // strtol skips leading blanks and accepts signs; the digit tests refuse such texts, for
    // example "800x+600".
    if (end == h_text || *end != '\0' || text[0] < '0' || text[0] > '9' || h_text[0] < '0' ||
        h_text[0] > '9')
        return -1;
    if (w < KVP_MIN_WIDTH || w > KVP_MAX_WIDTH || h < KVP_MIN_HEIGHT || h > KVP_MAX_HEIGHT)
        return -1;
    *width = (int)w;
    *height = (int)h;
    return 0;
}

void kvp_canvas_free(kvp_canvas *cv) {
    if (cv) *cv = kvp_canvas{};
}

int kvp_canvas_init(kvp_canvas *cv, const kvp_view *v) {
    if (!cv) return -1;
    *cv = kvp_canvas{};
    // The canvas is already reset here, so a failed init leaves it without cells and the add and
    // fill calls refuse it.
    if (!view_ok(v)) return -1;
    kvp_layout l;
    if (kvp_layout_for(v->width, v->height, &l) != 0) return -1;
    // Chips and bins across the view; a view of more than 1e12 of either is nonsense.
    const double chips_d = std::ceil((v->t1_s - v->t0_s) / v->col_s - 1e-9);
    // Both edges are bin centres, hence the extra one: 1400 to 1600 Hz in rows of 2 Hz is 101
    // bins.
    const double bins_d = std::floor((v->f_hi_hz - v->f_lo_hz) / v->row_hz + 0.5) + 1.0;
    if (!(chips_d >= 1.0) || chips_d > 1e12 || !(bins_d >= 1.0) || bins_d > 1e12) return -1;
    const int64_t chips = (int64_t)chips_d, bins = (int64_t)bins_d;
    const int64_t pw = (int64_t)l.plot_w, ph = (int64_t)l.plot_h;
    // Rounding up keeps the grid within the plot's pixels: 2000 chips over 834 pixels give groups
    // of 3 and 667 cells, the last one only partly filled.
    const int64_t cg = groups(chips, pw), rg = groups(bins, ph);
    const int64_t gw = groups(chips, cg), gh = groups(bins, rg);
    kvp_canvas c;
    c.view = *v;
    c.view.title[sizeof c.view.title - 1] = '\0';
    c.layout = l;
    c.col_group = (int32_t)cg;
    c.row_group = (int32_t)rg;
    c.grid_w = (int32_t)gw;
    c.grid_h = (int32_t)gh;
    c.bins = bins;
    c.sum = kvp_alloc<float>((size_t)(gw * gh));
    c.count = kvp_alloc<uint32_t>((size_t)(gw * gh));
    c.scratch = kvp_alloc<float>((size_t)gh);
    if (!c.sum || !c.count || !c.scratch) return -1;
    *cv = std::move(c);
    return 0;
}

// Within one column a cell takes its strongest bin, so a narrow line is not diluted by its
// neighbours; across columns those peaks are summed and counted, and drawing divides the two for
// the mean. The shared scratch row rules out two adds at once on one canvas.
int kvp_canvas_add(kvp_canvas *cv, double t_first_s, int64_t ncols, double f_first_hz,
                   int32_t nrows, const float *cols, size_t stride) {
    if (!cv || !cv->sum || ncols < 0 || nrows < 0 || !is_finite(t_first_s) || !is_finite(f_first_hz))
        return -1;
    if (ncols == 0 || nrows == 0) return 0;
    if (!cols || stride < (size_t)nrows) return -1;
    const kvp_view &v = cv->view;
    const double cell_s = v.col_s * cv->col_group;
    // Row j is bin j + off of the view; only the bins inside it count.
    const double off_d = std::round((f_first_hz - v.f_lo_hz) / v.row_hz);
    // Such an offset lies far outside the view; the limit also keeps the integer conversion and
    // the subtraction from bins below from overflowing.
    if (!(std::fabs(off_d) < 4e18)) return 0;
    const int64_t off = (int64_t)off_d;
    // With off = -3, 200 rows and 100 bins, rows 3 to 102 are used and land on bins 0 to 99.
    const int64_t j_lo = std::max<int64_t>(0, -off);
    const int64_t j_hi = std::min<int64_t>(nrows, cv->bins - off);
    if (j_lo >= j_hi) return 0;
    const int gw = cv->grid_w, gh = cv->grid_h, rg = cv->row_group;
    float *col_max = cv->scratch.get();
    for (int64_t i = 0; i < ncols; i++) {
        // The column's centre picks its cell, so a small rounding error in the start time cannot
        // push it into the neighbour.
        const double tc = t_first_s + ((double)i + 0.5) * v.col_s;
        const double gx_d = std::floor((tc - v.t0_s) / cell_s);
        // The last cell can reach past the end of the view, so the end is tested separately.
        if (!(gx_d >= 0.0) || gx_d >= (double)gw || tc >= v.t1_s) continue;
        const int gx = (int)gx_d;
        // -1 marks a cell that gets no finite value; real values are raised to at least 0 below,
        // so the two cannot be confused.
        std::fill(col_max, col_max + gh, -1.0f);
        const float *col = cols + (size_t)i * stride;
        for (int64_t j = j_lo; j < j_hi; j++) {
            const float x = col[j];
            if (!std::isfinite(x)) continue;
            const int gy = (int)((j + off) / rg);
            col_max[gy] = std::max(col_max[gy], std::max(x, 0.0f));
        }
        for (int gy = 0; gy < gh; gy++) {
            if (col_max[gy] < 0.0f) continue;
            const size_t k = (size_t)gy * gw + gx;
            cv->sum[k] += col_max[gy];
            cv->count[k]++;
        }
    }
    return 0;
}

int kvp_canvas_fill(kvp_canvas *cv, const kvp_source *src) {
    if (!cv || !cv->sum || !src || !src->read || src->columns < 0 || src->rows < 1) return -1;
    // About four million values a block, at least one column.
    const int64_t per_block = std::max<int64_t>(1, (int64_t)(1 << 22) / src->rows);
    // With 1000 rows a block is 4194 columns; a shorter source gets a smaller buffer, and the
    // inner maximum keeps the size above zero when there are no columns.
    const int64_t block = std::min<int64_t>(per_block, std::max<int64_t>(src->columns, 1));
    auto buf = kvp_alloc<float>((size_t)(block * src->rows));
    if (!buf) return -1;
    for (int64_t first = 0; first < src->columns; first += block) {
        const int32_t n = (int32_t)std::min(block, src->columns - first);
        // A failed read stops here but leaves the earlier blocks in the canvas.
        if (src->read(src->ctx, first, n, buf.get()) != 0) return -1;
        const double t = src->t_first_s + (double)first * cv->view.col_s;
        if (kvp_canvas_add(cv, t, n, src->f_first_hz, src->rows, buf.get(), (size_t)src->rows) != 0)
            return -1;
    }
    return 0;
}
