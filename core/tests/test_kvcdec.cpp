// OPERA soft list decoder: the CRC-twin table derived from the CRC itself, list
// order and costs, recovery of encoded frames from clean and noisy soft values,
// the twin margin and the callsign plausibility rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/kvcdec.h"
#include "core/kvcenc.h"
#include "core/tests/walsh_symbols.h"

namespace {

// ---- CRC-twin table -------------------------------------------------------------

using vec51 = uint64_t;  // bit i of the frame vector at bit (50 - i)

unsigned bit_of(vec51 v, int i) { return (unsigned)(v >> (50 - i)) & 1u; }

// Plain CRC register (no 27/43 replacement) over the "0"/"1" text of bits lo..hi-1.
unsigned plain_crc(vec51 v, int lo, int hi) {
    unsigned char text[64];
    for (int i = lo; i < hi; i++) text[i - lo] = bit_of(v, i) ? '1' : '0';
    return kvc_crc16(text, (unsigned)(hi - lo));
}

// Frame vector of payload n with the plain register: 0000, n, CRC A, B outputs 13..15.
vec51 plain_vector(uint32_t n) {
    vec51 v = (vec51)(n & 0x0FFFFFFFu) << (50 - 31);
    unsigned a = plain_crc(v, 4, 32);
    unsigned a16 = (a & 0xFF) << 8 | (a >> 8);  // output bits: low byte first, MSB first
    v |= (vec51)a16 << (50 - 47);
    unsigned b = plain_crc(v, 4, 48);
    unsigned b16 = (b & 0xFF) << 8 | (b >> 8);
    v |= (vec51)(b16 & 7u);
    return v;
}

// True when a CRC byte of the plain vector is zero, where the frame carries 27 or 43.
bool has_zero_crc_byte(uint32_t n) {
    const vec51 v = plain_vector(n);
    const unsigned a = plain_crc(v, 4, 32), b = plain_crc(v, 4, 48);
    return (a & 0xFF) == 0 || (a >> 8) == 0 || (b >> 8) == 0;
}

uint32_t payload_of(vec51 v) { return (uint32_t)(v >> (50 - 31)) & 0x0FFFFFFFu; }

// Zero exactly when v is a valid vector under the plain register.
vec51 syndrome(vec51 v) { return v ^ plain_vector(payload_of(v)); }

// The 51-bit XOR of a pattern: value x of group g lands on bits 3g..3g+2, MSB first.
vec51 pattern_bits(const kvc_twin &t) {
    vec51 d = 0;
    for (int j = 0; j < t.count; j++)
        d |= (vec51)(t.value[j] & 7u) << (50 - (3 * t.group[j] + 2));
    return d;
}

using pattern = std::vector<std::pair<int, int>>;

pattern as_pattern(const kvc_twin &t) {
    pattern p;
    for (int j = 0; j < t.count && j < 4; j++) p.push_back({t.group[j], t.value[j]});
    return p;
}

// Every pattern over 1..4 of groups 1-16 that carries valid vectors to valid
// vectors. The syndrome is linear in the pattern (checked below), so a pattern
// is a twin exactly when the XOR of its per-group syndromes is zero.
std::set<pattern> find_twin_patterns() {
    const vec51 v0 = plain_vector(0);
    vec51 syn[17][8] = {};
    for (int g = 1; g < 17; g++)
        for (int x = 1; x < 8; x++) {
            kvc_twin t{1, {(uint8_t)g, 0, 0, 0}, {(uint8_t)x, 0, 0, 0}};
            syn[g][x] = syndrome(v0 ^ pattern_bits(t));
        }
    std::set<pattern> out;
    int gs[4], xs[4];
    // Depth-first over ascending group lists and non-zero values.
    auto rec = [&](auto &&self, int depth, int from, vec51 acc) -> void {
        if (depth > 0 && acc == 0) {
            pattern p;
            for (int j = 0; j < depth; j++) p.push_back({gs[j], xs[j]});
            out.insert(p);
        }
        if (depth == 4) return;
        for (int g = from; g < 17; g++)
            for (int x = 1; x < 8; x++) {
                gs[depth] = g;
                xs[depth] = x;
                self(self, depth + 1, g + 1, acc ^ syn[g][x]);
            }
    };
    rec(rec, 0, 1, 0);
    return out;
}

const std::set<pattern> &all_twin_patterns() {
    static const std::set<pattern> patterns = find_twin_patterns();
    return patterns;
}

// Order of the table: count, then group list, then values from the last group back.
auto sort_key(const kvc_twin &t) {
    std::vector<int> g(t.group, t.group + t.count), v;
    for (int j = t.count - 1; j >= 0; j--) v.push_back(t.value[j]);
    return std::make_tuple((int)t.count, g, v);
}

// Everything that is wrong with a twin table; empty for a correct one.
std::vector<std::string> twin_table_faults(const kvc_twin *tab, int n) {
    std::vector<std::string> faults;
    auto row_name = [](int i) { return "row " + std::to_string(i + 1); };
    if (n != 153) faults.push_back("table size " + std::to_string(n));
    const vec51 v0 = plain_vector(0);
    std::set<pattern> rows;
    for (int i = 0; i < n; i++) {
        const kvc_twin &t = tab[i];
        if (t.count < 2 || t.count > 4) {
            faults.push_back(row_name(i) + ": count");
            continue;
        }
        for (int j = 0; j < t.count; j++) {
            if (t.group[j] < 1 || t.group[j] > 16) faults.push_back(row_name(i) + ": group");
            if (t.value[j] < 1 || t.value[j] > 7) faults.push_back(row_name(i) + ": value");
            if (j > 0 && t.group[j] <= t.group[j - 1]) faults.push_back(row_name(i) + ": order");
        }
        if (t.group[0] == 1 && (t.value[0] & 4)) faults.push_back(row_name(i) + ": group 1 bit");
        if (i > 0 && !(sort_key(tab[i - 1]) < sort_key(t)))
            faults.push_back(row_name(i) + ": sort");
        const bool twin = syndrome(v0 ^ pattern_bits(t)) == 0;
        if (i == 133 || i == 148) {
            // The two extra rows: the pattern of the row two (one) above with the
            // group-16 value 5 turned into 6; neither keeps the CRC valid.
            const kvc_twin &ref = tab[i == 133 ? 131 : 147];
            kvc_twin want = ref;
            want.value[3] = 6;
            if (twin || ref.count != 4 || ref.group[3] != 16 || ref.value[3] != 5 ||
                as_pattern(want) != as_pattern(t))
                faults.push_back(row_name(i) + ": extra row changed");
            continue;
        }
        if (!twin) faults.push_back(row_name(i) + ": not a CRC twin");
        if (!rows.insert(as_pattern(t)).second) faults.push_back(row_name(i) + ": duplicate");
    }
    if (rows != all_twin_patterns()) faults.push_back("rows differ from the twin patterns");
    return faults;
}

TEST(TwinTable, PlainCrcIsAffineInTheVector) {
    std::mt19937_64 rng(3);
    const vec51 mask = ((vec51)1 << 51) - 1;
    const vec51 v0 = plain_vector(0);
    ASSERT_EQ(syndrome(v0), 0u);
    for (int t = 0; t < 2000; t++) {
        const vec51 a = rng() & mask, b = rng() & mask;
        // Linear in the change: syndrome(v0 ^ a ^ b) = syndrome(v0 ^ a) ^ syndrome(v0 ^ b).
        ASSERT_EQ(syndrome(v0 ^ a ^ b), syndrome(v0 ^ a) ^ syndrome(v0 ^ b)) << "seed 3, " << t;
        // The same for every valid vector, so v0 stands for all of them.
        const vec51 v = plain_vector((uint32_t)(rng() % 262177560u));
        ASSERT_EQ(syndrome(v ^ a), syndrome(v0 ^ a)) << "seed 3, " << t;
    }
}

TEST(TwinTable, RowsAreExactlyTheCrcTwins) {
    const std::vector<std::string> faults = twin_table_faults(KVC_TWINS, 153);
    for (const std::string &f : faults) ADD_FAILURE() << f;
    const std::set<pattern> twins = all_twin_patterns();
    EXPECT_EQ(twins.size(), 151u);
    for (const pattern &p : twins) EXPECT_GE(p.size(), 2u) << "a single-group twin exists";
}

// The checker notices a single wrong digit anywhere in the table.
TEST(TwinTable, CheckerCatchesOneWrongDigit) {
    std::mt19937 rng(17);
    for (int t = 0; t < 40; t++) {
        kvc_twin copy[153];
        std::memcpy(copy, KVC_TWINS, sizeof copy);
        int row = (int)(rng() % 153), j = (int)(rng() % copy[row].count);
        if (rng() & 1)
            copy[row].value[j] = (uint8_t)(1 + (copy[row].value[j] + rng() % 6) % 7);
        else
            copy[row].group[j] = (uint8_t)(1 + (copy[row].group[j] + rng() % 15) % 16);
        EXPECT_FALSE(twin_table_faults(copy, 153).empty()) << "seed 17, row " << row + 1;
    }
}

// The real vector check agrees with the plain derivation on ordinary frames: a twin
// of a sent frame passes it whenever no CRC byte of either frame is zero.
TEST(TwinTable, TwinsOfEncodedFramesPassTheFrameCheck) {
    std::mt19937 rng(23);
    int checked = 0;
    for (int t = 0; t < 60; t++) {
        const uint32_t n = rng() % 262177560u;
        unsigned char v[51];
        kvc_build_vector(n, v);
        kvc_frame f{};
        for (int g = 0; g < 17; g++)
            f.symbol[g] = (uint8_t)(4 * (v[3 * g] ^ KVC_PSEUDO[3 * g]) +
                                    2 * (v[3 * g + 1] ^ KVC_PSEUDO[3 * g + 1]) +
                                    (v[3 * g + 2] ^ KVC_PSEUDO[3 * g + 2]));
        char call[7];
        uint32_t value = 0;
        const bool sent_ok = kvc_check_frame(&f, call, &value) == 0;
        if (sent_ok) {
            EXPECT_EQ(value, n);
        }
        for (int r = 0; r < 153; r++) {
            if (r == 133 || r == 148) continue;
            kvc_frame twin = f;
            for (int j = 0; j < KVC_TWINS[r].count; j++)
                twin.symbol[KVC_TWINS[r].group[j]] ^= KVC_TWINS[r].value[j];
            unsigned char tv[51];
            for (int g = 0; g < 17; g++)
                for (int b = 0; b < 3; b++)
                    tv[3 * g + b] = (unsigned char)(((twin.symbol[g] >> (2 - b)) & 1u) ^
                                                    KVC_PSEUDO[3 * g + b]);
            uint32_t tn = 0;
            for (int i = 0; i < 28; i++) tn = tn << 1 | tv[4 + i];
            if (has_zero_crc_byte(tn) || has_zero_crc_byte(n)) continue;
            uint32_t got;
            EXPECT_EQ(kvc_check_vector(tv, &got), 0) << "value " << n << " row " << r + 1;
            checked++;
        }
    }
    EXPECT_GT(checked, 8000);
}

// ---- list decoder ---------------------------------------------------------------

// +1 where the pair is (0, 1), -1 where it is (1, 0), plus Gaussian noise.
void soft_of(const unsigned char chips[239], double sigma, std::mt19937 &rng, float soft[119]) {
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int i = 0; i < 119; i++)
        soft[i] = (float)((chips[2 * i + 2] ? 1.0 : -1.0) + (sigma > 0 ? sigma * noise(rng) : 0.0));
}

