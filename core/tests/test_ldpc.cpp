// LDPC codec: the two KAVEL codes derived from their check tables and verified
// structurally, table loading, systematic encoding, and the decoder's paths
// (belief propagation, ordered statistics of orders 0-2 and their window).
#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/kvkavel.h"
#include "core/ldpc.h"
#include "core/ldpc_tables.h"

namespace {

using Row = std::bitset<256>;

// Expected shape of one code, written out here so the tables are checked against independent
// numbers. The fields must agree with each other: the counts in degree_count add up to n - k and
// the weighted sum gives edges. For the short code, 57 + 18 = 75 = 119 - 44 checks, and 57 * 5 +
// 18 * 4 = 357 edges, which is 3 per variable.
struct CodeCase {
    const char *name;
    int type;
    int n, k;
    const uint8_t *deg;
    int ndeg;
    const uint8_t *vars;
    int nvars;
    std::map<int, int> degree_count;  // check degree -> number of checks
    int edges;
    std::vector<int> info;            // information positions, written out here
};

// Both ends of the range are included, and the single positions come first, so the result is
// ascending only if they lie below from. For the short code, 3 singles and 78..118 (41 positions)
// give the k = 44 entries.
std::vector<int> positions(std::initializer_list<int> single, int from, int to) {
    std::vector<int> p(single);
    for (int j = from; j <= to; j++) p.push_back(j);
    return p;
}

// Built once on the first call and returned by reference. The table lengths can be taken with
// sizeof because the entries are single bytes.
const std::vector<CodeCase> &codes() {
    static const std::vector<CodeCase> c = {
        {"short", 0, 119, 44, KVS_CHECK_DEG, int(sizeof KVS_CHECK_DEG), KVS_CHECK_VAR,
         int(sizeof KVS_CHECK_VAR), {{5, 57}, {4, 18}}, 357, positions({49, 75, 76}, 78, 118)},
        {"long", 1, 160, 69, KVL_CHECK_DEG, int(sizeof KVL_CHECK_DEG), KVL_CHECK_VAR,
         int(sizeof KVL_CHECK_VAR), {{5, 66}, {6, 25}}, 480, positions({90, 91}, 93, 159)},
    };
    return c;
}

// Parity-check rows straight from the constant tables.
std::vector<Row> check_rows(const CodeCase &cc) {
    std::vector<Row> rows;
    // The variable lists of all checks follow one another without separators, so pos must run on
    // across checks; the degrees alone tell where one list ends.
    int pos = 0;
    for (int c = 0; c < cc.ndeg; c++) {
        Row r;
        // A flip adds modulo 2: a variable listed twice in one check would cancel out, as it does
        // in the parity equation.
        for (int e = 0; e < cc.deg[c]; e++) r.flip(cc.vars[pos++]);
        rows.push_back(r);
    }
    return rows;
}

// Gauss-Jordan elimination over GF(2). The rows are taken by value because the elimination
// overwrites them.
int gf2_rank(std::vector<Row> rows, int n) {
    int rank = 0;
    for (int col = 0; col < n && rank < int(rows.size()); col++) {
        int p = rank;
        while (p < int(rows.size()) && !rows[p][col]) p++;
        // No remaining row has a 1 in this column, so it adds nothing to the rank, and the same
        // row slot is tried with the next column.
        if (p == int(rows.size())) continue;
        std::swap(rows[p], rows[rank]);
        for (int r = 0; r < int(rows.size()); r++)
            if (r != rank && rows[r][col]) rows[r] ^= rows[rank];
        rank++;
    }
    return rank;
}

// Unpacks generator row i: position j is bit j & 63 of word j >> 6, so position 70 is bit 6 of
// word 1.
Row gen_row(const ldpc_code *code, int i) {
    Row r;
    for (int j = 0; j < 256; j++)
        if ((code->gen_rows[i][j >> 6] >> (j & 63)) & 1u) r.set(j);
    return r;
}

// Any non-zero byte counts as a 1, so a caller that needs strict 0/1 output has to check the bytes
// itself.
Row to_row(const uint8_t *bits, int n) {
    Row r;
    for (int j = 0; j < n; j++)
        if (bits[j]) r.set(j);
    return r;
}

// A check holds when it overlaps the word in an even number of positions; one odd overlap is
// enough to reject the word.
bool satisfies(const std::vector<Row> &checks, const Row &c) {
    for (const Row &h : checks)
        if ((h & c).count() % 2) return false;
    return true;
}

// Noise-free soft values of a codeword: +a for a 1-bit, -a for a 0-bit.
std::vector<float> clean_llr(const std::vector<uint8_t> &cw, float a = 1.0f) {
    std::vector<float> l(cw.size());
    for (size_t j = 0; j < cw.size(); j++) l[j] = cw[j] ? a : -a;
    return l;
}

// Takes one generator draw per bit, so adding or reordering calls changes the vectors a seeded
// test sees afterwards.
std::vector<uint8_t> random_info(std::mt19937 &rng, int k) {
    std::vector<uint8_t> info(k);
    for (auto &b : info) b = rng() & 1u;
    return info;
}

// The buffer starts as 0xAA, neither 0 nor 1, so a position the encoder fails to write shows up in
// the comparisons.
std::vector<uint8_t> encode(const ldpc_code *code, const std::vector<uint8_t> &info) {
    std::vector<uint8_t> cw(code->n, 0xAA);
    ldpc_encode(code, info.data(), cw.data());
    return cw;
}

// Result of one decoder call. disc and method start at -1 so that a test can tell whether the
// decoder wrote them.
struct Decoded {
    int rc;
    std::vector<uint8_t> cw, info;
    double disc = -1;
    int method = -1;
};

// Runs the decoder into buffers prefilled with 0xAA. In the tests, iters 0 leaves out belief
// propagation and order -1 leaves out ordered statistics, which lets each path be tested alone.
Decoded decode(const ldpc_code *code, const std::vector<float> &llr, int iters, int order,
               int window = 0) {
    Decoded d;
    d.cw.assign(code->n, 0xAA);
    d.info.assign(code->k, 0xAA);
    d.rc = ldpc_decode(code, llr.data(), iters, order, window, d.cw.data(), d.info.data(), &d.disc,
                       &d.method);
    return d;
}

// Plain ordered-statistics decoding, written straight from its description:
// positions by descending reliability, generator rows reduced on them, the
// re-encoded hard decision, then every single and pair flip of the pivots in
// order, each cost summed over all differing positions.
const float *g_ref_rel;
// Sorts position indices by descending reliability: a positive result puts b first when b is more
// reliable. qsort passes no context, so g_ref_rel must point to the reliabilities before the sort
// starts.
int ref_cmp(const void *pa, const void *pb) {
    int a = *static_cast<const int *>(pa), b = *static_cast<const int *>(pb);
    return (g_ref_rel[b] > g_ref_rel[a]) - (g_ref_rel[a] > g_ref_rel[b]);
}

std::vector<uint8_t> osd_reference(const ldpc_code *code, const std::vector<float> &llr, int order,
                                   int window) {
    const int n = code->n, k = code->k;
    std::vector<float> rel(n);
    Row y;
    for (int j = 0; j < n; j++) {
        // The magnitude is the reliability and the sign is the hard decision, positive meaning 1.
        // A soft value of exactly 0 gives a 0-bit that costs nothing to change.
        rel[j] = std::fabs(llr[j]);
        if (llr[j] > 0) y.set(j);
    }
    std::vector<int> sorted(n);
    for (int j = 0; j < n; j++) sorted[j] = j;
    g_ref_rel = rel.data();
    std::qsort(sorted.data(), n, sizeof(int), ref_cmp);
    std::vector<Row> g(k);
    for (int i = 0; i < k; i++) g[i] = gen_row(code, i);
    std::vector<int> pivot;
    for (int p : sorted) {
        // l is both the number of pivots found so far and the row that the next pivot will occupy,
        // so g[i] always belongs to pivot[i].
        int l = int(pivot.size());
        if (l == k) break;
        int r = l;
        while (r < k && !g[r][p]) r++;
        // This column depends on the pivots already chosen, so it cannot carry a free bit; the
        // search moves on to the next less reliable position.
        if (r == k) continue;
        std::swap(g[r], g[l]);
        // Clearing the column above and below the pivot leaves a single 1 in it. Each row then
        // changes just its own pivot among the pivots, which is what makes the later flips a plain
        // xor of rows.
        for (int o = 0; o < k; o++)
            if (o != l && g[o][p]) g[o] ^= g[l];
        pivot.push_back(p);
    }
    // Sums the reliability over the positions where the candidate disagrees with the hard
    // decision.
    auto cost = [&](const Row &c) {
        double s = 0;
        for (int j = 0; j < n; j++)
            if (c[j] != y[j]) s += rel[j];
        return s;
    };
    // The xor of the rows whose pivot was received as 1 gives the one codeword that agrees with
    // the hard decision at all k pivots.
    Row c0;
    for (int i = 0; i < k; i++)
        if (y[pivot[i]]) c0 ^= g[i];
    Row best = c0;
    double best_cost = cost(c0);
    auto offer = [&](const Row &c) {
        double cc = cost(c);
        // The strict comparison keeps the earlier candidate on equal cost. The order of offers
        // (c0, singles, pairs) is therefore part of the result, and changing it would break the
        // comparison on ties.
        if (cc < best_cost) {
            best_cost = cc;
            best = c;
        }
    };
    if (order >= 1)
        for (int i = 0; i < k; i++) offer(c0 ^ g[i]);
    if (order >= 2) {
        // Pivots were collected from most to least reliable, so the window covers the weakest ones
        // at the end. With k = 44 and window 5, first is 39 and the pairs among pivots 39..43 are
        // tried, 10 in all. A window of 0, below 0, or at least k searches every pair.
        int first = (window > 0 && window < k) ? k - window : 0;
        for (int i = first; i < k - 1; i++)
            for (int j = i + 1; j < k; j++) offer(c0 ^ g[i] ^ g[j]);
    }
    std::vector<uint8_t> cw(n);
    for (int j = 0; j < n; j++) cw[j] = best[j];
    return cw;
}

}  // namespace

