/* A host written in plain C99 against kavel.h and the shared library: version
 * queries, settings, known lists, every decoder error text, frame encoding,
 * the renderer's headline figures, keyed-carrier detection, and decodes of
 * recordings rendered by the library itself with seeded Gaussian noise.
 * Exit status 0 when every check holds, 1 otherwise. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavel.h"

/* Sample rate of the recordings in Hz. One 0.128 s chip is 1536 samples here, which the sample
   counts in the short-block checks rest on. It is an integer, so divisions by it need a floating
   operand. */
#define FS 12000
#define PI 3.14159265358979323846

/* Raised by the CHECK macros, which report and carry on, and read by main for the exit status.
   Code that cannot continue after a failed check has to return by itself. */
static int g_failures = 0;
/* Fixed so that a failing run can be repeated. Both noise tests load g_rng from it themselves, so
   their noise does not depend on which parts ran before. The start value must not be 0, because
   the xorshift steps would keep it at 0. */
static unsigned long long g_seed = 20240917ULL;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            g_failures++;                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                        \
    } while (0)

/* Copies both arguments before comparing, so a library call passed as `got` runs once although its
   value is used again in the message. */
#define CHECK_INT(got, want)                                                      \
    do {                                                                          \
        long g_ = (long)(got), w_ = (long)(want);                                 \
        if (g_ != w_) {                                                           \
            g_failures++;                                                         \
            fprintf(stderr, "%s:%d: %s is %ld, expected %ld\n", __FILE__, __LINE__, #got, g_, w_); \
        }                                                                         \
    } while (0)

/* A null `got` counts as a failure and prints as "(null)"; `want` has to be a real string. */
#define CHECK_STR(got, want)                                                             \
    do {                                                                                 \
        const char *g_ = (got), *w_ = (want);                                            \
        if (!g_ || strcmp(g_, w_) != 0) {                                                \
            g_failures++;                                                                \
            fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #got, \
                    g_ ? g_ : "(null)", w_);                                             \
        }                                                                                \
    } while (0)

/* The comparison is written as "not within tolerance" so that a NaN result fails too; a plain
   "greater than" test would let it pass. */
#define CHECK_NEAR(got, want, tol)                                                       \
    do {                                                                                 \
        double g_ = (got), w_ = (want);                                                  \
        if (!(fabs(g_ - w_) <= (tol))) {                                                 \
            g_failures++;                                                                \
            fprintf(stderr, "%s:%d: %s is %.6f, expected %.6f +- %g\n", __FILE__, __LINE__, #got, \
                    g_, w_, (double)(tol));                                              \
        }                                                                                \
    } while (0)

/* Seeded xorshift64* generator and Box-Muller normal deviates. */
static unsigned long long g_rng;
/* Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly, and the factor is
   2^-53. The result therefore lies in 0 ... 1 with 1 excluded, but 0 can occur. */
static double uniform01(void) {
    g_rng ^= g_rng >> 12;
    g_rng ^= g_rng << 25;
    g_rng ^= g_rng >> 27;
    return ((g_rng * 2685821657736338717ULL) >> 11) * (1.0 / 9007199254740992.0);
}
/* Uses two uniform values for one deviate and leaves out the sine partner, so no state is kept
   besides g_rng. A u of 0 would make the logarithm infinite; the floor of 1e-300 limits the
   deviate to about 37 in size. */
static double gauss(void) {
    double u = uniform01(), v = uniform01();
    if (u < 1e-300) u = 1e-300;
    return sqrt(-2.0 * log(u)) * cos(2.0 * PI * v);
}

/* Adds, to x[0 .. n-1], a frame of `protocol` rendered by the library at FS
 * after a pause of `start` seconds, with the tone at `freq`. Returns the
 * fraction of ON chips, or -1 when the sequence is refused. */
