// Decoder handle of the exported interface: the known-callsign list, the
// reusable float-to-double conversion buffer and the last error text.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kvcdeep.h"
#include "core/kvpipe.h"
#include "kavel.h"

enum { KVL_MAX_KNOWN = 256, KVL_MAX_SPOTS = 64, KVL_ERROR_SIZE = 96 };

struct kvl_decoder {
    kvc_known known[KVL_MAX_KNOWN];
    int32_t known_count;
    std::unique_ptr<double[]> buffer;  // samples of the block being decoded
    int32_t buffer_capacity;
    char error[KVL_ERROR_SIZE];
    kv_spot spots[KVL_MAX_SPOTS];  // the pipeline's output, converted for the host
};