// Degree distributions, edge counts and the shape of every check list.
TEST(LdpcTables, DegreesAndEdges) {
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        EXPECT_EQ(cc.ndeg, cc.n - cc.k);
        std::map<int, int> hist;
        for (int c = 0; c < cc.ndeg; c++) hist[cc.deg[c]]++;
        EXPECT_EQ(hist, cc.degree_count);
        EXPECT_EQ(cc.nvars, cc.edges);
        std::vector<int> var_deg(cc.n, 0);
        int pos = 0;
        for (int c = 0; c < cc.ndeg; c++) {
            for (int e = 0; e < cc.deg[c]; e++) {
                int v = cc.vars[pos];
                // An assertion that stops the test, because v is used as an index into var_deg
                // just below.
                ASSERT_LT(v, cc.n) << "check " << c;
                // The first entry of a check has no predecessor in its own list; without this
                // guard it would be compared with the last entry of the check before. The strict
                // order also rules out a variable listed twice.
                if (e > 0) {
                    EXPECT_LT(cc.vars[pos - 1], v) << "check " << c << " not ascending";
                }
                var_deg[v]++;
                pos++;
            }
        }
        for (int v = 0; v < cc.n; v++) EXPECT_EQ(var_deg[v], 3) << "variable " << v;
    }
}