static double add_frame(float *x, int n, int protocol, const char *call, const char *loc,
                        double start, double freq, double level) {
    kvl_tx_settings ts;
    kvl_tx_step steps[2];
    kvtx_state *tx = kvl_tx_create();
    float *buf = (float *)malloc(sizeof(float) * (size_t)n);
    unsigned char chips[321];
    int i, on = 0, nc, got;
    /* Either allocation may have succeeded alone, so both are released; free and kvl_tx_destroy
       are both usable with NULL. */
    if (!tx || !buf) {
        kvl_tx_destroy(tx);
        free(buf);
        return -1;
    }
    kvl_tx_settings_default(&ts);
    ts.sample_rate = FS;
    ts.tone_hz = freq;
    ts.level = level;
    /* Clearing the steps also supplies the terminators: the strncpy calls below copy at most size
       - 1 characters, 15 for the call and 7 for the locator, and leave the last byte 0. */
    memset(steps, 0, sizeof steps);
    /* The pause comes first in the sequence and moves the start of the frame to `start` seconds
       into the recording. */
    steps[0].kind = KVL_TX_PAUSE;
    steps[0].duration_s = start;
    steps[1].kind = KVL_TX_FRAME;
    steps[1].protocol = protocol;
    strncpy(steps[1].call, call, sizeof steps[1].call - 1);
    if (loc) strncpy(steps[1].locator, loc, sizeof steps[1].locator - 1);
    if (kvl_tx_start(tx, &ts, steps, 2) != 0) {
        fprintf(stderr, "kvl_tx_start: %s\n", kvl_tx_last_error(tx));
        kvl_tx_destroy(tx);
        free(buf);
        return -1;
    }
    /* The count is not needed. The renderer fills the rest of the buffer with zeros once the
       sequence ends, which test_renderer_figures checks, so all n samples can be added below. A
       frame longer than the recording is cut off at n. */
    got = kvl_tx_render(tx, buf, n);
    (void)got;
    /* Adds instead of assigning, so that several frames can share one recording. */
    for (i = 0; i < n; i++) x[i] += buf[i];
    /* Encodes the same frame once more just to count its ON chips; 321 is the longest frame
       length. If encoding fails, nc is -1, the counting loop does not run and the function returns
       -1. */
    nc = kvl_encode(protocol, call, loc, chips, (int)sizeof chips);
    for (i = 0; i < nc; i++) on += chips[i];
    kvl_tx_destroy(tx);
    free(buf);
    return nc > 0 ? (double)on / nc : -1;
}

/* Gaussian noise of standard deviation sigma. */
static void add_noise(float *x, int n, double sigma) {
    int i;
    for (i = 0; i < n; i++) x[i] += (float)(sigma * gauss());
}

/* Noise sigma that puts a keyed tone of peak `level`, ON for `on_frac` of the
 * frame, at snr_db in 2500 Hz (frame-average power). */
static double sigma_for(double level, double on_frac, double snr_db) {
    /* A sine of peak `level` has power level^2 / 2, scaled here by the share of time it is ON. For
       level 0.5, on_frac 0.5 and -12 dB this is 0.0625, the noise in 2500 Hz becomes 0.991, and
       dividing by 2500/6000 spreads it over the whole band up to FS / 2: variance 2.38, sigma
       1.54. */
    double p_avg = level * level / 2.0 * on_frac;
    double noise_2500 = p_avg / pow(10.0, snr_db / 10.0);
    return sqrt(noise_2500 / (2500.0 / (FS / 2.0)));
}

/* Returns the first spot that matches both callsign and protocol, as a pointer into the caller's
   array, so it is valid only until that array is overwritten. NULL when there is no match. */
static const kvl_spot *find_spot(const kvl_spot *s, int n, const char *call, int protocol) {
    int i;
    for (i = 0; i < n; i++)
        if (strcmp(s[i].call, call) == 0 && s[i].protocol == protocol) return &s[i];
    return NULL;
}

static void print_spots(const kvl_spot *s, int n) {
    int i;
    for (i = 0; i < n; i++)
        fprintf(stderr, "  spot %d: %s \"%s\" \"%s\" dt %.3f end %.3f df %.2f snr %.1f deep %d\n",
                i, kvl_proto_name(s[i].protocol), s[i].call, s[i].locator, s[i].dt_s,
                s[i].end_s, s[i].df_hz, s[i].snr_db, s[i].deep);
}

