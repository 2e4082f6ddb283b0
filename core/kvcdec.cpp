// OPERA soft list decoder, frame check, CRC-twin margin and callsign plausibility.
//
//  soft[KV_OPERA_PAIRS] in transmission order: soft[i] belongs to group g = i mod 17,
//  code bit r = i / 17, so group g owns soft[g], soft[g+17], ..., soft[g+102]
//
//     r=0  soft[ 0] soft[ 1] ... soft[ 16]
//     r=1  soft[17] soft[18] ... soft[ 33]
//      :
//     r=6  soft[102]         ... soft[118]
//          group 0  group 1      group 16
//
//  group 0 is always word 7 and group 1 one of words 0-3 (fixed frame bits).

#include "core/kvcdec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/kvcenc.h"

// Twin patterns: XOR value[j] into group[j]'s word. Rows 134 and 149 do not keep the
// CRC valid; they stay because every row is checked by the frame check anyway.
const kvc_twin KVC_TWINS[153] = {
    {2, {1, 6, 0, 0}, {3, 5, 0, 0}}, {2, {2, 7, 0, 0}, {3, 5, 0, 0}},           // 1-2
    {2, {3, 8, 0, 0}, {3, 5, 0, 0}}, {2, {4, 9, 0, 0}, {3, 5, 0, 0}},           // 3-4
    {3, {1, 12, 13, 0}, {2, 1, 6, 0}}, {3, {2, 6, 7, 0}, {6, 1, 2, 0}},         // 5-6
    {3, {2, 6, 7, 0}, {5, 1, 7, 0}}, {3, {3, 7, 8, 0}, {6, 1, 2, 0}},           // 7-8
    {3, {3, 7, 8, 0}, {5, 1, 7, 0}}, {3, {4, 8, 9, 0}, {6, 1, 2, 0}},           // 9-10
    {3, {4, 8, 9, 0}, {5, 1, 7, 0}}, {3, {4, 14, 15, 0}, {6, 5, 5, 0}},         // 11-12
    {3, {5, 8, 10, 0}, {7, 2, 3, 0}}, {3, {5, 9, 10, 0}, {6, 1, 2, 0}},         // 13-14
    {3, {5, 10, 11, 0}, {2, 5, 4, 0}}, {3, {5, 10, 13, 0}, {3, 4, 4, 0}},       // 15-16
    {3, {5, 13, 14, 0}, {3, 2, 2, 0}}, {3, {10, 13, 14, 0}, {4, 6, 2, 0}},      // 17-18
    {4, {1, 2, 6, 7}, {1, 7, 2, 1}}, {4, {1, 2, 6, 7}, {2, 7, 7, 1}},           // 19-20
    {4, {1, 2, 6, 7}, {3, 6, 4, 2}}, {4, {1, 2, 6, 7}, {1, 1, 3, 3}},           // 21-22
    {4, {1, 2, 6, 7}, {2, 1, 6, 3}}, {4, {1, 2, 6, 7}, {1, 4, 2, 4}},           // 23-24
    {4, {1, 2, 6, 7}, {2, 4, 7, 4}}, {4, {1, 2, 6, 7}, {3, 3, 5, 5}},           // 25-26
    {4, {1, 2, 6, 7}, {1, 2, 3, 6}}, {4, {1, 2, 6, 7}, {2, 2, 6, 6}},           // 27-28
    {4, {1, 2, 6, 7}, {3, 5, 4, 7}}, {4, {1, 3, 6, 8}, {1, 1, 3, 3}},           // 29-30
    {4, {1, 3, 6, 8}, {2, 1, 6, 3}}, {4, {1, 3, 6, 8}, {3, 3, 5, 5}},           // 31-32
    {4, {1, 3, 6, 8}, {1, 2, 3, 6}}, {4, {1, 3, 6, 8}, {2, 2, 6, 6}},           // 33-34
    {4, {1, 4, 6, 9}, {1, 1, 3, 3}}, {4, {1, 4, 6, 9}, {2, 1, 6, 3}},           // 35-36
    {4, {1, 4, 6, 9}, {3, 3, 5, 5}}, {4, {1, 4, 6, 9}, {1, 2, 3, 6}},           // 37-38
    {4, {1, 4, 6, 9}, {2, 2, 6, 6}}, {4, {1, 5, 6, 10}, {1, 2, 3, 6}},          // 39-40
    {4, {1, 5, 6, 10}, {2, 2, 6, 6}}, {4, {1, 6, 10, 11}, {1, 3, 3, 4}},        // 41-42
    {4, {1, 6, 10, 11}, {2, 6, 3, 4}}, {4, {1, 6, 12, 13}, {1, 5, 1, 6}},       // 43-44
    {4, {1, 6, 13, 15}, {2, 2, 4, 1}}, {4, {1, 6, 13, 15}, {1, 7, 4, 1}},       // 45-46
    {4, {1, 6, 13, 16}, {1, 3, 7, 4}}, {4, {1, 6, 13, 16}, {2, 6, 7, 4}},       // 47-48
    {4, {1, 10, 12, 14}, {2, 4, 1, 2}}, {4, {2, 3, 6, 8}, {7, 7, 1, 1}},        // 49-50
    {4, {2, 3, 6, 8}, {7, 4, 1, 4}}, {4, {2, 3, 7, 8}, {1, 7, 2, 1}},           // 51-52
    {4, {2, 3, 7, 8}, {2, 7, 7, 1}}, {4, {2, 3, 7, 8}, {3, 6, 4, 2}},           // 53-54
    {4, {2, 3, 7, 8}, {1, 1, 3, 3}}, {4, {2, 3, 7, 8}, {2, 1, 6, 3}},           // 55-56
    {4, {2, 3, 7, 8}, {1, 4, 2, 4}}, {4, {2, 3, 7, 8}, {2, 4, 7, 4}},           // 57-58
    {4, {2, 3, 7, 8}, {3, 3, 5, 5}}, {4, {2, 3, 7, 8}, {1, 2, 3, 6}},           // 59-60
    {4, {2, 3, 7, 8}, {2, 2, 6, 6}}, {4, {2, 3, 7, 8}, {3, 5, 4, 7}},           // 61-62
    {4, {2, 4, 7, 9}, {1, 1, 3, 3}}, {4, {2, 4, 7, 9}, {2, 1, 6, 3}},           // 63-64
    {4, {2, 4, 7, 9}, {3, 3, 5, 5}}, {4, {2, 4, 7, 9}, {1, 2, 3, 6}},           // 65-66
    {4, {2, 4, 7, 9}, {2, 2, 6, 6}}, {4, {2, 5, 7, 10}, {1, 2, 3, 6}},          // 67-68
    {4, {2, 5, 7, 10}, {2, 2, 6, 6}}, {4, {2, 7, 10, 11}, {1, 3, 3, 4}},        // 69-70
    {4, {2, 7, 10, 11}, {2, 6, 3, 4}}, {4, {2, 7, 13, 16}, {1, 3, 7, 4}},       // 71-72
    {4, {2, 7, 13, 16}, {2, 6, 7, 4}}, {4, {3, 4, 5, 10}, {1, 7, 1, 1}},        // 73-74
    {4, {3, 4, 7, 9}, {7, 7, 1, 1}}, {4, {3, 4, 7, 9}, {7, 4, 1, 4}},           // 75-76
    {4, {3, 4, 8, 9}, {1, 7, 2, 1}}, {4, {3, 4, 8, 9}, {2, 7, 7, 1}},           // 77-78
    {4, {3, 4, 8, 9}, {3, 6, 4, 2}}, {4, {3, 4, 8, 9}, {1, 1, 3, 3}},           // 79-80
    {4, {3, 4, 8, 9}, {2, 1, 6, 3}}, {4, {3, 4, 8, 9}, {1, 4, 2, 4}},           // 81-82
    {4, {3, 4, 8, 9}, {2, 4, 7, 4}}, {4, {3, 4, 8, 9}, {3, 3, 5, 5}},           // 83-84
    {4, {3, 4, 8, 9}, {1, 2, 3, 6}}, {4, {3, 4, 8, 9}, {2, 2, 6, 6}},           // 85-86
    {4, {3, 4, 8, 9}, {3, 5, 4, 7}}, {4, {3, 4, 11, 13}, {1, 7, 4, 4}},         // 87-88
    {4, {3, 5, 7, 10}, {6, 7, 1, 3}}, {4, {3, 5, 8, 10}, {3, 7, 7, 3}},         // 89-90
    {4, {3, 5, 8, 10}, {1, 5, 1, 5}}, {4, {3, 5, 8, 10}, {2, 5, 4, 5}},         // 91-92
    {4, {3, 5, 8, 10}, {1, 2, 3, 6}}, {4, {3, 5, 8, 10}, {2, 2, 6, 6}},         // 93-94
    {4, {3, 5, 8, 11}, {1, 7, 1, 4}}, {4, {3, 5, 8, 11}, {2, 7, 4, 4}},         // 95-96
    {4, {3, 8, 10, 11}, {1, 3, 3, 4}}, {4, {3, 8, 10, 11}, {2, 6, 3, 4}},       // 97-98
    {4, {3, 8, 13, 16}, {1, 3, 7, 4}}, {4, {3, 8, 13, 16}, {2, 6, 7, 4}},       // 99-100
    {4, {4, 5, 8, 10}, {7, 4, 1, 4}}, {4, {4, 5, 8, 10}, {7, 3, 3, 7}},         // 101-102
    {4, {4, 5, 8, 13}, {7, 7, 1, 4}}, {4, {4, 5, 9, 10}, {3, 6, 4, 2}},         // 103-104
    {4, {4, 5, 9, 10}, {1, 4, 2, 4}}, {4, {4, 5, 9, 10}, {2, 4, 7, 4}},         // 105-106
    {4, {4, 5, 9, 10}, {1, 2, 3, 6}}, {4, {4, 5, 9, 10}, {2, 2, 6, 6}},         // 107-108
    {4, {4, 5, 9, 13}, {1, 7, 2, 4}}, {4, {4, 5, 9, 13}, {2, 7, 7, 4}},         // 109-110
    {4, {4, 5, 13, 15}, {7, 4, 1, 1}}, {4, {4, 8, 10, 13}, {7, 3, 3, 4}},       // 111-112
    {4, {4, 8, 11, 16}, {7, 1, 5, 5}}, {4, {4, 9, 10, 11}, {1, 3, 3, 4}},       // 113-114
    {4, {4, 9, 10, 11}, {2, 6, 3, 4}}, {4, {4, 9, 11, 16}, {1, 2, 5, 5}},       // 115-116
    {4, {4, 9, 11, 16}, {2, 7, 5, 5}}, {4, {4, 9, 13, 16}, {1, 3, 7, 4}},       // 117-118
    {4, {4, 9, 13, 16}, {2, 6, 7, 4}}, {4, {4, 9, 14, 15}, {5, 5, 5, 5}},       // 119-120
    {4, {4, 11, 12, 16}, {3, 6, 6, 3}}, {4, {5, 6, 9, 15}, {7, 4, 1, 1}},       // 121-122
    {4, {5, 6, 10, 15}, {1, 4, 2, 1}}, {4, {5, 8, 9, 10}, {1, 2, 1, 1}},        // 123-124
    {4, {5, 8, 10, 11}, {5, 2, 6, 4}}, {4, {5, 8, 10, 13}, {4, 2, 7, 4}},       // 125-126
    {4, {5, 8, 13, 15}, {3, 1, 5, 1}}, {4, {5, 9, 10, 11}, {4, 1, 7, 4}},       // 127-128
    {4, {5, 9, 10, 13}, {5, 1, 6, 4}}, {4, {5, 9, 13, 16}, {7, 1, 3, 4}},       // 129-130
    {4, {5, 10, 11, 13}, {1, 1, 4, 4}}, {4, {5, 10, 11, 16}, {6, 1, 1, 5}},     // 131-132
    {4, {5, 10, 11, 16}, {4, 4, 5, 5}}, {4, {5, 10, 11, 16}, {6, 1, 1, 6}},     // 133-134
    {4, {5, 10, 13, 16}, {1, 2, 3, 4}}, {4, {5, 10, 13, 16}, {2, 6, 7, 4}},     // 135-136
    {4, {5, 11, 13, 16}, {7, 5, 4, 5}}, {4, {6, 12, 13, 15}, {2, 1, 2, 1}},     // 137-138
    {4, {6, 12, 13, 16}, {6, 1, 1, 4}}, {4, {6, 13, 15, 16}, {4, 3, 1, 4}},     // 139-140
    {4, {7, 9, 15, 16}, {2, 1, 5, 3}}, {4, {7, 10, 12, 16}, {1, 4, 6, 2}},      // 141-142
    {4, {8, 9, 11, 13}, {2, 1, 4, 4}}, {4, {8, 9, 14, 15}, {1, 2, 5, 5}},       // 143-144
    {4, {8, 10, 13, 15}, {1, 4, 1, 1}}, {4, {8, 11, 13, 16}, {2, 1, 3, 1}},     // 145-146
    {4, {8, 13, 14, 15}, {1, 7, 2, 1}}, {4, {9, 10, 11, 16}, {1, 3, 1, 5}},     // 147-148
    {4, {9, 10, 11, 16}, {1, 3, 1, 6}}, {4, {9, 11, 12, 16}, {5, 6, 6, 3}},     // 149-150
    {4, {9, 11, 13, 16}, {1, 5, 7, 1}}, {4, {9, 13, 14, 15}, {2, 7, 7, 4}},     // 151-152
    {4, {10, 11, 13, 16}, {3, 4, 7, 4}},                                        // 153
};