// Independent checks mean that exactly k bits are free. A redundant check would lower the rank
// below n - k and leave more codewords than k information bits can address.
TEST(LdpcTables, ChecksHaveFullRank) {
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        EXPECT_EQ(gf2_rank(check_rows(cc), cc.n), cc.n - cc.k);
    }
}

// The loaded records mirror the tables; every generator row is a codeword that
// is 1 at its own information position and 0 at the others.
TEST(LdpcCode, GeneratorRowsAreSystematicCodewords) {
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        const ldpc_code *code = kv_code(cc.type);
        ASSERT_NE(code, nullptr);
        ASSERT_EQ(code->n, cc.n);
        ASSERT_EQ(code->k, cc.k);
        ASSERT_EQ(code->m, cc.n - cc.k);
        int pos = 0;
        for (int c = 0; c < code->m; c++) {
            ASSERT_EQ(code->check_degree[c], cc.deg[c]);
            for (int e = 0; e < cc.deg[c]; e++) ASSERT_EQ(code->check_vars[c][e], cc.vars[pos++]);
        }
        for (int v = 0; v < code->n; v++) {
            ASSERT_EQ(code->var_degree[v], 3);
            for (int d = 0; d < 3; d++) {
                // The variable-to-check lists are the reverse index of the check lists, so each
                // check named here must list v in turn.
                int c = code->var_checks[v][d];
                bool found = false;
                for (int e = 0; e < code->check_degree[c]; e++) found |= code->check_vars[c][e] == v;
                EXPECT_TRUE(found) << "variable " << v << " check " << c;
            }
        }
        // The order matters as well as the set: information bit i belongs to info_pos[i], and the
        // other tests index cc.info in the same way.
        std::vector<int> info(code->info_pos, code->info_pos + code->k);
        EXPECT_EQ(info, cc.info);

        const std::vector<Row> checks = check_rows(cc);
        for (int i = 0; i < code->k; i++) {
            Row g = gen_row(code, i);
            EXPECT_TRUE(satisfies(checks, g)) << "row " << i << " is not a codeword";
            for (int j = cc.n; j < 256; j++) ASSERT_FALSE(g[j]) << "row " << i << " bit " << j;
            // The rows form an identity on the information columns, so a xor of rows carries the
            // information bits through unchanged.
            for (int i2 = 0; i2 < code->k; i2++)
                EXPECT_EQ(g[cc.info[i2]], i2 == i) << "row " << i << " at info position " << cc.info[i2];
        }
    }
}

