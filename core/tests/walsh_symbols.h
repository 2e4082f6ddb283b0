// The Walsh words a frame carries, read back from its chips: shared by the
// list-decoder tests and benchmark, which compare decoded symbols with them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/kvcenc.h"

// Walsh words of an encoded callsign, from its chips (255 where none matches).
inline std::vector<uint8_t> sent_symbols(const unsigned char chips[239]) {
    unsigned char coded[119];
    for (int i = 0; i < 119; i++) coded[7 * (i % 17) + i / 17] = chips[2 * i + 2];
    std::vector<uint8_t> s(17, 255);
    for (int g = 0; g < 17; g++)
        for (int w = 0; w < 8; w++)
            if (std::memcmp(coded + 7 * g, KVC_WALSH[w], 7) == 0) s[g] = (uint8_t)w;
    return s;
}
