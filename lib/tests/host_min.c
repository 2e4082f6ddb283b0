/*
 * Encodes one frame through the installed library and exits 0 only when interface number and
 * version text match the header and the chip count equals kvl_frame_chips.
 */
#include <stdio.h>
#include <string.h>
#include <kavel.h>
#if !defined(KVL_VERSION_MAJOR) || KVL_VERSION_MAJOR < 1
#error "the installed header carries no version numbers"
#endif
int main(void) {
    unsigned char chips[321];
    int n = kvl_encode(KVL_PROTO_OPERA, "K1ABC", NULL, chips, (int)sizeof chips);
    if (kvl_api_version() != KVL_API_VERSION) return 1;
    if (strcmp(kvl_version(), KVL_VERSION) != 0) return 1;
    printf("libkavel %s, %s frame of K1ABC: %d chips\n", kvl_version(), kvl_proto_name(1), n);
    return n == kvl_frame_chips(KVL_PROTO_OPERA) ? 0 : 1;
}
