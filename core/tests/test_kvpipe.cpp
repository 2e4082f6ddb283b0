// Tests of the decoding pipeline: the baseband-rate rule, the ON/OFF consistency
// measure, the cross-protocol conflict step, refusal of unusable parameters, and
// decodes of generated recordings holding OPERA, KAVEL S and KAVEL L frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kvkavel.h"
#include "core/kvcdeep.h"
#include "core/kvcenc.h"
#include "core/kvpipe.h"
#include "core/tests/test_signal.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Baseband rate

TEST(BasebandRate, SixteenSamplesPerChipAndRoomForTheBand) {
    // At mode 0.5 the bounds in the rows equal 2 x tol + spread + 86.875 Hz, and the rate is the
    // first of 125, 250, 500 and so on that reaches the bound. With tol 20 the bound of 126.875
    // just passes 125, so the rate is 250. A chip of 0.128 s at 125 samples/s is 16 samples, the
    // smallest number allowed.
    struct Case {
        double mode, tol, spread;
        int rate;
    } cases[] = {
        {0.5, 200, 0, 500},   // bound 486.875
        {0.5, 20, 0, 250},    // bound 126.875
        {0.5, 0, 0, 125},     // exactly 16 samples per chip
        {0.5, 40, 40, 250},   // a wideband tile with 40 Hz spread: bound 206.875
        {0.5, 1000, 0, 4000}, // the widest narrowband search of kaveld: bound 2086.875
        {1, 20, 0, 125},  {2, 20, 0, 125},  {4, 20, 0, 125},  {8, 20, 0, 125},
        {16, 20, 0, 125}, {32, 20, 0, 125}, {1, 200, 0, 500}, {32, 200, 0, 500},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kv_baseband_rate(c.mode, c.tol, c.spread), c.rate)
            << "mode " << c.mode << " tol " << c.tol << " spread " << c.spread;
}

TEST(BasebandRate, RefusesRatesAnIntCannotHold) {
    // Rates double from 125, so the largest one an int can hold is 125 x 2^24 = 2097152000; the
    // next would pass 2147483647. Wider requests have to give -1 instead of overflowing.
    EXPECT_EQ(kv_baseband_rate(0.5, 1e12, 0), -1);
    EXPECT_EQ(kv_baseband_rate(0.5, 0, 1e12), -1);
    EXPECT_EQ(kv_baseband_rate(1e-300, 20, 0), -1);  // chip rate beyond any band
    EXPECT_EQ(kv_baseband_rate(0, 20, 0), -1);
    EXPECT_EQ(kv_baseband_rate(-1, 20, 0), -1);
    EXPECT_EQ(kv_baseband_rate(NaN, 20, 0), -1);
    EXPECT_EQ(kv_baseband_rate(0.5, Inf, 0), -1);
    EXPECT_EQ(kv_baseband_rate(0.5, 20, NaN), -1);
    // The largest band that still fits: 125 x 2^24 holds a 1e9 Hz half-width.
    EXPECT_EQ(kv_baseband_rate(0.5, 1e9, 0), 125 << 24);
}

// ---------------------------------------------------------------------------
// ON/OFF consistency

kv_hypothesis flat_hypothesis(int chips, double noise) {
    // The braces zero the whole structure, so a test only has to fill in the energies it uses.
    kv_hypothesis h{};
    h.chips = chips;
    h.noise = noise;
    return h;
}

TEST(FrameConsistency, MeanOnAndOffInNoiseUnits) {
    kv_hypothesis h = flat_hypothesis(239, 2.0);
    unsigned char on[239];
    for (int i = 0; i < 239; i++) {
        // Even chips are ON, which makes 120 ON and 119 OFF chips out of 239.
        on[i] = (i % 2) == 0;
        h.energy[i] = on[i] ? 10.0f : 2.0f;
    }
    double contrast = -1, excess = -1;
    kv_frame_consistency(&h, on, &contrast, &excess);
    // Contrast is the mean ON energy minus the mean OFF energy, divided by the noise: (10 - 2) / 2
    // = 4. Excess is the mean OFF energy over the noise, minus 1: 2 / 2 - 1 = 0, as expected when
    // the OFF chips hold noise alone.
    EXPECT_NEAR(contrast, 4.0, 1e-9);
    EXPECT_NEAR(excess, 0.0, 1e-9);

    // A second signal in the OFF chips raises the excess; chips outside the data
    // (energy -1) are left out of both means.
    for (int i = 1; i < 239; i += 2) h.energy[i] = 5.0f;
    // One ON chip and one OFF chip are marked, so each mean has an entry to leave out. With OFF at
    // 5 the results are (10 - 5) / 2 = 2.5 and 5 / 2 - 1 = 1.5; counting a -1 would shift both.
    h.energy[0] = -1.0f;
    h.energy[1] = -1.0f;
    kv_frame_consistency(&h, on, &contrast, &excess);
    EXPECT_NEAR(contrast, 2.5, 1e-9);
    EXPECT_NEAR(excess, 1.5, 1e-9);
}

