// Spot writers: the exact text of each line built from hand-made spot records.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/kvout.h"

namespace {

// The start time is left at its default here, so the time column comes from time_text. The string
// is built from the stored length and not up to the first null byte, so a stray null inside the
// line would fail the comparison.
std::string spot_line(const kv_spot &s, double mode, bool iq) {
    kvw_context c;
    c.time_text = "235959";
    c.mode = mode;
    c.iq = iq;
    kvw_text t;
    kvw_plain(s, c, &t);
    EXPECT_FALSE(t.failed);
    return std::string(t.str(), t.len);
}

// The record starts zeroed, so fields without a parameter, such as drift and z, are 0 until a test
// sets them. snprintf cuts text that is too long and still ends it with a null.
kv_spot make_spot(const char *call, double snr, double dt, double df, int protocol,
                  const char *locator, int deep) {
    kv_spot s{};
    snprintf(s.call, sizeof s.call, "%s", call);
    snprintf(s.locator, sizeof s.locator, "%s", locator);
    s.snr = snr;
    s.dt = dt;
    s.df = df;
    s.protocol = protocol;
    s.deep = deep;
    return s;
}

TEST(KvoutPlain, SpotLines) {
    struct spot_case {
        kv_spot spot;
        double mode;
        bool iq;
        const char *line;
    };
    // Protocol 1 prints OPERA with the mode, 0.5 appearing as 05; 2 and 4 print KAVEL S and KAVEL
    // L and ignore the mode. A deep spot ends in " *". Numbers are rounded, so -17.4 becomes -17
    // and 999.6 becomes 1000. With I/Q input the frequency gets a sign and one decimal in a wider
    // column: -1234.56 becomes -1234.6.
    const std::vector<spot_case> cases = {
        {make_spot("K1ABC", -17.4, 1.26, 1500.4, 1, "", 0), 0.5, false,
         "235959 -17  1.3 1500 OPERA 05 : K1ABC\n"},
        {make_spot("K1ABC", 3.0, 123.44, 999.6, 1, "", 1), 2.0, false,
         "235959   3 123.4 1000 OPERA 2 : K1ABC *\n"},
        {make_spot("G4XYZ", -25.0, 0.0, 880.0, 1, "", 0), 32.0, false,
         "235959 -25  0.0  880 OPERA 32 : G4XYZ\n"},
        {make_spot("DL1AA", -30.2, 7.5, 1510.0, 2, "", 0), 0.5, false,
         "235959 -30  7.5 1510 KAVEL S : DL1AA\n"},
        {make_spot("DL1AA", -8.0, 10.0, 1490.0, 4, "JO62QM", 0), 1.0, false,
         "235959  -8 10.0 1490 KAVEL L : DL1AA JO62QM\n"},
        {make_spot("K1ABC", -21.0, 12.3, -1234.56, 1, "", 1), 0.5, true,
         "235959 -21  12.3  -1234.6 OPERA 05 : K1ABC *\n"},
        {make_spot("K1ABC", -21.0, 2.0, 5.0, 4, "FN42", 0), 0.5, true,
         "235959 -21   2.0     +5.0 KAVEL L : K1ABC FN42\n"},
    };
    for (const spot_case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(spot_line(c.spot, c.mode, c.iq), c.line);
    }
}

}  // namespace