double corr(const float soft[119], int g, int w) {
    double m = 0;
    for (int r = 0; r < 7; r++) m += KVC_WALSH[w][r] ? soft[g + 17 * r] : -soft[g + 17 * r];
    return m;
}

// Random soft values, half of the trials on a coarse grid so that costs tie.
TEST(ListDecoder, OrderCostsAndAllowedWords) {
    std::mt19937 rng(29);
    std::normal_distribution<float> nd(0.f, 1.f);
    for (int t = 0; t < 100; t++) {
        float soft[119];
        for (float &s : soft) s = t % 2 ? std::round(nd(rng) * 2.f) : nd(rng);
        kvc_frame list[300];
        const int n = kvc_list_frames(soft, 300, list);
        ASSERT_GT(n, 109);
        ASSERT_LE(n, 285);
        EXPECT_EQ(list[0].cost, 0.0);
        EXPECT_DOUBLE_EQ(list[0].metric, kvc_frame_metric(soft));
        std::set<std::vector<uint8_t>> seen;
        for (int i = 0; i < n; i++) {
            const kvc_frame &f = list[i];
            ASSERT_EQ(f.symbol[0], 7);
            ASSERT_LE(f.symbol[1], 3);
            if (i > 0) {
                ASSERT_GE(f.cost, list[i - 1].cost) << "seed 29, trial " << t;
            }
            // The cost is the loss of the changed groups against the best frame: a
            // change that touched one group twice would not add up.
            int changed = 0;
            double loss = 0;
            for (int g = 0; g < 17; g++) {
                ASSERT_LE(f.symbol[g], 7);
                if (f.symbol[g] == list[0].symbol[g]) continue;
                changed++;
                loss += corr(soft, g, list[0].symbol[g]) - corr(soft, g, f.symbol[g]);
            }
            ASSERT_LE(changed, 3);
            ASSERT_NEAR(f.cost, loss, 1e-9);
            ASSERT_NEAR(f.metric, list[0].metric - f.cost, 1e-9);
            ASSERT_TRUE(seen.insert(std::vector<uint8_t>(f.symbol, f.symbol + 17)).second);
        }
        // A shorter list is the head of the long one, ties included.
        for (int depth : {1, 7, 32, 100}) {
            kvc_frame head[100];
            ASSERT_EQ(kvc_list_frames(soft, depth, head), depth);
            for (int i = 0; i < depth; i++) {
                ASSERT_EQ(head[i].cost, list[i].cost);
                ASSERT_EQ(0, std::memcmp(head[i].symbol, list[i].symbol, 17)) << depth << " " << i;
            }
        }
    }
}

