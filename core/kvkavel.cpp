// KAVEL frame coding: information bits, locator packing, CRC, whitening, LDPC
// code and chips; LLRs from measured chip energies; the frame check.
//
//   KAVEL S (type 0): k = 44 information bits, LDPC (119, 44), 239 chips
//     bit   0 ........................ 27 | 28 ............ 43
//           packed callsign N (28)         | CRC-16 (16)       CRC over 0-27, init 0xFFFF
//
//   KAVEL L (type 1): k = 69 information bits, LDPC (160, 69), 321 chips
//     bit   0 ............ 27 | 28 ............. 52 | 53 ........ 68
//           callsign N (28)    | locator (25)        | CRC-16 (16)  CRC over 0-52, init 0x1D0F
//
//   info[0..k-1] XOR whitening[0..k-1]  ->  LDPC encode  ->  c[0..n-1]
//
//   chip   0 | 1       2    | 3       4    | ... | 2n-1        2n
//          1 | 1-c[0]  c[0] | 1-c[1]  c[1] | ... | 1-c[n-1]  c[n-1]
//
// Fields are sent most significant bit first; the codeword order is the
// transmission order (no interleaver).
#include "core/kvkavel.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "core/kvcenc.h"
#include "core/kvframe.h"
#include "core/ldpc_tables.h"

namespace {

// Information bits of the two frame types; the coded bits are their pairs.
constexpr int KV_SHORT_INFO = 44;
constexpr int KV_LONG_INFO = 69;

// Whitening register: 20 bits, feedback x^20 + x^9 + x^5 + x + 1 (taps at
// register bits 0, 1, 5 and 9), a maximal-length sequence of 2^20 - 1 bits.
constexpr uint32_t KV_WHITE_SEED_SHORT = 0x5A3C9;
constexpr uint32_t KV_WHITE_SEED_LONG = 0xC61E5;

constexpr uint32_t KV_LOC_MAX = 18694799;  // RR99XX

void put_bits(uint8_t *bits, int at, uint32_t value, int count) {
    for (int i = 0; i < count; i++) bits[at + i] = (value >> (count - 1 - i)) & 1u;
}

uint32_t get_bits(const uint8_t *bits, int at, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; i++) v = (v << 1) | (bits[at + i] & 1u);
    return v;
}

// Frame types 0 and 1 only; the code must have the frame's dimensions.
const ldpc_code *frame_code(int type) {
    if (type != 0 && type != 1) return nullptr;
    const ldpc_code *code = kv_code(type);
    if (!code) return nullptr;
    if (code->k != (type == 0 ? KV_SHORT_INFO : KV_LONG_INFO) || code->n != kv_ncoded(type)) return nullptr;
    return code;
}

}  // namespace

// The generator rows are derived from the check tables here, at first use,
// instead of being stored as a second table: the checks stay the only source,
// so no generator table can fall out of step with them, and the elimination
// runs once per process in microseconds.
static int load_code(ldpc_code *code, int n, int k, const uint8_t *deg, const uint8_t *vars,
                     const uint8_t *pivot) {
    uint64_t gen[KV_LONG_INFO * 3];
    if (ldpc_systematic(n, k, deg, vars, pivot, gen) != 0) return -1;
    return ldpc_load(code, n, k, deg, vars, gen, pivot);
}

namespace {

// The two codes, short then long, and whether both loaded.
struct kv_codes {
    ldpc_code code[2];
    bool ok;
    kv_codes() {
        ok = load_code(&code[0], KV_SHORT_PAIRS, KV_SHORT_INFO, KVS_CHECK_DEG, KVS_CHECK_VAR,
                       KVS_PIVOT) == 0 &&
             load_code(&code[1], KV_LONG_PAIRS, KV_LONG_INFO, KVL_CHECK_DEG, KVL_CHECK_VAR,
                       KVL_PIVOT) == 0;
    }
};

}  // namespace

