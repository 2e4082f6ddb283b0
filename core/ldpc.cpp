// Binary LDPC codes of the KAVEL frames.
//
//   codeword   c[0] c[1] ............................. c[n-1]     n <= 192
//   bit set    word 0: positions 0-63 | word 1: 64-127 | word 2: 128-191 | word 3: 0
//   checks     check c: XOR of c[v] over its variables v = 0    m = n - k checks
//   generator  row i: the codeword with 1 at info_pos[i], 0 at the other
//              information positions; encoding XORs the rows of the set bits
//
// Decoding: sum-product belief propagation (flooding schedule) on the check
// graph, then, when it does not reach a zero syndrome, ordered-statistics
// decoding up to order 2 on the generator rows reduced to the most reliable
// independent positions.
#include "core/ldpc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kMaxN = 192;
constexpr int kMaxChecks = 256;
constexpr int kMaxCheckDeg = 32;
constexpr int kMaxVarDeg = 8;

// Dimensions a record can hold: 1 <= k < n <= 192.
bool dims_ok(int n, int k) { return k >= 1 && n > k && n <= kMaxN; }

bool bit_of(const uint64_t *set, int j) { return (set[j >> 6] >> (j & 63)) & 1u; }
void set_bit(uint64_t *set, int j) { set[j >> 6] |= uint64_t(1) << (j & 63); }
void flip_bit(uint64_t *set, int j) { set[j >> 6] ^= uint64_t(1) << (j & 63); }
void xor_into(uint64_t *dst, const uint64_t *src) {
    for (int w = 0; w < 4; w++) dst[w] ^= src[w];
}

}  // namespace

// Edge messages of one decode, indexed by edge: check c's e-th variable is edge
// first[c] + e. Codes of up to kStackEdges edges (both KAVEL codes) keep them
// on the stack; larger ones take them from the heap. Every decode has its own,
// so decodes on several threads do not meet.
constexpr int kStackEdges = 1024;

struct bp_messages {
    double stack_c2v[kStackEdges];
    double stack_v2c[kStackEdges];
    std::unique_ptr<double[]> heap;
    double *c2v = nullptr;
    double *v2c = nullptr;
    int first[kMaxChecks + 1];
};

// Sets up the edge offsets and the message storage; false when the heap
// storage a large code needs cannot be had.
static bool messages_open(const ldpc_code *code, bp_messages *s) {
    int edges = 0;
    for (int c = 0; c < code->m; c++) {
        s->first[c] = edges;
        edges += code->check_degree[c];
    }
    s->first[code->m] = edges;
    if (edges <= kStackEdges) {
        s->c2v = s->stack_c2v;
        s->v2c = s->stack_v2c;
        return true;
    }
    s->heap.reset(new (std::nothrow) double[2 * size_t(edges)]);
    if (!s->heap) return false;
    s->c2v = s->heap.get();
    s->v2c = s->heap.get() + edges;
    return true;
}

// qsort_r order of positions by descending reliability (ties left to qsort,
// which sorts exactly as qsort_r does).
static int cmp_rel(const void *pa, const void *pb, void *ctx) {
    const float *absl = static_cast<const float *>(ctx);
    int a = *static_cast<const int *>(pa);
    int b = *static_cast<const int *>(pb);
    return (absl[b] > absl[a]) - (absl[a] > absl[b]);
}

// Sum of the reliabilities of the positions where the candidate differs from
// the hard decision, in ascending position. Reliabilities are >= 0, so the sum
// only grows: the walk stops after a word once it has reached `limit`, which
// cannot change a "strictly smaller than limit" comparison.
static double osd_cost(const uint64_t *cand, const uint64_t *y, const float *rel, double limit) {
    double s = 0;
    for (int w = 0; w < 3; w++) {
        const float *r = rel + 64 * w;
        for (uint64_t d = cand[w] ^ y[w]; d; d &= d - 1) s += r[std::countr_zero(d)];
        if (s >= limit) break;
    }
    return s;
}

int ldpc_systematic(int n, int k, const uint8_t *check_degree, const uint8_t *check_vars,
                    const uint8_t *info_pos, uint64_t *gen3) {
    if (!check_degree || !check_vars || !info_pos || !gen3 || !dims_ok(n, k)) return -1;
    int m = n - k;
    // Parity-check rows as bit sets.
    uint64_t h[kMaxChecks][4] = {};
    size_t pos = 0;
    for (int c = 0; c < m; c++) {
        int d = check_degree[c];
        if (d > kMaxCheckDeg) return -1;
        for (int e = 0; e < d; e++) {
            int v = check_vars[pos++];
            if (v >= n) return -1;
            flip_bit(h[c], v);
        }
    }
    // The parity positions are the ones that carry no information bit.
    bool is_info[kMaxN] = {};
    for (int i = 0; i < k; i++) {
        if (info_pos[i] >= n || is_info[info_pos[i]]) return -1;
        is_info[info_pos[i]] = true;
    }
    int par[kMaxN];
    int np = 0;
    for (int j = 0; j < n; j++)
        if (!is_info[j]) par[np++] = j;
    // Reduce the checks so that row r holds parity position par[r] alone among
    // the parity positions.
    for (int r = 0; r < m; r++) {
        int p = par[r];
        int q = r;
        while (q < m && !bit_of(h[q], p)) q++;
        if (q == m) return -1;
        if (q != r)
            for (int w = 0; w < 4; w++) std::swap(h[q][w], h[r][w]);
        for (int o = 0; o < m; o++)
            if (o != r && bit_of(h[o], p)) xor_into(h[o], h[r]);
    }
    // Row r then reads c[par[r]] = XOR of its information positions.
    for (int i = 0; i < k; i++) {
        uint64_t row[4] = {};
        set_bit(row, info_pos[i]);
        for (int r = 0; r < m; r++)
            if (bit_of(h[r], info_pos[i])) set_bit(row, par[r]);
        for (int w = 0; w < 3; w++) gen3[3 * i + w] = row[w];
    }
    return 0;
}

