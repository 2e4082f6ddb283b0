// KAVEL on-air formats: KAVEL S (callsign) and KAVEL L (callsign + locator),
// CRC, whitening, LDPC coding, chips; LLRs from chip energies; frame check.
#pragma once

#include <cstdint>

#include "core/ldpc.h"

// The LDPC code of a frame type (0 short, anything else long), loaded on first
// use by one guarded load (safe from any thread). Null when the built-in
// tables are unusable; callers then code nothing.
const ldpc_code *kv_code(int type);
int kv_ncoded(int type);
int kv_pack_loc(const char *text, uint32_t *value);
int kv_unpack_loc(uint32_t value, char out[7]);
int kv_encode(int type, const char *call, const char *locator, uint8_t *chips);
double kv_llr(const float *e_first, const float *e_second, int n, double noise, float *llr,
              int mode);
int kv_check(int type, const uint8_t *info, char *call, char *locator);
// CRC-16 (polynomial 0x1021) of `count` bits of a frame type's payload:
// register starts at 0xFFFF for type 0 (KAVEL S), 0x1D0F otherwise (KAVEL L).
uint16_t kv_crc(int type, const uint8_t *bits, int count);
// The first `count` bits of a frame type's whitening sequence (type 0 short,
// anything else long), shared by kv_encode and kv_check.
void kv_whitening(int type, uint8_t *seq, int count);
