// Failure codes of the decoder core, all below zero: a caller may treat any
// negative result as failure, or tell the kinds apart.
#pragma once

enum {
    KV_ERR_ARGS = -1,   // bad arguments, or a band the recording cannot hold
    KV_ERR_SHORT = -2,  // the recording is too short (or invalid) for one chip
    KV_ERR_MEMORY = -3, // the memory a step needs (arrays or a transform plan) cannot be had
};