TEST(FrameConsistency, NoOnOrNoOffChipInsideGivesZero) {
    kv_hypothesis h = flat_hypothesis(321, 1.0);
    unsigned char on[321];
    for (int i = 0; i < 321; i++) {
        on[i] = i < 100;
        h.energy[i] = i < 100 ? -1.0f : 3.0f;  // every ON chip outside the data
    }
    // The 7s show that the zeros are stored by the call and not left over from the caller.
    double contrast = 7, excess = 7;
    kv_frame_consistency(&h, on, &contrast, &excess);
    EXPECT_EQ(contrast, 0.0);
    EXPECT_EQ(excess, 0.0);

    // Now the chips from 100 on are usable ON chips, but there is no OFF chip to compare them
    // with, so the OFF mean has no entries.
    std::memset(on, 1, sizeof on);  // no OFF chip at all
    contrast = excess = 7;
    kv_frame_consistency(&h, on, &contrast, &excess);
    EXPECT_EQ(contrast, 0.0);
    EXPECT_EQ(excess, 0.0);
}

TEST(FrameConsistency, ZeroNoiseDoesNotDivideByZero) {
    kv_hypothesis h = flat_hypothesis(3, 0.0);
    // Plain division by this noise would give infinity for the ON chips and NaN for the OFF chip,
    // whose energy is 0 as well.
    unsigned char on[3] = {1, 0, 1};
    h.energy[0] = 1e-30f;
    h.energy[1] = 0.0f;
    h.energy[2] = 1e-30f;
    double contrast = 0, excess = 0;
    kv_frame_consistency(&h, on, &contrast, &excess);
    EXPECT_TRUE(std::isfinite(contrast));
    EXPECT_TRUE(std::isfinite(excess));
}

// ---------------------------------------------------------------------------
// Cross-protocol conflicts

kv_spot spot(const char *call, int protocol, double dt, double df, double contrast) {
    // Fields not set here stay zero. The bounded print cuts a callsign that is too long for the
    // field instead of writing past it.
    kv_spot s{};
    std::snprintf(s.call, sizeof s.call, "%s", call);
    s.protocol = protocol;
    s.dt = dt;
    s.df = df;
    s.contrast = contrast;
    return s;
}

// Joins the callsigns with commas in list order, so one string comparison checks which spots
// survived and in what order.
std::string calls_of(const kv_spot *s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += (i ? "," : "") + std::string(s[i].call);
    return r;
}

