// kaveld's option parser: the parameters each command line leaves for the
// pipeline, the known-callsign list, and the settings of the program itself.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/kvopts.h"

namespace {

// Parses a command line ("kaveld" and the words); returns the parse result.
// The words are kept until the next call, since the run record points into them.
kvo_known_list g_known;

int parse(const std::vector<std::string> &words, kvo_run *r) {
    static std::vector<std::string> kept;
    kept = words;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("kaveld"));
    for (std::string &w : kept) argv.push_back(w.data());
    argv.push_back(nullptr);
    *r = kvo_run{};
    return kvo_parse(static_cast<int>(kept.size()) + 1, argv.data(), r, &g_known, stdout, stderr);
}

TEST(KaveldParse, DefaultsWithoutOptions) {
    kvo_run r;
    ASSERT_EQ(parse({"a.wav"}, &r), KVO_GO_ON);
    kv_params d;
    kv_params_default(&d);
    const kv_params &p = r.params;
    EXPECT_STREQ(r.path, "a.wav");
    EXPECT_EQ(p.mode, d.mode);
    EXPECT_EQ(p.freq, 1500.0);
    EXPECT_EQ(p.tol, 200.0);
    EXPECT_EQ(p.start_min, -1e9);
    EXPECT_EQ(p.start_max, -1.0);
    EXPECT_EQ(p.end_min, -1e9);
    EXPECT_EQ(p.end_max, -1.0);
    EXPECT_EQ(p.drift_max, -1.0);
    EXPECT_EQ(p.list_depth, 32);
    EXPECT_EQ(p.protocols, 7);
    EXPECT_EQ(p.known, g_known.items);
    EXPECT_EQ(p.known_count, 0);
    EXPECT_EQ(p.deep, 1);
    EXPECT_EQ(p.plausibility, 1);
    EXPECT_EQ(p.snr_average, 1);
    EXPECT_EQ(p.diagnostics, 0);
    EXPECT_EQ(r.scan_sigma, 6.0);
    EXPECT_EQ(r.max_freqs, 40);
    EXPECT_FALSE(r.iq);
    EXPECT_FALSE(r.time_given);
}

struct parse_case {
    const char *name;
    std::vector<std::string> words;
    void (*check)(const kvo_run &);
};