static constexpr int KVC_GROUPS = KV_OPERA_GROUPS;
static constexpr int KVC_SINGLES = 3 + 15 * 7;            // single word changes
static constexpr int KVC_CANDS = 1 + KVC_SINGLES + 120 + 56; // empty, singles, pairs, triples

// One change of the best frame: up to three groups moved to other words.
struct kvc_cand {
    double cost;
    uint8_t count;
    uint8_t group[3];
    uint8_t word[3];
};

// Ascending order on the double at the start of a record.
static int cmp_cand(const void *a, const void *b) {
    double x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return (x > y) - (y > x);
}

// Stable merge sort by cmp_cand in a stack buffer: the C library sort may take
// heap memory for an array this size, and this runs for every hypothesis.
// Entries of equal cost keep the order in which they were made.
static void sort_cands(kvc_cand *a, int n) {
    kvc_cand tmp[KVC_CANDS];
    for (int width = 1; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            const int mid = lo + width < n ? lo + width : n;
            const int hi = lo + 2 * width < n ? lo + 2 * width : n;
            int i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // Branch-free step: the costs are random, a branch would mispredict.
                const int take = cmp_cand(&a[j], &a[i]) < 0;
                tmp[k++] = a[take ? j : i];
                j += take;
                i += 1 - take;
            }
            while (i < mid) tmp[k++] = a[i++];
            while (j < hi) tmp[k++] = a[j++];
        }
        std::memcpy(a, tmp, sizeof(kvc_cand) * (size_t)n);
    }
}

