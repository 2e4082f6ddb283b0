// Picture module: the colour map's lightness rises over the whole table and
// never takes an outline colour; sizes parse strictly; the grid stays within
// the plot for any recording length and band, gathers chips and bins as it
// says (mean over chips of the largest bin), reads a source block by block,
// and refuses views and arguments it cannot draw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pic/kvpic.h"
#include "pic/tests/png_pixels.h"
#include "pic/tests/scratch.h"

namespace {

// CIE L* of an sRGB colour.
double lightness(const unsigned char *rgb) {
    auto lin = [](double c) {
        c /= 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double y = 0.2126 * lin(rgb[0]) + 0.7152 * lin(rgb[1]) + 0.0722 * lin(rgb[2]);
    return y > 216.0 / 24389.0 ? 116.0 * std::cbrt(y) - 16.0 : y * 24389.0 / 27.0;
}

TEST(KvpicColour, LightnessRisesFromDarkToLight) {
    const int n = kvp_colour_count();
    ASSERT_GE(n, 64);
    const unsigned char *t = kvp_colour_table();
    EXPECT_LT(lightness(t), 5.0);
    EXPECT_GT(lightness(t + 3 * (n - 1)), 90.0);
    for (int i = 1; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_GT(lightness(t + 3 * i), lightness(t + 3 * (i - 1)));
    }
    // Outlines and marks use pure colours the map never takes.
    for (int i = 0; i < n; i++) {
        const uint32_t c = (uint32_t)t[3 * i] << 16 | t[3 * i + 1] << 8 | t[3 * i + 2];
        EXPECT_NE(c, 0x00FFFFu);
        EXPECT_NE(c, 0x00FF00u);
        EXPECT_NE(c, 0xFF00FFu);
    }
    unsigned char lo[3], hi[3], nan[3];
    kvp_colour(-5.0, lo);
    kvp_colour(7.0, hi);
    kvp_colour(std::nan(""), nan);
    EXPECT_EQ(lo[0], t[0]);
    EXPECT_EQ(nan[1], t[1]);
    EXPECT_EQ(hi[2], t[3 * (n - 1) + 2]);
}

TEST(KvpicSize, ParsesWidthByHeightWithinLimits) {
    struct tcase {
        const char *text;
        int ok, w, h;
    };
    const tcase cases[] = {
        {"1200x600", 1, 1200, 600}, {"320X200", 1, 320, 200}, {"16384x8192", 1, 16384, 8192},
        {"319x200", 0, 0, 0},       {"320x199", 0, 0, 0},     {"16385x600", 0, 0, 0},
        {"1200", 0, 0, 0},          {"x600", 0, 0, 0},        {"1200x", 0, 0, 0},
        {"1200x600x", 0, 0, 0},     {"-1200x600", 0, 0, 0},   {"1200x+600", 0, 0, 0},
        {" 1200x600", 0, 0, 0},     {"99999999999999999999x600", 0, 0, 0}, {"", 0, 0, 0},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.text);
        int w = 7, h = 9;
        EXPECT_EQ(kvp_parse_size(c.text, &w, &h), c.ok ? 0 : -1);
        EXPECT_EQ(w, c.ok ? c.w : 7);
        EXPECT_EQ(h, c.ok ? c.h : 9);
    }
}

kvp_view view_of(double seconds, double chip, double f_lo, double f_hi, double bin) {
    kvp_view v;
    v.t1_s = seconds;
    v.col_s = chip;
    v.f_lo_hz = f_lo;
    v.f_hi_hz = f_hi;
    v.row_hz = bin;
    return v;
}

TEST(KvpicGrid, StaysWithinThePlotForAnyLengthAndBand) {
    struct tcase {
        double seconds, chip, f_lo, f_hi, bin;
        int col_group, row_group;
    };
    const tcase cases[] = {
        {75.0, 0.128, 1250, 1750, 1.953125, 1, 1},       // a short Op05 recording
        {600.0, 0.128, 1300, 1700, 1.953125, 5, 1},      // ten minutes
        {86400.0, 0.128, 1300, 1700, 1.953125, 653, 1},  // a day
        {600.0, 0.128, -50000, 50000, 3.90625, 5, 50},   // a 100 kHz scan band
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.seconds);
        kvp_view v = view_of(c.seconds, c.chip, c.f_lo, c.f_hi, c.bin);
        kvp_canvas cv;
        ASSERT_EQ(kvp_canvas_init(&cv, &v), 0);
        EXPECT_EQ(cv.col_group, c.col_group);
        EXPECT_EQ(cv.row_group, c.row_group);
        EXPECT_LE(cv.grid_w, cv.layout.plot_w);
        EXPECT_LE(cv.grid_h, cv.layout.plot_h);
        EXPECT_GE((double)cv.grid_w * cv.col_group * c.chip, c.seconds - 1e-6);
        EXPECT_GE((int64_t)cv.grid_h * cv.row_group, cv.bins);
    }
}

