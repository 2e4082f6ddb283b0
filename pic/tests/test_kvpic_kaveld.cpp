// kaveld -W, run as a program on generated recordings: the picture of the
// spectrogram the decoder used has the asked size, one outline per decoded
// spot where its frame lies, the keyed chips inside each outline brighter than
// the chips left off and than the noise around; no spot, no outline; wideband
// runs give a band picture and, with --tiles, one picture per decoded tile.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pic/kvpic.h"
#include "pic/tests/png_pixels.h"
#include "pic/tests/scratch.h"

namespace {

const std::string kBin = KAVEL_BIN_DIR;
constexpr uint32_t kSpot = 0x00FFFF;   // outline colour of decoded spots
constexpr uint32_t kTruth = 0x00FF00;  // outline colour of generated frames

std::string tmp(const std::string &name) {
    return pictest::scratch()->name("kvpic_kaveld_", name);
}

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

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    size_t a = 0;
    for (size_t b; (b = text.find('\n', a)) != std::string::npos; a = b + 1)
        v.push_back(text.substr(a, b - a));
    return v;
}

TEST(KvpicKaveld, TwoDecodedBeaconsAreOutlinedOverTheirKeyedChips) {
    const std::string beacons = "-b opera:K1ABC@4@1420@-19 -b kvs:DL1ABC@25@1580@-19";
    std::string pat;
    ASSERT_EQ(run(kBin + "/kavelsim -p " + beacons, &pat), 0);
    const std::vector<std::string> chips = lines(pat);
    ASSERT_EQ(chips.size(), 2u);
    const std::string wav = tmp("two.wav"), png = tmp("two.png");
    ASSERT_EQ(run(kBin + "/kavelsim -n 60 -s 11 " + beacons + " " + wav), 0);
    std::string spots;
    ASSERT_EQ(run(kBin + "/kaveld -T 101500 -W " + png + " " + wav, &spots), 0);
    ASSERT_EQ(lines(spots).size(), 2u) << spots;
    pictest::image im;
    ASSERT_EQ(pictest::read_png(png, &im), 0);
    EXPECT_EQ(im.width, 1200);
    EXPECT_EQ(im.height, 600);
    const std::vector<pictest::box> boxes = pictest::outlines(im, kSpot, 100);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_GT(boxes[0].y0, boxes[1].y1);  // the OPERA frame is lower in frequency
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const pictest::chip_light l = pictest::chip_lightness(im, boxes[i], chips[i]);
        EXPECT_GT(l.on, l.off + 12.0);
        EXPECT_GT(l.on, l.around + 40.0);
    }
    EXPECT_EQ(pictest::count_colour(im, kTruth), 0);
}

TEST(KvpicKaveld, NoSpotNoOutlineButThePictureIsWritten) {
    const std::string wav = tmp("none.wav"), png = tmp("none.png");
    ASSERT_EQ(run(kBin + "/kavelsim -n 40 -s 2 " + wav), 0);
    EXPECT_EQ(run(kBin + "/kaveld -G 640x360 -W " + png + " " + wav), 1);
    pictest::image im;
    ASSERT_EQ(pictest::read_png(png, &im), 0);
    EXPECT_EQ(im.width, 640);
    EXPECT_EQ(im.height, 360);
    EXPECT_EQ(pictest::count_colour(im, kSpot), 0);
}

TEST(KvpicKaveld, WidebandGivesABandPictureAndOnePerTile) {
    const std::string wav = tmp("wide.wav"), png = tmp("wide.png");
    ASSERT_EQ(run(kBin + "/kavelsim -i -r 50000 -n 45 -s 4 -b opera:K1ABC@3@-8000@-17 " + wav), 0);
    std::string spots;
    ASSERT_EQ(run(kBin + "/kaveld -i -t 20000 --tiles -W " + png + " " + wav, &spots), 0);
    ASSERT_EQ(lines(spots).size(), 1u) << spots;
    for (const std::string &p : {png, tmp("wide-tile01.png")}) {
        SCOPED_TRACE(p);
        pictest::image im;
        ASSERT_EQ(pictest::read_png(p, &im), 0);
        EXPECT_EQ(pictest::outlines(im, kSpot, 100).size(), 1u);
    }
    pictest::image none;
    EXPECT_NE(pictest::read_png(tmp("wide-tile02.png"), &none), 0);
}

TEST(KvpicKaveld, ABatchGivesOnePicturePerRecording) {
    const std::string a = tmp("batch_a.wav"), b = tmp("batch_b.wav"), png = tmp("batch.png");
    ASSERT_EQ(run(kBin + "/kavelsim -n 35 -s 5 -b opera:K1ABC@1@1450@-16 " + a), 0);
    ASSERT_EQ(run(kBin + "/kavelsim -n 35 -s 6 " + b), 0);
    std::string spots;
    EXPECT_EQ(run(kBin + "/kaveld -W " + png + " " + a + " " + b, &spots), 0);
    EXPECT_EQ(lines(spots).size(), 1u);
    pictest::image first, second;
    ASSERT_EQ(pictest::read_png(png, &first), 0);
    ASSERT_EQ(pictest::read_png(tmp("batch-2.png"), &second), 0);
    EXPECT_EQ(pictest::outlines(first, kSpot, 100).size(), 1u);
    EXPECT_EQ(pictest::count_colour(second, kSpot), 0);
}