// The codes are built exactly once, by whichever thread asks first (a guarded
// static): every other thread that asks meanwhile waits for that load to
// finish, so no caller ever sees a half-built code. Tables that do not load
// stay unusable; they are constants, so a second try would fail the same way.
const ldpc_code *kv_code(int type) {
    static const kv_codes codes;
    if (!codes.ok) return nullptr;
    return &codes.code[type == 0 ? 0 : 1];
}

int kv_ncoded(int type) { return type == 0 ? KV_SHORT_PAIRS : KV_LONG_PAIRS; }

// CRC-16, polynomial 0x1021, bit by bit most significant first, no reflection
// and no final XOR; register starts at 0xFFFF for KAVEL S, 0x1D0F otherwise.
uint16_t kv_crc(int type, const uint8_t *bits, int count) {
    uint16_t r = type == 0 ? 0xFFFF : 0x1D0F;
    for (int i = 0; bits && i < count; i++) {
        bool f = ((r >> 15) & 1u) ^ (bits[i] != 0);
        r = uint16_t(r << 1);
        if (f) r ^= 0x1021;
    }
    return r;
}

// Whitening sequence of a frame type: each step outputs the register's lowest
// bit, shifts it down and enters the XOR of bits 0, 1, 5, 9 at bit 19.
void kv_whitening(int type, uint8_t *seq, int count) {
    uint32_t s = type == 0 ? KV_WHITE_SEED_SHORT : KV_WHITE_SEED_LONG;
    for (int i = 0; seq && i < count; i++) {
        seq[i] = s & 1u;
        uint32_t f = (s ^ (s >> 1) ^ (s >> 5) ^ (s >> 9)) & 1u;
        s = (s >> 1) | (f << 19);
    }
}

int kv_pack_loc(const char *text, uint32_t *value) {
    if (!text || !value) return -1;
    size_t len = strnlen(text, 7);
    if (len != 4 && len != 6) return -1;
    int ch[6];
    for (size_t i = 0; i < len; i++) ch[i] = std::toupper(static_cast<unsigned char>(text[i]));
    auto in = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
    if (!in(ch[0], 'A', 'R') || !in(ch[1], 'A', 'R') || !in(ch[2], '0', '9') ||
        !in(ch[3], '0', '9'))
        return -1;
    uint32_t sub = 0;
    if (len == 6) {
        if (!in(ch[4], 'A', 'X') || !in(ch[5], 'A', 'X')) return -1;
        sub = uint32_t((ch[4] - 'A') * 24 + (ch[5] - 'A') + 1);
    }
    uint32_t sq = uint32_t(((ch[0] - 'A') * 18 + (ch[1] - 'A')) * 100 + (ch[2] - '0') * 10 +
                           (ch[3] - '0'));
    *value = sq * 577 + sub;
    return 0;
}

int kv_unpack_loc(uint32_t value, char out[7]) {
    if (!out || value > KV_LOC_MAX) return -1;
    out[0] = char('A' + value / 1038600);
    out[1] = char('A' + (value / 57700) % 18);
    uint32_t square = (value / 577) % 100;
    out[2] = char('0' + square / 10);
    out[3] = char('0' + square % 10);
    uint32_t r = value % 577;
    if (r == 0) {
        out[4] = 0;
    } else {
        out[4] = char('A' + (r - 1) / 24);
        out[5] = char('A' + (r - 1) % 24);
        out[6] = 0;
    }
    return 0;
}

int kv_encode(int type, const char *call, const char *locator, uint8_t *chips) {
    const ldpc_code *code = frame_code(type);
    if (!code || !call || !chips) return -1;
    char field[7];
    uint32_t n_call;
    if (kv_normalize_call(call, field) != 0 || kv_pack_call(field, &n_call) != 0) return -1;
    uint8_t info[KV_LONG_INFO];
    put_bits(info, 0, n_call, 28);
    if (type == 1) {
        uint32_t loc;
        if (!locator || kv_pack_loc(locator, &loc) != 0) return -1;
        put_bits(info, 28, loc, 25);
        put_bits(info, 53, kv_crc(1, info, 53), 16);
    } else {
        put_bits(info, 28, kv_crc(0, info, 28), 16);
    }
    uint8_t white[KV_LONG_INFO];
    kv_whitening(type, white, code->k);
    for (int i = 0; i < code->k; i++) info[i] ^= white[i];
    uint8_t cw[KV_LONG_PAIRS];
    ldpc_encode(code, info, cw);
    chips[0] = 1;
    for (int i = 0; i < code->n; i++) {
        chips[2 * i + 1] = uint8_t(1 - cw[i]);
        chips[2 * i + 2] = cw[i];
    }
    return 0;
}