TEST(KvpicGrid, CellsHoldTheMeanOverChipsOfTheLargestBin) {
    // 100 chips of 1 s over 0 ... 9 Hz bins in a 320 px wide picture: one chip a cell.
    kvp_view v = view_of(100.0, 1.0, 0.0, 9.0, 1.0);
    v.width = 320;
    v.height = 200;
    kvp_canvas cv;
    ASSERT_EQ(kvp_canvas_init(&cv, &v), 0);
    ASSERT_EQ(cv.col_group, 1);
    ASSERT_EQ(cv.grid_h, 10);
    // Columns of 12 rows from -1 Hz: row j at j - 1 Hz; rows -1 and 11 Hz lie outside.
    std::vector<float> cols(3 * 16, 1.0f);
    cols[0 * 16 + 1 + 4] = 9.0f;  // chip 0, 4 Hz
    cols[2 * 16 + 0] = 50.0f;     // chip 2, -1 Hz: outside
    cols[1 * 16 + 1 + 7] = std::nanf("");
    ASSERT_EQ(kvp_canvas_add(&cv, 10.0, 3, -1.0, 12, cols.data(), 16), 0);
    EXPECT_EQ(cv.count[4 * cv.grid_w + 10], 1u);
    EXPECT_FLOAT_EQ(cv.sum[4 * cv.grid_w + 10], 9.0f);
    EXPECT_FLOAT_EQ(cv.sum[0 * cv.grid_w + 12], 1.0f);
    EXPECT_EQ(cv.count[7 * cv.grid_w + 11], 0u);  // a NaN adds nothing
    EXPECT_EQ(cv.count[4 * cv.grid_w + 13], 0u);  // no column there

    // Ten chips a cell, two bins a row: mean over chips of the larger bin.
    kvp_view w = view_of(10000.0, 1.0, 0.0, 599.0 * 2 + 1, 1.0);
    kvp_canvas cw;
    ASSERT_EQ(kvp_canvas_init(&cw, &w), 0);
    ASSERT_EQ(cw.col_group, 10);
    ASSERT_EQ(cw.row_group, 3);
    std::vector<float> c2(10 * 3, 1.0f);
    for (int i = 0; i < 10; i++) c2[i * 3 + (i % 3)] = (float)i;  // the rows of cell 0
    ASSERT_EQ(kvp_canvas_add(&cw, 0.0, 10, 0.0, 3, c2.data(), 3), 0);
    EXPECT_EQ(cw.count[0], 10u);
    EXPECT_FLOAT_EQ(cw.sum[0], 1 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9);
}

// A source that counts its reads and the largest block asked for.
struct counting_source {
    int reads = 0;
    int32_t largest = 0;
    int32_t rows = 0;
    static int read(void *ctx, int64_t first, int32_t count, float *out) {
        auto *s = static_cast<counting_source *>(ctx);
        s->reads++;
        s->largest = std::max(s->largest, count);
        for (int64_t i = 0; i < (int64_t)count * s->rows; i++) out[i] = (float)((first + i / s->rows) % 7);
        return 0;
    }
};

