// KAVEL frame coding: CRC registers, whitening sequence, locator packing,
// chip layout, the encode -> LLR -> LDPC decode -> check round trip, LLRs
// from chip energies and the Bessel approximation behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/kvkavel.h"
#include "core/kvcenc.h"
#include "core/ldpc.h"

double ln_i0(double x);  // module-private in kavel.cpp

namespace {

// Expands a text into one vector entry per bit, most significant bit of each character first. '1'
// is 0x31 and gives 0,0,1,1,0,0,0,1, so the nine digits used in the CRC test come to 72 bits.
std::vector<uint8_t> ascii_bits(const char *text) {
    std::vector<uint8_t> bits;
    for (const char *p = text; *p; p++)
        for (int b = 7; b >= 0; b--) bits.push_back((uint8_t(*p) >> b) & 1u);
    return bits;
}

// Overwrites count entries from position at with the low count bits of value, highest bit first:
// put(bits, 0, 5, 4) stores 0,1,0,1. The vector must already be long enough, since nothing here
// grows it or checks the index.
void put(std::vector<uint8_t> &bits, int at, uint32_t value, int count) {
    for (int i = 0; i < count; i++) bits[at + i] = (value >> (count - 1 - i)) & 1u;
}

// Information bits of a frame built by hand: payload, CRC, whitening.
std::vector<uint8_t> frame_info(int type, uint32_t call, uint32_t loc) {
    // The last 16 information bits are the CRC. What remains is 28 bits of callsign for type 0,
    // and 53 bits, 28 of callsign plus 25 of locator, for type 1.
    const int k = type == 0 ? 44 : 69, payload = k - 16;
    std::vector<uint8_t> bits(k, 0);
    put(bits, 0, call, 28);
    if (type == 1) put(bits, 28, loc, 25);
    // The CRC is taken over the plain payload, so it has to be stored before the whitening is
    // applied. The whitening then covers all k bits, the CRC included.
    put(bits, payload, kv_crc(type, bits.data(), payload), 16);
    std::vector<uint8_t> white(k);
    kv_whitening(type, white.data(), k);
    for (int i = 0; i < k; i++) bits[i] ^= white[i];
    return bits;
}

// The information bits a frame's chips carry, read at the code's positions.
std::vector<uint8_t> chips_to_info(int type, const std::vector<uint8_t> &chips) {
    const ldpc_code *code = kv_code(type);
    std::vector<uint8_t> info(code->k);
    // Chip 0 stands alone and coded bit p owns chips 2p+1 and 2p+2. The second chip of a pair is
    // on exactly when the bit is 1, so reading that chip gives the bit itself.
    for (int i = 0; i < code->k; i++) info[i] = chips[2 * code->info_pos[i] + 2];
    return info;
}

// Encodes into a buffer of one frame, 2n+1 chips, followed by 8 guard bytes. Everything starts as
// 0xEE, which is not a chip value, so callers can see both a write past the frame and a write made
// by a call that was refused. For type 0 that is 239 + 8 = 247 bytes.
std::vector<uint8_t> encode(int type, const char *call, const char *loc, int *rc) {
    std::vector<uint8_t> chips(2 * kv_ncoded(type) + 1 + 8, 0xEE);
    *rc = kv_encode(type, call, loc, chips.data());
    return chips;
}

struct Checked {
    int rc;
    std::string call, loc;
};

// Runs kv_check on buffers filled with 'x' and holding no terminator. Turning them into strings
// therefore relies on kv_check ending both texts even when it returns -1; the failing cases below
// expect them to be empty.
Checked check(int type, const std::vector<uint8_t> &info) {
    char call[7], loc[7];
    std::memset(call, 'x', sizeof call);
    std::memset(loc, 'x', sizeof loc);
    Checked c;
    c.rc = kv_check(type, info.data(), call, loc);
    c.call = call;
    c.loc = loc;
    return c;
}

// I0 by its power series, in the log domain, as a reference.
double ln_i0_series(double x) {
    // Without this exit the k = 0 term would multiply 0 by log(0), minus infinity, and the sum
    // would become NaN.
    if (x == 0) return 0;
    double sum = 0;
    for (int k = 0; k < 2000; k++) {
        // This is the logarithm of ((x/2)^k / k!)^2 with e^-x taken out. The scaled sum never
        // exceeds 1, so it cannot overflow for large x, and the return line adds x back.
        double lt = 2 * k * std::log(x / 2) - 2 * std::lgamma(k + 1.0) - x;
        sum += std::exp(lt);
        // The terms grow until k is near x/2, so a tiny early term does not mean the series is
        // finished. At x = 100 the very first term has lt = -100, and without the k > x condition
        // the loop would stop there.
        if (k > x && lt < -60) break;
    }
    return x + std::log(sum);
}

}  // namespace

