// Test support: a PNG read back through cairo as RGB pixels, their lightness,
// and the boxes drawn in one pure outline colour (connected pixels of exactly
// that colour, wide enough to be a frame outline rather than label text).
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace pictest {

struct image {
    int width = 0, height = 0;
    std::vector<uint32_t> px;  // 0xRRGGBB, row after row
    uint32_t at(int x, int y) const { return px[(size_t)y * width + x]; }
};

// 0 when the file is a readable PNG.
inline int read_png(const std::string &path, image *out) {
    cairo_surface_t *s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return -1;
    }
    cairo_surface_flush(s);
    out->width = cairo_image_surface_get_width(s);
    out->height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char *d = cairo_image_surface_get_data(s);
    out->px.resize((size_t)out->width * out->height);
    for (int y = 0; y < out->height; y++) {
        const uint32_t *line = reinterpret_cast<const uint32_t *>(d + (size_t)y * stride);
        for (int x = 0; x < out->width; x++) out->px[(size_t)y * out->width + x] = line[x] & 0xFFFFFFu;
    }
    cairo_surface_destroy(s);
    return 0;
}

// Lightness proxy: Rec. 601 luma, 0 ... 255.
inline double luma(uint32_t p) {
    return 0.299 * (p >> 16 & 255) + 0.587 * (p >> 8 & 255) + 0.114 * (p & 255);
}

struct box {
    int x0, y0, x1, y1;  // inclusive
};

// Boxes of connected pixels of exactly the colour c at least min_w wide.
inline std::vector<box> outlines(const image &im, uint32_t c, int min_w) {
    std::vector<box> found;
    std::vector<char> seen(im.px.size(), 0);
    std::vector<int> stack;
    for (int y = 0; y < im.height; y++) {
        for (int x = 0; x < im.width; x++) {
            const size_t k = (size_t)y * im.width + x;
            if (seen[k] || im.px[k] != c) continue;
            box b{x, y, x, y};
            stack.assign(1, (int)k);
            seen[k] = 1;
            while (!stack.empty()) {
                const int q = stack.back();
                stack.pop_back();
                const int qx = q % im.width, qy = q / im.width;
                b.x0 = std::min(b.x0, qx);
                b.x1 = std::max(b.x1, qx);
                b.y0 = std::min(b.y0, qy);
                b.y1 = std::max(b.y1, qy);
                for (int dy = -1; dy <= 1; dy++) {
                    for (int dx = -1; dx <= 1; dx++) {
                        const int nx = qx + dx, ny = qy + dy;
                        if (nx < 0 || ny < 0 || nx >= im.width || ny >= im.height) continue;
                        const size_t n = (size_t)ny * im.width + nx;
                        if (!seen[n] && im.px[n] == c) {
                            seen[n] = 1;
                            stack.push_back((int)n);
                        }
                    }
                }
            }
            if (b.x1 - b.x0 + 1 >= min_w) found.push_back(b);
        }
    }
    std::sort(found.begin(), found.end(), [](const box &a, const box &b) { return a.x0 < b.x0; });
    return found;
}

// Pixels of exactly the colour c.
inline int count_colour(const image &im, uint32_t c) {
    return (int)std::count(im.px.begin(), im.px.end(), c);
}

// Mean lightness inside a box (outline excluded) at the columns where the chip
// pattern is (on) or is not (off) keyed, over the middle rows of the box, and
// the mean lightness of a band of rows just below the box (the noise around).
struct chip_light {
    double on = 0, off = 0, around = 0;
};

inline chip_light chip_lightness(const image &im, const box &b, const std::string &chips) {
    chip_light r;
    const int n = (int)chips.size();
    const double w = b.x1 - b.x0;
    const int ymid = (b.y0 + b.y1) / 2;
    double son = 0, soff = 0, sar = 0;
    int non = 0, noff = 0, nar = 0;
    for (int k = 0; k < n; k++) {
        const int x = b.x0 + (int)((k + 0.5) / n * w + 0.5);
        if (x <= b.x0 || x >= b.x1) continue;
        for (int y = ymid - 1; y <= ymid + 1; y++) {
            if (chips[k] == '1') {
                son += luma(im.at(x, y));
                non++;
            } else {
                soff += luma(im.at(x, y));
                noff++;
            }
        }
        for (int y = b.y1 + 4; y <= b.y1 + 12 && y < im.height; y++) {
            sar += luma(im.at(x, y));
            nar++;
        }
    }
    r.on = non ? son / non : 0;
    r.off = noff ? soff / noff : 0;
    r.around = nar ? sar / nar : 0;
    return r;
}

}  // namespace pictest
