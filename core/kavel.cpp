/*
 * Stub coding layer: packing, unpacking, encoding and checking all return -1, and kv_code yields
 * no table.
 */
#include "core/kavel.h"
// Placeholder: replaced by the KAVEL coding implementation.
const ldpc_code *kv_code(int) { return nullptr; }
int kv_ncoded(int type) { return type == 0 ? 119 : 160; }
int kv_pack_loc(const char *, uint32_t *) { return -1; }
int kv_unpack_loc(uint32_t, char *) { return -1; }
int kv_encode(int, const char *, const char *, uint8_t *) { return -1; }
// Zero ratios favour neither bit value; n of 0 writes nothing.
double kv_llr(const float *, const float *, int n, double, float *llr, int) { for (int i = 0; i < n; i++) llr[i] = 0; return 0; }
int kv_check(int, const uint8_t *, char *, char *) { return -1; }