TEST(ListDecoder, EdgeInputs) {
    float soft[119] = {};
    kvc_frame list[300];
    EXPECT_EQ(kvc_list_frames(soft, 0, list), 0);
    EXPECT_EQ(kvc_list_frames(soft, -5, list), 0);
    EXPECT_EQ(kvc_list_frames(nullptr, 5, list), 0);
    EXPECT_EQ(kvc_list_frames(soft, 5, nullptr), 0);
    // All-zero input: best words 7, 0, 0, ... and every cost 0.
    const int n = kvc_list_frames(soft, 300, list);
    EXPECT_GT(n, 0);
    EXPECT_EQ(list[0].symbol[0], 7);
    for (int g = 1; g < 17; g++) EXPECT_EQ(list[0].symbol[g], 0);
    for (int i = 0; i < n; i++) EXPECT_EQ(list[i].cost, 0.0);
    EXPECT_EQ(kvc_frame_metric(soft), 0.0);
    // Every entry ties: a short list is still the head of the whole one.
    kvc_frame head[32];
    ASSERT_EQ(kvc_list_frames(soft, 32, head), 32);
    for (int i = 0; i < 32; i++) EXPECT_EQ(0, std::memcmp(head[i].symbol, list[i].symbol, 17));
    // Non-finite values count as zero.
    soft[3] = NAN;
    soft[40] = INFINITY;
    EXPECT_EQ(kvc_frame_metric(soft), 0.0);
    EXPECT_EQ(kvc_list_frames(soft, 300, list), n);
}

