// Drawing a picture with cairo: the grid as a colour image scaled into the
// plot, time and frequency axes, the level scale in dB over the noise, each
// spot's frame outline with its label, and carrier marks at the right edge;
// then the PNG file.
#include "pic/kvpic.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct surface_closer {
    void operator()(cairo_surface_t *s) const noexcept { cairo_surface_destroy(s); }
};
struct context_closer {
    void operator()(cairo_t *c) const noexcept { cairo_destroy(c); }
};
using surface_ptr = std::unique_ptr<cairo_surface_t, surface_closer>;
using context_ptr = std::unique_ptr<cairo_t, context_closer>;

// Colours (RGB 0 ... 1). Outlines are pure colours that the map never takes.
constexpr double BACK[3] = {0.11, 0.11, 0.13};
constexpr double EMPTY[3] = {0.22, 0.22, 0.24};  // cells that no column reached
constexpr double INK[3] = {0.87, 0.87, 0.87};
constexpr double SPOT[3] = {0.0, 1.0, 1.0};
constexpr double TRUTH[3] = {0.0, 1.0, 0.0};
constexpr double CARRIER[3] = {1.0, 0.0, 1.0};
constexpr double FONT = 11.0;

// Level range of the colour map, dB over the noise.
struct levels {
    double lo_db, hi_db;
};

double db_of(double v) { return 10.0 * std::log10(v); }

// From the cells themselves: the noise floor (median) is the bottom of the
// map, and the top lies 3 dB above the strongest cell in a hundred (a keyed
// carrier a few dB over the noise of one cell reaches orange), never more than
// 15 dB above the floor, so a strong steady carrier cannot dim everything else.
levels level_range(const kvp_canvas &cv) {
    const size_t n = (size_t)cv.grid_w * (size_t)cv.grid_h;
    auto v = kvp_alloc<float>(n);
    size_t m = 0;
    if (v) {
        for (size_t k = 0; k < n; k++)
            if (cv.count[k] > 0) v[m++] = cv.sum[k] / (float)cv.count[k];
    }
    levels r{-2.0, 10.0};
    if (m == 0) return r;
    const size_t mid = m / 2, top = std::min(m - 1, (size_t)((double)m * 0.99));
    std::nth_element(v.get(), v.get() + mid, v.get() + m);
    const double med = v[mid];
    std::nth_element(v.get(), v.get() + top, v.get() + m);
    const double hi = v[top];
    if (med > 0.0) r.lo_db = db_of(med);
    r.hi_db = hi > 0.0 ? db_of(hi) + 3.0 : r.lo_db + 12.0;
    r.hi_db = std::min(std::max(r.hi_db, r.lo_db + 6.0), r.lo_db + 15.0);
    return r;
}

void set_rgb(cairo_t *cr, const double c[3]) { cairo_set_source_rgb(cr, c[0], c[1], c[2]); }

// Step of 1, 2 or 5 times a power of ten giving at most max_ticks over span.
double nice_step(double span, int max_ticks) {
    const double raw = span / std::max(1, max_ticks);
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10.0 * p;
}

// Step for a time axis: seconds in the usual clock steps.
double time_step(double span, int max_ticks) {
    static const double STEPS[] = {0.5,   1,    2,    5,    10,    15,    30,    60,   120,
                                   300,   600,  900,  1800, 3600,  7200,  10800, 21600, 43200};
    const double raw = span / std::max(1, max_ticks);
    for (double s : STEPS)
        if (s >= raw) return s;
    return nice_step(span, max_ticks);
}

double text_width(cairo_t *cr, const char *s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s, &e);
    return e.x_advance;
}

void show_at(cairo_t *cr, double x, double y, const char *s) {
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, s);
}

