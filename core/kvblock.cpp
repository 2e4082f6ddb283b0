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
// the whole-block transform and the scan, as measured, and for narrowband the
// blanked copy of the block and its mask that a block with a burst takes), and
// the budget a block may take.
constexpr double KVB_BYTES_REAL = 34.0 + 9.0, KVB_BYTES_IQ = 44.0 + 17.0;
constexpr double KVB_BYTES_WIDE_REAL = 30.0, KVB_BYTES_WIDE_IQ = 40.0;  // up to 48 when the transform needs scratch
constexpr double KVB_BUDGET_NARROW = 250e6, KVB_BUDGET_WIDE = 750e6;
// Streamed wideband blocks: the scan's runs (jumps a run), windows a group of
// run starts, and the noise rows a block's noise level is the median of.
constexpr int KVB_SCAN_RUN = 238;
constexpr int64_t KVB_GROUP_WINDOWS = 32;
constexpr int64_t KVB_NOISE_ROWS = 1024;
constexpr double KVB_SCAN_MERGE_HZ = 30.0;

// How a streamed wideband block is laid out, and what it holds.
struct stream_plan {
    kv_chan_geom chan{};
    int tile_rate = 0;
    double pass_hz = 0.0, f_lo = 0.0, f_hi = 0.0;
    int64_t bins = 0;         // scanned bins
    double step = 0.0;        // scan window step, samples
    long cap = 0;             // block samples
    int64_t group_rows = 0, noise_every = 0, noise_rows = 0;
};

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