TEST(ListDecoder, CleanFrameIsListedFirstAndChecks) {
    const char *calls[] = {"K1ABC", "PA3FWM", "9A1AA", "A0", "2E0XYZ", "W1AW", "VK2ABC"};
    std::mt19937 rng(1);
    for (const char *c : calls) {
        unsigned char chips[239];
        char field[7];
        ASSERT_EQ(kvc_encode(c, chips, field), 0);
        float soft[119];
        soft_of(chips, 0.0, rng, soft);
        kvc_frame list[32];
        ASSERT_EQ(kvc_list_frames(soft, 32, list), 32);
        EXPECT_EQ(std::vector<uint8_t>(list[0].symbol, list[0].symbol + 17), sent_symbols(chips));
        EXPECT_EQ(list[0].metric, 119.0);
        char call[7];
        uint32_t value = 0, want = 0;
        ASSERT_EQ(kvc_check_frame(&list[0], call, &value), 0) << c;
        EXPECT_STREQ(call, field);
        ASSERT_EQ(kv_pack_call(field, &want), 0);
        EXPECT_EQ(value, want);
        // No other listed frame is a valid one: those differ in one to three words.
        for (int i = 1; i < 32; i++) EXPECT_NE(kvc_check_frame(&list[i], call, &value), 0);
    }
}