TEST(Conflicts, WeakerOfTwoProtocolsAtOnePlaceIsDropped) {
    const int O = KV_PROTO_OPERA, S = KV_PROTO_KAVEL_S, L = KV_PROTO_KAVEL_L;
    struct Case {
        const char *what;
        // The chip length sets both limits. At 0.128 s half a bin is 3.906 Hz, so 3.9 Hz apart is
        // one place and 4.0 Hz is two; at 0.256 s it is 1.953 Hz and 2 Hz already separates. Frame
        // lengths scale with it too: 239 chips of 0.128 s last 30.592 s and 321 chips last 41.088
        // s. A KAVEL L start at 15.3 s overlaps the OPERA frame by 15.292 s, just under half of
        // it.
        double chip;
        std::vector<kv_spot> in;
        const char *kept;
        std::vector<int32_t> layer = {}; // none: every spot in one layer
    } cases[] = {
        {"stronger OPERA stays", 0.128, {spot("A", O, 10, 1500, 5), spot("B", S, 11, 1502, 4)}, "A"},
        {"stronger KAVEL S stays", 0.128, {spot("A", O, 10, 1500, 4), spot("B", S, 11, 1502, 5)}, "B"},
        {"equal contrast: the earlier stays", 0.128,
         {spot("A", O, 10, 1500, 4), spot("B", S, 10, 1500, 4)}, "A"},
        {"same protocol is no conflict", 0.128,
         {spot("A", S, 10, 1500, 4), spot("B", S, 10, 1500, 5)}, "A,B"},
        // One carrier: within half a natural bin, 0.5 / chip Hz; beyond it another signal.
        {"just inside half a bin", 0.128, {spot("A", O, 10, 1500, 5), spot("B", L, 10, 1503.9, 4)}, "A"},
        {"just beyond half a bin", 0.128, {spot("A", O, 10, 1500, 5), spot("B", L, 10, 1504.0, 4)}, "A,B"},
        {"a strong frame 20 Hz away is another signal", 0.128,
         {spot("A", O, 10, 1500, 9), spot("B", S, 10, 1520, 2)}, "A,B"},
        {"Op1 narrows the frequency test", 0.256,
         {spot("A", O, 10, 1500, 5), spot("B", L, 10, 1502, 4)}, "A,B"},
        // OPERA 30.592 s, KAVEL L 41.088 s: overlap must exceed 15.296 s.
        {"overlap below half the shorter frame", 0.128,
         {spot("A", O, 0, 1500, 5), spot("B", L, 15.3, 1500, 4)}, "A,B"},
        {"overlap above half the shorter frame", 0.128,
         {spot("A", O, 0, 1500, 5), spot("B", L, 15.2, 1500, 4)}, "A"},
        {"KAVEL L first, OPERA inside it", 0.128,
         {spot("A", L, 0, 1500, 3), spot("B", O, 20, 1500, 4)}, "B"},
        // A loses to B first and no longer removes C, which only conflicts with A.
        {"a flagged spot removes nothing more", 0.128,
         {spot("A", O, 0, 1500, 4), spot("B", S, 0, 1503, 5), spot("C", L, 0, 1497, 3)}, "B,C"},
        {"the survivor goes on to meet the next", 0.128,
         {spot("A", O, 0, 1500, 5), spot("B", S, 0, 1500, 3), spot("C", L, 0, 1500, 4)}, "A"},
        // Decoded with the other subtracted (a later round, a held-back frame): two signals.
        {"different layers are two signals", 0.128,
         {spot("A", O, 10, 1500, 5), spot("B", S, 11, 1502, 4)}, "A,B", {1, 2}},
        {"one layer still conflicts", 0.128,
         {spot("A", O, 10, 1500, 5), spot("B", S, 11, 1502, 4)}, "A", {2, 2}},
        {"a later layer meets only its own", 0.128,
         {spot("A", O, 0, 1500, 5), spot("B", S, 0, 1500, 3), spot("C", L, 0, 1500, 4)}, "A,C",
         {0, 0, 1}},
    };
    for (Case &c : cases) {
        // The call moves the surviving spots to the front of the array and returns their number,
        // so it works on a copy of the row. Entries beyond n are not looked at.
        std::vector<kv_spot> v = c.in;
        int n = kv_resolve_conflicts(v.data(), (int)v.size(), c.chip,
                                     c.layer.empty() ? nullptr : c.layer.data());
        EXPECT_EQ(calls_of(v.data(), n), c.kept) << c.what;
    }
}

TEST(Conflicts, EmptyAndSingleListsAreUnchanged) {
    kv_spot one = spot("A", 1, 0, 0, 0);
    EXPECT_EQ(kv_resolve_conflicts(&one, 1, 0.128), 1);
    EXPECT_EQ(kv_resolve_conflicts(&one, 0, 0.128), 0);
    // With a count of 0 the null array must not be read.
    EXPECT_EQ(kv_resolve_conflicts(nullptr, 0, 0.128), 0);
}

// ---------------------------------------------------------------------------
// Wideband hit array

TEST(WideHits, CapacityIsWhatTheScanCanReturn) {
    // The searched band is 2 x tol, but no more than the sample rate. The uncapped rows follow
    // band / 30, rounded down, plus 2: 3000 Hz gives 102, and a tol of 1e12 at 12000 samples/s
    // gives 400 + 2 = 402. The requested number caps this, and the result is never below 1, so an
    // array of that size always has an entry.
    EXPECT_EQ(kv_wide_hit_capacity(1200, 12000, 30, 40), 40);
    EXPECT_EQ(kv_wide_hit_capacity(1200, 12000, 30, 0), 1);
    EXPECT_EQ(kv_wide_hit_capacity(1200, 12000, 30, -5), 1);
    EXPECT_EQ(kv_wide_hit_capacity(50000, 100000, 30, 999999999), 3335);
    EXPECT_EQ(kv_wide_hit_capacity(1e12, 12000, 30, 999999999), 402);
    EXPECT_EQ(kv_wide_hit_capacity(1500, 12000, 30, 999999999), 102);
}