// Time label: seconds from the start, or UTC of day when the start is known.
void time_label(const kvp_view &v, double t, double step, char *buf, size_t n) {
    if (v.utc_start_s >= 0.0) {
        double u = std::fmod(v.utc_start_s + t, 86400.0);
        if (u < 0) u += 86400.0;
        const long s = std::lround(u) % 86400;
        if (step >= 60.0)
            std::snprintf(buf, n, "%02ld:%02ld", s / 3600, s / 60 % 60);
        else
            std::snprintf(buf, n, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, n, step < 1.0 ? "%.1f" : "%.0f", t);
    }
}

const char *time_title(const kvp_view &v) {
    return v.utc_start_s >= 0.0 ? "UTC" : "Time from the start of the recording, s";
}

void draw_time_axis(cairo_t *cr, const kvp_view &v, const kvp_layout &l) {
    const double span = v.t1_s - v.t0_s;
    const double step = time_step(span, std::max(2, (int)(l.plot_w / 90.0)));
    // On a UTC axis the ticks fall on whole clock steps.
    const double shift = v.utc_start_s >= 0.0 ? v.utc_start_s : 0.0;
    const double first = std::ceil((v.t0_s + shift) / step - 1e-9) * step - shift;
    const double base = l.plot_y + l.plot_h;
    char buf[32];
    for (int k = 0; k < 1000; k++) {
        const double t = first + k * step;
        if (t > v.t1_s + 1e-9) break;
        const double x = std::round(kvp_x_of(&v, &l, t)) + 0.5;
        set_rgb(cr, INK);
        cairo_move_to(cr, x, base);
        cairo_line_to(cr, x, base + 5);
        cairo_stroke(cr);
        time_label(v, t, step, buf, sizeof buf);
        show_at(cr, x - 0.5 * text_width(cr, buf), base + 17, buf);
    }
    const char *title = time_title(v);
    show_at(cr, l.plot_x + 0.5 * (l.plot_w - text_width(cr, title)), base + 36, title);
}

void draw_freq_axis(cairo_t *cr, const kvp_view &v, const kvp_layout &l) {
    const double span = v.f_hi_hz - v.f_lo_hz;
    const double step = nice_step(span, std::max(3, (int)(l.plot_h / 36.0)));
    const double shown0 = v.freq_axis == KVP_AXIS_RF ? v.rf_hz : 0.0;
    const double first = std::ceil((v.f_lo_hz + shown0) / step - 1e-9) * step - shown0;
    const int decimals = step >= 1.0 ? 0 : (int)std::ceil(-std::log10(step) - 1e-9);
    char buf[48];
    for (int k = 0; k < 1000; k++) {
        const double f = first + k * step;
        if (f > v.f_hi_hz + 1e-9 * span) break;
        const double y = std::round(kvp_y_of(&v, &l, f)) + 0.5;
        set_rgb(cr, INK);
        cairo_move_to(cr, l.plot_x - 5, y);
        cairo_line_to(cr, l.plot_x, y);
        cairo_stroke(cr);
        double shown = f + shown0;
        if (std::fabs(shown) < 0.5 * step) shown = 0.0;  // no "-0"
        std::snprintf(buf, sizeof buf, "%.*f", decimals, shown);
        show_at(cr, l.plot_x - 8 - text_width(cr, buf), y + 4, buf);
    }
    const char *title = v.freq_axis == KVP_AXIS_OFFSET ? "Offset from the centre, Hz"
                        : v.freq_axis == KVP_AXIS_RF   ? "RF, Hz"
                                                       : "Audio frequency, Hz";
    cairo_save(cr);
    cairo_move_to(cr, 14, l.plot_y + 0.5 * (l.plot_h + text_width(cr, title)));
    cairo_rotate(cr, -M_PI / 2);
    cairo_show_text(cr, title);
    cairo_restore(cr);
}

