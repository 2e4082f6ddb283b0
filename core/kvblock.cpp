// Block decoding of a recording of any length over the entry points
// kv_decode_real, kv_decode_iq and kv_decode_wide.
#include "core/kvblock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/kvmem.h"

namespace {

constexpr double KVB_CHIP_S = 0.256;      // chip seconds per unit of sub-mode
constexpr int KVB_SHORT_CHIPS = 239;      // OPERA and KAVEL S frames
constexpr int KVB_LONG_CHIPS = 321;       // KAVEL L frames
constexpr int KVB_MARGIN_CHIPS = 8;       // shift fits (+-6 chips) and refinement (+-1 position)
constexpr int KVB_STEP_CHIPS = 32;        // new samples that make an early decode worth it
// Peak memory of one decode per input sample, bytes (the block of doubles,
// the whole-block transform and the scan, as measured), and the budget a
// block may take.
constexpr double KVB_BYTES_REAL = 34.0, KVB_BYTES_IQ = 44.0;
constexpr double KVB_BYTES_WIDE_REAL = 30.0, KVB_BYTES_WIDE_IQ = 40.0;  // up to 48 when the transform needs scratch
constexpr double KVB_BUDGET_NARROW = 250e6, KVB_BUDGET_WIDE = 750e6;

double frame_seconds(int protocol, double chip) {
    return (protocol == KV_PROTO_KAVEL_L ? KVB_LONG_CHIPS : KVB_SHORT_CHIPS) * chip;
}

bool config_ok(const kvb_config *c) {
    return c && c->rate > 0 && std::isfinite(c->params.mode) && c->params.mode > 0.0 &&
           std::isfinite(c->block_s) && c->block_s >= 0.0;
}

// Samples of the longest frame searched plus a margin on each side.
long keep_samples(const kvb_config *c) {
    const double chip = KVB_CHIP_S * c->params.mode;
    const int chips = (c->params.protocols & KV_PROTO_KAVEL_L) ? KVB_LONG_CHIPS : KVB_SHORT_CHIPS;
    const double s = (chips + 2 * KVB_MARGIN_CHIPS) * chip * c->rate;
    return s < (double)INT_MAX ? (long)std::ceil(s) : -1;
}

long step_samples(const kvb_config *c) {
    const double s = KVB_STEP_CHIPS * KVB_CHIP_S * c->params.mode * c->rate;
    return s < (double)INT_MAX ? std::max(1L, (long)std::ceil(s)) : -1;
}

// Frame-start and frame-end windows moved into a block that begins off
// seconds into the recording; false when no frame of the block can fall in them.
bool shift_windows(kv_params *p, double off) {
    p->start_min -= off;
    p->end_min -= off;
    if (p->start_max >= 0.0) {
        p->start_max -= off;
        if (p->start_max < 0.0) return false;
    }
    if (p->end_max >= 0.0) {
        p->end_max -= off;
        if (p->end_max < 0.0) return false;
    }
    return true;
}

bool is_duplicate(const kvb_decoder *d, const kv_spot &s) {
    const double half = 0.5 * frame_seconds(s.protocol, d->chip);
    for (int i = 0; i < d->reported_count; i++) {
        const kv_spot &r = d->reported[i];
        if (std::strcmp(r.call, s.call) == 0 && std::fabs(r.dt - s.dt) < half) return true;
    }
    return false;
}

void remember(kvb_decoder *d, const kv_spot &s) {
    // Spots that started two long frames before the block cannot meet a new one.
    const double horizon = (double)d->start / d->cfg.rate - 2.0 * frame_seconds(KV_PROTO_KAVEL_L, d->chip);
    int n = 0;
    for (int i = 0; i < d->reported_count; i++)
        if (d->reported[i].dt >= horizon) d->reported[n++] = d->reported[i];
    d->reported_count = n;
    if (d->reported_count == KVB_REPORTED_MAX) {
        std::memmove(d->reported, d->reported + 1, sizeof(kv_spot) * (KVB_REPORTED_MAX - 1));
        d->reported_count--;
    }
    d->reported[d->reported_count++] = s;
}

// Reports the spots of the last decode that this block owns: the frame and a
// margin after it lie inside the block (or the input is over), the frame did
// not begin in the block's leading margin (unless the block starts the
// recording), and it was not reported before.
long report(kvb_decoder *d, bool final, kvb_emit emit, void *user) {
    const double b = (double)d->last_start / d->cfg.rate;
    const double e = (double)(d->last_start + d->last_have) / d->cfg.rate;
    long emitted = 0;
    for (int i = 0; i < d->last_count; i++) {
        const kv_spot &s = d->last[i];
        if (d->last_start > 0 && s.dt - b < d->margin_s) continue;
        if (!final && s.dt + frame_seconds(s.protocol, d->chip) + d->margin_s > e) continue;
        if (is_duplicate(d, s)) continue;
        remember(d, s);
        if (emit) emit(&s, user);
        emitted++;
    }
    return emitted;
}

// Decodes the block as it stands and reports what it owns.
long decode(kvb_decoder *d, bool final, kvb_emit emit, void *user) {
    d->fresh = 0;
    d->last_count = 0;
    d->last_start = d->start;
    d->last_have = d->have;
    if (d->have < 1) return 0;
    const double off = (double)d->start / d->cfg.rate;
    kv_params p = d->cfg.params;
    if (p.diagnostics)
        std::fprintf(stderr, "Block: %.3f .. %.3f s of the recording (times below count from %.3f s)\n", off,
                     (double)(d->start + d->have) / d->cfg.rate, off);
    kv_tap shifted;  // the caller's tap, its looks placed in the whole recording
    if (p.tap) {
        shifted = *p.tap;
        shifted.t_offset_s += off;
        p.tap = &shifted;
    }
    if (shift_windows(&p, off)) {
        kv_spot spots[KVB_SPOTS];
        const int n = (int)d->have;
        int got;
        if (d->cfg.wide)
            got = kv_decode_wide(d->x.get(), d->cfg.iq ? d->q.get() : nullptr, n, d->cfg.rate, &p,
                                 d->cfg.scan_sigma, d->cfg.max_freqs, spots, KVB_SPOTS);
        else if (d->cfg.iq)
            got = kv_decode_iq(d->x.get(), d->q.get(), n, d->cfg.rate, &p, spots, KVB_SPOTS);
        else
            got = kv_decode_real(d->x.get(), n, d->cfg.rate, &p, spots, KVB_SPOTS);
        d->blocks++;
        if (got < 0) {
            d->failed++;
            got = 0;
        }
        for (int i = 0; i < std::min(got, KVB_SPOTS); i++) {
            d->last[d->last_count] = spots[i];
            d->last[d->last_count].dt += off;
            d->last_count++;
        }
    }
    return report(d, final, emit, user);
}

// Keeps the last `keep` samples of the block for the next decode.
void advance(kvb_decoder *d) {
    if (d->have <= d->keep) return;
    const long drop = d->have - d->keep;
    std::memmove(d->x.get(), d->x.get() + drop, sizeof(double) * (size_t)d->keep);
    if (d->q) std::memmove(d->q.get(), d->q.get() + drop, sizeof(double) * (size_t)d->keep);
    d->start += drop;
    d->have = d->keep;
}

}  // namespace

