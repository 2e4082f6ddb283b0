// Matched-filter sums of the deep search through the OPERA frame's Walsh words:
// the vector types both paths of the search share, and the Walsh fast path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/kvcdeep.h"
#include "core/kvframe.h"

// Four floats in one vector register (a compiler extension that falls back to
// scalar code where no vector unit exists).
typedef float kd_v4 __attribute__((vector_size(16)));

static inline kd_v4 load4(const float *p) {
    kd_v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight bins as two vector registers of four.
struct kd_v8 {
    kd_v4 lo, hi;
};

static inline void add8(kd_v8 &a, const kd_v8 &b) {
    a.lo += b.lo;
    a.hi += b.hi;
}

static inline void max4(kd_v4 &m, const kd_v4 &s) { m = s > m ? s : m; }

// The Walsh word of each group of a known frame; false when a record's signs are
// not an OPERA frame (the caller then takes the plain loop).
bool kvc_known_words(const kvc_known &k, uint8_t word[KV_OPERA_GROUPS]);

// Normalised matched-filter sums of every known frame over the block of eight bins
// from b (pair_row: the 119 difference rows; words: 17 per callsign; pairs: tables
// of two groups; inv_root: 1 / sqrt(sum of squares) per bin). Each callsign's row
// gets its sums and kmax its running maximum.
void kvc_score_block_walsh(const float *const *pair_row, int64_t known_count,
                           const uint8_t *words, bool pairs, const float *inv_root,
                           float *const *row_ptr, kd_v8 *kmax, size_t b);
