// Coherent stage of the deep search.
//
//  chip spectra:  X[h][j] = sum_{m<L} x[hq + m] e^{-2 pi i j (hq + m) / 2L}
//                 hops of q = L/4 samples, coarse bins of 1/(2 chip), phase from sample 0
//  frame at hop h, ON chips c (chip c at hop h + 4c), drift d, fine offset m:
//     Y(m) = sum_c X[h + 4c][j] e^{-i pi d t_c^2} e^{-2 pi i m c / 512}   (one FFT over chips)
//     rho  = |Y|^2 / (n sum_c |X[h + 4c][j]|^2)       n = ON chips inside the data
//     z    = -(n - 1) ln(1 - rho)
//  In white noise the chips' spectra are independent Gaussians, rho is Beta(1, n - 1)
//  and z exponential of mean 1 whatever the noise level: the threshold is ln(cells / FA).
//  A carrier on the ON chips alone gives rho near 1; a steady carrier or another
//  frame is as coherent on the OFF chips, which refuses the hit.

#include "core/kvcoh.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/kvfft.h"
#include "core/kvframe.h"
#include "core/kvmeasure.h"
#include "core/kvmem.h"
#include "core/kvstat.h"

namespace {

constexpr int FINE = 512;           // points of the transform over the frame's chips
constexpr int HOPS = 4;             // chip-spectrum hops per chip
constexpr int KEEP = FINE / 4;      // fine offsets kept each side: half a coarse bin
constexpr int DRIFTS = 3;           // drift grid: -step, 0, +step
constexpr double PI = 3.14159265358979323846;
// A hit whose OFF chips reach this share of its ON chips' z, or hold its carrier
// this many noise deviations above 0 (one true frame in 15 is refused), is
// another signal.
constexpr double OFF_SHARE = 0.25;
constexpr double OFF_CARRIER = 1.5;
// ... or whose OFF chips' energy lies this many deviations above the noise (one in 40).
constexpr double OFF_EXCESS = 2.0;
// ... or far below it (one in 700): a frame's OFF chips hold the bin's noise, where
// another signal keyed in their gaps raised the level, or a removed carrier's
// following took some noise out, and the chips are no longer the noise the
// statistic assumes.
constexpr double OFF_BELOW = 3.0;
// ... or whose sum one chip rate (1/T, BESIDE coarse bins) higher or lower reaches
// that share beyond the frame's own sidelobe there: a frame's chips hold its carrier
// in their own bin, where a strong signal elsewhere in the band leaks into every
// bin alike (the chip transform is unwindowed, as the chips are).
constexpr int BESIDE = 2;
// ... or whose ON chips' in-phase amplitudes spread this many deviations wider than
// the noise (one true frame in 1000).
constexpr double ON_SPREAD = 3.1;
// ... or where the leak of the band's strong signals (at least SOURCE times the
// noise on average) reaches LEAK_MAX of the noise: the chips there are not the
// independent noise the statistic assumes but hold another signal's keying.
constexpr double SOURCE = 10.0;
constexpr double LEAK_MAX = 0.1;
// Strongest finds at whose places every known callsign is summed.
constexpr int COMPETE = 16;

struct cf {
    float re, im;
};

// One (callsign, hop, coarse bin) place of the search and its best cell.
struct place {
    int32_t k, h, j;
    int32_t drift, m, chips;
    double z;
};

bool place_stronger(const place &a, const place &b) {
    if (a.z != b.z) return a.z > b.z;
    if (a.k != b.k) return a.k < b.k;
    return a.h != b.h ? a.h < b.h : a.j < b.j;
}


// Strongest first; ties in (callsign, start, frequency) order.
bool hit_ahead(const kvc_coh_hit &a, const kvc_coh_hit &b) {
    if (a.z != b.z) return a.z > b.z;
    if (a.known_index != b.known_index) return a.known_index < b.known_index;
    if (a.start != b.start) return a.start < b.start;
    return a.df_hz < b.df_hz;
}

double sinc(double x) { return std::fabs(x) < 1e-9 ? 1.0 : std::sin(PI * x) / (PI * x); }

double z_of(double rho, int n) {
    if (n < 2 || !(rho > 0.0)) return 0.0;
    if (rho >= 1.0) return 1e9;
    return -(double)(n - 1) * std::log1p(-rho);
}

// Chip spectra of the whole baseband over coarse bins -J ... J.
struct chip_table {
    std::unique_ptr<cf[]> x;
    int64_t hops = 0;
    int width = 0;  // 2J + 1
    int J = 0;
    const cf *at(int64_t h, int j) const { return x.get() + (size_t)h * width + (j + J); }
};

int make_table(const kv_baseband *bb, int L, int J, chip_table *t) {
    const int64_t q = L / HOPS;
    t->hops = (bb->count - L) / q + 1;
    t->J = J;
    t->width = 2 * J + 1;
    t->x = kv_alloc_uninit<cf>((size_t)t->hops * (size_t)t->width);
    const int F = 2 * L;
    kv_cbuf in = kv_cbuf_alloc((size_t)F), out = kv_cbuf_alloc((size_t)F);
    if (!t->x || !in || !out) return -1;
    std::memset(in.get(), 0, (size_t)F * sizeof(fftw_complex));
    kv_fft_plan plan = kv_fft_plan::dft(F, in.get(), out.get(), FFTW_FORWARD);
    if (!plan) return -1;
    // Phase from sample 0: bin j at hop h turns by j h q / 2L = j h / 8 cycles.
    double rot[8][2];
    for (int r = 0; r < 8; r++) {
        rot[r][0] = std::cos(-2.0 * PI * r / 8.0);
        rot[r][1] = std::sin(-2.0 * PI * r / 8.0);
    }
    for (int64_t h = 0; h < t->hops; h++) {
        std::memcpy(in.get(), bb->samples.get() + (size_t)(h * q), (size_t)L * sizeof(fftw_complex));
        plan.execute();
        cf *row = t->x.get() + (size_t)h * t->width;
        for (int j = -J; j <= J; j++) {
            const fftw_complex &v = out[j < 0 ? F + j : j];
            const int r = (int)((((int64_t)j * h) % 8 + 8) % 8);
            row[j + J] = cf{(float)(v[0] * rot[r][0] - v[1] * rot[r][1]),
                            (float)(v[0] * rot[r][1] + v[1] * rot[r][0])};
        }
    }
    return 0;
}

// Growing list of places: room for 256, then doubling.
struct place_list {
    std::unique_ptr<place[]> a;
    size_t n = 0, cap = 0;
    bool push(const place &x) {
        if (n == cap) {
            const size_t c = cap ? cap * 2 : 256;
            auto b = kv_alloc<place>(c);
            if (!b) return false;
            if (n) std::memcpy(b.get(), a.get(), n * sizeof x);
            a = std::move(b);
            cap = c;
        }
        a[n++] = x;
        return true;
    }
};

// The places of the map's peaks, each once: the peaks in callsign order, and for
// the callsign at hand a bitmap over (hop, coarse bin) of the places visited.
struct place_walk {
    const kvc_deep_hit *peaks = nullptr;
    std::unique_ptr<int32_t[]> order;
    int count = 0;
    double reach = 0, bin2 = 0, hop_ratio = 0;
    int L = 0, J = 1;
    int64_t h_min = 0;
    size_t row = 0, words = 0;
    std::unique_ptr<uint64_t[]> bits;