TEST(KavelFrame, TypesAndLengths) {
    EXPECT_EQ(kv_ncoded(0), 119);
    EXPECT_EQ(kv_ncoded(1), 160);
    EXPECT_EQ(kv_ncoded(2), 160);
    ASSERT_NE(kv_code(0), nullptr);
    ASSERT_NE(kv_code(1), nullptr);
    EXPECT_EQ(kv_code(0)->k, 44);
    EXPECT_EQ(kv_code(1)->k, 69);
    // Compares pointers, not contents: a type other than 0 or 1 shares the code object of type 1,
    // and the next line asks that repeated calls return the same object.
    EXPECT_EQ(kv_code(-3), kv_code(1));
    EXPECT_EQ(kv_code(0), kv_code(0));
}

// Both types are checked on their own payload lengths, 28 and 53 bits, and on the usual nine-digit
// check text. The rows with a count of 0 feed nothing in, so they show the start value of each
// type's register: 0xFFFF and 0x1D0F.
TEST(KavelCrc, CheckValues) {
    const std::vector<uint8_t> zeros(53, 0), digits = ascii_bits("123456789");
    struct Case {
        const char *what;
        int type;
        const std::vector<uint8_t> &bits;
        int count;
        unsigned expect;
    } cases[] = {
        {"S over 28 zero bits", 0, zeros, 28, 0x084C},
        {"L over 53 zero bits", 1, zeros, 53, 0x4706},
        {"S over \"123456789\"", 0, digits, 72, 0x29B1},
        {"L over \"123456789\"", 1, digits, 72, 0xE5CC},
        {"S over nothing", 0, zeros, 0, 0xFFFF},
        {"L over nothing", 1, zeros, 0, 0x1D0F},
    };
    for (const Case &c : cases) EXPECT_EQ(kv_crc(c.type, c.bits.data(), c.count), c.expect) << c.what;
}

// The whitening register runs through all 2^20 - 1 non-zero states before it
// repeats; the two frame types start from different non-zero states.
TEST(KavelWhitening, MaximalLengthAndDistinctSeeds) {
    // The period is 1048575. The buffer holds 20 bits more so that the state at t = period can
    // still be read in full.
    const int period = (1 << 20) - 1;
    std::vector<uint8_t> s(period + 20);
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        kv_whitening(type, s.data(), int(s.size()));
        // 20 consecutive output bits are the register state.
        auto state_at = [&](int t) { return std::vector<uint8_t>(s.begin() + t, s.begin() + t + 20); };
        EXPECT_EQ(state_at(period), state_at(0));
        // A sequence that returns after 2^20 - 1 steps could also have a shorter period dividing
        // that number. Each proper divisor of 2^20 - 1 = 3 x 5^2 x 11 x 31 x 41 also divides (2^20
        // - 1) / p for one of these primes, so five comparisons exclude them all. For p = 3 the
        // state at t = 349525 must differ from the first.
        for (int p : {3, 5, 11, 31, 41})  // the primes of 2^20 - 1
            EXPECT_NE(state_at(period / p), state_at(0)) << "period divides 2^20 - 1 by " << p;
        long ones = 0;
        for (int i = 0; i < period; i++) ones += s[i];
        // Over a full period each non-zero 20-bit state occurs once. A given bit is set in 2^19 of
        // them, and zeros are one fewer because the all-zero state is missing.
        EXPECT_EQ(ones, 1 << 19);
    }
    std::vector<uint8_t> a(20), b(20), c(20);
    kv_whitening(0, a.data(), 20);
    kv_whitening(1, b.data(), 20);
    kv_whitening(9, c.data(), 20);
    EXPECT_NE(a, b);
    EXPECT_EQ(b, c) << "any non-zero type whitens like KAVEL L";
    EXPECT_NE(a, std::vector<uint8_t>(20, 0));
    EXPECT_NE(b, std::vector<uint8_t>(20, 0));
}