TEST(KvpicGrid, ReadsASourceBlockByBlock) {
    kvp_view v = view_of(86400.0, 0.128, 0.0, 400.0, 1.953125);
    kvp_canvas cv;
    ASSERT_EQ(kvp_canvas_init(&cv, &v), 0);
    counting_source cs;
    cs.rows = 64;
    kvp_source src;
    src.columns = 675000;
    src.rows = cs.rows;
    src.read = counting_source::read;
    src.ctx = &cs;
    ASSERT_EQ(kvp_canvas_fill(&cv, &src), 0);
    EXPECT_GT(cs.reads, 5);
    EXPECT_LE((int64_t)cs.largest * cs.rows, 1 << 22);
    uint64_t total = 0;
    for (int k = 0; k < cv.grid_w; k++) total += cv.count[k];
    EXPECT_EQ(total, 675000u);  // every chip reached the lowest row once
    // A failing source fails the fill.
    src.read = [](void *, int64_t, int32_t, float *) { return -1; };
    EXPECT_EQ(kvp_canvas_fill(&cv, &src), -1);
}

TEST(KvpicGrid, RefusesViewsAndArgumentsItCannotDraw) {
    const kvp_view good = view_of(60.0, 0.128, 1300.0, 1700.0, 1.953125);
    std::vector<kvp_view> bad(9, good);
    bad[0].t1_s = 0.0;
    bad[1].col_s = 0.0;
    bad[2].f_hi_hz = bad[2].f_lo_hz;
    bad[3].row_hz = -1.0;
    bad[4].t1_s = INFINITY;
    bad[5].f_lo_hz = NAN;
    bad[6].width = 100;
    bad[7].height = 100000;
    bad[8].col_s = 1e-12;  // 6e13 chips
    for (size_t i = 0; i < bad.size(); i++) {
        SCOPED_TRACE(i);
        kvp_canvas cv;
        EXPECT_EQ(kvp_canvas_init(&cv, &bad[i]), -1);
        EXPECT_FALSE(cv.sum);
        EXPECT_EQ(kvp_canvas_add(&cv, 0.0, 1, 0.0, 1, nullptr, 1), -1);
        EXPECT_EQ(kvp_write_png(&cv, nullptr, 0, nullptr, 0, "/dev/null"), -1);
    }
    kvp_canvas cv;
    ASSERT_EQ(kvp_canvas_init(&cv, &good), 0);
    float col[4] = {1, 1, 1, 1};
    EXPECT_EQ(kvp_canvas_add(&cv, 0.0, 1, 1300.0, 4, col, 3), -1);  // stride below the rows
    EXPECT_EQ(kvp_canvas_add(&cv, NAN, 1, 1300.0, 4, col, 4), -1);
    EXPECT_EQ(kvp_canvas_add(&cv, 0.0, 1, 1e300, 4, col, 4), 0);  // far outside: nothing
    EXPECT_EQ(kvp_write_png(&cv, nullptr, 1, nullptr, 0, "/dev/null"), -1);
    EXPECT_EQ(kvp_write_png(&cv, nullptr, 0, nullptr, 0, "/nonexistent-dir/x.png"), -1);
}