// ---------------------------------------------------------------------------
// Unusable parameters

TEST(EntryPoints, RefuseUnusableParameters) {
    std::vector<double> x(12000, 0.0), q(12000, 0.0);
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing. Each one spoils
        // a single field of the default parameters, so a refusal can be traced to that field.
        void (*change)(kv_params *);
        int rate, n;
    } cases[] = {
        {"rate 0", [](kv_params *) {}, 0, 12000},
        {"negative rate", [](kv_params *) {}, -8000, 12000},
        {"negative count", [](kv_params *) {}, 12000, -1},
        {"mode NaN", [](kv_params *p) { p->mode = NaN; }, 12000, 12000},
        {"mode 0", [](kv_params *p) { p->mode = 0; }, 12000, 12000},
        {"mode negative", [](kv_params *p) { p->mode = -0.5; }, 12000, 12000},
        {"freq infinite", [](kv_params *p) { p->freq = Inf; }, 12000, 12000},
        {"tol NaN", [](kv_params *p) { p->tol = NaN; }, 12000, 12000},
        {"tol negative", [](kv_params *p) { p->tol = -1; }, 12000, 12000},
        {"spread NaN", [](kv_params *p) { p->spread_hz = NaN; }, 12000, 12000},
        {"spread 1e12", [](kv_params *p) { p->spread_hz = 1e12; }, 12000, 12000},
        {"drift NaN", [](kv_params *p) { p->drift_max = NaN; }, 12000, 12000},
        {"start_min -inf", [](kv_params *p) { p->start_min = -Inf; }, 12000, 12000},
        {"start_max NaN", [](kv_params *p) { p->start_max = NaN; }, 12000, 12000},
        {"end_min NaN", [](kv_params *p) { p->end_min = NaN; }, 12000, 12000},
        {"end_max inf", [](kv_params *p) { p->end_max = Inf; }, 12000, 12000},
    };
    for (const Case &c : cases) {
        kv_params p;
        kv_params_default(&p);
        c.change(&p);
        kv_spot out[4];
        EXPECT_EQ(kv_decode_real(x.data(), c.n, c.rate, &p, out, 4), -1) << c.what;
        EXPECT_EQ(kv_decode_iq(x.data(), q.data(), c.n, c.rate, &p, out, 4), -1) << c.what;
        // The wideband call gets a half-width of 1200 Hz so that a narrow default is not the
        // reason for its refusal. In the rows that test tol itself the bad value has to stay.
        p.tol = std::isnan(p.tol) || p.tol < 0 ? p.tol : 1200.0;
        EXPECT_EQ(kv_decode_wide(x.data(), nullptr, c.n, c.rate, &p, 6.0, 40, out, 4), -1)
            << c.what;
    }
    // A narrowband search half-width whose baseband rate overflows an int.
    kv_params p;
    kv_params_default(&p);
    p.tol = 1e12;
    kv_spot out[4];
    EXPECT_EQ(kv_decode_real(x.data(), 12000, 12000, &p, out, 4), -1);
    EXPECT_EQ(kv_decode_iq(x.data(), q.data(), 12000, 12000, &p, out, 4), -1);
    // A band so wide that its baseband would run far faster than the recording
    // (gigabytes of zero bins) is refused; the widest band the rate allows is searched.
    p.tol = 1e7;
    // The rate for 1e7 Hz would be 125 x 2^18 = 32768000, which still fits an int. The refusal
    // here therefore depends on comparing the baseband with the recording's rate, not on the
    // overflow test above.
    EXPECT_EQ(kv_decode_real(x.data(), 12000, 12000, &p, out, 4), -1);
    EXPECT_EQ(kv_decode_iq(x.data(), q.data(), 12000, 12000, &p, out, 4), -1);
    p.tol = 2000;  // an 8000 Hz baseband for 12000 Hz audio
    // The input is silence, so only the absence of an error is checked, not a number of spots.
    EXPECT_GE(kv_decode_real(x.data(), 12000, 12000, &p, out, 4), 0);
    p.tol = 200;
    // A tol of 200 needs a baseband of 500 samples/s, five times the 100 samples/s of this
    // recording.
    EXPECT_EQ(kv_decode_real(x.data(), 12000, 100, &p, out, 4), -1);
    // Missing arrays.
    kv_params_default(&p);
    // The parameters are back at their defaults, so the null pointer is the only reason left for a
    // -1.
    EXPECT_EQ(kv_decode_real(nullptr, 12000, 12000, &p, out, 4), -1);
    EXPECT_EQ(kv_decode_iq(x.data(), nullptr, 12000, 12000, &p, out, 4), -1);
    EXPECT_EQ(kv_decode_real(x.data(), 12000, 12000, &p, nullptr, 4), -1);
    EXPECT_EQ(kv_decode_real(x.data(), 12000, 12000, nullptr, out, 4), -1);
}

