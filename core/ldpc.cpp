#include "core/ldpc.h"
// Placeholder: replaced by the LDPC implementation.
int ldpc_load(ldpc_code *, int, int, const uint8_t *, const uint8_t *, const uint64_t *, const uint8_t *) { return -1; }
void ldpc_encode(const ldpc_code *, const uint8_t *, uint8_t *) {}
int ldpc_decode(const ldpc_code *, const float *, int, int, int, uint8_t *, uint8_t *, double *, int *) { return -1; }