TEST(KvpicKaveld, BlockByBlockDrawsTheSamePictureAsTheWholeRecording) {
    const std::string wav = tmp("blocks.wav");
    ASSERT_EQ(run(kBin + "/kavelsim -n 110 -s 8 -b opera:K1ABC@10@1450@-17 -b kvs:G4XYZ@70@1550@-17 " + wav), 0);
    std::string whole_spots, block_spots;
    ASSERT_EQ(run(kBin + "/kaveld -W " + tmp("whole.png") + " " + wav, &whole_spots), 0);
    ASSERT_EQ(run(kBin + "/kaveld --block 60 -W " + tmp("blocks.png") + " " + wav, &block_spots), 0);
    EXPECT_EQ(lines(block_spots).size(), 2u);
    pictest::image whole, blocks;
    ASSERT_EQ(pictest::read_png(tmp("whole.png"), &whole), 0);
    ASSERT_EQ(pictest::read_png(tmp("blocks.png"), &blocks), 0);
    const std::vector<pictest::box> a = pictest::outlines(whole, kSpot, 50);
    const std::vector<pictest::box> b = pictest::outlines(blocks, kSpot, 50);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_NEAR(a[i].x0, b[i].x0, 1);
        EXPECT_NEAR(a[i].y0, b[i].y0, 1);
    }
    // Each block's columns land at their own time: the keyed chips shine in both.
    std::string pat;
    ASSERT_EQ(run(kBin + "/kavelsim -p -b opera:K1ABC@10@1450@-17", &pat), 0);
    const pictest::chip_light l = pictest::chip_lightness(blocks, b[0], lines(pat)[0]);
    EXPECT_GT(l.on, l.around + 40.0);
    // Standard input has no length to span: no picture, and the run says so.
    const std::string short_wav = tmp("short.wav");
    ASSERT_EQ(run(kBin + "/kavelsim -n 5 -s 8 " + short_wav), 0);
    EXPECT_EQ(run("cat " + short_wav + " | " + kBin + "/kaveld -W " + tmp("stdin.png") + " -"), 1);
    pictest::image none;
    EXPECT_NE(pictest::read_png(tmp("stdin.png"), &none), 0);
}

TEST(KvpicKaveld, SteadyCarriersTheDecoderFoundAreMarkedAtTheEdge) {
    const std::string wav = tmp("carriers.wav"), png = tmp("carriers.png");
    ASSERT_EQ(run(kBin + "/kavelsim -n 40 -s 12 -C 1380@-5 -C 1620@-12 " + wav), 0);
    EXPECT_EQ(run(kBin + "/kaveld -W " + png + " " + wav), 1);  // no beacon
    pictest::image im;
    ASSERT_EQ(pictest::read_png(png, &im), 0);
    kvp_layout l;
    ASSERT_EQ(kvp_layout_for(1200, 600, &l), 0);
    // Runs of the mark's colour down the column just right of the plot.
    const int x = (int)(l.plot_x + l.plot_w) + 3;
    std::vector<int> centres;
    for (int y = 0, start = -1; y < im.height; y++) {
        const bool on = im.at(x, y) == 0xFF00FFu;
        if (on && start < 0) start = y;
        if (!on && start >= 0) {
            centres.push_back((start + y - 1) / 2);
            start = -1;
        }
    }
    ASSERT_EQ(centres.size(), 2u);
    // The band drawn is the spectrogram's: 1500 Hz +/- its centre bin count.
    const double mid = l.plot_y + 0.5 * l.plot_h;
    EXPECT_LT(centres[0], mid);  // 1620 Hz above the middle
    EXPECT_GT(centres[1], mid);  // 1380 Hz below
    EXPECT_NEAR(centres[0] + centres[1], 2 * mid, 4.0);  // both 120 Hz from 1500 Hz
}

TEST(KvpicKaveld, PictureOptionsAndFailures) {
    const std::string wav = tmp("opt.wav");
    ASSERT_EQ(run(kBin + "/kavelsim -n 35 -s 9 -b opera:K1ABC@1@1500@-15 " + wav), 0);
    for (const char *bad : {"-G 10x10", "-G 1200", "-G 1200x600junk", "-W"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(kBin + "/kaveld " + std::string(bad) + " " + wav), 2);
    }
    // Spots are printed, but a picture that cannot be written fails the run.
    std::string spots;
    EXPECT_EQ(run(kBin + "/kaveld -W /nonexistent-dir/x.png " + wav, &spots), 1);
    EXPECT_EQ(lines(spots).size(), 1u);
    std::string help;
    EXPECT_EQ(run(kBin + "/kaveld -h", &help), 0);
    EXPECT_NE(help.find("  -W FILE "), std::string::npos);
    EXPECT_LT(help.find("band_100kHz_iq.wav"), help.find("  -W FILE "));  // after the first build's lines
}

}  // namespace