// ---------------------------------------------------------------------------
// Decodes of generated recordings

constexpr int FS = KVT_FS;
// Prints the spots as one text, used in failure messages and to compare two result lists. Such a
// comparison sees only these fields and only the printed digits, for example a start time to the
// millisecond.
std::string describe(const kv_spot *s, int n) {
    std::string r;
    char line[160];
    for (int i = 0; i < n; i++) {
        std::snprintf(line, sizeof line, "[%d %s %s dt=%.3f df=%.2f snr=%.1f deep=%d] ", s[i].protocol,
                      s[i].call, s[i].locator, s[i].dt, s[i].df, s[i].snr, s[i].deep);
        r += line;
    }
    return r;
}

// Both callsign and protocol must match. The result points into the caller's array, so it is valid
// only until that array is filled again; it is null when nothing matches or n is 0.
const kv_spot *find_call(const kv_spot *s, int n, const char *call, int proto) {
    for (int i = 0; i < n; i++)
        if (std::strcmp(s[i].call, call) == 0 && s[i].protocol == proto) return &s[i];
    return nullptr;
}

// OPERA, KAVEL S and KAVEL L frames overlapping in time at three frequencies.
const std::vector<kvt_beacon> &three_beacons() {
    // Built once and shared. The last frame to end is the KAVEL L one, at 3 + 41.088 = 44.088 s,
    // so all three are complete in the 45 s recording, and they overlap from 9 s on.
    static const std::vector<kvt_beacon> b = {
        {KV_PROTO_OPERA, "K1ABC", nullptr, 6.0, 1420.0, -12.0},
        {KV_PROTO_KAVEL_S, "G4XYZ", nullptr, 9.0, 1500.0, -12.0},
        {KV_PROTO_KAVEL_L, "DL2QRP", "JO62QM", 3.0, 1580.0, -12.0},
    };
    return b;
}
const std::vector<double> &three_recording() {
    // The recording is generated on first use and then reused by several tests. They must leave it
    // unchanged, which the const reference enforces.
    static const std::vector<double> x = kvt_recording(45.0, three_beacons(), 11);
    return x;
}

// Parameters for tests that look at one aspect of a decode: the generated frames are
// the strongest candidates, so a few tried candidates per pass suffice.
kv_params few_candidates() {
    kv_params p;
    kv_params_default(&p);
    p.max_candidates = 15;
    return p;
}

TEST(Decode, ThreeProtocolsAtOnceAtTheirPlaces) {
    const std::vector<double> &x = three_recording();
    kv_params p;
    kv_params_default(&p);
    kv_spot out[16];
    int n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    // A refused call returns -1, so the failure message limits the count to 0 or more before
    // listing spots.
    ASSERT_EQ(n, 3) << describe(out, std::max(n, 0));
    for (const kvt_beacon &b : three_beacons()) {
        const kv_spot *s = find_call(out, n, b.call, b.proto);
        ASSERT_NE(s, nullptr) << b.call << ": " << describe(out, n);
        // The allowed time error of 0.032 s is a quarter of a 0.128 s chip.
        EXPECT_NEAR(s->dt, b.start, 0.032) << b.call;
        EXPECT_NEAR(s->df, b.freq, 0.5) << b.call;
        EXPECT_NEAR(s->snr, b.snr_db, 1.5) << b.call;
        EXPECT_STREQ(s->locator, b.loc ? b.loc : "") << b.call;
        EXPECT_EQ(s->deep, 0);
        EXPECT_GT(s->contrast, 0.0);
    }
    // Spots come back ordered by start time, not by protocol or strength.
    for (int i = 1; i < n; i++) EXPECT_LE(out[i - 1].dt, out[i].dt);
}

