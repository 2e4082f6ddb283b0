// OPERA frame coding: callsign field, 28-bit packing, CRC, vector, chips.
//
//  frame vector (51 bits, before whitening)
//   bit  0    4                           32               48  51
//        +----+---------------------------+----------------+---+
//        |0000| N (28 bits, MSB first)    | CRC A (16)     |B3 |
//        +----+---------------------------+----------------+---+
//   CRC A = kvc_crc(bits 4..31); B3 = outputs 13..15 of kvc_crc(bits 4..47)
//
//  whitened vector (XOR KVC_PSEUDO) -> 17 groups of 3 bits, MSB first
//  -> 17 Walsh words of 7 code bits, group g at code bits 7g..7g+6
//  -> interleave: transmitted bit i = code bit 7*(i mod 17) + i/17
//  -> chips: [1] then (1-b, b) per transmitted bit   = 1 + 2*119 = 239 chips

#include "core/kvcenc.h"

#include <cstring>

const unsigned char KVC_PSEUDO[51] = {
    1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1,
    0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1,
};

// Code bit r of word w is the parity of w AND (r + 1).
const unsigned char KVC_WALSH[8][7] = {
    {0, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 1, 0, 1}, {0, 1, 1, 0, 0, 1, 1},
    {1, 1, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 1, 1, 1}, {1, 0, 1, 1, 0, 1, 0},
    {0, 1, 1, 1, 1, 0, 0}, {1, 1, 0, 1, 0, 0, 1},
};

static constexpr uint32_t KV_CALL_MAX = 262177559u;  // 37*36*10*27^3 - 1
static constexpr uint32_t KV_SPACE_END = 7085879u;    // last value with a blank first position
static constexpr uint32_t KV_LETTER_END = 191318759u; // last value with a letter first

static bool is_digit(char c) { return c >= '0' && c <= '9'; }
static bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Value of a prefix character (positions 0-2): space 0, A-Z 1-26, 0-9 27-36, else -1.
static int prefix_value(char c) {
    if (c == ' ') return 0;
    if (is_upper(c)) return c - 'A' + 1;
    if (is_digit(c)) return c - '0' + 27;
    return -1;
}

// Value of a suffix character (positions 3-5): space 0, A-Z 1-26, else -1.
static int suffix_value(char c) {
    if (c == ' ') return 0;
    if (is_upper(c)) return c - 'A' + 1;
    return -1;
}

