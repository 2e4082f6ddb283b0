// libFuzzer harness of kavelstation's configuration reader: any text gives
// a configuration or fault lines, never a crash, a hang or undefined
// behaviour; a text it accepts reads again to the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "station/kvconf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    kvconf c;
    std::vector<std::string> errors;
    const int rc = kvconf_parse("fuzz.conf", text, {"web", "report"}, &c, &errors);
    if ((rc == 0) != errors.empty()) __builtin_trap();
    if (rc == 0) {
        kvconf again;
        std::vector<std::string> e2;
        if (kvconf_parse("fuzz.conf", text, {"web", "report"}, &again, &e2) != 0 ||
            again.beacons.size() != c.beacons.size() || again.extra.size() != c.extra.size())
            __builtin_trap();
        for (const kvconf_beacon &b : c.beacons)
            if (b.period_min * 60.0 < kvconf_frame_seconds(b.protocol, b.mode)) __builtin_trap();
    }
    return 0;
}