TEST(Decode, ProtocolSetSelectsThePasses) {
    const std::vector<double> &x = three_recording();
    struct Case {
        // The value is a set of bits: 1 selects OPERA, 2 KAVEL S and 4 KAVEL L, so 6 selects both
        // KAVEL types.
        int protocols;
        const char *calls;
    } cases[] = {{1, "K1ABC"}, {4, "DL2QRP"}, {6, "DL2QRP,G4XYZ"}};
    for (const Case &c : cases) {
        kv_params p = few_candidates();
        p.protocols = c.protocols;
        kv_spot out[16];
        int n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
        ASSERT_GE(n, 0);
        std::vector<std::string> got;
        for (int i = 0; i < n; i++) got.push_back(out[i].call);
        // Sorting makes the comparison independent of the order in which the spots were returned.
        std::sort(got.begin(), got.end());
        std::string joined;
        for (auto &g : got) joined += (joined.empty() ? "" : ",") + g;
        EXPECT_EQ(joined, c.calls) << "protocols " << c.protocols;
    }
}

TEST(Decode, CapacityAndCandidateLimits) {
    const std::vector<double> &x = three_recording();
    kv_params p;
    kv_params_default(&p);
    kv_spot out[16];
    // A marker for the call with room for no spots: that is a valid request with the answer 0, not
    // an error, and it must not touch the array.
    out[0].dt = 12345.0;
    EXPECT_EQ(kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 0), 0);
    EXPECT_EQ(out[0].dt, 12345.0);  // nothing written
    // The recording holds three frames, yet the count returned is that of the spots stored, not of
    // the frames present.
    EXPECT_EQ(kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 1), 1);

    p.max_candidates = 0;  // no candidate may be tried
    EXPECT_EQ(kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16), 0);
}

TEST(Decode, HugeListDepthDecodesAsTheLargestList) {
    const std::vector<double> &x = three_recording();
    kv_params p = few_candidates();
    p.protocols = KV_PROTO_OPERA;
    // 285 is the largest depth that has an effect. A far larger request has to be held to it and
    // give the same spots, rather than fail or grow the work and memory.
    p.list_depth = 285;
    kv_spot a[16], b[16];
    int na = kv_decode_real(x.data(), (int)x.size(), FS, &p, a, 16);
    p.list_depth = 99999999;
    int nb = kv_decode_real(x.data(), (int)x.size(), FS, &p, b, 16);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(describe(a, na), describe(b, nb));
}

TEST(Decode, KnownOnlyKeepsListedCallsOfEveryProtocol) {
    const std::vector<double> &x = three_recording();
    kvc_known k[1];
    ASSERT_EQ(kvc_known_init("G4XYZ", &k[0]), 0);
    kv_params p = few_candidates();
    // The parameters only point to the list, so k has to live until the decode returns.
    p.known = k;
    p.known_count = 1;
    p.known_only = 1;
    p.deep = 0;
    kv_spot out[16];
    int n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    ASSERT_EQ(n, 1) << describe(out, std::max(n, 0));
    // G4XYZ is sent as KAVEL S, so the restriction has to hold in the KAVEL passes as well as for
    // OPERA, whose K1ABC must disappear.
    EXPECT_STREQ(out[0].call, "G4XYZ");
    EXPECT_EQ(out[0].protocol, KV_PROTO_KAVEL_S);
}

TEST(Decode, EndWindowUsesEachFrameTypesDuration) {
    // A 45 s block and -e 42:45: KAVEL S must start in [11.408, 14.408] s, KAVEL L in
    // [0.912, 3.912] s, OPERA like KAVEL S.
    std::vector<kvt_beacon> bs = {
        {KV_PROTO_KAVEL_S, "G4XYZ", nullptr, 12.5, 1400.0, -12.0},  // ends 43.09: kept
        {KV_PROTO_KAVEL_S, "F5ABC", nullptr, 2.0, 1480.0, -12.0},   // ends 32.59: outside
        {KV_PROTO_KAVEL_L, "DL2QRP", "JO62", 2.5, 1560.0, -12.0},   // ends 43.59: kept
    };
    std::vector<double> x = kvt_recording(45.0, bs, 5);
    kv_params p = few_candidates();
    // One end window becomes a different start range for each frame length. The KAVEL L frame at
    // 2.5 s lies far outside the KAVEL S range, so it would be lost if a single duration were used
    // for both types.
    p.end_min = 42;
    p.end_max = 45;
    kv_spot out[16];
    int n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    ASSERT_EQ(n, 2) << describe(out, std::max(n, 0));
    EXPECT_NE(find_call(out, n, "G4XYZ", KV_PROTO_KAVEL_S), nullptr);
    EXPECT_NE(find_call(out, n, "DL2QRP", KV_PROTO_KAVEL_L), nullptr);
    // Without the window the early KAVEL S frame is found too.
    p = few_candidates();
    // Fresh parameters drop the window. The third spot shows that F5ABC was left out because of
    // its end time and not because it was too weak to decode.
    n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    EXPECT_EQ(n, 3) << describe(out, std::max(n, 0));
}

