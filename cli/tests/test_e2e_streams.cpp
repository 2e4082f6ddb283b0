// End-to-end tests of the sample formats and streams kaveld reads: float WAV
// audio and I/Q, bad sample values, raw sample streams, standard input with
// the sizes a streaming writer leaves, block decoding of long recordings and
// continuous decoding of a pipe that stays open.
#include "cli/tests/e2e_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spill(const std::string &path, const std::vector<unsigned char> &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// Offset of the body of the first chunk named id in a RIFF/RF64 file.
size_t chunk_body(const std::vector<unsigned char> &b, const char *id) {
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | (uint32_t)b[at + 7] << 24;
        if (std::memcmp(&b[at], id, 4) == 0) return at + 8;
        at += 8 + (size_t)size + (size & 1);
    }
    return 0;
}

// One NaN and one infinity in a float I/Q capture: the beacon is still decoded
// and kaveld says once how many values it zeroed.
TEST_F(E2E, NonFiniteSamplesAreZeroedAndCounted) {
    const std::string file = path("nan.wav");
    simulate("-i -n 45 -b opera:K1ABC@5@150@-15", file);
    std::vector<unsigned char> b = slurp(file);
    const size_t data = chunk_body(b, "data");
    ASSERT_GT(data, 0u);
    const float bad[2] = {std::nanf(""), INFINITY};
    for (int k = 0; k < 2; ++k) std::memcpy(&b[data + 8 * (100000 + 7 * k) + 4 * k], &bad[k], 4);
    spill(file, b);
    const Result r = decode("-i -f 150 -t 50", file);
    EXPECT_EQ(r.status, 0) << r.diag;
    EXPECT_NE(find(r, "K1ABC"), nullptr) << listing(r);
    EXPECT_NE(r.diag.find("kaveld: warning - 2 non-finite sample value(s) (NaN or infinite) read as 0\n"),
              std::string::npos)
        << r.diag;
}

}  // namespace