// The zero and unit vectors tie the encoder to the generator rows one at a time; the random
// vectors then check that combinations are still codewords with the information bits in place.
TEST(LdpcEncode, ZeroUnitAndRandomVectors) {
    std::mt19937 rng(1234);
    SCOPED_TRACE("seed 1234");
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        const ldpc_code *code = kv_code(cc.type);
        ASSERT_NE(code, nullptr);
        std::vector<uint8_t> zero(code->k, 0);
        EXPECT_EQ(to_row(encode(code, zero).data(), cc.n), Row());
        for (int i = 0; i < code->k; i++) {
            std::vector<uint8_t> unit(code->k, 0);
            unit[i] = 1;
            std::vector<uint8_t> cw = encode(code, unit);
            // to_row accepts any non-zero byte as a 1, so leftover filler would pass as a set bit
            // without this check.
            for (uint8_t b : cw) ASSERT_LE(b, 1);
            EXPECT_EQ(to_row(cw.data(), cc.n), gen_row(code, i)) << "unit " << i;
        }
        const std::vector<Row> checks = check_rows(cc);
        for (int t = 0; t < 50; t++) {
            std::vector<uint8_t> info = random_info(rng, code->k);
            std::vector<uint8_t> cw = encode(code, info);
            EXPECT_TRUE(satisfies(checks, to_row(cw.data(), cc.n)));
            for (int i = 0; i < code->k; i++) ASSERT_EQ(cw[cc.info[i]], info[i]);
        }
    }
}