TEST(Decode, SameCallInBothKavelTypesIsOneSpot) {
    std::vector<kvt_beacon> bs = {
        {KV_PROTO_KAVEL_S, "G4XYZ", nullptr, 4.0, 1440.0, -12.0},
        {KV_PROTO_KAVEL_L, "G4XYZ", "IO91", 8.0, 1560.0, -12.0},
    };
    std::vector<double> x = kvt_recording(50.0, bs, 7);
    kv_params p = few_candidates();
    p.diagnostics = 1;
    kv_spot out[16];
    // The capture has to start before the decode and be read after it, because the evidence for
    // the second frame appears only in the diagnostic text.
    testing::internal::CaptureStderr();
    int n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    std::string diag = testing::internal::GetCapturedStderr();
    // The frames are 120 Hz apart, so the rule for two protocols at one place does not apply; the
    // repeated callsign alone removes one. The KAVEL S spot remains, although the KAVEL L frame
    // also carries a locator.
    ASSERT_EQ(n, 1) << describe(out, std::max(n, 0));
    EXPECT_EQ(out[0].protocol, KV_PROTO_KAVEL_S);
    // These lines show that the KAVEL L frame was decoded, locator included, and then dropped as a
    // duplicate. Without them a frame that was simply missed would pass the test too.
    EXPECT_NE(diag.find("KAVEL-L candidate"), std::string::npos);
    EXPECT_NE(diag.find("G4XYZ IO91 ("), std::string::npos) << diag;
    EXPECT_NE(diag.find(" [duplicate]\n"), std::string::npos) << diag;
}

TEST(Decode, DiagnosticLinesDescribeTheBaseband) {
    const std::vector<double> &x = three_recording();
    kv_params p = few_candidates();
    p.diagnostics = 1;
    kv_spot out[16];
    testing::internal::CaptureStderr();
    int n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    std::string diag = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 3);
    // The baseband's line comes first, after the noise blanker's when it blanked something.
    const size_t at = diag.find("Baseband: 500 Hz around 1500.00 Hz, chip 0.128 s = 64 samples, bins 1.953 Hz, ");
    // The numbers belong together: 0.128 s at 500 samples/s is 64 samples, and bins of 1.953 Hz
    // are a quarter of the 7.8125 Hz that 1 / 0.128 s gives.
    ASSERT_NE(at, std::string::npos) << diag.substr(0, 200);
    EXPECT_TRUE(at == 0 || diag.rfind("Noise blanker: ", 0) == 0) << diag.substr(0, 200);
    // When a line precedes the baseband line, the first newline of the whole output must stand
    // directly before it, so at most one line can come first.
    EXPECT_EQ(diag.find('\n'), at == 0 ? diag.find('\n') : at - 1) << diag.substr(0, 200);
    for (const char *word : {"\nClassic score map: median ", "\nKAVEL-S score map: median ",
                             "\nKAVEL-L score map: median ", " : K1ABC (rank ",
                             "KAVEL-S candidate ", " : G4XYZ  (", " : DL2QRP JO62QM ("})
        EXPECT_NE(diag.find(word), std::string::npos) << word;
    EXPECT_EQ(diag.find("Spread mode"), std::string::npos);

    // The default parameters print no spread line, as checked above, so its appearance now comes
    // from the 10 Hz set here. One candidate is enough, since the line does not depend on a
    // decode.
    p.spread_hz = 10.0;
    p.protocols = KV_PROTO_OPERA;
    p.max_candidates = 1;
    testing::internal::CaptureStderr();
    kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    diag = testing::internal::GetCapturedStderr();
    EXPECT_NE(diag.find("\nSpread mode: energy summed over "), std::string::npos);
}

