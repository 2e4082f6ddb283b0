// Known-callsign lists as text: tokens between separators, the one tokenizer of
// kaveld's -c lists and files and of the library's kvl_set_known.
//
//  "K1ABC, G4XYZ\n# a comment\nDL2QRP;F6XYZ"
//   tokens: K1ABC  G4XYZ  DL2QRP;F6XYZ (kaveld)   or ... DL2QRP  F6XYZ (library)
//
// White space and the NUL byte always separate tokens (a text read from a file
// may hold NUL bytes; the names after one are read too).
#pragma once

#include <cstddef>

struct kv_list_syntax {
    const char *separators; // separators besides white space and NUL
    bool comments;          // '#' starts a comment that runs to the end of the line
};

// kaveld -c: commas and white space, '#' comments.
constexpr kv_list_syntax KV_LIST_COMMAND{",", true};
// kvl_set_known: commas, semicolons and white space.
constexpr kv_list_syntax KV_LIST_LIBRARY{",;", false};

// Next token of text[0 ... n) from *pos on: its first cap - 1 characters are
// copied to tok (NUL-terminated; cap >= 1) and their count returned; the rest of a
// longer token is skipped. -1 when no token remains. *pos moves past the token.
int kv_list_next(const char *text, size_t n, size_t *pos, kv_list_syntax syntax, char *tok,
                 size_t cap);