    // A peak's centre hop and coarse bins; false when its band lies beyond the table.
    bool span(const kvc_deep_hit &pk, int64_t *h0, int *j_lo, int *j_hi) const {
        if (!std::isfinite(pk.df_hz)) return false;
        *h0 = (int64_t)std::llround((double)pk.position * hop_ratio);
        *j_lo = (int)std::lround((pk.df_hz - reach) / bin2);
        *j_hi = std::min((int)std::lround((pk.df_hz + reach) / bin2), *j_lo + 3);
        return std::abs(*j_lo) < L && std::abs(*j_hi) < L;
    }

    template <class Visit>
    void walk(Visit visit) {
        int32_t k = -1;
        for (int i = 0; i < count; i++) {
            const kvc_deep_hit &pk = peaks[order[i]];
            if (pk.known_index != k) {
                std::memset(bits.get(), 0, words * sizeof(uint64_t));
                k = pk.known_index;
            }
            int64_t h0 = 0;
            int j_lo = 0, j_hi = -1;
            span(pk, &h0, &j_lo, &j_hi);
            for (int64_t h = h0 - 2; h <= h0 + 2; h++)
                for (int j = j_lo; j <= j_hi; j++) {
                    const size_t b = (size_t)(h - h_min) * row + (size_t)(j + J);
                    if (bits[b / 64] >> (b % 64) & 1) continue;
                    bits[b / 64] |= (uint64_t)1 << (b % 64);
                    visit(place{k, (int32_t)h, j, 0, 0, 0, 0.0});
                }
        }
    }
};

// Strong signals of the band, for the leak they put through the chips' transform
// into bins far from their own: each spectrogram bin whose mean power over the
// recording is at least SOURCE times the band's noise, with that power over the
// noise per transform bin (the spectrogram's bins are `oversample` to one).
struct band_sources {
    std::unique_ptr<double[]> f, power;
    int n = 0;
};

int find_sources(const kv_spectrogram *sg, band_sources *out) {
    const int bc = sg->bin_count;
    out->n = 0;
    if (!sg->cells || !sg->noise || bc < 1 || sg->positions < 1) return 0;
    auto mean = kv_alloc<double>((size_t)bc);
    auto lv = kv_alloc<float>((size_t)bc), scratch = kv_alloc<float>((size_t)bc);
    out->f = kv_alloc<double>((size_t)bc);
    out->power = kv_alloc<double>((size_t)bc);
    if (!mean || !lv || !scratch || !out->f || !out->power) return -1;
    const int stride = std::max(1, (int)sg->steps_per_chip);
    int rows = 0;
    for (int p = 0; p < sg->positions; p += stride, rows++) {
        const float *row = sg->cells.get() + (size_t)p * bc;
        for (int b = 0; b < bc; b++) mean[b] += row[b];
    }
    for (int b = 0; b < bc; b++) lv[b] = sg->noise[b];
    const double floor = kv_median(lv.get(), bc, scratch.get());
    if (!(floor > 0.0)) return 0;
    for (int b = 0; b < bc; b++) {
        const double level = mean[b] / rows * sg->noise[b] / floor;
        if (!(level >= SOURCE)) continue;
        out->f[out->n] = (b - sg->centre_bin) * sg->bin_hz;
        out->power[out->n++] = level / std::max(1, (int)sg->oversample);
    }
    return 0;
}

// Leak of the band's strong signals at a frequency, in units of the band's noise:
// a chip-keyed signal's sidelobe k chip rates away holds about 1 / (pi k)^2 of its
// power; the signals within one chip rate are this place's own.
double leak_at(const band_sources &src, double df_hz, double chip) {
    double sum = 0.0;
    for (int i = 0; i < src.n; i++) {
        const double k = std::fabs(df_hz - src.f[i]) * chip;
        if (k >= 1.0) sum += src.power[i] / (PI * PI * k * k);
    }
    return sum;
}

// What the sums of one search share.
struct coh_run {
    const kvc_known *known;
    const kv_spectrogram *sg;
    double bin2;
    chip_table tab;
    double drifts[DRIFTS];
    int nd = 0;
    std::unique_ptr<cf[]> chirp;  // per drift, per chip
    kv_cbuf fin, fout;
    kv_fft_plan plan;
    int min_chips = 0;
};

// Best cell of a place: the ON chips' spectra turned by the drift's phase, one
// transform over the chips per drift (the drifted ones only where the undrifted
// sum reaches `drift_from`). False when too few chips lie inside the data.
bool eval_place(coh_run &r, place &pl, double drift_from, kvc_coh_stats *st) {
    const kvc_known &k = r.known[pl.k];
    const chip_table &tab = r.tab;
    int valid = 0, n = 0;
    double energy = 0.0;
    for (int c = 0; c < KV_OPERA_CHIPS; c++) {
        const int64_t h = pl.h + (int64_t)HOPS * c;
        if (h < 0 || h >= tab.hops) continue;
        valid++;
        if (!k.chips[c]) continue;
        const cf v = *tab.at(h, pl.j);
        energy += (double)v.re * v.re + (double)v.im * v.im;
        n++;
    }
    if (valid < r.min_chips || n < 2 || !(energy > 0.0)) return false;
    pl.chips = n;
    for (int d = 0; d < r.nd && (d == 0 || pl.z >= drift_from); d++) {
        std::memset(r.fin.get(), 0, FINE * sizeof(fftw_complex));
        const cf *ch = r.chirp.get() + (size_t)d * KV_OPERA_CHIPS;
        for (int c = 0; c < KV_OPERA_CHIPS; c++) {
            const int64_t h = pl.h + (int64_t)HOPS * c;
            if (!k.chips[c] || h < 0 || h >= tab.hops) continue;
            const cf v = *tab.at(h, pl.j);
            r.fin[c][0] = (double)v.re * ch[c].re - (double)v.im * ch[c].im;
            r.fin[c][1] = (double)v.re * ch[c].im + (double)v.im * ch[c].re;
        }
        r.plan.execute();
        int best_m = 0;
        double best = -1.0;
        for (int m = -KEEP; m <= KEEP; m++) {
            const fftw_complex &y = r.fout[m < 0 ? FINE + m : m];
            const double p = y[0] * y[0] + y[1] * y[1];
            if (p > best) {
                best = p;
                best_m = m;
            }
        }
        st->sums++;
        const double z = z_of(best / ((double)n * energy), n);
        if (z > pl.z) {
            pl.z = z;
            pl.drift = d;
            pl.m = best_m;
        }
    }
    st->places++;
    st->best_z = std::max(st->best_z, pl.z);
    return true;
}

// A place's chips in coarse bin j, each turned by the drift chirp and the fine
// offset's phase (zr, zi; in: inside the data), and their sums over the OFF [0]
// and the ON [1] chips of the place's callsign.
struct chip_sums {
    double zr[KV_OPERA_CHIPS], zi[KV_OPERA_CHIPS];
    bool in[KV_OPERA_CHIPS];
    double yr[2] = {}, yi[2] = {}, energy[2] = {};
    int n[2] = {};
    // The statistic of the OFF (o = 0) or ON (o = 1) chips' sum.
    double z(int o) const {
        return energy[o] > 0.0 ? z_of((yr[o] * yr[o] + yi[o] * yi[o]) / (n[o] * energy[o]), n[o]) : 0.0;
    }
};

void turn_chips(const coh_run &r, const place &pl, int j, chip_sums *s) {
    const kvc_known &k = r.known[pl.k];
    const cf *ch = r.chirp.get() + (size_t)pl.drift * KV_OPERA_CHIPS;
    for (int c = 0; c < KV_OPERA_CHIPS; c++) {
        const int64_t h = pl.h + (int64_t)HOPS * c;
        s->in[c] = h >= 0 && h < r.tab.hops;
        if (!s->in[c]) continue;
        const int o = k.chips[c] ? 1 : 0;
        const cf v = *r.tab.at(h, j);
        const double ph = -2.0 * PI * pl.m * c / FINE;
        const double wr = ch[c].re * std::cos(ph) - ch[c].im * std::sin(ph);
        const double wi = ch[c].re * std::sin(ph) + ch[c].im * std::cos(ph);
        s->zr[c] = v.re * wr - v.im * wi;
        s->zi[c] = v.re * wi + v.im * wr;
        s->yr[o] += s->zr[c];
        s->yi[o] += s->zi[c];
        s->energy[o] += (double)v.re * v.re + (double)v.im * v.im;
        s->n[o]++;
    }
}

// The OFF chips at a place's best cell: their own z, their energy above the noise
// in deviations (about N(0, 1) for this frame), and their carrier amplitude
// in the phase of the ON chips' sum, in units of its noise (the chips' spread in
// quadrature to that phase, where no carrier of this place lies): about N(0, 1)
// for this frame whatever its strength, growing with the signal for a steady
// carrier or another frame whose ON chips fall on these OFF chips.
//
// spread: the ON chips' in-phase amplitudes, their variance over the quadrature's,
// in deviations of its logarithm (about N(0, 1) for this frame, whose ON chips all
// hold the one carrier; a carrier keyed by something else fills some ON chips only
// and spreads them far wider).
void off_chips(const coh_run &r, const place &pl, double *z_off, double *carrier,
               double *excess, double *spread) {
    const kvc_known &k = r.known[pl.k];
    chip_sums cs;
    turn_chips(r, pl, pl.j, &cs);
    const double *zr = cs.zr, *zi = cs.zi, *yr = cs.yr, *yi = cs.yi, *energy = cs.energy;
    const bool *in = cs.in;
    const int *n = cs.n;
    *z_off = cs.z(0);
    // Energy of the OFF chips over the bin's noise (the spectrogram's, robust to a
    // narrow signal: the same unwindowed chip transform), whatever its phase.
    const double level = kv_noise_at(r.sg, pl.j * r.bin2);
    *excess = n[0] > 0 && level > 0.0 ? (energy[0] / level - n[0]) / std::sqrt((double)n[0]) : 0.0;
    *carrier = 0.0;
    *spread = 0.0;
    const double mag = std::hypot(yr[1], yi[1]);
    if (!(mag > 0.0) || n[1] < 3) return;
    const double ur = yr[1] / mag, ui = yi[1] / mag;
    const double mean_on = mag / n[1];
    double in_phase = 0.0, quad = 0.0, on_dev = 0.0, on_quad = 0.0;
    for (int c = 0; c < KV_OPERA_CHIPS; c++) {
        if (!in[c]) continue;
        const double q = zi[c] * ur - zr[c] * ui;
        quad += q * q;
        const double i = zr[c] * ur + zi[c] * ui;
        if (!k.chips[c]) {
            in_phase += i;
        } else {
            on_dev += (i - mean_on) * (i - mean_on);
            on_quad += q * q;
        }
    }
    if (on_dev > 0.0 && on_quad > 0.0)
        *spread = std::log(on_dev / on_quad) / std::sqrt(4.0 / (n[1] - 1));
    if (n[0] < 1) return;
    const double noise = quad / (n[0] + n[1] - 1);  // per chip, one component
    *carrier = noise > 0.0 ? in_phase / std::sqrt(n[0] * noise) : 0.0;
}

// The place's sum at its best cell, moved dj coarse bins (whole multiples of 1/T
// keep the cell's phase steps from chip to chip); 0 when that bin lies beyond the
// table.
double z_beside(const coh_run &r, const place &pl, int dj) {
    const int j = pl.j + dj;
    if (std::abs(j) > r.tab.J) return 0.0;
    chip_sums cs;
    turn_chips(r, pl, j, &cs);
    return cs.z(1);
}

} // namespace

