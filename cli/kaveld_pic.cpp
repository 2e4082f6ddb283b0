// kaveld's pictures: views from the decoder's spectrograms, spots as outlines.
#include "cli/kaveld_pic.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Band the look's spectrogram holds: centre +/- centre_bin bins.
void look_band(const kv_spec_look &l, double *lo, double *hi) {
    *lo = l.centre_hz - l.centre_bin * l.bin_hz;
    *hi = l.centre_hz + l.centre_bin * l.bin_hz;
}

// Frequency and time axes: RF when the dial frequency is known (audio Hz and
// I/Q offsets are both added to it), UTC when the start is known.
void set_axis(const kvdp_state &st, kvp_view *v) {
    // Fallback scale for an unknown dial frequency: offsets from the centre for I/Q, audio Hz
    // otherwise. A finite rf_hz replaces it below.
    v->freq_axis = st.info.iq ? KVP_AXIS_OFFSET : KVP_AXIS_AUDIO;
    if (std::isfinite(st.info.rf_hz)) {
        v->freq_axis = KVP_AXIS_RF;
        v->rf_hz = st.info.rf_hz;
    }
    v->utc_start_s = st.info.utc_start_s;
}

// A view of the run's whole length over the band lo ... hi.
kvp_view view_for(const kvdp_state &st, const kv_spec_look &l, double lo, double hi) {
    kvp_view v;
    v.width = st.opt.width;
    v.height = st.opt.height;
    v.t0_s = 0.0;
    // A recording length below one chip, such as the default 0.0, would leave the time axis
    // shorter than a single column, so one chip is the minimum.
    v.t1_s = std::max(st.info.seconds, l.chip_seconds);
    v.col_s = l.chip_seconds;
    v.f_lo_hz = lo;
    v.f_hi_hz = hi;
    v.row_hz = l.bin_hz;
    set_axis(st, &v);
    return v;
}

// Writes into the caller's buffer and returns it, so the call can sit inside a snprintf argument
// list. 0.5 is exact in binary, which makes the equality test reliable; 2.0 comes out as "2".
const char *mode_text(double mode, char *buf, size_t n) {
    if (mode == 0.5)
        std::snprintf(buf, n, "05");
    else
        std::snprintf(buf, n, "%g", mode);
    return buf;
}

// One column per chip: every steps_per_chip-th position.
int add_look(kvp_canvas *cv, const kv_spec_look &l, double offset_s) {
    // Must precede the division by steps_per_chip; the callers count the -1 as a failed look.
    if (l.steps_per_chip < 1 || l.positions < 1) return -1;
    // Counts the positions 0, steps, 2 x steps and so on that exist: 9 positions at 4 steps per
    // chip give (9 - 1) / 4 + 1 = 3 columns, at positions 0, 4 and 8.
    const int64_t chips = (l.positions - 1) / l.steps_per_chip + 1;
    // Distance in cells from one drawn column to the next, skipping the positions between. Both
    // factors are widened first so that the product is not formed in a narrower type.
    const size_t stride = (size_t)l.steps_per_chip * (size_t)l.bin_count;
    const double f_first = l.centre_hz - l.centre_bin * l.bin_hz;
    return kvp_canvas_add(cv, l.t_first_s + offset_s, chips, f_first, l.bin_count, l.cells, stride);
}

void set_title(const kvdp_state &st, kvp_view *v) {
    char m[16];
    std::snprintf(v->title, sizeof v->title, "kaveld %s: Op%s, %.0f +/- %.0f Hz", st.info.file,
                  mode_text(st.info.mode, m, sizeof m), st.info.freq, st.info.tol);
}

// Narrowband: the pass's spectrogram is the picture. Wideband: each tile's
// spectrogram makes a tile picture (--tiles).
void on_spectrogram(void *ctx, const kv_spec_look *look) {
    auto *st = static_cast<kvdp_state *>(ctx);
    if (!look || !look->cells || look->bin_count < 1) return;
    const kv_spec_look &l = *look;
    double lo, hi;
    look_band(l, &lo, &hi);
    if (!st->info.wide) {
        // The first look fixes the axes and title, and later passes or blocks are added to the
        // same canvas. band_on is set only after a successful init, so a failed one is tried again
        // at the next look.
        if (!st->band_on) {
            kvp_view v = view_for(*st, l, lo, hi);
            set_title(*st, &v);
            if (kvp_canvas_init(&st->band, &v) != 0) {
                st->failed++;
                return;
            }
            st->band_on = true;
        }
        if (add_look(&st->band, l, st->offset_s) != 0) st->failed++;
        return;
    }
    // Tiles beyond KVDP_MAX_TILES are left out without counting as failures, so the pictures
    // already collected are still written.
    if (!st->opt.tiles || st->tile_count >= KVDP_MAX_TILES) return;
    // The slot is claimed only by the increment at the end; after a failure the next tile reuses
    // it. The title's tile_count + 1 matches the number kvdp_finish puts in the file name.
    kvp_canvas &tc = st->tiles[st->tile_count];
    kvp_view v = view_for(*st, l, lo, hi);
    char m[16];
    std::snprintf(v.title, sizeof v.title, "kaveld %s: Op%s, tile %d at %.1f Hz", st->info.file,
                  mode_text(st->info.mode, m, sizeof m), st->tile_count + 1, l.centre_hz);
    if (kvp_canvas_init(&tc, &v) != 0 || add_look(&tc, l, st->offset_s) != 0) {
        st->failed++;
        return;
    }
    st->tile_count++;
}