// The value is ((first letter x 18 + second letter) x 100 + digits) x 577 + subsquare. The
// subsquare part is 0 for a four-character locator and otherwise 1 + 24 x fifth + sixth letter, so
// AA00AX gives 1 + 23 = 24 and AA00XX gives 1 + 23 x 24 + 23 = 576. Fields run from A to R,
// subsquares from A to X, in either case.
TEST(KavelLocator, Packing) {
    struct Case {
        const char *text;
        int rc;
        uint32_t value;
    } cases[] = {
        {"AA00", 0, 0},
        {"AA00AA", 0, 1},
        {"AA00AX", 0, 24},
        {"AA00XX", 0, 576},
        {"AA01", 0, 577},
        {"AB00", 0, 57700},
        {"BA00", 0, 1038600},
        {"RR99XX", 0, 18694799},
        {"JO65", 0, ((9 * 18 + 14) * 100 + 65) * 577},
        {"jo65ab", 0, ((9 * 18 + 14) * 100 + 65) * 577 + 2},
        {"Jo65aB", 0, ((9 * 18 + 14) * 100 + 65) * 577 + 2},
        {"", -1, 0},
        {"JO6", -1, 0},
        {"JO65A", -1, 0},
        {"JO65ABC", -1, 0},
        {"SA00", -1, 0},
        {"AS00", -1, 0},
        {"JO65YA", -1, 0},
        {"JO65AY", -1, 0},
        {"JOA5", -1, 0},
        {"JO6B", -1, 0},
        {"JO 5", -1, 0},
        {"JO65 A", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The 12345 is a marker: a refused text must leave the caller's value as it was.
        uint32_t v = 12345;
        EXPECT_EQ(kv_pack_loc(c.text, &v), c.rc);
        EXPECT_EQ(v, c.rc == 0 ? c.value : 12345u);
    }
    uint32_t v;
    EXPECT_EQ(kv_pack_loc(nullptr, &v), -1);
    EXPECT_EQ(kv_pack_loc("JO65", nullptr), -1);
}

TEST(KavelLocator, Unpacking) {
    char out[7];
    ASSERT_EQ(kv_unpack_loc(18694799, out), 0);
    EXPECT_STREQ(out, "RR99XX");
    ASSERT_EQ(kv_unpack_loc(0, out), 0);
    EXPECT_STREQ(out, "AA00");
    // 3217 splits into 32 x 100 + 17, and 32 into 1 x 18 + 14, so this is BO17 with a subsquare
    // part of 0.
    ASSERT_EQ(kv_unpack_loc(577 * 3217, out), 0);
    EXPECT_EQ(std::strlen(out), 4u) << "a multiple of 577 is a four-character locator";
    // Seven bytes include the terminator, so the later comparison shows that both out-of-range
    // calls left the buffer alone. 18694800 is one more than the value of RR99XX.
    std::memcpy(out, "keep!!", 7);
    EXPECT_EQ(kv_unpack_loc(18694800, out), -1);
    EXPECT_EQ(kv_unpack_loc(0xFFFFFFFFu, out), -1);
    EXPECT_STREQ(out, "keep!!");
    EXPECT_EQ(kv_unpack_loc(5, nullptr), -1);
    // Every 97th value (a stride that visits all subsquare remainders) comes back.
    for (uint32_t value = 0; value <= 18694799; value += 97) {
        // 97 and 577 are different primes, so any 577 steps in a row meet each remainder once, and
        // locators of both lengths are tested.
        ASSERT_EQ(kv_unpack_loc(value, out), 0) << value;
        uint32_t back = 0;
        ASSERT_EQ(kv_pack_loc(out, &back), 0) << out;
        ASSERT_EQ(back, value) << out;
    }
}

TEST(KavelEncode, ChipLayout) {
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        const int n = kv_ncoded(type);
        int rc;
        std::vector<uint8_t> chips = encode(type, "DL1ABC", "JO62QM", &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(chips[0], 1);
        int on = 0;
        for (int i = 0; i < n; i++) {
            ASSERT_LE(chips[2 * i + 2], 1);
            // Exactly one chip of each pair is on, whatever the bit. Chip 2i+2 alone carries the
            // bit, so the count below is the number of ones among the coded bits.
            ASSERT_EQ(chips[2 * i + 1] + chips[2 * i + 2], 1) << "pair " << i;
            on += chips[2 * i + 2];
        }
        // For the short frame the number of ones must lie from 30 to 88 out of 119. A codeword
        // left at all zeros or all ones would satisfy the pair rule but fail here.
        EXPECT_GT(on, n / 4);
        EXPECT_LT(on, 3 * n / 4);
        for (size_t j = 2 * n + 1; j < chips.size(); j++) EXPECT_EQ(chips[j], 0xEE) << "past the frame";
    }
}

TEST(KavelEncode, Rejects) {
    int rc;
    struct Case {
        const char *what;
        int type;
        const char *call, *loc;
    } cases[] = {
        {"long frame without locator", 1, "DL1ABC", nullptr},
        {"long frame with a bad locator", 1, "DL1ABC", "JO6"},
        {"callsign that does not pack", 0, "DL1ABCDE", nullptr},
        {"blank callsign", 1, "   ", "JO62"},
        {"no callsign", 0, nullptr, nullptr},
        {"frame type 2", 2, "DL1ABC", "JO62"},
        {"frame type -1", -1, "DL1ABC", "JO62"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> chips = encode(c.type, c.call, c.loc, &rc);
        EXPECT_EQ(rc, -1) << c.what;
        // The first chip of a frame is 1, so a remaining 0xEE shows that the call gave up before
        // storing it.
        EXPECT_EQ(chips[0], 0xEE) << c.what << ": nothing written";
    }
    EXPECT_EQ(kv_encode(0, "DL1ABC", nullptr, nullptr), -1);
    // A short frame ignores its locator argument.
    std::vector<uint8_t> plain = encode(0, "DL1ABC", nullptr, &rc);
    ASSERT_EQ(rc, 0);
    // The same text would make a long frame fail, so equality with the plain frame shows that type
    // 0 does not look at it.
    EXPECT_EQ(encode(0, "DL1ABC", "not a locator", &rc), plain);
    EXPECT_EQ(encode(0, "dl1abc", "JO62", &rc), plain) << "lower case packs as upper case";
}

// Frames built by hand from a packed value and a locator value check back;
// a valid CRC over a value that does not unpack still fails.
TEST(KavelCheck, HandBuiltFrames) {
    // The values beyond range still fit their fields: 262177560 is below 2^28 and 18694800 is
    // below 2^25. Their CRC is therefore correct, and only the unpacking can refuse them.
    struct Case {
        const char *what;
        int type;
        uint32_t call, loc;
        int rc;
        const char *text, *locator;
    } cases[] = {
        {"value 0, short", 0, 0, 0, 0, "A0", ""},
        {"value 0, long", 1, 0, 0, 0, "A0", "AA00"},
        {"largest callsign", 1, 262177559, 18694799, 0, "999ZZZ", "RR99XX"},
        {"callsign beyond range", 0, 262177560, 0, -1, "", ""},
        {"28 bits of ones", 1, 0xFFFFFFF, 0, -1, "", ""},
        {"locator beyond range", 1, 0, 18694800, -1, "", ""},
        {"locator of 25 ones", 1, 0, 0x1FFFFFF, -1, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Checked r = check(c.type, frame_info(c.type, c.call, c.loc));
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.call, c.text);
        EXPECT_EQ(r.loc, c.locator);
    }
    // The frame itself is valid, so each -1 below can only come from the type or the null pointer.
    std::vector<uint8_t> info = frame_info(1, 0, 0);
    char call[7], loc[7];
    EXPECT_EQ(kv_check(2, info.data(), call, loc), -1) << "only types 0 and 1 are frames";
    EXPECT_EQ(kv_check(1, nullptr, call, loc), -1);
    EXPECT_EQ(kv_check(1, info.data(), nullptr, loc), -1);
    EXPECT_EQ(kv_check(1, info.data(), call, nullptr), -1);
}

// kv_encode -> noise-free LLRs -> ldpc_decode -> kv_check gives back the
// callsign (trimmed field) and the locator; one flipped bit fails the CRC.
TEST(KavelRoundTrip, CallsignsAndLocators) {
    // field_call and locator are the texts expected back: upper case, without outer blanks. Text
    // after a blank that follows the callsign is dropped, as in the OH2BH row.
    struct Case {
        const char *call, *field_call, *loc, *locator;
    } cases[] = {
        {"DL1ABC", "DL1ABC", "JO62QM", "JO62QM"},
        {"k1abc", "K1ABC", "fn42", "FN42"},
        {"G4A", "G4A", "IO91WM", "IO91WM"},
        {"W1AW", "W1AW", "FN31PR", "FN31PR"},
        {"9A1A", "9A1A", "JN75", "JN75"},
        {"VK2ABC", "VK2ABC", "QF56OD", "QF56OD"},
        {"  OH2BH  extra", "OH2BH", "KP20LE", "KP20LE"},
        {"A0", "A0", "AA00", "AA00"},
        {"Z9ZZZ", "Z9ZZZ", "RR99XX", "RR99XX"},
        {"3d2ag", "3D2AG", "KG53", "KG53"},
    };
    for (int type : {0, 1}) {
        const ldpc_code *code = kv_code(type);
        ASSERT_NE(code, nullptr);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << type << " " << c.call);
            int rc;
            std::vector<uint8_t> chips = encode(type, c.call, c.loc, &rc);
            ASSERT_EQ(rc, 0);
            std::vector<float> llr(code->n);
            // A one gives 1 - 0 = +1 and a zero 0 - 1 = -1, so a positive LLR stands for a one.
            for (int i = 0; i < code->n; i++) llr[i] = float(chips[2 * i + 2]) - float(chips[2 * i + 1]);
            std::vector<uint8_t> cw(code->n), info(code->k);
            double disc;
            int method;
            ASSERT_EQ(ldpc_decode(code, llr.data(), 50, 2, 0, cw.data(), info.data(), &disc, &method), 0);
            EXPECT_EQ(method, 1);
            // Comparing with the transmitted bits before kv_check runs separates a decoding error
            // from an unpacking error.
            EXPECT_EQ(info, chips_to_info(type, chips));
            Checked r = check(type, info);
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.call, c.field_call);
            EXPECT_EQ(r.loc, type == 1 ? c.locator : "");
            // Whitening is an XOR, so a flipped bit stays a single flipped bit once it is removed.
            // A CRC detects every single-bit error, whether it hits the payload or the CRC field.
            for (int i = 0; i < code->k; i++) {
                std::vector<uint8_t> bad = info;
                bad[i] ^= 1;
                EXPECT_EQ(check(type, bad).rc, -1) << "flipped information bit " << i;
            }
        }
    }
}