TEST(Decode, OffChipTestRefusesAFrameOverAnotherSignal) {
    // A carrier keyed at random at the frame's frequency fills its OFF chips (a steady
    // one would be found and removed as a carrier).
    std::vector<kvt_beacon> bs = {{KV_PROTO_OPERA, "K1ABC", nullptr, 6.0, 1500.0, -8.0}};
    std::vector<double> x = kvt_recording(45.0, bs, 3);
    // Amplitude of a tone whose power, amp^2 / 2, is 9 dB below the noise in 2500 Hz, for noise of
    // variance 1 spread evenly up to FS / 2.
    const double amp = std::sqrt(2.0 * std::pow(10.0, -9.0 / 10.0) * 2500.0 / (FS / 2.0));
    kvt_capture other;
    // The carrier is made in an empty capture of the same length and then added sample by sample,
    // because the recording is a plain vector while kvt_add_carrier works on a capture.
    other.rate = FS;
    other.x.assign(x.size(), 0.0);
    kvt_add_carrier(other, 1500.0, amp, 0.128 * 3, 17);
    for (size_t s = 0; s < x.size(); s++) x[s] += other.x[s];
    kv_params p = few_candidates();
    p.protocols = KV_PROTO_OPERA;
    kv_spot out[16];
    int n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    // Only the absence of K1ABC is asked for; other spots would not fail the test.
    EXPECT_EQ(find_call(out, std::max(n, 0), "K1ABC", 1), nullptr) << describe(out, std::max(n, 0));
    p.off_limit = 0;  // test disabled
    n = kv_decode_real(x.data(), (int)x.size(), FS, &p, out, 16);
    const kv_spot *s = find_call(out, std::max(n, 0), "K1ABC", 1);
    ASSERT_NE(s, nullptr) << describe(out, std::max(n, 0));
    // With the test disabled the same frame decodes, and its excess lies above 0.6 + 0.05 x
    // contrast. This ties the earlier refusal to the energy in the OFF chips and not to a failed
    // decode.
    EXPECT_GT(s->off_excess, 0.6 + 0.05 * s->contrast);
}

TEST(Decode, WideScanWordsAndTiles) {
    std::vector<kvt_beacon> bs = {
        {KV_PROTO_OPERA, "K1ABC", nullptr, 4.0, 700.0, -12.0},
        {KV_PROTO_KAVEL_S, "G4XYZ", nullptr, 9.0, 2300.0, -12.0},
    };
    std::vector<double> x = kvt_recording(45.0, bs, 9);
    kv_params p = few_candidates();
    // The band reaches from 300 to 2700 Hz around 1500 Hz, so it contains both frames, each 800 Hz
    // from the centre and far outside a narrowband search.
    p.tol = 1200;
    p.diagnostics = 1;
    kv_spot out[16];
    testing::internal::CaptureStderr();
    // A null second array marks the recording as real samples. The scan keeps frequencies above
    // 6.0 sigma, at most 40 of them, and each one found is then decoded in a tile of its own.
    int n = kv_decode_wide(x.data(), nullptr, (int)x.size(), FS, &p, 6.0, 40, out, 16);
    std::string diag = testing::internal::GetCapturedStderr();
    ASSERT_EQ(n, 2) << describe(out, std::max(n, 0)) << diag.substr(0, 400);
    EXPECT_NE(find_call(out, n, "K1ABC", 1), nullptr);
    EXPECT_NE(find_call(out, n, "G4XYZ", 2), nullptr);
    EXPECT_NE(diag.find("Scan: 2 frequencies above 6.0 sigma\n"), std::string::npos);
    EXPECT_NE(diag.find("--- tile 1/2: "), std::string::npos);
    // Every tile searches +-20 Hz at 250 samples/s.
    EXPECT_NE(diag.find("Baseband: 250 Hz around "), std::string::npos);

    // One frequency: the singular word; a full result list stops the tiles.
    testing::internal::CaptureStderr();
    // The limit on scan frequencies is now 1, so only one tile is decoded and one of the two
    // frames is found, although the result array has room for 16.
    n = kv_decode_wide(x.data(), nullptr, (int)x.size(), FS, &p, 6.0, 1, out, 16);
    diag = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 1);
    EXPECT_NE(diag.find("Scan: 1 frequency above 6.0 sigma\n"), std::string::npos);
    p.diagnostics = 0;
    // Here the scan may find both frequencies, but the result array has room for a single spot, so
    // the count stops at 1.
    EXPECT_EQ(kv_decode_wide(x.data(), nullptr, (int)x.size(), FS, &p, 6.0, 40, out, 1), 1);
    // An absurd number of scan frequencies is held to what the band can yield.
    EXPECT_EQ(kv_decode_wide(x.data(), nullptr, (int)x.size(), FS, &p, 6.0, 999999999, out, 16), 2);
}

}  // namespace
