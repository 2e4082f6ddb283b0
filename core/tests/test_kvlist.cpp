// Known-list tokenizer: the separators and comments of each syntax, NUL bytes,
// long tokens cut to the kept length, and the position after the last token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kvlist.h"

namespace {

// Collects the tokens until kv_list_next returns a negative value. A cap of 16 keeps at most 15
// characters, since one byte goes to the terminator. At the end the position must be the text
// length, so trailing separators and comments have to be consumed as well.
std::vector<std::string> tokens(const std::string &text, kv_list_syntax syn, size_t cap = 16) {
    std::vector<std::string> out;
    std::vector<char> tok(cap);
    size_t pos = 0;
    int len;
    while ((len = kv_list_next(text.data(), text.size(), &pos, syn, tok.data(), cap)) >= 0) {
        // The returned length is that of the kept text, not of the token in the list, and the
        // token must be terminated right there.
        EXPECT_EQ((size_t)len, std::string(tok.data()).size());
        out.emplace_back(tok.data(), (size_t)len);
        // Ends the loop if the position ever stops advancing.
        if (out.size() > 100) break;
    }
    EXPECT_EQ(pos, text.size());
    return out;
}

using V = std::vector<std::string>;

TEST(KnownList, TokensOfEachSyntax) {
    // The two syntaxes differ in two characters: the command syntax treats # as a comment up to
    // the end of the line and ; as part of a token, the library syntax the other way round. The
    // NUL row passes its length, 18, because a plain literal would end at the first NUL; the count
    // includes the closing one.
    const struct {
        const char *what;
        std::string text;
        V command, library;
    } cases[] = {
        {"empty", "", {}, {}},
        {"separators only", " ,\t\n;, ", {";"}, {}},
        {"commas and blanks", "K1ABC,G4XYZ  DL2QRP\tF6XYZ\r\n", {"K1ABC", "G4XYZ", "DL2QRP", "F6XYZ"},
         {"K1ABC", "G4XYZ", "DL2QRP", "F6XYZ"}},
        {"semicolon", "K1ABC;G4XYZ", {"K1ABC;G4XYZ"}, {"K1ABC", "G4XYZ"}},
        {"comment lines", "# list\nK1ABC # home\n#G4XYZ\nW1AW", {"K1ABC", "W1AW"},
         {"#", "list", "K1ABC", "#", "home", "#G4XYZ", "W1AW"}},
        {"comment right after a token", "K1ABC#x\nW1AW", {"K1ABC", "W1AW"}, {"K1ABC#x", "W1AW"}},
        {"comment at the end without newline", "K1ABC #G4XYZ", {"K1ABC"}, {"K1ABC", "#G4XYZ"}},
        {"NUL separates", std::string("K1ABC\0G4XYZ\0\0W1AW", 18), {"K1ABC", "G4XYZ", "W1AW"},
         {"K1ABC", "G4XYZ", "W1AW"}},
        {"long token kept to 15", "ABCDEFGHIJKLMNOPQRSTUVWXYZ,W1AW", {"ABCDEFGHIJKLMNO", "W1AW"},
         {"ABCDEFGHIJKLMNO", "W1AW"}},
        {"bytes above 127", "K1\xC3\xA9X,W1AW", {"K1\xC3\xA9X", "W1AW"}, {"K1\xC3\xA9X", "W1AW"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tokens(c.text, KV_LIST_COMMAND), c.command);
        EXPECT_EQ(tokens(c.text, KV_LIST_LIBRARY), c.library);
    }
}

TEST(KnownList, BadArgumentsAndSmallBuffers) {
    // Four bytes keep three characters, as the "abcdef" case below shows.
    char tok[4];
    size_t pos = 0;
    EXPECT_EQ(kv_list_next(nullptr, 3, &pos, KV_LIST_COMMAND, tok, sizeof tok), -1);
    EXPECT_EQ(kv_list_next("abc", 3, nullptr, KV_LIST_COMMAND, tok, sizeof tok), -1);
    EXPECT_EQ(kv_list_next("abc", 3, &pos, KV_LIST_COMMAND, nullptr, 4), -1);
    EXPECT_EQ(kv_list_next("abc", 3, &pos, KV_LIST_COMMAND, tok, 0), -1);
    // A buffer of one keeps nothing of the token but still moves past it.
    EXPECT_EQ(tokens("abc def", KV_LIST_COMMAND, 1), (V{"", ""}));
    EXPECT_EQ(tokens("abcdef", KV_LIST_LIBRARY, 4), (V{"abc"}));
    // A position beyond the text gives no token.
    pos = 10;
    EXPECT_EQ(kv_list_next("abc", 3, &pos, KV_LIST_COMMAND, tok, sizeof tok), -1);
}

} // namespace