// Small hand-made tables around the limits of the record.
TEST(LdpcLoad, RejectsInvalidTables) {
    // Degree-1 checks over a ramp of variables, or all on variable 0.
    std::vector<uint8_t> deg1(200, 1), zeros(200, 0), info{8, 9};
    // Three 64-bit words per row hold 192 positions, in line with n = 192 being accepted and n =
    // 193 refused below. The rows stay zero, since these cases concern the other tables and the
    // limits.
    std::vector<uint64_t> gen(3 * 200, 0);
    std::vector<uint8_t> ramp(200);
    for (int i = 0; i < 200; i++) ramp[i] = uint8_t(i);
    std::vector<uint8_t> wide{33};
    std::vector<uint8_t> info_far{8, 10};

    struct Case {
        const char *what;
        int n, k;
        const uint8_t *deg, *vars;
        const uint8_t *info;
        int expect;
    };
    // The cases sit on either side of a limit. With all lists on variable 0, n = 16 and k = 8 give
    // it 8 checks, while n = 10 and k = 1 give it 9. The ramp shifted by 2 gives the 7 checks of n
    // = 8, k = 1 the variables 2..8, and 8 is one too far.
    const Case cases[] = {
        {"n = k", 10, 10, deg1.data(), ramp.data(), ramp.data(), -1},
        {"n < k", 10, 11, deg1.data(), ramp.data(), ramp.data(), -1},
        {"n = 193", 193, 2, deg1.data(), ramp.data(), ramp.data(), -1},
        {"n = 192", 192, 2, deg1.data(), ramp.data(), ramp.data(), 0},
        {"k = 0", 10, 0, deg1.data(), ramp.data(), ramp.data(), -1},
        {"negative k", 10, -5, deg1.data(), ramp.data(), ramp.data(), -1},
        {"variable in 8 checks", 16, 8, deg1.data(), zeros.data(), ramp.data(), 0},
        {"variable in a ninth check", 10, 1, deg1.data(), zeros.data(), info.data(), -1},
        {"check of 33 variables", 40, 39, wide.data(), ramp.data(), ramp.data(), -1},
        {"variable beyond n", 8, 1, deg1.data(), ramp.data() + 2, ramp.data(), -1},
        {"information position beyond n", 10, 2, deg1.data(), ramp.data(), info_far.data(), -1},
        {"null checks", 10, 2, nullptr, ramp.data(), info.data(), -1},
        {"null variables", 10, 2, deg1.data(), nullptr, info.data(), -1},
        {"null information positions", 10, 2, deg1.data(), ramp.data(), nullptr, -1},
    };
    static ldpc_code code;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filling the record with a pattern proves that a failed load itself sets n to 0, rather
        // than leaving a value from the case before.
        std::memset(&code, 0x55, sizeof code);
        int rc = ldpc_load(&code, c.n, c.k, c.deg, c.vars, gen.data(), c.info);
        EXPECT_EQ(rc, c.expect);
        if (rc != 0) {
            EXPECT_EQ(code.n, 0) << "a failed load leaves an empty record";
        } else {
            EXPECT_EQ(code.m, c.n - c.k);
        }
    }
    // The loop always passes a record and generator rows, so the null cases for those two are made
    // here.
    EXPECT_EQ(ldpc_load(nullptr, 10, 2, deg1.data(), ramp.data(), gen.data(), info.data()), -1);
    EXPECT_EQ(ldpc_load(&code, 10, 2, deg1.data(), ramp.data(), nullptr, info.data()), -1);
}

// Derivation of systematic rows on a small code with a known answer, and its
// refusal when the parity positions do not carry an invertible part.
TEST(LdpcSystematic, SmallCode) {
    // Checks {0,1,2} and {0,1,3} on n = 4: parity positions 2, 3 work;
    // parity positions 0, 1 have equal columns.
    const uint8_t deg[] = {3, 3};
    const uint8_t vars[] = {0, 1, 2, 0, 1, 3};
    // Two rows of three words each, so the second row starts at gen[3].
    uint64_t gen[6] = {};
    const uint8_t good[] = {0, 1};
    ASSERT_EQ(ldpc_systematic(4, 2, deg, vars, good, gen), 0);
    // With bit 0 set and bit 1 clear, check {0,1,2} forces bit 2 to 1 and check {0,1,3} forces bit
    // 3 to 1.
    EXPECT_EQ(gen[0], 0b1101u);  // positions 0, 2, 3
    EXPECT_EQ(gen[3], 0b1110u);  // positions 1, 2, 3
    const uint8_t bad[] = {2, 3};
    EXPECT_EQ(ldpc_systematic(4, 2, deg, vars, bad, gen), -1);
    // A repeated information position leaves three parity positions for two checks, so there is no
    // square part to invert.
    const uint8_t twice[] = {0, 0};
    EXPECT_EQ(ldpc_systematic(4, 2, deg, vars, twice, gen), -1);
    EXPECT_EQ(ldpc_systematic(4, 4, deg, vars, good, gen), -1);
}

