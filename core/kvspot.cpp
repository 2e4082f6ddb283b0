// Spots: rejection texts, callsign text, ordering, de-duplication, conflicts.
#include "core/kvspot.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/kvmem.h"

// The start sample becomes seconds from the first baseband sample: start 12000 at a rate of 4000
// gives dt 3.0. The carrier offset becomes a frequency by adding the baseband centre. Callsign,
// SNR and contrast are left zero for the caller to fill in.
kv_spot kv_spot_at(const kv_hypothesis &h, const kv_baseband *bb, double z, int protocol) {
    kv_spot s{};
    s.dt = h.start / bb->rate;
    s.df = h.df_hz + bb->centre_hz;
    s.drift = h.drift;
    s.z = z;
    s.metric = h.metric;
    s.chips_valid = h.chips_valid;
    s.protocol = protocol;
    return s;
}

// KV_REJECT_NO_FRAME leaves the switch and shares the final text with values outside the enum, so
// the result is never null.
const char *kv_reject_text(kv_reject r) {
    switch (r) {
    case KV_REJECT_NONE: return "accepted";
    case KV_REJECT_IMPLAUSIBLE: return "valid CRC but implausible callsign";
    case KV_REJECT_OFF_CHIPS: return "valid CRC but OFF chips not empty (another signal)";
    case KV_REJECT_TWIN: return "rejected, CRC twin too close";
    case KV_REJECT_AMBIGUOUS: return "ambiguous";
    case KV_REJECT_OFF_LOW: return "valid CRC but OFF chips below the noise (another signal)";
    case KV_REJECT_NO_FRAME: break;
    }
    return "no valid frame";
}

// With off_limit 0.5 and contrast 10 the level must exceed 1.0; exactly 1.0 still passes as empty.
bool kv_off_chips_full(double off_limit, double off_excess, double contrast) {
    return off_limit > 0.0 && off_excess > off_limit + 0.05 * contrast;
}

// With contrast 10 the bound is -0.45, so -0.5 is below the noise and -0.4 is not. There is no off
// switch here; a caller that wants one tests its own limit first.
bool kv_off_below_noise(double off_excess, double contrast) {
    return off_excess < -(0.25 + 0.02 * contrast);
}

// Reads exactly six characters, so field needs no terminator, and out needs room for seven. " AB C
// " becomes "AB C"; six spaces give an empty text.
void kv_trim_call(const char *field, char *out) {
    int a = 0;
    while (a < 6 && field[a] == ' ') a++;
    if (a == 6) {
        out[0] = 0;
        return;
    }
    // field[a] is known not to be a space, so b stops there at the latest and at least one
    // character is copied.
    int b = 5;
    while (b > a && field[b] == ' ') b--;
    int n = 0;
    for (int i = a; i <= b; i++) out[n++] = field[i];
    out[n] = 0;
}

// cap must be at least 1, because the terminator is written in every case. Longer text is cut: cap
// 8 keeps 7 characters.
void kv_copy_text(char *dst, size_t cap, const char *src) {
    size_t n = 0;
    while (n + 1 < cap && src[n]) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
}

// Comparing instead of subtracting matters: a difference of 0.3 s converted to int would be 0 and
// read as equal.
int kv_cmp_spot_dt(const void *a, const void *b) {
    double x = static_cast<const kv_spot *>(a)->dt, y = static_cast<const kv_spot *>(b)->dt;
    return (x > y) - (x < y);
}

void kv_sort_spots(kv_spot *spots, int count) {
    if (count > 1) std::qsort(spots, (size_t)count, sizeof(kv_spot), kv_cmp_spot_dt);
}

// The match is on exact text and a strict time window; the protocol is not looked at, and the
// first match wins even if a later one is nearer.
int kv_spot_find(const kv_spot *spots, int count, const char *call, double dt, double window) {
    for (int i = 0; i < count; i++)
        if (std::strcmp(spots[i].call, call) == 0 && std::fabs(spots[i].dt - dt) < window)
            return i;
    return -1;
}

