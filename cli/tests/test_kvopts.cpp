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

// The helper's static vector owns the text, so path, files, time_text and log_path in *r stay
// readable after the return, and the next call to this helper invalidates them. Nothing here
// resets g_known, which the tests share.
int parse(const std::vector<std::string> &words, kvo_run *r) {
    static std::vector<std::string> kept;
    // The copy must come before the pointers are taken: callers pass temporary lists, and
    // reassigning kept after the loop would leave argv pointing at freed or changed text.
    kept = words;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("kaveld"));
    for (std::string &w : kept) argv.push_back(w.data());
    // This null ends the array as argv[argc] does in main. It is not counted in argc, which is the
    // number of words plus one for the program name.
    argv.push_back(nullptr);
    *r = kvo_run{};
    return kvo_parse(static_cast<int>(kept.size()) + 1, argv.data(), r, &g_known, stdout, stderr);
}

// A single file name and no options must leave the whole default set. Most values are written out
// as literals, so a changed default shows up here; only mode is compared with what
// kv_params_default gives.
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
    // -1e9 and -1.0 are the bounds of a window that was not given. The -d and -e cases in the
    // option table rely on them, because a half-given window keeps the default on its other side.
    EXPECT_EQ(p.start_min, -1e9);
    EXPECT_EQ(p.start_max, -1.0);
    EXPECT_EQ(p.end_min, -1e9);
    EXPECT_EQ(p.end_max, -1.0);
    EXPECT_EQ(p.drift_max, -1.0);
    EXPECT_EQ(p.list_depth, 32);
    // The protocol set is a bit mask: 1 for OPERA, 2 for kvs and 4 for kvl, so 7 is all three. In
    // the table "OPERA,kvs" gives 1 + 2 = 3 and "opera,,kvl," gives 1 + 4 = 5, the empty pieces
    // adding nothing.
    EXPECT_EQ(p.protocols, 7);
    // The parameters point at the caller's list instead of holding a copy, so the list has to
    // outlive any use of them.
    EXPECT_EQ(p.known, g_known.items);
    EXPECT_EQ(p.known_count, 0);
    EXPECT_EQ(p.deep, 1);
    EXPECT_EQ(p.coherent, 0);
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
    // The check is a plain function pointer, so the lambdas in the table cannot capture anything
    // and see only the parsed record.
    void (*check)(const kvo_run &);
};

