// Colour map of the waterfall: black through purple, red and orange to pale
// yellow, lightness rising steadily so that equal steps of level look equal
// (the look of the "inferno" family of perceptual maps), readable in grey too.
#include "pic/kvpic.h"

#include <cmath>

namespace {

constexpr int ANCHORS = 17;
// RGB at levels 0, 1/16, ... 1; the table interpolates between them.
constexpr unsigned char KVP_ANCHORS[ANCHORS][3] = {
    {0, 0, 4},       {12, 8, 38},    {36, 12, 79},   {66, 10, 104},  {93, 18, 110},
    {120, 28, 109},  {147, 38, 103}, {174, 48, 92},  {199, 62, 76},  {221, 81, 58},
    {237, 105, 37},  {248, 133, 15}, {252, 165, 10}, {250, 198, 45}, {242, 230, 97},
    {246, 246, 140}, {252, 255, 164},
};

constexpr int ENTRIES = 256;

struct colour_table {
    unsigned char rgb[ENTRIES * 3];
    colour_table() : rgb() {
        for (int i = 0; i < ENTRIES; i++) {
            const double x = (double)i * (ANCHORS - 1) / (ENTRIES - 1);
            int a = (int)x;
            if (a >= ANCHORS - 1) a = ANCHORS - 2;
            const double w = x - a;
            for (int c = 0; c < 3; c++) {
                const double v = KVP_ANCHORS[a][c] * (1.0 - w) + KVP_ANCHORS[a + 1][c] * w;
                rgb[3 * i + c] = (unsigned char)std::lround(v);
            }
        }
    }
};

const colour_table &table() {
    static const colour_table t;
    return t;
}

}  // namespace

int kvp_colour_count() { return ENTRIES; }

const unsigned char *kvp_colour_table() { return table().rgb; }

void kvp_colour(double level, unsigned char rgb[3]) {
    if (!(level > 0.0)) level = 0.0;  // NaN shows as the floor
    if (level > 1.0) level = 1.0;
    const int i = (int)std::lround(level * (ENTRIES - 1));
    const unsigned char *e = table().rgb + 3 * i;
    rgb[0] = e[0];
    rgb[1] = e[1];
    rgb[2] = e[2];
}