void draw_level_scale(cairo_t *cr, const kvp_layout &l, levels lv) {
    const int steps = kvp_colour_count();
    const double h = l.plot_h / steps;
    for (int i = 0; i < steps; i++) {
        unsigned char c[3];
        kvp_colour((double)i / (steps - 1), c);
        cairo_set_source_rgb(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
        cairo_rectangle(cr, l.bar_x, l.plot_y + l.plot_h - (i + 1) * h, l.bar_w, h + 0.5);
        cairo_fill(cr);
    }
    set_rgb(cr, INK);
    cairo_rectangle(cr, l.bar_x + 0.5, l.plot_y + 0.5, l.bar_w - 1, l.plot_h - 1);
    cairo_stroke(cr);
    const double span = lv.hi_db - lv.lo_db;
    const double step = nice_step(span, std::max(3, (int)(l.plot_h / 36.0)));
    char buf[32];
    for (double d = std::ceil(lv.lo_db / step) * step; d <= lv.hi_db + 1e-9; d += step) {
        const double y = std::round(l.plot_y + l.plot_h - (d - lv.lo_db) / span * l.plot_h) + 0.5;
        cairo_move_to(cr, l.bar_x + l.bar_w, y);
        cairo_line_to(cr, l.bar_x + l.bar_w + 4, y);
        cairo_stroke(cr);
        std::snprintf(buf, sizeof buf, "%.*f", step < 1.0 ? 1 : 0, std::fabs(d) < 1e-9 ? 0.0 : d);
        show_at(cr, l.bar_x + l.bar_w + 7, y + 4, buf);
    }
    show_at(cr, l.bar_x - 6, l.plot_y - 8, "dB/noise");
}

// The cells as an image, painted into the plot: cell (gx, gy) covers the chips
// from t0 + gx x group and the bins from gy x group (bin b centred on f_lo + b x row).
int draw_cells(cairo_t *cr, const kvp_canvas &cv, levels lv) {
    const int gw = cv.grid_w, gh = cv.grid_h;
    surface_ptr img(cairo_image_surface_create(CAIRO_FORMAT_RGB24, gw, gh));
    if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS) return -1;
    cairo_surface_flush(img.get());
    unsigned char *data = cairo_image_surface_get_data(img.get());
    const int stride = cairo_image_surface_get_stride(img.get());
    const double span = lv.hi_db - lv.lo_db;
    for (int gy = 0; gy < gh; gy++) {
        uint32_t *line = reinterpret_cast<uint32_t *>(data + (size_t)(gh - 1 - gy) * stride);
        for (int gx = 0; gx < gw; gx++) {
            const size_t k = (size_t)gy * gw + gx;
            unsigned char c[3];
            if (cv.count[k] == 0) {
                for (int i = 0; i < 3; i++) c[i] = (unsigned char)std::lround(EMPTY[i] * 255.0);
            } else {
                const double m = cv.sum[k] / cv.count[k];
                kvp_colour(m > 0.0 ? (db_of(m) - lv.lo_db) / span : 0.0, c);
            }
            line[gx] = (uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2];
        }
    }
    cairo_surface_mark_dirty(img.get());

    const kvp_view &v = cv.view;
    const kvp_layout &l = cv.layout;
    const double cell_s = v.col_s * cv.col_group, cell_hz = v.row_hz * cv.row_group;
    const double x0 = kvp_x_of(&v, &l, v.t0_s);
    const double px_per_cell_x = kvp_x_of(&v, &l, v.t0_s + cell_s) - x0;
    const double ytop = kvp_y_of(&v, &l, v.f_lo_hz - 0.5 * v.row_hz + gh * cell_hz);
    const double px_per_cell_y = kvp_y_of(&v, &l, v.f_lo_hz) - kvp_y_of(&v, &l, v.f_lo_hz + cell_hz);
    cairo_save(cr);
    cairo_rectangle(cr, l.plot_x, l.plot_y, l.plot_w, l.plot_h);
    cairo_clip(cr);
    set_rgb(cr, EMPTY);
    cairo_paint(cr);
    cairo_translate(cr, x0, ytop);
    cairo_scale(cr, px_per_cell_x, px_per_cell_y);
    cairo_set_source_surface(cr, img.get(), 0, 0);
    const bool magnified = px_per_cell_x >= 1.0 && px_per_cell_y >= 1.0;
    cairo_pattern_set_filter(cairo_get_source(cr), magnified ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, gw, gh);
    cairo_fill(cr);
    cairo_restore(cr);
    return 0;
}

