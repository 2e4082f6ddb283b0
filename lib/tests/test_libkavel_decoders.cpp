// Decoders side by side: two and four decoder handles, each on its own
// thread with its own known list and recording, give exactly the spots (and
// keyed-carrier hits) of decoding the same recordings one after the other.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavel.h"
#include "lib_signal.h"

namespace {

using lib_signal::beacon;
using lib_signal::FS;

// Spots compared field by field, the numbers bit for bit.
bool same_spots(const std::vector<kvl_spot> &a, const std::vector<kvl_spot> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
    return true;
}

// Recordings of 45 s, each with its own beacons and noise.
std::vector<std::vector<float>> recordings(int count) {
    static const beacon sets[4][3] = {
        {{1, "K1ABC", "", 4.2, 1450, -16}, {2, "DL1ABC", "", 10.7, 1530, -16},
         {4, "G4XYZ", "IO91WM", 2.1, 1610, -15}},
        {{1, "W1AW", "", 6.0, 1520, -16}, {4, "K1ABC", "FN42", 1.5, 1400, -15},
         {2, "PA3XYZ", "", 12.0, 1580, -16}},
        {{2, "VK2XYZ", "", 3.0, 1480, -16}, {1, "G4XYZ", "", 9.0, 1560, -16},
         {4, "DL1ABC", "JO62", 0.5, 1650, -15}},
        {{4, "W1AW", "FN31PR", 2.5, 1500, -15}, {1, "PA3XYZ", "", 7.7, 1420, -16},
         {2, "K1ABC", "", 11.1, 1600, -16}},
    };
    std::vector<std::vector<float>> out;
    for (int i = 0; i < count; i++)
        out.push_back(lib_signal::recording({sets[i][0], sets[i][1], sets[i][2]}, 45.0, 100 + i));
    return out;
}

struct decode_result {
    int rc = 0;
    std::string error;
    std::vector<kvl_spot> spots;
};

decode_result decode(kvl_decoder *h, const std::vector<float> &x) {
    kvl_settings s;
    kvl_settings_default(&s);
    kvl_spot spots[64];
    decode_result r;
    r.rc = kvl_decode(h, x.data(), (int)x.size(), FS, &s, spots, 64);
    r.error = kvl_last_error(h);
    if (r.rc > 0) r.spots.assign(spots, spots + r.rc);
    return r;
}

// Two and four decoders, each on its own thread with its own known list and
// recording, give exactly the spots (and the keyed-carrier hits) of decoding
// the recordings one after the other.
TEST(DecodersSideBySide, SameSpotsAsOneAfterTheOther) {
    const auto rec = recordings(4);
    const char *known[4] = {"K1ABC DL1ABC", "W1AW", "G4XYZ VK2XYZ", ""};
    std::vector<decode_result> want(4);
    std::vector<int> want_hits(4);
    for (int i = 0; i < 4; i++) {
        kvl_decoder *h = kvl_create();
        ASSERT_NE(h, nullptr);
        kvl_set_known(h, known[i]);
        want[i] = decode(h, rec[i]);
        kvl_destroy(h);
        ASSERT_GE(want[i].rc, 2) << "recording " << i << ": " << want[i].error;
        kvl_settings s;
        kvl_settings_default(&s);
        kvl_hit hits[8];
        want_hits[i] = kvl_keyed(rec[i].data(), (int)rec[i].size(), FS, &s, 10.0, 6.0, hits, 8);
    }
    for (int threads : {2, 4}) {
        std::vector<decode_result> got(threads);
        std::vector<int> got_hits(threads);
        std::vector<std::thread> th;
        for (int t = 0; t < threads; t++)
            th.emplace_back([&, t] {
                kvl_decoder *h = kvl_create();
                if (!h) return;
                kvl_set_known(h, known[t]);
                got[t] = decode(h, rec[t]);
                kvl_destroy(h);
                kvl_settings s;
                kvl_settings_default(&s);
                kvl_hit hits[8];
                got_hits[t] =
                    kvl_keyed(rec[t].data(), (int)rec[t].size(), FS, &s, 10.0, 6.0, hits, 8);
            });
        for (auto &t : th) t.join();
        for (int t = 0; t < threads; t++) {
            EXPECT_EQ(got[t].rc, want[t].rc) << threads << " threads, recording " << t;
            EXPECT_EQ(got[t].error, want[t].error);
            EXPECT_TRUE(same_spots(got[t].spots, want[t].spots))
                << threads << " threads, recording " << t;
            EXPECT_EQ(got_hits[t], want_hits[t]) << threads << " threads, recording " << t;
        }
    }
}

}  // namespace
