// kaveld's block path: a recording too long to hold at once, standard input
// or a raw sample stream, read piece by piece and decoded block by block
// (core/kvblock), each spot printed and flushed as soon as its frame is
// complete. On a pipe or device (a stream that may not end) a spot's time is
// the UTC of its frame start: the stream's start (the wall clock when its
// samples began, or -T HHMMSS) plus DT; SIGINT and SIGTERM end the run after
// the spots already complete are printed.
#pragma once

#include "cli/kvopts.h"

// True when the recording at `path` must take the block path: standard input,
// a raw format, anything but a regular file, or a recording longer than one
// block. A file whose header cannot be read goes the whole-record way, whose
// reader says why.
bool kvf_wants_blocks(const kvo_run &r, const char *path);

// Writes one spot (start_utc: the stream's start, NAN for a file); 0, or -1
// when the run must stop (after its message).
typedef int (*kvf_writer)(const kv_spot &spot, double start_utc, void *user);

enum { KVF_SPOTS = 0, KVF_NOTHING = 1, KVF_STOP = 2 };

// Decodes one recording along the block path, each spot handed to `write` as
// soon as its frame is complete. Returns KVF_SPOTS, KVF_NOTHING (unreadable,
// refused or no spot: after its message) or KVF_STOP with the run's exit
// status in *status (1 a writer failed, 3 no LDPC tables).
int kvf_run(const kvo_run &r, const char *path, kvf_writer write, void *user, int *status);