// Each row is parsed into a fresh record by the loop at the end, and its check looks only at the
// fields the row is about. Values appear both attached ("-mop1") and as a separate word ("-m",
// "Op1"), since both spellings must give the same result.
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
             // A number before the colon with nothing after it sets the low bound alone; the high
             // bound keeps its default of -1.0.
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
             // Without a colon the number is the high bound, so "3" means up to 3 and not from 3.
             EXPECT_EQ(r.params.start_min, -1e9);
             EXPECT_EQ(r.params.start_max, 3.0);
         }},
        {"start 5: then 8 keeps 5", {"-d", "5:", "-d", "8", "a"},
         [](const kvo_run &r) {
             // Repeated -d options build on each other: "5:" sets the low bound to 5, then "8"
             // sets only the high bound, giving 5 to 8. This differs from -p, where the later list
             // replaces the earlier one.
             EXPECT_EQ(r.params.start_min, 5.0);
             EXPECT_EQ(r.params.start_max, 8.0);
         }},
        {"end 42:45 leaves start alone", {"-e", "42:45", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.end_min, 42.0);
             EXPECT_EQ(r.params.end_max, 45.0);
             // The start window must still hold its defaults, which shows that -e and -d write to
             // separate pairs.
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
        {"scan frequencies clamp", {"-S", "-99999999999", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.max_freqs, INT_MIN); }},
        {"scan threshold", {"-Z", "4.5", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.scan_sigma, 4.5); }},
        {"I/Q without -f searches around 0", {"-i", "a"},
         [](const kvo_run &r) {
             // With -i and no -f the centre moves from the default 1500 to 0. An explicit -f is
             // kept, as the next row shows with 1200.
             EXPECT_TRUE(r.iq);
             EXPECT_EQ(r.params.freq, 0.0);
         }},
        {"I/Q with -f", {"-f", "1200", "-i", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.freq, 1200.0); }},
        {"I/Q with -f 0 given", {"-i", "-f", "1500", "-f", "0", "a"},
         [](const kvo_run &r) {
             // The last -f holds, so 0 replaces 1500. The value alone cannot tell a given 0 from
             // the I/Q default of 0, which is why freq_given is checked as well.
             EXPECT_EQ(r.params.freq, 0.0);
             EXPECT_TRUE(r.freq_given);
         }},
        {"tolerance 1000.5", {"-t1000.5", "a"}, [](const kvo_run &r) { EXPECT_EQ(r.params.tol, 1000.5); }},
        {"time text as given", {"-T", "23x9a9", "a"},
         [](const kvo_run &r) {
             // Six characters are enough here: the text is kept as typed even though x and a are
             // not digits. A text of another shape is refused, as the -T case in BadNumbers shows.
             EXPECT_STREQ(r.time_text, "23x9a9");
             EXPECT_TRUE(r.time_given);
         }},
        {"flags", {"-k", "-N", "-P", "-C", "-D", "-c", "", "a"},
         [](const kvo_run &r) {
             // Each of these four fields is the reverse of its default (1, 1, 1 and 0). They are
             // checked although this command line ends with status 2, so the parser has to store
             // flags as it meets them.
             EXPECT_EQ(r.params.deep, 0);
             EXPECT_EQ(r.params.plausibility, 0);
             EXPECT_EQ(r.params.snr_average, 0);
             EXPECT_EQ(r.params.diagnostics, 1);
         }},
        {"numbers", {"-F", "1e-3", "-M0", "-O", "0.8", "-w", "12.5", "a"},
         [](const kvo_run &r) {
             // Exact comparison works for values such as 1e-3 and 0.8 because the option text and
             // the literal round to the same double.
             EXPECT_EQ(r.params.deep_fa, 1e-3);
             EXPECT_EQ(r.params.twin_margin, 0.0);
             EXPECT_EQ(r.params.off_limit, 0.8);
             EXPECT_EQ(r.params.spread_hz, 12.5);
         }},
        {"coherent stage on", {"--coherent", "on", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.coherent, 1); }},
        {"the last --coherent holds", {"--coherent=on", "a", "--coherent", "off"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.coherent, 0); }},
        {"options after the file", {"a", "-t", "5"},
         [](const kvo_run &r) {
             // File names and options may be mixed in any order; an option after the file still
             // takes effect.
             EXPECT_STREQ(r.path, "a");
             EXPECT_EQ(r.params.tol, 5.0);
         }},
        {"negative spread is kept for the decoder (no spread)", {"-w", "-3", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.spread_hz, -3.0); }},
        {"numbers with leading space and exponent", {"-f", " 1.5e3", "-t", "+20", "a"},
         [](const kvo_run &r) {
             // Leading space and a plus sign are accepted, but trailing space is not: BadNumbers
             // expects "12.5 " to be refused.
             EXPECT_EQ(r.params.freq, 1500.0);
             EXPECT_EQ(r.params.tol, 20.0);
         }},
        {"window with an exponent", {"-d", "1e1:2e1", "a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.start_min, 10.0);
             EXPECT_EQ(r.params.start_max, 20.0);
         }},
        {"batch of files in order", {"b.wav", "-t", "20", "c.wav", "-", "a.wav"},
         [](const kvo_run &r) {
             // The assertion guards the indexing below, since files[3] must not be read when fewer
             // names were stored. It leaves only this lambda, not the test. A lone "-" counts as a
             // file name, and path is the first name of the batch.
             ASSERT_EQ(r.file_count, 4);
             EXPECT_STREQ(r.path, "b.wav");
             EXPECT_STREQ(r.files[1], "c.wav");
             EXPECT_STREQ(r.files[2], "-");
             EXPECT_STREQ(r.files[3], "a.wav");
         }},
        {"new options", {"-q", "--name-time", "--format", "json", "--log=x.log", "--dial", "14069500", "a"},
         [](const kvo_run &r) {
             EXPECT_TRUE(r.quiet);
             EXPECT_TRUE(r.name_time);
             EXPECT_EQ(r.format, KVW_JSON);
             EXPECT_STREQ(r.log_path, "x.log");
             EXPECT_EQ(r.dial_hz, 14069500.0);
         }},
        {"long forms", {"--quiet", "--format=csv", "--log", "y", "--dial=-1.5", "a"},
         [](const kvo_run &r) {
             EXPECT_TRUE(r.quiet);
             EXPECT_EQ(r.format, KVW_CSV);
             EXPECT_STREQ(r.log_path, "y");
             // The value after the equals sign may itself start with a minus, and a negative dial
             // frequency is accepted.
             EXPECT_EQ(r.dial_hz, -1.5);
         }},
        {"defaults of the new options", {"a"},
         [](const kvo_run &r) {
             EXPECT_FALSE(r.quiet);
             EXPECT_FALSE(r.name_time);
             EXPECT_EQ(r.format, KVW_PLAIN);
             EXPECT_EQ(r.log_path, nullptr);
             // NaN marks a dial frequency or start time that was not given. Zero would not do as a
             // marker, because it is an ordinary number for either field.
             EXPECT_TRUE(std::isnan(r.dial_hz));
             EXPECT_TRUE(std::isnan(r.start_utc));
         }},
        {"stacking off by default, periods 60 and 120", {"a"},
         [](const kvo_run &r) {
             EXPECT_EQ(r.params.stack, 0);
             // The count is asserted before the periods are read, so a short list fails here and
             // not on a stale entry.
             ASSERT_EQ(r.params.stack_period_count, 2);
             EXPECT_EQ(r.params.stack_periods[0], 60.0);
             EXPECT_EQ(r.params.stack_periods[1], 120.0);
         }},
        {"--stack known,blind and periods", {"--stack", "known,blind", "--stack-periods=35,90.5,600", "a"},
         [](const kvo_run &r) {
             // The words of the list are combined as bits. A given period list replaces the
             // default pair of 60 and 120 instead of adding to it, hence a count of 3 and not 5.
             EXPECT_EQ(r.params.stack, KV_STACK_KNOWN | KV_STACK_BLIND);
             ASSERT_EQ(r.params.stack_period_count, 3);
             EXPECT_EQ(r.params.stack_periods[1], 90.5);
             EXPECT_EQ(r.params.stack_periods[2], 600.0);
         }},
        {"--stack all then none", {"--stack=all", "--stack", "none", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.stack, 0); }},
        {"--stack blind", {"--stack", "blind", "a"},
         [](const kvo_run &r) { EXPECT_EQ(r.params.stack, KV_STACK_BLIND); }},
        {"-T with a WSJT-X date", {"-T", "201221_001530", "a"},
         [](const kvo_run &r) {
             // The text is read as 2020-12-21 00:15:30 UTC. Midnight of that day is 1608508800,
             // and 15 minutes 30 seconds add 930, which gives 1608509730.
             EXPECT_EQ(r.start_utc, 1608509730.0);
             EXPECT_TRUE(r.time_given);
         }},
        {"-T with an ISO date, then HHMMSS drops the date", {"-T2020-12-21T00:15:30Z", "-T", "123456", "a"},
         [](const kvo_run &r) {
             // The later -T replaces the earlier one completely: start_utc goes back to NaN, so
             // the old date cannot be paired with the new time of day.
             EXPECT_TRUE(std::isnan(r.start_utc));
             EXPECT_STREQ(r.time_text, "123456");
         }},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        kvo_run r;
        // Capturing has to start before the parse and end right after it, so that err holds just
        // this row's messages. A successful parse must print none.
        testing::internal::CaptureStderr();
        const int st = parse(c.words, &r);
        const std::string err = testing::internal::GetCapturedStderr();
        // The row that is meant to fail is recognised by its first word alone. A new row starting
        // with -k would also be expected to return 2, so put another word first if it should
        // succeed.
        if (c.words[0] == "-k") {
            // -c "" gives no callsign, so -k stops the run; the flags are set by then.
            EXPECT_EQ(st, 2);
        } else {
            // A failed assertion here ends the whole test, and the remaining rows do not run; the
            // captured messages are printed with it.
            ASSERT_EQ(st, KVO_GO_ON) << err;
            EXPECT_EQ(err, "");
        }
        c.check(r);
    }
}