// Outline of a frame: the carrier's track over the frame, drift included,
// widened by the half-height; the label above it (below when at the top).
void draw_spot(cairo_t *cr, const kvp_canvas &cv, const kvp_spot &s) {
    const kvp_view &v = cv.view;
    const kvp_layout &l = cv.layout;
    if (!std::isfinite(s.t0_s) || !std::isfinite(s.t1_s) || !std::isfinite(s.f_hz) ||
        !std::isfinite(s.drift_hz_s) || !(s.t1_s > s.t0_s))
        return;
    const double px_hz = l.plot_h / (v.f_hi_hz - v.f_lo_hz);
    double half = s.half_hz > 0.0 ? s.half_hz : 1.5 / v.col_s;
    half = std::max(half, 3.0 / px_hz);  // at least 3 pixels either side
    const double tc = 0.5 * (s.t0_s + s.t1_s);
    const double fa = s.f_hz + s.drift_hz_s * (s.t0_s - tc), fb = s.f_hz + s.drift_hz_s * (s.t1_s - tc);
    auto px = [](double x) { return std::round(x) + 0.5; };
    const double xa = px(kvp_x_of(&v, &l, s.t0_s)), xb = px(kvp_x_of(&v, &l, s.t1_s));
    const double ya_hi = px(kvp_y_of(&v, &l, fa + half)), ya_lo = px(kvp_y_of(&v, &l, fa - half));
    const double yb_hi = px(kvp_y_of(&v, &l, fb + half)), yb_lo = px(kvp_y_of(&v, &l, fb - half));
    cairo_save(cr);
    cairo_rectangle(cr, l.plot_x, l.plot_y, l.plot_w, l.plot_h);
    cairo_clip(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    set_rgb(cr, s.truth ? TRUTH : SPOT);
    cairo_set_line_width(cr, 1.0);
    if (s.deep) {
        const double dash[2] = {4.0, 3.0};
        cairo_set_dash(cr, dash, 2, 0.0);
    }
    cairo_move_to(cr, xa, ya_hi);
    cairo_line_to(cr, xb, yb_hi);
    cairo_line_to(cr, xb, yb_lo);
    cairo_line_to(cr, xa, ya_lo);
    cairo_close_path(cr);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0.0);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

    // "CALL [LOCATOR] PROTO SNR dB [*]", leaving out the parts that are empty.
    char label[96] = "";
    char snr[24];
    std::snprintf(snr, sizeof snr, "%.0f dB", s.snr_db);
    const char *parts[] = {s.call, s.locator, s.proto, snr, s.deep ? "*" : ""};
    size_t used = 0;
    for (const char *p : parts) {
        const size_t len = strnlen(p, 15);
        if (len == 0 || used + len + 2 > sizeof label) continue;
        if (used > 0) label[used++] = ' ';
        std::memcpy(label + used, p, len);
        used += len;
        label[used] = '\0';
    }
    const double w = text_width(cr, label);
    const double top = std::min(ya_hi, yb_hi);
    double ty = top - 5;
    if (ty - FONT < l.plot_y) ty = std::max(ya_lo, yb_lo) + FONT + 3;
    double tx = std::max(l.plot_x + 2, std::min(xa, l.plot_x + l.plot_w - w - 2));
    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.55);
    cairo_rectangle(cr, tx - 2, ty - FONT + 1, w + 4, FONT + 3);
    cairo_fill(cr);
    set_rgb(cr, s.truth ? TRUTH : SPOT);
    show_at(cr, tx, ty, label);
    cairo_restore(cr);
}

