// Walsh-structured matched-filter sums of the deep search: every OPERA frame is 17
// groups of seven pairs, each group one of eight Walsh words, so the signed sums of
// all known frames come from 17 shared 8-point Hadamard transforms.
//
//  group g = pairs g, g+17, g+34, ..., g+102  (coded bits of word w_g)
//  H_g = Hadamard(0, D_g, D_g+17, ..., D_g+102),  group sum of word w = -H_g[w]
//  score of a callsign = sum over g of -H_g[w_g]

#include "core/kvcdeepw.h"

#include <cstring>

#include "core/kvcenc.h"

// The Walsh word of each group of a known frame: group g holds pairs g, g + 17, ...,
// g + 102, whose coded bits are the seven code bits of one word. False when a
// record's signs are not an OPERA frame (the caller then takes the plain loop).
bool kvc_known_words(const kvc_known &k, uint8_t word[KV_OPERA_GROUPS]) {
    for (int g = 0; g < KV_OPERA_GROUPS; g++) {
        int found = -1;
        for (int w = 0; w < 8 && found < 0; w++) {
            bool same = true;
            for (int r = 0; r < KV_OPERA_WORD_BITS && same; r++)
                same = (k.sign[g + KV_OPERA_GROUPS * r] > 0) == (KVC_WALSH[w][r] != 0);
            if (same) found = w;
        }
        if (found < 0) return false;
        word[g] = (uint8_t)found;
    }
    return true;
}

// Matched-filter sums of every known frame over one block of eight bins, through
// the Walsh structure of the frame: the signed sum over a group's seven pairs is
// one entry of an 8-point Hadamard transform of the group's differences, so the
// 8 x 17 group sums are made once and each callsign adds 17 of them (or 9 entries
// of tables of two groups, when enough callsigns share the tables).
//   sign of code bit r in word w = 2*parity(w & (r+1)) - 1 = -(-1)^parity(w & (r+1))
//   group sum of word w          = -H[w],  H = Hadamard transform of (0, D_g, D_g+17, ...)
// The sums leave normalised (times inv_root, the bins' 1 / sqrt(sum of squares)), and
// each callsign's running maximum over the row is kept in kmax.
void kvc_score_block_walsh(const float *const *pair_row, int64_t known_count,
                              const uint8_t *words, bool pairs, const float *inv_root,
                              float *const *row_ptr, kd_v8 *kmax, size_t b) {
    kd_v8 t[KV_OPERA_GROUPS][8];
    for (int g = 0; g < KV_OPERA_GROUPS; g++) {
        kd_v8 h[8];
        h[0] = kd_v8{};
        for (int r = 0; r < KV_OPERA_WORD_BITS; r++) {
            const float *d = pair_row[g + KV_OPERA_GROUPS * r] + b;
            h[r + 1].lo = load4(d);
            h[r + 1].hi = load4(d + 4);
        }
        for (int len = 1; len < 8; len *= 2)
            for (int i = 0; i < 8; i += 2 * len)
                for (int j = i; j < i + len; j++) {
                    const kd_v8 u = h[j], v = h[j + len];
                    h[j] = kd_v8{u.lo + v.lo, u.hi + v.hi};
                    h[j + len] = kd_v8{u.lo - v.lo, u.hi - v.hi};
                }
        for (int w = 0; w < 8; w++) t[g][w] = kd_v8{-h[w].lo, -h[w].hi};
    }
    const kd_v4 inv_lo = load4(inv_root + b), inv_hi = load4(inv_root + b + 4);
    auto put = [&](int64_t k, const kd_v8 &s) {
        const kd_v4 lo = s.lo * inv_lo, hi = s.hi * inv_hi;
        max4(kmax[k].lo, lo);
        max4(kmax[k].hi, hi);
        std::memcpy(row_ptr[k] + b, &lo, sizeof lo);
        std::memcpy(row_ptr[k] + b + 4, &hi, sizeof hi);
    };
    if (!pairs) {
        for (int64_t k = 0; k < known_count; k++) {
            const uint8_t *wk = words + (size_t)k * KV_OPERA_GROUPS;
            kd_v8 s = t[0][wk[0]];
            for (int g = 1; g < KV_OPERA_GROUPS; g++) add8(s, t[g][wk[g]]);
            put(k, s);
        }
        return;
    }
    // Tables of groups 2m and 2m+1 (m = 0 ... 7); group 16 stays single.
    constexpr int NP = KV_OPERA_GROUPS / 2;
    kd_v8 u[NP][64];
    for (int m = 0; m < NP; m++)
        for (int w1 = 0; w1 < 8; w1++)
            for (int w2 = 0; w2 < 8; w2++) {
                u[m][w1 * 8 + w2] = t[2 * m][w1];
                add8(u[m][w1 * 8 + w2], t[2 * m + 1][w2]);
            }
    for (int64_t k = 0; k < known_count; k++) {
        const uint8_t *wk = words + (size_t)k * KV_OPERA_GROUPS;
        kd_v8 s = t[KV_OPERA_GROUPS - 1][wk[KV_OPERA_GROUPS - 1]];
        for (int m = 0; m < NP; m++) add8(s, u[m][wk[2 * m] * 8 + wk[2 * m + 1]]);
        put(k, s);
    }
}