// Parses with the messages caught; returns the status, *err the messages.
int parse_caught(const std::vector<std::string> &words, kvo_run *r, std::string *err) {
    // open_memstream grows this buffer as text is written and updates buf and len. Both are
    // dependable only after a flush or close of the stream.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // -100 is a status no test here expects, so a stream that cannot be opened shows up as a
    // failed comparison. *err is left untouched in that case.
    if (!f) return -100;
    // This vector is separate from the one in parse, so a record filled by that helper stays valid
    // across a call to this one.
    static std::vector<std::string> kept;
    kept = words;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("kaveld"));
    for (std::string &w : kept) argv.push_back(w.data());
    argv.push_back(nullptr);
    *r = kvo_run{};
    // The same stream serves for normal output and for errors, so help text and messages land in
    // one string in the order they were written.
    const int st = kvo_parse(static_cast<int>(kept.size()) + 1, argv.data(), r, &g_known, f, f);
    // The stream must be closed before buf and len are read, or buffered text could be missing
    // from the copy.
    fclose(f);
    *err = std::string(buf, len);
    // The buffer of open_memstream belongs to the caller and outlives the stream, so it is freed
    // here once the text has been copied.
    free(buf);
    return st;
}

// Every bad number is a bad command line naming the option and why, with a
// one-line hint instead of the help text; in JSON form the error is one object.
TEST(KaveldParse, BadNumbers) {
    const std::string hint = "Try 'kaveld -h' for more information.\n";
    // The line is stored without its newline; the loop adds that and the hint, then compares the
    // complete output, so extra or missing text also fails.
    struct bad_case {
        std::vector<std::string> words;
        std::string line;
    };
    // Messages quote only the piece that failed: "1:3s" reports '3s', and ":3" reports an empty
    // low bound. The integer options -L and -S stop at the first character that is not a digit, so
    // "3.5" and "1e9" count as text after the number, although -f accepts an exponent. "0x" reads
    // as 0 with the x left over.
    std::vector<bad_case> cases = {
        {{"-f", "abc", "a"}, "kaveld: -f: 'abc' is not a number"},
        {{"-t", "2OO", "a"}, "kaveld: -t: '2OO' has text after the number"},
        {{"-f1500abc", "a"}, "kaveld: -f: '1500abc' has text after the number"},
        {{"-f", "", "a"}, "kaveld: -f: '' is not a number"},
        {{"-f", "nan", "a"}, "kaveld: -f: 'nan' is not a finite number"},
        {{"-r", "inf", "a"}, "kaveld: -r: 'inf' is not a finite number"},
        {{"-F", "1e999", "a"}, "kaveld: -F: '1e999' is not a finite number"},
        {{"-w", "12.5 ", "a"}, "kaveld: -w: '12.5 ' has text after the number"},
        {{"-t", "-5", "a"}, "kaveld: -t: the search half-width cannot be negative ('-5')"},
        {{"-L", "3.5", "a"}, "kaveld: -L: '3.5' has text after the number"},
        {{"-S", "1e9", "a"}, "kaveld: -S: '1e9' has text after the number"},
        {{"-S", "x", "a"}, "kaveld: -S: 'x' is not a number"},
        {{"-M", "0x", "a"}, "kaveld: -M: '0x' has text after the number"},
        {{"-O", "-", "a"}, "kaveld: -O: '-' is not a number"},
        {{"-Z", "six", "a"}, "kaveld: -Z: 'six' is not a number"},
        {{"-d", "1:3s", "a"}, "kaveld: -d: '3s' has text after the number"},
        {{"-d", ":3", "a"}, "kaveld: -d: '' is not a number"},
        {{"-e", "x:", "a"}, "kaveld: -e: 'x' is not a number"},
        {{"-e", "nan", "a"}, "kaveld: -e: 'nan' is not a finite number"},
        {{"--dial", "14.07MHz", "a"}, "kaveld: --dial: '14.07MHz' has text after the number"},
        {{"-m", "1abc", "a"}, "kaveld: unknown mode '1abc' (05, 1, 2, 4, 8, 16, 32)"},
        {{"--format", "xml", "a"}, "kaveld: --format: unknown form 'xml' (plain, json, csv)"},
        {{"--log", "", "a"}, "kaveld: --log: empty file name"},
        {{"--coherent", "yes", "a"}, "kaveld: --coherent expects on or off, got 'yes'"},
        {{"--coherent=", "a"}, "kaveld: --coherent expects on or off, got ''"},
        {{"--coherent=ON", "a"}, "kaveld: --coherent expects on or off, got 'ON'"},
        {{"a", "--coherent"}, "kaveld: option --coherent requires an argument"},
        {{"--bogus", "a"}, "kaveld: unknown option '--bogus'"},
        {{"--help=x", "a"}, "kaveld: option --help takes no argument"},
        {{"a", "--dial"}, "kaveld: option --dial requires an argument"},
        {{"--stack", "deep", "a"},
         "kaveld: --stack: expected known, blind, all or none (or a comma list), got 'deep'"},
        {{"--stack", "known,", "a"},
         "kaveld: --stack: expected known, blind, all or none (or a comma list), got 'known,'"},
    };
    // All bad period lists share one message that quotes the whole argument. They cover an empty
    // list, an empty last piece, 0.5 below the minimum of 1, 2e6 above the maximum of 1e6, nine
    // periods where eight are allowed, and text that is not a clean number.
    for (const char *bad : {"", "60,", "0.5", "60,x", "nan", "2e6", "1,2,3,4,5,6,7,8,9", "60 "})
        cases.push_back({{"--stack-periods", bad, "a"},
                         std::string("kaveld: --stack-periods: expected 1 to 8 periods in seconds "
                                     "(comma-separated, each 1 .. 1e6), got '") +
                             bad + "'"});
    // A space between date and time is refused, whereas the option table accepts the same date
    // with a T and a closing Z. The message then speaks of the HHMMSS form.
    const std::vector<bad_case> more = {
        {{"-T", "2020-12-21 00:15:30", "a"},
         "kaveld: -T expects 6 digits (HHMMSS), got '2020-12-21 00:15:30'"},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.line);
        kvo_run r;
        std::string err;
        EXPECT_EQ(parse_caught(c.words, &r, &err), 2);
        EXPECT_EQ(err, c.line + "\n" + hint);
    }
    // The same error as one JSON object, whichever side of it --format stands.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"--format", "json", "-t", "2OO", "a"},
          std::vector<std::string>{"-t", "2OO", "a", "--format=json"}}) {
        kvo_run r;
        std::string err;
        // In the second command line the bad -t comes before --format, so the form of the message
        // must not depend on the options read up to the error. The exact comparison also shows
        // that JSON output carries no hint line.
        EXPECT_EQ(parse_caught(words, &r, &err), 2);
        EXPECT_EQ(err, "{\"error\":\"kaveld: -t: '2OO' has text after the number\"}\n");
    }
    kvo_run r;
    std::string err;
    EXPECT_EQ(parse_caught({"--format", "csv", "-x", "a"}, &r, &err), 2);
    // In CSV form the error is a single line starting with "#" and, as in JSON, without the hint.
    EXPECT_EQ(err, "# error: kaveld: unknown option '-x'\n");
}