// Aligns a typed callsign so that its digit sits in position 2 of a six-character
// field; 0 only when the field also packs.
int kv_normalize_call(const char *text, char out[7]) {
    if (!out) return -1;
    out[0] = 0;
    if (!text) return -1;
    while (*text == ' ') text++;
    if (*text == 0) return -1;
    char tok[8];
    int len = 0;
    for (; text[len] != 0 && text[len] != ' '; len++) {
        if (len == 7) return -1;
        char c = text[len];
        tok[len] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    bool lead = false;
    if (len <= 2) {
        lead = true;
    } else if (!is_digit(tok[2])) {
        if (len > 5) return -1;
        lead = true;
    } else if (len == 7) {
        return -1;
    }
    int n = 0;
    if (lead) out[n++] = ' ';
    for (int i = 0; i < len; i++) out[n++] = tok[i];
    while (n < 6) out[n++] = ' ';
    out[6] = 0;
    uint32_t value;
    return kv_pack_call(out, &value);
}

// Packs a normalized field into N = ((((c0*36+c1)*10+c2)*27+c3)*27+c4)*27+c5.
int kv_pack_call(const char field[6], uint32_t *value) {
    if (!field || !value) return -1;
    int c0 = prefix_value(field[0]);
    int c1 = prefix_value(field[1]) - 1;
    int c2 = prefix_value(field[2]) - 27;
    int c3 = suffix_value(field[3]);
    int c4 = suffix_value(field[4]);
    int c5 = suffix_value(field[5]);
    if (c0 < 0 || c1 < 0 || c2 < 0 || c2 > 9 || c3 < 0 || c4 < 0 || c5 < 0) return -1;
    uint32_t n = (uint32_t)c0;
    n = n * 36 + (uint32_t)c1;
    n = n * 10 + (uint32_t)c2;
    n = n * 27 + (uint32_t)c3;
    n = n * 27 + (uint32_t)c4;
    n = n * 27 + (uint32_t)c5;
    *value = n;
    return 0;
}

// Writes the field of a packed value; -1 above the largest value (nothing written)
// or when a suffix letter follows a blank (field written all the same).
int kv_unpack_call(uint32_t value, char out[7]) {
    if (!out || value > KV_CALL_MAX) return -1;
    uint32_t c5 = value % 27, c4 = (value / 27) % 27, c3 = (value / 729) % 27;
    uint32_t q = value / 19683;
    uint32_t c2 = q % 10, c1 = (q / 10) % 36, c0 = q / 360;
    if (value <= KV_SPACE_END)
        out[0] = ' ';
    else if (value <= KV_LETTER_END)
        out[0] = (char)('A' + c0 - 1);
    else
        out[0] = (char)('0' + c0 - 27);
    out[1] = c1 <= 25 ? (char)('A' + c1) : (char)('0' + c1 - 26);
    out[2] = (char)('0' + c2);
    const uint32_t suf[3] = {c3, c4, c5};
    for (int i = 0; i < 3; i++) out[3 + i] = suf[i] == 0 ? ' ' : (char)('A' + suf[i] - 1);
    out[6] = 0;
    if ((c3 == 0 && (c4 != 0 || c5 != 0)) || (c4 == 0 && c5 != 0)) return -1;
    return 0;
}

// One byte into the CRC register, least significant bit first.
static unsigned crc16_step(unsigned r, unsigned c) {
    for (int k = 0; k < 8; k++) {
        unsigned f = ((c >> k) & 1u) ^ (r & 1u);
        r >>= 1;
        if (f) r ^= 0xA001u;
    }
    return r;
}

unsigned kvc_crc16(const unsigned char *bytes, unsigned n) {
    unsigned r = 0;
    for (unsigned i = 0; bytes && i < n; i++) r = crc16_step(r, bytes[i]);
    return r;
}

// CRC-16/ARC register over the ASCII text of the bits ("1"/"0"), then the low and
// high bytes (a zero byte stands as 27 or 43), each written MSB first.
void kvc_crc(const unsigned char *bits, unsigned count, unsigned char out[16]) {
    if (!out) return;
    unsigned r = 0;
    for (unsigned i = 0; bits && i < count; i++) r = crc16_step(r, bits[i] ? 0x31u : 0x30u);
    unsigned lo = r & 0xFFu, hi = r >> 8;
    if (lo == 0) lo = 27;
    if (hi == 0) hi = 43;
    for (int i = 0; i < 8; i++) {
        out[i] = (unsigned char)((lo >> (7 - i)) & 1u);
        out[8 + i] = (unsigned char)((hi >> (7 - i)) & 1u);
    }
}

// The unwhitened 51-bit frame vector of a packed callsign.
void kvc_build_vector(uint32_t value, unsigned char vec[51]) {
    if (!vec) return;
    for (int i = 0; i < 4; i++) vec[i] = 0;
    for (int i = 0; i < 28; i++) vec[4 + i] = (unsigned char)((value >> (27 - i)) & 1u);
    kvc_crc(vec + 4, 28, vec + 32);
    unsigned char b[16];
    kvc_crc(vec + 4, 44, b);
    vec[48] = b[13];
    vec[49] = b[14];
    vec[50] = b[15];
}

// Accepts a vector only when it is byte for byte the one built from its own payload.
int kvc_check_vector(const unsigned char vec[51], uint32_t *value) {
    if (!vec || !value) return -1;
    for (int i = 0; i < 4; i++)
        if (vec[i] != 0) return -1;
    uint32_t n = 0;
    for (int i = 0; i < 28; i++) n = (n << 1) | (vec[4 + i] & 1u);
    unsigned char ref[51];
    kvc_build_vector(n, ref);
    if (std::memcmp(ref, vec, 51) != 0) return -1;
    *value = n;
    return 0;
}

// Text to the 239 chips of its OPERA frame; nothing is written on failure.
int kvc_encode(const char *text, unsigned char chips[KV_OPERA_CHIPS], char *field_out) {
    if (!chips) return -1;
    char field[7];
    uint32_t n;
    if (kv_normalize_call(text, field) != 0 || kv_pack_call(field, &n) != 0) return -1;
    if (field_out) std::memcpy(field_out, field, 7);
    unsigned char v[51];
    kvc_build_vector(n, v);
    for (int i = 0; i < 51; i++) v[i] ^= KVC_PSEUDO[i];
    unsigned char coded[KV_OPERA_PAIRS];
    for (int g = 0; g < KV_OPERA_GROUPS; g++) {
        int w = 4 * v[3 * g] + 2 * v[3 * g + 1] + v[3 * g + 2];
        for (int r = 0; r < 7; r++) coded[7 * g + r] = KVC_WALSH[w][r];
    }
    chips[0] = 1;
    for (int i = 0; i < KV_OPERA_PAIRS; i++) {
        unsigned char b = coded[KV_OPERA_WORD_BITS * (i % KV_OPERA_GROUPS) + i / KV_OPERA_GROUPS];
        chips[2 * i + 1] = (unsigned char)(1 - b);
        chips[2 * i + 2] = b;
    }
    return 0;
}
