// libFuzzer harness of kaveld's option parser: each input is a command line,
// its words separated by NUL or line-feed bytes. Every '/' becomes '_' and
// every -c argument starts with a 0x01 byte, so -c names only files that do
// not exist (the name is then the list) and no file is read.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/kvopts.h"

namespace {

FILE *g_null = nullptr;
kvo_known_list g_known;

void setup() {
    if (!g_null) g_null = fopen("/dev/null", "w");
    if (!g_null) abort();
}

// The argument of a -c option can name no file.
void no_files(std::vector<std::string> &words) {
    for (size_t i = 1; i < words.size(); i++) {
        std::string &w = words[i];
        if (w == "-c" && i + 1 < words.size()) {
            words[i + 1].insert(0, 1, '\x01');
            i++;
        } else if (w.size() > 2 && w[0] == '-' && w[1] == 'c') {
            w.insert(2, 1, '\x01');
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    constexpr size_t MAX_WORDS = 64;
    std::vector<std::string> words(1, "kaveld");
    std::string w;
    for (size_t i = 0; i < size && words.size() < MAX_WORDS; i++) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(w);
            w.clear();
        } else {
            w += c == '/' ? '_' : c;
        }
    }
    if (words.size() < MAX_WORDS) words.push_back(w);
    no_files(words);
    std::vector<char *> argv;
    for (std::string &s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
    kvo_run r;
    const int st = kvo_parse(static_cast<int>(words.size()), argv.data(), &r, &g_known, g_null,
                             g_null);
    if (st != KVO_GO_ON && st != 0 && st != 2) abort();
    if (st == KVO_GO_ON) {
        // A run that goes on has a recording, finite numbers and a sound depth.
        if (r.file_count < 1 || !r.path || r.params.list_depth < 1) abort();
        if (!std::isfinite(r.params.freq) || !std::isfinite(r.params.tol) || r.params.tol < 0)
            abort();
        if (r.params.known_count != g_known.count || r.params.known_count > KVO_KNOWN_MAX) abort();
    }
    return 0;
}
