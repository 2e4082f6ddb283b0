// OPERA on-air format: callsign normalization and 28-bit packing, the OPERA
// CRC, the 51-bit frame vector, whitening, Walsh (7,3) code, interleave, chips.
#pragma once

#include <cstdint>

#include "core/kvframe.h"

// Whitening sequence (51 bits) and the (7,3) Walsh code words, [w][r].
extern const unsigned char KVC_PSEUDO[51];
extern const unsigned char KVC_WALSH[8][7];

int kv_normalize_call(const char *text, char out[7]);
int kv_pack_call(const char field[6], uint32_t *value);
int kv_unpack_call(uint32_t value, char out[7]);
void kvc_crc(const unsigned char *bits, unsigned count, unsigned char out[16]);
// CRC-16/ARC register (reflected 0xA001, start 0, no final XOR) over n bytes;
// kvc_crc runs it over the ASCII text of its bits.
unsigned kvc_crc16(const unsigned char *bytes, unsigned n);
void kvc_build_vector(uint32_t value, unsigned char vec[51]);
int kvc_check_vector(const unsigned char vec[51], uint32_t *value);
int kvc_encode(const char *text, unsigned char chips[KV_OPERA_CHIPS], char *field_out);