int ldpc_load(ldpc_code *code, int n, int k, const uint8_t *check_degree,
              const uint8_t *check_vars, const uint64_t *gen3, const uint8_t *info_pos) {
    if (!code) return -1;
    std::memset(code, 0, sizeof *code);
    if (!check_degree || !check_vars || !gen3 || !info_pos || !dims_ok(n, k)) return -1;
    code->n = n;
    code->k = k;
    code->m = n - k;
    size_t pos = 0;
    bool ok = true;
    for (int c = 0; c < code->m && ok; c++) {
        int d = check_degree[c];
        if (d > kMaxCheckDeg) {
            ok = false;
            break;
        }
        code->check_degree[c] = d;
        for (int e = 0; e < d; e++) {
            int v = check_vars[pos++];
            if (v >= n || code->var_degree[v] == kMaxVarDeg) {
                ok = false;
                break;
            }
            code->check_vars[c][e] = v;
            code->var_checks[v][code->var_degree[v]++] = c;
        }
    }
    for (int i = 0; i < k && ok; i++) {
        for (int w = 0; w < 3; w++) code->gen_rows[i][w] = gen3[3 * i + w];
        code->info_pos[i] = info_pos[i];
        if (info_pos[i] >= n) ok = false;
    }
    if (!ok) {
        std::memset(code, 0, sizeof *code);
        return -1;
    }
    return 0;
}

void ldpc_encode(const ldpc_code *code, const uint8_t *info, uint8_t *codeword) {
    if (!code || !info || !codeword || !dims_ok(code->n, code->k)) return;
    uint64_t c[4] = {};
    for (int i = 0; i < code->k; i++)
        if (info[i]) xor_into(c, code->gen_rows[i]);
    for (int j = 0; j < code->n; j++) codeword[j] = bit_of(c, j);
}

// Sum-product decoding in the convention lambda = -llr (positive favours 0).
// Returns true when the hard decision in cw met every check.
static bool bp_decode(const ldpc_code *code, const float *llr, int max_iter, bp_messages *s,
                      uint8_t *cw) {
    const int n = code->n, m = code->m;
    double *c2v = s->c2v, *v2c = s->v2c;
    const int *first = s->first;
    for (int c = 0; c < m; c++)
        for (int e = 0; e < code->check_degree[c]; e++) {
            v2c[first[c] + e] = -double(llr[code->check_vars[c][e]]);
            c2v[first[c] + e] = 0;
        }
    double total[kMaxN];
    for (int it = 0; it < max_iter; it++) {
        for (int c = 0; c < m; c++) {
            const int d = code->check_degree[c];
            double t[kMaxCheckDeg];
            double prod = 1.0;
            for (int e = 0; e < d; e++) {
                double x = v2c[first[c] + e];
                double te = x > 30 ? 0.9999999999998128 : std::tanh(std::max(x, -30.0) * 0.5);
                if (std::fabs(te) < 1e-12) te = 1e-12;
                t[e] = te;
                prod *= te;
            }
            for (int e = 0; e < d; e++) {
                double r = std::clamp(prod / t[e], -0.999999, 0.999999);
                c2v[first[c] + e] = 2.0 * std::atanh(r);
            }
        }
        for (int v = 0; v < n; v++) total[v] = -double(llr[v]);
        for (int c = 0; c < m; c++)
            for (int e = 0; e < code->check_degree[c]; e++)
                total[code->check_vars[c][e]] += c2v[first[c] + e];
        for (int v = 0; v < n; v++) cw[v] = total[v] < 0 ? 1 : 0;
        bool even = true;
        for (int c = 0; c < m && even; c++) {
            int par = 0;
            for (int e = 0; e < code->check_degree[c]; e++) par ^= cw[code->check_vars[c][e]];
            even = par == 0;
        }
        if (even) return true;
        for (int c = 0; c < m; c++)
            for (int e = 0; e < code->check_degree[c]; e++)
                v2c[first[c] + e] = total[code->check_vars[c][e]] - c2v[first[c] + e];
    }
    return false;
}

