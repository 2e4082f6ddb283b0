// Binary LDPC codes of the KAVEL frames: load from check tables, systematic
// encoding by generator rows, sum-product decoding with an OSD-2 fallback.
#pragma once

#include <cstdint>

// Fixed-capacity code record with no pointers (lives in static storage).
struct ldpc_code {
    int32_t n;
    int32_t k;
    int32_t m;
    int32_t check_degree[256];
    int32_t check_vars[256][32];
    int32_t var_degree[256];
    int32_t var_checks[256][8];
    uint64_t gen_rows[256][4];
    int32_t info_pos[256];
};

// Generator rows systematic on info_pos, derived from the check lists: row i is
// the codeword with a 1 at info_pos[i] and 0 at the other information positions,
// three little-endian 64-bit words per row. 0, or -1 when the parity positions
// (those not in info_pos) do not carry an invertible part of the checks.
int ldpc_systematic(int n, int k, const uint8_t *check_degree, const uint8_t *check_vars,
                    const uint8_t *info_pos, uint64_t *gen3);
int ldpc_load(ldpc_code *code, int n, int k, const uint8_t *check_degree,
              const uint8_t *check_vars, const uint64_t *gen3, const uint8_t *info_pos);
void ldpc_encode(const ldpc_code *code, const uint8_t *info, uint8_t *codeword);
// Soft decoding of n LLRs (positive favours 1). Each call keeps its scratch to
// itself, so decodes may run on several threads at once. 0 with the codeword,
// its information bits, the discrepancy and the method (1 belief propagation,
// 2 OSD); -1 for bad arguments, a failed decode without OSD, or a code too
// large for the stack scratch whose messages cannot be allocated.
int ldpc_decode(const ldpc_code *code, const float *llr, int max_iter, int osd_order,
                int osd_window, uint8_t *codeword, uint8_t *info, double *discrepancy,
                int *method);
