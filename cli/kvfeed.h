// kaveld's block path: a recording too long to hold at once, standard input
// or a raw sample stream, read piece by piece and decoded block by block
// (core/kvblock), each spot printed and flushed as soon as its frame is
// complete. On a pipe or device (a stream that may not end) a spot's time is
// the UTC of its frame start: the stream's start (the wall clock when its
// samples began, or -T HHMMSS) plus DT; SIGINT and SIGTERM end the run after
// the spots already complete are printed.
#pragma once

#include "cli/kvopts.h"

// True when the run must take the block path: standard input, a raw format,
// anything but a regular file, or a recording longer than one block. A file
// whose header cannot be read goes the whole-record way, whose reader says why.
bool kvf_wants_blocks(const kvo_run &r);

// Decodes along the block path and prints the spots. Returns the exit status
// (0 spots printed, 1 nothing found or the input failed, 3 no LDPC tables).
int kvf_run(const kvo_run &r);