// Words a group may hold: group 0 only 7, group 1 words 0-3, the others all eight.
static int first_word(unsigned g) { return g == 0 ? 7 : 0; }
static int last_word(unsigned g) { return g == 1 ? 3 : 7; }

// Eight Walsh correlations of group g. A non-finite soft value (a damaged float
// recording) counts as 0, so that metrics and costs stay ordered numbers.
static void group_metrics(const float soft[KV_OPERA_PAIRS], unsigned g, double m[8]) {
    double s[7];
    for (int r = 0; r < 7; r++) {
        float v = soft[g + KV_OPERA_GROUPS * r];
        s[r] = std::isfinite(v) ? (double)v : 0.0;
    }
    for (int w = 0; w < 8; w++) {
        double acc = 0.0;
        for (int r = 0; r < 7; r++) acc += KVC_WALSH[w][r] ? s[r] : -s[r];
        m[w] = acc;
    }
}

// Best allowed word of a group; the lowest-numbered of equal maxima wins.
static int best_word(const double m[8], unsigned g) {
    double best = -1e300;
    int h = first_word(g);
    for (int w = first_word(g); w <= last_word(g); w++)
        if (m[w] > best) {
            best = m[w];
            h = w;
        }
    return h;
}

// Reorders a so that its k cheapest entries come first, in the order a stable
// sort by cost gives them, and the others follow in their original order. The
// k-th cost is found by selection, so only k entries are sorted.
static void cheapest_first(kvc_cand *a, int n, int k) {
    if (k >= n) {
        sort_cands(a, n);
        return;
    }
    if (k < 1) return;
    double cost[KVC_CANDS];
    for (int i = 0; i < n; i++) cost[i] = a[i].cost;
    std::nth_element(cost, cost + (k - 1), cost + n);
    const double limit = cost[k - 1];
    int room = k;  // entries equal to the limit that still fit
    for (int i = 0; i < n; i++) room -= a[i].cost < limit;
    kvc_cand tmp[KVC_CANDS];
    int head = 0, tail = k;
    for (int i = 0; i < n; i++) {
        if (a[i].cost < limit || (a[i].cost == limit && room-- > 0))
            tmp[head++] = a[i];
        else
            tmp[tail++] = a[i];
    }
    std::memcpy(a, tmp, sizeof(kvc_cand) * (size_t)n);
    sort_cands(a, k);
}