// Wideband: the scan's chip windows over the searched band, in noise units.
void on_scan_window(void *ctx, const kv_scan_look *look) {
    auto *st = static_cast<kvdp_state *>(ctx);
    // The bin count is later narrowed to int32_t for the canvas, hence the upper limit. Written as
    // a negated comparison, the bin_hz test also rejects NaN.
    if (!look || !look->power || !look->noise || look->bins < 1 || look->bins > INT32_MAX ||
        !(look->bin_hz > 0.0))
        return;
    const kv_scan_look &l = *look;
    if (!st->band_on) {
        kvp_view v;
        v.width = st->opt.width;
        v.height = st->opt.height;
        v.t1_s = std::max(st->info.seconds, l.window_s);
        v.col_s = l.window_s;
        // The view is the overlap of the requested band and the scanned bins. With freq 0, tol
        // 50000, 2 Hz bins, lo_bin -20000 and 40001 bins, the scan ends at -40000 and +40000 Hz,
        // and so does the picture.
        v.f_lo_hz = std::max(st->info.freq - st->info.tol, (double)l.lo_bin * l.bin_hz);
        v.f_hi_hz = std::min(st->info.freq + st->info.tol, (double)(l.lo_bin + l.bins - 1) * l.bin_hz);
        v.row_hz = l.bin_hz;
        set_axis(*st, &v);
        set_title(*st, &v);
        st->row = kvp_alloc<float>((size_t)l.bins);
        if (!st->row || kvp_canvas_init(&st->band, &v) != 0) {
            st->failed++;
            return;
        }
        st->row_bins = l.bins;
        st->band_on = true;
    }
    // The row buffer was sized for the first window's bin count, so a window with more bins would
    // be written past its end.
    if (l.bins != st->row_bins) return;  // one scan per run
    float *row = st->row.get();
    for (int64_t j = 0; j < l.bins; j++) row[j] = l.power[j] / l.noise[j];
    if (kvp_canvas_add(&st->band, l.t_s + st->offset_s, 1, (double)l.lo_bin * l.bin_hz, (int32_t)l.bins, row,
                       (size_t)l.bins) != 0)
        st->failed++;
}

// A steady carrier: marked once, however many passes report it (0.5 Hz apart).
void on_carrier(void *ctx, double freq_hz, double) {
    auto *st = static_cast<kvdp_state *>(ctx);
    // NaN would fail the distance comparison below against every stored carrier and be added as a
    // new one each time.
    if (!std::isfinite(freq_hz)) return;
    // The distance is taken to the stored frequency, which does not move: after 1000.0, a report
    // at 1000.4 is dropped and one at 1000.6 gets its own mark.
    for (int i = 0; i < st->carrier_count; i++)
        if (std::fabs(st->carriers[i].f_hz - freq_hz) < 0.5) return;
    if (st->carrier_count < KVDP_MAX_CARRIERS) st->carriers[st->carrier_count++].f_hz = freq_hz;
}

kvp_spot spot_mark(const kv_spot &s, double mode) {
    kvp_spot m;
    // The outline's length follows from the sub-mode: at mode 0.5 a chip lasts 0.128 s, so 239
    // chips span 30.592 s and the 321 of KAVEL L span 41.088 s.
    const double chip = 0.256 * mode;
    const int chips = s.protocol == KV_PROTO_KAVEL_L ? 321 : 239;
    m.t0_s = s.dt;
    m.t1_s = s.dt + chips * chip;
    m.f_hz = s.df;
    m.drift_hz_s = s.drift;
    m.snr_db = s.snr;
    m.deep = s.deep;
    std::snprintf(m.call, sizeof m.call, "%.7s", s.call);
    std::snprintf(m.locator, sizeof m.locator, "%.11s", s.locator);
    char buf[16];
    if (s.protocol == KV_PROTO_OPERA)
        std::snprintf(m.proto, sizeof m.proto, "OPERA %.5s", mode_text(mode, buf, sizeof buf));
    else
        std::snprintf(m.proto, sizeof m.proto, "KAVEL %s", s.protocol == KV_PROTO_KAVEL_L ? "L" : "S");
    return m;
}

