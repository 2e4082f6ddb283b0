// kavelsim -W, run as a program: the picture of a generated recording has the
// asked size, one truth outline per frame at its place, the keyed chips inside
// each outline brighter than the chips left off and than the noise around,
// and a recording without frames has no outline at all.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pic/tests/png_pixels.h"
#include "pic/tests/scratch.h"

namespace {

const std::string kSim = KAVEL_BIN_DIR "/kavelsim";
constexpr uint32_t kTruth = 0x00FF00;  // outline colour of generated frames
constexpr uint32_t kSpot = 0x00FFFF;   // outline colour of decoded spots

std::string tmp(const std::string &name) { return pictest::scratch()->name("kvpic_sim_", name); }

// Runs a command; returns its exit status and its standard output.
int run(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Chip patterns of the frames, one line each, as kavelsim -p prints them.
std::vector<std::string> patterns(const std::string &beacons) {
    std::string out;
    std::vector<std::string> lines;
    if (run(kSim + " -p " + beacons, &out) != 0) return lines;
    size_t a = 0;
    for (size_t b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
        lines.push_back(out.substr(a, b - a));
    return lines;
}

TEST(KvpicSim, TwoBeaconsAreOutlinedWhereTheirKeyedChipsShine) {
    const std::string beacons = "-b opera:K1ABC@4@1450@-19 -b kvs:DL1ABC@25@1600@-19";
    const std::vector<std::string> chips = patterns(beacons);
    ASSERT_EQ(chips.size(), 2u);
    const std::string png = tmp("two.png");
    ASSERT_EQ(run(kSim + " -n 60 -s 3 -W " + png + " " + beacons + " " + tmp("two.wav")), 0);
    pictest::image im;
    ASSERT_EQ(pictest::read_png(png, &im), 0);
    EXPECT_EQ(im.width, 1200);
    EXPECT_EQ(im.height, 600);
    const std::vector<pictest::box> boxes = pictest::outlines(im, kTruth, 100);
    ASSERT_EQ(boxes.size(), 2u);
    // Sorted by their left edge: the OPERA frame (4 s) first, lower in frequency.
    EXPECT_GT(boxes[0].y0, boxes[1].y1);
    const double frame_px = boxes[0].x1 - boxes[0].x0;
    EXPECT_NEAR(boxes[1].x0 - boxes[0].x0, frame_px * 21.0 / 30.6, 3.0);
    EXPECT_NEAR(boxes[1].x1 - boxes[1].x0, frame_px, 2.0);  // both frames are 239 chips
    for (int i = 0; i < 2; i++) {
        const pictest::chip_light l = pictest::chip_lightness(im, boxes[i], chips[i]);
        SCOPED_TRACE(i);
        EXPECT_GT(l.on, l.off + 12.0);
        EXPECT_GT(l.on, l.around + 40.0);
    }
    EXPECT_EQ(pictest::count_colour(im, kSpot), 0);  // nothing was decoded here
}

TEST(KvpicSim, NoFrameNoOutline) {
    const std::string png = tmp("none.png");
    ASSERT_EQ(run(kSim + " -n 40 -G 800x400 -C 1500@-10 -W " + png + " " + tmp("none.wav")), 0);
    pictest::image im;
    ASSERT_EQ(pictest::read_png(png, &im), 0);
    EXPECT_EQ(im.width, 800);
    EXPECT_EQ(im.height, 400);
    EXPECT_EQ(pictest::count_colour(im, kTruth), 0);
    EXPECT_EQ(pictest::count_colour(im, kSpot), 0);
    EXPECT_GT(pictest::count_colour(im, 0xFF00FF), 10);  // the carrier's mark
}

TEST(KvpicSim, BadPictureOptionsAreCommandLineErrors) {
    for (const char *args : {"-G 100x100", "-G 1200", "-G 1200x600x", "-G x600", "-W"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(kSim + " " + args + " -W " + tmp("bad.png") + " " + tmp("bad.wav")), 2);
    }
    // A picture that cannot be written fails the run.
    EXPECT_EQ(run(kSim + " -n 5 -W /nonexistent-dir/x.png " + tmp("nodir.wav")), 1);
}

}  // namespace