TEST(ListDecoder, FrameCheckRejects) {
    unsigned char chips[239];
    ASSERT_EQ(kvc_encode("K1ABC", chips, nullptr), 0);
    kvc_frame f{};
    std::vector<uint8_t> s = sent_symbols(chips);
    std::copy(s.begin(), s.end(), f.symbol);
    char call[7];
    uint32_t value;
    ASSERT_EQ(kvc_check_frame(&f, call, &value), 0);
    kvc_frame bad = f;
    bad.symbol[5] ^= 2;  // one word changed: the CRC no longer holds
    EXPECT_EQ(kvc_check_frame(&bad, call, &value), -1);
    bad = f;
    bad.symbol[4] |= 8;  // not a 3-bit word
    EXPECT_EQ(kvc_check_frame(&bad, call, &value), -1);
    EXPECT_EQ(kvc_check_frame(nullptr, call, &value), -1);
    EXPECT_EQ(kvc_check_frame(&f, nullptr, &value), -1);
    // CRC-valid vectors whose value is no callsign: above the largest value, or a
    // suffix letter after a blank (the field is still written).
    uint32_t blank_first = 0;
    ASSERT_EQ(kv_pack_call(" K1 A ", &blank_first), 0);
    const struct {
        uint32_t n;
        const char *field;
    } cases[] = {{262177560u, nullptr}, {(1u << 28) - 1, nullptr}, {blank_first, " K1 A "}};
    for (const auto &c : cases) {
        unsigned char v[51];
        kvc_build_vector(c.n, v);
        kvc_frame g{};
        for (int k = 0; k < 17; k++)
            g.symbol[k] = (uint8_t)(4 * (v[3 * k] ^ KVC_PSEUDO[3 * k]) +
                                    2 * (v[3 * k + 1] ^ KVC_PSEUDO[3 * k + 1]) +
                                    (v[3 * k + 2] ^ KVC_PSEUDO[3 * k + 2]));
        std::strcpy(call, "zzzzzz");
        value = 0;
        EXPECT_EQ(kvc_check_frame(&g, call, &value), -1) << c.n;
        EXPECT_EQ(value, c.n);
        EXPECT_STREQ(call, c.field ? c.field : "zzzzzz");
    }
}