namespace {

std::string text(const kvw_text &t) { return std::string(t.str(), t.len); }

// A KAVEL L spot and a deep OPERA spot of a recording that started at
// 2020-12-21 00:15:00 UTC, on a receiver tuned to 14.0695 MHz.
struct writer_fixture {
    kv_spot l = make_spot("DL1AA", -8.04, 10.26, 1490.4, 4, "JO62QM", 0);
    kv_spot o = make_spot("K1ABC", -21.5, 59.95, 1500.0, 1, "", 1);
    kvw_context c;
    writer_fixture() {
        // The members are built before this body runs, so it only adds what make_spot leaves at
        // zero. The drift of o stays 0 and appears as 0.00000 in the CSV line.
        l.drift = 0.0125;
        l.z = 9.5;
        o.z = 12.25;
        c.file = "201221_0015.wav";
        c.start_utc = 1608509700.0;
        c.rf_hz = 14069500.0;
        // No expected line in EveryForm contains this word, which shows that a known start time
        // takes precedence over the time text.
        c.time_text = "ignored";
    }
};

TEST(KvoutWriters, EveryForm) {
    writer_fixture f;
    struct form_case {
        const char *name;
        void (*write)(const kv_spot &, const kvw_context &, kvw_text *);
        const kv_spot *spot;
        const char *line;
    };
    // The printed time is the start plus dt with the fraction dropped: 00:15:00 plus 59.95 s gives
    // 001559, although dt itself is rounded to 60.0. The RF value is the dial frequency plus df:
    // 14069500 + 1490.4 = 14070990.40 Hz. The log shows it in MHz, so 14071000 Hz appears as
    // 14.071000.
    const std::vector<form_case> cases = {
        {"plain takes the time from the start", kvw_plain, &f.l,
         "001510  -8 10.3 1490 KAVEL L : DL1AA JO62QM\n"},
        {"plain, frame start one minute on", kvw_plain, &f.o,
         "001559 -22 60.0 1500 OPERA 05 : K1ABC *\n"},
        {"json", kvw_json, &f.l,
         "{\"utc\":\"2020-12-21T00:15:10Z\",\"time\":\"001510\",\"file\":\"201221_0015.wav\","
         "\"protocol\":\"KAVEL\",\"submode\":\"L\",\"call\":\"DL1AA\",\"locator\":\"JO62QM\","
         "\"snr\":-8.04,\"dt\":10.260,\"df\":1490.40,\"rf\":14070990.40,\"drift\":0.01250,"
         "\"deep\":false,\"confidence\":9.50}\n"},
        {"csv", kvw_csv, &f.o,
         "2020-12-21T00:15:59Z,001559,201221_0015.wav,OPERA,05,K1ABC,,-21.50,59.950,1500.00,"
         "14071000.00,0.00000,1,12.25\n"},
        {"log", kvw_log, &f.o,
         "2020-12-21 001559 14.071000 -22 60.0 1500 OPERA 05 : K1ABC *\t201221_0015.wav\n"},
    };
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.name);
        kvw_text t;
        c.write(*c.spot, f.c, &t);
        EXPECT_FALSE(t.failed);
        EXPECT_EQ(text(t), c.line);
    }
    kvw_text h;
    // The header names 14 columns in the order of the CSV row above; a field added to one has to
    // be added to the other.
    kvw_csv_header(&h);
    EXPECT_EQ(text(h), "utc,time,file,protocol,submode,call,locator,snr,dt,df,rf,drift,deep,"
                       "confidence\n");
}

// Without a known start the time is the run's (or, with -T HHMMSS only, none),
// without a dial frequency there is no RF frequency.
TEST(KvoutWriters, UnknownStartAndFrequency) {
    writer_fixture f;
    // NaN stands for unknown in both fields, and each form shows that in its own way.
    f.c.start_utc = NAN;
    f.c.rf_hz = NAN;
    f.c.time_text = "12ab56";
    f.c.iq = true;
    kvw_text t;
    kvw_plain(f.o, f.c, &t);
    EXPECT_EQ(text(t), "12ab56 -22  60.0  +1500.0 OPERA 05 : K1ABC *\n");
    // The text object is reused, so it is cleared before each writer and every comparison sees one
    // line alone.
    kvw_clear(&t);
    kvw_json(f.o, f.c, &t);
    EXPECT_EQ(text(t).substr(0, 30), "{\"utc\":null,\"time\":\"12ab56\",\"f");
    EXPECT_NE(text(t).find(",\"rf\":null,"), std::string::npos) << text(t);
    kvw_clear(&t);
    kvw_csv(f.o, f.c, &t);
    // Unknown values become empty fields here, where JSON writes null, so the number of columns
    // stays the same.
    EXPECT_EQ(text(t), ",12ab56,201221_0015.wav,OPERA,05,K1ABC,,-21.50,59.950,1500.00,,0.00000,"
                       "1,12.25\n");
    kvw_clear(&t);
    kvw_log(f.o, f.c, &t);
    // The log puts ten dashes in place of the date and a single dash for the frequency, so the
    // later fields keep their position.
    EXPECT_EQ(text(t), "---------- 12ab56 - -22  60.0  +1500.0 OPERA 05 : K1ABC *\t201221_0015.wav\n");
    // The run's clock dates the spot when the start is unknown.
    f.c.clock_utc = 1608509700.0;
    kvw_clear(&t);
    kvw_log(f.o, f.c, &t);
    // Only the date is taken from the clock; the time of day is still the run's own text.
    EXPECT_EQ(text(t).substr(0, 18), "2020-12-21 12ab56 ");
}