// A small triangle pointing into the plot from its right edge.
void draw_carrier(cairo_t *cr, const kvp_canvas &cv, const kvp_carrier &c) {
    const kvp_view &v = cv.view;
    const kvp_layout &l = cv.layout;
    if (!std::isfinite(c.f_hz) || c.f_hz < v.f_lo_hz || c.f_hz > v.f_hi_hz) return;
    const double y = kvp_y_of(&v, &l, c.f_hz), x = l.plot_x + l.plot_w;
    set_rgb(cr, CARRIER);
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x + 9, y - 5);
    cairo_line_to(cr, x + 9, y + 5);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// Cell size and title along the top.
void draw_header(cairo_t *cr, const kvp_canvas &cv) {
    const kvp_view &v = cv.view;
    const kvp_layout &l = cv.layout;
    set_rgb(cr, INK);
    show_at(cr, l.plot_x, 18, v.title);
    char buf[96];
    std::snprintf(buf, sizeof buf, "cell %d chip%s x %d bin%s (%.3g s x %.3g Hz)", cv.col_group,
                  cv.col_group == 1 ? "" : "s", cv.row_group, cv.row_group == 1 ? "" : "s",
                  v.col_s * cv.col_group, v.row_hz * cv.row_group);
    // Right of the title when there is room, else left of the time axis title.
    const double tw = text_width(cr, v.title), cw = text_width(cr, buf);
    const double axis_x = l.plot_x + 0.5 * (l.plot_w - text_width(cr, time_title(v)));
    if (tw + cw + 24 <= l.plot_w)
        show_at(cr, l.plot_x + l.plot_w - cw, 18, buf);
    else if (4 + cw + 12 <= axis_x)
        show_at(cr, 4, l.plot_y + l.plot_h + 36, buf);
}

}  // namespace

void kvp_shutdown() {
    cairo_debug_reset_static_data();
    FcFini();
}

int kvp_write_png(const kvp_canvas *cv, const kvp_spot *spots, int nspots,
                  const kvp_carrier *carriers, int ncarriers, const char *path) {
    if (!cv || !cv->sum || !path || nspots < 0 || ncarriers < 0 || (nspots > 0 && !spots) ||
        (ncarriers > 0 && !carriers))
        return -1;
    const kvp_view &v = cv->view;
    surface_ptr surf(cairo_image_surface_create(CAIRO_FORMAT_RGB24, v.width, v.height));
    if (cairo_surface_status(surf.get()) != CAIRO_STATUS_SUCCESS) return -1;
    context_ptr cr(cairo_create(surf.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return -1;
    cairo_t *c = cr.get();
    set_rgb(c, BACK);
    cairo_paint(c);
    cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(c, FONT);
    cairo_set_line_width(c, 1.0);

    const levels lv = level_range(*cv);
    if (draw_cells(c, *cv, lv) != 0) return -1;
    const kvp_layout &l = cv->layout;
    set_rgb(c, INK);
    cairo_rectangle(c, l.plot_x - 0.5, l.plot_y - 0.5, l.plot_w + 1, l.plot_h + 1);
    cairo_stroke(c);
    draw_time_axis(c, v, l);
    draw_freq_axis(c, v, l);
    draw_level_scale(c, l, lv);
    draw_header(c, *cv);
    for (int i = 0; i < ncarriers; i++) draw_carrier(c, *cv, carriers[i]);
    for (int i = 0; i < nspots; i++) draw_spot(c, *cv, spots[i]);
    if (cairo_status(c) != CAIRO_STATUS_SUCCESS) return -1;
    cairo_surface_flush(surf.get());
    return cairo_surface_write_to_png(surf.get(), path) == CAIRO_STATUS_SUCCESS ? 0 : -1;
}
