// Known-callsign list tokenizer.
#include "core/kvlist.h"

#include <cctype>
#include <cstring>

static bool is_separator(unsigned char c, const kv_list_syntax &syn) {
    // The NUL test comes first because strchr would also match a terminator. Taking c as unsigned
    // keeps isspace defined for bytes above 127.
    return c == '\0' || std::isspace(c) || (syn.separators && std::strchr(syn.separators, c));
}

int kv_list_next(const char *text, size_t n, size_t *pos, kv_list_syntax syntax, char *tok,
                 size_t cap) {
    if (!text || !pos || !tok || cap < 1) return -1;
    size_t i = *pos;
    for (;;) {
        while (i < n && is_separator(static_cast<unsigned char>(text[i]), syntax)) i++;
        if (i < n && syntax.comments && text[i] == '#') {
            while (i < n && text[i] != '\n') i++;
            continue;
        }
        break;
    }
    if (i >= n) {
        *pos = n;
        tok[0] = '\0';
        return -1;
    }
    size_t len = 0;
    // With comments on, '#' ends a token without a space before it: "K1ABC#x" gives K1ABC.
    while (i < n && !is_separator(static_cast<unsigned char>(text[i]), syntax) &&
           !(syntax.comments && text[i] == '#')) {
        // Characters past cap - 1 are dropped while i still advances: cap 4 turns "K1ABC" into
        // "K1A".
        if (len + 1 < cap) tok[len++] = text[i];
        i++;
    }
    tok[len] = '\0';
    *pos = i;
    return (int)len;
}