// Soft metric of the best frame: the sum of each group's best allowed correlation.
double kvc_frame_metric(const float soft[KV_OPERA_PAIRS]) {
    if (!soft) return 0.0;
    double e = 0.0;
    for (unsigned g = 0; g < KVC_GROUPS; g++) {
        double m[8];
        group_metrics(soft, g, m);
        double best = -1e300;
        for (int w = first_word(g); w <= last_word(g); w++)
            if (m[w] > best) best = m[w];
        e += best;
    }
    return e;
}

// Frames in ascending cost: the best frame, then one, two or three groups moved to
// cheaper alternatives (pairs from the 16 cheapest single changes, triples from 8).
int kvc_list_frames(const float soft[KV_OPERA_PAIRS], int max, kvc_frame *out) {
    if (!soft || !out || max < 1) return 0;
    double m[KVC_GROUPS][8];
    uint8_t h[KVC_GROUPS];
    double e = 0.0;
    for (unsigned g = 0; g < KVC_GROUPS; g++) {
        group_metrics(soft, g, m[g]);
        h[g] = (uint8_t)best_word(m[g], g);
        e += m[g][h[g]];
    }
    kvc_cand single[KVC_SINGLES];
    int ns = 0;
    for (unsigned g = 0; g < KVC_GROUPS; g++)
        for (int w = first_word(g); w <= last_word(g); w++) {
            if (w == h[g]) continue;
            single[ns] = kvc_cand{m[g][h[g]] - m[g][w], 1, {(uint8_t)g, 0, 0}, {(uint8_t)w, 0, 0}};
            ns++;
        }
    // Pairs draw on the 16 cheapest single changes, triples on the 8 cheapest.
    cheapest_first(single, ns, 16);

    kvc_cand cand[KVC_CANDS];
    int nc = 0;
    cand[nc++] = kvc_cand{0.0, 0, {0, 0, 0}, {0, 0, 0}};
    for (int a = 0; a < ns; a++) cand[nc++] = single[a];
    const int np = ns < 16 ? ns : 16;
    for (int a = 0; a < np; a++)
        for (int b = a + 1; b < np; b++) {
            const kvc_cand &x = single[a], &y = single[b];
            if (x.group[0] == y.group[0]) continue;
            cand[nc++] = kvc_cand{x.cost + y.cost, 2, {x.group[0], y.group[0], 0},
                                  {x.word[0], y.word[0], 0}};
        }
    const int nt = ns < 8 ? ns : 8;
    for (int a = 0; a < nt; a++)
        for (int b = a + 1; b < nt; b++)
            for (int c = b + 1; c < nt; c++) {
                const kvc_cand &x = single[a], &y = single[b], &z = single[c];
                if (x.group[0] == y.group[0] || x.group[0] == z.group[0] ||
                    y.group[0] == z.group[0])
                    continue;
                cand[nc++] = kvc_cand{(x.cost + y.cost) + z.cost, 3,
                                      {x.group[0], y.group[0], z.group[0]},
                                      {x.word[0], y.word[0], z.word[0]}};
            }
    const int n = max < nc ? max : nc;
    cheapest_first(cand, nc, n);
    for (int i = 0; i < n; i++) {
        out[i].metric = e - cand[i].cost;
        out[i].cost = cand[i].cost;
        std::memcpy(out[i].symbol, h, KVC_GROUPS);
        for (int j = 0; j < cand[i].count; j++) out[i].symbol[cand[i].group[j]] = cand[i].word[j];
    }
    return n;
}