// Noisy soft values: the list of 32 holds the sent frame far more often than the
// first entry is the sent frame. Loose bounds only; the figures come from the
// frame-error benchmark.
TEST(ListDecoder, ListOf32BeatsTheFirstFrameInNoise) {
    const double sigmas[] = {0.6, 1.0, 1.3};
    const char *calls[] = {"K1ABC", "DL1ABC", "G4A", "JA1XYZ", "VK2ABC"};
    for (double sigma : sigmas) {
        std::mt19937 rng(1000 + (unsigned)(sigma * 10));
        int first_ok = 0, list_ok = 0;
        const int trials = 300;
        for (int t = 0; t < trials; t++) {
            unsigned char chips[239];
            ASSERT_EQ(kvc_encode(calls[t % 5], chips, nullptr), 0);
            const std::vector<uint8_t> sent = sent_symbols(chips);
            float soft[119];
            soft_of(chips, sigma, rng, soft);
            kvc_frame list[32];
            const int n = kvc_list_frames(soft, 32, list);
            for (int i = 0; i < n; i++)
                if (std::equal(sent.begin(), sent.end(), list[i].symbol)) {
                    first_ok += i == 0;
                    list_ok++;
                    break;
                }
        }
        SCOPED_TRACE("sigma " + std::to_string(sigma) + " seed " +
                     std::to_string(1000 + (unsigned)(sigma * 10)));
        EXPECT_GE(list_ok, first_ok);
        if (sigma < 0.7) {
            EXPECT_GT(first_ok, trials * 9 / 10);
            EXPECT_EQ(list_ok, trials);
        }
        if (sigma > 0.9 && sigma < 1.1) {
            EXPECT_GT(list_ok - first_ok, trials / 5);
        }
    }
}

// ---- twin margin ----------------------------------------------------------------

// The smallest loss to a valid (and optionally plausible) twin, by brute force.
double ref_margin(const float soft[119], const kvc_frame &f, bool plausible, std::string *twin) {
    double best = 1e30;
    twin->clear();
    for (const kvc_twin &t : KVC_TWINS) {
        kvc_frame c = f;
        double loss = 0;
        for (int j = 0; j < t.count; j++) {
            int g = t.group[j];
            c.symbol[g] = (uint8_t)(f.symbol[g] ^ t.value[j]);
            loss += corr(soft, g, f.symbol[g]) - corr(soft, g, c.symbol[g]);
        }
        char call[7];
        uint32_t v;
        if (c.symbol[1] > 3 || kvc_check_frame(&c, call, &v) != 0) continue;
        if (plausible && !kv_call_plausible(call)) continue;
        if (loss < best) best = loss, *twin = call;
    }
    return best;
}

TEST(TwinMargin, NearestValidTwin) {
    std::mt19937 rng(41);
    const char *calls[] = {"K1ABC", "PA3FWM", "9A1AA", "OS1BYR", "JA1XYZ", "M0ABC"};
    int found = 0;
    for (int t = 0; t < 60; t++) {
        unsigned char chips[239];
        ASSERT_EQ(kvc_encode(calls[t % 6], chips, nullptr), 0);
        float soft[119];
        soft_of(chips, t < 6 ? 0.0 : 0.7, rng, soft);
        kvc_frame f{};
        const std::vector<uint8_t> s = sent_symbols(chips);
        std::copy(s.begin(), s.end(), f.symbol);
        for (int plausible = 0; plausible < 2; plausible++) {
            std::string want;
            char twin[7] = "zzzzzz";
            const double m = kvc_twin_margin(soft, &f, plausible, twin);
            const double r = ref_margin(soft, f, plausible != 0, &want);
            EXPECT_NEAR(m, r, 1e-9) << "seed 41, trial " << t;
            EXPECT_EQ(std::string(twin), want) << "seed 41, trial " << t;
            if (t < 6 && r < 1e30) {
                // Clean soft values: every changed word loses 8 (Walsh distance 4).
                EXPECT_EQ(std::fmod(m, 8.0), 0.0);
                EXPECT_GE(m, 16.0);
            }
            found += r < 1e30;
        }
        std::string unused;
        EXPECT_NEAR(kvc_twin_margin(soft, &f, 0, nullptr), ref_margin(soft, f, false, &unused),
                    1e-9);
    }
    EXPECT_GT(found, 100);
}