// Callsigns are not compared, so a place counts as taken whoever holds it. Both distances are
// strict: a limit of 0 matches nothing.
bool kv_spot_near(const kv_spot *spots, int count, double df, double dt, double near_hz,
                  double t_window, int protocol) {
    for (int i = 0; i < count; i++)
        if ((protocol == 0 || spots[i].protocol == protocol) &&
            std::fabs(df - spots[i].df) < near_hz && std::fabs(dt - spots[i].dt) < t_window)
            return true;
    return false;
}

// Any protocol other than the two Kavel ones gets the OPERA length.
double kv_spot_duration(int protocol, double chip) {
    if (protocol == KV_PROTO_KAVEL_S) return KV_SHORT_CHIPS * chip;
    if (protocol == KV_PROTO_KAVEL_L) return KV_LONG_CHIPS * chip;
    return KV_OPERA_CHIPS * chip;
}

int kv_resolve_conflicts(kv_spot *spots, int count, double chip_seconds,
                         const int32_t *layer) {
    if (!spots || count < 2) return std::max(count, 0);
    // Spots are only flagged during the comparison and removed afterwards, so indices stay in step
    // with layer. Without memory the list is returned unchanged.
    auto flag = kv_alloc<unsigned char>((size_t)count);
    if (!flag) return count;
    // One signal decoded as two protocols lies at one carrier; a frame farther off is
    // another signal, however close and strong (the passes never try a candidate on
    // a frame decoded before, see kvround).
    const double near_hz = 0.5 / chip_seconds;
    for (int i = 0; i + 1 < count; i++) {
        for (int j = i + 1; j < count; j++) {
            // Spot i may have lost to an earlier j in this same loop; a dropped spot must not go
            // on to drop others.
            if (flag[i]) break;
            if (flag[j]) continue;
            const kv_spot &a = spots[i], &b = spots[j];
            if (a.protocol == b.protocol || !(std::fabs(a.df - b.df) < near_hz)) continue;
            if (layer && layer[i] != layer[j]) continue;
            const double da = kv_spot_duration(a.protocol, chip_seconds);
            const double db = kv_spot_duration(b.protocol, chip_seconds);
            // Negative when the frames do not meet. Frames of 100 s at 0 and 40 s at 75 overlap by
            // 25 s, more than half of 40, so they conflict.
            const double overlap = std::min(a.dt + da, b.dt + db) - std::max(a.dt, b.dt);
            if (overlap > 0.5 * std::min(da, db)) {
                // Contrast decides, not SNR; on a tie the earlier spot in the list stays.
                if (a.contrast >= b.contrast)
                    flag[j] = 1;
                else
                    flag[i] = 1;
            }
        }
    }
    // Closes the gaps in place and keeps the order of the survivors; n never passes i, so no
    // unread spot is overwritten.
    int n = 0;
    for (int i = 0; i < count; i++)
        if (!flag[i]) {
            if (n != i) spots[n] = spots[i];
            n++;
        }
    return n;
}

// The array needs room for one more spot, as nothing here checks its size. A deep spot never
// replaces a held one, while a blind spot at -25 dB does replace a deep one at -20 dB.
int kv_spot_merge(kv_spot *spots, int count, const kv_spot &s, double window) {
    const int found = kv_spot_find(spots, count, s.call, s.dt, window);
    if (found < 0) {
        spots[count++] = s;
    } else if (!s.deep && (spots[found].deep || s.snr > spots[found].snr)) {
        spots[found] = s;
    }
    return count;
}

int kv_spot_keep_strongest(kv_spot *spots, int count, int max) {
    // A list that already fits is returned in the order it came.
    if (count <= max) return count;
    if (max <= 0) return 0;
    // Strongest first; equal SNRs in order of frame start, so the choice is repeatable.
    auto key = [](double snr) { return std::isnan(snr) ? -HUGE_VAL : snr; };
    // NaN is mapped to an infinity for both keys because std::sort needs a consistent ordering,
    // which raw NaN comparisons would break.
    std::sort(spots, spots + count, [&](const kv_spot &a, const kv_spot &b) {
        const double ka = key(a.snr), kb = key(b.snr);
        if (ka != kb) return ka > kb;
        const double ta = std::isnan(a.dt) ? HUGE_VAL : a.dt, tb = std::isnan(b.dt) ? HUGE_VAL : b.dt;
        return ta < tb;
    });
    // The cut is made by strength first; only the survivors are then put back into time order.
    kv_sort_spots(spots, max);
    return max;
}