// Random packed callsigns and locators, through the codec and back.
TEST(KavelRoundTrip, RandomFrames) {
    const unsigned seed = 20261220;
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    int tried = 0;
    for (int t = 0; t < 400; t++) {
        const int type = t & 1;
        char field[7];
        // Not every number in the callsign range unpacks; those that do not are skipped. The count
        // of tried frames is checked at the end so that the test cannot pass by skipping nearly
        // everything.
        if (kv_unpack_call(rng() % 262177560u, field) != 0) continue;
        char locator[7];
        ASSERT_EQ(kv_unpack_loc(rng() % 18694800u, locator), 0);
        int rc;
        std::vector<uint8_t> chips = encode(type, field, locator, &rc);
        ASSERT_EQ(rc, 0) << "'" << field << "'";
        tried++;
        const ldpc_code *code = kv_code(type);
        std::vector<float> llr(code->n);
        for (int i = 0; i < code->n; i++) llr[i] = chips[2 * i + 2] ? 1.0f : -1.0f;
        std::vector<uint8_t> cw(code->n), info(code->k);
        double disc;
        int method;
        ASSERT_EQ(ldpc_decode(code, llr.data(), 50, 2, 0, cw.data(), info.data(), &disc, &method), 0);
        Checked r = check(type, info);
        ASSERT_EQ(r.rc, 0) << "'" << field << "'";
        std::string trimmed(field);
        // The unpacked field can carry blanks, while kv_check returns the callsign without outer
        // ones, so the expected text is trimmed the same way.
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        EXPECT_EQ(r.call, trimmed);
        EXPECT_EQ(r.loc, type == 1 ? locator : "");
    }
    EXPECT_GT(tried, 100);
}