// The streamed layout of a wideband configuration; false when it takes the
// block of samples (a tap to feed, or rates the channelizer cannot divide).
bool plan_streamed(const kvb_config *c, long keep, long step_new, stream_plan *sp) {
    const kv_params &p = c->params;
    if (!c->wide || p.tap || !(p.tol > 0.0) || !std::isfinite(p.freq) || !std::isfinite(p.tol)) return false;
    const double chip = KVB_CHIP_S * p.mode;
    sp->tile_rate = kv_wide_tile_rate(&p);
    sp->f_lo = p.freq - p.tol;
    sp->f_hi = p.freq + p.tol;
    // The tile's search band and three chip rates either side stay flat.
    sp->pass_hz = kv_wide_tile_tol(&p) + 3.0 / chip;
    if (sp->tile_rate <= 0 ||
        !kv_chan_plan(c->rate, c->iq != 0, sp->tile_rate, sp->pass_hz, sp->f_lo, sp->f_hi, &sp->chan))
        return false;
    // The scan's window and band (as kv_scan_w lays them out).
    const double wd = chip * c->rate;
    if (!(wd >= 7.5) || !(wd <= 1e7)) return false;
    const double W = (double)std::lround(wd), bw = c->rate / (2.0 * W);
    const double lo = std::max(std::ceil(sp->f_lo / bw), c->iq ? 1.0 - W : 1.0);
    const double hi = std::min(std::floor(sp->f_hi / bw), W - 1.0);
    if (!(hi - lo + 1.0 > 4.0) || hi - lo + 1.0 > (double)INT_MAX) return false;
    sp->bins = (int64_t)(hi - lo + 1.0);
    sp->step = 0.25 * wd;
    // Memory: the scan's per-phase rows and noise rows, and the transform
    // buffers, whatever the block; the kept segments and run groups per sample.
    const double B = (double)sp->bins;
    const double fixed = 4.0 * (KVB_SCAN_RUN + 2) * B * 4.0 + (KVB_NOISE_ROWS + 2) * B * 4.0 +
                         2.0 * 16.0 * (double)sp->chan.N + 4.0 * 16.0 * W;
    const double per = kv_chan_bytes_per_sample(&sp->chan) + 4.0 * B / (KVB_GROUP_WINDOWS * sp->step);
    // A longer block than the budget's is asked for: up to four budgets' worth.
    const double budget = std::max((KVB_BUDGET_WIDE - fixed) / per, (double)keep + step_new);
    double want = c->block_s > 0.0 ? std::min(c->block_s * c->rate, 4.0 * budget) : budget;
    want = std::min(std::max(want, (double)keep + step_new), (double)INT_MAX);
    sp->cap = (long)want;
    const int64_t windows = (int64_t)(want / sp->step) + 2;
    sp->group_rows = windows / KVB_GROUP_WINDOWS + 4;
    // Noise rows as often as a block of the budget's length fills them (kept
    // half as often when a longer block fills them first).
    sp->noise_every = std::max<int64_t>(1, (int64_t)(std::min(want, budget) / sp->step) / KVB_NOISE_ROWS);
    sp->noise_rows = KVB_NOISE_ROWS + 2;
    return true;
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

bool ready(const kvb_decoder *d) { return d->streamed ? d->chan.rx != nullptr : d->x != nullptr; }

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
    const double b = d->last_b, e = d->last_e;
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

// The "Block:" line of -D.
void describe_block(double b, double e) {
    std::fprintf(stderr, "Block: %.3f .. %.3f s of the recording (times below count from %.3f s)\n", b, e, b);
}

// Keeps the spots of a block decode, dt moved into the recording.
void keep_spots(kvb_decoder *d, const kv_spot *spots, int got, double off) {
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

// A tile's baseband from the channelizer, from the block's first output sample.
struct chan_source {
    const kv_chan *chan;
    int64_t from;
    static int get(void *ctx, double carrier_hz, kv_baseband *bb) {
        const chan_source *s = static_cast<const chan_source *>(ctx);
        return kv_chan_extract(s->chan, carrier_hz, s->from, bb);
    }
};

// Decodes a streamed wideband block: its frequencies from the stream scan,
// each tile from the channelizer.
long decode_streamed(kvb_decoder *d, bool final, kvb_emit emit, void *user) {
    const kv_chan_geom &g = d->chan.g;
    const int64_t from = (d->start * g.Bq + g.A - 1) / g.A;  // first output sample of the block
    const int64_t ready = kv_chan_ready(&d->chan);
    const double off = (double)from / g.out_rate;
    d->last_ready = ready;
    d->last_b = off;
    d->last_e = std::max(off, (double)ready / g.out_rate);
    if (ready <= from) return report(d, final, emit, user);
    kv_params p = d->cfg.params;
    if (p.diagnostics) describe_block(off, d->last_e);
    if (shift_windows(&p, off)) {
        const int cap = kv_wide_hit_capacity(p.tol, d->cfg.rate, KVB_SCAN_MERGE_HZ, d->cfg.max_freqs);
        auto hits = kv_alloc<kv_scan_hit>((size_t)cap);
        int h = hits ? kv_scan_stream_hits(&d->scan, d->start, d->cfg.scan_sigma, KVB_SCAN_MERGE_HZ, cap,
                                           hits.get(), nullptr, p.diagnostics)
                     : KV_ERR_MEMORY;
        kv_spot spots[KVB_SPOTS];
        int got = h;
        if (h >= 0) {
            chan_source src{&d->chan, from};
            got = kv_decode_tiles(hits.get(), std::min(h, cap), d->cfg.scan_sigma, &chan_source::get, &src, &p,
                                  spots, KVB_SPOTS);
        }
        keep_spots(d, spots, got, off);
    }
    return report(d, final, emit, user);
}

// Decodes the block as it stands and reports what it owns.
long decode(kvb_decoder *d, bool final, kvb_emit emit, void *user) {
    d->fresh = 0;
    d->last_count = 0;
    d->last_start = d->start;
    d->last_have = d->have;
    if (d->have < 1) return 0;
    if (d->streamed) return decode_streamed(d, final, emit, user);
    const double off = (double)d->start / d->cfg.rate;
    d->last_b = off;
    d->last_e = (double)(d->start + d->have) / d->cfg.rate;
    kv_params p = d->cfg.params;
    if (p.diagnostics) describe_block(off, d->last_e);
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
        keep_spots(d, spots, got, off);
    }
    return report(d, final, emit, user);
}

// Keeps the last `keep` samples of the block for the next decode.
void advance(kvb_decoder *d) {
    if (d->have <= d->keep) return;
    const long drop = d->have - d->keep;
    if (d->streamed) {  // the scan and channelizer keep what they need
        d->start += drop;
        d->have = d->keep;
        kv_scan_stream_forget(&d->scan, d->start);
        return;
    }
    std::memmove(d->x.get(), d->x.get() + drop, sizeof(double) * (size_t)d->keep);
    if (d->q) std::memmove(d->q.get(), d->q.get() + drop, sizeof(double) * (size_t)d->keep);
    d->start += drop;
    d->have = d->keep;
}

// Block samples when the block holds its samples.
long held_block_samples(const kvb_config *c) {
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

}  // namespace

long kvb_whole_samples(const kvb_config *c) { return held_block_samples(c); }

long kvb_block_samples(const kvb_config *c) {
    if (!config_ok(c)) return 0;
    const long keep = keep_samples(c), step = step_samples(c);
    if (keep < 0 || step < 0 || (double)keep + step > (double)INT_MAX) return 0;
    stream_plan sp;
    if (plan_streamed(c, keep, step, &sp)) return sp.cap;
    return held_block_samples(c);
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
    stream_plan sp;
    if (plan_streamed(c, d->keep, d->min_new, &sp)) {
        d->streamed = true;
        const kv_params &p = c->params;
        if (kv_scan_stream_init(&d->scan, c->rate, c->iq != 0, KVB_CHIP_S * p.mode, sp.f_lo, sp.f_hi,
                                KVB_SCAN_RUN, KVB_GROUP_WINDOWS, sp.group_rows, sp.noise_every,
                                sp.noise_rows) != 0 ||
            kv_chan_init(&d->chan, c->rate, c->iq != 0, sp.tile_rate, sp.pass_hz, sp.f_lo, sp.f_hi, cap) != 0) {
            kvb_free(d);
            return -1;
        }
        return 0;
    }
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
    if (!ready(d) || !x || (d->cfg.iq && !q)) return 0;
    while (n > 0) {
        const long take = std::min(n, d->cap - d->have);
        if (d->streamed) {
            kv_scan_stream_push(&d->scan, x, d->cfg.iq ? q : nullptr, take);
            kv_chan_push(&d->chan, x, d->cfg.iq ? q : nullptr, take);
        } else {
            std::memcpy(d->x.get() + d->have, x, sizeof(double) * (size_t)take);
            if (d->q) std::memcpy(d->q.get() + d->have, q, sizeof(double) * (size_t)take);
        }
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
    if (!ready(d) || d->fresh < d->min_new || d->have < d->keep) return 0;
    const long emitted = decode(d, false, emit, user);
    advance(d);
    return emitted;
}

long kvb_finish(kvb_decoder *d, kvb_emit emit, void *user) {
    if (!ready(d)) return 0;
    if (d->streamed) kv_chan_finish(&d->chan);
    // Nothing new since the last decode: its deferred frames are now complete.
    if (d->fresh == 0 && d->blocks > 0 && (!d->streamed || kv_chan_ready(&d->chan) == d->last_ready))
        return report(d, true, emit, user);
    return decode(d, true, emit, user);
}

void kvb_free(kvb_decoder *d) {
    d->x.reset();
    d->q.reset();
    d->streamed = false;
    d->scan = kv_scan_stream{};
    d->chan = kv_chan{};
    d->last_ready = -1;
    d->last_b = d->last_e = 0.0;
    d->cap = d->keep = d->min_new = d->have = d->fresh = 0;
    d->start = 0;
    d->blocks = d->failed = 0;
    d->last_count = d->reported_count = 0;
}