// --help and --version are -h and -V, and end the run as those do.
TEST(KaveldParse, LongHelpAndVersion) {
    kvo_run r;
    std::string help, text;
    // The -h output serves as the reference for --help, so the wording of the help can change
    // without touching this test.
    ASSERT_EQ(parse_caught({"-h"}, &r, &help), 0);
    // The unknown -x after --help is not reported: the run ends with status 0 at the first option
    // that asks for help or the version. The same holds for --bogus after --version below.
    EXPECT_EQ(parse_caught({"--help", "-x"}, &r, &text), 0);
    EXPECT_EQ(text, help);
    EXPECT_EQ(parse_caught({"a", "--version", "--bogus"}, &r, &text), 0);
    EXPECT_EQ(text, "kaveld " KAVEL_PROJECT_VERSION "\n");
}

// Callsigns reach the known array in order, at most 15 characters each.
TEST(KaveldParse, KnownTextSplitting) {
    // The probe finds out whether a plain callsign can be encoded at all here. If it cannot, the
    // test expects an empty list instead of two entries.
    kvc_known probe;
    const bool ok = kvc_known_init("K1ABC", &probe) == 0;
    // The list is shared with the other tests, so its count is cleared before entries are counted.
    g_known.count = 0;
    testing::internal::CaptureStderr();
    // The text mixes comma, newline, space, tab and semicolon as separators. The part after # is
    // skipped without a message, and k2xyz has to come out in capitals. The last word has 19
    // characters and is cut to 15, which gives the shortened name expected in the message.
    const char list[] = "K1ABC,#K7/X\n k2xyz\tG4ABCDEFGHIJKLMNOPQ;";
    // The length leaves out the closing null byte of the array. The result is still 0 although one
    // callsign cannot be encoded: that entry is reported and left out, and the rest are kept.
    EXPECT_EQ(kvo_add_known_text("kaveld", list, sizeof list - 1, &g_known, stderr, KVW_PLAIN), 0);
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

// The comparison ignores case and stops after the given number of characters: "KvS," and "kvsX"
// match over 3 although their fourth characters differ.
TEST(KaveldParse, Ieq) {
    EXPECT_TRUE(kvo_ieq("OPERA", "opera", 5));
    EXPECT_TRUE(kvo_ieq("KvS,", "kvsX", 3));
    EXPECT_FALSE(kvo_ieq("kvs", "kvl", 3));
    EXPECT_TRUE(kvo_ieq("a", "A", 1));
}

}  // namespace
