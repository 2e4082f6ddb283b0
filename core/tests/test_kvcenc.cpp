// OPERA frame coding: callsign field, packing, CRC, frame vector and chips, checked
// against the worked frame of packed value 0 and frames of an independent encoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/kvcenc.h"

namespace {

std::string bits_text(const unsigned char *b, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += b[i] ? '1' : '0';
    return s;
}

// Walsh word of each group, read back from the chips: de-interleave the second
// chip of every pair and find the code word it equals (-1 if none).
std::vector<int> walsh_words(const unsigned char chips[239]) {
    unsigned char coded[119];
    for (int i = 0; i < 119; i++) coded[7 * (i % 17) + i / 17] = chips[2 * i + 2];
    std::vector<int> words(17, -1);
    for (int g = 0; g < 17; g++)
        for (int w = 0; w < 8; w++)
            if (std::memcmp(coded + 7 * g, KVC_WALSH[w], 7) == 0) words[g] = w;
    return words;
}

TEST(OperaCrc, CheckValueOfDigitString) {
    const unsigned char text[] = "123456789";
    EXPECT_EQ(kvc_crc16(text, 9), 0xBB3Du);
    EXPECT_EQ(kvc_crc16(text, 0), 0u);
}

// kvc_crc is the register over the "0"/"1" text, low byte then high byte, MSB first,
// with a zero byte standing as 27 (low) or 43 (high).
TEST(OperaCrc, BitsAsTextAndZeroByteReplacement) {
    std::mt19937 rng(7);
    int lo_zero = 0, hi_zero = 0;
    for (int trial = 0; trial < 200000 && (lo_zero < 2 || hi_zero < 2); trial++) {
        unsigned char bits[44], text[44], out[16];
        for (int i = 0; i < 44; i++) {
            bits[i] = (unsigned char)(rng() & 1u);
            text[i] = bits[i] ? '1' : '0';
        }
        const unsigned count = trial % 2 ? 44 : 28;
        unsigned r = kvc_crc16(text, count);
        unsigned lo = r & 0xFF, hi = r >> 8;
        if (lo == 0) lo_zero++, lo = 27;
        if (hi == 0) hi_zero++, hi = 43;
        kvc_crc(bits, count, out);
        unsigned glo = 0, ghi = 0;
        for (int i = 0; i < 8; i++) glo = glo << 1 | out[i], ghi = ghi << 1 | out[8 + i];
        ASSERT_EQ(glo, lo) << "trial " << trial;
        ASSERT_EQ(ghi, hi) << "trial " << trial;
    }
    EXPECT_GE(lo_zero, 2);
    EXPECT_GE(hi_zero, 2);
    // Any non-zero byte counts as a set bit.
    unsigned char a[3] = {1, 0, 1}, b[3] = {0xFF, 0, 2}, oa[16], ob[16];
    kvc_crc(a, 3, oa);
    kvc_crc(b, 3, ob);
    EXPECT_EQ(0, std::memcmp(oa, ob, 16));
}

TEST(OperaFrame, WorkedFrameOfValueZero) {
    char field[7];
    uint32_t n = 99;
    ASSERT_EQ(kv_normalize_call("A0", field), 0);
    EXPECT_STREQ(field, " A0   ");
    ASSERT_EQ(kv_pack_call(field, &n), 0);
    EXPECT_EQ(n, 0u);

    unsigned char v[51];
    kvc_build_vector(0, v);
    EXPECT_EQ(bits_text(v, 32), std::string(32, '0'));
    EXPECT_EQ(bits_text(v + 32, 16), "1111011110110110");  // register 0xB6F7, low byte first
    EXPECT_EQ(bits_text(v + 48, 3), "010");
    unsigned char text[28];
    std::memset(text, '0', 28);
    EXPECT_EQ(kvc_crc16(text, 28), 0xB6F7u);

    unsigned char chips[239];
    char out[7];
    ASSERT_EQ(kvc_encode("A0", chips, out), 0);
    EXPECT_STREQ(out, " A0   ");
    const std::vector<int> want = {7, 0, 2, 5, 3, 7, 4, 6, 6, 4, 1, 6, 7, 2, 4, 3, 1};
    EXPECT_EQ(walsh_words(chips), want);
    EXPECT_EQ(bits_text(chips, 12), "101101001010");
}

// Code word r of w is the parity of w AND (r + 1); any two words differ in 4 bits.
TEST(OperaFrame, WalshTableIsTheParityCode) {
    for (int w = 0; w < 8; w++)
        for (int r = 0; r < 7; r++)
            EXPECT_EQ(KVC_WALSH[w][r], __builtin_popcount(w & (r + 1)) & 1) << w << "," << r;
    for (int a = 0; a < 8; a++)
        for (int b = a + 1; b < 8; b++) {
            int d = 0;
            for (int r = 0; r < 7; r++) d += KVC_WALSH[a][r] != KVC_WALSH[b][r];
            EXPECT_EQ(d, 4) << a << " vs " << b;
        }
}

// Every frame: chip 0 on, one chip on per pair, group 0 word 7, group 1 a word 0-3.
TEST(OperaFrame, FixedPartsOfEveryFrame) {
    std::mt19937 rng(11);
    for (int t = 0; t < 300; t++) {
        uint32_t n = rng() % 262177560u;
        char field[7];
        if (kv_unpack_call(n, field) != 0) continue;
        unsigned char chips[239];
        ASSERT_EQ(kvc_encode(field, chips, nullptr), 0) << "field '" << field << "'";
        int on = 0;
        for (int c = 0; c < 239; c++) on += chips[c];
        EXPECT_EQ(chips[0], 1);
        EXPECT_EQ(on, 120) << field;
        for (int i = 0; i < 119; i++) EXPECT_EQ(chips[2 * i + 1] + chips[2 * i + 2], 1);
        std::vector<int> w = walsh_words(chips);
        EXPECT_EQ(w[0], 7) << field;
        EXPECT_GE(w[1], 0);
        EXPECT_LE(w[1], 3) << field;
        for (int g = 2; g < 17; g++) EXPECT_GE(w[g], 0);
    }
}

struct norm_case {
    const char *text;
    int rc;
    const char *field;  // expected output; null: not checked
};

TEST(CallField, Normalization) {
    const norm_case cases[] = {
        {"K1ABC", 0, " K1ABC"},   {"k1abc", 0, " K1ABC"},   {"  W1AW", 0, " W1AW "},
        {"VK2 ABC", 0, "VK2   "}, {"DL1ABC", 0, "DL1ABC"},  {"G4A", 0, " G4A  "},
        {"E70A", 0, "E70A  "},    {"A0", 0, " A0   "},     {"K1", 0, " K1   "},
        {"2E0XYZ", 0, "2E0XYZ"},  {"9A1AA", 0, "9A1AA "},   {"KH6ABC", 0, "KH6ABC"},
        {"", -1, nullptr},        {"   ", -1, nullptr},     {nullptr, -1, nullptr},
        // Token longer than seven characters.
        {"ABCDEFGH", -1, nullptr}, {"K1ABCDEFG", -1, nullptr},
        // Six characters with a letter third; seven with a digit third.
        {"ABCDEF", -1, nullptr},  {"K1ABCD", -1, nullptr},   {"KH6ABCD", -1, nullptr},
        {"3DA0XYZ", -1, nullptr}, {"K1ABCDE", -1, nullptr},
        // Digit second: a leading space is added; then six characters cannot pack.
        {"K1A2C", -1, " K1A2C"},  {"DL1AB9", -1, "DL1AB9"}, {"AB12CD", -1, "AB12CD"},
        // Single characters never pack: position 2 would be blank.
        {"K", -1, " K    "},      {"1", -1, " 1    "},
        {"K1/ABC", -1, nullptr},  {"K-1AB", -1, nullptr},   {"KA", -1, " KA   "},
    };
    for (const norm_case &c : cases) {
        char out[7] = "zzzzzz";
        int rc = kv_normalize_call(c.text, out);
        EXPECT_EQ(rc, c.rc) << "'" << (c.text ? c.text : "(null)") << "'";
        if (c.field) {
            EXPECT_STREQ(out, c.field) << "'" << c.text << "'";
        }
    }
}

TEST(CallField, PackRejectsCharactersOutsideTheTable) {
    const char *bad[] = {" K1AB1", "K 1ABC", " KAABC", "/K1ABC", " K1A-C", " k1ABC", " K1abc",
                         "  1ABC"};
    for (const char *f : bad) {
        uint32_t v = 12345;
        EXPECT_EQ(kv_pack_call(f, &v), -1) << "'" << f << "'";
        EXPECT_EQ(v, 12345u) << "'" << f << "'";
    }
    // The packer does not check the order of letters and blanks in the suffix.
    uint32_t v = 0;
    EXPECT_EQ(kv_pack_call(" K1 A ", &v), 0);
}

TEST(CallField, UnpackLimits) {
    char out[7] = "zzzzzz";
    EXPECT_EQ(kv_unpack_call(262177559u, out), 0);
    EXPECT_STREQ(out, "999ZZZ");
    std::strcpy(out, "zzzzzz");
    EXPECT_EQ(kv_unpack_call(262177560u, out), -1);
    EXPECT_STREQ(out, "zzzzzz");
    EXPECT_EQ(kv_unpack_call(0xFFFFFFFFu, out), -1);
    EXPECT_STREQ(out, "zzzzzz");
    EXPECT_EQ(kv_unpack_call(0, out), 0);
    EXPECT_STREQ(out, " A0   ");
    // Boundaries of the first position: blank, letter, digit.
    EXPECT_EQ(kv_unpack_call(7085879u, out), 0);
    EXPECT_EQ(out[0], ' ');
    EXPECT_EQ(kv_unpack_call(7085880u, out), 0);
    EXPECT_STREQ(out, "AA0   ");
    EXPECT_EQ(kv_unpack_call(191318759u, out), 0);
    EXPECT_EQ(out[0], 'Z');
    EXPECT_EQ(kv_unpack_call(191318760u, out), 0);
    EXPECT_STREQ(out, "0A0   ");
    // A suffix letter after a blank: the field is written, the call fails.
    uint32_t v = 0;
    ASSERT_EQ(kv_pack_call(" K1 A ", &v), 0);
    std::strcpy(out, "zzzzzz");
    EXPECT_EQ(kv_unpack_call(v, out), -1);
    EXPECT_STREQ(out, " K1 A ");
    ASSERT_EQ(kv_pack_call(" K1A B", &v), 0);
    EXPECT_EQ(kv_unpack_call(v, out), -1);
    EXPECT_STREQ(out, " K1A B");
}

// Unpack then pack is the identity on every value whose suffix is left-aligned,
// sampled over the whole range; normalized texts survive pack and unpack.
TEST(CallField, PackUnpackRoundTrip) {
    int good = 0;
    for (uint32_t n = 0; n <= 262177559u; n += 997) {
        char field[7];
        int rc = kv_unpack_call(n, field);
        uint32_t back = ~0u;
        ASSERT_EQ(kv_pack_call(field, &back), 0) << n;
        ASSERT_EQ(back, n);
        if (rc != 0) continue;
        good++;
        char norm[7];
        // The field without its leading blank is a typed callsign of its own.
        const char *typed = field[0] == ' ' ? field + 1 : field;
        ASSERT_EQ(kv_normalize_call(typed, norm), 0) << "'" << field << "'";
        ASSERT_STREQ(norm, field);
    }
    EXPECT_GT(good, 100000);
    std::mt19937 rng(5);
    const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int t = 0; t < 20000; t++) {
        char text[8] = {};
        int len = 2 + (int)(rng() % 6);
        for (int i = 0; i < len; i++) text[i] = alnum[rng() % 36];
        char norm[7], back[7];
        uint32_t v;
        if (kv_normalize_call(text, norm) != 0) continue;
        ASSERT_EQ(kv_pack_call(norm, &v), 0);
        ASSERT_EQ(kv_unpack_call(v, back), 0) << text;
        ASSERT_STREQ(back, norm) << "seed 5, text " << text;
    }
}