TEST(KaveldParse, OptionTable) {
    const std::vector<parse_case> cases = {
        {"protocol list OPERA,kvs", {"-p", "OPERA,kvs", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.protocols, 3); }},
        {"protocol ALL", {"-pALL", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.protocols, 7); }},
        {"protocol empty pieces", {"-p", "opera,,kvl,", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.protocols, 5); }},
        {"protocol kavel and Classic", {"-p", ",kavel,Classic", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.protocols, 7); }},
        {"later -p replaces", {"-p", "kvl", "-p", "kvs", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.protocols, 2); }},
        {"mode Op1", {"-m", "Op1", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.params.mode, 1.0); }},
        {"mode op1", {"-mop1", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.params.mode, 1.0); }},
        {"mode 1.0", {"-m", "1.0", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.params.mode, 1.0); }},
        {"mode Op05", {"-m", "Op05", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.params.mode, 0.5); }},
        {"mode 0.5", {"-m", "0.5", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.params.mode, 0.5); }},
        {"mode 32", {"-m", "32", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.params.mode, 32.0); }},
        {"start 59:", {"-d", "59:", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.start_min, 59.0);
             EXPECT_EQ(r.params.start_max, -1.0);
         }},
        {"start 1:3", {"-d1:3", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.start_min, 1.0);
             EXPECT_EQ(r.params.start_max, 3.0);
         }},
        {"start 3 keeps the low bound", {"-d", "3", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.start_min, -1e9);
             EXPECT_EQ(r.params.start_max, 3.0);
         }},
        {"start 5: then 8 keeps 5", {"-d", "5:", "-d", "8", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.start_min, 5.0);
             EXPECT_EQ(r.params.start_max, 8.0);
         }},
        {"end 42:45 leaves start alone", {"-e", "42:45", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.end_min, 42.0);
             EXPECT_EQ(r.params.end_max, 45.0);
             EXPECT_EQ(r.params.start_min, -1e9);
             EXPECT_EQ(r.params.start_max, -1.0);
         }},
        {"end 3", {"-e3", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.end_min, -1e9);
             EXPECT_EQ(r.params.end_max, 3.0);
         }},
        {"drift per minute", {"-r", "7.7", "a"},
         [](const kvo_run &r) { EXPECT_NEAR(r.params.drift_max, 0.12833, 1e-4); }},
        {"depth 0 becomes 1", {"-L", "0", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.list_depth, 1); }},
        {"negative depth becomes 1", {"-L-5", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.list_depth, 1); }},
        {"depth beyond long range saturates", {"-L", "99999999999999999999999", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.list_depth, INT_MAX); }},
        {"depth beyond int range clamps", {"-L", "4294967297", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.list_depth, INT_MAX); }},
        {"very negative depth becomes 1", {"-L", "-99999999999999999999999", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.list_depth, 1); }},
        {"scan frequencies read as an integer", {"-S", "1e9", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.max_freqs, 1); }},
        {"scan frequencies clamp", {"-S", "-99999999999", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.max_freqs, INT_MIN); }},
        {"scan threshold", {"-Z", "4.5", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.scan_sigma, 4.5); }},
        {"I/Q without -f searches around 0", {"-i", "a"},
         [](const kvo_run &r) {
             EXPECT_TRUE(r.iq);
             EXPECT_EQ(r.params.freq, 0.0);
         }},
        {"I/Q with -f", {"-f", "1200", "-i", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.freq, 1200.0); }},
        {"I/Q with -f 0 given", {"-i", "-f", "1500", "-f", "0", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.freq, 0.0);
             EXPECT_TRUE(r.freq_given);
         }},
        {"not a number gives 0", {"-t", "abc", "-f", "x", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.tol, 0.0);
             EXPECT_EQ(r.params.freq, 0.0);
         }},
        {"tolerance 1000.5", {"-t1000.5", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.params.tol, 1000.5); }},
        {"time text as given", {"-T", "23x9a9", "a"},
         [](const kvo_run &r) {
             EXPECT_STREQ(r.time_text, "23x9a9");
             EXPECT_TRUE(r.time_given);
         }},
        {"flags", {"-k", "-N", "-P", "-C", "-D", "-c", "", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.deep, 0);
             EXPECT_EQ(r.params.plausibility, 0);
             EXPECT_EQ(r.params.snr_average, 0);
             EXPECT_EQ(r.params.diagnostics, 1);
         }},
        {"numbers", {"-F", "1e-3", "-M0", "-O", "0.8", "-w", "12.5", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.deep_fa, 1e-3);
             EXPECT_EQ(r.params.twin_margin, 0.0);
             EXPECT_EQ(r.params.off_limit, 0.8);
             EXPECT_EQ(r.params.spread_hz, 12.5);
         }},
        {"options after the file", {"a", "-t", "-5"},
         [](const kvo_run &r) {
             EXPECT_STREQ(r.path, "a");
             EXPECT_EQ(r.params.tol, -5.0);
         }},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        kvo_run r;
        testing::internal::CaptureStderr();
        const int st = parse(c.words, &r);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.words[0] == "-k") {
            // -c "" gives no callsign, so -k stops the run; the flags are set by then.
            EXPECT_EQ(st, 2);
        } else {
            ASSERT_EQ(st, KVO_GO_ON) << err;
            EXPECT_EQ(err, "");
        }
        c.check(r);
    }
}

// Callsigns reach the known array in order, at most 15 characters each.
TEST(KaveldParse, KnownTextSplitting) {
    kvc_known probe;
    const bool ok = kvc_known_init("K1ABC", &probe) == 0;
    g_known.count = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvo_add_known_text("kaveld", "K1ABC,#K7/X\n k2xyz\tG4ABCDEFGHIJKLMNOPQ;", &g_known, stderr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("'G4ABCDEFGHIJKLM' cannot be encoded"), std::string::npos) << err;
    EXPECT_EQ(err.find("K7/X"), std::string::npos) << err;
    if (ok) {
        ASSERT_EQ(g_known.count, 2);
        EXPECT_STREQ(g_known.items[0].call, "K1ABC");
        EXPECT_STREQ(g_known.items[1].call, "K2XYZ");
    } else {
        EXPECT_EQ(g_known.count, 0);
    }
}

TEST(KaveldParse, Ieq) {
    EXPECT_TRUE(kvo_ieq("OPERA", "opera", 5));
    EXPECT_TRUE(kvo_ieq("KvS,", "kvsX", 3));
    EXPECT_FALSE(kvo_ieq("kvs", "kvl", 3));
    EXPECT_TRUE(kvo_ieq("a", "A", 1));
}

}  // namespace