long kvb_block_samples(const kvb_config *c) {
    if (!config_ok(c)) return 0;
    const long keep = keep_samples(c), step = step_samples(c);
    if (keep < 0 || step < 0 || (double)keep + step > (double)INT_MAX) return 0;
    double want;
    if (c->block_s > 0.0) {
        want = c->block_s * c->rate;
    } else {
        const double per = c->wide ? (c->iq ? KVB_BYTES_WIDE_IQ : KVB_BYTES_WIDE_REAL)
                                   : (c->iq ? KVB_BYTES_IQ : KVB_BYTES_REAL);
        want = (c->wide ? KVB_BUDGET_WIDE : KVB_BUDGET_NARROW) / per;
    }
    want = std::min(std::max(want, (double)keep + step), (double)INT_MAX);
    return (long)want;
}

int kvb_init(kvb_decoder *d, const kvb_config *c) {
    kvb_free(d);
    const long cap = kvb_block_samples(c);
    if (cap < 1) return -1;
    d->cfg = *c;
    d->cap = cap;
    d->keep = keep_samples(c);
    d->min_new = step_samples(c);
    d->chip = KVB_CHIP_S * c->params.mode;
    d->margin_s = KVB_MARGIN_CHIPS * d->chip;
    d->x = kv_alloc<double>((size_t)cap);
    if (c->iq) d->q = kv_alloc<double>((size_t)cap);
    if (!d->x || (c->iq && !d->q)) {
        kvb_free(d);
        return -1;
    }
    return 0;
}

long kvb_push(kvb_decoder *d, const double *x, const double *q, long n, kvb_emit emit, void *user) {
    long emitted = 0;
    if (!d->x || !x || (d->q && !q)) return 0;
    while (n > 0) {
        const long take = std::min(n, d->cap - d->have);
        std::memcpy(d->x.get() + d->have, x, sizeof(double) * (size_t)take);
        if (d->q) std::memcpy(d->q.get() + d->have, q, sizeof(double) * (size_t)take);
        x += take;
        if (q) q += take;
        n -= take;
        d->have += take;
        d->fresh += take;
        if (d->have == d->cap) {
            emitted += decode(d, false, emit, user);
            advance(d);
        }
    }
    return emitted;
}

long kvb_idle(kvb_decoder *d, kvb_emit emit, void *user) {
    if (!d->x || d->fresh < d->min_new || d->have < d->keep) return 0;
    const long emitted = decode(d, false, emit, user);
    advance(d);
    return emitted;
}

long kvb_finish(kvb_decoder *d, kvb_emit emit, void *user) {
    if (!d->x) return 0;
    // Nothing new since the last decode: its deferred frames are now complete.
    if (d->fresh == 0 && d->blocks > 0) return report(d, true, emit, user);
    return decode(d, true, emit, user);
}

void kvb_free(kvb_decoder *d) {
    d->x.reset();
    d->q.reset();
    d->cap = d->keep = d->min_new = d->have = d->fresh = 0;
    d->start = 0;
    d->blocks = d->failed = 0;
    d->last_count = d->reported_count = 0;
}