TEST(KavelLlr, EdgeCases) {
    float llr[4];
    const float neg[4] = {-1, -1, -1, -1};
    EXPECT_EQ(kv_llr(neg, neg, 4, 1.0, llr, 0), 0.0);
    for (float x : llr) EXPECT_EQ(x, 0.0f);

    // Small spread: M = 1 <= 2, so A = 0.05.
    const float e1[4] = {1, 2, 0, 1}, e2[4] = {2, 1, 1, 1};
    // Mode 1 multiplies the difference e2 - e1 by A. Differences of 1, -1 and 0 therefore give
    // 0.05, -0.05 and 0.
    double a = kv_llr(e1, e2, 4, 1.0, llr, 1);
    EXPECT_DOUBLE_EQ(a, 0.05);
    EXPECT_FLOAT_EQ(llr[0], 0.05f);
    EXPECT_FLOAT_EQ(llr[1], -0.05f);
    EXPECT_EQ(llr[3], 0.0f) << "equal energies weigh nothing";

    // Strong pairs: d = 10 on every usable pair, M = 100, A = sqrt(99) - 1; a
    // pair with one chip outside the data gets 0 and does not count.
    const float f1[4] = {0, 10, 5, -1}, f2[4] = {10, 0, 5, 3};
    // Here A is sqrt(200/3 - 1) - 1, about 7.10. Mode 1 gives 10 x A, about 71, for the first
    // pair. Mode 0 gives ln I0(2 sqrt(10 A)), about 14.5, and needs no second term because the
    // other chip has energy 0 and ln I0(0) is 0.
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        float l[4];
        // d^2 over the three usable pairs: 100, 100, 0 -> M = 200/3.
        double got = kv_llr(f1, f2, 4, 1.0, l, mode);
        EXPECT_NEAR(got, std::sqrt(200.0 / 3 - 1) - 1, 1e-12);
        EXPECT_GT(l[0], 0.0f);
        EXPECT_FLOAT_EQ(l[1], -l[0]);
        EXPECT_EQ(l[2], 0.0f);
        EXPECT_EQ(l[3], 0.0f);
        double expect0 = mode == 1 ? 10 * got : ln_i0(2 * std::sqrt(got * 10));
        EXPECT_NEAR(l[0], expect0, 1e-5 * expect0);
        // The same energies in other noise units give the same values.
        float g1[4], g2[4], m[4];
        // Energies and noise both grow by a factor of 4, so their ratio is unchanged. Negative
        // entries are markers rather than energies and are copied as they are.
        for (int i = 0; i < 4; i++) {
            g1[i] = f1[i] < 0 ? f1[i] : 4 * f1[i];
            g2[i] = f2[i] < 0 ? f2[i] : 4 * f2[i];
        }
        EXPECT_NEAR(kv_llr(g1, g2, 4, 4.0, m, mode), got, 1e-12);
        for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(m[i], l[i]);
    }
}