// Expands the 17 words to the whitened vector, removes the whitening and checks
// CRC and callsign; writes the field and the packed value on success.
int kvc_check_frame(const kvc_frame *f, char call[7], uint32_t *value) {
    if (!f || !call || !value) return -1;
    unsigned char v[51];
    for (int g = 0; g < KVC_GROUPS; g++) {
        unsigned s = f->symbol[g];
        if (s > 7) return -1;
        v[3 * g] = (unsigned char)(((s >> 2) & 1u) ^ KVC_PSEUDO[3 * g]);
        v[3 * g + 1] = (unsigned char)(((s >> 1) & 1u) ^ KVC_PSEUDO[3 * g + 1]);
        v[3 * g + 2] = (unsigned char)((s & 1u) ^ KVC_PSEUDO[3 * g + 2]);
    }
    if (kvc_check_vector(v, value) != 0) return -1;
    return kv_unpack_call(*value, call) == 0 ? 0 : -1;
}

// Smallest soft-metric loss from frame f to another valid frame reached by a twin
// pattern (optionally a plausible one); 1e30 when no pattern leads to one.
double kvc_twin_margin(const float soft[KV_OPERA_PAIRS], const kvc_frame *f, int require_plausible,
                       char twin_call[7]) {
    if (twin_call) twin_call[0] = 0;
    if (!soft || !f) return 1e30;
    double m[KVC_GROUPS][8];
    for (unsigned g = 0; g < KVC_GROUPS; g++) {
        if (f->symbol[g] > 7) return 1e30;
        group_metrics(soft, g, m[g]);
    }
    double best = 1e30;
    for (const kvc_twin &row : KVC_TWINS) {
        kvc_frame copy = *f;
        double loss = 0.0;
        for (int j = 0; j < row.count && j < 4; j++) {
            unsigned g = row.group[j];
            uint8_t s = f->symbol[g];
            uint8_t t = (uint8_t)((s ^ row.value[j]) & 7u);
            copy.symbol[g] = t;
            loss += m[g][s] - m[g][t];
        }
        if (copy.symbol[1] & 4u) continue;
        if (loss >= best) continue;
        char call[7];
        uint32_t value;
        if (kvc_check_frame(&copy, call, &value) != 0) continue;
        if (require_plausible && !kv_call_plausible(call)) continue;
        best = loss;
        if (twin_call) std::memcpy(twin_call, call, 7);
    }
    return best;
}