TEST(FrameVector, CheckAcceptsOnlyBuiltVectors) {
    const uint32_t values[] = {0, 1988769, 262177559, 113438137};
    for (uint32_t n : values) {
        unsigned char v[51];
        kvc_build_vector(n, v);
        uint32_t got = 7;
        ASSERT_EQ(kvc_check_vector(v, &got), 0);
        EXPECT_EQ(got, n);
        for (int i = 0; i < 51; i++) {
            unsigned char w[51];
            std::memcpy(w, v, 51);
            w[i] ^= 1;
            got = 7;
            EXPECT_EQ(kvc_check_vector(w, &got), -1) << "flip " << i;
            EXPECT_EQ(got, 7u);
            std::memcpy(w, v, 51);
            w[i] = (unsigned char)(w[i] ? 3 : 2);  // not exactly 0/1
            EXPECT_EQ(kvc_check_vector(w, &got), -1) << "byte " << i;
        }
    }
}

// A payload whose CRC A low byte is zero carries 27 there, and the check
// insists on it.
TEST(FrameVector, ZeroCrcByteStandsAs27) {
    uint32_t n = 0;
    unsigned char text[28];
    for (;; n++) {
        for (int i = 0; i < 28; i++) text[i] = ((n >> (27 - i)) & 1u) ? '1' : '0';
        if ((kvc_crc16(text, 28) & 0xFF) == 0) break;
    }
    unsigned char v[51];
    kvc_build_vector(n, v);
    EXPECT_EQ(bits_text(v + 32, 8), "00011011") << n;
    uint32_t got;
    EXPECT_EQ(kvc_check_vector(v, &got), 0);
    std::memset(v + 32, 0, 8);
    EXPECT_EQ(kvc_check_vector(v, &got), -1);
}