static void test_versions_and_defaults(void) {
    kvl_settings s;
    kvl_tx_settings t;
    /* The literal pins the interface number this host was written for; the next check compares the
       loaded library with the header. */
    CHECK_INT(kvl_api_version(), 5);
    CHECK_INT(kvl_api_version(), KVL_API_VERSION);
    CHECK_STR(kvl_version(), KAVEL_PROJECT_VERSION);
    CHECK_STR(kvl_version(), KVL_VERSION);
    CHECK(kvl_chip_seconds() == 0.128);

    /* The fill pattern makes a field that kvl_settings_default leaves untouched show up as a wrong
       value below. */
    memset(&s, 0x55, sizeof s);
    kvl_settings_default(&s);
    CHECK_INT(s.protocols, 7);
    CHECK(s.freq_hz == 1500.0);
    CHECK(s.tol_hz == 200.0);
    CHECK(s.spread_hz == 0.0);
    CHECK_INT(s.deep_search, 1);
    CHECK_INT(s.known_only, 0);
    CHECK(s.end_min_s == -1e9);
    CHECK(s.end_max_s == -1.0);
    /* There is no result to compare; the call has to return without touching memory. */
    kvl_settings_default(NULL);

    memset(&t, 0x55, sizeof t);
    kvl_tx_settings_default(&t);
    CHECK_INT(t.sample_rate, 48000);
    CHECK(t.tone_hz == 1500.0);
    CHECK(t.level == 0.5);
    CHECK(t.ramp_s == 0.005);
    kvl_tx_settings_default(NULL);
}

/* Protocol numbers are single bits, 1, 2 and 4, so that settings can combine them in a mask. The
   queries take one protocol: the masks 3 and 7, the unused bit 8, 0 and -1 have to give 0 chips
   and an empty name, not a null pointer. */
static void test_protocol_queries(void) {
    static const struct {
        int protocol, chips;
        const char *name;
    } cases[] = {{1, 239, "OPERA 05"}, {2, 239, "KAVEL S"}, {4, 321, "KAVEL L"}, {3, 0, ""},
                 {0, 0, ""},           {7, 0, ""},         {8, 0, ""},         {-1, 0, ""}};
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        CHECK_INT(kvl_frame_chips(cases[i].protocol), cases[i].chips);
        CHECK_STR(kvl_proto_name(cases[i].protocol), cases[i].name);
    }
}

static void test_known_lists(void) {
    kvl_decoder *h = kvl_create();
    char *list;
    int i;
    CHECK(h != NULL);
    if (!h) return;
    CHECK_STR(kvl_last_error(h), "");
    CHECK_INT(kvl_set_known(NULL, "K1ABC"), -1);
    CHECK_STR(kvl_last_error(NULL), "no decoder");

    CHECK_INT(kvl_set_known(h, NULL), 0);
    CHECK_INT(kvl_set_known(h, ""), 0);
    /* Spaces, tabs, line ends, commas and semicolons all separate, and a run of them counts as one
       separator, so no empty tokens arise between the two calls. */
    CHECK_INT(kvl_set_known(h, "  \t K1ABC,;  G4XYZ ; \n"), 2);
    CHECK_INT(kvl_set_known(h, "K1ABC;G4XYZ DL2QRP,F5AB"), 4);
    /* Invalid tokens are skipped without a text. */
    CHECK_INT(kvl_set_known(h, "K1ABC, X/Y, 12345678, G4XYZ"), 2);
    CHECK_STR(kvl_last_error(h), "");
    /* A 20-character token is one token: its tail is not a callsign of its own. */
    CHECK_INT(kvl_set_known(h, "QQQQQQQQQQQQQQQK1ABC"), 0);
    CHECK_INT(kvl_set_known(h, "QQQQQQQQQQQQQQQK1ABC G4XYZ"), 1);

    /* 256 fit; a 257th fails and leaves the text. */
    list = (char *)malloc(257 * 8 + 1);
    CHECK(list != NULL);
    if (list) {
        list[0] = 0;
        for (i = 0; i < 257; i++) {
            char call[8];
            /* The three letters count in base 26, so all 257 calls differ: i = 0 gives K1AAA, 27
               gives K1ABB and 256 gives K1AJW. Each entry takes six characters with its comma,
               which fits both call[8] and the eight bytes per entry reserved above. */
            sprintf(call, "K1%c%c%c,", 'A' + i / 676, 'A' + (i / 26) % 26, 'A' + i % 26);
            strcat(list, call);
            /* At this point the list holds exactly 256 calls, the last count that must be
               accepted; the loop then appends the one that is too many. */
            if (i == 255) {
                CHECK_INT(kvl_set_known(h, list), 256);
                CHECK_STR(kvl_last_error(h), "");
            }
        }
        CHECK_INT(kvl_set_known(h, list), -1);
        CHECK_STR(kvl_last_error(h), "too many known callsigns (max 256)");
        /* The next call clears the text. */
        CHECK_INT(kvl_set_known(h, "K1ABC"), 1);
        CHECK_STR(kvl_last_error(h), "");
        free(list);
    }
    kvl_destroy(h);
    kvl_destroy(NULL);
}