// Natural logarithm of the modified Bessel function I0 (Abramowitz-Stegun
// 9.8.1 below 3.75, 9.8.2 above); I0 is even, so |x| is used.
double ln_i0(double x) {
    x = std::fabs(x);
    if (x < 3.75) {
        double t = (x / 3.75) * (x / 3.75);
        return std::log(
            1.0 +
            t * (3.5156229 +
                 t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813))))));
    }
    double u = 3.75 / x;
    double p = 0.39894228 +
               u * (0.01328592 +
                    u * (0.00225319 +
                         u * (-0.00157565 +
                              u * (0.00916281 +
                                   u * (-0.02057706 +
                                        u * (0.02635537 + u * (-0.01647633 + u * 0.00392377)))))));
    return x - 0.5 * std::log(x) + std::log(p);
}

// A chip energy is usable when it is a finite value >= 0; negative marks a
// chip outside the data.
static bool usable(float e) { return std::isfinite(e) && e >= 0; }

double kv_llr(const float *e_first, const float *e_second, int n, double noise, float *llr,
              int mode) {
    if (!llr || n <= 0) return 0;
    for (int i = 0; i < n; i++) llr[i] = 0;
    // Without energies or a positive noise power no pair can be weighed.
    if (!e_first || !e_second || !(noise > 0) || !std::isfinite(noise)) return 0;
    double s = 0;
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (!usable(e_first[i]) || !usable(e_second[i])) continue;
        double d = (double(e_second[i]) - double(e_first[i])) / noise;
        s += d * d;
        count++;
    }
    if (count == 0) return 0;
    // With unit noise an on/off pair has E[d^2] = (A + 1)^2 + 1.
    double msq = s / count;
    double a = msq > 2 ? std::fmax(0.05, std::sqrt(msq - 1) - 1) : 0.05;
    for (int i = 0; i < n; i++) {
        if (!usable(e_first[i]) || !usable(e_second[i])) continue;
        double x1 = std::fmax(0.0, e_first[i] / noise);
        double x2 = std::fmax(0.0, e_second[i] / noise);
        if (mode == 1)
            llr[i] = float((x2 - x1) * a);
        else
            llr[i] = float(ln_i0(2 * std::sqrt(a * x2)) - ln_i0(2 * std::sqrt(a * x1)));
    }
    return a;
}

int kv_check(int type, const uint8_t *info, char *call, char *locator) {
    if (!info || !call || !locator) return -1;
    call[0] = 0;
    locator[0] = 0;
    const ldpc_code *code = frame_code(type);
    if (!code) return -1;
    const int k = code->k;
    uint8_t bits[KV_LONG_INFO];
    kv_whitening(type, bits, k);
    for (int i = 0; i < k; i++) bits[i] ^= info[i] & 1u;
    const int payload = k - 16;
    if (kv_crc(type, bits, payload) != get_bits(bits, payload, 16)) return -1;
    char field[7];
    if (kv_unpack_call(get_bits(bits, 0, 28), field) != 0) return -1;
    int lo = 0, hi = 6;
    while (lo < hi && field[lo] == ' ') lo++;
    while (hi > lo && field[hi - 1] == ' ') hi--;
    char loc[7] = {};
    if (type == 1 && kv_unpack_loc(get_bits(bits, 28, 25), loc) != 0) return -1;
    std::memcpy(call, field + lo, size_t(hi - lo));
    call[hi - lo] = 0;
    std::memcpy(locator, loc, sizeof loc);
    return 0;
}