double kvc_coh_drift_step(double t_frame) {
    return t_frame > 0.0 ? 2.0 / (t_frame * t_frame) : 0.0;
}

int kvc_coh_search(const kv_baseband *bb, const kv_spectrogram *sg, const kvc_known *known,
                   int known_count, const kvc_deep_hit *peaks, int peak_count, double drift_max,
                   double outside_frac, double false_alarms, int max_hits, kvc_coh_hit *hits,
                   kvc_coh_stats *stats) {
    kvc_coh_stats st;
    if (stats) *stats = st;
    if (!bb || !sg || (known_count > 0 && !known) || (peak_count > 0 && !peaks) ||
        (max_hits > 0 && !hits))
        return -1;
    const int L = sg->chip_samples;
    if (known_count < 1 || peak_count < 1 || !bb->samples || L < HOPS || L % HOPS != 0 ||
        bb->count < (int64_t)L * 2 || !(bb->rate > 0) || !(sg->bin_hz > 0) || sg->hop < 1)
        return 0;
    const double chip = sg->chip_seconds, rate = bb->rate;
    const double bin2 = rate / (2.0 * L);
    const int64_t q = L / HOPS;

    // Places: starts within half a chip of each peak, the coarse bins whose kept
    // fine offsets meet the peak's frequency within 1.5 map bins.
    place_walk w;
    w.reach = 1.5 * sg->bin_hz;
    w.bin2 = bin2;
    w.hop_ratio = (double)sg->hop / (double)q;
    w.L = L;
    w.peaks = peaks;
    w.order = kv_alloc<int32_t>((size_t)peak_count);
    if (!w.order) return -1;
    int64_t h_min = 0, h_max = 0;
    for (int i = 0; i < peak_count; i++) {
        const kvc_deep_hit &pk = peaks[i];
        int64_t h0 = 0;
        int j_lo = 0, j_hi = -1;
        if (pk.known_index < 0 || pk.known_index >= known_count ||
            !w.span(pk, &h0, &j_lo, &j_hi))
            continue;
        if (w.count == 0 || h0 - 2 < h_min) h_min = h0 - 2;
        if (w.count == 0 || h0 + 2 > h_max) h_max = h0 + 2;
        w.J = std::max({w.J, std::abs(j_lo), std::abs(j_hi)});
        w.order[w.count++] = i;
    }
    st.peaks = w.count;
    if (w.count == 0) return 0;
    std::sort(w.order.get(), w.order.get() + w.count, [&](int32_t x, int32_t y) {
        const kvc_deep_hit &a = peaks[x], &b = peaks[y];
        return a.known_index != b.known_index ? a.known_index < b.known_index
                                              : a.position < b.position;
    });
    w.h_min = h_min;
    w.row = 2 * (size_t)w.J + 1;
    w.words = ((size_t)(h_max - h_min + 1) * w.row + 63) / 64;
    w.bits = kv_alloc<uint64_t>(w.words);
    if (!w.bits) return -1;
    size_t np = 0;
    w.walk([&](const place &) { np++; });

    coh_run r;
    r.known = known;
    r.sg = sg;
    r.bin2 = bin2;
    // The table reaches BESIDE bins past the peaks' for the sums beside a hit.
    if (make_table(bb, L, std::min(w.J + BESIDE, L - 1), &r.tab) != 0) return -1;

    // Drift grid and its phase tables, chip centres about the frame centre.
    const double step = kvc_coh_drift_step(KV_OPERA_CHIPS * chip);
    r.drifts[r.nd++] = 0.0;
    if (drift_max >= step) {
        r.drifts[r.nd++] = -step;
        r.drifts[r.nd++] = step;
    }
    st.drifts = r.nd;
    r.chirp = kv_alloc<cf>((size_t)DRIFTS * KV_OPERA_CHIPS);
    r.fin = kv_cbuf_alloc(FINE);
    r.fout = kv_cbuf_alloc(FINE);
    if (!r.chirp || !r.fin || !r.fout) return -1;
    for (int d = 0; d < r.nd; d++)
        for (int c = 0; c < KV_OPERA_CHIPS; c++) {
            const double t = (c + 0.5 - 0.5 * KV_OPERA_CHIPS) * chip;
            const double ph = -PI * r.drifts[d] * t * t;
            r.chirp[(size_t)d * KV_OPERA_CHIPS + c] = cf{(float)std::cos(ph), (float)std::sin(ph)};
        }
    r.plan = kv_fft_plan::dft(FINE, r.fin.get(), r.fout.get(), FFTW_FORWARD);
    if (!r.plan) return -1;
    r.min_chips = kv_min_chips(outside_frac, KV_OPERA_CHIPS);
    // Every cell that could be tried counts for the threshold; the drifted sums are
    // formed only where the undrifted one reaches half of it (a drift of one step
    // costs less than that).
    const double fa = false_alarms > 0 ? false_alarms : 1e-6;
    const double per_place = (double)r.nd * (2 * KEEP + 1);
    const double first = std::log(std::max((double)np * per_place, 1.0) / fa);
    // Only the places that reach half the first threshold are kept.
    place_list strong;
    bool room = true;
    w.walk([&](const place &at) {
        place pl = at;
        if (eval_place(r, pl, 0.5 * first, &st) && pl.z >= 0.5 * first) room = room && strong.push(pl);
    });
    if (!room) return -1;
    const place *places = strong.a.get();
    const size_t ns = strong.n;

    // Each callsign at the places of the strongest finds: a find that another known
    // frame explains better is that frame's.
    size_t tops = 0;
    for (size_t i = 0; i < ns; i++)
        if (places[i].z >= first) tops++;
    tops = std::min(tops, (size_t)COMPETE);
    auto top = kv_alloc<place>(std::max<size_t>(tops, 1));
    if (!top) return -1;
    size_t nt = 0;
    for (size_t i = 0; i < ns && tops > 0; i++) {
        if (!(places[i].z >= first)) continue;
        if (nt < tops) {
            top[nt++] = places[i];
            std::push_heap(top.get(), top.get() + nt, place_stronger);
        } else if (place_stronger(places[i], top[0])) {
            std::pop_heap(top.get(), top.get() + nt, place_stronger);
            top[nt - 1] = places[i];
            std::push_heap(top.get(), top.get() + nt, place_stronger);
        }
    }
    auto extra = kv_alloc<place>(std::max<size_t>(nt * (size_t)known_count * 5, 1));
    if (!extra) return -1;
    size_t ne = 0;
    for (size_t t = 0; t < nt; t++)
        for (int k = 0; k < known_count; k++)
            for (int64_t h = top[t].h - 2; h <= top[t].h + 2 && k != top[t].k; h++) {
                extra[ne] = place{k, (int32_t)h, top[t].j, 0, 0, 0, 0.0};
                if (eval_place(r, extra[ne], 0.5 * first, &st)) ne++;
            }
    st.cells = (double)(np + ne) * per_place;
    st.threshold = std::log(std::max(st.cells, 1.0) / fa);

    // Hits: above the threshold, no carrier on their OFF chips; the strongest of
    // every place, and one per callsign and place.
    auto found = kv_alloc<kvc_coh_hit>(ns + ne + 1);
    if (!found) return -1;
    // The refused finds' places: another signal that is there.
    struct other {
        double t, df, z;
        int32_t k;
    };
    auto refused = kv_alloc<other>(ns + ne + 1);
    if (!refused) return -1;
    size_t nr = 0;
    band_sources src;
    bool have_src = false;
    size_t nf = 0;
    for (size_t i = 0; i < ns + ne; i++) {
        const place &pl = i < ns ? places[i] : extra[i - ns];
        if (!(pl.z >= st.threshold)) continue;
        if (!have_src) {
            if (find_sources(sg, &src) != 0) return -1;
            have_src = true;
        }
        const double df = pl.j * bin2 + pl.m / (FINE * chip);
        const double t = (double)((int64_t)pl.h * q) / rate;
        if (leak_at(src, df, chip) >= LEAK_MAX) {
            st.refused++;
            st.refused_leak++;
            refused[nr++] = other{t, df, pl.z, pl.k};
            continue;
        }
        double z_off = 0.0, carrier = 0.0, excess = 0.0;
        double spread = 0.0;
        off_chips(r, pl, &z_off, &carrier, &excess, &spread);
        // The frame's own sidelobe one chip rate away, from its carrier's place in
        // the bin (x chips^-1 from the bin's centre): sinc(x -+ 1)^2 / sinc(x)^2 of its z.
        const double x = (double)pl.m / FINE;
        double side = 0.0;
        bool beside = false;
        for (int s : {-1, 1}) {
            const double zs = z_beside(r, pl, s * BESIDE);
            const double own = sinc(x - s) / sinc(x);
            side = std::max(side, zs);
            beside = beside || zs >= (OFF_SHARE + own * own) * pl.z;
        }
        const bool off = z_off >= OFF_SHARE * pl.z || carrier >= OFF_CARRIER || excess >= OFF_EXCESS;
        if (off || excess <= -OFF_BELOW || beside || spread >= ON_SPREAD) {
            st.refused++;
            // Counted under the first reason.
            if (off)
                st.refused_off++;
            else if (excess <= -OFF_BELOW)
                st.refused_below++;
            else if (beside)
                st.refused_beside++;
            else
                st.refused_spread++;
            refused[nr++] = other{t, df, pl.z, pl.k};
            continue;
        }
        kvc_coh_hit &f = found[nf++];
        f.known_index = pl.k;
        f.start = (int64_t)pl.h * q;
        f.t_s = (double)f.start / rate;
        f.df_hz = df;
        f.drift = r.drifts[pl.drift];
        f.z = pl.z;
        f.z_off = z_off;
        f.off_carrier = carrier;
        f.off_excess = excess;
        f.z_beside = side;
        f.on_spread = spread;
        f.chips = pl.chips;
    }
    std::sort(found.get(), found.get() + nf, hit_ahead);
    // One carrier sends one frame at a time: a weaker find on a stronger one's
    // carrier (within a few 1/T) that overlaps it in time is another listed pattern
    // matching part of that frame's chips; where the stronger was refused (another
    // signal), of that signal's chips.
    const double frame = KV_OPERA_CHIPS * chip, half_frame = 0.5 * frame, near_hz = 3.0 / chip;
    const double same_hz = 3.0 / frame;
    int taken = 0;
    for (size_t i = 0; i < nf && taken < max_hits; i++) {
        const kvc_coh_hit &c = found[i];
        bool dup = false;
        for (int j = 0; j < taken && !dup; j++) {
            const double dt = std::fabs(hits[j].t_s - c.t_s), df = std::fabs(hits[j].df_hz - c.df_hz);
            dup = (df < near_hz && (dt < 2.0 * chip || (hits[j].known_index == c.known_index && dt < half_frame))) ||
                  (df < same_hz && dt < frame);
        }
        for (size_t j = 0; j < nr && !dup; j++) {
            const double dt = std::fabs(refused[j].t - c.t_s);
            dup = refused[j].z > c.z && std::fabs(refused[j].df - c.df_hz) < same_hz && dt < frame &&
                  !(refused[j].k == c.known_index && dt < 2.0 * chip);  // not this frame's own place
        }
        if (!dup) hits[taken++] = c;
    }
    if (stats) *stats = st;
    return taken;
}