// Ordered-statistics decoding: re-encode the hard decisions of the k most
// reliable independent positions, then try flipping one and two of them.
static void osd_decode(const ldpc_code *code, const float *rel, const uint64_t *y, int order,
                       int window, uint8_t *cw) {
    const int n = code->n, k = code->k;
    int sorted[kMaxN];
    for (int j = 0; j < n; j++) sorted[j] = j;
    qsort_r(sorted, n, sizeof sorted[0], cmp_rel, const_cast<float *>(rel));

    // Positions >= n never count: clear them in the working rows, which are
    // this decode's own copy of the generator.
    uint64_t G[kMaxChecks][4];
    uint64_t mask[4] = {};
    for (int j = 0; j < n; j++) set_bit(mask, j);
    for (int i = 0; i < k; i++)
        for (int w = 0; w < 4; w++) G[i][w] = code->gen_rows[i][w] & mask[w];

    int pivot[256];
    int l = 0;
    for (int q = 0; q < n && l < k; q++) {
        const int p = sorted[q];
        int r = l;
        while (r < k && !bit_of(G[r], p)) r++;
        if (r == k) continue;
        if (r != l)
            for (int w = 0; w < 4; w++) std::swap(G[r][w], G[l][w]);
        for (int o = 0; o < k; o++)
            if (o != l && bit_of(G[o], p)) xor_into(G[o], G[l]);
        pivot[l++] = p;
    }
    // Rows that found no pivot (dependent generator rows) take no part.
    const int kk = l;

    uint64_t c0[4] = {};
    for (int i = 0; i < kk; i++)
        if (bit_of(y, pivot[i])) xor_into(c0, G[i]);
    uint64_t best[4];
    std::memcpy(best, c0, sizeof best);
    double best_cost = osd_cost(c0, y, rel, HUGE_VAL);

    // A candidate differs from y at the pivots it flips, so their reliabilities
    // bound its cost from below (the pivots come in order of falling
    // reliability); a bound that reaches the best cost rules it out.
    // A candidate replaces the best only at a strictly smaller cost.
    auto consider = [&](const uint64_t cand[4]) {
        double cost = osd_cost(cand, y, rel, best_cost);
        if (cost < best_cost) {
            best_cost = cost;
            std::memcpy(best, cand, sizeof best);
        }
    };
    if (order >= 1) {
        for (int i = 0; i < kk; i++) {
            if (double(rel[pivot[i]]) >= best_cost) continue;
            uint64_t cand[4];
            for (int w = 0; w < 4; w++) cand[w] = c0[w] ^ G[i][w];
            consider(cand);
        }
    }
    if (order >= 2) {
        const int first = (window > 0 && window < kk) ? kk - window : 0;
        for (int i = first; i < kk - 1; i++) {
            if (double(rel[pivot[i]]) + double(rel[pivot[kk - 1]]) >= best_cost) continue;
            uint64_t ci[4];
            for (int w = 0; w < 4; w++) ci[w] = c0[w] ^ G[i][w];
            for (int j = i + 1; j < kk; j++) {
                if (double(rel[pivot[i]]) + double(rel[pivot[j]]) >= best_cost) continue;
                uint64_t cand[4];
                for (int w = 0; w < 4; w++) cand[w] = ci[w] ^ G[j][w];
                consider(cand);
            }
        }
    }
    for (int j = 0; j < n; j++) cw[j] = bit_of(best, j);
}

int ldpc_decode(const ldpc_code *code, const float *llr, int max_iter, int osd_order,
                int osd_window, uint8_t *codeword, uint8_t *info, double *discrepancy,
                int *method) {
    if (!code || !llr || !codeword || !info || !discrepancy || !method ||
        !dims_ok(code->n, code->k))
        return -1;
    const int n = code->n;
    // A NaN carries no information: it is decoded as an erased position.
    float l[kMaxN];
    float rel[kMaxN];
    uint64_t y[4] = {};
    uint8_t hard[kMaxN];
    for (int j = 0; j < n; j++) {
        l[j] = std::isnan(llr[j]) ? 0.0f : llr[j];
        rel[j] = std::fabs(l[j]);
        hard[j] = l[j] > 0 ? 1 : 0;
        if (hard[j]) set_bit(y, j);
    }

    int how = 0;
    bp_messages msgs;
    if (max_iter > 0 && !messages_open(code, &msgs)) return -1;
    if (max_iter > 0 && bp_decode(code, l, max_iter, &msgs, codeword)) {
        how = 1;
    } else if (osd_order < 0) {
        if (max_iter <= 0) std::memcpy(codeword, hard, n);
        return -1;
    } else {
        osd_decode(code, rel, y, osd_order, osd_window, codeword);
        how = 2;
    }

    double disc = 0;
    for (int j = 0; j < n; j++)
        if (codeword[j] != hard[j]) disc += double(rel[j]);
    *discrepancy = disc;
    for (int i = 0; i < code->k; i++) info[i] = codeword[code->info_pos[i]];
    *method = how;
    return 0;
}