TEST(OperaFrame, EncodeWritesNothingOnFailure) {
    const char *bad[] = {"", "K1/ABC", "ABCDEFGH", "K", nullptr};
    for (const char *t : bad) {
        unsigned char chips[239];
        char field[7] = "zzzzzz";
        std::memset(chips, 0xAA, sizeof chips);
        EXPECT_EQ(kvc_encode(t, chips, field), -1);
        EXPECT_STREQ(field, "zzzzzz");
        for (unsigned char c : chips) ASSERT_EQ(c, 0xAA);
    }
    char field[7];
    EXPECT_EQ(kvc_encode("K1ABC", nullptr, field), -1);
}

std::string unquote(const std::string &s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// Frames of an independent encoder, and texts it refuses.
TEST(OperaFrame, IndependentVectors) {
    std::ifstream in(KAVEL_VECTORS_DIR "/opera_frames.tsv");
    ASSERT_TRUE(in.good()) << KAVEL_VECTORS_DIR "/opera_frames.tsv";
    std::string line;
    int rows = 0, refused = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        ASSERT_EQ(f.size(), 4u) << line;
        const std::string text = unquote(f[0]);
        unsigned char chips[239];
        char field[7] = "";
        int rc = kvc_encode(text.c_str(), chips, field);
        rows++;
        if (f[1] == "-") {
            refused++;
            EXPECT_EQ(rc, -1) << "'" << text << "' must be refused";
            char norm[7];
            EXPECT_EQ(kv_normalize_call(text.c_str(), norm), -1) << text;
            continue;
        }
        ASSERT_EQ(rc, 0) << "'" << text << "'";
        EXPECT_EQ(std::string(field), unquote(f[1])) << text;
        char norm[7];
        ASSERT_EQ(kv_normalize_call(text.c_str(), norm), 0) << text;
        uint32_t v = 0;
        ASSERT_EQ(kv_pack_call(norm, &v), 0);
        EXPECT_EQ(std::to_string(v), f[2]) << text;
        EXPECT_EQ(bits_text(chips, 239), f[3]) << text;
        char back[7];
        EXPECT_EQ(kv_unpack_call(v, back), 0);
        EXPECT_STREQ(back, norm);
    }
    EXPECT_EQ(rows, 50);
    EXPECT_GT(refused, 0);
}

}  // namespace