// Noise-free soft values converge in the first iteration.
TEST(LdpcDecode, NoiseFreeConvergesAtOnce) {
    std::mt19937 rng(77);
    SCOPED_TRACE("seed 77");
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        const ldpc_code *code = kv_code(cc.type);
        ASSERT_NE(code, nullptr);
        for (int t = 0; t < 20; t++) {
            std::vector<uint8_t> info = random_info(rng, code->k);
            std::vector<uint8_t> cw = encode(code, info);
            // One iteration and order -1: success can come neither from a later iteration nor from
            // ordered statistics.
            Decoded d = decode(code, clean_llr(cw), 1, -1);
            ASSERT_EQ(d.rc, 0);
            EXPECT_EQ(d.method, 1);
            EXPECT_EQ(d.disc, 0.0);
            EXPECT_EQ(d.cw, cw);
            EXPECT_EQ(d.info, info);
        }
    }
}

// Belief propagation alone corrects one wrong weak position anywhere.
TEST(LdpcDecode, BeliefPropagationCorrectsOneError) {
    std::mt19937 rng(5);
    SCOPED_TRACE("seed 5");
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        const ldpc_code *code = kv_code(cc.type);
        ASSERT_NE(code, nullptr);
        std::vector<uint8_t> info = random_info(rng, code->k);
        std::vector<uint8_t> cw = encode(code, info);
        for (int j = 0; j < code->n; j++) {
            std::vector<float> llr = clean_llr(cw, 4.0f);
            // The wrong position has magnitude 1 against 4 elsewhere. The corrected word differs
            // from the hard decision there alone, so the discrepancy must be 1.0.
            llr[j] = cw[j] ? -1.0f : 1.0f;
            Decoded d = decode(code, llr, 50, -1);
            ASSERT_EQ(d.rc, 0) << "position " << j;
            EXPECT_EQ(d.method, 1);
            EXPECT_EQ(d.cw, cw) << "position " << j;
            EXPECT_FLOAT_EQ(d.disc, 1.0);
        }
    }
}

// max_iter 0 skips belief propagation: without ordered statistics the call
// fails at once with the channel hard decision (erasures as 0); with them the
// codeword comes from re-encoding.
TEST(LdpcDecode, NoIterations) {
    const ldpc_code *code = kv_code(1);
    ASSERT_NE(code, nullptr);
    std::mt19937 rng(9);
    std::vector<uint8_t> info = random_info(rng, code->k);
    std::vector<uint8_t> cw = encode(code, info);
    std::vector<float> llr = clean_llr(cw);
    // Position 3 is a parity position of the long code, whose information positions start at 90,
    // so the information bits remain fully known.
    llr[3] = 0.0f;
    Decoded d = decode(code, llr, 0, -1);
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.method, -1) << "method is not written on failure";
    // The codeword buffer is filled even when the call fails, unlike method.
    std::vector<uint8_t> hard = cw;
    hard[3] = 0;
    EXPECT_EQ(d.cw, hard);
    for (int order : {0, 1, 2}) {
        SCOPED_TRACE(order);
        Decoded o = decode(code, llr, 0, order);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.method, 2);
        EXPECT_EQ(o.cw, cw);
        EXPECT_EQ(o.info, info);
        EXPECT_EQ(o.disc, 0.0) << "an erased position costs nothing";
    }
}

