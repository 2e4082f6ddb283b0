// libFuzzer harness for the library's entry points, used as a host would:
// the first byte picks the call (known list, encode, transmit start and
// render, decode, keyed test), the rest feeds its arguments (texts, numbers
// taken raw so that NaN, infinities and extremes come through, samples).
// Results are checked against the interface's promises.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kavel.h"

namespace {

// Reads the input front to back; past the end it gives zeros.
struct reader {
    const uint8_t *p;
    size_t left;
    // Copies the raw bytes into a zeroed value, so with 3 bytes left a double gets those 3 and its
    // other 5 stay zero; the read never passes the end.
    template <class T>
    T take() {
        T v{};
        size_t n = left < sizeof v ? left : sizeof v;
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
    // A text of up to `max` bytes (a length byte, then the bytes; NULs kept).
    std::string text(size_t max) {
        // The length is cut first to max, then to what is left. A length byte of 200 with max 40
        // takes 40 bytes, and whatever follows feeds the next field.
        size_t n = take<uint8_t>();
        if (n > max) n = max;
        if (n > left) n = left;
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

// Traps directly instead of using assert, so the checks also hold in builds with NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool terminated(const char *s, size_t size) { return std::memchr(s, 0, size) != nullptr; }

void fuzz_known(reader &r) {
    kvl_decoder *h = kvl_create();
    if (!h) return;
    // The copy adds the terminating NUL that the raw input lacks; the library sees the list only
    // up to its first NUL byte.
    std::string list(reinterpret_cast<const char *>(r.p), r.left);
    int n = kvl_set_known(h, list.c_str());
    check(n >= -1 && n <= 256);
    check(kvl_last_error(h) != nullptr);
    kvl_destroy(h);
}

void fuzz_encode(reader &r) {
    int protocol = r.take<int8_t>();
    int max_chips = r.take<int16_t>();
    std::string call = r.text(40), loc = r.text(20);
    bool null_loc = r.take<uint8_t>() & 1;
    // 400 leaves room for the longest frame, 321 chips. Small and negative values of max_chips
    // pass unchanged, to reach the refusal path.
    unsigned char chips[400];
    if (max_chips > 400) max_chips = 400;
    int n = kvl_encode(protocol, call.c_str(), null_loc ? nullptr : loc.c_str(), chips, max_chips);
    // This must come before the loop: it bounds n by max_chips, and with n = -1 the loop reads no
    // chip.
    check(n == -1 || (n == kvl_frame_chips(protocol) && n <= max_chips));
    for (int i = 0; i < n; i++) check(chips[i] <= 1);
    if (n > 0) check(chips[0] == 1);
}

void fuzz_tx(reader &r) {
    kvl_tx_settings s;
    // Defaults go in first, so an input can spoil one setting while the others stay valid and the
    // start gets past the earlier range checks.
    kvl_tx_settings_default(&s);
    uint8_t which = r.take<uint8_t>();
    if (which & 1) s.sample_rate = r.take<int32_t>();
    if (which & 2) s.tone_hz = r.take<double>();
    if (which & 4) s.level = r.take<double>();
    if (which & 8) s.ramp_s = r.take<double>();
    if (which & 16) s.sample_rate = 8000;  // keeps the rendering below short
    // Gives 0 to 69 steps, so both the empty sequence and one above the limit of 64 occur.
    int count = r.take<uint8_t>() % 70;
    // The spare element keeps data() non-null when count is 0, and value-initialisation zeroes the
    // padding after short texts.
    std::vector<kvl_tx_step> steps((size_t)count + 1);
    for (int i = 0; i < count; i++) {
        kvl_tx_step &st = steps[i];
        st.kind = r.take<int8_t>();
        st.protocol = r.take<int8_t>();
        // The limits equal the field sizes, so the copies below fit; a text of full length leaves
        // the field without a NUL, which the library has to cope with.
        std::string call = r.text(sizeof st.call), loc = r.text(sizeof st.locator);
        std::memcpy(st.call, call.data(), call.size());
        std::memcpy(st.locator, loc.data(), loc.size());
        st.duration_s = r.take<double>();
        st.hold = r.take<int8_t>();
    }
    kvtx_state *tx = kvl_tx_create();
    if (!tx) return;
    int rc = kvl_tx_start(tx, &s, steps.data(), count);
    check(rc == 0 || rc == -1);
    check(terminated(kvl_tx_last_error(tx), 256));
    if (rc == -1) check(kvl_tx_last_error(tx)[0] != 0);
    float out[4096];
    kvl_tx_progress p;
    int rounds = r.take<uint8_t>() % 8;
    for (int k = 0; k < rounds; k++) {
        int n = kvl_tx_render(tx, out, 4096);
        check(n >= 0 && n <= 4096);
        // Looks at the whole buffer, not just n samples: past the end of the sequence, and after a
        // refused start, the rest must be zero-filled.
        for (int i = 0; i < 4096; i++) check(std::isfinite(out[i]) && std::fabs(out[i]) <= 1.0f);
        kvl_tx_status(tx, &p);
        check(p.tx_on == 0 || p.tx_on == 1);
        // The level changes after the second block and the stop follows the third, so later rounds
        // render the fade and the finished state.
        if (k == 2) kvl_tx_stop(tx);
        if (k == 1) kvl_tx_set_level(tx, r.take<double>());
    }
    kvl_tx_destroy(tx);
}

// Settings with every field possibly raw.
void take_settings(reader &r, kvl_settings *s) {
    kvl_settings_default(s);
    uint8_t which = r.take<uint8_t>();
    if (which & 1) s->protocols = r.take<int32_t>();
    if (which & 2) s->freq_hz = r.take<double>();
    if (which & 4) s->tol_hz = r.take<double>();
    if (which & 8) s->spread_hz = r.take<double>();
    if (which & 16) s->deep_search = r.take<int8_t>();
    if (which & 32) s->known_only = r.take<int8_t>();
    if (which & 64) s->end_min_s = r.take<double>();
    if (which & 128) s->end_max_s = r.take<double>();
}

// Samples: 16-bit values, with a few raw floats among them (NaN, infinities).
std::vector<float> take_samples(reader &r) {
    // Takes everything that is left, two bytes a sample, so callers read their other fields first;
    // an odd last byte is dropped.
    std::vector<float> x(r.left / 2);
    for (float &v : x) {
        int16_t q = r.take<int16_t>();
        // The two extreme codes stand in for NaN and infinity; the others scale into -1 ... +1,
        // for example 16384 to 0.5.
        v = q == INT16_MIN ? NAN : q == INT16_MAX ? INFINITY : q / 32768.0f;
    }
    return x;
}

void fuzz_decode(reader &r) {
    kvl_settings s;
    take_settings(r, &s);
    static const int rates[] = {4000, 6000, 8000, 12000, 0, -1};
    int rate = rates[r.take<uint8_t>() % 6];
    int max_spots = r.take<uint8_t>() % 70;
    bool recent = r.take<uint8_t>() & 1;
    double recent_s = r.take<double>();
    std::string known = r.text(64);
    bool tiled = r.take<uint8_t>() & 1;
    std::vector<float> x = take_samples(r);
    // Tiled to 32 s, a block is long enough for the whole search to run.
    if (tiled && !x.empty() && rate > 0) {
        // At 12000 Hz this is 384000 samples. A frame of 239 chips lasts 30.592 s and so fits.
        std::vector<float> y((size_t)(32 * rate));
        for (size_t i = 0; i < y.size(); i++) y[i] = x[i % x.size()];
        x.swap(y);
    }
    kvl_decoder *h = kvl_create();
    if (!h) return;
    kvl_set_known(h, known.c_str());
    std::vector<kvl_spot> spots((size_t)max_spots + 1);
    int n = recent ? kvl_decode_recent(h, x.data(), (int)x.size(), rate, &s, recent_s,
                                       spots.data(), max_spots)
                   : kvl_decode(h, x.data(), (int)x.size(), rate, &s, spots.data(), max_spots);
    check(n >= -1 && n <= max_spots && n <= 64);
    check(terminated(kvl_last_error(h), 96));
    for (int i = 0; i < n; i++) {
        check(terminated(spots[i].call, sizeof spots[i].call));
        check(terminated(spots[i].locator, sizeof spots[i].locator));
        // Zero chips means an unknown protocol, so this proves that the spot carries exactly one
        // valid protocol bit.
        check(kvl_frame_chips(spots[i].protocol) > 0);
        check(std::isfinite(spots[i].dt_s) && std::isfinite(spots[i].df_hz));
    }
    kvl_destroy(h);
}

void fuzz_keyed(reader &r) {
    kvl_settings s;
    take_settings(r, &s);
    int rate = r.take<uint8_t>() & 1 ? 4000 : 8000;
    // Starts from a valid window of 3 to 10 s; an odd next byte replaces it with a raw double.
    double window = 3.0 + (r.take<uint8_t>() % 8);
    if (r.take<uint8_t>() & 1) window = r.take<double>();
    double threshold = r.take<double>();
    int max_hits = r.take<int8_t>();
    std::vector<float> x = take_samples(r);
    kvl_hit hits[128];
    if (max_hits > 128) max_hits = 128;
    int n = kvl_keyed(x.data(), (int)x.size(), rate, &s, window, threshold, hits, max_hits);
    // With max_hits below 1 no hit may be reported, so the upper bound becomes 0 and not a
    // negative number.
    check(n >= -1 && n <= (max_hits > 0 ? max_hits : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Empty input is fine: the selector then reads as 0 and an empty known list is tried.
    reader r{data, size};
    switch (r.take<uint8_t>() % 5) {
    case 0: fuzz_known(r); break;
    case 1: fuzz_encode(r); break;
    case 2: fuzz_tx(r); break;
    case 3: fuzz_decode(r); break;
    default: fuzz_keyed(r); break;
    }
    return 0;
}
