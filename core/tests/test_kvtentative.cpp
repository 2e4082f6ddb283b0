// Frames held back by the OFF-chip test: two beacons within one natural bin,
// overlapping in time, fill each other's OFF chips; each is held back in turn and
// both decode once the other is taken out. (A frame on a keyed carrier that follows
// no frame is held back too, but nothing decodes beside it, so it stays refused:
// Decode.OffChipTestRefusesAFrameOverAnotherSignal.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kvpipe.h"
#include "core/tests/test_signal.h"

namespace {

std::string calls_of(const kv_spot *s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += std::string(r.empty() ? "" : ",") + s[i].call;
    return r;
}

TEST(Tentative, TwoBeaconsWithinOneBinBothDecode) {
    struct tcase {
        const char *what;
        std::vector<kvt_beacon> beacons;
        unsigned seed;
        const char *calls; // in order of frame start
    } cases[] = {
        {"two OPERA frames 0.3 Hz apart",
         {{KV_PROTO_OPERA, "K3PQ", nullptr, 6.0, 1500.0, -19.0},
          {KV_PROTO_OPERA, "VE5ZA", nullptr, 12.0, 1500.3, -21.0}},
         61, "K3PQ,VE5ZA"},
        {"OPERA and KAVEL S 0.3 Hz apart",
         {{KV_PROTO_OPERA, "ZL6MJ", nullptr, 14.0, 1500.0, -15.0},
          {KV_PROTO_KAVEL_S, "W5ZZ", nullptr, 3.0, 1500.3, -18.0}},
         62, "W5ZZ,ZL6MJ"},
    };
    for (const tcase &c : cases) {
        const std::vector<double> x = kvt_recording(50.0, c.beacons, c.seed);
        kv_params p;
        kv_params_default(&p);
        p.diagnostics = 1;
        kv_spot out[16];
        testing::internal::CaptureStderr();
        const int n = kv_decode_real(x.data(), (int)x.size(), KVT_FS, &p, out, 16);
        const std::string diag = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls_of(out, n), c.calls) << c.what << "\n" << diag.substr(0, 4000);
        EXPECT_NE(diag.find("held back"), std::string::npos) << c.what << ": no deadlock shown";
    }
}

} // namespace