// Erased positions have reliability 0 and become pivots last: with every
// parity position erased, order 0 rebuilds the frame from the information
// positions alone. NaN soft values are decoded as erasures.
TEST(LdpcDecode, ErasedPositions) {
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        const ldpc_code *code = kv_code(cc.type);
        ASSERT_NE(code, nullptr);
        std::mt19937 rng(11);
        std::vector<uint8_t> info = random_info(rng, code->k);
        std::vector<uint8_t> cw = encode(code, info);
        std::vector<bool> is_info(code->n, false);
        for (int p : cc.info) is_info[p] = true;
        for (float erased : {0.0f, NAN}) {
            std::vector<float> llr = clean_llr(cw, 2.0f);
            // Only the information positions keep a value. They sort first and are independent, so
            // they become the k pivots before any erased position is considered.
            for (int j = 0; j < code->n; j++)
                if (!is_info[j]) llr[j] = erased;
            Decoded d = decode(code, llr, 0, 0);
            ASSERT_EQ(d.rc, 0);
            EXPECT_EQ(d.method, 2);
            EXPECT_EQ(d.cw, cw);
            EXPECT_EQ(d.disc, 0.0);
            // A quarter of the positions erased: belief propagation fills them.
            llr = clean_llr(cw, 2.0f);
            // Multiples of 4 include information positions too, such as 80 in the short code and
            // 96 in the long one, so here belief propagation has to recover those as well.
            for (int j = 0; j < code->n; j += 4) llr[j] = erased;
            Decoded b = decode(code, llr, 50, -1);
            ASSERT_EQ(b.rc, 0);
            EXPECT_EQ(b.method, 1);
            EXPECT_EQ(b.cw, cw);
        }
    }
}

// Ordered statistics on a built case: information positions strong, parity
// positions weak (1.0), two information positions wrong at 1.5 and one more
// right at 1.4, so the three are the last pivots. Only a pair search that
// includes both wrong pivots finds the frame.
TEST(LdpcDecode, OrderedStatisticsOrdersAndWindow) {
    struct Case {
        int wrong;  // wrong information positions (1 or 2)
        int order, window;
        bool found;
    };
    // With two wrong pivots, orders 0 and 1 cannot reach the frame. The last three pivots are the
    // two wrong ones and then the right one at 1.4, so window 2 sees just one wrong pivot and
    // window 3 sees both. Order 5, window -1 and window 1000 must behave like a full pair search.
    const Case cases[] = {
        {1, 0, 0, false}, {1, 1, 0, true},   {2, 0, 0, false}, {2, 1, 0, false},
        {2, 2, 0, true},  {2, 5, 0, true},   {2, 2, 2, false}, {2, 2, 3, true},
        {2, 2, -1, true}, {2, 2, 1000, true},
    };
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        const ldpc_code *code = kv_code(cc.type);
        ASSERT_NE(code, nullptr);
        std::mt19937 rng(21);
        std::vector<uint8_t> info = random_info(rng, code->k);
        std::vector<uint8_t> cw = encode(code, info);
        std::vector<bool> is_info(code->n, false);
        for (int p : cc.info) is_info[p] = true;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "wrong " << c.wrong << " order " << c.order
                                            << " window " << c.window);
            std::vector<float> llr(code->n);
            for (int j = 0; j < code->n; j++)
                llr[j] = (cw[j] ? 1.0f : -1.0f) * (is_info[j] ? 8.0f : 1.0f);
            const int a = cc.info[3], b = cc.info[17], u = cc.info[30];
            llr[a] = cw[a] ? -1.5f : 1.5f;
            if (c.wrong == 2) llr[b] = cw[b] ? -1.5f : 1.5f;
            // Correct but weaker than the wrong positions, so it takes the last pivot place and
            // pushes one wrong position out of a window of 2.
            llr[u] = cw[u] ? 1.4f : -1.4f;
            Decoded d = decode(code, llr, 0, c.order, c.window);
            ASSERT_EQ(d.rc, 0);
            EXPECT_EQ(d.method, 2);
            EXPECT_EQ(d.cw == cw, c.found);
            if (c.found) {
                // The right codeword disagrees with the hard decision at the wrong positions
                // alone, each costing 1.5, so two of them give 3.0.
                EXPECT_DOUBLE_EQ(d.disc, 1.5 * c.wrong);
            }
        }
    }
}