// File names with quotes, commas, line breaks, control bytes and bytes that
// are not UTF-8 stay one line and one field in every form.
TEST(KvoutWriters, HostileFileNames) {
    writer_fixture f;
    // The bytes c3 a9 form one valid UTF-8 character, while ff can never occur in UTF-8, so the
    // name tests both kinds.
    f.c.file = "a \"b\",c\nd\x1b[2J\xc3\xa9\xff.wav";
    kvw_text t;
    kvw_json(f.l, f.c, &t);
    EXPECT_NE(text(t).find("\"file\":\"a \\\"b\\\",c\\nd\\u001b[2J\xc3\xa9\\u00ff.wav\""),
              std::string::npos)
        << text(t);
    kvw_clear(&t);
    kvw_csv(f.l, f.c, &t);
    // CSV puts the field in quotes and doubles the quotes inside it. The other bytes pass
    // unchanged, including the line break, which is allowed within a quoted field.
    EXPECT_NE(text(t).find(",\"a \"\"b\"\",c\nd\x1b[2J\xc3\xa9\xff.wav\",KAVEL,"), std::string::npos)
        << text(t);
    kvw_clear(&t);
    kvw_log(f.l, f.c, &t);
    // The log leaves quotes and commas alone but writes control bytes and all bytes beyond ASCII
    // as \x and two hex digits.
    EXPECT_NE(text(t).find("\ta \"b\",c\\x0ad\\x1b[2J\\xc3\\xa9\\xff.wav\n"), std::string::npos)
        << text(t);
    // The first line break must be the last byte, so the record takes up exactly one line.
    EXPECT_EQ(text(t).find('\n'), t.len - 1);
}

TEST(KvoutWriters, Messages) {
    struct msg_case {
        kvw_format f;
        const char *file;
        const char *line;
    };
    // The file name appears only in the JSON form, and only when one is given. The plain form
    // leaves out the kind of message too.
    const std::vector<msg_case> cases = {
        {KVW_PLAIN, "x.wav", "kaveld: no \"spot\"\n"},
        {KVW_JSON, "x.wav", "{\"error\":\"kaveld: no \\\"spot\\\"\",\"file\":\"x.wav\"}\n"},
        {KVW_JSON, nullptr, "{\"error\":\"kaveld: no \\\"spot\\\"\"}\n"},
        {KVW_CSV, nullptr, "# error: kaveld: no \"spot\"\n"},
    };
    for (const msg_case &c : cases) {
        SCOPED_TRACE(c.line);
        kvw_text t;
        kvw_message(c.f, "error", "kaveld: no \"spot\"", c.file, &t);
        EXPECT_EQ(text(t), c.line);
    }
    kvw_text t;
    kvw_message(KVW_CSV, "warning", "bad\nname", nullptr, &t);
    // The line break is escaped because the rest of the message would otherwise start a new line
    // without the leading "#" and look like data.
    EXPECT_EQ(text(t), "# warning: bad\\x0aname\n");
}

// A line far longer than the first block grows the text whole.
TEST(KvoutWriters, LongLines) {
    const std::string name(100000, 'n');
    writer_fixture f;
    f.c.file = name.c_str();
    kvw_text t;
    kvw_json(f.l, f.c, &t);
    EXPECT_FALSE(t.failed);
    // Finding the whole name together with the start of the next field shows that nothing was cut
    // where the text had to grow.
    EXPECT_NE(text(t).find(name + "\",\"protocol\""), std::string::npos);
    kvw_clear(&t);
    // Formatted output takes a different call from the JSON writer, so it gets its own long input;
    // the 7 at the end shows that the arguments after the long one survive.
    kvw_printf(&t, "%s|%d", name.c_str(), 7);
    EXPECT_EQ(text(t), name + "|7");
}

}  // namespace