static void test_decode_errors(void) {
    kvl_decoder *h = kvl_create();
    kvl_settings s;
    kvl_spot spots[4];
    float x[2000];
    CHECK(h != NULL);
    if (!h) return;
    /* 2000 samples of silence are longer than one chip (1536), so the errors expected below come
       from the arguments and not from the block length. */
    memset(x, 0, sizeof x);
    kvl_settings_default(&s);

    CHECK_INT(kvl_decode(NULL, x, 2000, FS, &s, spots, 4), -1);
    CHECK_INT(kvl_decode_recent(NULL, x, 2000, FS, &s, 3.0, spots, 4), -1);

/* The text is read straight after the failing call, since a later call on the same handle replaces
   it. The macro uses the local h and is therefore undefined again at the end of the function. */
#define EXPECT_ERROR(call, text)               \
    do {                                       \
        CHECK_INT(call, -1);                   \
        CHECK_STR(kvl_last_error(h), text);    \
    } while (0)
    EXPECT_ERROR(kvl_decode(h, NULL, 2000, FS, &s, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode(h, x, 2000, FS, NULL, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode(h, x, 0, FS, &s, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode(h, x, -5, FS, &s, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode(h, x, 2000, 0, &s, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode(h, x, 2000, FS, &s, spots, -1), "invalid argument");
    /* A null spot array is refused when room for one spot is claimed; test_round_trip shows that
       null with room for 0 is accepted. */
    EXPECT_ERROR(kvl_decode(h, x, 2000, FS, &s, NULL, 1), "invalid argument");
    /* Bit 8 lies outside the mask of known protocols, 7, so nothing is left to search for. */
    s.protocols = 8;
    EXPECT_ERROR(kvl_decode(h, x, 2000, FS, &s, spots, 4), "no protocol selected");
    kvl_settings_default(&s);
    /* This handle has not been given a list, so known_only would have nothing to compare with. */
    s.known_only = 1;
    EXPECT_ERROR(kvl_decode(h, x, 2000, FS, &s, spots, 4),
                 "known_only needs a list of known callsigns (kvl_set_known)");
    kvl_settings_default(&s);
    /* Shorter than one chip. */
    EXPECT_ERROR(kvl_decode(h, x, 1000, FS, &s, spots, 4),
                 "block too short or invalid for decoding");
    EXPECT_ERROR(kvl_decode_recent(h, x, 2000, FS, &s, 0.0, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode_recent(h, x, 2000, FS, &s, -1.0, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode_recent(h, x, 2000, FS, NULL, 3.0, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode_recent(h, x, 2000, 0, &s, 3.0, spots, 4), "invalid argument");
    EXPECT_ERROR(kvl_decode_recent(h, NULL, 2000, FS, &s, 3.0, spots, 4), "invalid argument");
#undef EXPECT_ERROR
    kvl_destroy(h);
}

/* Checks the frame's chip pattern: chip 0 is ON, and in each following pair exactly one chip is
   ON. Both frame lengths are odd, so no chip is left over: 239 is 1 + 2 * 119 and 321 is 1 + 2 *
   160. That gives 120 ON chips of 239, the share of about 0.5 that test_keyed uses for its noise. */
static int pairs_complementary(const unsigned char *c, int n) {
    int i;
    if (c[0] != 1) return 0;
    for (i = 1; i + 1 < n; i += 2)
        if (c[i] + c[i + 1] != 1) return 0;
    return 1;
}

static void test_encode(void) {
    unsigned char chips[400];
    /* The value 7 cannot be a chip, so chips[239] tells below whether the encoder wrote beyond a
       239-chip frame. */
    memset(chips, 7, sizeof chips);
    CHECK_INT(kvl_encode(1, "K1ABC", NULL, chips, 239), 239);
    CHECK(pairs_complementary(chips, 239));
    CHECK_INT(chips[239], 7); /* nothing written past the frame */
    CHECK_INT(kvl_encode(1, "K1ABC", NULL, chips, 238), -1);
    CHECK_INT(kvl_encode(2, "G4XYZ", NULL, chips, 239), 239);
    CHECK(pairs_complementary(chips, 239));
    CHECK_INT(kvl_encode(2, "G4XYZ", NULL, chips, 238), -1);
    CHECK_INT(kvl_encode(4, "DL2QRP", "JO62QM", chips, 320), -1);
    CHECK_INT(kvl_encode(4, "DL2QRP", "JO62QM", chips, 321), 321);
    CHECK(pairs_complementary(chips, 321));
    /* KAVEL L takes locators of four or six characters; the three calls after this one show that
       an empty, null or impossible locator is refused. */
    CHECK_INT(kvl_encode(4, "DL2QRP", "JO62", chips, 321), 321);
    CHECK_INT(kvl_encode(4, "DL2QRP", "", chips, 321), -1);
    CHECK_INT(kvl_encode(4, "DL2QRP", NULL, chips, 321), -1);
    CHECK_INT(kvl_encode(4, "DL2QRP", "ZZ99", chips, 321), -1);
    CHECK_INT(kvl_encode(1, "X/Y", NULL, chips, 321), -1);
    CHECK_INT(kvl_encode(2, "", NULL, chips, 321), -1);
    /* 3 is a mask of two protocols, and a frame can be encoded for one only. */
    CHECK_INT(kvl_encode(3, "K1ABC", NULL, chips, 321), -1);
    CHECK_INT(kvl_encode(1, NULL, NULL, chips, 321), -1);
    CHECK_INT(kvl_encode(1, "K1ABC", NULL, NULL, 321), -1);
    /* Different callsigns give different frames; the same one the same frame. */
    {
        unsigned char a[239], b[239];
        CHECK_INT(kvl_encode(2, "K1ABC", NULL, a, 239), 239);
        CHECK_INT(kvl_encode(2, "K1ABD", NULL, b, 239), 239);
        CHECK(memcmp(a, b, 239) != 0);
        /* Lower case must give the same chips as upper case. */
        CHECK_INT(kvl_encode(2, "k1abc", NULL, b, 239), 239);
        CHECK(memcmp(a, b, 239) == 0);
    }
}

static void test_renderer_figures(void) {
    kvtx_state *tx = kvl_tx_create();
    kvl_tx_settings ts;
    kvl_tx_step st;
    kvl_tx_progress p;
    /* Static because 200,000 bytes are much for a stack. It holds more than the 48240 samples of
       the carrier below, so the tail after the end can be checked. */
    static float out[50000];
    int i, nonzero_tail = 0;
    CHECK(tx != NULL);
    if (!tx) return;
    CHECK_INT(kvl_tx_render(tx, out, 100), 0); /* never started: silence */
    kvl_tx_status(tx, &p);
    /* A transmitter that has not been started reports itself as done, with step -1 standing for no
       step. */
    CHECK_INT(p.done, 1);
    CHECK_INT(p.step, -1);

    kvl_tx_settings_default(&ts);
    memset(&st, 0, sizeof st);
    st.kind = KVL_TX_CARRIER;
    st.duration_s = 1.0;
    CHECK_INT(kvl_tx_start(tx, &ts, &st, 1), 0);
    kvl_tx_status(tx, &p);
    /* The total is the 1.0 s step plus one ramp of 0.005 s. At the default 48000 Hz that makes
       1.005 * 48000 = 48240 samples, the count expected from the render call. */
    CHECK_NEAR(p.total_s, 1.005, 1e-12);
    CHECK_INT(p.done, 0);
    CHECK_INT(p.tx_on, 1);
    CHECK_INT(p.kind, KVL_TX_CARRIER);
    /* Filled with ones so that the tail can be zero only if the renderer writes silence there. */
    for (i = 0; i < 50000; i++) out[i] = 1.0f;
    CHECK_INT(kvl_tx_render(tx, out, 50000), 48240);
    for (i = 48240; i < 50000; i++) nonzero_tail += out[i] != 0.0f;
    CHECK_INT(nonzero_tail, 0);
    kvl_tx_status(tx, &p);
    CHECK_INT(p.done, 1);
    /* The elapsed time stops at the total, although the 50000 samples asked for would last about
       1.042 s. */
    CHECK_NEAR(p.elapsed_s, 1.005, 1e-12);

    st.kind = 0;
    CHECK_INT(kvl_tx_start(tx, &ts, &st, 1), -1);
    CHECK_STR(kvl_tx_last_error(tx), "unknown step kind");
    CHECK_STR(kvl_tx_last_error(NULL), "no transmitter");
    kvl_tx_destroy(tx);
    kvl_tx_destroy(NULL);
}

/* Keyed versus steady carrier, short blocks and argument checks. */
static void test_keyed(void) {
    const int n = 12 * FS;
    float *keyed = (float *)calloc((size_t)n, sizeof(float));
    float *steady = (float *)calloc((size_t)n, sizeof(float));
    kvl_settings s;
    kvl_hit hits[8];
    int k, i;
    CHECK(keyed && steady);
    if (!keyed || !steady) {
        free(keyed);
        free(steady);
        return;
    }
    kvl_settings_default(&s);
    g_rng = g_seed + 1;
    /* The frame lasts 30.592 s, so the 12 s recording ends in the middle of it; keying must be
       recognised without a complete frame. */
    CHECK(add_frame(keyed, n, 1, "K1ABC", NULL, 0.3, 1520.0, 0.5) > 0);
    add_noise(keyed, n, sigma_for(0.5, 0.5, -3.0));
    /* Same peak level and noise as the keyed recording, but ON all the time, which gives it twice
       the average power. It must still give no hit, so strength alone does not count as keying. */
    for (i = 0; i < n; i++) steady[i] = (float)(0.5 * sin(2 * PI * 1480.0 * i / FS));
    add_noise(steady, n, sigma_for(0.5, 0.5, -3.0));

    k = kvl_keyed(keyed, n, FS, &s, 10.0, 6.0, hits, 8);
    CHECK(k >= 1);
    if (k >= 1) CHECK_NEAR(hits[0].freq_hz, 1520.0, 4.0);
    /* The allowed range is the decode band plus 5 Hz on both sides, here 1295 ... 1705 Hz. */
    for (i = 0; i < k; i++) CHECK(fabs(hits[i].freq_hz - s.freq_hz) <= s.tol_hz + 5.0);
    CHECK_INT(kvl_keyed(steady, n, FS, &s, 10.0, 6.0, hits, 8), 0);

    /* Outside the decode band (plus 5 Hz) a keyed carrier does not count. */
    s.freq_hz = 1800.0;
    s.tol_hz = 50.0;
    CHECK_INT(kvl_keyed(keyed, n, FS, &s, 10.0, 6.0, hits, 8), 0);
    kvl_settings_default(&s);

    /* 10 s windows need 72192 samples at 12000 Hz before they scan. */
    CHECK_INT(kvl_keyed(keyed + (n - 72191), 72191, FS, &s, 10.0, 6.0, hits, 8), 0);
    /* 8 s is less than the requested 10 s window but above the minimum, so the scan has to run and
       find the carrier. */
    k = kvl_keyed(keyed + (n - 96000), 96000, FS, &s, 10.0, 6.0, hits, 8);
    CHECK(k >= 1);

    /* A sample rate of 3999, a window of 2.9 s, no room for hits or a null pointer are refused
       with -1. */
    CHECK_INT(kvl_keyed(keyed, n, 3999, &s, 10.0, 6.0, hits, 8), -1);
    CHECK_INT(kvl_keyed(keyed, n, FS, &s, 2.9, 6.0, hits, 8), -1);
    CHECK_INT(kvl_keyed(keyed, n, FS, &s, 10.0, 6.0, hits, 0), -1);
    CHECK_INT(kvl_keyed(keyed, n, FS, &s, 10.0, 6.0, NULL, 8), -1);
    CHECK_INT(kvl_keyed(NULL, n, FS, &s, 10.0, 6.0, hits, 8), -1);
    CHECK_INT(kvl_keyed(keyed, n, FS, NULL, 10.0, 6.0, hits, 8), -1);
    /* No samples and a huge window count as too little data and give 0. A window of 1e12 s would
       be 1.2e16 samples at this rate, more than a 32-bit int can hold. */
    CHECK_INT(kvl_keyed(keyed, 0, FS, &s, 10.0, 6.0, hits, 8), 0);
    CHECK_INT(kvl_keyed(keyed, n, FS, &s, 1e12, 6.0, hits, 8), 0);
    free(keyed);
    free(steady);
}

/* One 45 s block holding three frames rendered by the library:
 *   OPERA   K1ABC          at 1350 Hz, 1.0 s ... 31.592 s
 *   KAVEL L DL2QRP JO62QM  at 1500 Hz, 0.5 s ... 41.588 s
 *   KAVEL S G4XYZ          at 1650 Hz, 13.0 s ... 43.592 s (the only one ending in the last 3 s) */
static void test_round_trip(void) {
    static const struct {
        int protocol;
        const char *call, *loc;
        double start, freq;
    } b[3] = {{1, "K1ABC", NULL, 1.0, 1350.0},
              {4, "DL2QRP", "JO62QM", 0.5, 1500.0},
              {2, "G4XYZ", NULL, 13.0, 1650.0}};
    const int n = 45 * FS;
    float *x = (float *)calloc((size_t)n, sizeof(float));
    kvl_decoder *h = kvl_create();
    kvl_settings s;
    kvl_spot spots[16], first[1], again[16];
    double sigma2 = 0.0;
    int i, got, k;
    CHECK(x && h);
    if (!x || !h) {
        free(x);
        kvl_destroy(h);
        return;
    }
    g_rng = g_seed;
    for (i = 0; i < 3; i++) {
        /* All three frames share one noise, so the largest sigma is kept; despite its name sigma2
           holds a standard deviation, not a variance. The ON shares, 120/239 and 161/321, are so
           close that each frame ends up within 0.01 dB of -12 dB. The substitute 0.5 keeps the
           square root valid when add_frame fails. */
        double on = add_frame(x, n, b[i].protocol, b[i].call, b[i].loc, b[i].start, b[i].freq, 0.5);
        double sg = sigma_for(0.5, on > 0 ? on : 0.5, -12.0);
        CHECK(on > 0);
        sigma2 = sg > sigma2 ? sg : sigma2;
    }
    /* Added once, after the last frame, because sigma is known only then. */
    add_noise(x, n, sigma2);

    kvl_settings_default(&s);
    got = kvl_decode(h, x, n, FS, &s, spots, 16);
    CHECK_INT(got, 3);
    CHECK_STR(kvl_last_error(h), "");
    for (i = 0; i < 3; i++) {
        /* A failed decode returns -1, which is turned into an empty list here. */
        const kvl_spot *sp = find_spot(spots, got > 0 ? got : 0, b[i].call, b[i].protocol);
        CHECK(sp != NULL);
        if (!sp) continue;
        /* The tolerance of 0.05 s is less than half a chip, so a frame found one chip early or
           late fails. */
        CHECK_NEAR(sp->dt_s, b[i].start, 0.05);
        /* The end is tied to the reported start and the frame length, not measured on its own,
           hence the tight tolerance. */
        CHECK_NEAR(sp->end_s, sp->dt_s + kvl_frame_chips(b[i].protocol) * 0.128, 1e-9);
        /* df_hz is the tone's audio frequency itself, not its distance from the centre s.freq_hz. */
        CHECK_NEAR(sp->df_hz, b[i].freq, 1.0);
        CHECK_STR(sp->locator, b[i].loc ? b[i].loc : "");
        CHECK(sp->snr_db > -16.0 && sp->snr_db < -8.0);
        CHECK(fabs(sp->drift_hz_s) < 0.05);
    }
    /* Spots come sorted by frame start, which puts DL2QRP (0.5 s) before K1ABC (1.0 s) and G4XYZ
       (13.0 s). */
    for (i = 1; i < got; i++) CHECK(spots[i - 1].dt_s <= spots[i].dt_s);
    if (got != 3) print_spots(spots, got > 0 ? got : 0);

    /* The last 3 s: only the KAVEL S frame ends in 42 ... 45 s. */
    k = kvl_decode_recent(h, x, n, FS, &s, 3.0, again, 16);
    CHECK_INT(k, 1);
    if (k >= 1) {
        CHECK_STR(again[0].call, "G4XYZ");
        CHECK(again[0].end_s >= 42.0 && again[0].end_s <= 45.0);
    }
    CHECK(s.end_min_s == -1e9 && s.end_max_s == -1.0); /* host settings untouched */

    /* Fewer places than spots keeps the first in the pipeline's order (by
     * frame start). A 15 s END window still holds all three frames and is
     * quicker to search. */
    memset(first, 0, sizeof first);
    k = kvl_decode_recent(h, x, n, FS, &s, 15.0, first, 1);
    /* The result is the number of spots stored, not the number found. */
    CHECK_INT(k, 1);
    if (k == 1 && got >= 1) {
        CHECK_STR(first[0].call, spots[0].call);
        CHECK_NEAR(first[0].dt_s, spots[0].dt_s, 0.01);
    }
    /* With room for 0 spots the array may be null, and the call succeeds with 0. */
    CHECK_INT(kvl_decode(h, x, 5 * FS, FS, &s, NULL, 0), 0);

    /* A negative spread decodes as a clean carrier (here in a narrow band
     * around the KAVEL S frame). */
    s.freq_hz = 1650.0;
    s.tol_hz = 30.0;
    s.protocols = 2;
    /* Overwrites spots, so the three-frame result is gone from here on; it now serves as the
       reference for the negative spread. */
    k = kvl_decode(h, x, n, FS, &s, spots, 16);
    CHECK_INT(k, 1);
    s.spread_hz = -5.0;
    got = kvl_decode(h, x, n, FS, &s, again, 16);
    CHECK_INT(got, k);
    /* Comparing bytes is possible because the pinned layout of kvl_spot has no padding: two 8-byte
       texts, two 4-byte integers and five doubles make 64 bytes. */
    if (k == got && got > 0) CHECK(memcmp(again, spots, sizeof(kvl_spot) * (size_t)got) == 0);
    kvl_settings_default(&s);

    /* known_only keeps the listed callsign only, whatever its protocol: of
     * the OPERA and KAVEL S frames ending after 30 s only G4XYZ is left. */
    CHECK_INT(kvl_set_known(h, "G4XYZ"), 1);
    s.known_only = 1;
    s.protocols = 3;
    k = kvl_decode_recent(h, x, n, FS, &s, 15.0, again, 16);
    CHECK_INT(k, 1);
    if (k >= 1) CHECK_STR(again[0].call, "G4XYZ");
    s.known_only = 0;
    /* The list is still loaded, but without known_only it must not filter: K1ABC, ending at 31.592
       s, comes back beside G4XYZ. */
    CHECK_INT(kvl_decode_recent(h, x, n, FS, &s, 15.0, again, 16), 2);

    if (g_failures) fprintf(stderr, "round trip seed %llu\n", g_seed);
    kvl_destroy(h);
    free(x);
}

/* With no argument every part runs; "interface" runs the quick checks and
 * "decode" the detection and decoding of rendered recordings. */
int main(int argc, char **argv) {
    int quick = argc < 2 || strcmp(argv[1], "interface") == 0;
    int slow = argc < 2 || strcmp(argv[1], "decode") == 0;
    if (quick) {
        test_versions_and_defaults();
        test_protocol_queries();
        test_known_lists();
        test_decode_errors();
        test_encode();
        test_renderer_figures();
    }
    if (slow) {
        test_keyed();
        test_round_trip();
    }
    /* The count covers all parts that ran; the printed seed is what a repeat of the same noise
       needs. */
    if (g_failures) {
        fprintf(stderr, "%d checks failed (noise seed %llu)\n", g_failures, g_seed);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