// The decoder's ordered statistics (bit sets, pruned searches) choose exactly
// the codeword of the plain search, ties included (soft values on a coarse
// grid make equal reliabilities and equal costs common).
TEST(LdpcDecode, OrderedStatisticsMatchPlainSearch) {
    const unsigned seed = 31337;
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const int windows[] = {0, 5, 12};
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        const ldpc_code *code = kv_code(cc.type);
        ASSERT_NE(code, nullptr);
        for (int t = 0; t < 60; t++) {
            std::vector<uint8_t> cw = encode(code, random_info(rng, code->k));
            // The mean runs from 0.5 to 1.45 over 20 trials, so the comparison covers both poor
            // and fairly good signals.
            const float mean = 0.5f + 0.05f * float(t % 20);
            std::vector<float> llr(code->n);
            for (int j = 0; j < code->n; j++) {
                float x = (cw[j] ? mean : -mean) + noise(rng);
                // Odd trials are rounded to quarters to force ties, for example 0.6 becomes 0.5;
                // even trials keep the fine values.
                llr[j] = t % 2 ? std::round(x * 4) / 4 : x;
            }
            // Nine successive trials cover each pairing of order and window: t = 5 gives order 2
            // with window 5, and so does t = 14. As 9 is odd, the second pass swaps which pairings
            // get rounded values. The window matters for order 2 alone.
            const int order = t % 3, window = windows[(t / 3) % 3];
            SCOPED_TRACE(testing::Message() << "trial " << t << " order " << order << " window " << window);
            Decoded d = decode(code, llr, 0, order, window);
            ASSERT_EQ(d.rc, 0);
            EXPECT_EQ(d.cw, osd_reference(code, llr, order, window));
        }
    }
}

// Whatever the input, ordered statistics deliver a codeword of the code, its
// information bits and the discrepancy to the hard decision.
TEST(LdpcDecode, AlwaysDeliversACodeword) {
    const unsigned seed = 4242;
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    for (const CodeCase &cc : codes()) {
        SCOPED_TRACE(cc.name);
        const ldpc_code *code = kv_code(cc.type);
        ASSERT_NE(code, nullptr);
        const std::vector<Row> checks = check_rows(cc);
        for (int t = 0; t < 30; t++) {
            std::vector<float> llr(code->n);
            // Pure noise with no codeword behind it, so the result can be checked for consistency
            // but not against a sent frame.
            for (float &x : llr) x = noise(rng);
            // Odd trials run five iterations first, so the codeword may come from either path; the
            // method is therefore not checked.
            int order = t % 3, iters = (t % 2) ? 5 : 0;
            Decoded d = decode(code, llr, iters, order);
            ASSERT_EQ(d.rc, 0);
            EXPECT_TRUE(satisfies(checks, to_row(d.cw.data(), cc.n))) << "trial " << t;
            double disc = 0;
            for (int j = 0; j < code->n; j++) {
                // Uses the same rule as the decoder tests above: a value over 0 is a hard 1, and
                // each disagreement costs its magnitude.
                if (d.cw[j] != (llr[j] > 0)) disc += std::fabs(llr[j]);
            }
            // The tolerance grows with the sum, since adding the same terms in another order may
            // round differently.
            EXPECT_NEAR(d.disc, disc, 1e-9 * (1 + disc));
            for (int i = 0; i < code->k; i++) ASSERT_EQ(d.info[i], d.cw[cc.info[i]]);
        }
    }
}

// Each required buffer is left out in turn while the rest of the call stays valid, so a refusal
// can be put down to that one argument.
TEST(LdpcDecode, RejectsMissingBuffersAndEmptyRecord) {
    const ldpc_code *code = kv_code(0);
    ASSERT_NE(code, nullptr);
    std::vector<float> llr(code->n, 1.0f);
    std::vector<uint8_t> cw(code->n), info(code->k);
    double disc;
    int method;
    EXPECT_EQ(ldpc_decode(code, nullptr, 5, 2, 0, cw.data(), info.data(), &disc, &method), -1);
    EXPECT_EQ(ldpc_decode(code, llr.data(), 5, 2, 0, nullptr, info.data(), &disc, &method), -1);
    EXPECT_EQ(ldpc_decode(code, llr.data(), 5, 2, 0, cw.data(), nullptr, &disc, &method), -1);
    // Static storage starts zeroed, so n is 0, the same mark a failed load leaves; decoding with
    // such a record must be refused.
    static ldpc_code empty;
    EXPECT_EQ(ldpc_decode(&empty, llr.data(), 5, 2, 0, cw.data(), info.data(), &disc, &method), -1);
}