int write_one(const kvp_canvas &cv, const kvp_spot *marks, int n, const kvp_carrier *carriers,
              int ncarriers, const char *path, char *why, size_t why_size) {
    if (kvp_write_png(&cv, marks, n, carriers, ncarriers, path) == 0) return 0;
    std::snprintf(why, why_size, "cannot write the picture '%s'", path);
    return -1;
}

}  // namespace

void kvdp_numbered_path(const char *path, const char *what, int number, char *out, size_t size) {
    const size_t n = std::strlen(path);
    // The match is case-sensitive: "a.PNG" keeps its ending and becomes "a.PNG-2.png". The length
    // test keeps the pointer from falling before the start of a short name.
    const bool png = n >= 4 && std::strcmp(path + n - 4, ".png") == 0;
    // The cap leaves room for the suffix and number in kvdp_finish's path buffer and keeps the
    // precision within int.
    const int stem = (int)std::min<size_t>(png ? n - 4 : n, 4000);
    if (*what)
        std::snprintf(out, size, "%.*s%s%02d.png", stem, path, what, number);
    else
        std::snprintf(out, size, "%.*s-%d.png", stem, path, number);
}

void kvdp_keep_spot(kvdp_state *st, const kv_spot &s) {
    if (!st->opt.path) return;
    // Allocated at the first spot, so runs that report none need no buffer. If memory is short,
    // the spot is dropped and the next one tries again.
    if (!st->kept) st->kept = kvp_alloc<kv_spot>(KVDP_MAX_SPOTS);
    if (!st->kept || st->kept_count >= KVDP_MAX_SPOTS) return;
    st->kept[st->kept_count++] = s;
}

void kvdp_set_offset(kvdp_state *st, double seconds) {
    // A non-finite value leaves the previous offset in force.
    if (std::isfinite(seconds)) st->offset_s = seconds;
}

// The tap keeps a pointer to *st, so the state must stay at the same address while the decode
// runs. Options and run info are copied, but their path and file strings are only pointed to and
// must last until kvdp_finish. Canvases and counters are not reset here, so each run needs a fresh
// state.
int kvdp_begin(kvdp_state *st, const kvdp_options *opt, const kvdp_run_info *info) {
    st->opt = *opt;
    st->info = *info;
    st->tap.spectrogram = on_spectrogram;
    st->tap.scan_window = on_scan_window;
    st->tap.carrier = on_carrier;
    st->tap.ctx = st;
    if (opt->tiles && info->wide) {
        st->tiles = kvp_alloc<kvp_canvas>(KVDP_MAX_TILES);
        if (!st->tiles) return -1;
    }
    return 0;
}

int kvdp_finish(kvdp_state *st, const kv_spot *spots, int n, char *why, size_t why_size) {
    if (!st->opt.path) return 0;
    if (!spots) {
        // With null spots the passed n is ignored in favour of the kept count, or 0 if nothing was
        // kept.
        spots = st->kept.get();
        n = spots ? st->kept_count : 0;
    }
    int rc = 0;
    if (!st->band_on) {
        // No pass ran (a wideband scan that could not run): nothing the decoder saw to draw.
        std::snprintf(why, why_size, "no spectrogram was built, no picture '%s' written",
                      st->opt.path);
        rc = -1;
    } else if (st->failed) {
        // One failed look is enough to withhold all pictures, so an incomplete one is not written
        // as if it were whole.
        std::snprintf(why, why_size, "out of memory for the picture '%s'", st->opt.path);
        rc = -1;
    }
    // At least one element is requested, so a run without spots does not ask for zero; its picture
    // is still written, without outlines.
    auto marks = kvp_alloc<kvp_spot>((size_t)std::max(n, 1));
    if (!marks) {
        std::snprintf(why, why_size, "out of memory for the picture '%s'", st->opt.path);
        return -1;
    }
    for (int i = 0; i < n; i++) marks[i] = spot_mark(spots[i], st->info.mode);
    if (st->band_on && rc == 0 && write_one(st->band, marks.get(), n, st->carriers, st->carrier_count, st->opt.path, why,
                  why_size) != 0)
        rc = -1;
    // Stops at the first tile that cannot be written, so why keeps that reason. Pictures written
    // before it stay on disk.
    for (int t = 0; t < st->tile_count && rc == 0; t++) {
        char path[4096 + 16];
        kvdp_numbered_path(st->opt.path, "-tile", t + 1, path, sizeof path);
        if (write_one(st->tiles[t], marks.get(), n, st->carriers, st->carrier_count, path, why,
                      why_size) != 0) rc = -1;
    }
    return rc;
}