// An invalid frame has no valid twin (validity is kept and lost together).
TEST(TwinMargin, NoTwinGives1e30AndEmptyCall) {
    float soft[119] = {};
    kvc_frame list[1];
    ASSERT_EQ(kvc_list_frames(soft, 1, list), 1);
    char call[7];
    uint32_t v;
    ASSERT_NE(kvc_check_frame(&list[0], call, &v), 0);
    char twin[7] = "zzzzzz";
    EXPECT_EQ(kvc_twin_margin(soft, &list[0], 0, twin), 1e30);
    EXPECT_STREQ(twin, "");
    kvc_frame bad = list[0];
    bad.symbol[3] = 9;
    std::strcpy(twin, "zzzzzz");
    EXPECT_EQ(kvc_twin_margin(soft, &bad, 0, twin), 1e30);
    EXPECT_STREQ(twin, "");
    EXPECT_EQ(kvc_twin_margin(nullptr, &bad, 0, nullptr), 1e30);
}

// ---- plausibility ---------------------------------------------------------------

TEST(Plausibility, Rules) {
    const struct {
        const char *field;
        int want;
        const char *rule;
    } cases[] = {
        {" K1   ", 0, "no suffix letter"},
        {"DL1   ", 0, "no suffix letter"},
        {" K1ABC", 1, "one-letter prefix K"},
        {" W1AW ", 1, "one-letter prefix W"},
        {" B1ABC", 1, "one-letter prefix B"},
        {" A0ABC", 0, "one-letter prefix A"},
        {" Q1ABC", 0, "one-letter prefix Q"},
        {" 11ABC", 0, "digit alone"},
        {"QA1ABC", 0, "Q prefix"},
        {"Q96INS", 0, "Q prefix"},
        {"0A4KD ", 0, "prefix starting with 0"},
        {"1A0ABC", 1, "1 before A"},
        {"1Q1H  ", 0, "1 before another letter"},
        {"2E0XYZ", 1, "digit then letter"},
        {"9A1AA ", 1, "digit then letter"},
        {"23ABC ", 0, "two digits"},
        {"4A7CM ", 1, "digit then letter"},
        {"DL1ABC", 1, "two letters"},
        {"OS1BYR", 1, "two letters"},
        {"E70A  ", 1, "listed letter-digit E7"},
        {"A52HPS", 1, "listed letter-digit A5"},
        {"Z85I  ", 1, "listed letter-digit Z8"},
        {"P63IA ", 0, "P6 not listed"},
        {"H51AB ", 0, "H5 not listed"},
        {"E80A  ", 0, "E8 not listed"},
        {"Z48A  ", 0, "Z4 not listed"},
        {"S48A  ", 0, "S4 not listed"},
        {"S91A  ", 1, "listed S9"},
        {"D39XYY", 1, "listed D3"},
        {"O27U  ", 0, "O2 not listed"},
        {"B21ABC", 0, "B2 not listed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kv_call_plausible(c.field), c.want) << "'" << c.field << "': " << c.rule;
    EXPECT_EQ(kv_call_plausible(nullptr), 0);
}

// 81 letter-digit prefixes pass: count them over every letter and digit.
TEST(Plausibility, LetterDigitPrefixCount) {
    int n = 0;
    for (char a = 'A'; a <= 'Z'; a++)
        for (char d = '0'; d <= '9'; d++) {
            char f[7] = {a, d, '1', 'A', 'B', 'C', 0};
            n += kv_call_plausible(f);
        }
    EXPECT_EQ(n, 81);
}

}  // namespace