// Without a positive, finite noise power no pair can be weighed; NaN energies
// count as chips outside the data.
TEST(KavelLlr, UnusableNoiseAndEnergies) {
    const float e1[2] = {0, 10}, e2[2] = {10, 0};
    // Starting from 7 shows that the zeros are really written when the noise cannot be used.
    float llr[2] = {7, 7};
    for (double noise : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        SCOPED_TRACE(noise);
        EXPECT_EQ(kv_llr(e1, e2, 2, noise, llr, 0), 0.0);
        EXPECT_EQ(llr[0], 0.0f);
        EXPECT_EQ(llr[1], 0.0f);
    }
    // The second pair, 0 and 0, is still usable. That is why the result is the floor of 0.05 and
    // not the 0 returned when no pair counts.
    const float n1[2] = {NAN, 0}, n2[2] = {5, 0};
    EXPECT_DOUBLE_EQ(kv_llr(n1, n2, 2, 1.0, llr, 0), 0.05);
    EXPECT_EQ(llr[0], 0.0f);
    EXPECT_EQ(kv_llr(nullptr, e2, 2, 1.0, llr, 0), 0.0);
    EXPECT_EQ(kv_llr(e1, e2, 0, 1.0, llr, 0), 0.0);
}

TEST(KavelBessel, LogI0) {
    EXPECT_EQ(ln_i0(0), 0.0);
    // The points crowd around 3.75, where the approximation changes its formula. An error of 1e-6
    // in the logarithm is a relative error of about 1e-6 in I0.
    for (double x : {0.01, 0.5, 1.0, 2.0, 3.0, 3.7, 3.75, 3.8, 5.0, 10.0, 30.0, 100.0, 500.0}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(ln_i0(x), ln_i0_series(x), 1e-6);
    }
    EXPECT_NEAR(ln_i0(std::nextafter(3.75, 0.0)), ln_i0(3.75), 1e-6) << "branches meet at 3.75";
    EXPECT_EQ(ln_i0(-2.5), ln_i0(2.5));
}
