// libFuzzer harness of kaveld's known-callsign list parser: each input is the
// whole text of a -c file (NUL bytes included). The first byte picks the form
// of the messages (plain, JSON, CSV).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/kvopts.h"

namespace {

FILE *g_null = nullptr;
kvo_known_list g_known;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_null) g_null = fopen("/dev/null", "w");
    if (!g_null) abort();
    if (size == 0) return 0;
    const kvw_format form = static_cast<kvw_format>(data[0] % 3);
    g_known.count = 0;
    const int st = kvo_add_known_text("kaveld", reinterpret_cast<const char *>(data + 1), size - 1,
                                      &g_known, g_null, form);
    if (st != 0 && st != 2) abort();
    if (g_known.count < 0 || g_known.count > KVO_KNOWN_MAX) abort();
    for (int i = 0; i < g_known.count; i++)
        if (!g_known.items[i].call[0]) abort();  // an accepted callsign is never empty
    return 0;
}
