#include "core/kvcenc.h"
// Placeholder: replaced by the OPERA coding implementation.
const unsigned char KVC_PSEUDO[51] = {};
const unsigned char KVC_WALSH[8][7] = {};
int kv_normalize_call(const char *, char out[7]) { out[0] = 0; return -1; }
int kv_pack_call(const char *, uint32_t *) { return -1; }
int kv_unpack_call(uint32_t, char *) { return -1; }
void kvc_crc(const unsigned char *, unsigned, unsigned char out[16]) { for (int i = 0; i < 16; i++) out[i] = 0; }
void kvc_build_vector(uint32_t, unsigned char vec[51]) { for (int i = 0; i < 51; i++) vec[i] = 0; }
int kvc_check_vector(const unsigned char *, uint32_t *) { return -1; }
int kvc_encode(const char *, unsigned char *, char *) { return -1; }