// Letter-and-digit prefixes in use; a letter followed by a digit outside them
// (and every prefix of two digits, or starting with 0 or Q) marks a false decode.
static const char KVC_LETTER_DIGIT[][3] = {
    "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "C2", "C3", "C4", "C5", "C6", "C7",
    "C8", "C9", "D2", "D3", "D4", "D5", "D6", "D7", "D8", "D9", "E2", "E3", "E4", "E5",
    "E6", "E7", "H2", "H3", "H4", "H6", "H7", "H8", "H9", "J2", "J3", "J4", "J5", "J6",
    "J7", "J8", "L2", "L3", "L4", "L5", "L6", "L7", "L8", "L9", "P2", "P3", "P4", "P5",
    "S2", "S3", "S5", "S6", "S7", "S8", "S9", "T2", "T3", "T4", "T5", "T6", "T7", "T8",
    "V2", "V3", "V4", "V5", "V6", "V7", "V8", "Z2", "Z3", "Z6", "Z8",
};
static const char KVC_ONE_LETTER[] = "BFGIKMNRW";

// Structural check of a decoded callsign field: a suffix letter and a prefix that
// can be issued. 1 plausible, 0 not.
int kv_call_plausible(const char field[7]) {
    if (!field) return 0;
    const char p0 = field[0], p1 = field[1];
    const bool d1 = p1 >= '0' && p1 <= '9';
    if (field[3] == ' ') return 0;
    if (p0 == ' ') return p1 != 0 && std::strchr(KVC_ONE_LETTER, p1) != nullptr;
    if (p0 == 'Q') return 0;
    if (p0 >= '0' && p0 <= '9') {
        if (p0 == '0') return 0;
        if (p0 == '1') return p1 == 'A';
        return !d1;
    }
    if (!d1) return 1;
    for (const char *pair : KVC_LETTER_DIGIT)
        if (pair[0] == p0 && pair[1] == p1) return 1;
    return 0;
}