TEST(KvpicDraw, SpotsCarriersAndAxesOnAHandMadeGrid) {
    // Noise of 1 everywhere and a keyed line at 1500 Hz over 10 ... 40 s.
    kvp_view v = view_of(60.0, 0.128, 1300.0, 1700.0, 1.953125);
    v.utc_start_s = 12 * 3600.0;
    kvp_canvas cv;
    ASSERT_EQ(kvp_canvas_init(&cv, &v), 0);
    const int rows = 205, n = 468;
    std::vector<float> cols((size_t)n * rows, 1.0f);
    for (int i = 78; i < 312; i += 2) cols[(size_t)i * rows + 102] = 20.0f;
    ASSERT_EQ(kvp_canvas_add(&cv, 0.0, n, 1300.0, rows, cols.data(), rows), 0);
    kvp_spot s[2];
    s[0].t0_s = 10.0;
    s[0].t1_s = 40.0;
    s[0].f_hz = 1500.0;
    s[1] = s[0];
    s[1].f_hz = 1400.0;
    s[1].deep = 1;
    s[1].drift_hz_s = NAN;  // not drawn
    kvp_carrier c[2];
    c[0].f_hz = 1600.0;
    c[1].f_hz = 5000.0;  // outside: not drawn
    const std::string path = pictest::scratch()->name("kvpic_", "hand.png");
    ASSERT_EQ(kvp_write_png(&cv, s, 2, c, 2, path.c_str()), 0);
    pictest::image im;
    ASSERT_EQ(pictest::read_png(path, &im), 0);
    const std::vector<pictest::box> b = pictest::outlines(im, 0x00FFFF, 100);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NEAR(b[0].x0, kvp_x_of(&cv.view, &cv.layout, 10.0), 1.0);
    EXPECT_NEAR(b[0].x1, kvp_x_of(&cv.view, &cv.layout, 40.0), 1.0);
    EXPECT_NEAR(0.5 * (b[0].y0 + b[0].y1), kvp_y_of(&cv.view, &cv.layout, 1500.0), 1.5);
    const int ymark = (int)kvp_y_of(&cv.view, &cv.layout, 1600.0);
    EXPECT_EQ(im.at((int)(cv.layout.plot_x + cv.layout.plot_w) + 3, ymark), 0xFF00FFu);
}

TEST(KvpicDraw, DeepSpotsAreDashedAndTruthHasItsOwnColour) {
    kvp_view v = view_of(60.0, 0.128, 1300.0, 1700.0, 1.953125);
    kvp_canvas cv;
    ASSERT_EQ(kvp_canvas_init(&cv, &v), 0);
    std::vector<float> cols((size_t)468 * 205, 1.0f);
    ASSERT_EQ(kvp_canvas_add(&cv, 0.0, 468, 1300.0, 205, cols.data(), 205), 0);
    kvp_spot s[2];
    s[0].t0_s = 5.0;
    s[0].t1_s = 35.0;
    s[0].f_hz = 1400.0;
    s[0].deep = 1;
    s[1] = s[0];
    s[1].f_hz = 1600.0;
    s[1].deep = 0;
    s[1].truth = 1;
    s[1].drift_hz_s = 1.0;  // 30 Hz over the frame
    const std::string path = pictest::scratch()->name("kvpic_", "styles.png");
    ASSERT_EQ(kvp_write_png(&cv, s, 2, nullptr, 0, path.c_str()), 0);
    pictest::image im;
    ASSERT_EQ(pictest::read_png(path, &im), 0);
    // The dashed outline never runs 100 pixels unbroken, yet it is drawn.
    EXPECT_TRUE(pictest::outlines(im, 0x00FFFF, 100).empty());
    EXPECT_GT(pictest::count_colour(im, 0x00FFFF), 200);
    // The drifting truth outline climbs from left to right by 30 Hz.
    const std::vector<pictest::box> t = pictest::outlines(im, 0x00FF00, 100);
    ASSERT_EQ(t.size(), 1u);
    const double px_30hz = kvp_y_of(&cv.view, &cv.layout, 1570.0) - kvp_y_of(&cv.view, &cv.layout, 1600.0);
    EXPECT_NEAR((t[0].y1 - t[0].y0) - px_30hz,
                kvp_y_of(&cv.view, &cv.layout, 1600.0 - 1.5 / 0.128) -
                    kvp_y_of(&cv.view, &cv.layout, 1600.0 + 1.5 / 0.128),
                3.0);
}

}  // namespace

// The font caches go at the end of the program, as in kaveld and kavelsim.
class FontCaches : public testing::Environment {
public:
    void TearDown() override { kvp_shutdown(); }
};
const testing::Environment *const g_fonts = testing::AddGlobalTestEnvironment(new FontCaches);
